# Random-intercept fits whose clusters have sharply peaked, skewed or
# several-peaked integrands in the random effect. The reference marginal
# log-likelihood is computed here cluster by cluster, independently of the
# package's quadrature and modes: the simplex log-density written out, its
# maximum over a fine grid of the whole range of the random effect refined
# by optimize(), and integrate() over pieces that grow geometrically away
# from that maximum.

simplex_log_density <- function(y, mu, sigma2) {
  d <- (y - mu)^2 / (y * (1 - y) * mu^2 * (1 - mu)^2)
  -0.5 * log(2 * pi * sigma2 * (y * (1 - y))^3) - d / (2 * sigma2)
}

# Each cluster's log integrand in its random effect v: the sum of its
# rows' log-densities at the fit's coefficients plus log dnorm(v, 0, sd).
cluster_integrands <- function(fit, data, linkinv) {
  b <- fit$coefficients$mean
  sigma2 <- exp(unname(fit$coefficients$dispersion))
  sd <- unname(fit$theta)
  eta <- drop(model.matrix(~ x, data) %*% b)
  id <- as.integer(data$id)
  lapply(seq_len(max(id)), function(g) {
    rows <- which(id == g)
    structure(function(v) {
      mu <- linkinv(outer(eta[rows], v, "+"))
      ld <- colSums(simplex_log_density(data$y[rows], mu, sigma2))
      ld[is.na(ld)] <- -Inf
      ld + dnorm(v, 0, sd, log = TRUE)
    }, sd = sd)
  })
}

# The highest point of a log integrand over +-12 sd: a fine grid, then
# optimize() within a grid step of its best point.
highest_point <- function(log_integrand) {
  sd <- attr(log_integrand, "sd")
  grid <- seq(-12 * sd, 12 * sd, length.out = 40001)
  at <- which.max(log_integrand(grid))
  optimize(log_integrand, grid[at] + c(-1, 1) * (grid[2] - grid[1]), maximum = TRUE,
           tol = 1e-12)
}

# Each cluster's log of the integral over b of prod_j f(y_j | b) dnorm(b, 0, sd).
integrated_clusters <- function(fit, data, linkinv) {
  vapply(cluster_integrands(fit, data, linkinv), function(log_integrand) {
    sd <- attr(log_integrand, "sd")
    top <- highest_point(log_integrand)
    step <- 1e-6 * sd
    curvature <- -(log_integrand(top$maximum + step) - 2 * top$objective +
                     log_integrand(top$maximum - step)) / step^2
    width <- 1 / sqrt(max(curvature, 1e-12))
    cuts <- top$maximum + width * c(-rev(4^(0:9)), 0, 4^(0:9))
    cuts <- sort(unique(pmin(pmax(cuts, -12 * sd), 12 * sd)))
    pieces <- vapply(seq_len(length(cuts) - 1L), function(i)
      integrate(function(v) exp(log_integrand(v) - top$objective), cuts[i], cuts[i + 1L],
                rel.tol = 1e-11, subdivisions = 1000L, stop.on.error = FALSE)$value,
      numeric(1))
    top$objective + log(sum(pieces))
  }, numeric(1))
}

# The maximum over the whole range of the random effect of each cluster's
# integrand (its highest conditional mode).
highest_modes_of <- function(fit, data, linkinv) {
  vapply(cluster_integrands(fit, data, linkinv), function(log_integrand)
    highest_point(log_integrand)$maximum, numeric(1))
}

# Responses piled against 1 under a cloglog link, with a large dispersion:
# integrands with several peaks (the highest narrow and far from where
# Newton steps from the last modes end) and narrow peaks with long
# shoulders.
piled_data <- function(seed) {
  set.seed(seed)
  id <- gl(12, 5)
  x <- runif(60)
  mu <- 1 - exp(-exp(1.5 + x + rnorm(12, sd = 0.5)[id]))
  data.frame(y = pmin(rsimplex(60, mu, exp(runif(1, 2, 6))), 1 - 1e-12), x = x, id = id)
}

# Tiny dispersions under a probit link with a large random-effect spread:
# every cluster's integrand is a narrow peak.
peaked_data <- local({
  set.seed(4)
  id <- gl(10, 4)
  x <- runif(40)
  mu <- pnorm(-1 + x + rnorm(10, sd = 3)[id])
  data.frame(y = rsimplex(40, mu, 0.001), x = x, id = id)
})

quadrature_cases <- list(
  list(label = "cloglog, responses piled against 1", data = piled_data(3), link = "cloglog"),
  list(label = "probit, tiny dispersion", data = peaked_data, link = "probit"))

# (each case is fitted once for all the tests below)
quadrature_fit <- local({
  fits <- list()
  function(i) {
    if (is.null(fits[[quadrature_cases[[i]]$label]])) {
      case <- quadrature_cases[[i]]
      fits[[case$label]] <<- simplex_mixed(y ~ x + (1 | id), data = case$data, link = case$link)
    }
    fits[[quadrature_cases[[i]]$label]]
  }
})

test_that("the reported log-likelihood is the integral over the random effect", {
  for (i in seq_along(quadrature_cases)) {
    case <- quadrature_cases[[i]]
    expect_no_warning(fit <- quadrature_fit(i))
    expect_true(fit$converged, label = case$label)
    linkinv <- binomial(case$link)$linkinv
    reference <- sum(integrated_clusters(fit, case$data, linkinv))
    expect_equal(fit$loglik, reference, tolerance = 1e-6, label = case$label)
    # the conditional modes reported are the highest peaks
    expect_equal(ranef(fit)$id[, 1], highest_modes_of(fit, case$data, linkinv),
                 tolerance = 1e-5, label = case$label)
    # the fitted objective, rebuilt from the fit, gives the same value (to
    # the rounding of means within 1e-10 of 1, which the modes found afresh
    # meet at other points)
    expect_equal(-0.5 * as.numeric(mixed_objective_of(fit)(unname(fit$par), gradient = FALSE)),
                 fit$loglik, tolerance = 1e-8, label = case$label)
  }
})

test_that("the estimate is the maximum of the integrated likelihood", {
  # the reported log-likelihood at the estimate is not below that at points
  # around it, all computed by the reference integration
  case <- quadrature_cases[[1L]]
  fit <- quadrature_fit(1L)
  linkinv <- binomial(case$link)$linkinv
  at_fit <- sum(integrated_clusters(fit, case$data, linkinv))
  se <- sqrt(diag(vcov(fit, theta = TRUE)))
  expect_true(all(is.finite(se) & se > 0))
  # the covariance inverts half the curvature of the deviance, here from
  # central differences of the gradient of the fit's own objective
  objective <- mixed_objective_of(fit)
  par <- unname(fit$par)
  curvature <- sapply(seq_along(par), function(j) {
    h <- 1e-4 * max(1, abs(par[j]))
    (attr(objective(replace(par, j, par[j] + h)), "gradient") -
       attr(objective(replace(par, j, par[j] - h)), "gradient")) / (2 * h)
  })
  expect_equal(unname(vcov(fit, theta = TRUE)), solve((curvature + t(curvature)) / 4),
               tolerance = 1e-3)
  for (j in seq_along(fit$par)) for (sgn in c(-1, 1)) {
    moved <- fit
    par <- fit$par
    par[j] <- par[j] + sgn * 0.5 * se[j]
    moved$coefficients$mean <- par[1:2]
    moved$coefficients$dispersion <- par[3]
    moved$theta <- par[4]
    expect_lt(sum(integrated_clusters(moved, case$data, linkinv)), at_fit,
              label = sprintf("%s moved by %+.1f se", names(par)[j], sgn * 0.5))
  }
})

test_that("a rule chosen by the user that cannot integrate the clusters is reported", {
  # (9 Gauss-Hermite nodes lead the optimiser to a point where they are far
  # from the integral)
  warnings <- character()
  fit <- withCallingHandlers(
    simplex_mixed(y ~ x + (1 | id), data = peaked_data, link = "probit", nAGQ = 9),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_match(warnings, paste0("9-node quadrature is not accurate for cluster\\(s\\) ",
                                "'[0-9]+'.* of 'id' \\(estimated error of the log-likelihood"),
               all = FALSE)
  # the error it names is the difference from the integral
  reference <- sum(integrated_clusters(fit, peaked_data, pnorm))
  expect_gt(abs(fit$loglik - reference), 0.01)
})

test_that("graded rules integrate peaked and skewed functions over the line", {
  cases <- list(
    list(label = "Gaussian", f = function(x) exp(-x^2), value = sqrt(pi)),
    list(label = "Gumbel, long left tail", f = function(x) exp(x - exp(x)), value = 1),
    list(label = "Cauchy squared", f = function(x) 1 / (1 + x^2)^2, value = pi / 2),
    list(label = "peak on a broad shoulder",
         f = function(x) exp(-x^2) + 0.1 * exp(-(x + 20)^2 / 200),
         value = sqrt(pi) + 0.1 * sqrt(200 * pi)))
  rule <- graded_rule(12L)
  for (case in cases) {
    value <- sum(exp(rule$log_weight) * case$f(rule$x))
    expect_equal(value, case$value, tolerance = 1e-9, label = case$label)
  }
})

test_that("clusters with several peaks are integrated around the highest one", {
  # at these parameters Newton steps from 0 end at a lower peak of some
  # clusters (the Gauss-Hermite value of cluster 7 is then off by more than
  # 1); the graded rule starts them from a scan
  d <- piled_data(3)
  par <- c(1.1921734, 1.0011817, 8.9318410, 0.2586144)
  at <- list(coefficients = list(mean = par[1:2], dispersion = par[3]), theta = par[4])
  reference <- integrated_clusters(at, d, binomial("cloglog")$linkinv)
  prob <- mixed_problem(d$y, cbind(1, d$x), matrix(1, 60, 1), rep(1, 60), as.integer(d$id),
                        NULL, list(mean = NULL, dispersion = NULL),
                        simplex_link("cloglog", "mean"), simplex_link("log", "dispersion"), 11L)
  plain <- new.env()
  scalar_agq_deviance(par, prob, plain, gradient = FALSE)
  expect_gt(max(abs(plain$cluster_loglik - reference)), 1)
  graded <- split_problem(prob, 1:12, graded_reach(par, prob, new.env(), 1:12))
  st <- new.env()
  scalar_agq_deviance(par, graded, st, gradient = FALSE)
  expect_equal(st$cluster_loglik, reference, tolerance = 1e-9)
  expect_equal(par[4] * st$u, highest_modes_of(at, d, binomial("cloglog")$linkinv),
               tolerance = 1e-6)
  # every peak lies in the bracket scanned: each cluster's log integrand
  # (written out here) rises up to its lower end and falls beyond its upper
  eta <- par[1] + par[2] * d$x
  bracket <- mode_bracket(prob, eta, par[4])
  for (g in 1:12) {
    rows <- which(as.integer(d$id) == g)
    h <- function(u) colSums(simplex_log_density(d$y[rows],
      binomial("cloglog")$linkinv(outer(eta[rows], par[4] * u, "+")), exp(par[3]))) - u^2 / 2
    below <- h(bracket$lo[g] - seq(3, 0, by = -0.001))
    above <- h(bracket$hi[g] + seq(0, 3, by = 0.001))
    expect_true(all(diff(below) > 0) && all(diff(above[is.finite(above)]) < 0),
                label = sprintf("cluster %d", g))
  }
})

test_that("the gradient of the graded rule is that of its value", {
  # through the modes and scales the nodes follow; Richardson-extrapolated
  # central differences of the value
  fit <- quadrature_fit(2L)
  prob <- fitted_quadrature_problem(fit)
  expect_gt(length(prob$hard), 0)
  # (away from the estimate, where the gradient is not 0)
  for (par in list(unname(fit$par) + c(0.05, -0.1, 0.2, 0.1),
                   unname(fit$par) + c(-0.1, 0.05, -0.3, -0.2))) {
    value <- function(p) as.numeric(scalar_agq_deviance(p, prob, new.env(), gradient = FALSE))
    differences <- function(h) vapply(seq_along(par), function(j)
      (value(replace(par, j, par[j] + h)) - value(replace(par, j, par[j] - h))) / (2 * h),
      numeric(1))
    numeric_gradient <- (4 * differences(5e-5) - differences(1e-4)) / 3
    expect_equal(attr(scalar_agq_deviance(par, prob, new.env()), "gradient"),
                 numeric_gradient, tolerance = 1e-6)
  }
})

test_that("the check moves the clusters it cannot trust to the graded rule", {
  # Per-cluster differences against the finer rule: cluster 4's mode is
  # not the highest, cluster 6's difference is not finite; of the rest,
  # the largest differences go until those left add up to less than half
  # the tolerance (1e-3, 3e-4, then 5e-7, leaving 1.4e-7).
  check <- list(error = c(1e-3, 1e-7, 5e-7, 2e-8, 3e-4, NaN, 4e-8),
                not_highest = c(FALSE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE))
  expect_equal(clusters_to_move(check, easy = 1:7, tol = 1e-6, trigger = 1e-5),
               c(1L, 3L, 4L, 5L, 6L))
  # clusters already on the graded rule are not among those considered
  expect_equal(clusters_to_move(check, easy = c(2L, 3L, 7L), tol = 1e-6, trigger = 1e-5),
               integer())
  # differences adding up to less than the trigger move only the untrusted
  small <- list(error = c(2e-6, 3e-6, 1e-6), not_highest = c(FALSE, TRUE, FALSE))
  expect_equal(clusters_to_move(small, easy = 1:3, tol = 1e-6, trigger = 1e-5), 2L)
})
