# Smooth terms in the simplex part of an inflated model. The likelihood
# factorises, so the inflated fit must equal, part by part, a smooth fit of
# the interior rows alone and binary regressions fitted with glm(); the
# expected values below come from those separate fits, from the inflated
# law's density and from replicated rows.

inflated_smooth_data <- function(n = 500, seed = 73) {
  set.seed(seed)
  d <- data.frame(x = runif(n), z = runif(n), w = runif(n), v = runif(n),
                  o = runif(n, -0.2, 0.2), g = gl(2, n / 2, labels = c("a", "b")),
                  k = rep(1:4, n / 4))
  d$y <- rsimplex_inflated(n, plogis(sin(2 * pi * d$x) + 0.3 * (d$g == "b")),
                           exp(0.2 + 0.8 * (d$z - 0.5)^2),
                           plogis(-1.2 + 1.2 * d$w), plogis(0.3 - 0.8 * d$v))
  d
}

test_that("the inflated fit with smooths equals the separate fits of its parts", {
  d <- inflated_smooth_data()
  inside <- d$y > 0 & d$y < 1
  d_zero <- d
  d_zero$y[d_zero$y == 1] <- 0
  cases <- list(
    list(label = "smooths in both submodels, zoi on w, coi on v",
         formula = y ~ s(x) | s(z), inflation = ~ w | v, data = d, args = list()),
    list(label = "probit mean, factor and offset next to a cubic smooth, ML",
         formula = y ~ s(x, bs = "cr", k = 8) + g + offset(o) | z, inflation = ~ w + g,
         data = d, args = list(link = "probit", smoothing = "ML", zoi_link = "cloglog")),
    list(label = "a smooth in the dispersion only, fixed smoothing parameter",
         formula = y ~ x | s(z, k = 6), inflation = ~ 1, data = d,
         args = list(sp = 3)),
    list(label = "zeros only: no coi part",
         formula = y ~ s(x) + g | 1, inflation = ~ w, data = d_zero, args = list()))
  for (case in cases) {
    dd <- case$data
    rows <- dd$y > 0 & dd$y < 1
    fit <- suppressWarnings(do.call(simplex_reg, c(list(case$formula, data = dd,
                                                        inflation = case$inflation),
                                                   case$args)))
    sep_args <- case$args[setdiff(names(case$args), c("zoi_link", "coi_link"))]
    simplex <- do.call(simplex_reg, c(list(case$formula, data = dd[rows, ]), sep_args))
    infl <- Formula::as.Formula(case$inflation)
    zoi_form <- update(stats::formula(infl, lhs = 0L, rhs = 1L), as.numeric(y %in% 0:1) ~ .)
    zoi_link <- if (is.null(case$args$zoi_link)) "logit" else case$args$zoi_link
    zoi <- glm(zoi_form, data = dd, family = binomial(zoi_link))
    total <- as.numeric(logLik(simplex)) + as.numeric(logLik(zoi))
    df <- attr(logLik(simplex), "df") + length(coef(zoi))
    if (any(dd$y == 1)) {
      coi_form <- update(stats::formula(infl, lhs = 0L, rhs = length(infl)[2L]),
                         as.numeric(y == 1) ~ .)
      coi <- glm(coi_form, data = dd[!rows, ], family = binomial)
      total <- total + as.numeric(logLik(coi))
      df <- df + length(coef(coi))
      expect_equal(coef(fit, model = "coi"), coef(coi), tolerance = 1e-7, label = case$label)
    } else {
      expect_length(coef(fit, model = "coi"), 0L)
    }
    expect_equal(as.numeric(logLik(fit)), total, tolerance = 1e-8, label = case$label)
    # the log-likelihood is the sum of the inflated law's log-densities
    expect_equal(as.numeric(logLik(fit)),
                 sum(dsimplex_inflated(dd$y, fit$mu, fit$sigma2, fit$zoi, fit$coi, log = TRUE)),
                 tolerance = 1e-10, label = case$label)
    # its df counts the simplex part's effective degrees of freedom
    expect_equal(attr(logLik(fit), "df"), df, tolerance = 1e-8, label = case$label)
    expect_equal(AIC(fit), -2 * total + 2 * df, tolerance = 1e-8, label = case$label)
    for (part in c("mean", "dispersion"))
      expect_equal(coef(fit, model = part), coef(simplex, model = part), tolerance = 1e-7,
                   label = paste(case$label, part))
    expect_equal(coef(fit, model = "zoi"), coef(zoi), tolerance = 1e-7, label = case$label)
    expect_equal(fit$interior$sp, simplex$sp, tolerance = 1e-5, label = case$label)
    expect_equal(fit$interior$smooth_edf, simplex$smooth_edf, tolerance = 1e-5,
                 label = case$label)
    # the simplex part's covariance block is the separate fit's (Bayesian) one
    m <- length(coef(simplex))
    expect_equal(unname(vcov(fit)[1:m, 1:m]), unname(vcov(simplex)), tolerance = 1e-6,
                 label = case$label)
    expect_identical(unname(vcov(fit)[1:m, -(1:m)]),
                     matrix(0, m, length(coef(fit)) - m))
  }
})

test_that("predictions at the data equal the fitted values, and new data follow the parts", {
  d <- inflated_smooth_data()
  inside <- d$y > 0 & d$y < 1
  fit <- simplex_reg(y ~ s(x, by = g) + g + offset(o) | s(z, bs = "cr"), data = d,
                     inflation = ~ w | v)
  fitted_by_type <- list(response = fitted(fit), mean = fit$mu, dispersion = fit$sigma2,
                         link = fit$linear.predictors$mean, zoi = fit$zoi, coi = fit$coi)
  for (type in names(fitted_by_type)) {
    expect_equal(predict(fit, newdata = d, type = type), fitted_by_type[[type]],
                 tolerance = 1e-10, label = type)
    expect_equal(predict(fit, type = type), fitted_by_type[[type]], tolerance = 1e-10,
                 label = type)
  }
  # at new data, the simplex part predicts as the separate fit of the
  # interior rows, standard errors included
  simplex <- simplex_reg(y ~ s(x, by = g) + g + offset(o) | s(z, bs = "cr"), data = d[inside, ])
  nd <- data.frame(x = c(0.1, 0.5, 0.93), z = c(0.2, 0.6, 0.9), w = 0.5, v = 0.5,
                   o = c(0, 0.1, -0.1), g = factor(c("a", "b", "b"), levels = c("a", "b")))
  for (type in c("link", "dispersion")) {
    ours <- predict(fit, newdata = nd, type = type, se.fit = TRUE)
    theirs <- predict(simplex, newdata = nd, type = type, se.fit = TRUE)
    expect_equal(ours, theirs, tolerance = 1e-6, label = type)
  }
  expect_equal(predict(fit, newdata = nd, type = "mean"), predict(simplex, newdata = nd),
               tolerance = 1e-7)
  # the overall mean's standard error by the delta method over the parts
  p <- predict(fit, newdata = nd, se.fit = TRUE)
  mu <- predict(simplex, newdata = nd, se.fit = TRUE)
  zoi <- predict(fit, newdata = nd, type = "zoi", se.fit = TRUE)
  coi <- predict(fit, newdata = nd, type = "coi", se.fit = TRUE)
  se <- sqrt(((1 - zoi$fit) * mu$se.fit)^2 + ((coi$fit - mu$fit) * zoi$se.fit)^2 +
               (zoi$fit * coi$se.fit)^2)
  expect_equal(p$se.fit, se, tolerance = 1e-6)
  # the design at every row: the separate fit's at the interior rows
  expect_equal(unname(model.matrix(fit, model = "mean")[inside, ]),
               unname(model.matrix(simplex, model = "mean")), tolerance = 1e-10)
  # a factor that only a smooth's `by` uses predicts without a warning
  by_only <- simplex_reg(y ~ s(x, by = g) | 1, data = d, inflation = ~ s(w, by = g) | v)
  expect_silent(at_new <- predict(by_only, newdata = nd, type = "zoi"))
  expect_equal(predict(by_only, newdata = d, type = "zoi"), by_only$zoi, tolerance = 1e-10)
  expect_silent(predict(by_only$interior, newdata = nd))
  # a row with a missing covariate gives NA
  nd$x[2] <- NA
  expect_true(is.na(predict(fit, newdata = nd)[2]))
})

test_that("integer weights equal replicated rows", {
  d <- inflated_smooth_data(300)
  weighted <- simplex_reg(y ~ s(x) | s(z, k = 5), data = d, weights = k, inflation = ~ w | v)
  replicated <- simplex_reg(y ~ s(x) | s(z, k = 5), data = d[rep(seq_len(nrow(d)), d$k), ],
                            inflation = ~ w | v)
  expect_equal(as.numeric(logLik(weighted)), as.numeric(logLik(replicated)), tolerance = 1e-6)
  expect_equal(attr(logLik(weighted), "df"), attr(logLik(replicated), "df"), tolerance = 1e-4)
  expect_equal(fitted(weighted), fitted(replicated)[rownames(d)], tolerance = 1e-5)
  expect_equal(coef(weighted, model = "zoi"), coef(replicated, model = "zoi"), tolerance = 1e-7)
  expect_equal(weighted$interior$smooth_edf, replicated$interior$smooth_edf, tolerance = 1e-4)
})

test_that("a row missing a covariate of any part leaves the simplex part as well", {
  d <- inflated_smooth_data()
  inside <- d$y > 0 & d$y < 1
  # w (zoi) missing at interior rows, z (dispersion) at a boundary row
  d$w[which(inside)[1:5]] <- NA
  d$z[which(!inside)[1]] <- NA
  fit <- simplex_reg(y ~ s(x) | s(z), data = d, inflation = ~ w | v)
  complete <- complete.cases(d[c("x", "z", "w", "v", "y")])
  simplex <- simplex_reg(y ~ s(x) | s(z), data = d[complete & inside, ])
  expect_equal(coef(fit, model = "mean"), coef(simplex, model = "mean"), tolerance = 1e-7)
  expect_identical(nobs(fit), sum(complete))
  expect_identical(names(fitted(fit$interior)), rownames(d)[complete & inside])
})

test_that("the methods show the simplex part's smooths", {
  d <- inflated_smooth_data()
  inside <- d$y > 0 & d$y < 1
  fit <- simplex_reg(y ~ s(x) + g | s(z), data = d, inflation = ~ w | v)
  simplex <- simplex_reg(y ~ s(x) + g | s(z), data = d[inside, ])
  expect_s3_class(fit$interior, "simplex_smooth")
  s <- summary(fit)
  expect_equal(s$smooth_table, summary(simplex)$smooth_table, tolerance = 1e-5)
  # parametric tables: the parametric coefficients and their standard errors
  expect_equal(s$coefficients$mean, summary(simplex)$coefficients$mean, tolerance = 1e-6)
  expect_identical(rownames(s$coefficients$dispersion), "(Intercept)")
  expect_output(print(s), "significance of smooth terms.*s\\(x\\) \\[mean\\]")
  expect_output(print(fit), "s\\(z\\) \\[dispersion\\]")
  expect_identical(generics::tidy(fit)$term,
                   c("(Intercept)", "gb", "(Intercept)", "(Intercept)", "w", "(Intercept)", "v"))
  expect_equal(generics::glance(fit)$logLik, as.numeric(logLik(fit)))
  # plot(which = 5) draws the separate fit's smooths
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  drawn <- plot(fit, which = 5)
  expected <- plot(simplex)
  expect_named(drawn, c("s(x)", "s(z)"))
  expect_equal(drawn[["s(x)"]]$fit, expected[["s(x)"]]$fit, tolerance = 1e-6)
  expect_equal(drawn[["s(z)"]]$se, expected[["s(z)"]]$se, tolerance = 1e-5)
  expect_silent(plot(fit, which = 1:4))
  plain <- simplex_reg(y ~ x | z, data = d, inflation = ~ w | v)
  expect_error(plot(plain, which = 5), "smooth terms of the simplex part.*has none")
  # vcov of a block, confint, update and anova between fits
  expect_equal(vcov(fit, model = "mean"), vcov(simplex, model = "mean"), tolerance = 1e-6)
  lin <- update(fit, . ~ x + g | z)
  expect_false(inherits(lin$interior, "simplex_smooth"))
  tab <- anova(lin, fit)
  expect_equal(tab$Chisq[2], 2 * (as.numeric(logLik(fit)) - as.numeric(logLik(lin))))
  # a fit that keeps no model frame rebuilds it for its methods
  bare <- simplex_reg(y ~ s(x) + g | s(z), data = d, inflation = ~ w | v, model = FALSE)
  expect_equal(predict(bare, type = "link", se.fit = TRUE),
               predict(fit, type = "link", se.fit = TRUE), tolerance = 1e-10)
  expect_equal(model.matrix(bare, model = "dispersion"), model.matrix(fit, model = "dispersion"))
  # a fit that keeps its designs gives the same ones
  kept <- simplex_reg(y ~ s(x) + g | s(z), data = d, inflation = ~ w | v, x = TRUE)
  # (mgcv's basis at the fitted rows, against PredictMat() there)
  expect_equal(model.matrix(kept, model = "mean"), model.matrix(fit, model = "mean"),
               tolerance = 1e-8)
  expect_equal(model.matrix(kept$interior, model = "mean"),
               model.matrix(simplex, model = "mean"), tolerance = 1e-8)
})

test_that("smooths in the binary parts equal binomial GAMs of their rows", {
  skip_if_not_installed("mgcv")
  d <- inflated_smooth_data(600)
  d$u <- runif(nrow(d), 0.5, 2)
  inside <- d$y > 0 & d$y < 1
  cases <- list(
    list(label = "zoi smooth next to a transformed covariate, coi linear",
         formula = y ~ s(x) | z, inflation = ~ s(w) + log(u) | v, args = list(),
         zoi = ~ s(w) + log(u), coi = ~ v, zoi_link = "logit", coi_link = "logit",
         method = "REML"),
    list(label = "coi smooth under a probit link, offset in zoi, ML, plain simplex part",
         formula = y ~ x | z, inflation = ~ w + offset(o) | s(v, k = 5),
         args = list(coi_link = "probit", smoothing = "ML"),
         zoi = ~ w + offset(o), coi = ~ s(v, k = 5), zoi_link = "logit",
         coi_link = "probit", method = "ML"),
    list(label = "one smooth formula for both binary parts, cloglog zoi",
         formula = y ~ x + g | 1, inflation = ~ s(w, bs = "cr", k = 6) + g,
         args = list(zoi_link = "cloglog"),
         zoi = ~ s(w, bs = "cr", k = 6) + g, coi = ~ s(w, bs = "cr", k = 6) + g,
         zoi_link = "cloglog", coi_link = "logit", method = "REML"))
  for (case in cases) {
    fit <- do.call(simplex_reg, c(list(case$formula, data = d, inflation = case$inflation),
                                  case$args))
    simplex <- simplex_reg(case$formula, data = d[inside, ])
    fam <- function(link) binomial(link)
    zoi <- mgcv::gam(update(case$zoi, as.numeric(y %in% 0:1) ~ .), data = d,
                     family = fam(case$zoi_link), method = case$method)
    has_smooth <- any(grepl("^(s|te|ti|t2)\\(", attr(terms(case$coi), "term.labels")))
    coi <- if (has_smooth) {
      mgcv::gam(update(case$coi, as.numeric(y == 1) ~ .), data = d[!inside, ],
                family = fam(case$coi_link), method = case$method)
    } else {
      glm(update(case$coi, as.numeric(y == 1) ~ .), data = d[!inside, ],
          family = fam(case$coi_link))
    }
    edf <- function(f) if (inherits(f, "gam")) sum(f$edf) else length(coef(f))
    expect_equal(unname(coef(fit, model = "zoi")), unname(coef(zoi)), tolerance = 1e-6,
                 label = case$label)
    expect_equal(unname(coef(fit, model = "coi")), unname(coef(coi)), tolerance = 1e-6,
                 label = case$label)
    expect_equal(coef(fit, model = "mean"), coef(simplex, model = "mean"), tolerance = 1e-7,
                 label = case$label)
    # the log-likelihood is the sum of the separate fits' and of the
    # inflated law's log-densities; df adds the parts' effective df
    total <- as.numeric(logLik(simplex)) +
      sum(dbinom(as.numeric(!inside), 1, fitted(zoi), log = TRUE)) +
      sum(dbinom(as.numeric(d$y[!inside] == 1), 1, fitted(coi), log = TRUE))
    expect_equal(as.numeric(logLik(fit)), total, tolerance = 1e-8, label = case$label)
    expect_equal(as.numeric(logLik(fit)),
                 sum(dsimplex_inflated(d$y, fit$mu, fit$sigma2, fit$zoi, fit$coi, log = TRUE)),
                 tolerance = 1e-10, label = case$label)
    expect_equal(attr(logLik(fit), "df"),
                 attr(logLik(simplex), "df") + edf(zoi) + edf(coi), tolerance = 1e-6,
                 label = case$label)
    # the zoi block of the covariance is the GAM's Bayesian one
    expect_equal(unname(vcov(fit, model = "zoi")), unname(vcov(zoi)), tolerance = 1e-6,
                 label = case$label)
    # predictions: at the data the fitted values, at new data the GAM's own
    nd <- d[c(5, 77, 300, 512), ]
    for (type in c("zoi", "coi", "response"))
      expect_equal(predict(fit, newdata = d, type = type),
                   switch(type, zoi = fit$zoi, coi = fit$coi, response = fitted(fit)),
                   tolerance = 1e-10, label = paste(case$label, type))
    ours <- predict(fit, newdata = nd, type = "zoi", se.fit = TRUE)
    theirs <- predict(zoi, newdata = nd, type = "response", se.fit = TRUE)
    expect_equal(unname(ours$fit), as.vector(theirs$fit), tolerance = 1e-6, label = case$label)
    expect_equal(unname(ours$se.fit), as.vector(theirs$se.fit), tolerance = 1e-5,
                 label = case$label)
    ours <- predict(fit, newdata = nd, type = "coi")
    expect_equal(unname(ours), as.vector(predict(coi, newdata = nd, type = "response")),
                 tolerance = 1e-6, label = case$label)
  }
})

test_that("binary parts with smooths: weights equal replicated rows, methods show them", {
  d <- inflated_smooth_data(300)
  # knots given, so that the bases do not depend on repeated covariate values
  # (mgcv's thin plate basis does), and smoothing parameters fixed: mgcv's
  # search for them stops at slightly different values on the two data sets
  knots <- list(w = seq(0, 1, length.out = 6), v = seq(0, 1, length.out = 5))
  inflation <- ~ s(w, bs = "cr", k = 6, sp = 0.5) | s(v, bs = "cr", k = 5, sp = 2)
  weighted <- simplex_reg(y ~ x | z, data = d, weights = k, inflation = inflation,
                          knots = knots)
  replicated <- simplex_reg(y ~ x | z, data = d[rep(seq_len(nrow(d)), d$k), ],
                            inflation = inflation, knots = knots)
  expect_equal(as.numeric(logLik(weighted)), as.numeric(logLik(replicated)), tolerance = 1e-6)
  expect_equal(attr(logLik(weighted), "df"), attr(logLik(replicated), "df"), tolerance = 1e-4)
  expect_equal(weighted$zoi, replicated$zoi[rownames(d)], tolerance = 1e-5)
  expect_equal(weighted$coi, replicated$coi[rownames(d)], tolerance = 1e-5)
  s <- summary(weighted)
  expect_identical(rownames(s$smooth_table), c("s(w) [zoi]", "s(v) [coi]"))
  expect_identical(rownames(s$coefficients$zoi), "(Intercept)")
  expect_output(print(s), "Smoothing parameters of the coi part")
  expect_output(print(weighted), "s\\(v\\) \\[coi\\]")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_named(plot(weighted, which = 5), c("s(w) [zoi]", "s(v) [coi]"))
  # a fit without its model frame rebuilds the designs of the binary parts
  bare <- simplex_reg(y ~ x | z, data = d, weights = k, inflation = inflation, knots = knots,
                      model = FALSE)
  expect_equal(model.matrix(bare, model = "coi"), model.matrix(weighted, model = "coi"))
  expect_equal(predict(bare, type = "zoi", se.fit = TRUE),
               predict(weighted, type = "zoi", se.fit = TRUE), tolerance = 1e-10)
  # with smooths in the binary parts alone, a bias-reduced simplex part is
  # the bias-reduced fit of the interior rows
  inside <- d$y > 0 & d$y < 1
  reduced <- simplex_reg(y ~ x | z, data = d, inflation = ~ w | s(v, k = 5), type = "BR")
  expect_equal(coef(reduced, model = "mean"),
               coef(simplex_reg(y ~ x | z, data = d[inside, ], type = "BR"), model = "mean"),
               tolerance = 1e-7)
})

test_that("what does not hold for smooth terms refuses, naming the smooth", {
  d <- inflated_smooth_data(300)
  fit <- simplex_reg(y ~ s(x) | z, data = d, inflation = ~ w | v)
  binary <- simplex_reg(y ~ x | z, data = d, inflation = ~ s(w) | v)
  d$id <- gl(30, 10)
  cases <- list(
    list(call = quote(simplex_reg(y ~ x | z, data = d, inflation = ~ s(w) | v,
                                  zoi_link = "loglog")),
         error = "smooth terms in the zoi part \\(s\\(w\\)\\) need a logit"),
    list(call = quote(simplex_reg(y ~ x | z, data = d, inflation = ~ s(w) | v, sp = 2)),
         error = "'sp' holds the smoothing parameters of smooth terms in the simplex part"),
    list(call = quote(simplex_reg(y ~ s(x) | z, data = d, inflation = ~ 1, type = "BR")),
         error = "bias correction or reduction.*s\\(x\\)"),
    list(call = quote(simplex_mixed(y ~ s(x) + (1 | id), data = d, inflation = ~ 1)),
         error = "simplex_mixed\\(\\).*s\\(x\\)"),
    list(call = quote(simplex_mixed(y ~ x + (1 | id), data = d, inflation = ~ s(w) | v)),
         error = "simplex_mixed\\(\\).*s\\(w\\)"),
    list(call = quote(hatvalues(fit)), error = "hatvalues\\(\\).*s\\(x\\)"),
    list(call = quote(hatvalues(binary)), error = "hatvalues\\(\\).*s\\(w\\)"),
    list(call = quote(recover_data.simplex_inflated(binary)), error = "emmeans.*s\\(w\\)"),
    list(call = quote(cooks.distance(fit)), error = "cooks.distance\\(\\).*s\\(x\\)"),
    list(call = quote(estfun.simplex_inflated(fit)), error = "estfun\\(\\).*s\\(x\\)"),
    list(call = quote(bread.simplex_inflated(fit)), error = "bread\\(\\).*s\\(x\\)"),
    list(call = quote(recover_data.simplex_inflated(fit)), error = "emmeans.*s\\(x\\)"),
    list(call = quote(gof_test(fit, nboot = 9)), error = "gof_test\\(\\).*s\\(x\\)"))
  env <- environment()
  estfun.simplex_inflated <- vornakelto:::estfun.simplex_inflated
  bread.simplex_inflated <- vornakelto:::bread.simplex_inflated
  recover_data.simplex_inflated <- vornakelto:::recover_data.simplex_inflated
  for (case in cases)
    expect_error(eval(case$call, env), case$error, label = deparse(case$call))
})
