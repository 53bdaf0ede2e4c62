# The designs of a fit with smooth terms, as they are built for many rows:
# mgcv's constraint absorption done by one product, the aliasing check
# against the parametric columns on a sample of rows, and the fit's
# rescaled and turned designs built block by block. Each is compared with
# the direct computation on all rows (mgcv's own smoothCon(), a QR on all
# rows, whole-matrix arithmetic).

designs_data <- function(n = 400, seed = 5) {
  set.seed(seed)
  data.frame(x = runif(n), z = runif(n), w = runif(n),
             f = factor(sample(c("a", "b", "c"), n, replace = TRUE)))
}

test_that("smooths with their constraints absorbed equal smoothCon(absorb.cons = TRUE)", {
  d <- designs_data()
  new <- designs_data(37, seed = 6)
  terms <- list(
    "thin plate" = mgcv::s(x), "cubic regression" = mgcv::s(x, bs = "cr", k = 7),
    "P-spline" = mgcv::s(x, bs = "ps"), "cyclic" = mgcv::s(x, bs = "cc"),
    "shrinkage" = mgcv::s(x, bs = "ts"), "unpenalised" = mgcv::s(x, k = 5, fx = TRUE),
    "two variables" = mgcv::s(x, z, k = 12), "tensor" = mgcv::te(x, z, k = 4),
    "tensor interaction" = mgcv::ti(x, z, k = 4), "random effect" = mgcv::s(f, bs = "re"),
    "numeric by" = mgcv::s(x, by = w), "factor by" = mgcv::s(x, by = f))
  for (label in names(terms)) {
    ref <- mgcv::smoothCon(terms[[label]], data = d, knots = NULL, absorb.cons = TRUE,
                           scale.penalty = TRUE, null.space.penalty = FALSE)
    ours <- construct_smooth(terms[[label]], d, NULL)
    expect_identical(length(ours), length(ref), label = label)
    for (i in seq_along(ref)) {
      expect_equal(ours[[i]]$X, ref[[i]]$X, tolerance = 1e-12, label = label)
      expect_equal(ours[[i]]$S, ref[[i]]$S, tolerance = 1e-14, label = label)
      expect_identical(attr(ours[[i]], "nCons"), attr(ref[[i]], "nCons"), label = label)
      expect_identical(attr(ours[[i]], "qrc"), attr(ref[[i]], "qrc"), label = label)
      for (field in c("rank", "df", "null.space.dim", "C", "S.scale"))
        expect_identical(ours[[i]][[field]], ref[[i]][[field]],
                         label = paste(label, field))
      # predictions at new data go through the absorbed constraint
      expect_equal(mgcv::PredictMat(ours[[i]], new), mgcv::PredictMat(ref[[i]], new),
                   tolerance = 1e-12, label = label)
    }
  }
})

test_that("the aliasing check on a sample of rows finds what a QR on all rows finds", {
  n <- 20000
  set.seed(9)
  x <- runif(n)
  f <- factor(sample(c("a", "b"), n, replace = TRUE))
  Mp <- cbind(1, x, f == "b")
  # the rule on all rows, written out: the residual after least squares on
  # Mp has a squared norm at most 1e-16 of the column's
  full_rule <- function(X) {
    left <- qr.resid(qr(Mp), X)
    which(colSums(left^2) <= 1e-16 * colSums(X^2))
  }
  near <- 2 - 3 * x
  # a column in the span everywhere but on three rows next to each other
  # (some of them outside any sample of a few thousand rows), by 1e-6
  near[c(2, 3, 4)] <- near[c(2, 3, 4)] + 1e-6
  cases <- list(
    "none aliased" = cbind(sin(5 * x), x^2, exp(x)),
    "one in the span" = cbind(sin(5 * x), 1 + 2 * x - (f == "b"), x^2),
    "two in the span" = cbind(0.5 - x, x^3, 4 * (f == "b") + 1),
    "in the span on the sampled rows only" = cbind(near, x^2),
    "a column zero on most rows" = cbind(ifelse(seq_len(n) %in% 5:9, x, 0), x^2))
  check <- parametric_aliasing(Mp)
  for (label in names(cases)) {
    X <- cases[[label]]
    expect_identical(check(X), full_rule(X), label = label)
  }
  expect_length(check(cases[["in the span on the sampled rows only"]]), 0L)
  expect_identical(unname(check(cases[["two in the span"]])), c(1L, 3L))
})

test_that("a parametric term next to its smooth drops the smooth's linear part at many rows", {
  set.seed(21)
  n <- 9000
  d <- data.frame(x = runif(n), w = runif(n))
  d$y <- rsimplex(n, plogis(sin(2 * pi * d$x) + 0.5 * d$w), 0.5)
  fit <- simplex_reg(y ~ x + s(x) + w, data = d)
  # the columns of mgcv's basis in the span of (1, x, w), found by a QR on
  # all rows
  sm <- mgcv::smoothCon(mgcv::s(x), data = d, absorb.cons = TRUE)[[1]]
  left <- qr.resid(qr(cbind(1, d$x, d$w)), sm$X)
  spanned <- which(colSums(left^2) <= 1e-16 * colSums(sm$X^2))
  expect_identical(length(spanned), 1L)
  expect_identical(attr(fit$smooths[[1]]$smooth, "del.index"), spanned)
  expect_identical(length(fit$smooths[[1]]$columns), ncol(sm$X) - 1L)
  # the same function space and penalty as y ~ s(x) + w, whose smooth
  # holds the linear part itself: the same fit, with one degree of freedom
  # moved from the smooth to the parametric terms
  alone <- simplex_reg(y ~ s(x) + w, data = d)
  expect_lt(abs(as.numeric(logLik(fit)) - as.numeric(logLik(alone))), 1e-4)
  expect_equal(fit$df, alone$df, tolerance = 1e-6)
  expect_equal(unname(fit$smooth_edf), unname(alone$smooth_edf) - 1, tolerance = 1e-6)
})

test_that("the fit's designs are the rows kept, rescaled and turned", {
  set.seed(3)
  M <- cbind(a = rnorm(50), b = runif(50) * 4096, c = rnorm(50), d = rnorm(50), e = rnorm(50))
  V <- qr.Q(qr(matrix(rnorm(9), 3)))
  scales <- c(1, 4096, 1, 0.5, 1)
  rows <- c(1:20, 23, 30:50)
  # written out on the whole matrix
  expected <- sweep(M[rows, ], 2L, scales, "/")
  expected[, 3:5] <- expected[, 3:5] %*% V
  for (block in c(7L, 50L)) {
    out <- transform_design(M, rows, scales, list(list(columns = 3:5, vectors = V)),
                            block = block)
    expect_equal(out, expected, tolerance = 1e-15, label = paste("block", block))
    expect_identical(colnames(out), colnames(M))
  }
  expect_identical(transform_design(M, NULL, rep(1, 5), list()), M)
  # the scales of the rows kept, which the whole matrix may not share
  big <- rbind(1e6, M)
  expect_identical(column_scales(big, rows = rows + 1L, block = 6L), column_scales(M[rows, ]))
  expect_identical(column_scales(big, block = 6L), rep(2^20, 5))
  expect_identical(column_scales(M[rows, ]), c(1, 4096, 1, 1, 1))
  # sums over blocks: the same up to the rounding of their order
  expect_equal(column_sums_of_squares(M, block = 8L), colSums(M^2), tolerance = 1e-14)
})

test_that("joining the columns of a submodel names them as the fit does", {
  param <- cbind("(Intercept)" = 1, w = c(0.5, 0.25, 0.125))
  smooths <- list(list(label = "s(x)", X = matrix(1:6 / 7, 3)),
                  list(label = "s(z)", X = matrix(7:9 / 11, 3)))
  out <- join_columns(param, smooths)
  expect_identical(out, cbind(param, matrix(1:6 / 7, 3), matrix(7:9 / 11, 3),
                              deparse.level = 0) |>
                     `colnames<-`(c("(Intercept)", "w", "s(x).1", "s(x).2", "s(z).1")))
  expect_identical(dim(join_columns(param[, 0], list())), c(3L, 0L))
})

test_that("missing and infinite values in a design are found without copying it", {
  cases <- list(list(c(1, 2, 3), TRUE), list(c(1, NA, 3), FALSE), list(c(1, NaN, 3), FALSE),
                list(c(1, Inf, 3), FALSE), list(c(-Inf, 2, 3), FALSE), list(numeric(), TRUE),
                list(c(-1e308, 1e308), TRUE))
  for (cs in cases)
    expect_identical(all_finite(matrix(cs[[1]], 1)), cs[[2]],
                     label = paste(format(cs[[1]]), collapse = " "))
})

test_that("the expected information over blocks equals the information written out", {
  set.seed(8)
  n <- 60
  X <- cbind(1, runif(n), rnorm(n))
  Z <- cbind(1, runif(n))
  theta <- c(0.2, -0.5, 0.1, 0.4, -0.3)
  desc <- simplex_model_description("probit", "sqrt", weights = rpois(n, 2),
                                    offset = list(mean = runif(n, -0.1, 0.1)))
  # sum_i w_i (dmu/deta)^2 E[-d2l/dmu2] x_i x_i' and the same for the
  # dispersion, E[-d2l/dsigma2^2] = 1 / (2 sigma2^2); no cross block
  eta <- drop(X %*% theta[1:3]) + desc$offset$mean
  mu <- pnorm(eta)
  sigma2 <- drop(Z %*% theta[4:5])^2
  v <- mu * (1 - mu)
  a <- desc$weights * dnorm(eta)^2 * (3 / v + 1 / (sigma2 * v^3))
  c2 <- desc$weights * (2 * sqrt(sigma2))^2 / (2 * sigma2^2)
  expected <- matrix(0, 5, 5)
  expected[1:3, 1:3] <- crossprod(X, X * a)
  expected[4:5, 4:5] <- crossprod(Z, Z * c2)
  for (block in c(7L, 60L))
    expect_equal(expected_information_blocks(theta, X, Z, desc, block = block), expected,
                 tolerance = 1e-12, label = paste("block", block))
})

test_that("the traces of the information's derivatives over blocks equal numerical ones", {
  set.seed(12)
  n <- 40
  X <- cbind(1, runif(n), rnorm(n))
  Z <- cbind(1, runif(n))
  y <- rsimplex(n, plogis(0.3 + X[, 2] - 0.2 * X[, 3]), exp(0.2 + 0.5 * Z[, 2]))
  theta <- c(0.3, 1, -0.2, 0.2, 0.5)
  G <- crossprod(matrix(rnorm(25), 5)) / 5
  directions <- list(c(1, -0.5, 0.2, 0.1, 0.3), c(0, 0, 0, 1, -1))
  descs <- list(
    "default links" = simplex_model_description(),
    "weights and offsets, probit and sqrt" = simplex_model_description(
      "probit", "sqrt", weights = rpois(n, 2),
      offset = list(mean = runif(n, -0.1, 0.1), dispersion = runif(n, 0.5, 0.6))))
  for (label in names(descs)) {
    desc <- descs[[label]]
    th <- if (label == "default links") theta else c(theta[1:3], 0.9, 0.1)
    # tr(G dH[v]) with dH[v] a central difference of the engine's observed
    # information along v
    info <- function(t) simplex_score_information(t, y, X, Z, desc)$information
    h <- 1e-5
    expected <- vapply(directions, function(v)
      sum(G * (info(th + h * v) - info(th - h * v)) / (2 * h)), 0)
    for (block in c(7L, n))
      expect_equal(trace_information_derivatives(G, th, directions, y, X, Z, desc,
                                                 block = block),
                   expected, tolerance = 1e-6, label = paste(label, "block", block))
  }
})
