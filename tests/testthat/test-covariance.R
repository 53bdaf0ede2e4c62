# The covariance matrix: the inverse observed or expected information, as
# the fit chose, in every method that uses it; its branches where an
# information is not positive definite; standard errors of columns on
# extreme scales.

covariance_data <- local({
  set.seed(21)
  n <- 40
  d <- data.frame(x = runif(n), g = gl(3, 1, n, labels = c("a", "b", "c")), z = runif(n))
  d$y <- rsimplex(n, plogis(-0.4 + d$x + 0.5 * (d$g == "b")), exp(0.6 - d$z))
  d
})

test_that("the fit's covariance inverts the information it names, for every estimator", {
  d <- covariance_data
  X <- model.matrix(~ x + g, d)
  Z <- model.matrix(~ z, d)
  for (type in c("ML", "BC", "BR")) {
    fits <- lapply(c(observed = "observed", expected = "expected"), function(information)
      simplex_reg(y ~ x + g | z, data = d, type = type, information = information))
    # the same estimate either way
    expect_identical(fits$observed$par, fits$expected$par, label = type)
    theta <- unname(fits$observed$par)
    desc <- simplex_description_of(fits$observed)
    info <- list(observed = simplex_score_information(theta, d$y, X, Z, desc)$information,
                 expected = simplex_expected_information(theta, X, Z, desc))
    for (information in names(fits)) {
      fit <- fits[[information]]
      label <- paste(type, information)
      expect_identical(fit$information_type, information, label = label)
      expect_equal(fit$vcov, solve(info[[information]]), tolerance = 1e-9, ignore_attr = TRUE,
                   label = label)
      expect_equal(fit$information, info[[information]], tolerance = 1e-12, ignore_attr = TRUE,
                   label = label)
    }
    # the two differ enough for the methods below to tell them apart
    expect_gt(max(abs(fits$observed$vcov / fits$expected$vcov - 1)), 0.01, label = type)
  }
})

test_that("vcov, summary, confint, predict, bread and emmeans follow the fit's information", {
  d <- covariance_data
  nd <- data.frame(x = c(0.2, 0.7), g = factor(c("a", "c"), levels = levels(d$g)),
                   z = c(0.1, 0.9))
  M <- list(mean = model.matrix(~ x + g, nd), dispersion = model.matrix(~ z, nd))
  for (type in c("ML", "BR")) for (information in c("observed", "expected")) {
    fit <- simplex_reg(y ~ x + g | z, data = d, type = type, information = information)
    label <- paste(type, information)
    V <- fit$vcov
    se <- sqrt(diag(V))
    expect_identical(vcov(fit), V, label = label)
    s <- summary(fit)
    expect_identical(s$information, information, label = label)
    expect_equal(c(s$coefficients$mean[, "Std. Error"], s$coefficients$dispersion[, "Std. Error"]),
                 unname(se), ignore_attr = TRUE, tolerance = 1e-14, label = label)
    expect_output(print(s), sprintf("Covariance: inverse %s information", information))
    ci <- confint(fit)
    expect_equal(ci[, 2] - ci[, 1], 2 * qnorm(0.975) * se, tolerance = 1e-12, label = label)
    for (part in c("mean", "dispersion")) {
      idx <- if (part == "mean") 1:4 else 5:6
      pr <- predict(fit, nd, type = if (part == "mean") "link" else "dispersion", se.fit = TRUE)
      se_lp <- sqrt(rowSums((M[[part]] %*% V[idx, idx]) * M[[part]]))
      if (part == "dispersion") se_lp <- se_lp * exp(drop(M$dispersion %*% coef(fit, model = "dispersion")))
      expect_equal(unname(pr$se.fit), unname(se_lp), tolerance = 1e-12, label = paste(label, part))
    }
    if (requireNamespace("sandwich", quietly = TRUE))
      expect_equal(sandwich::bread(fit), nrow(d) * V, label = label)
    if (requireNamespace("emmeans", quietly = TRUE)) {
      em <- summary(emmeans::emmeans(fit, ~ g, at = list(x = 0.5)))
      L <- cbind(1, 0.5, diag(3)[, 2:3])
      expect_equal(em$SE, sqrt(rowSums((L %*% V[1:4, 1:4]) * L)), tolerance = 1e-12,
                   label = label)
    }
  }
})

test_that("an information that is not positive definite gives way or gives NA, with a reason", {
  pd <- diag(c(2, 3))
  indefinite <- matrix(c(1, 2, 2, 1), 2)
  cases <- list(
    list(information = "observed", observed = pd, expected = diag(2), type = "observed",
         vcov = solve(pd), message = NULL),
    list(information = "observed", observed = indefinite, expected = pd, type = "expected",
         vcov = solve(pd), message = "observed information is not positive definite"),
    list(information = "observed", observed = matrix(NaN, 2, 2), expected = pd, type = "expected",
         vcov = solve(pd), message = "observed information is not positive definite"),
    list(information = "observed", observed = indefinite, expected = -pd, type = "observed",
         vcov = matrix(NA_real_, 2, 2), message = "neither the observed nor the expected"),
    list(information = "expected", observed = indefinite, expected = pd, type = "expected",
         vcov = solve(pd), message = NULL),
    list(information = "expected", observed = pd, expected = indefinite, type = "expected",
         vcov = matrix(NA_real_, 2, 2), message = "the expected information is not positive definite"))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    # the expected information given as a function, as the fit gives it
    # where it is not at hand
    expected <- cs$expected
    out <- simplex_covariance(cs$information, cs$observed,
                              if (k %% 2) expected else function() expected)
    label <- sprintf("case %d", k)
    expect_identical(out$type, cs$type, label = label)
    expect_equal(out$vcov, cs$vcov, tolerance = 1e-14, label = label)
    if (is.null(cs$message)) expect_null(out$message, label = label) else
      expect_match(out$message, cs$message, label = label)
  }
})

test_that("a fit whose observed information is not positive definite warns and uses the expected one", {
  # Newton stopped at a start where the observed information is indefinite.
  set.seed(42)
  d <- data.frame(x = rnorm(60))
  d$y <- rsimplex(60, plogis(-0.3 + 0.6 * d$x), 2)
  start <- c(-1.44, 2.22, 5.347)
  X <- cbind(1, d$x)
  Z <- matrix(1, 60, 1)
  desc <- simplex_model_description()
  expect_lt(min(eigen(simplex_score_information(start, d$y, X, Z, desc)$information)$values), 0)
  warnings <- character()
  fit <- withCallingHandlers(
    simplex_reg(y ~ x, data = d, start = start, newton_maxit = 0, maxit = 0),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_identical(unname(fit$par), start)
  expect_match(warnings, "did not converge", all = FALSE)
  expect_match(warnings, "observed information is not positive definite at the estimate; the covariance is the inverse expected information",
               all = FALSE)
  expect_identical(fit$information_type, "expected")
  expect_equal(unname(fit$vcov), solve(simplex_expected_information(start, X, Z, desc)),
               tolerance = 1e-12)
  expect_output(print(summary(fit)), "Covariance: inverse expected information")
})

test_that("standard errors of a column scaled by 1e-300 or 1e300 scale with it", {
  d <- covariance_data
  for (information in c("observed", "expected")) for (type in c("ML", "BR")) {
    base <- simplex_reg(y ~ x + g | z, data = d, type = type, information = information)
    for (factor in c(1e-300, 1e300)) {
      d$xs <- d$x * factor
      fit <- simplex_reg(y ~ xs + g | z, data = d, type = type, information = information)
      label <- sprintf("%s %s, x times %g", type, information, factor)
      se <- summary(fit)$coefficients$mean[, "Std. Error"]
      se_base <- summary(base)$coefficients$mean[, "Std. Error"]
      expect_equal(se[["xs"]], se_base[["x"]] / factor, tolerance = 1e-6, label = label)
      expect_equal(unname(se[-2]), unname(se_base[-2]), tolerance = 1e-6, label = label)
      expect_equal(unname(confint(fit)["xs", ]), unname(confint(base)["x", ]) / factor,
                   tolerance = 1e-6, label = label)
      expect_equal(unname(predict(fit, type = "link", se.fit = TRUE)$se.fit),
                   unname(predict(base, type = "link", se.fit = TRUE)$se.fit),
                   tolerance = 1e-6, label = label)
      if (requireNamespace("emmeans", quietly = TRUE))
        expect_equal(summary(emmeans::emmeans(fit, ~ g, at = list(xs = 0.5 * factor)))$SE,
                     summary(emmeans::emmeans(base, ~ g, at = list(x = 0.5)))$SE,
                     tolerance = 1e-6, label = label)
    }
  }
})
