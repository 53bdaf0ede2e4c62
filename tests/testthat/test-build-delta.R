# build_delta(X, Z, w_x1, w_x2, w_z1, w_x3, w_z2, w_x4): column i is
# X[i, ] * a[i] over Z[i, ] * b[i], a = ((w_x1 w_x2) w_x3) w_x4, b = w_z1 w_z2.

test_that("build_delta reproduces the worked examples", {
  x1 <- matrix(c(1, 2), 1)
  x2 <- matrix(c(1, 3, 2, 4), 2)
  cases <- list(
    "one observation" = list(args = list(x1, matrix(3), 2, 3, 5, 0.5, 7, 1),
                             expected = matrix(c(3, 6, 105), 3, 1)),
    "positions 5 and 6 swapped" = list(args = list(x1, matrix(3), 2, 3, 0.5, 5, 7, 1),
                                       expected = matrix(c(30, 60, 10.5), 3, 1)),
    "observations along columns" = list(
      args = list(x2, matrix(c(5, 6)), c(1, 2), c(1, 1), c(2, 3), c(1, 0.5), c(1, 1), c(1, 1)),
      expected = matrix(c(1, 2, 10, 3, 4, 18), 3, 2)),
    "no observations" = list(args = list(matrix(0, 0, 2), matrix(0, 0, 1), 1, 1, 1, 1, 1, 1),
                             expected = matrix(0, 3, 0)),
    "no observations, no X columns" = list(
      args = list(matrix(0, 0, 0), matrix(0, 0, 3), 1, 1, 1, 1, 1, 1),
      expected = matrix(0, 3, 0)),
    "no observations, no Z columns" = list(
      args = list(matrix(0, 0, 2), matrix(0, 0, 0), 1, 1, 1, 1, 1, 1),
      expected = matrix(0, 2, 0))
  )
  for (name in names(cases)) {
    expect_bitwise(do.call(build_delta, cases[[name]]$args), cases[[name]]$expected,
                   label = name)
  }
})

test_that("build_delta matches the R formula bit for bit, edge values included", {
  set.seed(20240517)
  edges <- c(0, -0, 1, -1, NaN, NA, Inf, -Inf, 1e-300, 1e300, 5e-324)
  draw <- function(k) {
    v <- rnorm(k) * 10^sample(-3:3, k, replace = TRUE)
    hit <- runif(k) < 0.2
    v[hit] <- sample(edges, sum(hit), replace = TRUE)
    v
  }
  # n, p, q, and how many extra Z rows and weight entries go unread.
  shapes <- rbind(c(1, 1, 1, 0), c(7, 2, 3, 0), c(40, 5, 2, 3), c(25, 1, 6, 1),
                  c(0, 3, 2, 2), c(300, 4, 4, 0))
  for (k in seq_len(nrow(shapes))) {
    n <- shapes[k, 1]; p <- shapes[k, 2]; q <- shapes[k, 3]; extra <- shapes[k, 4]
    len_x <- n + extra
    len_z <- n + sample(0:2, 1) * extra
    args <- list(X = matrix(draw(n * p), n, p),
                 Z = matrix(draw((n + extra) * q), n + extra, q),
                 w_x1 = draw(len_x), w_x2 = draw(len_x), w_z1 = draw(len_z),
                 w_x3 = draw(len_x), w_z2 = draw(len_z), w_x4 = draw(len_x))
    expect_bitwise(do.call(build_delta, unname(args)), do.call(reference_delta, args),
                   label = sprintf("n = %d, p = %d, q = %d", n, p, q))
  }
})

test_that("a NaN weight spoils only its observation's block", {
  n <- 4
  X <- matrix(c(1, 2, 3, 4, 5, 6, 7, 8), n, 2)
  Z <- matrix(c(0.5, 1.5, 2.5, 3.5), n, 1)
  weights <- list(c(1, 2, 3, 4), c(2, 2, 2, 2), c(3, 1, 3, 1),
                  c(0.5, 0.25, 2, 4), c(1, -1, 1, -1), c(3, 3, 1, 1))
  clean <- do.call(build_delta, c(list(X, Z), weights))
  mean_rows <- 1:2
  disp_rows <- 3
  # Argument position (3 to 8) and the block it scales.
  blocks <- list(`3` = mean_rows, `4` = mean_rows, `5` = disp_rows,
                 `6` = mean_rows, `7` = disp_rows, `8` = mean_rows)
  for (pos in names(blocks)) {
    spoilt <- weights
    spoilt[[as.integer(pos) - 2]][3] <- NaN
    expected <- clean
    expected[blocks[[pos]], 3] <- NaN
    expect_bitwise(do.call(build_delta, c(list(X, Z), spoilt)), expected,
                   label = paste("NaN at position", pos))
  }
  X[2, 2] <- NaN
  expected <- clean
  expected[2, 2] <- NaN
  expect_bitwise(do.call(build_delta, c(list(X, Z), weights)), expected,
                 label = "NaN in one element of X")
})

test_that("build_delta fails with the first check that does not hold", {
  X <- matrix(c(1, 2, 3, 4), 2)
  Z <- matrix(c(5, 6), 2)
  w <- c(1, 1)
  call_with <- function(...) {
    args <- list(X = X, Z = Z, w_x1 = w, w_x2 = w, w_z1 = w, w_x3 = w, w_z2 = w, w_x4 = w)
    changes <- list(...)
    args[names(changes)] <- changes
    fitstat_error(do.call(build_delta, unname(args)))
  }
  no_rows <- matrix(0, 0, 2)
  mult <- function(a, b) {
    cpp_error(sprintf("element-wise multiplication: incompatible matrix dimensions: %dx1 and %dx1",
                      a, b), "std::logic_error")
  }
  too_large <- cpp_error("Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD",
                         "std::logic_error")
  operator_index <- cpp_error("Mat::operator(): index out of bounds", "std::out_of_range")
  row_index <- cpp_error("Mat::row(): index out of bounds", "std::out_of_range")
  subvec <- cpp_error("subview_col::subvec(): indices out of bounds or incorrectly used",
                      "std::out_of_range")
  cases <- list(
    # A 3 x (1 + 2^31 - 1) result is refused before any weight is looked at.
    "result too large" = list(call_with(X = matrix(1, 3, 1), Z = matrix(0, 0, .Machine$integer.max),
                                        w_x2 = 1:3), too_large),
    "w_x2 length, no rows" = list(call_with(X = no_rows, Z = no_rows, w_x2 = c(1, 1, 1),
                                            w_x3 = 1, w_z2 = 1), mult(2, 3)),
    "w_x3 length" = list(call_with(w_x3 = c(1, 1, 1), w_x4 = 1:4), mult(2, 3)),
    "w_x4 length" = list(call_with(w_x4 = 1:4, w_z2 = 1), mult(2, 4)),
    "w_z2 length, no rows" = list(call_with(X = no_rows, Z = no_rows, w_z2 = 1), mult(2, 1)),
    "w_z2 length before the observations" = list(call_with(X = matrix(0, 2, 0), w_z2 = 1:3),
                                                 mult(2, 3)),
    "mean weights shorter than n" = list(call_with(w_x1 = 1, w_x2 = 1, w_x3 = 1, w_x4 = 1,
                                                   Z = matrix(1)), operator_index),
    "mean weights before X columns" = list(call_with(X = matrix(0, 2, 0), w_x1 = numeric(0),
                                                     w_x2 = numeric(0), w_x3 = numeric(0),
                                                     w_x4 = numeric(0)), operator_index),
    "X columns before dispersion weights" = list(
      call_with(X = matrix(0, 2, 0), w_z1 = numeric(0), w_z2 = numeric(0)), subvec),
    "dispersion weights before Z rows" = list(call_with(w_z1 = 1, w_z2 = 1, Z = matrix(1)),
                                              operator_index),
    "Z rows before Z columns" = list(call_with(Z = matrix(0, 0, 0)), row_index),
    # Observation 1 lacks a row of Z before observation 2 lacks a mean weight.
    "first observation without an entry" = list(
      call_with(X = matrix(1, 3, 2), Z = matrix(1), w_z1 = 1:3, w_z2 = 1:3), row_index),
    "no Z columns" = list(call_with(Z = matrix(0, 2, 0)), subvec),
    # The result has a column but no rows, so no memory to write into.
    "no columns in either design" = list(
      call_with(X = matrix(0, 1, 0), Z = matrix(0, 1, 0), w_x1 = 0.5, w_x2 = 0.5, w_z1 = 0.5,
                w_x3 = 0.5, w_z2 = 0.5, w_x4 = 0.5), subvec),
    "no columns in either design, weights too short" = list(
      call_with(X = matrix(0, 1, 0), Z = matrix(0, 1, 0), w_x1 = numeric(0),
                w_x2 = numeric(0), w_x3 = numeric(0), w_x4 = numeric(0)), operator_index)
  )
  for (name in names(cases)) {
    expect_identical(cases[[name]][[1]], cases[[name]][[2]], label = name)
  }
})
