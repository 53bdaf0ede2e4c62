# The engine at the linear predictors (simplex_pointwise()): its
# log-likelihood terms against the density, its derivatives against
# numerical ones of those terms, its expected weights against integrals over
# the density, for every pair of links; the fit's wrappers at X beta; and
# the conditional-mode finder at zeros of each cluster's gradient.

pointwise_y <- c(0.03, 0.2, 0.41, 0.5, 0.66, 0.9, 0.985)
# linear predictors inside every link's domain (log mean: eta < 0; sqrt
# and identity dispersion: zeta > 0)
pointwise_eta <- function(mean) if (mean == "log") c(-2.5, -1.2, -0.6, -0.3, -0.9, -0.1, -1.8) else
  c(-2, -0.7, 0.1, 0.3, -0.2, 1.4, 2.2)
pointwise_zeta <- function(dispersion) switch(dispersion, log = c(-0.4, 0.2, 0.8, -1, 0.5, 0, 1.1),
                                              c(0.6, 0.9, 1.3, 0.7, 1.6, 1.1, 0.8))
pointwise_links <- expand.grid(mean = c("logit", "probit", "cloglog", "cauchit", "loglog", "log"),
                               dispersion = c("log", "sqrt", "identity"),
                               stringsAsFactors = FALSE)

# elementwise central differences of a function of one vector argument
# whose i-th value depends on the i-th element only
elementwise_slope <- function(f, x, h = 1e-5) (f(x + h) - f(x - h)) / (2 * h)

test_that("the log-likelihood terms are the log-density and the derivatives are its slopes", {
  y <- pointwise_y
  for (k in seq_len(nrow(pointwise_links))) {
    desc <- vornakelto:::simplex_model_description(pointwise_links$mean[k],
                                                   pointwise_links$dispersion[k])
    label <- paste(pointwise_links$mean[k], pointwise_links$dispersion[k])
    eta <- pointwise_eta(pointwise_links$mean[k])
    zeta <- pointwise_zeta(pointwise_links$dispersion[k])
    at <- function(eta, zeta, ...) vornakelto:::simplex_pointwise(y, eta, zeta, desc, ...)
    d <- at(eta, zeta, loglik = TRUE, third = TRUE)
    mu <- desc$link$linkinv(eta)
    sigma2 <- desc$dispersion_link$linkinv(zeta)
    expect_equal(d$loglik, dsimplex(y, mu, sigma2, log = TRUE), tolerance = 1e-12,
                 label = label)
    expect_equal(at(eta, zeta, derivatives = 0L, loglik = TRUE)$loglik, d$loglik,
                 tolerance = 1e-12, label = label)
    ll <- function(e, z) at(e, z, derivatives = 0L, loglik = TRUE)$loglik
    expect_equal(d$score_eta, elementwise_slope(function(e) ll(e, zeta), eta),
                 tolerance = 1e-7, label = label)
    expect_equal(d$score_zeta, elementwise_slope(function(z) ll(eta, z), zeta),
                 tolerance = 1e-7, label = label)
    expect_equal(d$hess_eta_eta, elementwise_slope(function(e) at(e, zeta)$score_eta, eta),
                 tolerance = 1e-7, label = label)
    expect_equal(d$hess_eta_zeta, elementwise_slope(function(z) at(eta, z)$score_eta, zeta),
                 tolerance = 1e-7, label = label)
    expect_equal(d$hess_zeta_zeta, elementwise_slope(function(z) at(eta, z)$score_zeta, zeta),
                 tolerance = 1e-7, label = label)
    expect_equal(d$third_eta, elementwise_slope(function(e) at(e, zeta)$hess_eta_eta, eta),
                 tolerance = 1e-6, label = label)
  }
})

test_that("the logit-log formulas agree with the general ones, also on copies of the rows", {
  y <- pointwise_y
  fast <- vornakelto:::simplex_model_description()
  general <- fast
  general$fast <- FALSE
  eta <- pointwise_eta("logit")
  zeta <- pointwise_zeta("log")
  # three copies of the rows (one per quadrature node, say) against the rows
  # written out three times
  shifts <- c(-0.5, 0, 0.8)
  eta_copies <- outer(eta, shifts, "+")
  for (desc in list(fast, general)) {
    d <- vornakelto:::simplex_pointwise(y, eta_copies, zeta, desc, loglik = TRUE)
    long <- vornakelto:::simplex_pointwise(rep(y, 3), as.vector(eta_copies), rep(zeta, 3),
                                           desc, loglik = TRUE)
    expect_identical(d, long)
    ref <- vornakelto:::simplex_pointwise(rep(y, 3), as.vector(eta_copies), rep(zeta, 3),
                                          general, loglik = TRUE)
    for (nm in c("loglik", "score_eta", "score_zeta", "hess_eta_eta", "hess_eta_zeta",
                 "hess_zeta_zeta"))
      expect_equal(d[[nm]], ref[[nm]], tolerance = 1e-12, label = nm)
  }
})

test_that("the expected weights are the mean curvature under the density", {
  cases <- list(list(mean = "logit", dispersion = "log", eta = 0.4, zeta = -0.3),
                list(mean = "probit", dispersion = "sqrt", eta = -0.3, zeta = 0.8),
                list(mean = "cloglog", dispersion = "identity", eta = 0.2, zeta = 0.6),
                list(mean = "log", dispersion = "log", eta = -0.8, zeta = 0.1))
  for (cs in cases) {
    desc <- vornakelto:::simplex_model_description(cs$mean, cs$dispersion)
    ew <- vornakelto:::simplex_pointwise(NULL, cs$eta, cs$zeta, desc, derivatives = 0L,
                                         expected = TRUE)
    curvature <- function(y, name) {
      d <- vornakelto:::simplex_pointwise(y, rep(cs$eta, length(y)), rep(cs$zeta, length(y)),
                                          desc)
      -d[[name]] * dsimplex(y, ew$mu, ew$sigma2)
    }
    mean_of <- function(name) stats::integrate(curvature, 0, 1, name = name,
                                               rel.tol = 1e-10, subdivisions = 1000L)$value
    expect_equal(ew$expected_eta_eta, mean_of("hess_eta_eta"), tolerance = 1e-6,
                 label = paste(cs$mean, "eta"))
    expect_equal(ew$expected_zeta_zeta, mean_of("hess_zeta_zeta"), tolerance = 1e-6,
                 label = paste(cs$dispersion, "zeta"))
    expect_equal(mean_of("hess_eta_zeta"), 0, tolerance = 1e-6)
  }
})

test_that("the fit's derivative pass and expected weights are the engine at X beta + offset", {
  set.seed(11)
  n <- 40
  X <- cbind(1, rnorm(n))
  Z <- cbind(1, runif(n))
  y <- rsimplex(n, 0.4, 0.8)
  offset <- list(mean = rep(c(0.1, -0.2), 20), dispersion = rep(c(0, 0.3), 20))
  theta <- c(-0.3, 0.5, 0.6, -0.4)
  for (links in list(c("logit", "log"), c("probit", "sqrt"))) {
    desc <- vornakelto:::simplex_model_description(links[1], links[2],
                                                   weights = rep(c(1, 3), 20), offset = offset)
    eta <- drop(X %*% theta[1:2]) + offset$mean
    zeta <- drop(Z %*% theta[3:4]) + offset$dispersion
    # unweighted at this level: the weights come in with the sums
    at <- vornakelto:::simplex_pointwise(y, eta, zeta,
                                         vornakelto:::simplex_model_description(links[1],
                                                                                links[2]),
                                         expected = TRUE)
    d <- vornakelto:::simplex_derivatives(theta, y, X, Z, desc)
    ew <- vornakelto:::simplex_expected_weights(theta, X, Z, desc)
    for (nm in c("score_eta", "score_zeta", "hess_eta_eta", "hess_eta_zeta", "hess_zeta_zeta"))
      expect_equal(d[[nm]], at[[nm]], tolerance = 1e-12, label = paste(links[1], nm))
    expect_equal(ew$eta_eta, at$expected_eta_eta, tolerance = 1e-12)
    expect_equal(ew$zeta_zeta, at$expected_zeta_zeta, tolerance = 1e-12)
  }
})

# A small clustered data set for the mode finder.
mode_data <- local({
  set.seed(5)
  G <- 12
  group <- rep(seq_len(G), times = sample(3:8, G, replace = TRUE))
  n <- length(group)
  x <- rnorm(n)
  list(group = group, x = x, z = runif(n, 0.5, 1.5), w = rep(c(1, 2, 0.5), length.out = n),
       y = rsimplex(n, plogis(-0.2 + 0.5 * x + rnorm(G, sd = 0.8)[group]), 0.6),
       b = rbinom(n, 1, plogis(0.3 * x + rnorm(G)[group])), eta = -0.2 + 0.5 * x)
})

test_that("the conditional modes are zeros of each cluster's gradient", {
  md <- mode_data
  G <- max(md$group)
  lambda <- 0.9
  for (link in c("logit", "cloglog")) {
    prob <- vornakelto:::mixed_problem(md$y, cbind(1, md$x), matrix(1, length(md$y)), md$z,
                                       md$group, md$w, list(), link, "log", 5L)
    zeta <- rep(-0.5, length(md$y))
    modes <- vornakelto:::scalar_modes(prob, md$eta, zeta, exp(zeta), lambda, numeric(G))
    mean_link <- simplex_link(link)
    for (g in seq_len(G)) {
      rows <- md$group == g
      h <- function(u) sum(md$w[rows] * dsimplex(md$y[rows],
                                                  mean_link$linkinv(md$eta[rows] +
                                                                      md$z[rows] * lambda * u),
                                                  exp(-0.5), log = TRUE)) - u^2 / 2
      expect_equal(numDeriv::grad(h, modes$u[g]), 0, tolerance = 1e-7,
                   label = paste(link, "cluster", g))
      expect_equal(unname(modes$curvature[g]), -numDeriv::hessian(h, modes$u[g])[1, 1],
                   tolerance = 1e-6)
    }
  }
  # the binary parts of the inflated mixed models
  for (link in c("logit", "probit")) {
    lk <- simplex_link(link)
    sd <- 1.1
    modes <- vornakelto:::binary_modes(md$b, md$eta, md$z, md$group, sd, md$w, lk)
    for (g in seq_len(G)) {
      rows <- md$group == g
      h <- function(u) sum(md$w[rows] * stats::dbinom(md$b[rows], 1,
                                                      lk$linkinv(md$eta[rows] +
                                                                   sd * md$z[rows] * u),
                                                      log = TRUE)) - u^2 / 2
      expect_equal(numDeriv::grad(h, modes$u[g]), 0, tolerance = 1e-7,
                   label = paste("binary", link, "cluster", g))
    }
  }
})
