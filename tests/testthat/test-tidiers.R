# tidy(), glance() and augment() against the fit's own extractors.

tidier_data <- function() {
  set.seed(11)
  n <- 90
  d <- data.frame(x = runif(n), g = gl(3, n / 3, labels = c("a", "b", "c")))
  d$y <- rsimplex(n, plogis(-0.4 + 0.9 * d$x + 0.3 * (d$g == "c")),
                  exp(0.2 - 0.5 * (d$g == "b")))
  d$y[c(4, 50)] <- NA
  d
}

test_that("tidy() has one row per coefficient that matches summary() and confint()", {
  skip_if_not_installed("generics")
  d <- tidier_data()
  fit <- simplex_reg(y ~ x + g | g, data = d)
  td <- as.data.frame(generics::tidy(fit))
  expect_named(td, c("term", "estimate", "std.error", "statistic", "p.value", "component"))
  tabs <- summary(fit)$coefficients
  expect_identical(td$term, c(rownames(tabs$mean), rownames(tabs$dispersion)))
  expect_identical(td$component, rep(c("mean", "dispersion"), c(4L, 3L)))
  expect_identical(td$estimate, unname(coef(fit)))
  expect_identical(td$std.error, unname(sqrt(diag(vcov(fit)))))
  expect_identical(td$statistic, td$estimate / td$std.error)
  expect_identical(td$p.value, 2 * pnorm(-abs(td$statistic)))

  for (level in c(0.95, 0.8)) {
    ci <- as.data.frame(generics::tidy(fit, conf.int = TRUE, conf.level = level))
    expect_identical(ci[, c("conf.low", "conf.high")],
                     data.frame(conf.low = unname(confint(fit, level = level)[, 1]),
                                conf.high = unname(confint(fit, level = level)[, 2])))
  }
})

test_that("glance() reports the fit's likelihood summaries in one row", {
  skip_if_not_installed("generics")
  fit <- simplex_reg(y ~ x + g | g, data = tidier_data())
  gl <- as.data.frame(generics::glance(fit))
  expect_identical(gl, data.frame(logLik = as.numeric(logLik(fit)), AIC = AIC(fit),
                                  BIC = BIC(fit), nobs = 88L, df.residual = 81L,
                                  converged = TRUE))
})

test_that("augment() adds fitted means, residuals and dispersions to the data", {
  skip_if_not_installed("generics")
  d <- tidier_data()
  fit <- simplex_reg(y ~ x + g | g, data = d)
  au <- generics::augment(fit)
  expect_identical(nrow(au), 88L)
  expect_identical(au$.fitted, unname(fitted(fit)))
  expect_identical(au$.dispersion, unname(fit$sigma2))
  for (type in c("quantile", "pearson", "deviance", "response"))
    expect_identical(generics::augment(fit, type.residuals = type)$.resid,
                     unname(residuals(fit, type = type)))

  # The original data keeps the rows na.action dropped, with NA in them.
  full <- generics::augment(fit, data = d)
  expect_identical(nrow(full), 90L)
  expect_identical(which(is.na(full$.fitted)), c(4L, 50L))
  expect_identical(full$.resid[-c(4, 50)], au$.resid)
  expect_identical(full$x, d$x)
  expect_error(generics::augment(fit, data = d[1:30, ]), "30 rows")
})

test_that("augment() with newdata predicts for the new rows", {
  skip_if_not_installed("generics")
  d <- tidier_data()
  fit <- simplex_reg(y ~ x + g | g, data = d)
  nd <- data.frame(x = c(0, 0.5, 1), g = c("a", "b", "c"))
  au <- generics::augment(fit, newdata = nd)
  expect_named(au, c("x", "g", ".fitted", ".dispersion"))
  expect_identical(au$.fitted, unname(predict(fit, nd)))
  expect_identical(au$.dispersion, unname(predict(fit, nd, type = "dispersion")))

  # With the response in newdata, quantile residuals; on the fitting rows
  # they are the fit's own.
  refit_rows <- generics::augment(fit, newdata = d[!is.na(d$y), ])
  expect_equal(refit_rows$.resid, unname(residuals(fit)), tolerance = 1e-12)
  # A transformed response is evaluated in newdata.
  d$pct <- 100 * d$y
  fit_pct <- simplex_reg(I(pct / 100) ~ x + g | g, data = d)
  expect_equal(generics::augment(fit_pct, newdata = d[!is.na(d$y), ])$.resid,
               unname(residuals(fit_pct)), tolerance = 1e-12)
})
