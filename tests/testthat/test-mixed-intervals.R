# Intervals for the variance parameters of simplex mixed fits stay in their
# range; tidy() exponentiates fixed effects as for simplex_reg().

intervals_data <- local({
  set.seed(23)
  d <- data.frame(id = factor(rep(seq_len(12), each = 5)), x = runif(60), z = runif(60))
  d$y <- rsimplex(60, plogis(-0.4 + d$x + rnorm(12, sd = 0.7)[d$id]),
                  exp(0.3 - 0.5 * d$z))
  d
})

test_that("the profile interval of a scalar sd ends where the likelihood-ratio statistic is 3.84", {
  fit <- simplex_mixed(y ~ x + (1 | id) | z, data = intervals_data)
  ci <- confint(fit, theta = TRUE)
  expect_identical(attr(ci, "method"), c(`id.(Intercept)` = "profile"))
  ends <- ci["id.(Intercept)", ]
  expect_gt(ends[[1L]], 0)
  expect_lt(ends[[1L]], fit$theta[[1L]])
  expect_gt(ends[[2L]], fit$theta[[1L]])
  # the profile at each end, maximised independently with optim()
  deviance_at <- mixed_objective_of(fit)
  for (s in ends) {
    prof <- optim(unname(fit$par[1:4]), function(b) as.numeric(deviance_at(c(b, s), FALSE)),
                  method = "BFGS", control = list(reltol = 1e-14, maxit = 500))
    expect_equal(2 * (fit$loglik + 0.5 * prof$value), qchisq(0.95, 1), tolerance = 1e-4)
  }
  # the same limits from method = "profile"
  expect_equal(unname(confint(fit, method = "profile")[1, ]), unname(ends), tolerance = 1e-6)
  # Wald limits of the fixed effects are unchanged by theta = TRUE
  expect_equal(ci[1:4, ], confint(fit), tolerance = 1e-12)
})

test_that("sd intervals never go below 0 and start at 0 for an estimate of 0", {
  set.seed(5)
  flat <- data.frame(id = gl(10, 6), x = runif(60))
  flat$y <- rsimplex(60, plogis(0.2 + flat$x), 1)
  fits <- list(
    scalar = simplex_mixed(y ~ x + (1 | id) | z, data = intervals_data),
    zero = suppressWarnings(simplex_mixed(y ~ x + (1 | id), data = flat)),
    slope = simplex_mixed(y ~ x + (1 + x | id) | z, data = intervals_data),
    zero_slope = suppressWarnings(simplex_mixed(y ~ x + (1 + x | id), data = flat)))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    ci <- confint(fit, theta = TRUE)
    diagonal <- !grepl("\\..*\\.", names(fit$theta))     # id.x.(Intercept) is off-diagonal
    lims <- ci[names(fit$theta)[diagonal], , drop = FALSE]
    expect_true(all(lims >= 0), label = nm)
    expect_true(all(lims[, 1L] <= fit$theta[diagonal] & fit$theta[diagonal] <= lims[, 2L]),
                label = nm)
    at_zero <- fit$theta[diagonal] == 0
    expect_true(all(lims[at_zero, 1L] == 0), label = nm)
    expect_true(all(lims[at_zero, 2L] > 0), label = nm)
  }
  expect_identical(unname(fits$zero$theta), 0)
  # the log-scale Wald interval of a positive diagonal entry of a vector term
  fit <- fits$slope
  se <- sqrt(diag(vcov(fit, theta = TRUE)))[["id.x"]]
  est <- fit$theta[["id.x"]]
  expect_equal(unname(confint(fit, theta = TRUE)["id.x", ]),
               est * exp(c(-1, 1) * qnorm(0.975) * se / est), tolerance = 1e-10)
})

test_that("tidy(exponentiate = TRUE) exponentiates fixed effects under logit and log links", {
  skip_if_not_installed("generics")
  fit <- simplex_mixed(y ~ x + (1 | id) | z, data = intervals_data)
  plain <- generics::tidy(fit, effects = "fixed", conf.int = TRUE)
  ratio <- generics::tidy(fit, effects = "fixed", conf.int = TRUE, exponentiate = TRUE)
  expect_equal(ratio$estimate, exp(unname(fixef(fit))))
  ci <- confint(fit)
  expect_equal(ratio$conf.low, exp(unname(ci[, 1L])))
  expect_equal(ratio$conf.high, exp(unname(ci[, 2L])))
  expect_equal(ratio$std.error, plain$std.error)
  expect_equal(ratio$p.value, plain$p.value)
  probit <- simplex_mixed(y ~ x + (1 | id) | z, data = intervals_data, link = "probit")
  expect_warning(tp <- generics::tidy(probit, effects = "fixed", exponentiate = TRUE),
                 "mean coefficients \\(probit link\\) are left on the link scale")
  expect_equal(tp$estimate, c(unname(fixef(probit, "mean")), exp(unname(fixef(probit, "dispersion")))))
  expect_error(generics::tidy(fit, exponentiate = NA), "'exponentiate' must be TRUE or FALSE")
})
