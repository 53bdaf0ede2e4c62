# Zero- and one-inflated simplex mixed models: each part against its own
# separate fit (lme4::glmer(), glm(), simplex_mixed() on the part's rows),
# the limits the model must reach, and the methods' conventions.

inflated_mixed_data <- local({
  set.seed(321)
  G <- 30
  m <- 8
  n <- G * m
  d <- data.frame(id = factor(rep(seq_len(G), each = m)), x = runif(n), z = runif(n),
                  w = runif(n), v = runif(n), o1 = rep(c(-0.2, 0.1, 0.3, 0), length.out = n),
                  o2 = rep(c(0.15, -0.1), length.out = n))
  d$y <- rsimplex_inflated(n, plogis(-0.3 + d$x + rnorm(G, sd = 0.5)[d$id]),
                           exp(0.2 - 0.5 * d$z),
                           plogis(-1 + d$w + rnorm(G, sd = 0.8)[d$id]),
                           plogis(0.3 - 0.5 * d$v + rnorm(G, sd = 0.6)[d$id]))
  d
})

inflated_mixed_cases <- list(
  list(label = "logit links, no offsets", link = "logit", dispersion_link = "log",
       zoi_link = "logit", coi_link = "logit", nAGQ = 9L, offsets = FALSE),
  list(label = "probit/cloglog links, offsets in the mean and zoi parts", link = "probit",
       dispersion_link = "sqrt", zoi_link = "cloglog", coi_link = "probit",
       nAGQ = c(mean = 7, zoi = 11, coi = 5), offsets = TRUE)
)

nodes_of <- function(case, part) {
  if (length(case$nAGQ) == 1L) case$nAGQ else case$nAGQ[[part]]
}

fit_inflated_mixed_case <- function(case, d = inflated_mixed_data) {
  if (case$offsets) {
    simplex_mixed(y ~ x + (1 | id) | z, data = d, offset = o2, link = case$link,
                  dispersion_link = case$dispersion_link,
                  inflation = ~ w + offset(o1) + (1 | id) | v + (1 | id),
                  zoi_link = case$zoi_link, coi_link = case$coi_link, nAGQ = case$nAGQ)
  } else {
    simplex_mixed(y ~ x + (1 | id) | z, data = d, link = case$link,
                  dispersion_link = case$dispersion_link,
                  inflation = ~ w + (1 | id) | v + (1 | id),
                  zoi_link = case$zoi_link, coi_link = case$coi_link, nAGQ = case$nAGQ)
  }
}

test_that("each part equals its separate fit in coefficients, covariance and log-likelihood", {
  skip_if_not_installed("lme4")
  d <- inflated_mixed_data
  d$boundary <- as.integer(d$y %in% c(0, 1))
  d$one <- as.integer(d$y == 1)
  for (case in inflated_mixed_cases) {
    fit <- fit_inflated_mixed_case(case)
    zoi_formula <- if (case$offsets) boundary ~ w + offset(o1) + (1 | id) else
      boundary ~ w + (1 | id)
    zoi_sep <- lme4::glmer(zoi_formula, data = d, family = binomial(case$zoi_link),
                           nAGQ = nodes_of(case, "zoi"))
    coi_sep <- lme4::glmer(one ~ v + (1 | id), data = d[d$boundary == 1, ],
                           family = binomial(case$coi_link), nAGQ = nodes_of(case, "coi"))
    inner <- d[d$boundary == 0, ]
    mean_sep <- if (case$offsets)
      simplex_mixed(y ~ x + (1 | id) | z, data = inner, offset = o2, link = case$link,
                    dispersion_link = case$dispersion_link, nAGQ = nodes_of(case, "mean"))
    else simplex_mixed(y ~ x + (1 | id) | z, data = inner, link = case$link,
                       dispersion_link = case$dispersion_link, nAGQ = nodes_of(case, "mean"))
    lab <- case$label
    # zoi part against glmer() of the boundary indicator
    expect_equal(coef(fit, model = "zoi"), lme4::fixef(zoi_sep), tolerance = 1e-7, label = lab)
    expect_equal(unname(fit$zoi_part$theta), unname(lme4::getME(zoi_sep, "theta")),
                 tolerance = 1e-7, label = lab)
    expect_equal(unname(vcov(fit, model = "zoi")), unname(as.matrix(vcov(zoi_sep))),
                 tolerance = 1e-7, label = lab)
    expect_equal(fit$loglik_parts[["zoi"]], as.numeric(logLik(zoi_sep)), tolerance = 1e-9,
                 label = lab)
    # coi part against glmer() of y == 1 on the boundary rows
    expect_equal(coef(fit, model = "coi"), lme4::fixef(coi_sep), tolerance = 1e-7, label = lab)
    expect_equal(unname(vcov(fit, model = "coi")), unname(as.matrix(vcov(coi_sep))),
                 tolerance = 1e-7, label = lab)
    expect_equal(fit$loglik_parts[["coi"]], as.numeric(logLik(coi_sep)), tolerance = 1e-9,
                 label = lab)
    # simplex part against simplex_mixed() of the interior rows
    expect_equal(fixef(fit, model = "mean"), fixef(mean_sep, model = "mean"),
                 tolerance = 1e-8, label = lab)
    expect_equal(fixef(fit, model = "dispersion"), fixef(mean_sep, model = "dispersion"),
                 tolerance = 1e-8, label = lab)
    expect_equal(unname(vcov(fit, model = "mean", theta = TRUE)),
                 unname(vcov(mean_sep, model = "mean", theta = TRUE)), tolerance = 1e-8,
                 label = lab)
    expect_equal(fit$loglik_parts[["simplex"]], mean_sep$loglik, tolerance = 1e-10, label = lab)
    # the whole model: the sum of the three separate log-likelihoods, all
    # parameters counted
    ll <- logLik(fit)
    expect_equal(as.numeric(ll), mean_sep$loglik + as.numeric(logLik(zoi_sep)) +
                   as.numeric(logLik(coi_sep)), tolerance = 1e-10, label = lab)
    expect_identical(attr(ll, "df"), mean_sep$df + attr(logLik(zoi_sep), "df") +
                       attr(logLik(coi_sep), "df"))
    # the variance parameters' covariance inverts half the Hessian of glmer's deviance
    H <- zoi_sep@optinfo$derivs$Hessian
    V <- solve(H / 2)
    expect_equal(vcov(fit, model = "zoi", theta = TRUE)[3, 3], V[1, 1], tolerance = 1e-8,
                 label = lab)
    # the covariance is block diagonal between parts
    V_all <- vcov(fit, theta = TRUE)
    expect_true(all(V_all[c("x", "id.(Intercept)"), c("(zoi)_w", "(coi)_v")] == 0))
  }
})

test_that("a binary part without random effects is glm()'s fit", {
  d <- inflated_mixed_data
  d$boundary <- as.integer(d$y %in% c(0, 1))
  fit <- simplex_mixed(y ~ x + (1 | id), data = d, inflation = ~ w + offset(o1) | v,
                       nAGQ = 7)
  sep <- glm(boundary ~ w + offset(o1), family = binomial, data = d)
  expect_equal(coef(fit, model = "zoi"), coef(sep), tolerance = 1e-8)
  expect_equal(fit$loglik_parts[["zoi"]], as.numeric(logLik(sep)), tolerance = 1e-10)
  expect_equal(unname(vcov(fit, model = "zoi")), unname(vcov(sep)), tolerance = 1e-5)
  sep_coi <- glm(I(y == 1) ~ v, family = binomial, data = d[d$boundary == 1, ])
  expect_equal(coef(fit, model = "coi"), coef(sep_coi), tolerance = 1e-8)
  expect_length(fit$varpar, 1L)
})

test_that("the binary parts' quadrature log-likelihood equals numerical integration", {
  d <- inflated_mixed_data
  b <- as.integer(d$y %in% c(0, 1))
  X <- model.matrix(~ w, d)
  for (case in list(list(link = "logit", beta = c(-0.8, 0.9), sd = 0.7, w = NULL),
                    list(link = "cloglog", beta = c(-1.1, 0.5), sd = 1.2,
                         w = rep(c(1, 2, 0.5), length.out = nrow(d))))) {
    lk <- simplex_link(case$link, "mean")
    eta <- drop(X %*% case$beta)
    wt <- if (is.null(case$w)) rep(1, nrow(d)) else case$w
    expected <- sum(vapply(levels(d$id), function(g) {
      rows <- d$id == g
      f <- function(u) vapply(u, function(uu) {
        p <- lk$linkinv(eta[rows] + uu)
        exp(sum(wt[rows] * dbinom(b[rows], 1, p, log = TRUE)))
      }, numeric(1)) * dnorm(u, 0, case$sd)
      log(integrate(f, -10 * case$sd, 10 * case$sd, rel.tol = 1e-12)$value)
    }, numeric(1)))
    got <- binary_agq_loglik(b, eta, rep(1, nrow(d)), as.integer(d$id), case$sd, case$w, lk,
                             31L)
    expect_equal(got, expected, tolerance = 1e-9, label = case$link)
  }
})

test_that("integer weights equal replicated rows of the same clusters", {
  skip_if_not_installed("lme4")
  d <- inflated_mixed_data
  d$wt <- rep(c(1, 2, 3, 1), length.out = nrow(d))
  fit_w <- simplex_mixed(y ~ x + (1 | id), data = d, weights = wt,
                         inflation = ~ w + (1 | id) | 1 + (1 | id), nAGQ = 9)
  rep_rows <- d[rep(seq_len(nrow(d)), d$wt), ]
  fit_r <- simplex_mixed(y ~ x + (1 | id), data = rep_rows,
                         inflation = ~ w + (1 | id) | 1 + (1 | id), nAGQ = 9)
  expect_equal(fixef(fit_w), fixef(fit_r), tolerance = 1e-5)
  expect_equal(fit_w$varpar, fit_r$varpar, tolerance = 1e-4)
  expect_equal(fit_w$loglik, fit_r$loglik, tolerance = 1e-7)
  expect_equal(sqrt(diag(vcov(fit_w))), sqrt(diag(vcov(fit_r))), tolerance = 1e-3)
  expect_equal(nobs(fit_w), nrow(d))
})

test_that("with every standard deviation at zero the fit is the inflated simplex_reg() fit", {
  skip_if_not_installed("lme4")
  # Every cluster has the same boundary pattern (two 0s and one 1 among
  # eight rows), so the binary parts' likelihoods peak at a standard
  # deviation of 0; the interior rows have no cluster effect.
  set.seed(8)
  G <- 12
  d <- data.frame(id = gl(G, 8), x = runif(8 * G))
  d$y <- rsimplex(8 * G, plogis(0.2 + d$x), 1)
  d$y[rep(c(TRUE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE), G)] <- 0
  d$y[rep(c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE), G)] <- 1
  expect_warning(
    fit <- suppressMessages(simplex_mixed(y ~ x + (1 | id), data = d,
                                          inflation = ~ 1 + (1 | id) | 1 + (1 | id))),
    "boundary \\(singular\\) fit of the simplex part")
  plain <- simplex_reg(y ~ x, data = d, inflation = ~ 1)
  expect_equal(unname(fit$varpar), c(0, 0, 0))
  expect_equal(fixef(fit), coef(plain), tolerance = 1e-5)
  expect_equal(fit$loglik, plain$loglik, tolerance = 1e-8)
  expect_equal(unname(vcov(fit)), unname(vcov(plain)), tolerance = 1e-3)
})

test_that("exact 0s and 1s need inflation, named in the error with the rows", {
  d <- inflated_mixed_data
  expect_error(simplex_mixed(y ~ x + (1 | id), data = d),
               "outside the open interval \\(0, 1\\): .*\\(row [0-9]+\\).*inflation = ")
  d$y2 <- d$y
  d$y2[3] <- 1.5
  expect_error(simplex_mixed(y2 ~ x + (1 | id), data = d),
               "outside the open interval \\(0, 1\\): .*1\\.5 \\(row 3\\)")
  expect_error(simplex_mixed(y2 ~ x + (1 | id), data = d, inflation = ~ 1),
               "outside the closed interval \\[0, 1\\]: 1\\.5 \\(row 3\\)")
  inside <- d[d$y > 0 & d$y < 1, ]
  expect_error(simplex_mixed(y ~ x + (1 | id), data = inside, inflation = ~ 1),
               "no response is exactly 0 or 1")
  expect_error(simplex_mixed(y ~ x + (1 | id), data = d, inflation = ~ 1 + (1 | id),
                             nAGQ = c(zoi = 5, other = 3)), "'nAGQ' names parts")
  expect_error(simplex_mixed(y ~ x + (1 | id), data = d,
                             inflation = ~ 1 + (1 + w | id), nAGQ = 5),
               "the zoi part has a vector-valued random effect")
  expect_error(simplex_mixed(y ~ x, data = d, inflation = ~ 1 + (1 | id)),
               "the mean part has no random-effect term .* simplex_reg\\(\\.\\.\\., inflation = \\)")
})

test_that("zeros-only and ones-only data have no coi part, and say so", {
  skip_if_not_installed("lme4")
  for (kind in c("zero", "one")) {
    d <- inflated_mixed_data
    d$y[d$y == if (kind == "zero") 1 else 0] <- 0.5
    fit <- simplex_mixed(y ~ x + (1 | id), data = d, inflation = ~ w + (1 | id), nAGQ = 5)
    expect_identical(fit$kind, kind)
    expect_length(coef(fit, model = "coi"), 0L)
    expect_null(fit$coi_part)
    expect_output(print(fit), sprintf("%s-inflated: the response has no exact %ss",
                                      if (kind == "zero") "Zero" else "One",
                                      if (kind == "zero") "1" else "0"))
    expect_equal(unname(predict(fit, type = "coi")), rep(if (kind == "one") 1 else 0, nrow(d)))
    d$boundary <- as.integer(d$y %in% c(0, 1))
    sep <- lme4::glmer(boundary ~ w + (1 | id), data = d, family = binomial, nAGQ = 5)
    expect_equal(fit$loglik - fit$interior$loglik, as.numeric(logLik(sep)), tolerance = 1e-9)
  }
})

test_that("predictions follow the mixture, the modes and the random effects' law", {
  skip_if_not_installed("lme4")
  case <- inflated_mixed_cases[[2L]]
  fit <- fit_inflated_mixed_case(case)
  d <- inflated_mixed_data
  links <- lapply(c(mean = case$link, zoi = case$zoi_link, coi = case$coi_link),
                  simplex_link, which = "mean")
  # at the data's own rows, new data give the fitted values
  expect_equal(predict(fit, newdata = d), fitted(fit), tolerance = 1e-12)
  # random effects at zero: the fixed effects and offsets alone, by hand
  nd <- d[c(2, 9, 50), ]
  b <- fixef(fit, model = "mean")
  mu0 <- links$mean$linkinv(b[1] + b[2] * nd$x + nd$o2)
  a <- fixef(fit, model = "zoi")
  zoi0 <- links$zoi$linkinv(a[1] + a[2] * nd$w + nd$o1)
  cc <- fixef(fit, model = "coi")
  coi0 <- links$coi$linkinv(cc[1] + cc[2] * nd$v)
  expect_equal(unname(predict(fit, nd, re.form = NA)), zoi0 * coi0 + (1 - zoi0) * mu0,
               tolerance = 1e-12)
  expect_equal(unname(predict(fit, nd, re.form = NA, type = "zoi")), zoi0, tolerance = 1e-12)
  # conditional on the modes: the same with each part's own mode of the row's cluster
  re <- ranef(fit)
  g <- as.character(nd$id)
  # (a cluster without rows at 0 or 1 has the coi part's mode 0)
  mode_of <- function(tab) ifelse(g %in% rownames(tab), tab[g, 1], 0)
  mu1 <- links$mean$linkinv(b[1] + b[2] * nd$x + nd$o2 + mode_of(re$mean$id))
  zoi1 <- links$zoi$linkinv(a[1] + a[2] * nd$w + nd$o1 + mode_of(re$zoi$id))
  coi1 <- links$coi$linkinv(cc[1] + cc[2] * nd$v + mode_of(re$coi$id))
  expect_equal(unname(predict(fit, nd)), zoi1 * coi1 + (1 - zoi1) * mu1, tolerance = 1e-12)
  # marginal over the random effects: each part's mean by integrate()
  sds <- c(mean = unname(fit$interior$theta), zoi = unname(fit$zoi_part$theta),
           coi = unname(fit$coi_part$theta))
  averaged <- function(link, eta, s) vapply(eta, function(e) {
    if (s < 1e-6) return(link$linkinv(e))
    integrate(function(u) link$linkinv(e + u) * dnorm(u, 0, s), -12 * s, 12 * s,
              rel.tol = 1e-11)$value
  }, numeric(1))
  e_mu <- averaged(links$mean, links$mean$linkfun(mu0), sds[["mean"]])
  e_zoi <- averaged(links$zoi, links$zoi$linkfun(zoi0), sds[["zoi"]])
  e_coi <- averaged(links$coi, links$coi$linkfun(coi0), sds[["coi"]])
  expect_equal(unname(predict(fit, nd, re.form = NA, marginal = TRUE)),
               (1 - e_zoi) * e_mu + e_zoi * e_coi, tolerance = 1e-8)
  expect_equal(unname(predict(fit, nd, re.form = NA, marginal = TRUE, type = "zoi")), e_zoi,
               tolerance = 1e-8)
  # new levels: refused, or predicted at zero random effects
  nd_new <- transform(nd, id = "not-a-cluster")
  expect_error(predict(fit, nd_new), "new levels in grouping factor 'id': not-a-cluster")
  expect_equal(predict(fit, nd_new, allow.new.levels = TRUE),
               predict(fit, nd_new, re.form = NA))
  expect_error(predict(fit, nd, marginal = TRUE), "use it with re.form = NA")
  expect_error(predict(fit, nd, bogus = 1), "unknown argument")
})

test_that("a cluster without rows in a part has that part's random effect at zero", {
  skip_if_not_installed("lme4")
  # strong cluster effects in which boundary a row takes; cluster 1 keeps
  # no row at 0 or 1
  set.seed(77)
  G <- 25
  d <- data.frame(id = gl(G, 10), x = runif(10 * G))
  d$y <- rsimplex_inflated(10 * G, plogis(d$x + rnorm(G, sd = 0.4)[d$id]), 1,
                           0.4, plogis(rnorm(G, sd = 2)[d$id]))
  d$y[d$id == "1" & d$y %in% c(0, 1)] <- 0.5
  fit <- simplex_mixed(y ~ x + (1 | id), data = d, inflation = ~ 1 | 1 + (1 | id), nAGQ = 7)
  modes <- ranef(fit)$coi$id
  expect_false("1" %in% rownames(modes))
  expect_gt(fit$coi_part$theta[[1]], 0.5)
  # every row's coi from its own cluster's mode, by level, 0 for cluster 1
  b <- modes[as.character(d$id), 1]
  b[is.na(b)] <- 0
  expect_equal(unname(fit$coi), plogis(coef(fit, model = "coi") + b), tolerance = 1e-12)
  nd <- d[d$id %in% c("1", "2", "25"), ][c(1, 11, 21), ]
  expect_equal(unname(predict(fit, nd, type = "coi")),
               plogis(coef(fit, model = "coi") + c(0, modes[c("2", "25"), 1])),
               tolerance = 1e-12)
})

test_that("simulate draws new random effects by default and keeps the modes on request", {
  skip_if_not_installed("lme4")
  fit <- fit_inflated_mixed_case(inflated_mixed_cases[[1L]])
  s1 <- simulate(fit, nsim = 2, seed = 3)
  expect_identical(s1, simulate(fit, nsim = 2, seed = 3))
  expect_true(all(s1$sim_1 >= 0 & s1$sim_1 <= 1))
  # given the modes, the share at 0 and at 1 of each row is its fitted one
  many <- as.matrix(simulate(fit, nsim = 400, seed = 4, re.form = NULL))
  expect_equal(mean(many == 0), mean(fit$zoi * (1 - fit$coi)), tolerance = 0.03)
  expect_equal(mean(many == 1), mean(fit$zoi * fit$coi), tolerance = 0.03)
  # averaged over many draws, a cluster's boundary rate follows its own
  # modes when they are kept, and not when new random effects are drawn
  new <- as.matrix(simulate(fit, nsim = 400, seed = 4))
  cluster_rate <- function(v) as.vector(rowsum(v, inflated_mixed_data$id)) / 8
  kept_rate <- cluster_rate(rowMeans(many == 0 | many == 1))
  new_rate <- cluster_rate(rowMeans(new == 0 | new == 1))
  fitted_rate <- cluster_rate(fit$zoi)
  expect_gt(cor(kept_rate, fitted_rate), 0.95)
  expect_lt(cor(new_rate, fitted_rate), 0.6)
  expect_equal(mean(new == 0 | new == 1), mean(predict(fit, type = "zoi", re.form = NA,
                                                       marginal = TRUE)), tolerance = 0.03)
})

test_that("anova tests nested inflated fits with the boundary p-value for one variance", {
  skip_if_not_installed("lme4")
  d <- inflated_mixed_data
  big <- simplex_mixed(y ~ x + (1 | id), data = d, inflation = ~ w + (1 | id) | v, nAGQ = 7)
  small <- simplex_mixed(y ~ x + (1 | id), data = d, inflation = ~ w | v, nAGQ = 7)
  tab <- anova(small, big)
  stat <- 2 * (big$loglik - small$loglik)
  expect_equal(tab$Chisq[2], stat)
  expect_equal(tab[["Pr(>Chisq) boundary"]][2],
               0.5 * pchisq(stat, 1, lower.tail = FALSE))
  plain <- simplex_reg(y ~ x, data = d, inflation = ~ w | v)
  tab2 <- anova(plain, small)
  expect_equal(tab2$Chisq[2], 2 * (small$loglik - plain$loglik))
  expect_error(anova(big, simplex_mixed(y ~ x + (1 | id), data = d[-1, ],
                                        inflation = ~ w | v, nAGQ = 7)),
               "different numbers of observations")
  expect_error(anova(big, small, update(small, inflation = ~ v | w)), "not nested")
  # the same links in every part, and random effects contained in the larger fit's
  expect_error(anova(small, update(big, zoi_link = "probit")), "different zoi links")
  other <- simplex_mixed(y ~ x + (1 | id), data = d, inflation = ~ w | v + (1 | id), nAGQ = 7)
  wider <- simplex_mixed(y ~ x + (1 | id), data = d, inflation = ~ w + z + (1 | id) | v,
                         nAGQ = 7)
  expect_error(anova(other, wider),
               "random-effect term 'id' of the coi part of .* is not contained")
  expect_error(anova(update(small, inflation = ~ z | v), big),
               "the fixed effects of the zoi part")
})

test_that("fixef, ranef, VarCorr, vcov and confint have a part dimension", {
  skip_if_not_installed("lme4")
  fit <- fit_inflated_mixed_case(inflated_mixed_cases[[1L]])
  expect_named(fixef(fit), c("(Intercept)", "x", "(dispersion)_(Intercept)", "(dispersion)_z",
                             "(zoi)_(Intercept)", "(zoi)_w", "(coi)_(Intercept)", "(coi)_v"))
  expect_identical(coef(fit), fixef(fit))
  expect_named(ranef(fit), c("mean", "zoi", "coi"))
  expect_identical(ranef(fit, component = "coi"), ranef(fit)$coi)
  vc <- as.data.frame(VarCorr(fit))
  expect_equal(vc$sdcor, unname(fit$varpar))
  expect_identical(vc$component, c("mean", "zoi", "coi"))
  ci <- confint(fit, model = "zoi", theta = TRUE)
  se <- sqrt(diag(vcov(fit, model = "zoi", theta = TRUE)))
  expect_equal(unname(ci[, 2] - ci[, 1]), unname(2 * qnorm(0.975) * se))
  expect_identical(rownames(ci), c("(Intercept)", "w", "id.(Intercept)"))
  expect_equal(unname(vcov(fit, model = "zoi", theta = TRUE)),
               unname(vcov(fit, theta = TRUE)[c("(zoi)_(Intercept)", "(zoi)_w",
                                                "(zoi)_id.(Intercept)"),
                                              c("(zoi)_(Intercept)", "(zoi)_w",
                                                "(zoi)_id.(Intercept)")]))
})

test_that("tidy, glance and emmeans report every part", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("generics")
  skip_if_not_installed("emmeans")
  fit <- fit_inflated_mixed_case(inflated_mixed_cases[[1L]])
  td <- generics::tidy(fit)
  fixed <- td[td$effect == "fixed", ]
  expect_equal(fixed$estimate, unname(fixef(fit)))
  expect_equal(fixed$std.error, unname(sqrt(diag(vcov(fit)))))
  sds <- td[td$effect == "ran_pars", ]
  expect_identical(sds$component, c("mean", "zoi", "coi"))
  expect_equal(sds$estimate, unname(fit$varpar))
  gl <- generics::glance(fit)
  expect_equal(gl$logLik, fit$loglik)
  expect_equal(gl$AIC, -2 * fit$loglik + 2 * 11)
  grid <- data.frame(x = 0.4, w = 0.6, v = 0.3, z = 0.5, id = "1")
  em <- summary(emmeans::emmeans(fit, ~ 1, at = list(x = 0.4, w = 0.6, v = 0.3)))
  expect_equal(em$emmean, unname(predict(fit, grid, re.form = NA)), tolerance = 1e-10)
  em_zoi <- summary(emmeans::emmeans(fit, ~ 1, at = list(w = 0.6), mode = "zoi",
                                     type = "response"))
  expect_equal(em_zoi$response, unname(predict(fit, grid, re.form = NA, type = "zoi")),
               tolerance = 1e-10)
})

test_that("print, summary, plot and residuals run and show each part", {
  skip_if_not_installed("lme4")
  fit <- fit_inflated_mixed_case(inflated_mixed_cases[[1L]])
  expect_output(print(fit), "Boundary probability \\(zoi\\) submodel")
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("Probability of 1 on the boundary \\(coi\\) submodel", out)))
  expect_true(any(grepl("groups: id, 30", out)))
  set.seed(1)
  r <- residuals(fit)
  expect_length(r, nrow(inflated_mixed_data))
  expect_true(all(is.finite(r)))
  expect_equal(residuals(fit, type = "response"), inflated_mixed_data$y - fitted(fit),
               ignore_attr = TRUE)
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(fit))
})

test_that("vector-valued and several random-effect terms in a binary part map to lme4's", {
  skip_if_not_installed("lme4")
  d <- inflated_mixed_data
  d$boundary <- as.integer(d$y %in% c(0, 1))
  # a crossed factor with more levels than id: lme4 puts its term first
  d$g2 <- factor(rep(seq_len(60), length.out = nrow(d)))
  fit <- suppressMessages(simplex_mixed(y ~ x + (1 | id), data = d, nAGQ = c(mean = 5),
                                        inflation = ~ w + (1 | id) + (1 | g2) | 1 + (1 + v | id)))
  sep <- suppressMessages(lme4::glmer(boundary ~ w + (1 | id) + (1 | g2), data = d,
                                      family = binomial))
  theta_sep <- lme4::getME(sep, "theta")
  expect_equal(unname(fit$zoi_part$theta), unname(theta_sep[c("id.(Intercept)", "g2.(Intercept)")]),
               tolerance = 1e-7)
  expect_named(fit$zoi_part$theta, c("id.(Intercept)", "g2.(Intercept)"))
  expect_equal(ranef(fit)$zoi$g2[, 1], lme4::ranef(sep)$g2[, 1], tolerance = 1e-6)
  expect_equal(fit$loglik_parts[["zoi"]], as.numeric(logLik(sep)), tolerance = 1e-9)
  # a correlated intercept and slope: the covariance matrix lme4 reports
  coi_sep <- suppressMessages(lme4::glmer(I(y == 1) ~ 1 + (1 + v | id),
                                          data = d[d$boundary == 1, ], family = binomial))
  expect_equal(unname(VarCorr(fit, component = "coi")$id),
               unname(as.matrix(lme4::VarCorr(coi_sep)$id)), tolerance = 1e-6,
               ignore_attr = TRUE)
  expect_equal(fit$loglik_parts[["coi"]], as.numeric(logLik(coi_sep)), tolerance = 1e-9)
  # fitted boundary probabilities from both terms' modes
  re <- ranef(fit)$zoi
  eta <- coef(fit, model = "zoi")[1] + coef(fit, model = "zoi")[2] * d$w +
    re$id[as.character(d$id), 1] + re$g2[as.character(d$g2), 1]
  expect_equal(unname(fit$zoi), plogis(eta), tolerance = 1e-12)
  expect_equal(unname(fitted(sep)), unname(fit$zoi), tolerance = 1e-6)
})
