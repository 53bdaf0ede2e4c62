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
  d <- tidier_data()
  fit <- simplex_reg(y ~ x + g | g, data = d)
  gl <- as.data.frame(generics::glance(fit))
  kept <- !is.na(d$y)
  r2 <- cor(predict(fit, type = "link"), qlogis(d$y[kept]))^2
  expect_identical(gl, data.frame(pseudo.r.squared = summary(fit)$pseudo.r.squared,
                                  df.null = 86L, logLik = as.numeric(logLik(fit)),
                                  AIC = AIC(fit), BIC = BIC(fit), df.residual = 81L,
                                  nobs = 88L, converged = TRUE))
  expect_equal(gl$pseudo.r.squared, r2, tolerance = 1e-12)
  expect_output(print(summary(fit)), "Pseudo R-squared: ")
})

test_that("glance() counts and weighs the observations as the replicated rows do", {
  skip_if_not_installed("generics")
  d <- tidier_data()[-c(4, 50), ]
  w <- rep(c(0, 1, 3), length.out = nrow(d))
  weighted <- simplex_reg(y ~ x + g | g, data = d, weights = w, link = "probit")
  replicated <- simplex_reg(y ~ x + g | g, data = d[rep(seq_len(nrow(d)), w), ],
                            link = "probit")
  gw <- as.data.frame(generics::glance(weighted))
  gr <- as.data.frame(generics::glance(replicated))
  # nobs counts the rows of positive weight, not the rows of the data
  expect_identical(gw$nobs, sum(w > 0))
  expect_identical(gw$df.null, sum(w > 0) - 2L)
  expect_identical(gw$df.residual, sum(w > 0) - 7L)
  # the pseudo R-squared and the likelihood summaries are those of the
  # replicated rows (BIC's log(n) differs: n counts rows, not weights)
  expect_equal(gw$pseudo.r.squared, gr$pseudo.r.squared, tolerance = 1e-6)
  expect_equal(gw$logLik, gr$logLik, tolerance = 1e-6)
  expect_equal(gw$AIC, gr$AIC, tolerance = 1e-6)
  # an intercept-only mean has no pseudo R-squared
  expect_identical(generics::glance(simplex_reg(y ~ 1 | g, data = d))$pseudo.r.squared,
                   NA_real_)
})

test_that("the pseudo R-squared is beta regression's, weights included", {
  skip_if_not_installed("betareg")
  d <- tidier_data()[-c(4, 50), ]
  for (weights in list(NULL, rep(c(0, 1, 3), length.out = nrow(d)))) {
    d$w <- if (is.null(weights)) rep(1, nrow(d)) else weights
    beta_fit <- betareg::betareg(y ~ x + g | g, data = d, weights = w)
    # betareg's linear predictor and response through this package's definition
    as_simplex <- list(linear.predictors = list(mean = predict(beta_fit, type = "link")),
                       link = list(mean = simplex_link("logit")), weights = weights, y = d$y)
    expect_equal(pseudo_r_squared(as_simplex), beta_fit$pseudo.r.squared, tolerance = 1e-10,
                 label = if (is.null(weights)) "unit weights" else "case weights")
  }
})

test_that("exponentiate = TRUE gives ratios for logit and log links and warns for others", {
  skip_if_not_installed("generics")
  d <- tidier_data()
  cases <- list(
    list(link = "logit", dispersion_link = "log", exp = c("mean", "dispersion"), warn = NA),
    list(link = "log", dispersion_link = "sqrt", exp = "mean",
         warn = "dispersion coefficients \\(sqrt link\\) are left on the link scale"),
    list(link = "probit", dispersion_link = "log", exp = "dispersion",
         warn = "mean coefficients \\(probit link\\) are left on the link scale"),
    list(link = "cloglog", dispersion_link = "identity", exp = character(),
         warn = "the mean coefficients \\(cloglog link\\) and the dispersion coefficients \\(identity link\\) are left"))
  for (cs in cases) {
    label <- paste(cs$link, cs$dispersion_link)
    fit <- simplex_reg(y ~ x + g | g, data = d, link = cs$link,
                       dispersion_link = cs$dispersion_link)
    plain <- generics::tidy(fit, conf.int = TRUE)
    expect_warning(ratio <- generics::tidy(fit, conf.int = TRUE, exponentiate = TRUE),
                   if (is.na(cs$warn)) NA else cs$warn, label = label)
    changed <- plain$component %in% cs$exp
    for (col in c("estimate", "conf.low", "conf.high"))
      expect_identical(ratio[[col]], ifelse(changed, exp(plain[[col]]), plain[[col]]),
                       label = paste(label, col))
    for (col in c("std.error", "statistic", "p.value"))
      expect_identical(ratio[[col]], plain[[col]], label = paste(label, col))
  }
  expect_error(generics::tidy(fit, exponentiate = NA), "'exponentiate' must be TRUE or FALSE")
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
  expect_error(generics::augment(fit, data = d[1:30, ]),
               "'data' has 30 rows; the fit has 88 rows and dropped 2 rows")
})

test_that("augment() pads once under na.exclude, keeps zero-weight rows, adds leverage and Cook's distance", {
  skip_if_not_installed("generics")
  d <- tidier_data()
  d$w <- rep(c(0, 1, 2), 30)
  # Every case against the fit to the complete rows with positive weight:
  # the rows the fit uses get that fit's values, the others NA.
  complete <- d[!is.na(d$y), ]
  reference <- simplex_reg(y ~ x + g | g, data = complete, weights = w)
  cases <- list(
    list(na.action = na.exclude, data = "full", rows = nrow(d)),
    list(na.action = na.exclude, data = "default", rows = nrow(complete)),
    list(na.action = na.omit, data = "full", rows = nrow(d)),
    list(na.action = na.omit, data = "default", rows = nrow(complete)))
  for (cs in cases) {
    fit <- simplex_reg(y ~ x + g | g, data = d, weights = w, na.action = cs$na.action)
    label <- paste(attr(fit$na.action, "class"), cs$data)
    au <- if (cs$data == "full") expect_silent(generics::augment(fit, data = d)) else
      expect_silent(generics::augment(fit))
    expect_identical(nrow(au), as.integer(cs$rows), label = label)
    used <- if (cs$data == "full") !is.na(d$y) else rep(TRUE, nrow(complete))
    expect_true(all(is.na(au$.fitted[!used])), label = label)
    expected <- list(.fitted = fitted(reference), .dispersion = reference$sigma2,
                     .resid = residuals(reference), .hat = hatvalues(reference),
                     .cooksd = cooks.distance(reference))
    for (col in names(expected))
      expect_equal(au[[col]][used], unname(expected[[col]]), tolerance = 1e-8,
                   label = paste(label, col))
    # rows of zero weight are rows of the fit: values, leverage 0
    expect_false(anyNA(au$.resid[used]), label = label)
    expect_true(all(au$.hat[used][complete$w == 0] == 0), label = label)
  }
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
