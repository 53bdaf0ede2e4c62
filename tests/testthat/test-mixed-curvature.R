# Second-order information of a random-intercept fit: the analytic Hessian
# of the quadrature log-likelihood against numerical derivatives of the
# exact one, the covariance the fit reports, and the optimum the Newton
# steps reach against an independent maximisation of integrate()'s
# likelihood.

curvature_data <- local({
  set.seed(23)
  d <- data.frame(id = factor(rep(seq_len(12), each = 5)), x = runif(60), z = runif(60))
  d$y <- rsimplex(60, plogis(-0.4 + d$x + rnorm(12, sd = 0.7)[d$id]), exp(0.3 - 0.5 * d$z))
  d
})

curvature_cases <- list(
  list(link = "logit", dispersion_link = "log", par = c(-0.2, 0.8, 0.4, -0.6, 0.9)),
  list(link = "probit", dispersion_link = "sqrt", par = c(0.1, 0.5, 1.1, -0.2, 0.5),
       offset = rep(c(-0.2, 0.1), 30)),
  list(link = "cloglog", dispersion_link = "log", par = c(-0.5, 0.6, 0.2, -0.3, 0.7),
       weights = rep(c(1, 2, 0.5), 20)),
  list(link = "loglog", dispersion_link = "identity", par = c(0.3, -0.4, 1.5, -0.5, 0.6),
       weights = rep(c(2, 1), 30), offset = rep(c(0.1, -0.3, 0.2), 20))
)

# the quadrature problem of a case with n_nodes nodes
curvature_problem <- function(case, n_nodes, d = curvature_data) {
  mixed_problem(d$y, cbind(1, d$x), cbind(1, d$z), rep(1, nrow(d)), as.integer(d$id),
                case$weights, list(mean = case$offset), simplex_link(case$link, "mean"),
                simplex_link(case$dispersion_link, "dispersion"), as.integer(n_nodes))
}

# Each cluster's likelihood by integrate() over its random intercept.
integrated_curvature_loglik <- function(par, case, d = curvature_data) {
  lk <- simplex_link(case$link, "mean")
  dl <- simplex_link(case$dispersion_link, "dispersion")
  w <- if (is.null(case$weights)) rep(1, nrow(d)) else case$weights
  o <- if (is.null(case$offset)) rep(0, nrow(d)) else case$offset
  total <- 0
  for (g in levels(d$id)) {
    rows <- d$id == g
    integrand <- function(b) vapply(b, function(bb) {
      mu <- lk$linkinv(par[1] + par[2] * d$x[rows] + o[rows] + bb)
      # (a mean rounded to 0 or 1 far out in the tail has density 0)
      ld <- sum(w[rows] * log(suppressWarnings(
        dsimplex(d$y[rows], mu, dl$linkinv(par[3] + par[4] * d$z[rows])))))
      if (is.finite(ld)) exp(ld) else 0
    }, numeric(1)) * dnorm(b, 0, par[5])
    total <- total + log(integrate(integrand, -12 * par[5], 12 * par[5], rel.tol = 1e-12,
                                   subdivisions = 1000L)$value)
  }
  total
}

test_that("the quadrature Hessian equals numerical derivatives of the exact log-likelihood", {
  for (case in curvature_cases) {
    label <- paste(case$link, case$dispersion_link)
    # the exact log-likelihood's gradient (a 30-node rule is exact here to
    # far below the tolerance), differentiated numerically
    exact <- curvature_problem(case, 30L)
    gradient <- function(p) attr(scalar_agq_deviance(p, exact, new.env()), "gradient")
    numeric_hessian <- central_differences(gradient, case$par, h = 1e-5)
    numeric_hessian <- (numeric_hessian + t(numeric_hessian)) / 2
    analytic <- attr(scalar_agq_deviance(case$par, curvature_problem(case, 21L), new.env(),
                                         gradient = FALSE, hessian = TRUE), "hessian")
    expect_lt(max(abs(analytic - numeric_hessian)) / max(abs(numeric_hessian)), 1e-5,
              label = label)
    # a coarse rule is still a usable Newton matrix: within a few per cent
    coarse <- attr(scalar_agq_deviance(case$par, curvature_problem(case, 7L), new.env(),
                                       gradient = TRUE, hessian = TRUE), "hessian")
    expect_lt(max(abs(coarse - numeric_hessian)) / max(abs(numeric_hessian)), 0.05,
              label = label)
  }
})

test_that("the Laplace Hessian leaves out only terms that are small", {
  # one node: the curvature of the conditional log-likelihood plus the
  # modes' movement with the parameters; the diagonal agrees with
  # differences of the exact Laplace gradient to within 15%
  for (case in curvature_cases[c(1L, 3L)]) {
    laplace <- curvature_problem(case, 1L)
    gradient <- function(p) attr(scalar_agq_deviance(p, laplace, new.env()), "gradient")
    numeric_hessian <- central_differences(gradient, case$par, h = 1e-5)
    analytic <- attr(scalar_agq_deviance(case$par, laplace, new.env(), hessian = TRUE),
                     "hessian")
    expect_equal(diag(analytic) / diag(numeric_hessian), rep(1, 5), tolerance = 0.15,
                 label = case$link)
  }
})

test_that("the covariance of a fit inverts the numerical Hessian of the log-likelihood", {
  fits <- list(
    default = simplex_mixed(y ~ x + (1 | id) | z, data = curvature_data),
    weighted = simplex_mixed(y ~ x + (1 | id) | z, data = curvature_data,
                             weights = rep(c(1, 2, 0.5), 20), link = "cloglog"),
    large_clusters = local({
      set.seed(5)
      d <- data.frame(id = gl(20, 40), x = runif(800), z = runif(800))
      d$y <- rsimplex(800, plogis(-0.4 + d$x + rnorm(20)[d$id]), exp(0.3 - 0.5 * d$z))
      simplex_mixed(y ~ x + (1 | id) | z, data = d)
    }))
  for (label in names(fits)) {
    fit <- fits[[label]]
    par <- unname(fit$par)
    exact <- mixed_objective_of(fit, nAGQ = 40L)
    # the fit reports the log-likelihood of its parameters, found afresh
    expect_equal(-0.5 * as.numeric(mixed_objective_of(fit)(par, gradient = FALSE)),
                 fit$loglik, tolerance = 1e-12, label = label)
    numeric_hessian <- central_differences(function(p) attr(exact(p), "gradient"), par,
                                           h = 1e-5)
    numeric_vcov <- solve((numeric_hessian + t(numeric_hessian)) / 4)
    expect_equal(unname(vcov(fit, theta = TRUE)), numeric_vcov, tolerance = 1e-4,
                 label = label)
  }
})

test_that("fits reach the maximum of the likelihood integrated by integrate()", {
  # maxima found by optim() (BFGS, then Nelder-Mead, with the sd on the log
  # scale) of integrated_curvature_loglik(), with no code of the fit
  references <- list(
    list(case = curvature_cases[[1L]], loglik = 39.6720449117,
         par = c(-0.61655647, 1.20188509, 0.66107529, -1.15539944, 0.65841164)),
    list(case = curvature_cases[[3L]], loglik = 51.2346516167,
         par = c(-0.76184027, 0.73352659, 0.80539386, -1.73877532, 0.46054803)))
  for (ref in references) {
    case <- ref$case
    d <- curvature_data
    d$w <- if (is.null(case$weights)) 1 else case$weights
    d$o <- if (is.null(case$offset)) 0 else case$offset
    fit <- simplex_mixed(y ~ x + offset(o) + (1 | id) | z, data = d, weights = w,
                         link = case$link, dispersion_link = case$dispersion_link, nAGQ = 21)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-7 / abs(ref$loglik), label = case$link)
    expect_equal(unname(fit$par), ref$par, tolerance = 1e-5, label = case$link)
    expect_lt(abs(integrated_curvature_loglik(unname(fit$par), case) - fit$loglik), 1e-7)
  }
})

test_that("Newton steps reach the Laplace maximum a derivative-free search finds", {
  fit <- simplex_mixed(y ~ x + (1 | id) | z, data = curvature_data, nAGQ = 1)
  laplace <- mixed_objective_of(fit)
  found <- stats::optim(unname(fit$par) + c(0.05, -0.05, 0.05, 0.05, 0.05),
                        function(p) as.numeric(laplace(p, gradient = FALSE)),
                        control = list(reltol = 1e-14, maxit = 5000))
  expect_gte(fit$loglik, -0.5 * found$value - 1e-9)
  expect_lt(abs(fit$loglik + 0.5 * found$value), 1e-6)
})

test_that("the value, gradient and Hessian summed over blocks of rows equal one pass", {
  # blocks of 7 rows split the clusters of 5 rows between blocks
  small_blocks <- function(n, K) split(seq_len(n), ceiling(seq_len(n) / 7))
  for (case in curvature_cases[c(1L, 3L, 4L)]) {
    for (nodes in c(1L, 7L)) {
      prob <- curvature_problem(case, nodes)
      whole <- scalar_agq_deviance(case$par, prob, new.env(), hessian = TRUE)
      blocked <- with_package_bindings(list(row_blocks = small_blocks),
        scalar_agq_deviance(case$par, prob, new.env(), hessian = TRUE))
      label <- sprintf("%s, %d nodes", case$link, nodes)
      expect_equal(as.numeric(blocked), as.numeric(whole), tolerance = 1e-12, label = label)
      expect_equal(attr(blocked, "gradient"), attr(whole, "gradient"), tolerance = 1e-10,
                   label = label)
      expect_equal(attr(blocked, "hessian"), attr(whole, "hessian"), tolerance = 1e-10,
                   label = label)
    }
  }
})

test_that("quadrature nodes whose mean rounds to the edge of (0, 1) carry no weight", {
  # responses piled against 1 under a cloglog link: far nodes put the mean
  # at 1 in double precision, where the scores are not finite
  set.seed(2)
  id <- gl(12, 5)
  x <- runif(60)
  mu <- 1 - exp(-exp(1.5 + x + rnorm(12, sd = 0.5)[id]))
  d <- data.frame(y = pmin(rsimplex(60, mu, exp(runif(1, 2, 6))), 1 - 1e-12), x = x, id = id)
  fit <- suppressWarnings(simplex_mixed(y ~ x + (1 | id), data = d, link = "cloglog"))
  expect_true(fit$converged)
  expect_true(all(is.finite(fit$gradient)))
  # each cluster's integrand is sharply peaked: integrate() over a window
  # of 30 curvature widths around its maximum
  b <- fit$coefficients$mean
  sigma2 <- exp(fit$coefficients$dispersion)
  centre <- ranef(fit)$id[, 1]
  total <- 0
  for (g in seq_len(12)) {
    rows <- which(d$id == g)
    log_integrand <- function(v) {
      ld <- dsimplex(d$y[rows], binomial("cloglog")$linkinv(b[1] + b[2] * d$x[rows] + v),
                     sigma2, log = TRUE)
      if (anyNA(ld)) -Inf else sum(ld) + dnorm(v, 0, fit$theta, log = TRUE)
    }
    top <- optimize(log_integrand, centre[g] + c(-0.05, 0.05), maximum = TRUE, tol = 1e-12)
    h <- 1e-5
    curvature <- -(log_integrand(top$maximum + h) - 2 * top$objective +
                     log_integrand(top$maximum - h)) / h^2
    width <- 30 / sqrt(curvature)
    integral <- integrate(function(v) exp(vapply(v, log_integrand, numeric(1)) - top$objective),
                          top$maximum - width, top$maximum + width, rel.tol = 1e-9,
                          subdivisions = 2000L, stop.on.error = FALSE)$value
    total <- total + log(integral) + top$objective
  }
  expect_equal(fit$loglik, total, tolerance = 1e-8)
})
