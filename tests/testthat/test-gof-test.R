# Small simulated simplex regressions, fitted by quasi-Newton on the compiled
# log-likelihood so that these tests do not depend on the model front end.
gof_data <- function(n, seed, p = 2, q = 2) {
  set.seed(seed)
  X <- cbind(1, matrix(rnorm(n * (p - 1)), n))
  Z <- cbind(1, matrix(rnorm(n * (q - 1)), n))
  beta <- c(0.3, rep(0.7, p - 1))
  gamma <- c(0.2, rep(0.4, q - 1))
  y <- drop(rsimplex_draws(plogis(drop(X %*% beta)), exp(drop(Z %*% gamma))))
  list(y = y, X = X, Z = Z, theta = c(beta, gamma))
}

optim_refit <- function(X, Z, maxit = 500) {
  function(y, start) {
    o <- optim(start, function(th) -loglik_simplex(th, y, X, Z),
               function(th) -drop(score_simplex(th, y, X, Z)),
               method = "BFGS", control = list(maxit = maxit, reltol = 1e-12))
    list(theta = o$par, converged = o$convergence == 0)
  }
}

numeric_jacobian <- function(f, x, h = 1e-6) {
  sapply(seq_along(x), function(j) {
    e <- replace(numeric(length(x)), j, h)
    (f(x + e) - f(x - e)) / (2 * h)
  })
}

test_that("Delta columns sum to the score and the block Hessians to the Hessian", {
  cases <- list(list(n = 40, seed = 1, p = 2, q = 2),
                list(n = 25, seed = 2, p = 3, q = 1),
                list(n = 30, seed = 3, p = 1, q = 3))
  for (cs in cases) {
    d <- gof_data(cs$n, cs$seed, cs$p, cs$q)
    label <- sprintf("n=%d p=%d q=%d", cs$n, cs$p, cs$q)
    theta <- d$theta + 0.05  # away from any optimum: these are identities
    parts <- gof_parts(theta, d$y, d$X, d$Z)
    score <- drop(score_simplex(theta, d$y, d$X, d$Z))
    # Summation order differs from the compiled score's.
    expect_equal(rowSums(parts$delta), score, tolerance = 1e-12, label = label)

    # Read each H_i back out of compute_kvec(): with delta = 0, g = 0, A = 0,
    # S = I and B = e_k e_l', K_i = -2 [k == l] + H_i[l, k].
    m <- length(theta)
    w <- gof_hessian_weights(parts$deriv)
    H_sum <- matrix(0, m, m)
    for (k in seq_len(m)) for (l in seq_len(m)) {
      B <- matrix(0, m, m)
      B[k, l] <- 1
      K <- compute_kvec(matrix(0, m, cs$n), diag(m), B, matrix(0, m, m),
                        numeric(m), d$X, d$Z, w$w_xx1, w$w_xz1, w$w_xz2,
                        w$w_xx2, w$w_xz3, w$w_zz)
      H_sum[l, k] <- sum(K + 2 * (k == l))
    }
    numeric_hessian <- numeric_jacobian(
      function(th) drop(score_simplex(th, d$y, d$X, d$Z)), theta)
    # Central differences of the score: truncation error near 1e-9 relative.
    expect_equal(H_sum, numeric_hessian, tolerance = 1e-6, label = label)
    expect_equal(-H_sum / cs$n, parts$J, tolerance = 1e-12, label = label)
  }
})

test_that("the statistic matches a direct computation from its definition", {
  d <- gof_data(60, 4)
  fit <- optim_refit(d$X, d$Z)(d$y, d$theta)
  st <- gof_statistic(fit$theta, d$y, d$X, d$Z)
  parts <- gof_parts(fit$theta, d$y, d$X, d$Z)
  n <- length(d$y)
  m <- length(fit$theta)
  tau_at <- function(th) gof_parts(th, d$y, d$X, d$Z)$tau
  expect_equal(st$tau, sum(diag(solve(parts$J, parts$B))), tolerance = 1e-12)
  expect_equal(st$g, numeric_jacobian(tau_at, fit$theta, 1e-4), tolerance = 1e-6)

  # psi_i from its definition, with H_i built observation by observation.
  dv <- parts$deriv
  S <- parts$S
  psi <- vapply(seq_len(n), function(i) {
    x <- d$X[i, ]
    z <- d$Z[i, ]
    H <- rbind(cbind(dv$hess_eta_eta[i] * tcrossprod(x), dv$hess_eta_zeta[i] * tcrossprod(x, z)),
               cbind(dv$hess_eta_zeta[i] * tcrossprod(z, x), dv$hess_zeta_zeta[i] * tcrossprod(z)))
    delta <- parts$delta[, i]
    D <- -H - parts$J
    sum(st$g * (S %*% delta)) + (sum(delta * (S %*% delta)) - st$tau) -
      sum(diag(S %*% D %*% S %*% parts$B))
  }, numeric(1))
  # Matrix products in a different order: agreement to rounding.
  expect_equal(st$psi, psi, tolerance = 1e-10)
  expect_equal(st$se, sqrt(sum(psi^2)) / n, tolerance = 1e-10)
  expect_equal(st$z, (st$tau - m) / st$se)
  # At the optimum the influence values of a correct model sum to about 0.
  expect_lt(abs(mean(psi)), 10 * st$se)
})

test_that("the test returns a reproducible htest, with and without bootstrap", {
  d <- gof_data(80, 5)
  refit <- optim_refit(d$X, d$Z)
  theta <- refit(d$y, d$theta)$theta
  run <- function(nboot) gof_test_matrices(theta, d$y, d$X, d$Z, nboot, refit)
  set.seed(10)
  a <- run(19)
  set.seed(10)
  b <- run(19)
  expect_identical(a, b)
  expect_s3_class(a, "htest")
  expect_named(a$statistic, "T")
  expect_identical(a$parameter, c(m = 4L))
  expect_equal(unname(a$statistic), unname(a$estimate) - 4)
  expect_identical(a$nboot.failed, 0L)
  expect_length(a$boot.statistic, 19)
  expect_identical(a$p.value,
                   (1 + sum(abs(a$boot.statistic) >= abs(a$statistic))) / 20)
  expect_match(a$method, "bootstrap, 19 refits, 0 failed")
  expect_output(print(a), "T = ")

  asy <- run(0L)
  expect_identical(asy$p.value, 2 * pnorm(-abs(asy$z)))
  expect_identical(asy$p.value, a$p.value.asymptotic)
  expect_identical(asy$nboot.failed, 0L)
  expect_length(asy$boot.statistic, 0)
  expect_match(asy$method, "asymptotic")
})

test_that("failed refits are left out of the p-value and counted", {
  d <- gof_data(50, 6)
  theta <- optim_refit(d$X, d$Z)(d$y, d$theta)$theta
  calls <- 0
  flaky <- function(y, start) {
    calls <<- calls + 1
    switch(calls %% 3 + 1,
           optim_refit(d$X, d$Z)(y, start),
           stop("no convergence"),
           list(theta = start, converged = FALSE))
  }
  set.seed(11)
  res <- gof_test_matrices(theta, d$y, d$X, d$Z, 9L, flaky)
  expect_identical(res$nboot.failed, 6L)
  expect_length(res$boot.statistic, 3)
  expect_match(res$method, "9 refits, 6 failed")
  expect_identical(res$p.value,
                   (1 + sum(abs(res$boot.statistic) >= abs(res$statistic))) / 4)
})

test_that("gof_test() works on a fitted model and reports refits that fail", {
  set.seed(7)
  n <- 120
  dat <- data.frame(x = rnorm(n), z = rnorm(n))
  dat$y <- drop(rsimplex_draws(plogis(0.3 + 0.7 * dat$x), exp(0.2 + 0.4 * dat$z)))
  fit <- simplex_reg(y ~ x | z, data = dat)
  set.seed(1)
  a <- gof_test(fit, nboot = 9, progress = FALSE)
  set.seed(1)
  expect_identical(gof_test(fit, nboot = 9, progress = FALSE), a)
  expect_identical(a$nboot.failed, 0L)
  expect_identical(a$estimate,
                   c(tau = gof_statistic(unname(fit$theta), dat$y, cbind(1, dat$x),
                                         cbind(1, dat$z))$tau))
  expect_match(a$data.name, "simplex_reg")

  # One Newton step from the fitted coefficients never meets the tolerance.
  expect_warning(bad <- gof_test(fit, nboot = 4, newton_maxit = 1, progress = FALSE),
                 "every bootstrap refit failed")
  expect_identical(bad$nboot.failed, 4L)
  expect_identical(bad$p.value, NA_real_)
  expect_error(gof_test(fit, nboot = -1), "nboot")
})
