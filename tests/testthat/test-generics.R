# The generics that users and other packages call, on every model class,
# against values computed here from the formulas: one table of generics x
# classes rather than a test per pair.

generic_data <- local({
  set.seed(71)
  d <- data.frame(id = gl(25, 6), x = runif(150), z = runif(150),
                  g = gl(3, 1, 150, labels = c("a", "b", "c")))
  d$y <- rsimplex(150, plogis(-0.3 + 0.9 * d$x + 0.3 * (d$g == "b") +
                                rnorm(25, sd = 0.5)[d$id]), exp(0.2 - 0.4 * d$z))
  d$w <- rep(c(1, 2, 1), 50)
  rownames(d) <- paste0("obs", seq_len(nrow(d)))
  d
})

# The simplex unit deviance and log-density, written out.
unit_deviance <- function(y, mu) (y - mu)^2 / (y * (1 - y) * mu^2 * (1 - mu)^2)
log_density <- function(y, mu, sigma2)
  -0.5 * log(2 * pi * sigma2 * (y * (1 - y))^3) - unit_deviance(y, mu) / (2 * sigma2)

generic_fits <- local({
  d <- generic_data
  list(
    "simplex_reg, constant dispersion" = simplex_reg(y ~ x + g, data = d, weights = w),
    "simplex_reg, dispersion submodel" = simplex_reg(y ~ x + g | z, data = d, link = "probit"),
    "simplex_reg, bias-reduced" = simplex_reg(y ~ x + g | z, data = d, type = "BR"),
    "simplex_mixed, constant dispersion" = simplex_mixed(y ~ x + g + (1 | id), data = d,
                                                         weights = w),
    "simplex_mixed, dispersion submodel" = simplex_mixed(y ~ x + g + (1 | id) | z, data = d,
                                                         link = "cloglog"))
})

test_that("coef, deviance, family, nobs, formula and row names agree on every class", {
  d <- generic_data
  for (label in names(generic_fits)) {
    fit <- generic_fits[[label]]
    mixed <- inherits(fit, "simplex_mixed")
    w <- if (is.null(fit$weights)) rep(1, nrow(d)) else fit$weights
    mu <- unname(fitted(fit))
    # coef(): one flat vector, dispersion coefficients prefixed
    cf <- coef(fit)
    expect_identical(names(cf), c(colnames(model.matrix(~ x + g, d)),
                                  paste0("(dispersion)_", if (grepl("submodel|reduced", label))
                                    c("(Intercept)", "z") else "(Intercept)")), label = label)
    expect_identical(coef(fit, model = "mean"), cf[seq_len(4)], ignore_attr = TRUE)
    # deviance(): weighted unit deviances
    expect_equal(deviance(fit), sum(w * unit_deviance(d$y, mu)), tolerance = 1e-12,
                 label = paste(label, "deviance"))
    # family(): the mean link, the unit variance function, dev.resids, aic
    fam <- family(fit)
    expect_s3_class(fam, "family")
    expect_identical(fam$family, "simplex")
    eta <- if (mixed) fit$linear.predictors$mean else predict(fit, type = "link")
    expect_equal(fam$linkinv(as.vector(eta)), mu, tolerance = 1e-14, label = paste(label, "linkinv"))
    h <- 1e-6
    expect_equal(fam$mu.eta(0.3), (fam$linkinv(0.3 + h) - fam$linkinv(0.3 - h)) / (2 * h),
                 tolerance = 1e-7, label = paste(label, "mu.eta"))
    expect_equal(fam$variance(c(0.2, 0.5)), c(0.2 * 0.8, 0.25)^3)
    expect_equal(sum(fam$dev.resids(d$y, mu, w)), deviance(fit), tolerance = 1e-12)
    sigma2 <- if (mixed) fit$sigma2 else unname(predict(fit, type = "dispersion"))
    expect_equal(fam$aic(d$y, 1, mu, w, deviance(fit)), -2 * sum(w * log_density(d$y, mu, sigma2)),
                 tolerance = 1e-10, label = paste(label, "family aic"))
    # nobs(), formula(), fitted values named by row
    expect_equal(nobs(fit), nrow(d))
    expect_identical(names(fitted(fit)), rownames(d), label = paste(label, "fitted names"))
    expect_identical(names(residuals(fit)), rownames(d), label = paste(label, "residual names"))
    expect_identical(names(predict(fit, newdata = d[5:7, ])), rownames(d)[5:7])
    se <- do.call(predict, c(list(fit, newdata = d[5:7, ], type = "link", se.fit = TRUE),
                             if (mixed) list(re.form = NA)))
    X <- model.matrix(~ x + g, d[5:7, ])
    V <- vcov(fit, model = "mean")
    expect_equal(unname(se$se.fit), unname(sqrt(rowSums((X %*% V) * X))), tolerance = 1e-10,
                 label = paste(label, "se.fit"))
    expect_error(predict(fit, newdata = d[5:7, ], bogus = 1), "unknown argument")
    expect_identical(length(Formula::as.Formula(formula(fit)))[2L],
                     if (!mixed || grepl("submodel", label)) 2L else 1L,
                     label = paste(label, "formula"))
  }
})

test_that("family aic on other rows puts the weighted mean unit deviance for the dispersion", {
  # rows other than the fitted ones have no fitted dispersions: the family
  # uses the maximum-likelihood constant, sum(w d) / sum(w)
  rows <- 1:60
  d <- generic_data[rows, ]
  for (label in grep("constant dispersion", names(generic_fits), value = TRUE)) {
    fit <- generic_fits[[label]]
    mu <- unname(fitted(fit))[rows]
    dev <- sum(d$w * unit_deviance(d$y, mu))
    expect_equal(family(fit)$aic(d$y, 1, mu, d$w, dev),
                 -2 * sum(d$w * log_density(d$y, mu, dev / sum(d$w))),
                 tolerance = 1e-12, label = label)
  }
})

test_that("sigma() means the dispersion of a plain fit and the random spread of a mixed one", {
  fits <- generic_fits
  expect_equal(sigma(fits[["simplex_reg, constant dispersion"]]),
               sqrt(exp(coef(fits[["simplex_reg, constant dispersion"]])[["(dispersion)_(Intercept)"]])),
               tolerance = 1e-14)
  expect_error(sigma(fits[["simplex_reg, dispersion submodel"]]),
               "the dispersion varies between observations")
  for (label in grep("simplex_mixed", names(fits), value = TRUE))
    expect_equal(sigma(fits[[label]]), as.data.frame(VarCorr(fits[[label]]))$sdcor,
                 tolerance = 1e-14, label = label)
})

test_that("AIC, BIC, extractAIC and anova of bias-reduced fits use the maximised likelihood", {
  d <- generic_data
  br <- generic_fits[["simplex_reg, bias-reduced"]]
  br0 <- simplex_reg(y ~ x | z, data = d, type = "BR")
  bc <- simplex_reg(y ~ x + g | z, data = d, type = "BC")
  # the maximum-likelihood fits of the same models, fitted separately
  ml <- simplex_reg(y ~ x + g | z, data = d)
  ml0 <- simplex_reg(y ~ x | z, data = d)
  ll <- c(ml0 = as.numeric(logLik(ml0)), ml = as.numeric(logLik(ml)))
  for (fit in list(br, bc)) {
    expect_equal(AIC(fit), -2 * ll[["ml"]] + 2 * 6, tolerance = 1e-8)
    expect_equal(BIC(fit), -2 * ll[["ml"]] + log(150) * 6, tolerance = 1e-8)
    expect_equal(extractAIC(fit)[[2L]], -2 * ll[["ml"]] + 2 * 6, tolerance = 1e-8)
    # logLik() itself stays at the fit's own estimate
    expect_lt(as.numeric(logLik(fit)), ll[["ml"]])
  }
  tab <- anova(br0, br)
  expect_equal(tab$Chisq[2], 2 * (ll[["ml"]] - ll[["ml0"]]), tolerance = 1e-7)
  expect_equal(tab[["Pr(>Chisq)"]][2], pchisq(2 * (ll[["ml"]] - ll[["ml0"]]), 2,
                                              lower.tail = FALSE), tolerance = 1e-7)
  expect_match(paste(attr(tab, "heading"), collapse = ""), "maximum-likelihood fits")
  aics <- AIC(br0, br)
  expect_equal(aics$AIC, c(-2 * ll[["ml0"]] + 2 * 4, -2 * ll[["ml"]] + 2 * 6), tolerance = 1e-8)
  expect_identical(rownames(aics), c("br0", "br"))
  expect_output(print(summary(br)), "at the maximum")
})

test_that("step() keeps the dispersion submodel in the call it returns", {
  d <- generic_data
  set.seed(3)
  d$junk <- runif(nrow(d))
  # the dispersion covariate outside and inside the mean submodel
  for (disp in c("z", "x")) {
    fit <- simplex_reg(as.formula(paste("y ~ x + g + junk |", disp)), data = d)
    # a penalty large enough to drop junk, not x; and one that drops nothing
    for (k in c(log(nrow(d)), 0)) {
      label <- sprintf("| %s, k = %g", disp, k)
      s <- step(fit, trace = 0, k = k)
      expect_match(paste(deparse(s$call$formula), collapse = ""), paste0("\\| ", disp, "$"),
                   label = label)
      expect_identical(length(Formula::as.Formula(formula(s)))[2L], 2L)
      refit <- eval(s$call)
      expect_equal(coef(refit), coef(s), tolerance = 1e-10, label = label)
      expect_equal(coef(update(s)), coef(s), tolerance = 1e-10, label = label)
    }
    expect_false("junk" %in% names(coef(step(fit, trace = 0, k = log(nrow(d))))))
  }
})

test_that("drop1() of a mixed fit equals the separate fits without each term", {
  d <- generic_data
  fit <- simplex_mixed(y ~ x + g + (1 | id) | z, data = d)
  tab <- drop1(fit, test = "Chisq")
  without_x <- simplex_mixed(y ~ g + (1 | id) | z, data = d)
  without_g <- simplex_mixed(y ~ x + (1 | id) | z, data = d)
  expect_equal(tab$AIC, c(AIC(fit), AIC(without_x), AIC(without_g)), tolerance = 1e-6)
  expect_equal(tab$Df, c(NA, 1, 2))
  expect_equal(tab$LRT[2:3], 2 * c(logLik(fit) - logLik(without_x),
                                   logLik(fit) - logLik(without_g)), tolerance = 1e-5)
  expect_equal(extractAIC(fit), c(edf = 7, AIC = -2 * as.numeric(logLik(fit)) + 14))
})

test_that("mixed fits plot, augment, tidy their random effects and show correlations", {
  skip_if_not_installed("generics")
  d <- generic_data
  d$y[4] <- NA
  fit <- simplex_mixed(y ~ x + (1 | id), data = d, na.action = na.exclude)
  grDevices::pdf(NULL)
  expect_invisible(plot(fit, which = 1:4))
  grDevices::dev.off()
  aug <- generics::augment(fit, data = d)
  expect_identical(nrow(aug), nrow(d))
  expect_true(is.na(aug$.fitted[4]))
  expect_equal(aug$.resid[-4], unname(residuals(fit)[-4]), tolerance = 1e-14)
  b <- ranef(fit)$id[["(Intercept)"]]
  expect_equal(aug$.fitted[-4], plogis(fit$linear.predictors$mean_fixed +
                                       b[as.integer(d$id[-4])]), tolerance = 1e-12)
  vals <- generics::tidy(fit, effects = "ran_vals")
  expect_identical(vals$level, levels(d$id))
  expect_equal(vals$estimate, b, tolerance = 1e-14)
  expect_equal(vals$std.error, sqrt(attr(ranef(fit)$id, "postVar")[1, 1, ]), tolerance = 1e-14)
  V <- vcov(fit)
  s <- summary(fit)
  expect_equal(s$correlation, V / tcrossprod(sqrt(diag(V))), tolerance = 1e-12)
  expect_output(print(s), "Correlation of fixed effects")
})

test_that("contrasts = works as in glm() for plain and mixed fits", {
  d <- generic_data
  d$g_sum <- d$g
  contrasts(d$g_sum) <- contr.sum(3)
  cases <- list(
    list(label = "simplex_reg", fit = function(...) simplex_reg(y ~ x + g | g, data = d, ...),
         same = function() simplex_reg(y ~ x + g_sum | g_sum, data = d)),
    list(label = "simplex_mixed", fit = function(...) simplex_mixed(y ~ x + g + (1 | id), data = d, ...),
         same = function() simplex_mixed(y ~ x + g_sum + (1 | id), data = d)))
  for (case in cases) {
    fit <- case$fit(contrasts = list(g = "contr.sum"))
    reference <- case$same()
    # the same model under the same coding, given through the factor itself
    expect_equal(unname(coef(fit)), unname(coef(reference)), tolerance = 1e-6, label = case$label)
    expect_identical(fit$contrasts$mean$g, "contr.sum")
    nd <- d[c(1, 2, 3), ]
    expect_equal(unname(predict(fit, nd)), unname(predict(reference, transform(nd, g_sum = g))),
                 tolerance = 1e-6, label = paste(case$label, "predict"))
    expect_error(case$fit(contrasts = list(nope = "contr.sum")), "'nope', not a factor of the model")
    expect_error(case$fit(contrasts = "contr.sum"), "must be a named list")
  }
  expect_error(simplex_reg(y ~ x + g, data = transform(d, y = ifelse(y > 0.95, 1, y)),
                           inflation = ~ 1, contrasts = list(g = "contr.sum")),
               "'contrasts' applies to fits without smooth terms or inflation")
})

test_that("singular.ok = TRUE drops aliased columns with NA coefficients, as glm() does", {
  set.seed(4)
  d <- data.frame(a = gl(2, 1, 120), b = gl(3, 2, 120), x = runif(120), z = runif(120))
  d <- d[!(d$a == "2" & d$b == "3"), ]   # an empty interaction cell
  d$y <- rsimplex(nrow(d), plogis(0.2 * d$x + 0.3 * (d$b == "2")), exp(0.2 * d$z))
  expect_error(simplex_reg(y ~ a * b + x | z, data = d), "rank deficient.*aliased: a2:b3")
  fit <- simplex_reg(y ~ a * b + x | z, data = d, singular.ok = TRUE)
  # the same column space written without the aliased column
  d$ab22 <- as.numeric(d$a == "2" & d$b == "2")
  reference <- simplex_reg(y ~ a + b + x + ab22 | z, data = d)
  cf <- coef(fit)
  expect_identical(names(cf)[1:7], c("(Intercept)", "a2", "b2", "b3", "x", "a2:b2", "a2:b3"))
  expect_true(is.na(cf[["a2:b3"]]))
  expect_equal(unname(cf[-7]), unname(coef(reference)), tolerance = 1e-6)
  expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(vcov(reference)))),
               tolerance = 1e-5)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(reference)), tolerance = 1e-9)
  expect_equal(unname(predict(fit, d[1:4, ])), unname(predict(reference, d[1:4, ])),
               tolerance = 1e-7)
  expect_equal(unname(hatvalues(fit)), unname(hatvalues(reference)), tolerance = 1e-6)
  expect_output(print(summary(fit)), "1 not defined because of singularities: a2:b3")
  skip_if_not_installed("emmeans")
  em <- summary(emmeans::emmeans(fit, ~ a * b))
  expect_true(is.na(em$emmean[em$a == "2" & em$b == "3"]))
  expect_equal(sum(is.na(em$emmean)), 1L)
})

test_that("family, deviance and sigma of inflated fits stop and name what to use instead", {
  set.seed(29)
  d <- data.frame(id = gl(30, 8), x = runif(240))
  d$y <- rsimplex_inflated(240, plogis(-0.2 + d$x + rnorm(30, sd = 0.4)[d$id]), 1.5,
                           zoi = 0.15, coi = 0.4)
  fits <- list(plain = simplex_reg(y ~ x, data = d, inflation = ~ 1),
               mixed = simplex_mixed(y ~ x + (1 | id), data = d, inflation = ~ 1))
  cases <- list(family = list(family, "family\\(fit\\$interior\\)"),
                deviance = list(deviance, "-2 \\* logLik\\(fit\\)"),
                sigma = list(sigma, "predict\\(fit, type = \"dispersion\"\\)"))
  for (label in names(fits)) {
    fit <- fits[[label]]
    for (generic in names(cases)) {
      expect_error(cases[[generic]][[1]](fit),
                   paste0("inflated fit .* has no ", generic, " of its own: .*",
                          cases[[generic]][[2]]), info = paste(label, generic))
    }
    # The interior's generics answer for the simplex part: its deviance is the
    # sum of unit deviances over the interior rows.
    inner <- fit$interior
    y_in <- d$y[d$y > 0 & d$y < 1]
    mu_in <- unname(fitted(inner))
    expect_equal(deviance(inner), sum((y_in - mu_in)^2 /
                                        (y_in * (1 - y_in) * mu_in^2 * (1 - mu_in)^2)),
                 tolerance = 1e-10, info = label)
    expect_identical(family(inner)$family, "simplex", info = label)
  }
})
