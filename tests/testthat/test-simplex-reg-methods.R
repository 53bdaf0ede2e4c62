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
  expect_equal(coef(fit), direct$par)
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
    list(quote(simplex_reg(y ~ x, data = d_char)), "the response must be a numeric vector, not character"),
    list(quote(simplex_reg(y ~ x + x2, data = d_alias)), "the mean design matrix is rank deficient \\(rank 2 of 3 columns\\); aliased: x2"),
    list(quote(simplex_reg(y ~ x | x + x2, data = d_alias)), "the dispersion design matrix is rank deficient \\(rank 2 of 3 columns\\); aliased: x2"),
    list(quote(simplex_reg(y ~ x, data = d[0, ])), "no observations to fit \\(empty data after subsetting and NA handling\\)"),
    list(quote(simplex_reg(y ~ x, data = d, weights = -x)), "'weights' must be finite and non-negative"),
    list(quote(simplex_reg(y ~ x, data = d, link = "logt")), "unknown mean link \"logt\""),
    list(quote(simplex_reg(y ~ x, data = d, nboot = 3)), "unknown argument to simplex_reg\\(\\): nboot"),
    list(quote(simplex_reg(y ~ x, data = d, parscale = 1:3)), "optim\\(\\) settings go through control"),
    list(quote(simplex_reg(y ~ x | z, data = d, start = c(0, 0, NA))), "'start' must be NULL or a vector of finite numbers"),
    list(quote(simplex_reg(y ~ x | z | g, data = d)), "the formula has more than two right-hand parts"),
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
  expect_error(simplex_reg(y ~ x | z, data = d, na.action = na.fail), "missing values in object")
  # na.pass lets them through to a clear error naming the variables
  expect_error(simplex_reg(y ~ x | z, data = d, na.action = na.pass),
               "missing values in 'y', 'x'; remove them or use na.action = na.omit")
  sub <- simplex_reg(y ~ x | z, data = d, subset = g != "a")
  expect_identical(nobs(sub), sum(d$g != "a" & !is.na(d$x) & !is.na(d$y)))
})

test_that("coef, vcov and confint switch between the full model and its parts", {
  p <- 6L
  for (model in c("full", "mean", "dispersion")) {
    idx <- switch(model, full = 1:8, mean = 1:p, dispersion = 7:8)
    expect_equal(unname(coef(fit, model = model)), unname(fit$par[idx]), label = model)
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
  expect_output(print(fit), "Mean coefficients \\(logit link\\)")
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

# Expected information of the mean linear predictor per observation,
# E[-d2 l / d eta2] = (3 / v + 1 / (sigma2 v^3)) (dmu/deta)^2, v = mu (1 - mu).
mean_information_weights <- function(fit) {
  eta <- fit$linear.predictors$mean
  mu <- fit$link$mean$linkinv(eta)
  v <- mu * (1 - mu)
  (3 / v + 1 / (fit$sigma2 * v^3)) * fit$link$mean$mu.eta(eta)^2
}

test_that("leverages are the diagonal of the explicitly built hat matrix", {
  fits <- list(logit = fit,
               weighted_probit = simplex_reg(y ~ x * g | z, data = reg_data, link = "probit",
                                             weights = rep(c(0, 1, 3), 80)))
  for (name in names(fits)) {
    f <- fits[[name]]
    X <- model.matrix(~ x * g, reg_data)
    w <- if (is.null(f$weights)) 1 else f$weights
    W <- w * mean_information_weights(f)
    H <- diag(sqrt(W)) %*% X %*% solve(t(X) %*% (W * X)) %*% t(X) %*% diag(sqrt(W))
    h <- hatvalues(f)
    expect_equal(unname(h), diag(H), tolerance = 1e-10, label = name)
    expect_equal(sum(h), ncol(X), label = name)
    expect_identical(names(h), rownames(reg_data))
  }
  expect_true(all(hatvalues(fits$weighted_probit)[c(1, 4, 7)] == 0))
})

test_that("Cook's distance is r^2 h / (p (1 - h)^2) with the working residual of the mean", {
  f <- simplex_reg(y ~ x * g | z, data = reg_data, link = "probit", weights = rep(1:3, 80))
  h <- hatvalues(f)
  # the score in eta by a numerical derivative of the log density
  eta <- f$linear.predictors$mean
  loglik_at <- function(e) dsimplex(reg_data$y, pnorm(e), f$sigma2, log = TRUE)
  score <- (loglik_at(eta + 1e-6) - loglik_at(eta - 1e-6)) / 2e-6
  r <- sqrt(f$weights / mean_information_weights(f)) * score
  expected <- r^2 * h / (6 * (1 - h)^2)
  expect_equal(cooks.distance(f), expected, tolerance = 1e-6)
})

test_that("Cook's distance approximates the refit without the observation", {
  # Delta' X'WX Delta / p with Delta the change in the mean coefficients on
  # leaving out each of the most influential observations; the one-step
  # value holds the dispersion fixed, so agreement is to about 15%.
  cd <- cooks.distance(fit)
  X <- model.matrix(fit, model = "mean")
  XWX <- crossprod(X, X * mean_information_weights(fit))
  for (i in order(cd, decreasing = TRUE)[1:2]) {
    refit <- simplex_reg(y ~ x * g | z, data = reg_data[-i, ])
    delta <- coef(refit, model = "mean") - coef(fit, model = "mean")
    exact <- drop(delta %*% XWX %*% delta) / ncol(X)
    expect_equal(unname(cd[i]), exact, tolerance = 0.15, label = paste("row", i))
  }
})

test_that("na.exclude pads fitted values, residuals, predictions and influence with NA", {
  d <- reg_data
  d$x[c(4, 50)] <- NA
  excluded <- simplex_reg(y ~ x * g | z, data = d, na.action = na.exclude)
  omitted <- simplex_reg(y ~ x * g | z, data = d, na.action = na.omit)
  extractors <- list(fitted = fitted, residuals = residuals, predict = predict,
                     dispersion = function(f) predict(f, type = "dispersion"),
                     se = function(f) predict(f, se.fit = TRUE)$se.fit,
                     cooks = cooks.distance, hat = hatvalues,
                     simulate = function(f) simulate(f, seed = 1)$sim_1)
  for (name in names(extractors)) {
    padded <- extractors[[name]](excluded)
    expect_length(padded, nrow(d))
    expect_identical(which(is.na(padded)), c(4L, 50L), ignore_attr = TRUE, label = name)
    expect_equal(padded[-c(4, 50)], extractors[[name]](omitted), ignore_attr = TRUE,
                 label = name)
  }
  expect_identical(names(fitted(excluded)), rownames(d))
  expect_identical(length(fitted(omitted)), nrow(d) - 2L)
})

test_that("weights: weighted log-likelihood, nobs of the positive weights, every residual", {
  w <- rep(c(0, 1, 2, 3), 60)
  f <- simplex_reg(y ~ x + g | z, data = reg_data, weights = w, link = "probit")
  ll <- sum(w * dsimplex(reg_data$y, fitted(f), f$sigma2, log = TRUE))
  expect_equal(as.numeric(logLik(f)), ll)
  expect_identical(attr(logLik(f), "nobs"), 180L)
  expect_identical(nobs(f), 180L)
  expect_equal(BIC(f), -2 * ll + 6 * log(180))
  expect_identical(summary(f)$n, 180L)
  expect_length(residuals(f), 240L)
  expect_false(anyNA(residuals(f)))
  # integer weights act as replicated rows
  rows <- rep(seq_len(240), w)
  replicated <- simplex_reg(y ~ x + g | z, data = reg_data[rows, ], link = "probit")
  expect_equal(coef(f), coef(replicated), tolerance = 1e-7)
  expect_equal(logLik(f), logLik(replicated), ignore_attr = TRUE)
  expect_equal(summary(f)$coefficients, summary(replicated)$coefficients, tolerance = 1e-6)
  # anova compares fits with the same weights only
  f0 <- simplex_reg(y ~ x | z, data = reg_data, weights = w, link = "probit")
  expect_equal(anova(f0, f)$Chisq[2], 2 * (f$loglik - f0$loglik))
  expect_error(anova(f0, simplex_reg(y ~ x + g | z, data = reg_data, link = "probit")),
               "the fits use different numbers of observations or different rows")
  expect_error(anova(f, simplex_reg(y ~ x + g | z, data = reg_data, weights = rev(w),
                                    link = "probit")),
               "the fits use different case weights; their log-likelihoods are not comparable")
})

test_that("simulate draws from the fitted model and honours the seed", {
  s1 <- simulate(fit, nsim = 2, seed = 5)
  s2 <- simulate(fit, nsim = 2, seed = 5)
  expect_identical(s1, s2)
  expect_identical(dim(s1), c(240L, 2L))
  set.seed(5)
  expect_identical(s1$sim_1, rsimplex(240, fitted(fit), fit$sigma2), ignore_attr = TRUE)
  expect_true(all(s1 > 0 & s1 < 1))
  # a seed leaves the generator where it was
  set.seed(99)
  before <- .Random.seed
  simulate(fit, seed = 1)
  expect_identical(.Random.seed, before)
  expect_identical(attr(s1, "seed")[1], 5)
})

test_that("anova compares nested fits with a likelihood-ratio test", {
  small <- simplex_reg(y ~ x | 1, data = reg_data)
  tab <- anova(fit, small)
  expect_s3_class(tab, "anova")
  expect_identical(tab[["#Df"]], c(3, 8))
  expect_equal(tab$Chisq[2], 2 * (fit$loglik - small$loglik))
  expect_equal(tab[["Pr(>Chisq)"]][2], pchisq(tab$Chisq[2], 5, lower.tail = FALSE))
  expect_error(anova(fit), "compares nested fits: give at least two")
  expect_error(anova(fit, simplex_reg(y ~ x, data = reg_data[-1, ])),
               "the fits use different numbers of observations or different rows")
  same_size <- simplex_reg(y ~ x * g | x, data = reg_data)
  expect_error(anova(fit, update(fit, . ~ x * g | x)), "same number of coefficients.*not nested")
  expect_error(anova(small, fit, same_size),
               "same number of coefficients \\(8\\) are not nested")
  other_y <- transform(reg_data, y = rev(y))
  expect_error(anova(small, simplex_reg(y ~ x * g | z, data = other_y)), "the fits use different responses")
  # a bias-reduced fit enters the test through its maximised log-likelihood,
  # that of the maximum-likelihood fit of the same model
  expect_equal(anova(small, update(fit, type = "BR"))$Chisq, anova(small, fit)$Chisq,
               tolerance = 1e-7)
})

test_that("anova refuses fits that are not nested and takes anova.glm's test names", {
  d <- reg_data
  small <- simplex_reg(y ~ x | 1, data = d)
  cases <- list(
    list(other = simplex_reg(y ~ g | g, data = d),
         msg = "not nested: the mean submodel of 'y ~ x \\| 1' is not contained in that of 'y ~ g \\| g'"),
    list(other = simplex_reg(y ~ x + g | z, data = d, link = "probit"),
         msg = "different mean links \\(logit, probit\\)"),
    list(other = simplex_reg(y ~ x + g | z, data = d, dispersion_link = "sqrt"),
         msg = "different dispersion links \\(log, sqrt\\)"),
    list(other = simplex_reg(y ~ x + g | z, data = d[-1, ]),
         msg = "different numbers of observations or different rows"),
    list(other = simplex_reg(y ~ x + g | z, data = d, subset = -2),
         msg = "different numbers of observations or different rows"),
    # an offset outside the larger mean's column space; x / 4 would be inside
    list(other = simplex_reg(y ~ x + g | g, data = d, offset = z / 4),
         msg = "not nested: the mean submodel"))
  base <- list(small, small, small, small, simplex_reg(y ~ x | 1, data = d, subset = -1),
               small)
  for (k in seq_along(cases))
    expect_error(anova(base[[k]], cases[[k]]$other), cases[[k]]$msg, label = cases[[k]]$msg)
  # the dispersion part must be contained too
  expect_error(anova(simplex_reg(y ~ x | z, data = d), simplex_reg(y ~ x + g | g, data = d)),
               "not nested: the dispersion submodel of 'y ~ x \\| z'")

  # an offset inside the larger mean's column space keeps the fits nested
  shifted <- simplex_reg(y ~ x + g | g, data = d, offset = x / 4)
  expect_equal(anova(small, shifted)$Chisq[2], 2 * (shifted$loglik - small$loglik))
  # nested in the column space though not in the term labels: x within poly(x, 2)
  quadratic <- simplex_reg(y ~ poly(x, 2) | 1, data = d)
  tab <- anova(small, quadratic)
  expect_equal(tab$Chisq[2], 2 * (quadratic$loglik - small$loglik))
  for (test in c("Chisq", "LRT"))
    expect_identical(anova(small, quadratic, test = test), tab, label = test)
  for (test in c("F", "Rao"))
    expect_error(anova(small, quadratic, test = test),
                 "likelihood-ratio tests only: use test = \"Chisq\" \\(or \"LRT\"\\)", label = test)
})

test_that("extractAIC lets drop1, add1 and step refit the mean submodel", {
  d <- reg_data
  set.seed(2)
  d$u <- runif(nrow(d))   # unrelated to y
  full <- simplex_reg(y ~ x + u + g | z, data = d)
  expect_identical(extractAIC(full), c(edf = 7, AIC = AIC(full)))
  expect_identical(extractAIC(full, k = log(240))[["AIC"]], BIC(full))
  refits <- list(`<none>` = full, x = simplex_reg(y ~ u + g | z, data = d),
                 u = simplex_reg(y ~ x + g | z, data = d),
                 g = simplex_reg(y ~ x + u | z, data = d))
  dropped <- drop1(full, test = "Chisq")
  expect_identical(rownames(dropped), names(refits))
  expect_equal(dropped$AIC, vapply(refits, AIC, numeric(1)), ignore_attr = TRUE)
  expect_equal(dropped$LRT[-1], 2 * (full$loglik - vapply(refits[-1], `[[`, 1, "loglik")),
               ignore_attr = TRUE)
  expect_equal(dropped$Df[-1], c(1, 1, 2))
  # add1 reads `.` in its scope as the mean submodel
  for (scope in list(~ . + u, "u", ~ x + u + g)) {
    added <- add1(refits$u, scope = scope)
    expect_equal(added["u", "AIC"], AIC(full), label = deparse(scope))
  }
  # step drops u, the one term whose removal lowers the AIC, and keeps the
  # dispersion part; so does a step that changes nothing
  chosen <- step(full, trace = 0)
  expect_identical(deparse(formula(chosen)), "y ~ x + g | z")
  expect_equal(coef(chosen), coef(refits$u))
  unchanged <- step(refits$u, trace = 0)
  expect_identical(deparse(formula(unchanged)), "y ~ x + g | z")
  expect_equal(coef(update(unchanged, . ~ . - g)), coef(simplex_reg(y ~ x | z, data = d)))
})

test_that("a left-hand side with more than one term is refused", {
  d <- reg_data
  for (lhs in c("y + x", "y * x", "y + log(x)"))
    expect_error(simplex_reg(as.formula(paste(lhs, "~ z")), data = d),
                 sprintf("the response must be a single term, not '%s'; write I\\(%s\\)",
                         gsub("([()*+])", "\\\\\\1", lhs), gsub("([()*+])", "\\\\\\1", lhs)),
                 label = lhs)
  # a computed response is one term
  d$y2 <- d$y / 2
  expect_equal(coef(simplex_reg(I(y2 + y / 4) ~ x, data = d)),
               coef(simplex_reg(I(0.75 * y) ~ x, data = d)))
})

test_that("an altered fit object stops with the part that is wrong", {
  edits <- list(
    coefficients = list(NULL, "'coefficients' is not list\\(mean = , dispersion = \\)"),
    par = list(1:2, "'par' does not hold the 8 coefficients"),
    vcov = list(diag(3), "'vcov' is not a 8 x 8 matrix"),
    link = list(NULL, "'link' is not list\\(mean = , dispersion = \\) of link objects"),
    terms = list(NULL, "'terms' is not list"))
  methods <- list(predict = predict, vcov = vcov, coef = coef, summary = summary,
                  confint = confint)
  for (part in names(edits)) {
    altered <- fit
    altered[part] <- list(edits[[part]][[1]])
    for (m in names(methods))
      expect_error(methods[[m]](altered),
                   paste0("this simplex_reg object has been altered: ", edits[[part]][[2]]),
                   label = paste(m, "without", part))
  }
})

test_that("update refits with a changed formula or arguments", {
  smaller <- update(fit, . ~ x | 1)
  expect_identical(names(coef(smaller)), c("(Intercept)", "x", "(dispersion)_(Intercept)"))
  expect_equal(coef(update(fit, subset = g != "a")),
               coef(simplex_reg(y ~ x * g | z, data = reg_data, subset = g != "a")))
  expect_identical(model.frame(fit), fit$model)
  call <- update(fit, . ~ x | 1, evaluate = FALSE)
  expect_true(is.call(call))
  expect_identical(deparse(call$formula), "y ~ x | 1")
})

test_that("model.frame, model.matrix and simulate agree with the fit without a stored frame", {
  d <- reg_data
  d$w <- rep(1:3, 80)
  d$o <- d$x / 10
  d$x[5] <- NA
  kept <- simplex_reg(y ~ splines::ns(x, 2) + g + offset(o) | scale(z), data = d, weights = w,
                      offset = o, subset = z > 0.05, na.action = na.exclude)
  lean <- update(kept, model = FALSE, y = FALSE)
  expect_null(lean$model)
  expect_identical(model.frame(lean), model.frame(kept))
  for (part in c("mean", "dispersion"))
    expect_identical(model.matrix(lean, model = part), model.matrix(kept, model = part))
  expect_identical(residuals(lean), residuals(kept))
  expect_identical(simulate(lean, seed = 2), simulate(kept, seed = 2))
})

test_that("plot draws every diagnostic panel", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (which in 1:5) expect_invisible(plot(fit, which = which))
  expect_invisible(plot(fit, which = 5, cook.levels = NULL))
  expect_error(plot(fit, which = 6), "'which' must be in 1:5")
})

test_that("the first plot's axis names the response scale its fitted means are on", {
  # the text drawn, read from the recorded display list
  drawn_text <- function(f) {
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    grDevices::dev.control("enable")
    plot(f, which = 1)
    unlist(lapply(grDevices::recordPlot()[[1]], function(op) Filter(is.character, op[[2]])))
  }
  for (link in c("logit", "probit")) {
    text <- drawn_text(update(fit, link = link))
    expect_true("Fitted means (response scale)" %in% text, label = link)
    expect_false(any(grepl("link", text)), label = link)
  }
})
