# insight's generics on simplex fits: parameters split into the mean and
# dispersion components, z statistics, degrees of freedom, log-likelihood,
# and the formula parts of a mixed fit.

test_that("insight reads parameters, statistics and formulas of plain and mixed fits", {
  skip_if_not_installed("insight")
  set.seed(81)
  d <- data.frame(id = gl(15, 6), x = runif(90), z = runif(90))
  d$y <- rsimplex(90, plogis(-0.2 + d$x + rnorm(15, sd = 0.4)[d$id]), exp(0.3 * d$z))
  fits <- list(simplex_reg = simplex_reg(y ~ x | z, data = d),
               simplex_mixed = simplex_mixed(y ~ x + (1 | id) | z, data = d))
  for (label in names(fits)) {
    fit <- fits[[label]]
    pars <- insight::find_parameters(fit)
    expect_identical(pars$conditional, c("(Intercept)", "x"), label = label)
    expect_identical(pars$dispersion, c("(dispersion)_(Intercept)", "(dispersion)_z"))
    est <- insight::get_parameters(fit)
    expect_equal(est$Estimate, unname(c(fit$coefficients$mean, fit$coefficients$dispersion)))
    stat <- insight::get_statistic(fit, component = "dispersion")
    V <- vcov(fit)
    expect_equal(stat$Statistic, unname(fit$coefficients$dispersion / sqrt(diag(V)[3:4])),
                 tolerance = 1e-12, label = label)
    expect_equal(insight::get_df(fit), 90 - attr(logLik(fit), "df"))
    expect_equal(insight::get_df(fit, type = "wald"), Inf)
    expect_equal(as.numeric(insight::get_loglikelihood(fit)), as.numeric(logLik(fit)))
  }
  f <- insight::find_formula(fits$simplex_mixed)
  expect_equal(f$conditional, y ~ x, ignore_attr = TRUE)
  expect_equal(f$random, ~ 1 | id, ignore_attr = TRUE)
  expect_equal(f$dispersion, ~ z, ignore_attr = TRUE)
})
