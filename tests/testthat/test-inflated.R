# Zero- and one-inflated simplex regression: the likelihood factorises, so
# each part must equal its own separate fit, and the methods must combine
# the parts consistently.

inflated_data <- local({
  set.seed(41)
  n <- 400
  d <- data.frame(x = runif(n), z = runif(n), w = runif(n), v = runif(n),
                  g = gl(2, n / 2, labels = c("a", "b")), k = rep(1:4, n / 4))
  d$y <- rsimplex_inflated(n, plogis(-0.4 + d$x), exp(0.3 - 0.6 * d$z),
                           plogis(-1.2 + 1.2 * d$w), plogis(0.3 - 0.8 * d$v))
  d
})
inside_rows <- inflated_data$y > 0 & inflated_data$y < 1

test_that("each part equals its separate fit in coefficients, covariance and log-likelihood", {
  d <- inflated_data
  cases <- list(
    list(label = "logit links, zoi on w, coi on v", inflation = ~ w | v,
         link = "logit", zoi_link = "logit", coi_link = "logit"),
    list(label = "probit mean, cloglog zoi, cauchit coi, one inflation formula",
         inflation = ~ w + g, link = "probit", zoi_link = "cloglog", coi_link = "cauchit"),
    list(label = "constant probabilities", inflation = ~ 1,
         link = "logit", zoi_link = "probit", coi_link = "logit"),
    list(label = "loglog zoi with an offset", inflation = ~ w + offset(0.5 * v) | v,
         link = "logit", zoi_link = "loglog", coi_link = "logit"))
  binomial_with <- function(name) {
    if (name == "loglog") binomial(link = simplex_link("loglog")) else binomial(name)
  }
  for (case in cases) {
    # with the expected information, the binary blocks are glm()'s covariance
    fit <- simplex_reg(y ~ x | z, data = d, inflation = case$inflation, link = case$link,
                       zoi_link = case$zoi_link, coi_link = case$coi_link,
                       information = "expected")
    infl <- Formula::as.Formula(case$inflation)
    w_form <- stats::formula(infl, lhs = 0L, rhs = 1L)
    v_form <- stats::formula(infl, lhs = 0L, rhs = length(infl)[2L])
    simplex <- simplex_reg(y ~ x | z, data = d[inside_rows, ], link = case$link,
                           information = "expected")
    zoi <- glm(update(w_form, as.numeric(y %in% 0:1) ~ .), data = d,
               family = binomial_with(case$zoi_link))
    coi <- glm(update(v_form, as.numeric(y == 1) ~ .), data = d[!inside_rows, ],
               family = binomial_with(case$coi_link))
    expect_equal(coef(fit, model = "mean"), coef(simplex, model = "mean"), tolerance = 1e-8,
                 label = case$label)
    expect_equal(coef(fit, model = "dispersion"), coef(simplex, model = "dispersion"),
                 tolerance = 1e-8, label = case$label)
    expect_equal(coef(fit, model = "zoi"), coef(zoi), tolerance = 1e-8, label = case$label)
    expect_equal(coef(fit, model = "coi"), coef(coi), tolerance = 1e-8, label = case$label)
    # glm()'s covariance is the inverse information at the start of its last
    # iteration: restarted at its estimate, that is the estimate itself
    zoi_at <- update(zoi, start = coef(zoi))
    coi_at <- update(coi, start = coef(coi))
    expect_equal(vcov(fit, model = "zoi"), vcov(zoi_at), tolerance = 1e-8, label = case$label)
    expect_equal(vcov(fit, model = "coi"), vcov(coi_at), tolerance = 1e-8, label = case$label)
    expect_equal(unname(vcov(fit)[1:4, 1:4]), unname(vcov(simplex)), tolerance = 1e-8,
                 label = case$label)
    total <- as.numeric(logLik(simplex)) + as.numeric(logLik(zoi)) + as.numeric(logLik(coi))
    expect_equal(as.numeric(logLik(fit)), total, tolerance = 1e-8, label = case$label)
    expect_identical(attr(logLik(fit), "df"), length(coef(fit)))
    # the log-likelihood is the sum of the inflated law's log-densities
    expect_equal(as.numeric(logLik(fit)),
                 sum(dsimplex_inflated(d$y, fit$mu, fit$sigma2, fit$zoi, fit$coi, log = TRUE)),
                 tolerance = 1e-10, label = case$label)
    # the covariance is block diagonal
    expect_identical(unname(vcov(fit)[1:4, -(1:4)]), matrix(0, 4, length(coef(fit)) - 4))
  }
})

test_that("the observed information of a binary part is minus its log-likelihood's Hessian", {
  d <- inflated_data
  fit <- simplex_reg(y ~ x | z, data = d, inflation = ~ w | v, zoi_link = "cloglog",
                     coi_link = "probit")
  simplex <- simplex_reg(y ~ x | z, data = d[inside_rows, ])
  expect_equal(unname(vcov(fit)[1:4, 1:4]), unname(vcov(simplex)), tolerance = 1e-8)
  b <- as.numeric(!inside_rows)
  loglik_zoi <- function(a) sum(dbinom(b, 1, -expm1(-exp(a[1] + a[2] * d$w)), log = TRUE))
  a <- unname(coef(fit, model = "zoi"))
  h <- 1e-4
  hess <- matrix(0, 2, 2)
  for (i in 1:2) for (j in 1:2) {
    ei <- replace(numeric(2), i, h)
    ej <- replace(numeric(2), j, h)
    hess[i, j] <- (loglik_zoi(a + ei + ej) - loglik_zoi(a + ei - ej) -
                     loglik_zoi(a - ei + ej) + loglik_zoi(a - ei - ej)) / (4 * h * h)
  }
  expect_equal(unname(solve(vcov(fit, model = "zoi"))), -hess, tolerance = 1e-5)
  # it differs from the expected information away from the logit link
  expected <- simplex_reg(y ~ x | z, data = d, inflation = ~ w | v, zoi_link = "cloglog",
                          coi_link = "probit", information = "expected")
  expect_false(isTRUE(all.equal(vcov(fit, model = "coi"), vcov(expected, model = "coi"),
                                tolerance = 1e-6)))
  expect_equal(coef(fit), coef(expected))
  expect_output(print(summary(expected)), "Standard errors from the expected information")
})

test_that("the full coefficient vector names the parts as the dispersion part is named", {
  fit <- simplex_reg(y ~ x | z, data = inflated_data, inflation = ~ w | v)
  expect_identical(names(coef(fit)),
                   c("(Intercept)", "x", "(dispersion)_(Intercept)", "(dispersion)_z",
                     "(zoi)_(Intercept)", "(zoi)_w", "(coi)_(Intercept)", "(coi)_v"))
  expect_identical(rownames(vcov(fit)), names(coef(fit)))
  expect_identical(names(coef(fit, model = "zoi")), c("(Intercept)", "w"))
  expect_identical(rownames(confint(fit, model = "coi")), c("(Intercept)", "v"))
  # the Wald limits from the separate fits' estimates and standard errors
  # (glm()'s covariance restarted at its estimate, logit links)
  d <- inflated_data
  simplex <- simplex_reg(y ~ x | z, data = d[inside_rows, ])
  zoi <- glm(as.numeric(y %in% 0:1) ~ w, data = d, family = binomial)
  coi <- glm(as.numeric(y == 1) ~ v, data = d[!inside_rows, ], family = binomial)
  zoi <- update(zoi, start = coef(zoi))
  coi <- update(coi, start = coef(coi))
  est <- c(coef(simplex), coef(zoi), coef(coi))
  se <- sqrt(c(diag(vcov(simplex)), diag(vcov(zoi)), diag(vcov(coi))))
  for (level in c(0.9, 0.99)) {
    z <- qnorm((1 + level) / 2)
    expect_equal(unname(confint(fit, level = level)), unname(cbind(est - z * se, est + z * se)),
                 tolerance = 1e-7, label = paste("level", level))
  }
})

test_that("weights equal replicated rows for the whole model", {
  d <- inflated_data
  rows <- rep(seq_len(nrow(d)), d$k)
  weighted <- simplex_reg(y ~ x | z, data = d, weights = k, inflation = ~ w | v)
  replicated <- simplex_reg(y ~ x | z, data = d[rows, ], inflation = ~ w | v)
  expect_equal(coef(weighted), coef(replicated), tolerance = 1e-7)
  expect_equal(vcov(weighted), vcov(replicated), tolerance = 1e-6)
  expect_equal(as.numeric(logLik(weighted)), as.numeric(logLik(replicated)), tolerance = 1e-9)
  expect_identical(nobs(weighted), nrow(d))
})

test_that("zeros-only and ones-only data fit models without a coi part, and say so", {
  d <- inflated_data
  cases <- list(zero = list(value = 0, text = "Zero-inflated", coi = 0),
                one = list(value = 1, text = "One-inflated", coi = 1))
  for (kind in names(cases)) {
    dd <- d
    dd$y[!inside_rows] <- cases[[kind]]$value
    expect_warning(fit <- simplex_reg(y ~ x | z, data = dd, inflation = ~ w | v),
                   "so the model has no coi part: the coi formula ~v is not used")
    expect_identical(fit$kind, kind)
    expect_length(coef(fit, model = "coi"), 0L)
    expect_identical(length(coef(fit)), 6L)
    expect_identical(attr(logLik(fit), "df"), 6L)
    expect_output(print(fit), cases[[kind]]$text)
    expect_output(print(summary(fit)), cases[[kind]]$text)
    expect_identical(unname(predict(fit, type = "coi")), rep(cases[[kind]]$coi, nrow(dd)))
    zoi <- glm(as.numeric(y %in% 0:1) ~ w, data = dd, family = binomial)
    simplex <- simplex_reg(y ~ x | z, data = dd[inside_rows, ])
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(zoi) + logLik(simplex)),
                 tolerance = 1e-8, label = kind)
    # the boundary rows all sit on the one boundary the model allows
    expect_equal(unname(fitted(fit)), unname(fit$zoi * cases[[kind]]$coi + (1 - fit$zoi) * fit$mu))
  }
})

test_that("exact 0s and 1s without inflation, and inflation without them, are errors", {
  d <- inflated_data
  expect_error(simplex_reg(y ~ x, data = d), "modelled with inflation = ~ 1")
  expect_error(simplex_reg(y ~ x, data = d[inside_rows, ], inflation = ~ 1),
               "no response is exactly 0 or 1; fit without 'inflation'")
  expect_error(simplex_reg(y ~ x, data = d, inflation = ~ 1, zoi_link = "log"),
               "unknown zoi_link \"log\"")
  expect_error(simplex_reg(y ~ x, data = d, inflation = y ~ 1),
               "'inflation' must be a one-sided formula")
  dd <- d
  dd$y[1] <- 1.5
  expect_error(simplex_reg(y ~ x, data = dd, inflation = ~ 1),
               "outside the closed interval \\[0, 1\\]")
})

test_that("simulated data recover the true coefficients", {
  set.seed(42)
  n <- 4000
  d <- data.frame(x = runif(n), w = runif(n))
  truth <- c(-0.5, 1, 0.4, -1.5, 1, 0.5)
  d$y <- rsimplex_inflated(n, plogis(truth[1] + truth[2] * d$x), exp(truth[3]),
                           plogis(truth[4] + truth[5] * d$w), plogis(truth[6]))
  fit <- simplex_reg(y ~ x, data = d, inflation = ~ w | 1)
  z <- (coef(fit) - truth) / sqrt(diag(vcov(fit)))
  expect_lt(max(abs(z)), 3.5)
})

test_that("randomised quantile residuals are standard normal under the model", {
  fit <- simplex_reg(y ~ x | z, data = inflated_data, inflation = ~ w | v)
  set.seed(43)
  r <- residuals(fit)
  expect_gt(ks.test(r, "pnorm")$p.value, 0.05)
  # the boundary rows' residuals lie over their jumps of the distribution function
  y <- inflated_data$y
  u <- pnorm(r)
  expect_true(all(u[y == 0] <= fit$zoi[y == 0] * (1 - fit$coi[y == 0])))
  expect_true(all(u[y == 1] >= 1 - fit$zoi[y == 1] * fit$coi[y == 1]))
  inside <- y > 0 & y < 1
  expect_equal(unname(u[inside]), psimplex_inflated(y, fit$mu, fit$sigma2, fit$zoi, fit$coi)[inside],
               tolerance = 1e-10)
  expect_equal(unname(residuals(fit, type = "response")), y - unname(fitted(fit)))
})

test_that("the inflated law's functions agree with each other", {
  mu <- 0.35
  s2 <- 1.7
  zoi <- 0.25
  coi <- 0.4
  atoms <- dsimplex_inflated(c(0, 1), mu, s2, zoi, coi)
  expect_equal(atoms, c(zoi * (1 - coi), zoi * coi))
  inner <- integrate(dsimplex_inflated, 0, 1, mu = mu, sigma2 = s2, zoi = zoi, coi = coi)$value
  expect_equal(sum(atoms) + inner, 1, tolerance = 1e-6)
  mean_by_integral <- zoi * coi + integrate(function(x) x * dsimplex_inflated(x, mu, s2, zoi, coi),
                                            0, 1)$value
  expect_equal(mean_simplex_inflated(mu, s2, zoi, coi), mean_by_integral, tolerance = 1e-6)
  second <- zoi * coi + integrate(function(x) x^2 * dsimplex_inflated(x, mu, s2, zoi, coi),
                                  0, 1)$value
  expect_equal(var_simplex_inflated(mu, s2, zoi, coi), second - mean_by_integral^2,
               tolerance = 1e-6)
  q <- c(-1, 0, 0.2, 0.7, 1, 2)
  expect_equal(psimplex_inflated(q, mu, s2, zoi, coi),
               c(0, zoi * (1 - coi), zoi * (1 - coi) + (1 - zoi) * psimplex(c(0.2, 0.7), mu, s2),
                 1, 1))
  p <- c(0, 0.1, zoi * (1 - coi), 0.5, 0.9, 1 - zoi * coi, 1)
  expect_equal(qsimplex_inflated(p, mu, s2, zoi, coi),
               c(0, 0, 0, qsimplex((c(0.5, 0.9) - zoi * (1 - coi)) / (1 - zoi), mu, s2), 1, 1))
  expect_equal(psimplex_inflated(qsimplex_inflated(0.6, mu, s2, zoi, coi), mu, s2, zoi, coi), 0.6)
  expect_warning(out <- dsimplex_inflated(0.5, mu, s2, 1.2, coi), "NaNs produced")
  expect_true(is.nan(out))
  set.seed(44)
  y <- rsimplex_inflated(20000, mu, s2, zoi, coi)
  expect_equal(c(mean(y == 0), mean(y == 1)), c(zoi * (1 - coi), zoi * coi), tolerance = 0.05)
})

test_that("predictions follow the mixture and the parts", {
  fit <- simplex_reg(y ~ x | z, data = inflated_data, inflation = ~ w | v)
  nd <- inflated_data[c(3, 50, 333), ]
  pr <- lapply(c(response = "response", zoi = "zoi", coi = "coi", mean = "mean",
                 dispersion = "dispersion", link = "link"),
               function(t) unname(predict(fit, nd, type = t)))
  expect_equal(pr$response, pr$zoi * pr$coi + (1 - pr$zoi) * pr$mean)
  expect_equal(pr$response, unname(fitted(fit)[c(3, 50, 333)]))
  expect_equal(pr$mean, plogis(pr$link))
  expect_equal(pr$zoi, unname(fit$zoi[c(3, 50, 333)]))
  expect_equal(pr$dispersion, unname(fit$sigma2[c(3, 50, 333)]))
  dens <- predict(fit, nd, type = "density", at = c(0, 0.4, 1))
  expect_equal(unname(dens[, 1]), pr$zoi * (1 - pr$coi))
  expect_equal(unname(dens[, 3]), pr$zoi * pr$coi)
  expect_equal(unname(dens[, 2]), (1 - pr$zoi) * dsimplex(0.4, pr$mean, pr$dispersion))
  probs <- predict(fit, nd, type = "probability", at = 0.4)
  expect_equal(unname(predict(fit, nd, type = "quantile", at = probs[1])[1]), 0.4,
               tolerance = 1e-8)
  expect_equal(unname(predict(fit, nd, type = "variance")),
               var_simplex_inflated(pr$mean, pr$dispersion, pr$zoi, pr$coi))
  # the standard error of the overall mean by the delta method equals one by
  # numerical differentiation over all coefficients
  se <- unname(predict(fit, nd, type = "response", se.fit = TRUE)$se.fit)
  overall <- function(theta) {
    b <- split(theta, rep(1:4, each = 2))
    mu <- plogis(b[[1]][1] + b[[1]][2] * nd$x)
    zoi <- plogis(b[[3]][1] + b[[3]][2] * nd$w)
    coi <- plogis(b[[4]][1] + b[[4]][2] * nd$v)
    zoi * coi + (1 - zoi) * mu
  }
  theta <- unname(coef(fit))
  J <- central_differences(overall, theta)
  expect_equal(se, sqrt(diag(J %*% vcov(fit) %*% t(J))), tolerance = 1e-6)
  # the zoi interval is that of the separate binary fit's linear predictor,
  # mapped through the inverse link
  zoi <- glm(as.numeric(y %in% 0:1) ~ w, data = inflated_data, family = binomial)
  zoi <- update(zoi, start = coef(zoi))
  lp <- predict(zoi, nd, type = "link", se.fit = TRUE)
  ci <- predict(fit, nd, type = "zoi", interval = "confidence", level = 0.9)
  z <- qnorm(0.95)
  expect_equal(unname(ci), unname(cbind(plogis(lp$fit), plogis(lp$fit - z * lp$se.fit),
                                        plogis(lp$fit + z * lp$se.fit))), tolerance = 1e-7)
})

test_that("anova, AIC and update work between nested inflated fits", {
  d <- inflated_data
  big <- simplex_reg(y ~ x | z, data = d, inflation = ~ w | v)
  small <- update(big, inflation = ~ 1)
  expect_equal(coef(small), coef(simplex_reg(y ~ x | z, data = d, inflation = ~ 1)))
  tab <- anova(small, big)
  expect_equal(tab$Chisq[2], 2 * (as.numeric(logLik(big)) - as.numeric(logLik(small))))
  expect_identical(tab$Df[2], 2)
  expect_equal(AIC(big), -2 * as.numeric(logLik(big)) + 2 * 8)
  expect_error(anova(big, simplex_reg(y ~ x, data = d[inside_rows, ])),
               "a plain fit and an inflated fit are not nested")
  expect_error(anova(big, lm(y ~ x, data = d)), "all fits must be inflated fits")
})

test_that("bias-corrected and bias-reduced estimators apply to the simplex part", {
  for (type in c("BC", "BR")) {
    fit <- simplex_reg(y ~ x | z, data = inflated_data, inflation = ~ w, type = type)
    simplex <- simplex_reg(y ~ x | z, data = inflated_data[inside_rows, ], type = type)
    expect_equal(coef(fit)[1:4], coef(simplex), tolerance = 1e-8, label = type)
    expect_output(print(fit), "zoi and coi parts are maximum likelihood")
  }
})

test_that("subset and na.exclude act on all parts alike", {
  d <- inflated_data
  d$w[5] <- NA
  fit <- simplex_reg(y ~ x | z, data = d, inflation = ~ w | v, na.action = na.exclude,
                     subset = x > 0.1)
  ref <- simplex_reg(y ~ x | z, data = d[!is.na(d$w) & d$x > 0.1, ], inflation = ~ w | v)
  expect_equal(coef(fit), coef(ref))
  expect_true(is.na(residuals(fit)[["5"]]))
  expect_identical(length(fitted(fit)), sum(d$x > 0.1))
})

test_that("gof_test tests the interior simplex part and says so", {
  fit <- simplex_reg(y ~ x | z, data = inflated_data, inflation = ~ w | v)
  simplex <- simplex_reg(y ~ x | z, data = inflated_data[inside_rows, ])
  test <- gof_test(fit, nboot = 0)
  expect_equal(test$statistic, gof_test(simplex, nboot = 0)$statistic)
  expect_match(test$method, "simplex part of an inflated fit")
  # the interior part is a plain fit of the interior rows, whose call refits it
  expect_s3_class(fit$interior, "simplex_reg")
  expect_equal(coef(update(fit$interior)), coef(simplex))
})

test_that("simulate draws boundary values at the fitted rates", {
  fit <- simplex_reg(y ~ x | z, data = inflated_data, inflation = ~ w | v)
  sims <- simulate(fit, nsim = 50, seed = 1)
  expect_identical(sims, simulate(fit, nsim = 50, seed = 1))
  y <- unlist(sims)
  expect_equal(mean(y == 1), mean(fit$zoi * fit$coi), tolerance = 0.1)
  expect_equal(mean(y == 0), mean(fit$zoi * (1 - fit$coi)), tolerance = 0.1)
})

test_that("estfun and bread combine the parts' scores", {
  skip_if_not_installed("sandwich")
  d <- inflated_data
  fit <- simplex_reg(y ~ x | z, data = d, inflation = ~ w | v, weights = k)
  ef <- sandwich::estfun(fit)
  expect_identical(colnames(ef), names(coef(fit)))
  zoi <- glm(as.numeric(y %in% 0:1) ~ w, data = d, family = binomial, weights = k)
  # glm()'s working weights are those of the start of its last iteration;
  # restarted at its estimate they are the estimate's
  zoi_at <- update(zoi, start = coef(zoi))
  expect_equal(unname(ef[, 5:6]), unname(sandwich::estfun(zoi_at)), tolerance = 1e-8)
  simplex <- simplex_reg(y ~ x | z, data = d[inside_rows, ], weights = k)
  expect_equal(unname(ef[inside_rows, 1:4]), unname(sandwich::estfun(simplex)),
               tolerance = 1e-8)
  expect_identical(unname(ef[inside_rows, 7:8]), matrix(0, sum(inside_rows), 2))
  expect_equal(sandwich::bread(fit), nrow(d) * vcov(fit))
  expect_lt(max(abs(colSums(ef))), 1e-5)
})

test_that("broom verbs show the four components", {
  skip_if_not_installed("generics")
  fit <- simplex_reg(y ~ x | z, data = inflated_data, inflation = ~ w | v)
  td <- generics::tidy(fit, conf.int = TRUE)
  expect_identical(unique(td$component), c("mean", "dispersion", "zoi", "coi"))
  expect_equal(td$estimate, unname(coef(fit)))
  expect_equal(td$conf.low, unname(confint(fit)[, 1]))
  gl <- generics::glance(fit)
  expect_equal(gl$logLik, as.numeric(logLik(fit)))
  aug <- generics::augment(fit)
  expect_equal(aug$.fitted, unname(fitted(fit)))
  expect_equal(aug$.zoi, unname(fit$zoi))
  rows <- c(1:5, which(!inside_rows)[1:3])
  aug_new <- generics::augment(fit, newdata = inflated_data[rows, ])
  expect_equal(aug_new$.coi, unname(fit$coi[rows]))
  # residuals of new rows equal those of the same rows in the fit: by hand
  # for the response and Pearson types, and for the quantile type at the
  # interior rows (the boundary rows' are drawn over the jump)
  y <- inflated_data$y[rows]
  m <- unname(fitted(fit)[rows])
  v <- var_simplex_inflated(fit$mu, fit$sigma2, fit$zoi, fit$coi)[rows]
  expected <- list(response = y - m, pearson = (y - m) / sqrt(v))
  for (type in names(expected)) {
    expect_equal(generics::augment(fit, newdata = inflated_data[rows, ],
                                   type.residuals = type)$.resid,
                 expected[[type]], tolerance = 1e-10, label = type)
    expect_equal(generics::augment(fit, type.residuals = type)$.resid[rows],
                 expected[[type]], tolerance = 1e-10, label = type)
  }
  inner <- inside_rows[rows]
  expect_equal(unname(aug_new$.resid[inner]),
               qnorm(fit$zoi[rows][inner] * (1 - fit$coi[rows][inner]) +
                       (1 - fit$zoi[rows][inner]) *
                       psimplex(y[inner], fit$mu[rows][inner], fit$sigma2[rows][inner])),
               tolerance = 1e-10, ignore_attr = TRUE)
  on_zero <- y == 0
  expect_true(all(pnorm(aug_new$.resid[on_zero]) <=
                    fit$zoi[rows][on_zero] * (1 - fit$coi[rows][on_zero])))
})

test_that("tidy(exponentiate = TRUE) gives odds ratios and ratios, and says which parts it leaves", {
  skip_if_not_installed("generics")
  d <- inflated_data
  cases <- list(
    list(label = "logit links everywhere", args = list(), exp = c("mean", "dispersion", "zoi", "coi"),
         warn = NA),
    list(label = "probit mean and cloglog zoi", args = list(link = "probit", zoi_link = "cloglog"),
         exp = c("dispersion", "coi"),
         warn = "the mean coefficients \\(probit link\\) and the zoi coefficients \\(cloglog link\\) are left on the link scale"))
  for (case in cases) {
    fit <- do.call(simplex_reg, c(list(y ~ x | z, data = d, inflation = ~ w | v), case$args))
    if (is.na(case$warn)) {
      expect_silent(td <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.9,
                                         exponentiate = TRUE))
    } else {
      expect_warning(td <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.9,
                                          exponentiate = TRUE), case$warn)
    }
    ci <- confint(fit, level = 0.9)
    ratio <- td$component %in% case$exp
    expect_equal(td$estimate, unname(ifelse(ratio, exp(coef(fit)), coef(fit))), label = case$label)
    expect_equal(td$conf.low, unname(ifelse(ratio, exp(ci[, 1]), ci[, 1])), label = case$label)
    expect_equal(td$conf.high, unname(ifelse(ratio, exp(ci[, 2]), ci[, 2])), label = case$label)
    expect_equal(td$std.error, unname(sqrt(diag(vcov(fit)))), label = case$label)
  }
  expect_error(generics::tidy(fit, exponentiate = NA), "'exponentiate' must be TRUE or FALSE")
})

test_that("leverages and Cook's distances combine those of the parts' separate fits", {
  d <- inflated_data
  d$k[3] <- 0
  d$x[7] <- NA
  cases <- list(
    list(label = "logit links", zoi_link = "logit", coi_link = "logit", weights = FALSE),
    list(label = "cloglog zoi, probit coi, weights with a zero", zoi_link = "cloglog",
         coi_link = "probit", weights = TRUE))
  for (case in cases) {
    fit <- simplex_reg(y ~ x | z, data = d, inflation = ~ w | v, na.action = na.exclude,
                       zoi_link = case$zoi_link, coi_link = case$coi_link,
                       weights = if (case$weights) k else NULL)
    ok <- !is.na(d$x)
    inside <- ok & d$y > 0 & d$y < 1
    edge <- ok & !inside
    wt <- if (case$weights) d$k else rep(1, nrow(d))
    simplex <- simplex_reg(y ~ x | z, data = d[inside, ], weights = wt[inside])
    zoi <- glm(as.numeric(y %in% 0:1) ~ w, data = d[ok, ], weights = wt[ok],
               family = binomial(case$zoi_link))
    coi <- glm(as.numeric(y == 1) ~ v, data = d[edge, ], weights = wt[edge],
               family = binomial(case$coi_link))
    # glm()'s weights are those of the start of its last iteration:
    # restarted at its estimate they are the estimate's
    zoi <- update(zoi, start = coef(zoi))
    coi <- update(coi, start = coef(coi))
    # by row name: glm() leaves rows of zero weight out of its influence
    # measures (they are 0)
    pad <- function(v) replace(stats::setNames(numeric(nrow(d)), rownames(d)), names(v), v)
    hat <- pad(hatvalues(simplex)) + pad(hatvalues(zoi)) + pad(hatvalues(coi))
    cooks <- (2 * pad(cooks.distance(simplex)) + 2 * pad(cooks.distance(zoi)) +
                2 * pad(cooks.distance(coi))) / 6
    hat[!ok] <- cooks[!ok] <- NA
    expect_equal(unname(hatvalues(fit)), unname(hat), tolerance = 1e-7, label = case$label)
    expect_equal(unname(cooks.distance(fit)), unname(cooks), tolerance = 1e-6, label = case$label)
    expect_equal(sum(hatvalues(fit), na.rm = TRUE), 6, tolerance = 1e-8, label = case$label)
    expect_identical(names(hatvalues(fit)), rownames(d))
  }
})

test_that("rows of zero weight count nowhere: they equal the fit without them", {
  d <- inflated_data
  d$k[c(5, 40, which(!inside_rows)[2])] <- 0
  weighted <- simplex_reg(y ~ x | z, data = d, weights = k, inflation = ~ w | v)
  dropped <- simplex_reg(y ~ x | z, data = d[d$k > 0, ], weights = k, inflation = ~ w | v)
  expect_equal(coef(weighted), coef(dropped), tolerance = 1e-8)
  expect_equal(as.numeric(logLik(weighted)), as.numeric(logLik(dropped)), tolerance = 1e-10)
  expect_identical(nobs(weighted), nrow(d) - 3L)
  expect_identical(nobs(weighted), nobs(dropped))
  expect_identical(weighted$df.residual, nrow(d) - 3L - 8L)
  expect_equal(BIC(weighted), -2 * as.numeric(logLik(dropped)) + 8 * log(nrow(d) - 3),
               tolerance = 1e-10)
  })

test_that("data the inflated model cannot fit, and formulas it cannot use, are said so", {
  d <- inflated_data
  all_zero <- transform(d, y = 0)
  all_edges <- transform(d, y = as.numeric(y > 0.5))
  for (dd in list(all_zero, all_edges))
    expect_error(simplex_reg(y ~ x | z, data = dd, inflation = ~ w | v),
                 "there are no responses in \\(0, 1\\) to fit the simplex part")
  zeros <- d
  zeros$y[zeros$y == 1] <- 0
  fit <- simplex_reg(y ~ x | z, data = zeros, inflation = ~ w)
  expect_warning(update(fit, inflation = ~ w | v),
                 "the response has no exact 1s, so the model has no coi part: the coi formula ~v is not used")
  ones <- d
  ones$y[ones$y == 0] <- 1
  expect_warning(simplex_reg(y ~ x | z, data = ones, inflation = ~ w | offset(v)),
                 "no exact 0s")
  expect_silent(simplex_reg(y ~ x | z, data = ones, inflation = ~ w))
  expect_silent(simplex_reg(y ~ x | z, data = ones, inflation = ~ w | 1))
  # anova() of a plain and an inflated fit, in either order
  big <- simplex_reg(y ~ x | z, data = d, inflation = ~ w | v)
  squeezed <- simplex_reg(I((y * 399 + 0.5) / 400) ~ x | z, data = d)
  for (pair in list(list(squeezed, big), list(big, squeezed)))
    expect_error(do.call(anova, pair), "a plain fit and an inflated fit are not nested")
})

test_that("random inflated values with missing or invalid parameters are NaN, with a warning", {
  cases <- list(list(zoi = NA, coi = 0.5), list(zoi = 0.3, coi = NA), list(zoi = 1.5, coi = 0.5),
                list(zoi = 0.3, coi = -0.1))
  for (case in cases) {
    expect_warning(out <- rsimplex_inflated(5, 0.5, 1, zoi = case$zoi, coi = case$coi),
                   "NAs produced", label = deparse(case))
    expect_identical(out, rep(NaN, 5), label = deparse(case))
  }
  set.seed(5)
  expect_warning(out <- rsimplex_inflated(4, 0.5, 1, zoi = c(0.2, NA), coi = 0.5), "NAs produced")
  expect_identical(is.nan(out), c(FALSE, TRUE, FALSE, TRUE))
})


test_that("emmeans gives the overall mean and each part", {
  skip_if_not_installed("emmeans")
  fit <- simplex_reg(y ~ x + g | g, data = inflated_data, inflation = ~ g | g + v)
  grid <- data.frame(g = factor(c("a", "b")), x = mean(inflated_data$x),
                     v = mean(inflated_data$v))
  overall <- summary(emmeans::emmeans(fit, "g"))
  pr <- predict(fit, grid, type = "response", se.fit = TRUE)
  expect_equal(overall$emmean, unname(pr$fit), tolerance = 1e-10)
  expect_equal(overall$SE, unname(pr$se.fit), tolerance = 1e-8)
  for (part in c("zoi", "coi", "mean", "dispersion")) {
    em <- summary(emmeans::emmeans(fit, "g", mode = part), type = "response")
    expect_equal(em$response, unname(predict(fit, grid, type = part)), tolerance = 1e-10,
                 label = part)
  }
})

test_that("print, summary and plot run on an inflated fit", {
  fit <- simplex_reg(y ~ x | z, data = inflated_data, inflation = ~ w | v)
  expect_output(print(summary(fit)), "Probability of 1 on the boundary \\(coi\\)")
  s <- summary(fit)
  expect_identical(sum(s$counts), nrow(inflated_data))
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit, which = 1:4), fit)
})

test_that("coeftest gives the z tests of summary", {
  skip_if_not_installed("lmtest")
  fit <- simplex_reg(y ~ x | z, data = inflated_data, inflation = ~ w | v)
  ct <- lmtest::coeftest(fit)
  tables <- do.call(rbind, summary(fit)$coefficients)
  expect_equal(unname(ct[, 4]), unname(tables[, 4]))
})

test_that("fits that keep no model frame or response, or keep the designs, give the same methods", {
  d <- inflated_data
  full <- simplex_reg(y ~ x | z, data = d, inflation = ~ w | v)
  variants <- list(
    lean = simplex_reg(y ~ x | z, data = d, inflation = ~ w | v, model = FALSE, y = FALSE),
    designs = simplex_reg(y ~ x | z, data = d, inflation = ~ w | v, x = TRUE))
  for (name in names(variants)) {
    fit <- variants[[name]]
    expect_equal(predict(fit, se.fit = TRUE), predict(full, se.fit = TRUE), label = name)
    expect_equal(residuals(fit, type = "pearson"), residuals(full, type = "pearson"),
                 label = name)
    expect_equal(model.matrix(fit, model = "coi"), model.matrix(full, model = "coi"),
                 label = name)
  }
})
