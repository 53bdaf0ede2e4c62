# Bias-corrected and bias-reduced estimation: the expected third-order
# terms, the adjustment built from them, and the two estimators.

# E g(Y) under S(mu, sigma2) by adaptive quadrature on the logit scale of y.
expect_under_simplex <- function(g, mu, sigma2) {
  integrand <- function(t) {
    y <- stats::plogis(t)
    out <- numeric(length(t))
    inside <- y > 0 & y < 1
    yi <- y[inside]
    out[inside] <- g(yi) * dsimplex(yi, mu, sigma2) * yi * (1 - yi)
    out[!is.finite(out)] <- 0
    out
  }
  stats::integrate(integrand, -Inf, Inf, rel.tol = 1e-10, subdivisions = 1000L)$value
}

test_that("expected information and third-order terms match quadrature for every link", {
  cases <- data.frame(
    mu = c(0.3, 0.8, 0.6, 0.2, 0.7),
    sigma2 = c(0.5, 3, 1.2, 0.8, 0.3),
    link = c("logit", "probit", "cloglog", "cauchit", "loglog"),
    dispersion_link = c("log", "sqrt", "identity", "log", "sqrt"))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    desc <- simplex_model_description(cs$link, cs$dispersion_link)
    theta <- c(desc$link$linkfun(cs$mu), desc$dispersion_link$linkfun(cs$sigma2))
    one <- matrix(1, 1, 1)
    closed <- simplex_expected_cumulants(theta, one, one, desc)
    # The derivatives of the log-likelihood come from the engine's own
    # derivative pass at each quadrature node.
    moment <- function(f) expect_under_simplex(function(y) {
      ones <- matrix(1, length(y), 1)
      f(simplex_derivatives(theta, y, ones, ones, desc))
    }, cs$mu, cs$sigma2)
    quad <- c(
      eta_eta = moment(function(D) D$score_eta^2),
      zeta_zeta = moment(function(D) D$score_zeta^2),
      eta_eta_eta = moment(function(D) D$score_eta^3 + D$hess_eta_eta * D$score_eta),
      eta_eta_zeta = moment(function(D) D$score_eta^2 * D$score_zeta + D$hess_eta_eta * D$score_zeta),
      zeta_zeta_eta = moment(function(D) D$score_zeta^2 * D$score_eta + D$hess_zeta_zeta * D$score_eta),
      zeta_zeta_zeta = moment(function(D) D$score_zeta^3 + D$hess_zeta_zeta * D$score_zeta))
    got <- unlist(closed[names(quad)])
    expect_equal(got, quad, tolerance = 1e-7,
                 label = sprintf("%s/%s at mu = %g, sigma2 = %g", cs$link,
                                 cs$dispersion_link, cs$mu, cs$sigma2))
  }
})

# A small model with both submodels; probit/sqrt with weights and offsets
# exercises the general (non-compiled) path.
bias_fixture <- function(n = 40, seed = 11) {
  set.seed(seed)
  d <- data.frame(x1 = runif(n), x2 = rnorm(n), z1 = runif(n), w = rep(1:4, length.out = n),
                  o = rnorm(n, sd = 0.1))
  d$y <- rsimplex(n, plogis(-0.5 + d$x1 - 0.7 * d$x2), exp(0.5 - d$z1))
  d
}
fixture_models <- list(
  list(formula = y ~ x1 + x2 | z1, args = list()),
  list(formula = y ~ x1 + x2 + offset(o) | z1, args = list(link = "probit",
                                                           dispersion_link = "sqrt")))

model_parts <- function(fit, d) {
  X <- model.matrix(~ x1 + x2, d)
  Z <- model.matrix(~ z1, d)
  list(X = X, Z = Z, desc = simplex_description_of(fit), theta = unname(fit$par))
}

test_that("the adjustment equals 1/2 tr{F^-1 (P_t + Q_t)} assembled coefficient by coefficient", {
  d <- bias_fixture()
  fit <- simplex_reg(y ~ x1 + x2 + offset(o) | z1, data = d, weights = w, link = "cloglog",
                     dispersion_link = "sqrt")
  m <- model_parts(fit, d)
  terms <- simplex_bias_terms(m$theta, m$X, m$Z, m$desc)
  ec <- simplex_expected_cumulants(m$theta, m$X, m$Z, m$desc)
  p <- ncol(m$X)
  q <- ncol(m$Z)
  F_full <- simplex_expected_information(m$theta, m$X, m$Z, m$desc)
  F_inv <- solve(F_full)
  A <- numeric(p + q)
  for (t in seq_len(p + q)) {
    PQ <- matrix(0, p + q, p + q)
    for (i in seq_len(nrow(d))) {
      xe <- c(m$X[i, ], numeric(q))
      xz <- c(numeric(p), m$Z[i, ])
      c_eta <- xe[t]
      c_zeta <- xz[t]
      PQ <- PQ + d$w[i] * (
        (ec$eta_eta_eta[i] * c_eta + ec$eta_eta_zeta[i] * c_zeta) * tcrossprod(xe) +
        (ec$zeta_zeta_eta[i] * c_eta + ec$zeta_zeta_zeta[i] * c_zeta) * tcrossprod(xz))
    }
    A[t] <- 0.5 * sum(diag(F_inv %*% PQ))
  }
  expect_equal(terms$adjustment, A, tolerance = 1e-10)
  expect_equal(terms$bias, -drop(F_inv %*% A), tolerance = 1e-10)
  expect_equal(terms$information, F_full, tolerance = 1e-12)
})

test_that("a constant log dispersion has first-order bias -(p + 1) / n", {
  # As for log(RSS / n) in the normal linear model, whatever the mean link.
  d <- bias_fixture(n = 30)
  for (link in c("logit", "cauchit")) {
    fit <- simplex_reg(y ~ x1 + x2 | 1, data = d, link = link)
    desc <- simplex_description_of(fit)
    terms <- simplex_bias_terms(unname(fit$par), model.matrix(~ x1 + x2, d),
                                matrix(1, 30, 1), desc)
    expect_equal(terms$bias[4], -4 / 30, tolerance = 1e-12)
  }
})

test_that("the bias-corrected estimate is the ML estimate minus its estimated bias", {
  d <- bias_fixture()
  for (model in fixture_models) {
    args <- c(list(model$formula, data = d), model$args)
    ml <- do.call(simplex_reg, c(args, type = "ML"))
    bc <- do.call(simplex_reg, c(args, type = "BC"))
    m <- model_parts(ml, d)
    terms <- simplex_bias_terms(m$theta, m$X, m$Z, m$desc)
    expect_true(bc$converged)
    expect_identical(bc$type, "BC")
    expect_equal(unname(bc$par), m$theta - terms$bias, tolerance = 1e-12)
    # covariance: the inverse observed information at the corrected estimate
    # (minus a numerical derivative of the score there), or the inverse
    # expected information when asked for
    theta_bc <- unname(bc$par)
    observed <- -central_differences(function(th) simplex_score(th, d$y, m$X, m$Z, m$desc),
                                     theta_bc, relative = TRUE)
    expect_equal(unname(bc$vcov), solve(observed), tolerance = 1e-6)
    bc_expected <- do.call(simplex_reg, c(args, type = "BC", information = "expected"))
    expect_identical(bc_expected$par, bc$par)
    info <- simplex_expected_information(theta_bc, m$X, m$Z, m$desc)
    expect_equal(unname(bc_expected$vcov), solve(info), tolerance = 1e-10)
    expect_equal(bc$loglik, simplex_loglik(unname(bc$par), d$y, m$X, m$Z, m$desc))
  }
})

test_that("the bias-reduced estimate solves the adjusted score equations", {
  d <- bias_fixture()
  for (model in fixture_models) {
    for (weighted in c(FALSE, TRUE)) {
      args <- c(list(model$formula, data = d, type = "BR"), model$args)
      if (weighted) args$weights <- d$w
      br <- do.call(simplex_reg, args)
      expect_true(br$converged)
      m <- model_parts(br, d)
      info <- simplex_expected_information(m$theta, m$X, m$Z, m$desc)
      adjusted <- simplex_score(m$theta, d$y, m$X, m$Z, m$desc) +
        simplex_bias_terms(m$theta, m$X, m$Z, m$desc)$adjustment
      # the Fisher step that remains is below the iteration tolerance
      expect_lt(max(abs(solve(info, adjusted))), 1e-7)
      expect_lt(max(abs(adjusted)), 1e-6)
      # covariance: the inverse observed information by default, the
      # inverse expected one when asked for
      observed <- -central_differences(function(th) simplex_score(th, d$y, m$X, m$Z, m$desc),
                                       m$theta, relative = TRUE)
      expect_equal(unname(br$vcov), solve(observed), tolerance = 1e-6)
      br_expected <- do.call(simplex_reg, c(args, information = "expected"))
      expect_identical(br_expected$par, br$par)
      expect_equal(unname(br_expected$vcov), solve(info), tolerance = 1e-10)
      # and it moved away from ML, the dispersion intercept upwards
      ml <- do.call(simplex_reg, modifyList(args, list(type = "ML")))
      expect_gt(br$coefficients$dispersion[[1]] - ml$coefficients$dispersion[[1]], 0.01)
    }
  }
})

test_that("integer weights give the fits of replicated rows", {
  d <- bias_fixture(n = 24)
  long <- d[rep(seq_len(nrow(d)), d$w), ]
  for (model in fixture_models) for (type in c("BC", "BR")) {
    args <- c(list(model$formula, type = type), model$args)
    weighted <- do.call(simplex_reg, c(args, list(data = d, weights = d$w)))
    replicated <- do.call(simplex_reg, c(args, list(data = long)))
    expect_equal(weighted$par, replicated$par, tolerance = 1e-7)
    expect_equal(weighted$vcov, replicated$vcov, tolerance = 1e-6)
  }
})

test_that("zero weights drop observations from the bias terms", {
  d <- bias_fixture(n = 30)
  d$w0 <- rep(c(1, 1, 0), 10)
  for (type in c("BC", "BR")) {
    zeroed <- simplex_reg(y ~ x1 + x2 | z1, data = d, weights = w0, type = type)
    dropped <- simplex_reg(y ~ x1 + x2 | z1, data = d[d$w0 > 0, ], type = type)
    expect_equal(zeroed$par, dropped$par, tolerance = 1e-9)
  }
})

test_that("bias reduction that cannot meet its tolerance says so", {
  d <- bias_fixture()
  ml <- simplex_reg(y ~ x1 + x2 | z1, data = d)
  m <- model_parts(ml, d)
  out <- simplex_bias_adjust("BR", m$theta, d$y, m$X, m$Z, m$desc,
                             simplex_control(tol = 1e-300, newton_maxit = 2))
  expect_false(out$converged)
  expect_match(out$message, "did not fall below 'tol'")
  expect_true(all(is.finite(out$par)))
})

test_that("Newton steps on the adjusted score reach the quasi-Fisher solution", {
  # newton_maxit = 1 leaves a single quasi-Fisher step before Newton steps
  # with the differentiated adjustment take over.
  d <- bias_fixture(n = 30, seed = 5)
  ml <- simplex_reg(y ~ x1 + x2 | z1, data = d, weights = w, link = "probit")
  m <- model_parts(ml, d)
  solve_from_ml <- function(control)
    simplex_bias_adjust("BR", m$theta, d$y, m$X, m$Z, m$desc, control)
  default <- solve_from_ml(simplex_control())
  newton <- solve_from_ml(simplex_control(newton_maxit = 1))
  expect_true(default$converged)
  expect_true(newton$converged)
  expect_equal(newton$par, default$par, tolerance = 1e-7)
})

test_that("the bias-corrected estimate removes the Cox-Snell bias computed by quadrature", {
  # b_s = F^sr F^tu (kappa_rt,u + kappa_rtu / 2) straight from its
  # definition, on a tiny design (four covariate points, three observations
  # each): the expectations in theta are sums over a fine grid on the logit
  # scale of y, the third derivatives central differences of the Hessian.
  set.seed(3)
  x <- rep(c(0, 1, 0, 1), each = 3)
  z <- rep(c(0, 0, 1, 1), each = 3)
  X <- cbind(1, x)
  Z <- cbind(1, z)
  y <- rsimplex(12, plogis(-0.3 + 0.8 * x), exp(0.2 - 0.6 * z))
  desc <- simplex_model_description()
  theta <- unname(simplex_reg_fit(X, y, Z)$par)
  m <- length(theta)
  t_grid <- seq(-20, 20, length.out = 8001)
  yg <- plogis(t_grid)
  G <- length(yg)
  # score and Hessian in theta of one observation at every grid point
  derivatives <- function(th, i) {
    D <- simplex_derivatives(th, yg, matrix(X[i, ], G, 2, byrow = TRUE),
                             matrix(Z[i, ], G, 2, byrow = TRUE), desc)
    ex <- c(X[i, ], 0, 0)
    ez <- c(0, 0, Z[i, ])
    H <- array(0, c(G, m, m))
    for (r in 1:m) for (t in 1:m)
      H[, r, t] <- D$hess_eta_eta * ex[r] * ex[t] + D$hess_zeta_zeta * ez[r] * ez[t] +
        D$hess_eta_zeta * (ex[r] * ez[t] + ez[r] * ex[t])
    list(u = cbind(outer(D$score_eta, X[i, ]), outer(D$score_zeta, Z[i, ])), H = H)
  }
  F <- matrix(0, m, m)
  K2 <- K3 <- array(0, c(m, m, m))
  h <- 1e-5
  for (i in seq_len(nrow(X))) {
    pr <- simplex_predictors(theta, X[i, , drop = FALSE], Z[i, , drop = FALSE], desc)
    w <- dsimplex(yg, pr$mu, pr$sigma2) * yg * (1 - yg) * (t_grid[2] - t_grid[1])
    w[!is.finite(w)] <- 0
    D0 <- derivatives(theta, i)
    F <- F + crossprod(D0$u, D0$u * w)
    for (u in 1:m) {
      up <- derivatives(replace(theta, u, theta[u] + h), i)$H
      down <- derivatives(replace(theta, u, theta[u] - h), i)$H
      for (r in 1:m) for (t in 1:m) {
        K2[r, t, u] <- K2[r, t, u] + sum(w * D0$H[, r, t] * D0$u[, u])
        K3[r, t, u] <- K3[r, t, u] + sum(w * (up[, r, t] - down[, r, t])) / (2 * h)
      }
    }
  }
  Fi <- solve(F)
  bias <- vapply(1:m, function(s) {
    total <- 0
    for (r in 1:m) for (t in 1:m) for (u in 1:m)
      total <- total + Fi[s, r] * Fi[t, u] * (K2[r, t, u] + 0.5 * K3[r, t, u])
    total
  }, numeric(1))
  bc <- simplex_reg_fit(X, y, Z, type = "BC")
  expect_equal(unname(bc$par), theta - bias, tolerance = 1e-8)
  # the bias itself, not only the estimate (it is small next to theta)
  expect_equal(theta - unname(bc$par), bias, tolerance = 1e-7)
})

test_that("the Jacobian of the bias-reducing Newton steps is minus the derivative of U + A", {
  d <- bias_fixture(n = 30, seed = 5)
  for (model in fixture_models) {
    ml <- do.call(simplex_reg, c(list(model$formula, data = d, weights = d$w), model$args))
    m <- model_parts(ml, d)
    adjusted <- function(th) simplex_score(th, d$y, m$X, m$Z, m$desc) +
      simplex_bias_terms(th, m$X, m$Z, m$desc)$adjustment
    jacobian <- simplex_adjusted_jacobian(m$theta, d$y, m$X, m$Z, m$desc)
    expect_equal(jacobian, -central_differences(adjusted, m$theta, relative = TRUE),
                 tolerance = 1e-6,
                 ignore_attr = TRUE, label = deparse(model$formula))
    # and the step it gives solves the linearised equations
    step <- simplex_adjusted_newton_step(m$theta, adjusted(m$theta), d$y, m$X, m$Z, m$desc)
    expect_equal(drop(jacobian %*% step), adjusted(m$theta), tolerance = 1e-10,
                 ignore_attr = TRUE)
  }
})

test_that("bias correction and reduction that fail keep an estimate and warn with the reason", {
  # Under the inverse dispersion link a three-observation sample has a
  # first-order bias as large as the dispersion's linear predictor itself:
  # the corrected value is 0, outside the parameter space, and the reduced
  # estimate runs off towards it.
  inverse <- make.link("inverse")
  inverse$valideta <- function(eta) all(is.finite(eta)) && all(eta > 0)
  set.seed(2)
  tiny <- data.frame(y = rsimplex(3, 0.6, 1))
  ml <- simplex_reg(y ~ 1, data = tiny, dispersion_link = inverse)
  cases <- list(
    list(type = "BC", args = list(), keeps_ml = TRUE,
         message = "the bias-corrected estimate gives means outside \\(0, 1\\) or invalid dispersions; the maximum likelihood estimate is kept"),
    list(type = "BR", args = list(), keeps_ml = FALSE,
         message = "bias reduction steps did not fall below 'tol' within 100 iterations"))
  for (cs in cases) {
    expect_warning(fit <- do.call(simplex_reg, c(list(y ~ 1, data = tiny, type = cs$type,
                                                      dispersion_link = inverse), cs$args)),
                   paste0("the fit did not converge: ", cs$message))
    expect_false(fit$converged, label = cs$type)
    expect_identical(fit$type, cs$type)
    if (cs$keeps_ml) expect_identical(fit$par, ml$par, label = cs$type)
    expect_true(all(is.finite(fit$par)), label = cs$type)
  }
  # Means that round to 1 leave the expected information infinite: both
  # estimators keep the estimate they were given.
  X <- matrix(1, 5, 1)
  desc <- simplex_model_description()
  for (type in c("BC", "BR")) {
    out <- simplex_bias_adjust(type, c(40, 0), rep(0.5, 5), X, X, desc, simplex_control())
    expect_false(out$converged, label = type)
    expect_identical(out$par, c(40, 0), label = type)
    expect_match(out$message, "the bias could not be computed: the expected information is not positive definite at the maximum likelihood estimate",
                 label = type)
  }
})
