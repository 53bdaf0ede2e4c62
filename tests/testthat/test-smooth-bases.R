# The thin plate basis of s(x) built from its knots (eigenpairs of the
# knots' radial matrix by block Lanczos, prefix sums over the knots for the
# rows) must be mgcv's own up to the signs of its columns (the signs of the
# eigenvectors are arbitrary): compared with smoothCon() and PredictMat()
# on the untouched term, with the radial matrix written out, and through
# the fits that use it.

tagged <- function(term) vornakelto:::tag_thin_plate_rows(term, NULL)
relative_gap <- function(a, b) max(abs(a - b)) / max(abs(a))
# the signs that turn the columns of `ours` into those of `reference`
column_signs <- function(ours, reference) sign(colSums(ours * reference))

test_that("prefix sums over the knots give the thin plate columns written out", {
  set.seed(5)
  knots <- sort(runif(40, -1, 1))
  UZ <- matrix(rnorm(42 * 6), 42, 6)
  # rows at knots (interval edges), between them, and outside their range
  x <- c(knots[c(1, 7, 40)], runif(50, -1, 1), -1.7, 2.3)
  written <- (abs(outer(x, knots, "-"))^3 / 12) %*% UZ[1:40, ] + cbind(1, x) %*% UZ[41:42, ]
  expect_lt(relative_gap(written, vornakelto:::thin_plate_columns(x, knots, UZ, block = 16L)),
            1e-12)
  # knots in any order (mgcv keeps them sorted; the sums must not rely on it)
  perm <- sample(40)
  expect_lt(relative_gap(written, vornakelto:::thin_plate_columns(
    x, knots[perm], rbind(UZ[perm, ], UZ[41:42, ]))), 1e-12)
})

test_that("the knots' radial matrix gets its k eigenpairs of largest magnitude", {
  set.seed(11)
  cases <- list(
    list(label = "uniform, k = 10", knots = runif(300), k = 10),
    list(label = "skewed, k = 20", knots = rexp(400), k = 20),
    list(label = "heavy right tail, k = 40", knots = exp(rnorm(500)), k = 40),
    list(label = "smallest basis, k = 3", knots = runif(250, 2, 9), k = 3))
  for (cs in cases) {
    knots <- sort(cs$knots - mean(cs$knots))
    E <- abs(outer(knots, knots, "-"))^3 / 12
    eig <- vornakelto:::thin_plate_eigen(knots, cs$k)
    expect_false(is.null(eig), label = cs$label)
    U <- eig$vectors
    d <- eig$values
    # E U = U D with E written out, and orthonormal vectors
    expect_lt(max(abs(E %*% U - U * rep(d, each = nrow(U)))) / abs(d[1]), 1e-12,
              label = cs$label)
    expect_lt(max(abs(crossprod(U) - diag(cs$k))), 1e-12, label = cs$label)
    # the k largest in magnitude of all of E's eigenvalues, in that order
    # (to the accuracy of eigen(), about 1e-16 of the largest)
    all_values <- eigen(E, symmetric = TRUE, only.values = TRUE)$values
    top <- all_values[order(abs(all_values), decreasing = TRUE)][seq_len(cs$k)]
    expect_lt(max(abs(d - top)) / abs(top[1]), 1e-13, label = cs$label)
  }
})

test_that("s(x) on more distinct values than knots gets smoothCon()'s basis up to column signs", {
  set.seed(3)
  n <- 900
  cases <- list(
    list(label = "uniform, k = 10", x = runif(n), term = quote(mgcv::s(x, xt = list(max.knots = 300)))),
    list(label = "skewed, k = 20", x = rexp(n), term = quote(mgcv::s(x, k = 20, xt = list(max.knots = 300)))),
    list(label = "log-normal, k = 15", x = exp(rnorm(n)),
         term = quote(mgcv::s(x, k = 15, xt = list(max.knots = 400)))),
    list(label = "far from zero, k = 5", x = 1e4 + runif(n),
         term = quote(mgcv::s(x, k = 5, xt = list(max.knots = 250)))),
    list(label = "ties, seed 4", x = round(runif(n), 3),
         term = quote(mgcv::s(x, xt = list(max.knots = 300, seed = 4)))),
    list(label = "fixed df", x = rnorm(n), term = quote(mgcv::s(x, fx = TRUE, xt = list(max.knots = 300)))))
  for (cs in cases) {
    d <- data.frame(x = cs$x)
    term <- eval(cs$term)
    built <- vornakelto:::thin_plate_from_knots(term, d)
    expect_false(is.null(built), label = cs$label)
    # the constructor itself, before constraints
    raw <- mgcv::smooth.construct(term, data = d, knots = NULL)
    flip <- column_signs(built$X, raw$X)
    expect_true(all(flip^2 == 1), label = cs$label)
    expect_lt(relative_gap(raw$X, built$X * rep(flip, each = n)), 1e-9, label = cs$label)
    expect_lt(relative_gap(raw$UZ, built$UZ * rep(flip, each = nrow(raw$UZ))), 1e-8,
              label = cs$label)
    if (length(raw$S))
      expect_lt(relative_gap(raw$S[[1]], built$S[[1]] * outer(flip, flip)), 1e-8, label = cs$label)
    # through smoothCon(): constraints absorbed, penalty scaled
    mgcv_sm <- mgcv::smoothCon(term, data = d, absorb.cons = TRUE)[[1]]
    ours <- mgcv::smoothCon(tagged(term), data = d, absorb.cons = TRUE)[[1]]
    expect_identical(class(ours), class(mgcv_sm), label = cs$label)
    expect_identical(names(ours), names(mgcv_sm), label = cs$label)
    # knots, shift, dimensions, ranks and the penalty's scaling are mgcv's
    for (field in setdiff(names(mgcv_sm), c("X", "S", "UZ")))
      expect_equal(ours[[field]], mgcv_sm[[field]], tolerance = 1e-9,
                   label = paste(cs$label, field))
    flip <- column_signs(ours$X, mgcv_sm$X)
    expect_true(all(flip^2 == 1), label = cs$label)
    expect_lt(relative_gap(mgcv_sm$X, ours$X * rep(flip, each = n)), 1e-9, label = cs$label)
    expect_identical(length(ours$S), length(mgcv_sm$S), label = cs$label)
    if (length(mgcv_sm$S))
      expect_lt(relative_gap(mgcv_sm$S[[1]], ours$S[[1]] * outer(flip, flip)), 1e-8,
                label = cs$label)
    # new values, outside the range of the data too
    span <- diff(range(cs$x))
    nd <- data.frame(x = c(range(cs$x), stats::quantile(cs$x, c(0.3, 0.7)), mean(cs$x),
                           min(cs$x) - span / 10, max(cs$x) + span / 5))
    expect_lt(relative_gap(mgcv::PredictMat(mgcv_sm, nd),
                           mgcv::PredictMat(ours, nd) * rep(flip, each = nrow(nd))),
              1e-9, label = cs$label)
  }
  # a basis dimension below the minimum is raised as mgcv raises it
  d <- data.frame(x = runif(n))
  expect_warning(small <- mgcv::smoothCon(tagged(mgcv::s(x, k = 2, xt = list(max.knots = 300))),
                                          data = d)[[1]],
                 "basis dimension, k, increased to minimum possible")
  expect_identical(small$bs.dim, 3)
})

test_that("terms outside that case are left to mgcv unchanged", {
  set.seed(8)
  n <- 700
  d <- data.frame(x = runif(n), x2 = runif(n), g = gl(2, n / 2))
  cases <- list(
    list(label = "no more rows than knots", term = mgcv::s(x), tag = TRUE),
    list(label = "fewer distinct values than knots", term = mgcv::s(x, xt = list(max.knots = 300)),
         data = data.frame(x = round(d$x, 2)), tag = TRUE),
    list(label = "two variables", term = mgcv::s(x, x2, xt = list(max.knots = 300)), tag = FALSE),
    list(label = "by factor", term = mgcv::s(x, by = g, xt = list(max.knots = 300)), tag = FALSE),
    list(label = "shrinkage basis", term = mgcv::s(x, bs = "ts", xt = list(max.knots = 300)),
         tag = FALSE),
    list(label = "first-order penalty", term = mgcv::s(x, m = 1, xt = list(max.knots = 300)),
         tag = FALSE),
    list(label = "cubic regression", term = mgcv::s(x, bs = "cr"), tag = FALSE))
  for (cs in cases) {
    dd <- if (is.null(cs$data)) d else cs$data
    term <- tagged(cs$term)
    expect_identical(inherits(term, "vornakelto_tp_rows"), cs$tag, label = cs$label)
    expect_identical(mgcv::smoothCon(term, data = dd, absorb.cons = TRUE),
                     mgcv::smoothCon(cs$term, data = dd, absorb.cons = TRUE), label = cs$label)
  }
  # knots given for the variable: mgcv's own construction
  expect_false(inherits(vornakelto:::tag_thin_plate_rows(mgcv::s(x), list(x = 1:5 / 6)),
                        "vornakelto_tp_rows"))
})

test_that("a basis the prefix sums cannot reproduce is left to mgcv", {
  # one value far beyond the others: its columns from prefix sums lose the
  # digits that cancel in the cubic, so mgcv builds the basis
  set.seed(2)
  d <- data.frame(x = c(runif(899), 1e3))
  term <- mgcv::s(x, xt = list(max.knots = 300))
  expect_null(vornakelto:::thin_plate_from_knots(term, d))
  expect_identical(mgcv::smoothCon(tagged(term), data = d, absorb.cons = TRUE),
                   mgcv::smoothCon(term, data = d, absorb.cons = TRUE))
})

test_that("building the knots leaves the caller's random numbers as they were", {
  d <- data.frame(x = runif(700))
  set.seed(99)
  before <- .Random.seed
  invisible(mgcv::smoothCon(tagged(mgcv::s(x, xt = list(max.knots = 300))), data = d))
  expect_identical(.Random.seed, before)
  kind <- RNGkind()
  RNGkind("Mersenne-Twister", "Box-Muller")
  on.exit(RNGkind(kind[1], kind[2], kind[3]))
  set.seed(1)
  invisible(mgcv::smoothCon(tagged(mgcv::s(x, xt = list(max.knots = 300))), data = d))
  expect_identical(RNGkind()[1:2], c("Mersenne-Twister", "Box-Muller"))
})

test_that("a fit on the basis from the knots equals the fit on smoothCon()'s basis", {
  set.seed(21)
  n <- 900
  d <- data.frame(x = runif(n), z = runif(n), w = runif(n))
  d$y <- rsimplex(n, plogis(sin(2 * pi * d$x) + 0.5 * d$w), exp(0.3 + sin(pi * d$z)))
  xt <- list(max.knots = 300)
  fit <- simplex_reg(y ~ s(x, xt = xt) + w | s(z, xt = xt), data = d, x = TRUE)
  # the same model on bases built by mgcv from the untouched terms
  bx <- mgcv::smoothCon(mgcv::s(x, xt = xt), data = d, absorb.cons = TRUE,
                        scale.penalty = TRUE)[[1]]
  bz <- mgcv::smoothCon(mgcv::s(z, xt = xt), data = d, absorb.cons = TRUE,
                        scale.penalty = TRUE)[[1]]
  X <- cbind(1, d$w, bx$X)
  Z <- cbind(1, bz$X)
  pens <- list(list(S = bx$S[[1]], columns = 2 + seq_len(ncol(bx$X)), smooth = 1),
               list(S = bz$S[[1]], columns = ncol(X) + 1 + seq_len(ncol(bz$X)), smooth = 2))
  ref <- simplex_smooth_fit(X, d$y, Z, pens)
  expect_lt(abs(fit$loglik - ref$loglik), 1e-8)
  expect_lt(abs(fit$criterion - ref$criterion), 1e-8)
  expect_equal(unname(fit$sp), unname(ref$sp), tolerance = 1e-5)
  expect_equal(unname(fit$edf), unname(ref$edf), tolerance = 1e-6)
  expect_equal(unname(fit$fitted.values), unname(ref$fitted.values), tolerance = 1e-8)
  expect_equal(unname(fit$sigma2), unname(ref$sigma2), tolerance = 1e-8)
  # coefficients up to the signs of the smooths' columns
  flip <- c(1, 1, column_signs(fit$x$mean[, -(1:2)], bx$X),
            1, column_signs(fit$x$dispersion[, -1], bz$X))
  expect_equal(unname(fit$par), unname(ref$par) * unname(flip), tolerance = 1e-6)
  # predictions at new values go through PredictMat() on the stored basis
  nd <- data.frame(x = c(0.05, 0.5, 0.95), z = c(0.2, 0.4, 0.9), w = 0.5)
  Xn <- cbind(1, nd$w, mgcv::PredictMat(bx, nd))
  expect_equal(unname(predict(fit, nd, type = "link")),
               drop(Xn %*% ref$coefficients$mean), tolerance = 1e-6)
})

test_that("the penalised fit's pass gives the score and information of the density", {
  set.seed(13)
  n <- 60
  X <- cbind(1, runif(n), runif(n))
  Z <- cbind(1, runif(n))
  cases <- list(
    list(label = "logit / log near the truth", link = "logit", dlink = "log",
         truth = c(0.2, 1, -0.5, 0.3, 0.4), at = c(0.25, 0.9, -0.4, 0.2, 0.5), weights = NULL),
    list(label = "logit / log away from the truth, weights", link = "logit", dlink = "log",
         truth = c(0.2, 1, -0.5, 0.3, 0.4), at = c(1, -1, 1, -0.5, 0.5),
         weights = rep(c(1, 3, 0.5), 20)),
    # with these dispersion links the zeta-zeta terms take both signs, so
    # the general product is used for that block
    list(label = "probit / sqrt, weights", link = "probit", dlink = "sqrt",
         truth = c(-0.2, 0.6, 0.3, 0.8, 0.3), at = c(-0.1, 0.5, 0.2, 0.9, 0.2),
         weights = rep(c(2, 1), 30), mixed = TRUE),
    list(label = "cloglog / identity", link = "cloglog", dlink = "identity",
         truth = c(-0.5, 0.6, 0.3, 0.8, 0.3), at = c(-0.4, 0.5, 0.2, 0.9, 0.2),
         weights = NULL, mixed = TRUE))
  for (cs in cases) {
    desc <- vornakelto:::simplex_model_description(cs$link, cs$dlink, cs$weights, NULL)
    mean_of <- function(th) desc$link$linkinv(drop(X %*% th[1:3]))
    disp_of <- function(th) desc$dispersion_link$linkinv(drop(Z %*% th[4:5]))
    y <- rsimplex(n, mean_of(cs$truth), disp_of(cs$truth))
    w <- if (is.null(cs$weights)) 1 else cs$weights
    loglik <- function(th) sum(w * log(dsimplex(y, mean_of(th), disp_of(th))))
    if (isTRUE(cs$mixed)) {
      h <- vornakelto:::simplex_derivatives(cs$at, y, X, Z, desc)$hess_zeta_zeta
      expect_true(any(h > 0) && any(h < 0), label = cs$label)
    }
    got <- vornakelto:::smooth_rows_pass(y, X, Z, desc, block = 16L)(cs$at, "derivatives")
    expect_equal(got$score, central_differences(loglik, cs$at, h = 1e-5), tolerance = 1e-6,
                 label = cs$label)
    expect_equal(got$information, -central_hessian(loglik, cs$at), tolerance = 1e-5,
                 label = cs$label)
    expect_true(isSymmetric(got$information), label = cs$label)
  }
})
