# compute_kvec(delta, S, B, A, g, X, Z, w_xx1, w_xz1, w_xz2, w_xx2, w_xz3, w_zz):
# K[i] = g'S d + (2 (d'S d - tr(SB)) - tr(S D S B)), d = delta[, i], D = -H - A.

# Two observations, m = 2, with integer results.
small_kvec_inputs <- function() {
  list(delta = matrix(c(1, 2, 0, 1), 2), S = matrix(c(2, 1, 1, 3), 2),
       B = diag(c(1, 2)), A = diag(2), g = c(1, -1),
       X = matrix(c(1, 2)), Z = matrix(c(3, 1)),
       w_xx1 = c(2, 1), w_xz1 = c(1, 1), w_xz2 = c(2, 1),
       w_xx2 = c(3, 1), w_xz3 = c(5, 1), w_zz = c(1, 4))
}

call_kvec <- function(args) do.call(compute_kvec, unname(args))

test_that("compute_kvec reproduces the worked examples", {
  one <- list(delta = matrix(c(1, 2)), S = diag(2), B = diag(2), A = matrix(0, 2, 2),
              g = c(0, 0), X = matrix(3), Z = matrix(4),
              w_xx1 = 1, w_xz1 = 1, w_xz2 = 1, w_xx2 = 1, w_xz3 = 1, w_zz = 1)
  two <- small_kvec_inputs()
  swapped <- modifyList(two, list(w_xz1 = two$w_zz, w_zz = two$w_xz1))
  cases <- list(
    "one observation" = list(one, 31),
    "one observation, g = (1, 1)" = list(modifyList(one, list(g = c(1, 1))), 34),
    "two observations" = list(two, c(729, 145)),
    "w_xz1 and w_zz swapped" = list(swapped, c(729, 184)),
    "B without columns" = list(modifyList(two, list(B = matrix(0, 2, 0))), c(33, 4)),
    # Only S B is formed when delta has no columns; nothing else is looked at.
    "delta without columns" = list(
      modifyList(two, list(delta = matrix(0, 2, 0), A = diag(3), g = 1:3,
                           X = matrix(0, 0, 0), w_zz = numeric(0))),
      numeric(0))
  )
  for (name in names(cases)) {
    expect_bitwise(call_kvec(cases[[name]][[1]]), matrix(cases[[name]][[2]], ncol = 1),
                   label = name)
  }
})

test_that("compute_kvec matches the R formula on random inputs", {
  set.seed(7031)
  # n, p, q, columns of B, unread extra rows and weight entries.
  shapes <- rbind(c(1, 1, 1, 2, 0), c(12, 2, 1, 3, 2), c(30, 3, 2, 5, 0),
                  c(20, 4, 3, 2, 1), c(15, 2, 4, 9, 0), c(10, 6, 6, 12, 3),
                  c(8, 2, 2, 0, 0), c(0, 2, 1, 3, 1))
  for (k in seq_len(nrow(shapes))) {
    s <- shapes[k, ]
    args <- random_kvec_inputs(n = s[1], p = s[2], q = s[3], r = s[4], extra = s[5])
    if (k == 3) {
      # Edge weights: zero blocks, an infinite block, a unit factor.
      args$w_xx1[1] <- 0
      args$w_xz2[2] <- -0
      args$w_zz[3:4] <- c(0, Inf)
      args$w_xx2[5] <- 1
      args$w_xz3[6] <- Inf
    }
    # Sums inside BLAS products and Armadillo's trace of a product fix the
    # last bits, so the comparison allows a small relative error.
    expect_lt(kvec_mismatch(call_kvec(args), do.call(reference_kvec, args)), 1e-12,
              label = sprintf("n = %d, p = %d, q = %d, r = %d", s[1], s[2], s[3], s[4]))
  }
})

test_that("every observation gets bit for bit the K it gets alone", {
  # Alone, an observation is the first one; its block matrix is built by the
  # first observation's route. Zeros of both signs and negative covariates
  # check that both routes round alike.
  set.seed(4242)
  for (shape in list(c(1, 1, 2), c(3, 2, 5), c(2, 4, 7), c(6, 6, 12))) {
    n <- 6
    args <- random_kvec_inputs(n = n, p = shape[1], q = shape[2], r = shape[3])
    for (name in c("X", "Z", "A")) {
      v <- args[[name]]
      v[] <- v * sample(c(-1, 1, 0, -0), length(v), replace = TRUE, prob = c(4, 4, 1, 1))
      args[[name]] <- v
    }
    all_at_once <- call_kvec(args)
    one_by_one <- vapply(seq_len(n), function(i) {
      single <- args
      single$delta <- args$delta[, i, drop = FALSE]
      single$X <- args$X[i, , drop = FALSE]
      single$Z <- args$Z[i, , drop = FALSE]
      for (w in c("w_xx1", "w_xz1", "w_xz2", "w_xx2", "w_xz3", "w_zz")) single[[w]] <- args[[w]][i]
      call_kvec(single)
    }, numeric(1))
    expect_bitwise(all_at_once, matrix(one_by_one, ncol = 1),
                   label = sprintf("p = %d, q = %d", shape[1], shape[2]))
  }
})

test_that("a NaN spoils one element of K or all of them, as its place decides", {
  set.seed(99)
  n <- 5
  base <- random_kvec_inputs(n = n, p = 2, q = 2, r = 5)
  no_B <- modifyList(base, list(B = matrix(0, 4, 0)))
  spoil <- function(args, name, index) {
    args[[name]][index] <- NaN
    args
  }
  observation_3 <- list(delta = cbind(2, 3), X = cbind(3, 1), Z = cbind(3, 2), w_xx1 = 3,
                        w_xz1 = 3, w_xz2 = 3, w_xx2 = 3, w_xz3 = 3, w_zz = 3)
  cases <- list()
  for (name in names(observation_3)) {
    cases[[paste("observation 3 of", name)]] <- list(base, name, observation_3[[name]], 3)
    if (name != "delta") {
      cases[[paste("observation 3 of", name, "with B empty")]] <-
        list(no_B, name, observation_3[[name]], integer(0))
    }
  }
  cases <- c(cases, list(
    "S" = list(base, "S", 6, 1:n), "g" = list(base, "g", 2, 1:n),
    "A" = list(base, "A", 16, 1:n), "A with B empty" = list(no_B, "A", 16, integer(0)),
    "B, first columns" = list(base, "B", cbind(4, 2), 1:n),
    "B, column beyond the trace" = list(base, "B", cbind(1, 5), integer(0))
  ))
  for (name in names(cases)) {
    case <- cases[[name]]
    clean <- call_kvec(case[[1]])
    expected <- clean
    expected[case[[4]]] <- NaN
    expect_bitwise(call_kvec(spoil(case[[1]], case[[2]], case[[3]])), expected, label = name)
  }
})

test_that("compute_kvec fails with the first check that does not hold", {
  base <- small_kvec_inputs()
  call_with <- function(...) {
    args <- modifyList(base, list(...))
    fitstat_error(call_kvec(args))
  }
  dims <- function(label, a, b) {
    cpp_error(sprintf("%s: incompatible matrix dimensions: %s and %s", label, a, b),
              "std::logic_error")
  }
  logic <- function(message) cpp_error(message, "std::logic_error")
  range <- function(message) cpp_error(message, "std::out_of_range")
  too_large <- logic("Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
  dot <- logic("dot(): objects must have the same number of elements")
  row_index <- range("Mat::row(): index out of bounds")
  operator_index <- range("Mat::operator(): index out of bounds")
  submat <- range("Mat::submat(): indices out of bounds or incorrectly used")
  # 65536 columns make an outer product of 2^32 elements, one too many.
  wide <- matrix(1, 2, 65536)
  bad_rest <- list(A = diag(3), g = 1:3, X = matrix(0, 0, 0), w_zz = numeric(0))
  cases <- list(
    "S B, no observations" = list(
      do.call(call_with, c(list(delta = matrix(0, 2, 0), B = matrix(1, 3, 2)), bad_rest)),
      dims("matrix multiplication", "2x2", "3x2")),
    "S B too large" = list(call_with(S = matrix(0, 65536, 0), B = matrix(0, 0, 65537)), too_large),
    "S delta_i" = list(call_with(S = diag(3), B = diag(3), A = diag(3)),
                       dims("matrix multiplication", "3x3", "2x1")),
    "rows of S" = list(call_with(S = matrix(1, 3, 2), A = diag(3)), dot),
    "X rows" = list(call_with(X = matrix(1), w_xx1 = 1), row_index),
    "Z rows" = list(call_with(Z = matrix(1), w_xx1 = 1), row_index),
    "X rows before any temporary" = list(call_with(X = matrix(0, 0, 65536)), row_index),
    "Z rows before weights" = list(call_with(Z = matrix(1), w_zz = 1), row_index),
    "w_xx1" = list(call_with(w_xx1 = numeric(0), X = wide), operator_index),
    "w_xx2 before the x x' block" = list(call_with(w_xx2 = numeric(0), X = wide), operator_index),
    "x x' block before w_xz1" = list(call_with(w_xz1 = numeric(0), X = wide), too_large),
    "w_xz2 before the z z' block" = list(call_with(w_xz2 = numeric(0), Z = wide), operator_index),
    "w_zz before the z z' block" = list(call_with(w_zz = numeric(0), Z = wide), operator_index),
    "z z' block" = list(call_with(Z = wide), too_large),
    "w_zz shorter than n" = list(call_with(w_zz = 1), operator_index),
    # Observation 1 lacks a weight before observation 2 lacks a row of X.
    "first observation without an entry" = list(
      call_with(delta = matrix(1, 2, 3), X = matrix(1, 2, 1), Z = matrix(1, 3, 1),
                w_xx1 = 1:3, w_xz1 = 1:3, w_xz2 = 1:3, w_xx2 = 1:3, w_xz3 = 1:3, w_zz = 1),
      operator_index),
    "no X columns" = list(call_with(X = matrix(0, 2, 0), A = diag(3), g = 1:3), submat),
    "no Z columns" = list(call_with(Z = matrix(0, 2, 0), A = diag(3), g = 1:3), submat),
    "A" = list(call_with(A = diag(3), g = 1:3), dims("subtraction", "2x2", "3x3")),
    "S D_i" = list(call_with(delta = matrix(1, 3, 2), S = diag(3), B = diag(3), g = 1:3),
                   dims("matrix multiplication", "3x3", "2x2")),
    "g" = list(call_with(g = 1:3), dot)
  )
  for (name in names(cases)) {
    expect_identical(cases[[name]][[1]], cases[[name]][[2]], label = name)
  }
})
