# Maximum likelihood fitting: estimates, maximum, covariance, control.

simulate_design <- function(n, seed) {
  set.seed(seed)
  X <- cbind(1, rnorm(n), runif(n))
  Z <- cbind(1, runif(n), rnorm(n))
  list(X = X, Z = Z)
}
true_theta <- c(-0.5, 0.8, 0.4, 0.2, -0.5, 0.3)

big <- local({
  des <- simulate_design(5000, 101)
  mu <- plogis(drop(des$X %*% true_theta[1:3]))
  sigma2 <- exp(drop(des$Z %*% true_theta[4:6]))
  des$y <- rsimplex(5000, mu, sigma2)
  des$fit <- simplex_reg_fit(des$X, des$y, des$Z)
  des
})

test_that("estimates lie within 4 standard errors of the truth", {
  fit <- big$fit
  expect_true(fit$converged)
  z <- (fit$par - true_theta) / sqrt(diag(fit$vcov))
  expect_true(all(abs(z) < 4), label = paste(round(z, 2), collapse = " "))
  expect_lt(max(abs(fit$score)) / abs(fit$loglik), 1e-6)
})

test_that("no restart from other starting values finds a higher likelihood", {
  starts <- list(rep(0, 6), c(1, -1, 0, -1, 1, 0), c(0, 0, 0, 2, 0, 0),
                 big$fit$par + 0.3)
  for (s in starts) {
    refit <- simplex_reg_fit(big$X, big$y, big$Z, simplex_control(start = s))
    expect_lte(refit$loglik, big$fit$loglik + 1e-8 * abs(big$fit$loglik))
    expect_equal(unname(refit$par), unname(big$fit$par), tolerance = 1e-6)
  }
})

test_that("vcov is the inverse of a numerical Hessian of the log-likelihood", {
  des <- simulate_design(300, 7)
  des$y <- rsimplex(300, plogis(drop(des$X %*% true_theta[1:3])),
                    exp(drop(des$Z %*% true_theta[4:6])))
  fit <- simplex_reg_fit(des$X, des$y, des$Z)
  th <- unname(fit$par)
  ll <- function(t) loglik_simplex(t, des$y, des$X, des$Z)
  h <- 1e-4
  m <- length(th)
  hess <- matrix(0, m, m)
  for (j in seq_len(m)) for (k in seq_len(m)) {
    ej <- replace(numeric(m), j, h)
    ek <- replace(numeric(m), k, h)
    hess[j, k] <- (ll(th + ej + ek) - ll(th + ej - ek) - ll(th - ej + ek) +
                     ll(th - ej - ek)) / (4 * h * h)
  }
  # central second differences: error of order h^2 plus rounding of the sums
  expect_equal(unname(fit$vcov), solve(-hess), tolerance = 1e-5)
  expect_equal(unname(fit$information), -hess, tolerance = 1e-5)
})

test_that("the result has the documented shape and names", {
  fit <- big$fit
  expect_named(fit$coefficients, c("mean", "dispersion"))
  expect_identical(names(fit$par),
                   c("x1", "x2", "x3", "(dispersion)_z1", "(dispersion)_z2",
                     "(dispersion)_z3"))
  expect_identical(unname(fit$par), unname(c(fit$coefficients$mean,
                                               fit$coefficients$dispersion)))
  expect_identical(dimnames(fit$vcov), list(names(fit$par), names(fit$par)))
  expect_named(fit$iterations, c("optim", "newton"))
  expect_equal(fit$fitted.values, plogis(fit$linear.predictors$mean))
  expect_equal(fit$sigma2, exp(fit$linear.predictors$dispersion))
  expect_identical(fit$loglik, loglik_simplex(unname(fit$par), big$y, big$X, big$Z))
  expect_identical(c(fit$n, fit$df), c(5000L, 6L))
})

test_that("a fit that cannot converge reports it instead of failing", {
  des <- simulate_design(50, 3)
  y <- rsimplex(50, 0.5, 1)
  fit <- simplex_reg_fit(des$X, y, des$Z,
                         simplex_control(maxit = 1, newton_maxit = 0))
  expect_false(fit$converged)
  expect_length(fit$par, 6)
})

test_that("simplex_control validates its settings", {
  bad <- list(
    list(maxit = -1, msg = "'maxit' must be a single non-negative number"),
    list(reltol = 0, msg = "'reltol' must be a single positive number"),
    list(tol = NA_real_, msg = "'tol' must be a single positive number"),
    list(newton_maxit = "a", msg = "'newton_maxit' must be a single non-negative number"),
    list(start = c(1, NA), msg = "'start' must be NULL or a vector of finite numbers"),
    list(trace = NA, msg = "'trace' must be TRUE or FALSE"),
    list(method = "Nelder-Mead", msg = "'arg' should be one of"),
    list(typo = 1, msg = "unknown control setting\\(s\\): typo")
  )
  for (case in bad) {
    msg <- case$msg
    case$msg <- NULL
    expect_error(do.call(simplex_control, case), msg, label = names(case))
  }
  expect_s3_class(simplex_control(parscale = rep(1, 3)), "simplex_control")
  expect_error(simplex_reg_fit(big$X, big$y, big$Z, list()), "'control' must come from simplex_control\\(\\)")
  expect_error(simplex_reg_fit(big$X, big$y, big$Z, simplex_control(start = 1)),
               "'start' has 1 values; the model has 6 coefficients")
})
