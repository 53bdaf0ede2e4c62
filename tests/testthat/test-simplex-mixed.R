# Simplex mixed-effects regression: the marginal likelihood against
# numerical integration, its gradient, the limits it must reach, and the
# methods' conventions.

mixed_data <- local({
  set.seed(23)
  n_groups <- 12
  m <- 5
  d <- data.frame(id = factor(rep(seq_len(n_groups), each = m)), x = runif(n_groups * m),
                  z = runif(n_groups * m))
  d$y <- rsimplex(nrow(d), plogis(-0.4 + d$x + rnorm(n_groups, sd = 0.7)[d$id]),
                  exp(0.3 - 0.5 * d$z))
  d
})

# Each cluster's likelihood by integrate() over its random intercept.
integrated_loglik <- function(d, par, link, dispersion_link, weights = NULL, offset = NULL) {
  lk <- simplex_link(link, "mean")
  dl <- simplex_link(dispersion_link, "dispersion")
  w <- if (is.null(weights)) rep(1, nrow(d)) else weights
  o <- if (is.null(offset)) rep(0, nrow(d)) else offset
  total <- 0
  for (g in levels(d$id)) {
    rows <- d$id == g
    integrand <- function(b) vapply(b, function(bb) {
      mu <- lk$linkinv(par[1] + par[2] * d$x[rows] + o[rows] + bb)
      v <- exp(sum(w[rows] * log(suppressWarnings(dsimplex(d$y[rows], mu, dl$linkinv(par[3] + par[4] * d$z[rows]))))))
      if (is.finite(v)) v else 0
    }, numeric(1)) * dnorm(b, 0, par[5])
    total <- total + log(integrate(integrand, -12 * par[5], 12 * par[5], rel.tol = 1e-12,
                                   subdivisions = 1000L)$value)
  }
  total
}

mixed_cases <- list(
  list(link = "logit", dispersion_link = "log", par = c(-0.2, 0.8, 0.4, -0.6, 0.9)),
  list(link = "probit", dispersion_link = "sqrt", par = c(0.1, 0.5, 1.1, -0.2, 0.5)),
  list(link = "cloglog", dispersion_link = "log", par = c(-0.5, 0.6, 0.2, -0.3, 0.7),
       weights = rep(c(1, 2, 0.5), 20)),
  list(link = "loglog", dispersion_link = "identity", par = c(0.3, -0.4, 1.5, -0.5, 0.6),
       offset = rep(c(-0.2, 0.1), 30))
)

# a fit whose model matrices, weights and offsets serve the objective
fit_for_case <- function(case) {
  d <- mixed_data
  d$w <- if (is.null(case$weights)) 1 else case$weights
  d$o <- if (is.null(case$offset)) 0 else case$offset
  suppressWarnings(simplex_mixed(y ~ x + offset(o) + (1 | id) | z, data = d, weights = w,
                                 link = case$link, dispersion_link = case$dispersion_link,
                                 nAGQ = 5))
}

test_that("the marginal log-likelihood equals numerical integration per cluster", {
  for (case in mixed_cases) {
    fit <- fit_for_case(case)
    deviance_at <- mixed_objective_of(fit, nAGQ = 30L)
    # absolute agreement of the whole log-likelihood
    expect_lt(abs(-0.5 * as.numeric(deviance_at(case$par, gradient = FALSE)) -
                    integrated_loglik(mixed_data, case$par, case$link, case$dispersion_link,
                                      case$weights, case$offset)), 1e-6,
              label = paste(case$link, case$dispersion_link))
  }
  # and at the estimate, the log-likelihood the fit reports
  fit <- simplex_mixed(y ~ x + (1 | id) | z, data = mixed_data)
  expect_lt(abs(fit$loglik - integrated_loglik(mixed_data, unname(fit$par), "logit", "log")),
            1e-6)
})

test_that("the analytic gradient of the quadrature and Laplace deviances equals central differences", {
  for (case in mixed_cases[c(1L, 3L, 4L)]) {
    fit <- fit_for_case(case)
    for (nodes in c(1L, 7L)) {
      deviance_at <- mixed_objective_of(fit, nAGQ = nodes)
      numeric_grad <- central_differences(function(p) as.numeric(deviance_at(p, FALSE)),
                                          case$par, h = 1e-5)
      expect_equal(attr(deviance_at(case$par), "gradient"), numeric_grad, tolerance = 1e-6,
                   label = sprintf("%s, %d nodes", case$link, nodes))
    }
  }
})

test_that("with the standard deviation at zero the model is simplex_reg()'s", {
  fit_reg <- simplex_reg(y ~ x | z, data = mixed_data)
  fit <- simplex_mixed(y ~ x + (1 | id) | z, data = mixed_data)
  deviance_at <- mixed_objective_of(fit)
  theta <- c(0.1, 0.3, -0.2, 0.4)
  at_zero <- deviance_at(c(theta, 0))
  desc <- simplex_model_description()
  X <- model.matrix(~ x, mixed_data)
  Z <- model.matrix(~ z, mixed_data)
  expect_equal(as.numeric(at_zero), -2 * simplex_loglik(theta, mixed_data$y, X, Z, desc),
               tolerance = 1e-12)
  expect_equal(attr(at_zero, "gradient")[1:4],
               -2 * simplex_score(theta, mixed_data$y, X, Z, desc), tolerance = 1e-10)
  # data without cluster effects whose estimate lies on the boundary
  set.seed(5)
  d <- data.frame(id = gl(10, 6), x = runif(60))
  d$y <- rsimplex(60, plogis(0.2 + d$x), 1)
  expect_warning(fit0 <- simplex_mixed(y ~ x + (1 | id), data = d),
                 "boundary \\(singular\\) fit")
  expect_identical(unname(fit0$theta), 0)
  expect_true(fit0$singular)
  expect_equal(fixef(fit0), coef(simplex_reg(y ~ x, data = d)), tolerance = 1e-6)
  expect_equal(fit0$loglik, simplex_reg(y ~ x, data = d)$loglik, tolerance = 1e-8)
})

test_that("integer weights fit as replicated rows of the same clusters", {
  w <- rep(1:3, 20)
  d <- mixed_data
  d$w <- w
  fit_w <- simplex_mixed(y ~ x + (1 | id), data = d, weights = w, nAGQ = 9)
  fit_rep <- simplex_mixed(y ~ x + (1 | id), data = d[rep(seq_len(nrow(d)), w), ], nAGQ = 9)
  expect_equal(fit_w$par, fit_rep$par, tolerance = 1e-5)
  expect_equal(fit_w$loglik, fit_rep$loglik, tolerance = 1e-8)
})

test_that("simulated data recover the truth", {
  set.seed(101)
  n_groups <- 150
  d <- data.frame(id = gl(n_groups, 6), x = runif(6 * n_groups), z = runif(6 * n_groups))
  truth <- c(-0.5, 1, 0.5, -0.8, 0.6)
  d$y <- rsimplex(nrow(d), plogis(truth[1] + truth[2] * d$x +
                                    rnorm(n_groups, sd = truth[5])[d$id]),
                  exp(truth[3] + truth[4] * d$z))
  fit <- simplex_mixed(y ~ x + (1 | id) | z, data = d)
  se <- sqrt(diag(vcov(fit, theta = TRUE)))
  expect_true(all(abs(fit$par - truth) < 3.5 * se), label = "estimates within 3.5 SE")
  expect_true(fit$converged)
})

test_that("the Laplace approximation approaches quadrature as clusters grow", {
  gap <- vapply(c(3L, 30L), function(m) {
    set.seed(7)
    d <- data.frame(id = gl(20, m), x = runif(20 * m))
    d$y <- rsimplex(nrow(d), plogis(d$x + rnorm(20, sd = 0.8)[d$id]), 2)
    fit <- simplex_mixed(y ~ x + (1 | id), data = d, nAGQ = 1)
    par <- unname(fit$par)
    abs(as.numeric(mixed_objective_of(fit, 1L)(par, FALSE)) -
          as.numeric(mixed_objective_of(fit, 25L)(par, FALSE))) / 20
  }, numeric(1))
  expect_lt(gap[2], gap[1] / 5)
})

test_that("fixef, ranef and VarCorr follow lme4's conventions", {
  fit <- simplex_mixed(y ~ x + (1 | id) | z, data = mixed_data)
  fit_reg <- simplex_reg(y ~ x | z, data = mixed_data)
  expect_identical(names(fixef(fit)), names(coef(fit_reg)))
  expect_identical(names(fixef(fit, model = "dispersion")), c("(Intercept)", "z"))
  re <- ranef(fit)
  expect_identical(rownames(re$id), levels(mixed_data$id))
  expect_identical(dim(attr(re$id, "postVar")), c(1L, 1L, 12L))
  vc <- as.data.frame(VarCorr(fit))
  expect_identical(names(vc), c("grp", "var1", "var2", "vcov", "sdcor"))
  expect_equal(vc$sdcor, unname(fit$theta))
  expect_equal(attr(VarCorr(fit)$id, "stddev"), c(`(Intercept)` = unname(fit$theta)))
  # conditional modes: the fitted linear predictor is fixed part plus mode
  expect_equal(predict(fit, type = "link") - predict(fit, type = "link", re.form = NA),
               re$id[as.integer(mixed_data$id), 1L], ignore_attr = TRUE)
})

test_that("predictions at new data reuse the fitted modes and handle new levels", {
  fit <- simplex_mixed(y ~ x + (1 | id) | z, data = mixed_data)
  expect_equal(predict(fit, newdata = mixed_data), predict(fit), ignore_attr = TRUE)
  expect_equal(predict(fit, newdata = mixed_data, type = "dispersion"), fit$sigma2,
               ignore_attr = TRUE)
  nd <- data.frame(x = 0.3, z = 0.5, id = c("2", "new"))
  expect_error(predict(fit, nd), "new levels in grouping factor 'id': new")
  p <- predict(fit, nd, allow.new.levels = TRUE, type = "link")
  expect_equal(p[[2]], unname(fixef(fit)[1] + 0.3 * fixef(fit)[2]))
  expect_equal(predict(fit, nd, re.form = NA), predict(fit, nd, re.form = ~0))
})

test_that("anova against simplex_reg() states the boundary p-value", {
  fit <- simplex_mixed(y ~ x + (1 | id) | z, data = mixed_data)
  tab <- anova(simplex_reg(y ~ x | z, data = mixed_data), fit)
  expect_equal(tab[2, "Chisq"], 2 * (fit$loglik - simplex_reg(y ~ x | z, data = mixed_data)$loglik))
  expect_equal(tab[2, "Pr(>Chisq) boundary"], tab[2, "Pr(>Chisq)"] / 2)
  expect_match(attr(tab, "heading")[3], "boundary")
  # a random slope with its covariance: the mixture of chi-squared(1) and (2)
  skip_if_not_installed("Matrix")
  fit_slope <- suppressWarnings(simplex_mixed(y ~ x + (1 + x | id) | z, data = mixed_data))
  tab <- anova(fit, fit_slope)
  expect_equal(tab[2, "Pr(>Chisq) boundary"],
               0.5 * pchisq(tab[2, "Chisq"], 2, lower.tail = FALSE) +
                 0.5 * pchisq(tab[2, "Chisq"], 1, lower.tail = FALSE))
})

test_that("simulate draws new random effects by default and keeps them on request", {
  fit <- simplex_mixed(y ~ x + (1 | id) | z, data = mixed_data)
  s1 <- simulate(fit, nsim = 2, seed = 3)
  s2 <- simulate(fit, nsim = 2, seed = 3)
  expect_identical(s1, s2)
  expect_identical(dim(s1), c(60L, 2L))
  expect_true(all(s1 > 0 & s1 < 1))
  # conditional draws: the same uniforms through the fitted means
  sc <- simulate(fit, nsim = 1, seed = 4, re.form = NULL)
  set.seed(4)
  expect_identical(sc$sim_1, rsimplex(60, fitted(fit), fit$sigma2))
})

test_that("formulas and settings that cannot be fitted stop with a message", {
  expect_error(simplex_mixed(y ~ x, data = mixed_data), "no random-effect term")
  expect_error(simplex_mixed(y ~ x + (1 | id), data = mixed_data, nAGQ = 0),
               "'nAGQ' must be a whole number between 1 and 50")
  expect_error(simplex_mixed(y ~ x + (x || id), data = mixed_data),
               "double-bar terms are not supported")
  d <- mixed_data
  d$unit <- factor(seq_len(nrow(d)))
  expect_error(simplex_mixed(y ~ x + (1 | unit), data = d),
               "has as many levels as observations")
})

slope_data <- local({
  set.seed(31)
  n_groups <- 15
  d <- data.frame(id = gl(n_groups, 6), x = runif(90), z = runif(90),
                  site = gl(5, 1, 90))
  d$y <- rsimplex(90, plogis(-0.3 + d$x + rnorm(n_groups, sd = 0.6)[d$id] +
                               rnorm(n_groups, sd = 0.4)[d$id] * d$x +
                               rnorm(5, sd = 0.5)[d$site]),
                  exp(0.2 - 0.4 * d$z))
  d
})

test_that("the Laplace gradient for slopes, crossed and nested factors equals central differences", {
  skip_if_not_installed("Matrix")
  structures <- list(y ~ x + (1 + x | id) | z, y ~ x + (1 | id) + (1 | site) | z,
                     y ~ x + (1 | site/id), y ~ x + offset(o) + (1 + x | id) + (1 | site) | z)
  d <- slope_data
  d$w <- rep(c(1, 2, 0.5), 30)
  d$o <- rep(c(-0.1, 0.2), 45)
  set.seed(8)
  for (k in seq_along(structures)) {
    f <- structures[[k]]
    # the last case: probit mean, sqrt dispersion link and case weights
    fit <- suppressWarnings(if (k < 4L) simplex_mixed(f, data = d) else
      simplex_mixed(f, data = d, weights = w, link = "probit", dispersion_link = "sqrt"))
    deviance_at <- mixed_objective_of(fit)
    par <- unname(fit$par) + runif(length(fit$par), 0.05, 0.15)
    numeric_grad <- central_differences(function(p) as.numeric(deviance_at(p, FALSE)), par,
                                        h = 1e-5)
    expect_equal(attr(deviance_at(par), "gradient"), numeric_grad, tolerance = 1e-6,
                 label = deparse(f))
  }
})

test_that("the sparse Laplace approximation reduces to the scalar one", {
  skip_if_not_installed("Matrix")
  fit <- simplex_mixed(y ~ x + (1 | id) | z, data = slope_data, nAGQ = 1)
  par <- c(-0.2, 0.9, 0.3, -0.5, 0.7)
  scalar <- as.numeric(mixed_objective_of(fit)(par, FALSE))
  prob <- laplace_problem(slope_data$y, fit$x$mean, fit$x$dispersion, fit$random, NULL,
                          list(), simplex_link("logit"), simplex_link("log", "dispersion"))
  expect_equal(as.numeric(laplace_deviance(par, prob, gradient = FALSE)), scalar,
               tolerance = 1e-10)
  # a slope with zero variance, or a second factor with zero variance, adds nothing
  fit_slope <- suppressWarnings(simplex_mixed(y ~ x + (1 + x | id) | z, data = slope_data))
  expect_equal(as.numeric(mixed_objective_of(fit_slope)(c(par, 0, 0), FALSE)), scalar,
               tolerance = 1e-10)
  fit_crossed <- simplex_mixed(y ~ x + (1 | id) + (1 | site) | z, data = slope_data)
  expect_equal(as.numeric(mixed_objective_of(fit_crossed)(c(par, 0), FALSE)), scalar,
               tolerance = 1e-10)
})

test_that("fits with slopes report covariance matrices and predict with every term", {
  skip_if_not_installed("Matrix")
  fit <- suppressWarnings(simplex_mixed(y ~ x + (1 + x | id) + (1 | site) | z,
                                        data = slope_data))
  vc <- VarCorr(fit)
  expect_identical(names(vc), c("id", "site"))
  expect_identical(dim(vc$id), c(2L, 2L))
  expect_equal(attr(vc$id, "stddev"), sqrt(diag(vc$id)))
  df <- as.data.frame(vc)
  expect_identical(df$var2, c(NA, NA, "x", NA))
  re <- ranef(fit)
  expect_identical(dim(attr(re$id, "postVar")), c(2L, 2L, 15L))
  expect_equal(predict(fit, newdata = slope_data), predict(fit), ignore_attr = TRUE)
  expect_error(simplex_mixed(y ~ x + (1 + x | id), data = slope_data, nAGQ = 5),
               "adaptive quadrature \\(nAGQ > 1\\) needs a single scalar random effect")
})

test_that("tidy() and emmeans work on the fixed effects and the population-level mean", {
  fit <- simplex_mixed(y ~ x + (1 | id) | z, data = mixed_data)
  skip_if_not_installed("generics")
  td <- as.data.frame(generics::tidy(fit, effects = c("fixed", "ran_pars")))
  expect_identical(td$effect, c(rep("fixed", 4), "ran_pars"))
  expect_identical(td$term, c("(Intercept)", "x", "(Intercept)", "z", "sd__(Intercept)"))
  expect_identical(td$group, c(rep(NA, 4), "id"))
  expect_equal(td$estimate, unname(fit$par))
  expect_equal(td$std.error, unname(sqrt(diag(vcov(fit, theta = TRUE)))))
  skip_if_not_installed("emmeans")
  em <- as.data.frame(emmeans::emmeans(fit, ~ x, at = list(x = c(0, 1))))
  expect_equal(em$emmean, unname(c(fixef(fit)[1], sum(fixef(fit)[1:2]))))
  expect_equal(em$SE, sqrt(c(vcov(fit)[1, 1], sum(vcov(fit)[1:2, 1:2]))))
})

test_that("update() refits with a changed formula and keeps the random-effect terms", {
  fit <- simplex_mixed(y ~ x + (1 | id) | z, data = mixed_data)
  smaller <- update(fit, . ~ . - x)
  expect_identical(names(fixef(smaller, model = "mean")), "(Intercept)")
  expect_identical(names(VarCorr(smaller)), "id")
  expect_equal(update(fit, nAGQ = 1)$nAGQ, 1L)
})
