# The log mean link: mu = exp(eta), defined for eta < 0 only.

log_link_data <- local({
  set.seed(21)
  n <- 200
  d <- data.frame(x = runif(n), z = runif(n))
  d$y <- rsimplex(n, exp(-2.5 + 1.2 * d$x), exp(0.5 - 0.6 * d$z))
  d
})

test_that("the log mean link keeps means below 1 and has the log's derivatives", {
  lk <- simplex_link("log")
  eta <- c(-30, -2, -0.01)
  expect_identical(lk$linkinv(eta), exp(eta))
  expect_identical(lk$mu.eta(eta), exp(eta))
  expect_identical(lk$d2mu.deta2(eta), exp(eta))
  expect_equal(lk$linkfun(lk$linkinv(eta)), eta)
  valid <- list(list(eta = c(-3, -0.1), ok = TRUE), list(eta = c(-3, 0), ok = FALSE),
                list(eta = c(-1, 0.2), ok = FALSE), list(eta = c(-1, NA), ok = FALSE))
  for (v in valid) expect_identical(lk$valideta(v$eta), v$ok, label = toString(v$eta))
  # the dispersion's log link has no such bound
  expect_true(simplex_link("log", "dispersion")$valideta(c(-1, 5)))
})

test_that("the log link's score and information are numerical derivatives of its log-likelihood", {
  X <- model.matrix(~ x, log_link_data)
  Z <- model.matrix(~ z, log_link_data)
  y <- log_link_data$y
  w <- rep(c(1, 2, 0.5, 0), 50)
  for (weights in list(NULL, w)) {
    desc <- simplex_model_description("log", "log", weights = weights)
    th <- c(-2.2, 1, 0.4, -0.5)
    f <- function(t) simplex_loglik(t, y, X, Z, desc)
    deriv <- simplex_derivatives(th, y, X, Z, desc)
    score <- simplex_score(th, y, X, Z, desc, deriv = deriv)
    expect_equal(f(th), sum((if (is.null(weights)) 1 else weights) *
                              dsimplex(y, exp(X %*% th[1:2]), exp(Z %*% th[3:4]), log = TRUE)))
    expect_equal(score, central_differences(f, th), tolerance = 1e-6)
    num_info <- -t(central_differences(function(t) simplex_score(t, y, X, Z, desc), th))
    expect_equal(unname(simplex_information(deriv, X, Z, weights)), num_info, tolerance = 1e-6)
  }
})

test_that("a log-link fit to small means solves its score equations and matches the likelihood", {
  fit <- simplex_reg(y ~ x | z, data = log_link_data, link = "log")
  expect_true(fit$converged)
  expect_true(all(fit$linear.predictors$mean < 0))
  expect_equal(unname(fitted(fit)), exp(unname(fit$linear.predictors$mean)))
  expect_equal(fit$loglik, sum(dsimplex(log_link_data$y, fitted(fit), fit$sigma2, log = TRUE)))
  expect_lt(max(abs(fit$score)), 1e-6)
  # two standard errors from the simulated coefficients
  expect_lt(max(abs(coef(fit) - c(-2.5, 1.2, 0.5, -0.6)) / sqrt(diag(vcov(fit)))), 3)
  expect_output(print(fit), "Mean coefficients \\(log link\\)")
})

test_that("a least-squares start above eta = 0 is pulled inside the log link's domain", {
  # Responses close to 1 at large x: the regression of log(y) on x crosses 0
  # there, where exp(eta) would be a mean of 1 or more.
  d <- data.frame(x = c(0:9, 20))
  d$y <- c(0.02, 0.03, 0.05, 0.06, 0.09, 0.12, 0.2, 0.25, 0.4, 0.5, 0.97)
  X <- model.matrix(~ x, d)
  Z <- matrix(1, nrow(d), 1)
  desc <- simplex_model_description("log", "log")
  ls_eta <- drop(X %*% qr.coef(qr(X), log(d$y)))
  expect_gt(max(ls_eta), 0)
  start <- simplex_start(X, d$y, Z, desc)
  expect_true(all(X %*% start[1:2] < 0))
  fit <- simplex_reg(y ~ x, data = d, link = "log")
  expect_true(fit$converged)
  expect_true(all(fitted(fit) < 1))
  expect_lt(max(abs(fit$score)), 1e-6)
})

test_that("predictions where the log link's mean would exceed 1 are NA with a warning", {
  fit <- simplex_reg(y ~ x | z, data = log_link_data, link = "log")
  # x = 3 extrapolates to eta = -2.5 + 1.2 * 3 > 0
  nd <- data.frame(x = c(0, 3), z = 0.5)
  eta <- predict(fit, nd, type = "link")
  expect_gt(eta[[2]], 0)
  messages <- c(response = "1 predicted mean\\(s\\) exceed 1 \\(row\\(s\\) 2: the mean link",
                variance = "1 predicted mean\\(s\\) exceed 1 \\(row\\(s\\) 2: the mean link",
                quantile = "1 prediction\\(s\\) have parameters outside 0 < mu < 1")
  for (type in names(messages)) {
    expect_warning(p <- predict(fit, nd, type = type), messages[[type]], label = type)
    expect_true(is.na(p[[2]]) && !is.na(p[[1]]), label = type)
  }
  expect_identical(suppressWarnings(predict(fit, nd))[[1]], exp(eta[[1]]))
  # near eta = 0 the Wald interval's upper end would pass 1; it is cut there
  near <- data.frame(x = (-0.05 - coef(fit)[[1]]) / coef(fit)[[2]], z = 0.5)
  lp <- predict(fit, near, type = "link", se.fit = TRUE)
  expect_gt(exp(lp$fit + qnorm(0.975) * lp$se.fit), 1)
  ci <- predict(fit, near, interval = "confidence")
  expect_identical(unname(ci[, "upr"]), 1)
  expect_equal(unname(ci[, "lwr"]), unname(exp(lp$fit - qnorm(0.975) * lp$se.fit)))
})
