# Predictions: new data with data-dependent terms and offsets, links,
# missing values, argument checks, standard errors and intervals.

pred_data <- local({
  set.seed(21)
  n <- 150
  d <- data.frame(x = runif(n), z = runif(n), o1 = runif(n, -0.2, 0.2),
                  o2 = runif(n, -0.3, 0.3), o3 = runif(n, -0.1, 0.1))
  d$y <- rsimplex(n, plogis(-0.4 + 1.2 * d$x - 0.8 * d$x^2 + d$o1 + d$o3),
                  exp(0.2 - 0.7 * d$z + d$o2))
  d
})
# new rows, partly outside the range of the fitting data
pred_new <- data.frame(x = c(-0.2, 0.15, 0.5, 0.95, 1.4), z = c(0.1, 0.4, 0.5, 1.2, -0.1),
                       o1 = c(0.1, -0.1, 0, 0.05, 0.2), o2 = c(0, 0.2, -0.2, 0.1, 0),
                       o3 = c(0.05, 0, -0.05, 0.1, 0))

test_that("data-dependent terms use the fitted bases on new data", {
  explicit <- simplex_reg(y ~ x + I(x^2) | z, data = pred_data)
  orthogonal <- simplex_reg(y ~ poly(x, 2) | scale(z), data = pred_data)
  raw <- simplex_reg(y ~ poly(x, 2, raw = TRUE) | z, data = pred_data)
  for (type in c("response", "link", "dispersion", "variance")) {
    ref <- predict(explicit, pred_new, type = type)
    expect_equal(predict(orthogonal, pred_new, type = type), ref, tolerance = 1e-7,
                 label = paste("poly/scale", type))
    expect_equal(predict(raw, pred_new, type = type), ref, tolerance = 1e-7,
                 label = paste("raw poly", type))
  }
  # on the fitting rows, predictions are the fitted values
  expect_equal(predict(orthogonal, pred_data), fitted(orthogonal))
  expect_equal(predict(orthogonal, pred_data[7:9, ], type = "dispersion"),
               orthogonal$sigma2[7:9])
  # a natural spline against its basis built once and carried by hand
  basis <- splines::ns(pred_data$x, df = 3)
  d <- cbind(pred_data, b = unclass(basis)[, 1:3])
  by_hand <- simplex_reg(y ~ b.1 + b.2 + b.3 | z, data = d)
  spline <- simplex_reg(y ~ splines::ns(x, df = 3) | z, data = pred_data)
  new_basis <- predict(basis, pred_new$x)
  nd <- cbind(pred_new, b = unclass(new_basis)[, 1:3])
  expect_equal(predict(spline, pred_new), predict(by_hand, nd), tolerance = 1e-7)
})

test_that("offsets of both parts and of the call are evaluated in new data", {
  fit <- simplex_reg(y ~ x + offset(o1) | z + offset(o2), data = pred_data, offset = o3,
                     link = "probit", dispersion_link = "sqrt")
  b <- coef(fit, model = "mean")
  g <- coef(fit, model = "dispersion")
  eta <- b[[1]] + b[[2]] * pred_new$x + pred_new$o1 + pred_new$o3
  zeta <- g[[1]] + g[[2]] * pred_new$z + pred_new$o2
  expect_equal(predict(fit, pred_new, type = "link"), eta, ignore_attr = TRUE)
  expect_equal(predict(fit, pred_new), pnorm(eta), ignore_attr = TRUE)
  expect_equal(predict(fit, pred_new, type = "dispersion"), zeta^2, ignore_attr = TRUE)
  expect_equal(predict(fit, pred_data), fitted(fit))
  expect_equal(predict(fit, pred_data, type = "dispersion"), fit$sigma2)
})

test_that("every type honours the fit's links", {
  fit <- simplex_reg(y ~ x | z, data = pred_data, link = "cloglog", dispersion_link = "sqrt")
  X <- cbind(1, pred_new$x)
  Z <- cbind(1, pred_new$z)
  mu <- 1 - exp(-exp(drop(X %*% coef(fit, model = "mean"))))
  s2 <- drop(Z %*% coef(fit, model = "dispersion"))^2
  expect_equal(predict(fit, pred_new), mu, ignore_attr = TRUE)
  expect_equal(predict(fit, pred_new, type = "dispersion"), s2, ignore_attr = TRUE)
  expect_equal(predict(fit, pred_new, type = "quantile", at = 0.3),
               qsimplex(rep(0.3, 5), mu, s2), ignore_attr = TRUE)
  expect_equal(predict(fit, pred_new, type = "density", at = c(0.2, 0.6)),
               cbind(dsimplex(rep(0.2, 5), mu, s2), dsimplex(rep(0.6, 5), mu, s2)),
               ignore_attr = TRUE)
  expect_equal(predict(fit, pred_new, type = "probability", at = 0.4),
               psimplex(rep(0.4, 5), mu, s2), ignore_attr = TRUE)
  # residuals and simulate work from the fitted means of this link
  expect_equal(residuals(fit, type = "response"), pred_data$y - fitted(fit))
  set.seed(3)
  expect_identical(simulate(fit, seed = 3)$sim_1,
                   rsimplex(nrow(pred_data), fitted(fit), fit$sigma2), ignore_attr = TRUE)
  expect_output(print(summary(fit)), "Mean submodel \\(cloglog link\\)")
  expect_output(print(summary(fit)), "Dispersion submodel \\(sqrt link\\)")
  expect_output(print(fit), "Mean coefficients \\(cloglog link\\)")
})

test_that("the variance agrees with an integral of the density at the predicted parameters", {
  fit <- simplex_reg(y ~ x | z, data = pred_data, link = "probit")
  v <- predict(fit, pred_new, type = "variance")
  mu <- predict(fit, pred_new)
  s2 <- predict(fit, pred_new, type = "dispersion")
  for (i in seq_along(v)) {
    m2 <- integrate(function(y) (y - mu[[i]])^2 * dsimplex(y, mu[[i]], s2[[i]]), 0, 1,
                    rel.tol = 1e-10, subdivisions = 1000L)$value
    expect_equal(v[[i]], m2, tolerance = 1e-7, label = paste("row", i))
  }
})

test_that("a type only asks for the covariates of the submodels it needs", {
  fit <- simplex_reg(y ~ x | z, data = pred_data)
  expect_equal(predict(fit, pred_new["x"]), predict(fit, pred_new))
  expect_equal(predict(fit, pred_new["x"], type = "link"), predict(fit, pred_new, type = "link"))
  expect_equal(predict(fit, pred_new["z"], type = "dispersion"),
               predict(fit, pred_new, type = "dispersion"))
  expect_error(predict(fit, pred_new["x"], type = "variance"), "'z' not found")
})

test_that("argument checks are strict and clear", {
  fit <- simplex_reg(y ~ x | z, data = pred_data)
  expect_error(predict(fit, pred_new, tpye = "link"), "unknown argument to predict.*: 'tpye'")
  expect_error(predict(fit, pred_new, foo = 1, bar = 2), "unknown arguments.*'foo', 'bar'")
  expect_error(predict(fit, pred_new, type = "quantile", at = numeric(0)), "non-empty numeric")
  expect_error(predict(fit, pred_new, type = "quantile", at = 1.5), "probabilities in \\[0, 1\\]")
  expect_error(predict(fit, pred_new, type = "variance", se.fit = TRUE), "not \"variance\"")
  expect_error(predict(fit, pred_new, interval = "confidence", level = 2), "'level'")
  q <- predict(fit, pred_new, type = "quantile", at = 0.5)
  expect_identical(names(q), rownames(pred_new))
  expect_identical(names(predict(fit, type = "quantile")), rownames(pred_data))
  qm <- predict(fit, pred_new, type = "quantile", at = c(0.25, 0.75))
  expect_identical(dimnames(qm), list(rownames(pred_new), c("q_0.25", "q_0.75")))
})

test_that("missing covariates in new data give NA rows, or follow na.action", {
  fit <- simplex_reg(y ~ x | z, data = pred_data)
  nd <- pred_new
  nd$x[2] <- NA
  nd$z[4] <- NA
  full <- predict(fit, pred_new, type = "variance")
  for (type in c("response", "dispersion", "variance", "quantile")) {
    p <- predict(fit, nd, type = type)
    expect_length(p, 5L)
    missing <- switch(type, response = 2, dispersion = 4, c(2, 4))
    expect_identical(unname(which(is.na(p))), as.integer(missing), label = type)
  }
  expect_equal(predict(fit, nd, type = "variance")[c(1, 3, 5)], full[c(1, 3, 5)])
  omitted <- predict(fit, nd, type = "variance", na.action = na.omit)
  expect_identical(names(omitted), c("1", "3", "5"))
  excluded <- predict(fit, nd, type = "variance", na.action = na.exclude, se.fit = FALSE)
  expect_identical(unname(which(is.na(excluded))), c(2L, 4L))
  expect_error(predict(fit, nd, na.action = na.fail), "missing values")
  se <- predict(fit, nd, se.fit = TRUE)
  expect_identical(unname(which(is.na(se$se.fit))), 2L)
})

# The prediction as a function of all coefficients, through the fit object.
prediction_at <- function(fit, theta, newdata, type) {
  p <- length(fit$coefficients$mean)
  fit$coefficients$mean[] <- theta[seq_len(p)]
  fit$coefficients$dispersion[] <- theta[-seq_len(p)]
  predict(fit, newdata, type = type)
}

test_that("delta-method standard errors and intervals agree with a numerical gradient", {
  fits <- list(logit_log = simplex_reg(y ~ x + I(x^2) | z, data = pred_data),
               probit_sqrt = simplex_reg(y ~ x | z, data = pred_data, link = "probit",
                                         dispersion_link = "sqrt"),
               loglog_identity = simplex_reg(y ~ x | z, data = pred_data, link = "loglog",
                                             dispersion_link = "identity", type = "BR"))
  nd <- pred_new[2:4, ]
  for (name in names(fits)) {
    fit <- fits[[name]]
    for (type in c("link", "response", "dispersion")) {
      J <- central_differences(function(th) prediction_at(fit, th, nd, type), coef(fit))
      se_direct <- sqrt(diag(J %*% vcov(fit) %*% t(J)))
      out <- predict(fit, nd, type = type, se.fit = TRUE)
      expect_equal(out$fit, predict(fit, nd, type = type), label = paste(name, type))
      expect_equal(unname(out$se.fit), unname(se_direct), tolerance = 1e-6, label = paste(name, type))
    }
    # intervals: Wald on the link scale, mapped by the inverse link
    ci <- predict(fit, nd, interval = "confidence", level = 0.9)
    se_eta <- predict(fit, nd, type = "link", se.fit = TRUE)
    eta <- se_eta$fit
    lims <- fit$link$mean$linkinv(cbind(eta - qnorm(0.95) * se_eta$se.fit,
                                        eta + qnorm(0.95) * se_eta$se.fit))
    expect_equal(unname(ci[, c("lwr", "upr")]), unname(lims), label = name)
    expect_true(all(ci[, "lwr"] < ci[, "fit"] & ci[, "fit"] < ci[, "upr"]))
    ci_disp <- predict(fit, nd, type = "dispersion", interval = "confidence")
    zeta <- predict(fit, nd, type = "dispersion", se.fit = TRUE)
    se_zeta <- zeta$se.fit / fit$link$dispersion$mu.eta(fit$link$dispersion$linkfun(zeta$fit))
    zeta <- fit$link$dispersion$linkfun(zeta$fit)
    lower <- zeta - qnorm(0.975) * se_zeta
    if (fit$link$dispersion$name != "log") lower <- pmax(lower, 0)
    expect_equal(unname(ci_disp[, "lwr"]), fit$link$dispersion$linkinv(unname(lower)),
                 label = name)
    expect_equal(unname(ci_disp[, "upr"]),
                 fit$link$dispersion$linkinv(unname(zeta + qnorm(0.975) * se_zeta)), label = name)
  }
  # without new data, the standard errors are those of the fitting rows
  fit <- fits$logit_log
  expect_equal(predict(fit, se.fit = TRUE)$se.fit[1:3],
               predict(fit, pred_data[1:3, ], se.fit = TRUE)$se.fit)
})

test_that("dispersion intervals contain the fit, also where the sqrt link's predictor is negative", {
  set.seed(3)
  d <- data.frame(z = runif(300))
  d$y <- rsimplex(300, 0.4, (1.2 - d$z)^2)
  fit <- simplex_reg(y ~ 1 | z, data = d, dispersion_link = "sqrt")
  g <- coef(fit, model = "dispersion")
  V <- vcov(fit, model = "dispersion")
  # sigma2 = eta^2: the interval for eta in [lo, hi] maps to the squares of
  # the interval for |eta|
  cases <- list(
    list(z = 0.5, side = "positive", want = function(lo, hi) c(lo^2, hi^2)),
    list(z = 1.2, side = "spanning 0", want = function(lo, hi) c(0, hi^2)),
    list(z = 1.3, side = "spanning 0", want = function(lo, hi) c(0, lo^2)),
    list(z = 2, side = "negative", want = function(lo, hi) c(hi^2, lo^2)))
  for (case in cases) {
    Zrow <- c(1, case$z)
    eta <- sum(Zrow * g)
    half <- qnorm(0.975) * sqrt(drop(Zrow %*% V %*% Zrow))
    lo <- eta - half
    hi <- eta + half
    label <- sprintf("z = %g (%s)", case$z, case$side)
    expect_identical(switch(case$side, positive = lo > 0, negative = hi < 0, lo < 0 && hi > 0),
                     TRUE, label = paste(label, "fixture"))
    ci <- predict(fit, data.frame(z = case$z), type = "dispersion", interval = "confidence")
    expect_equal(unname(ci[1, ]), c(eta^2, case$want(lo, hi)), tolerance = 1e-10, label = label)
    expect_true(ci[1, "lwr"] <= ci[1, "fit"] && ci[1, "fit"] <= ci[1, "upr"], label = label)
  }
  # Under the identity link the lower limit is cut at 0, the end of the
  # dispersion's range: six observations leave the dispersion so uncertain
  # that the Wald limit is negative.
  small <- d[1:6, ]
  fit <- simplex_reg(y ~ 1, data = small, dispersion_link = "identity")
  s2 <- coef(fit, model = "dispersion")[[1]]
  half <- qnorm(0.975) * sqrt(vcov(fit, model = "dispersion")[1, 1])
  expect_lt(s2 - half, 0)
  ci <- predict(fit, small[1, ], type = "dispersion", interval = "confidence")
  expect_equal(unname(ci[1, ]), c(s2, 0, s2 + half), tolerance = 1e-10)
})

test_that("standard errors and intervals refuse what they cannot give", {
  fit <- simplex_reg(y ~ x | z, data = pred_data)
  types <- "available for types \"link\", \"response\" and \"dispersion\""
  cases <- list(
    list(args = list(se.fit = NA), message = "'se.fit' must be TRUE or FALSE"),
    list(args = list(se.fit = "yes"), message = "'se.fit' must be TRUE or FALSE"),
    list(args = list(se.fit = c(TRUE, TRUE)), message = "'se.fit' must be TRUE or FALSE"),
    list(args = list(se.fit = 1), message = "'se.fit' must be TRUE or FALSE"),
    list(args = list(se.fit = NULL), message = "'se.fit' must be TRUE or FALSE"),
    list(args = list(se.fit = TRUE, type = "variance"), message = types),
    list(args = list(se.fit = TRUE, type = "quantile"), message = types),
    list(args = list(interval = "confidence", type = "density"), message = types),
    list(args = list(interval = "confidence", type = "probability"), message = types),
    list(args = list(interval = "confidence", level = 0), message = "'level' must be a single number in (0, 1)"),
    list(args = list(interval = "confidence", level = 1), message = "'level' must be a single number in (0, 1)"),
    list(args = list(interval = "confidence", level = NA), message = "'level' must be a single number in (0, 1)"),
    list(args = list(interval = "confidence", level = c(0.9, 0.95)),
         message = "'level' must be a single number in (0, 1)"),
    list(args = list(interval = "confidence", level = "0.9"),
         message = "'level' must be a single number in (0, 1)"))
  for (case in cases) {
    expect_error(do.call(predict, c(list(fit, pred_new), case$args)), case$message, fixed = TRUE,
                 label = deparse(case$args))
  }
})

test_that("where the mean rounds to 0 or 1 or the dispersion to 0, predictions take the limit", {
  fit <- simplex_reg(y ~ x | z, data = pred_data)
  b <- coef(fit, model = "mean")
  g <- coef(fit, model = "dispersion")
  # mean predictor 60 (plogis rounds it to 1) and -800 (to 0); dispersion
  # predictor -800 (exp underflows to 0) at a mean inside (0, 1)
  x <- c((60 - b[[1]]) / b[[2]], (-800 - b[[1]]) / b[[2]], 0.5)
  z <- c(0.5, 0.5, (-800 - g[[1]]) / g[[2]])
  nd <- data.frame(x = x, z = z)
  m3 <- plogis(b[[1]] + b[[2]] * 0.5)
  expect_identical(unname(predict(fit, nd)[1:2]), c(1, 0))
  expect_identical(unname(predict(fit, nd, type = "dispersion")[3]), 0)
  # all the mass at the mean: distribution function 0 below it and 1 above,
  # quantiles at the mean, density 0 away from it
  at <- c(0.2, 0.9)
  cases <- list(
    list(type = "probability", want = rbind(c(0, 0), c(1, 1), c(0, 1))),
    list(type = "quantile", want = rbind(c(1, 1), c(0, 0), c(m3, m3))),
    list(type = "density", want = rbind(c(0, 0), c(0, 0), c(0, 0))))
  for (case in cases) {
    expect_no_warning(out <- predict(fit, nd, type = case$type, at = at))
    expect_equal(unname(out), case$want, tolerance = 1e-14, label = case$type)
  }
  # the limits are those the distribution functions approach
  near <- list(c(1 - 1e-12, 0.9), c(1e-200, 0.9), c(m3, 1e-200))
  for (i in seq_along(near)) {
    mu <- near[[i]][1]
    s2 <- near[[i]][2]
    expect_equal(c(psimplex(at, mu, s2), qsimplex(at, mu, s2), dsimplex(at, mu, s2)),
                 c(cases[[1]]$want[i, ], cases[[2]]$want[i, ], cases[[3]]$want[i, ]),
                 tolerance = 1e-9, label = paste("row", i))
  }
  # a negative dispersion under the identity link is outside the parameter
  # space: NA, with a warning that says why
  fit <- simplex_reg(y ~ x | z, data = pred_data, dispersion_link = "identity")
  g <- coef(fit, model = "dispersion")
  nd <- data.frame(x = 0.5, z = c(0.5, (-1 - g[[1]]) / g[[2]]))
  for (type in c("probability", "quantile", "density")) {
    expect_warning(out <- predict(fit, nd, type = type, at = 0.4),
                   "1 prediction\\(s\\) have parameters outside 0 < mu < 1, sigma2 > 0 \\(row\\(s\\) 2\\)")
    expect_identical(is.na(unname(out)), c(FALSE, TRUE), label = type)
  }
})
