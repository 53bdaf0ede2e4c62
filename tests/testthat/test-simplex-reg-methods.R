# The formula front end and the methods of "simplex_reg" fits.

reg_data <- local({
  set.seed(11)
  n <- 240
  d <- data.frame(x = runif(n), g = gl(3, n / 3, labels = c("a", "b", "c")),
                  z = runif(n))
  d$y <- rsimplex(n, plogis(-0.3 + d$x + 0.4 * (d$g == "c")), exp(0.3 - d$z))
  d
})
fit <- simplex_reg(y ~ x * g | z, data = reg_data)

test_that("the formula front end builds the design matrices of both submodels", {
  X <- model.matrix(~ x * g, reg_data)
  Z <- model.matrix(~ z, reg_data)
  direct <- simplex_reg_fit(X, reg_data$y, Z)
  expect_equal(coef(fit), direct$theta)
  expect_identical(model.matrix(fit, model = "mean"), model.matrix(~ x * g, model.frame(fit)))
  expect_equal(unname(model.matrix(fit, model = "dispersion")), unname(Z))
  # without a second part the dispersion is constant
  const <- simplex_reg(y ~ x, data = reg_data)
  expect_identical(names(coef(const, model = "dispersion")), "(Intercept)")
  expect_identical(attr(terms(const, model = "dispersion"), "intercept"), 1L)
  expect_s3_class(terms(fit, model = "full"), "terms")
})

test_that("clear errors for unusable data", {
  d <- reg_data
  d_out <- d; d_out$y[c(3, 17)] <- c(0, 1.2)
  d_char <- d; d_char$y <- as.character(d$y)
  d_alias <- d; d_alias$x2 <- 2 * d$x
  cases <- list(
    list(quote(simplex_reg(y ~ x, data = d_out)),
         "2 response values are outside the open interval \\(0, 1\\): 0 \\(row 3\\), 1.2 \\(row 17\\)"),
    list(quote(simplex_reg(y ~ x, data = d_char)), "response must be a numeric vector"),
    list(quote(simplex_reg(y ~ x + x2, data = d_alias)), "mean design matrix is rank deficient.*x2"),
    list(quote(simplex_reg(y ~ x | x + x2, data = d_alias)), "dispersion design matrix is rank deficient"),
    list(quote(simplex_reg(y ~ x, data = d[0, ])), "no observations"),
    list(quote(simplex_reg(y ~ x, data = d, weights = -x)), "'weights' must be finite and non-negative"),
    list(quote(simplex_reg(y ~ x, data = d, link = "logt")), "unknown mean link \"logt\""),
    list(quote(simplex_reg(y ~ x, data = d, nboot = 3)), "unknown argument to simplex_reg\\(\\): nboot"),
    list(quote(simplex_reg(y ~ x, data = d, parscale = 1:3)), "optim\\(\\) settings go through control"),
    list(quote(simplex_reg(y ~ x | z, data = d, start = c(0, 0, NA))), "'start' must be NULL or a vector of finite numbers"),
    list(quote(simplex_reg(y ~ x | z | g, data = d)), "more than two right-hand parts"),
    list(quote(simplex_reg(y ~ x | z, data = d, start = 1:3)), "has 3 values; the model has 4")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("missing values are handled by na.action", {
  d <- reg_data
  d$x[5] <- NA
  d$y[9] <- NA
  omitted <- simplex_reg(y ~ x | z, data = d)
  expect_identical(nobs(omitted), nrow(d) - 2L)
  expect_false(any(c("5", "9") %in% names(fitted(omitted))))
  expect_equal(coef(omitted), coef(simplex_reg(y ~ x | z, data = d[-c(5, 9), ])))
  expect_error(simplex_reg(y ~ x | z, data = d, na.action = na.fail), "missing values")
  sub <- simplex_reg(y ~ x | z, data = d, subset = g != "a")
  expect_identical(nobs(sub), sum(d$g != "a" & !is.na(d$x) & !is.na(d$y)))
})

test_that("coef, vcov and confint switch between the full model and its parts", {
  p <- 6L
  for (model in c("full", "mean", "dispersion")) {
    idx <- switch(model, full = 1:8, mean = 1:p, dispersion = 7:8)
    expect_equal(unname(coef(fit, model = model)), unname(fit$theta[idx]), label = model)
    expect_equal(unname(vcov(fit, model = model)), unname(fit$vcov[idx, idx]), label = model)
    ci <- confint(fit, model = model, level = 0.9)
    se <- sqrt(diag(vcov(fit, model = model)))
    expect_equal(ci[, 2], coef(fit, model = model) + qnorm(0.95) * se, label = model)
  }
  expect_identical(names(coef(fit, model = "dispersion")), c("(Intercept)", "z"))
  expect_identical(rownames(confint(fit, parm = 2)), "x")
})

test_that("logLik carries df and nobs, so AIC and BIC work", {
  ll <- logLik(fit)
  expect_identical(attr(ll, "df"), 8L)
  expect_identical(attr(ll, "nobs"), 240L)
  expect_equal(AIC(fit), -2 * fit$loglik + 16)
  expect_equal(BIC(fit), -2 * fit$loglik + 8 * log(240))
  expect_identical(nobs(fit), 240L)
})

test_that("summary has a coefficient table per submodel", {
  s <- summary(fit)
  for (model in c("mean", "dispersion")) {
    tab <- s$coefficients[[model]]
    expect_identical(colnames(tab), c("Estimate", "Std. Error", "z value", "Pr(>|z|)"))
    expect_equal(tab[, "z value"], tab[, 1] / tab[, 2])
    expect_equal(tab[, 4], 2 * pnorm(-abs(tab[, 3])))
  }
  out <- capture.output(print(s))
  expect_true(any(grepl("Dispersion submodel", out)))
  expect_true(any(grepl("Iterations", out)))
  expect_output(print(fit), "Mean coefficients")
})

test_that("predict on the fitting data reproduces the fit; newdata keeps factor levels", {
  expect_equal(predict(fit, reg_data), fitted(fit))
  expect_identical(predict(fit), fitted(fit))
  expect_equal(predict(fit, type = "link"), qlogis(fitted(fit)))
  expect_equal(predict(fit, reg_data, type = "dispersion"), fit$sigma2)
  nd <- data.frame(x = c(0.2, 0.7), g = factor("c", levels = c("a", "b", "c")), z = 0.5)
  nd_one_level <- data.frame(x = c(0.2, 0.7), g = "c", z = 0.5)
  expect_equal(predict(fit, nd_one_level), predict(fit, nd))
  mu <- predict(fit, nd)
  s2 <- predict(fit, nd, type = "dispersion")
  q <- predict(fit, nd, type = "quantile", at = c(0.1, 0.5))
  expect_identical(dim(q), c(2L, 2L))
  expect_equal(q[, 2], predict(fit, nd, type = "quantile"), ignore_attr = TRUE)
  expect_equal(unname(q[, 1]), qsimplex(c(0.1, 0.1), mu, s2))
})

test_that("the variance matches numerical integration of the density", {
  cases <- expand.grid(mu = c(0.05, 0.3, 0.5, 0.9), sigma2 = c(0.01, 0.5, 4, 30))
  for (i in seq_len(nrow(cases))) {
    mu <- cases$mu[i]
    s2 <- cases$sigma2[i]
    m2 <- integrate(function(y) (y - mu)^2 * dsimplex(y, mu, s2), 0, 1,
                    rel.tol = 1e-10, subdivisions = 1000L)$value
    # the mean of S(mu, sigma2) is mu, so the second central moment is m2
    expect_equal(simplex_variance(mu, s2), m2, tolerance = 1e-7,
                 label = sprintf("mu = %g, sigma2 = %g", mu, s2))
  }
  # small dispersions: Var is sigma2 mu^3 (1 - mu)^3 to first order
  s2 <- 10^-(5:9)
  expect_equal(simplex_variance(0.3, s2) / (s2 * 0.21^3), rep(1, 5), tolerance = 1e-4)
})

test_that("residual types follow their definitions", {
  y <- reg_data$y
  mu <- fitted(fit)
  s2 <- fit$sigma2
  expected <- list(
    quantile = qnorm(psimplex(y, mu, s2)),
    pearson = (y - mu) / sqrt(simplex_variance(mu, s2)),
    deviance = sign(y - mu) * sqrt(((y - mu)^2 / (y * (1 - y) * mu^2 * (1 - mu)^2)) / s2),
    response = y - mu)
  for (type in names(expected))
    expect_equal(residuals(fit, type = type), expected[[type]], ignore_attr = TRUE,
                 label = type)
  expect_identical(residuals(fit), residuals(fit, type = "quantile"))
  # without the stored response or model frame the data are looked up again
  lean <- simplex_reg(y ~ x * g | z, data = reg_data, model = FALSE, y = FALSE)
  expect_equal(residuals(lean), residuals(fit))
})

test_that("Cook's distance matches the one-step leave-one-out Wald distance", {
  cd <- cooks.distance(fit)
  expect_length(cd, 240)
  i <- which.max(cd)
  refit <- simplex_reg(y ~ x * g | z, data = reg_data[-i, ])
  delta <- coef(refit) - coef(fit)
  exact <- drop(delta %*% fit$information %*% delta) / fit$df
  # the one-step form approximates the refit; agreement to a few percent
  expect_equal(unname(cd[i]), exact, tolerance = 0.2)
})

test_that("simulate draws from the fitted model and honours the seed", {
  s1 <- simulate(fit, nsim = 2, seed = 5)
  s2 <- simulate(fit, nsim = 2, seed = 5)
  expect_identical(s1, s2)
  expect_identical(dim(s1), c(240L, 2L))
  set.seed(5)
  expect_identical(s1$sim_1, rsimplex(240, fitted(fit), fit$sigma2), ignore_attr = TRUE)
  expect_true(all(s1 > 0 & s1 < 1))
})

test_that("anova compares nested fits with a likelihood-ratio test", {
  small <- simplex_reg(y ~ x | 1, data = reg_data)
  tab <- anova(fit, small)
  expect_s3_class(tab, "anova")
  expect_identical(tab[["#Df"]], c(3, 8))
  expect_equal(tab$Chisq[2], 2 * (fit$loglik - small$loglik))
  expect_equal(tab[["Pr(>Chisq)"]][2], pchisq(tab$Chisq[2], 5, lower.tail = FALSE))
  expect_error(anova(fit), "at least two")
  expect_error(anova(fit, simplex_reg(y ~ x, data = reg_data[-1, ])), "numbers of observations")
})

test_that("update refits with a changed formula or arguments", {
  smaller <- update(fit, . ~ x | 1)
  expect_identical(names(coef(smaller)), c("(Intercept)", "x", "(dispersion)_(Intercept)"))
  expect_equal(coef(update(fit, subset = g != "a")),
               coef(simplex_reg(y ~ x * g | z, data = reg_data, subset = g != "a")))
  expect_identical(model.frame(fit), fit$model)
  nomodel <- update(fit, model = FALSE)
  expect_equal(model.frame(nomodel), fit$model, ignore_attr = TRUE)
})

test_that("plot draws every diagnostic panel", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (which in 1:4) expect_invisible(plot(fit, which = which))
  expect_error(plot(fit, which = 5), "which")
})
