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

# A data frame with a simplex response for the formula interface.
gof_frame <- function(n, seed) {
  set.seed(seed)
  dat <- data.frame(x = rnorm(n), z = rnorm(n))
  dat$y <- drop(rsimplex_draws(plogis(0.3 + 0.7 * dat$x), exp(0.2 + 0.4 * dat$z)))
  dat
}

# The bootstrap test of a fit under a given seed.
seeded_test <- function(fit, seed, ...) {
  set.seed(seed)
  with_few_draws(gof_test(fit, progress = FALSE, ...))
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
})


test_that("a bootstrap refit gives the statistic of the maximum likelihood refit", {
  # Each refit stage against T at the estimate of a full fit, recomputed
  # from its definition; a probit mean with offsets runs the general path.
  d <- gof_data(80, 12, p = 3, q = 2)
  cases <- list(
    list(desc = simplex_model_description(), label = "logit/log"),
    list(desc = simplex_model_description("probit", "sqrt",
                                   offset = list(mean = rep(0.1, 80), dispersion = rep(0.5, 80))),
         label = "probit/sqrt with offsets"))
  for (cs in cases) {
    desc <- cs$desc
    fit_of <- function(y) simplex_reg_fit(d$X, y, d$Z, offset = desc$offset, link = desc$link,
                                          dispersion_link = desc$dispersion_link)
    fit <- fit_of(d$y)
    theta <- unname(fit$par)
    set.seed(13)
    y_star <- drop(rsimplex_draws(fit$fitted.values, fit$sigma2))
    full <- fit_of(y_star)
    expected <- gof_parts(unname(full$par), y_star, d$X, d$Z, desc)$tau - 5
    stages <- list(
      chord = list(fast = simplex_control(maxit = 0, tol = 1e-5), retried = 0),
      # one step ends neither the chord nor the Newton stage: the full fit
      full = list(fast = simplex_control(maxit = 0, newton_maxit = 1), retried = 1))
    for (st in names(stages)) {
      refit <- gof_refitter(theta, d$y, d$X, d$Z, desc, stages[[st]]$fast, simplex_control())
      res <- refit(y_star)
      expect_equal(res[1], expected, tolerance = 1e-8, label = paste(cs$label, st))
      expect_identical(res[2], stages[[st]]$retried, label = paste(cs$label, st))
    }
    # Newton from the fitted coefficients, its last derivative pass reused.
    nw <- simplex_newton(theta, y_star, d$X, d$Z, desc, simplex_control(maxit = 0, tol = 1e-6),
                         outer = TRUE)
    expect_false(is.null(nw$outer))
    expect_true(nw$converged)
    expect_equal(gof_refit_tau(nw$par, y_star, d$X, d$Z, desc, nw) - 5, expected,
                 tolerance = 1e-8, label = cs$label)
  }
  # Far from a maximum the refit statistic is refused.
  expect_identical(gof_refit_tau(theta + 0.1, d$y, d$X, d$Z, simplex_model_description()), NA_real_)
})

test_that("the test returns a reproducible htest, with and without bootstrap", {
  d <- gof_data(80, 5)
  desc <- simplex_model_description()
  fit <- simplex_reg_fit(d$X, d$y, d$Z)
  theta <- unname(fit$par)
  refit <- gof_refitter(theta, d$y, d$X, d$Z, desc, simplex_control(maxit = 0, tol = 1e-6),
                        simplex_control())
  run <- function(nboot, cores = 1L)
    gof_test_matrices(theta, d$y, d$X, d$Z, nboot, refit, fit$fitted.values, fit$sigma2,
                      cores = cores)
  set.seed(10)
  a <- run(19)
  set.seed(10)
  expect_identical(run(19), a)
  expect_s3_class(a, "htest")
  expect_named(a$statistic, "T")
  expect_identical(a$parameter, c(m = 4L))
  expect_equal(unname(a$statistic), unname(a$estimate) - 4)
  expect_identical(c(a$nboot.failed, a$nboot.retried), c(0L, 0L))
  expect_length(a$boot.statistic, 19)
  expect_identical(a$p.value,
                   (1 + sum(abs(a$boot.statistic) >= abs(a$statistic))) / 20)
  expect_match(a$method, "bootstrap, 19 refits)", fixed = TRUE)
  expect_output(print(a), "T = ")

  asy <- run(0L)
  expect_identical(asy$p.value, 2 * pnorm(-abs(asy$z)))
  expect_identical(asy$p.value, a$p.value.asymptotic)
  expect_identical(asy$nboot.failed, 0L)
  expect_length(asy$boot.statistic, 0)
  expect_match(asy$method, "asymptotic")
})

test_that("failed refits are left out of the p-value, counted, printed and warned about", {
  d <- gof_data(50, 6)
  fit <- simplex_reg_fit(d$X, d$y, d$Z)
  good <- gof_refitter(unname(fit$par), d$y, d$X, d$Z, simplex_model_description(),
                       simplex_control(maxit = 0, tol = 1e-6), simplex_control())
  calls <- 0
  flaky <- function(y) {
    calls <<- calls + 1
    switch(calls %% 3 + 1, good(y), stop("no convergence"), c(NA_real_, 1))
  }
  set.seed(11)
  expect_warning(res <- gof_test_matrices(unname(fit$par), d$y, d$X, d$Z, 9L, flaky,
                                          fit$fitted.values, fit$sigma2),
                 "6 of 9 bootstrap refits failed")
  expect_identical(res$nboot.failed, 6L)
  expect_identical(res$nboot.retried, 3L)
  expect_length(res$boot.statistic, 3)
  expect_output(print(res), "9 refits, 6 failed")
  expect_identical(res$p.value,
                   (1 + sum(abs(res$boot.statistic) >= abs(res$statistic))) / 4)
  # One failure in 20 is not more than 5%: counted and printed, no warning.
  calls <- 0
  one_bad <- function(y) {
    calls <<- calls + 1
    if (calls == 3) c(NA_real_, 0) else good(y)
  }
  expect_no_warning(res <- gof_test_matrices(unname(fit$par), d$y, d$X, d$Z, 20L, one_bad,
                                             fit$fitted.values, fit$sigma2))
  expect_output(print(res), "20 refits, 1 failed")
})

test_that("gof_test() names any argument it does not know; refit settings go in control", {
  fit <- simplex_reg(y ~ x | z, data = gof_frame(60, 7))
  cases <- list(
    list(args = list(method = "asymptotic"),
         msg = "unknown argument to gof_test\\(\\): method; settings of simplex_control\\(\\) for the refits go in 'control"),
    list(args = list(nbot = 99), msg = "unknown argument to gof_test\\(\\): nbot$"),
    list(args = list(progres = FALSE), msg = "unknown argument to gof_test\\(\\): progres$"),
    list(args = list(nboot = 5, ndeps = 1e-3, foo = 1),
         msg = "unknown arguments to gof_test\\(\\): ndeps, foo$"),
    list(args = list(nboot = 5, newton_maxit = 1), msg = "newton_maxit; settings of simplex_control"),
    list(args = list(nboot = 5, 1e-6), msg = "gof_test\\(\\): <unnamed argument 1>"),
    list(args = list(control = list(start = c(0, 0, 0, 0))), msg = "'start' cannot be set"),
    list(args = list(control = simplex_control(start = c(0, 0, 0, 0))), msg = "'start' cannot be set"),
    list(args = list(control = list(1e-6)), msg = "'control' takes settings of simplex_control\\(\\) by name only"),
    list(args = list(control = list(foo = 1)), msg = "invalid 'control' for the refits: unknown control setting\\(s\\): foo"),
    list(args = list(control = list(method = "asymptotic")), msg = "invalid 'control' for the refits: 'arg' should be one of"),
    list(args = list(control = list(tol = -1)), msg = "invalid 'control' for the refits: 'tol' must be"),
    list(args = list(control = 1e-6), msg = "'control' must be a list"),
    list(args = list(cores = 0), msg = "'cores' must be a single positive whole number"))
  for (cs in cases)
    expect_error(do.call(gof_test, c(list(fit), cs$args)), cs$msg, label = names(cs$args)[1])
  expect_error(gof_test(lm(y ~ x, data = gof_frame(20, 1))), "'fit' must be a model fitted by simplex_reg")
})

test_that("nboot is 0 or a whole number of refits up to a limit, checked before any work", {
  fit <- simplex_reg(y ~ x | z, data = gof_frame(60, 7))
  whole <- "'nboot' must be a single whole number: 0 for the asymptotic p-value alone"
  too_many <- "more refits than gof_test\\(\\) runs \\(at most 10,000,000\\)"
  cases <- list(list(nboot = -1, msg = whole), list(nboot = 2.5, msg = whole),
                list(nboot = NA, msg = whole), list(nboot = NA_real_, msg = whole),
                list(nboot = Inf, msg = whole), list(nboot = "9", msg = whole),
                list(nboot = c(9, 9), msg = whole), list(nboot = numeric(0), msg = whole),
                list(nboot = 2^31, msg = too_many), list(nboot = 1e9, msg = too_many),
                list(nboot = 1e7 + 1, msg = too_many))
  for (cs in cases)
    expect_error(gof_test(fit, nboot = cs$nboot, progress = FALSE), cs$msg,
                 label = deparse(cs$nboot))
  expect_identical(gof_check_nboot(1e7), 10000000L)
  expect_identical(gof_check_nboot(0), 0L)
})

test_that("refit settings as a list and as a simplex_control() object run the same refits", {
  fit <- simplex_reg(y ~ x | z, data = gof_frame(60, 8))
  a <- seeded_test(fit, 3, nboot = 3, control = list(tol = 1e-6, newton_maxit = 20))
  b <- seeded_test(fit, 3, nboot = 3, control = simplex_control(tol = 1e-6, newton_maxit = 20))
  expect_identical(a, b)
})

test_that("gof_test() on a fitted model: reproducible across cores, user generator kept", {
  dat <- gof_frame(120, 7)
  fit <- simplex_reg(y ~ x | z, data = dat)
  old_kind <- RNGkind()
  a <- seeded_test(fit, 1, nboot = 9)
  expect_identical(RNGkind(), old_kind)
  # One number is drawn from the user's generator, no more.
  set.seed(1)
  with_few_draws(gof_test(fit, nboot = 3, progress = FALSE))
  after_test <- runif(1)
  set.seed(1)
  invisible(sample.int(.Machine$integer.max, 1L))
  expect_identical(after_test, runif(1))

  expect_identical(seeded_test(fit, 1, nboot = 9), a)
  expect_false(identical(seeded_test(fit, 2, nboot = 9)$boot.statistic, a$boot.statistic))
  expect_identical(a$nboot.failed, 0L)
  expect_identical(a$estimate,
                   c(tau = gof_statistic(unname(fit$par), dat$y, cbind(1, dat$x),
                                         cbind(1, dat$z))$tau))
  expect_match(a$data.name, "simplex_reg")
  skip_on_os("windows")
  two <- seeded_test(fit, 1, nboot = 9, cores = 2)
  expect_identical(seeded_test(fit, 1, nboot = 9, cores = 2), two)
  expect_identical(two$boot.statistic, a$boot.statistic)
  expect_identical(two$p.value, a$p.value)
  expect_identical(two$boot.statistic2, a$boot.statistic2)
  expect_identical(two$p.value.asymptotic, a$p.value.asymptotic)
})

test_that("refits that fail at every stage are reported", {
  fit <- simplex_reg(y ~ x | z, data = gof_frame(60, 8))
  # One Newton step without the quasi-Newton stage converges from nowhere.
  expect_warning(bad <- seeded_test(fit, 3, nboot = 4,
                                          control = list(newton_maxit = 1, maxit = 0)),
                 "every bootstrap refit failed")
  expect_identical(bad$nboot.failed, 4L)
  expect_identical(bad$nboot.retried, 4L)
  expect_identical(bad$p.value, NA_real_)
  expect_output(print(bad), "4 refits, 4 failed")
})

test_that("the retried count includes second-level refits that needed the full fit", {
  d <- gof_data(80, 23)
  fit <- simplex_reg_fit(d$X, d$y, d$Z)
  theta <- unname(fit$par)
  desc <- simplex_model_description()
  # One step ends neither the chord nor the Newton stage, so every refit,
  # at either level, ends in the full fit: two per draw.
  refit <- gof_refitter(theta, d$y, d$X, d$Z, desc, simplex_control(maxit = 0, newton_maxit = 1),
                        simplex_control(), second_level = TRUE)
  set.seed(24)
  res <- gof_test_matrices(theta, d$y, d$X, d$Z, 5L, refit, fit$fitted.values, fit$sigma2,
                           desc = desc, second_level = TRUE)
  expect_identical(c(res$nboot.failed, res$nboot.failed2), c(0L, 0L))
  expect_identical(res$nboot.retried, 10L)
  # Scripted stages: the first-level refits of draws 2 and 4 and every
  # second-level refit need the full fit; the first-level refit of draw 3
  # fails after the full fit, so it has no second level. 3 + 4 retried.
  draw <- 0
  scripted <- function(y, start) {
    second <- !identical(start, theta)
    if (!second) draw <<- draw + 1
    if (!second && draw == 3) return(list(T = NA_real_, retried = 1))
    list(T = mean(y), retried = if (second || draw %in% c(2, 4)) 1 else 0, theta = theta + 0.01)
  }
  two_level <- gof_two_level_refit(scripted, theta,
                                   function(th) list(mu = fit$fitted.values, sigma2 = fit$sigma2))
  set.seed(25)
  res <- suppressWarnings(gof_test_matrices(theta, d$y, d$X, d$Z, 5L, two_level,
                                            fit$fitted.values, fit$sigma2, second_level = TRUE))
  expect_identical(res$nboot.failed, 1L)
  expect_identical(res$nboot.retried, 7L)
})

test_that("integer weights test the data with rows replicated; other weights are refused", {
  dat <- gof_frame(40, 9)
  dat$w <- rep(c(0, 1, 2, 3), 10)
  weighted <- simplex_reg(y ~ x | z, data = dat, weights = w)
  replicated <- simplex_reg(y ~ x | z, data = dat[rep(seq_len(40), dat$w), ])
  a <- seeded_test(weighted, 4, nboot = 9)
  b <- seeded_test(replicated, 4, nboot = 9)
  expect_equal(a$statistic, b$statistic, tolerance = 1e-10)
  expect_equal(a$se, b$se, tolerance = 1e-8)
  expect_identical(a$p.value, b$p.value)
  expect_equal(a$boot.statistic, b$boot.statistic, tolerance = 1e-7)
  dat$w <- dat$w + 0.5
  expect_error(gof_test(simplex_reg(y ~ x | z, data = dat, weights = w), nboot = 0),
               "integer case weights")
})

test_that("links, offsets and what the fit keeps are honoured", {
  dat <- gof_frame(80, 10)
  dat$off <- rep(c(-0.2, 0.2), 40)
  fit <- simplex_reg(y ~ x | z, data = dat, offset = off, link = "probit",
                     dispersion_link = "sqrt")
  res <- seeded_test(fit, 5, nboot = 9)
  desc <- simplex_model_description("probit", "sqrt", offset = list(mean = dat$off))
  expect_equal(unname(res$estimate),
               gof_statistic(unname(fit$par), dat$y, cbind(1, dat$x), cbind(1, dat$z),
                             desc)$tau, tolerance = 1e-12)
  expect_identical(res$nboot.failed, 0L)
  expect_length(res$boot.statistic, 9)

  # x = TRUE: the design matrices come from the fit, not the data.
  kept <- simplex_reg(y ~ x | z, data = dat, x = TRUE)
  plain <- simplex_reg(y ~ x | z, data = dat)
  ref <- seeded_test(plain, 6, nboot = 5)
  for (f in c("kept", "plain")) {
    obj <- get(f)
    obj$model <- NULL
    obj$call$data <- quote(no_such_data)
    obj$terms$full <- stats::terms(y ~ x + z, data = no_such_data <- NULL)
    if (f == "kept") {
      expect_identical(seeded_test(obj, 6, nboot = 5)$p.value, ref$p.value)
    } else {
      expect_error(seeded_test(obj, 6, nboot = 5), "object '[xyz]' not found")
    }
  }
  # y = FALSE: the response is read from the model frame.
  no_y <- simplex_reg(y ~ x | z, data = dat, y = FALSE)
  expect_null(no_y$y)
  got <- seeded_test(no_y, 6, nboot = 5)
  expect_identical(got[c("statistic", "p.value", "boot.statistic")],
                   ref[c("statistic", "p.value", "boot.statistic")])
  no_y$model <- NULL
  no_y$call$data <- quote(no_such_data)
  expect_error(gof_test(no_y, nboot = 0), "y = TRUE")
})

test_that("the bootstrap p-value counts |T*| >= |T| over the refits that succeeded", {
  # Scripted T*, as multiples of |T|, worked by hand: a tie counts, a sign
  # does not matter, and failed refits leave both counts.
  d <- gof_data(50, 6)
  fit <- simplex_reg_fit(d$X, d$y, d$Z)
  theta <- unname(fit$par)
  size <- abs(gof_statistic(theta, d$y, d$X, d$Z)$T)
  cases <- list(
    list(multiples = c(-2, 0.5, 1, 1.5, -0.99, 3), p = 5 / 7, failed = 0L),
    list(multiples = c(NA, -2, 0.5, NA, 1, -1), p = 4 / 5, failed = 2L),
    list(multiples = c(0.1, -0.2, 0.999), p = 1 / 4, failed = 0L))
  for (cs in cases) {
    calls <- 0
    scripted <- function(y) {
      calls <<- calls + 1
      c(cs$multiples[calls] * size, 0)
    }
    res <- suppressWarnings(gof_test_matrices(theta, d$y, d$X, d$Z, length(cs$multiples),
                                              scripted, fit$fitted.values, fit$sigma2))
    label <- paste(cs$multiples, collapse = " ")
    expect_equal(res$p.value, cs$p, tolerance = 1e-15, label = label)
    expect_identical(res$nboot.failed, cs$failed, label = label)
  }
})

test_that("refit b draws from the b-th L'Ecuyer stream after one draw from the user's seed", {
  # The streams rebuilt here by hand; T* is the mean of the draw, which
  # shows which draw a refit got. The same for any number of processes,
  # however the refits are split among them.
  d <- gof_data(30, 14)
  fit <- simplex_reg_fit(d$X, d$y, d$Z)
  mean_of_draw <- function(y) c(mean(y), 0)
  by_hand <- function(seed, nboot) {
    old_kind <- RNGkind()
    on.exit(RNGkind(old_kind[1], old_kind[2], old_kind[3]))
    set.seed(seed)
    first <- sample.int(.Machine$integer.max, 1L)
    RNGkind("L'Ecuyer-CMRG")
    set.seed(first)
    stream <- .Random.seed
    vapply(seq_len(nboot), function(b) {
      if (b > 1L) stream <<- parallel::nextRNGStream(stream)
      assign(".Random.seed", stream, envir = globalenv())
      mean(rsimplex_draws(fit$fitted.values, fit$sigma2))
    }, numeric(1))
  }
  cases <- expand.grid(nboot = c(1L, 2L, 7L), cores = c(1L, 2L))
  if (.Platform$OS.type == "windows") cases <- cases[cases$cores == 1L, ]
  for (i in seq_len(nrow(cases))) {
    nboot <- cases$nboot[i]
    expected <- by_hand(20 + nboot, nboot)
    set.seed(20 + nboot)
    got <- gof_bootstrap(nboot, fit$fitted.values, fit$sigma2, mean_of_draw,
                         cases$cores[i], FALSE, fork_seconds = 0)
    expect_identical(got[, 1], expected,
                     label = sprintf("nboot %d, cores %d", nboot, cases$cores[i]))
  }
})

test_that("streams are built as the refits need them, not all before the first", {
  d <- gof_data(20, 15)
  fit <- simplex_reg_fit(d$X, d$y, d$Z)
  streams_built <- 0
  counting <- function(stream) {
    streams_built <<- streams_built + 1
    parallel::nextRNGStream(stream)
  }
  built_at_refit <- NULL
  stop_at_third <- function(y) {
    built_at_refit <<- c(built_at_refit, streams_built)
    if (length(built_at_refit) == 3L)
      stop(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
    c(0, 0)
  }
  outcome <- with_package_bindings(list(gof_next_stream = counting), tryCatch(
    gof_bootstrap(gof_max_nboot, fit$fitted.values, fit$sigma2, stop_at_third, 1L, FALSE),
    interrupt = function(e) "interrupted"))
  expect_identical(outcome, "interrupted")
  expect_identical(built_at_refit, c(0, 1, 2))
})

test_that("a time limit or an interrupt in any refit stage stops the test; errors are failed refits", {
  d <- gof_data(50, 16)
  fit <- simplex_reg_fit(d$X, d$y, d$Z)
  theta <- unname(fit$par)
  desc <- simplex_model_description()
  set.seed(17)
  y_star <- drop(rsimplex_draws(fit$fitted.values, fit$sigma2))
  on.exit(setTimeLimit(), add = TRUE)
  stops <- list(
    "time limit" = list(
      fn = function(...) {
        setTimeLimit(elapsed = 0.2, transient = TRUE)
        repeat NULL
      },
      catch = function(code) tryCatch(code, error = function(e) conditionMessage(e)),
      outcome = gettext("reached elapsed time limit", domain = "R")),
    "interrupt" = list(
      fn = function(...)
        stop(structure(class = c("interrupt", "condition"), list(message = "", call = NULL))),
      catch = function(code) tryCatch(code, interrupt = function(e) "interrupted"),
      outcome = "interrupted"))
  # Where the stop comes: the refit called by the bootstrap loop, the Newton
  # stage after a chord stage cut short, the full fit after a failed Newton
  # stage, and the quasi-Newton fallback inside the full fit.
  places <- list(
    "bootstrap loop" = function(stop_fn) gof_test_matrices(
      theta, d$y, d$X, d$Z, 5L, stop_fn, fit$fitted.values, fit$sigma2),
    "Newton stage" = function(stop_fn) with_package_bindings(
      list(simplex_newton = stop_fn),
      gof_refitter(theta, d$y, d$X, d$Z, desc, simplex_control(maxit = 0, newton_maxit = 1),
                   simplex_control())(y_star)),
    "full fit" = function(stop_fn) with_package_bindings(
      list(simplex_newton = function(...) list(converged = FALSE), simplex_reg_fit = stop_fn),
      gof_refitter(theta, d$y, d$X, d$Z, desc, simplex_control(maxit = 0, newton_maxit = 1),
                   simplex_control())(y_star)),
    "quasi-Newton" = function(stop_fn) with_package_bindings(
      list(simplex_loglik = stop_fn),
      simplex_quasi_newton(theta, y_star, d$X, d$Z, desc, simplex_control())))
  for (st in names(stops)) for (pl in names(places)) {
    got <- stops[[st]]$catch(places[[pl]](stops[[st]]$fn))
    expect_identical(got, stops[[st]]$outcome, label = paste(st, "in the", pl))
    setTimeLimit()
  }
  if (.Platform$OS.type != "windows") {
    # in a forked process, whose error comes back to this one
    this_process <- Sys.getpid()
    in_fork <- function(y) if (Sys.getpid() == this_process) c(0, 0) else stops[["time limit"]]$fn()
    got <- stops[["time limit"]]$catch(gof_bootstrap(
      5L, fit$fitted.values, fit$sigma2, in_fork, 2L, FALSE, fork_seconds = 0))
    expect_identical(got, stops[["time limit"]]$outcome, label = "time limit in a forked process")
  }
  # An ordinary error is a failed refit, at each of these places.
  failing <- function(...) stop("no convergence")
  expect_warning(res <- places[["bootstrap loop"]](failing), "every bootstrap refit failed")
  expect_identical(res$nboot.failed, 5L)
  # (the full fit that follows meets the failing Newton stage too)
  expect_identical(places[["Newton stage"]](function(...) stop("singular"))[2], 1)
  expect_identical(places[["full fit"]](failing), c(NA_real_, 1))
  expect_match(places[["quasi-Newton"]](failing)$message, "no convergence")
})

test_that("integer weights with offsets test the replicated rows with their offsets repeated", {
  dat <- gof_frame(40, 9)
  dat$w <- rep(c(0, 1, 2, 3), 10)
  dat$off_mean <- rep(c(-0.3, 0.1, 0.4, 0.2, -0.1), 8)
  dat$off_disp <- rep(c(0.5, -0.4, 0.2, 0), 10)
  replicated_data <- dat[rep(seq_len(40), dat$w), ]
  cases <- list(
    list(label = "mean offset", formula = y ~ x | z, offset = quote(off_mean)),
    list(label = "dispersion offset", formula = y ~ x | z + offset(off_disp), offset = NULL),
    list(label = "both offsets", formula = y ~ x + offset(off_mean) | z + offset(off_disp),
         offset = NULL))
  for (cs in cases) {
    weighted <- eval(bquote(simplex_reg(.(cs$formula), data = dat, weights = w,
                                        offset = .(cs$offset))))
    replicated <- eval(bquote(simplex_reg(.(cs$formula), data = replicated_data,
                                          offset = .(cs$offset))))
    a <- seeded_test(weighted, 4, nboot = 5)
    b <- seeded_test(replicated, 4, nboot = 5)
    expect_equal(a$statistic, b$statistic, tolerance = 1e-8, label = cs$label)
    expect_identical(a$p.value, b$p.value, label = cs$label)
    expect_equal(a$boot.statistic, b$boot.statistic, tolerance = 1e-7, label = cs$label)
  }
})

test_that("the test of a bias-corrected or bias-reduced fit is that of the ML fit of its data", {
  # T belongs to the ML estimate, fitted here independently; the refits
  # start there and draw from the fit's own means and dispersions.
  dat <- gof_frame(40, 18)
  X <- cbind(1, dat$x)
  Z <- cbind(1, dat$z)
  ml <- simplex_reg(y ~ x | z, data = dat)
  ml_theta <- unname(ml$par)
  ml_test <- gof_test(ml, nboot = 0)
  refit <- gof_refitter(ml_theta, dat$y, X, Z, simplex_model_description(),
                        simplex_control(maxit = 0, tol = 1e-5), simplex_control(),
                        second_level = TRUE)
  for (type in c("BC", "BR")) {
    fit <- simplex_reg(y ~ x | z, data = dat, type = type)
    got <- seeded_test(fit, 19, nboot = 9)
    expect_equal(got$statistic, ml_test$statistic, tolerance = 1e-8, label = type)
    expect_equal(got$se.influence, ml_test$se.influence, tolerance = 1e-6, label = type)
    set.seed(19)
    from_ml <- gof_test_matrices(ml_theta, dat$y, X, Z, 9L, refit, fit$fitted.values, fit$sigma2,
                                 second_level = TRUE)
    expect_identical(got$p.value, from_ml$p.value, label = type)
    expect_equal(got$boot.statistic, from_ml$boot.statistic, tolerance = 1e-7, label = type)
    expect_equal(got$boot.statistic2, from_ml$boot.statistic2, tolerance = 1e-7, label = type)
  }
})

test_that("forked refits run while this process computes the statistic, and stop with it", {
  skip_on_os("windows")
  d <- gof_data(30, 19)
  fit <- simplex_reg_fit(d$X, d$y, d$Z)
  mean_of_draw <- function(y) c(mean(y), 0)
  set.seed(21)
  serial <- gof_bootstrap(12L, fit$fitted.values, fit$sigma2, mean_of_draw, 1L, FALSE,
                          meanwhile = function() "statistic")
  set.seed(21)
  forked <- gof_bootstrap(12L, fit$fitted.values, fit$sigma2, mean_of_draw, 2L, FALSE,
                          meanwhile = function() "statistic", head_start = 4, fork_seconds = 0)
  # Refits that would take less time than forking run here: the same again.
  set.seed(21)
  expect_identical(gof_bootstrap(12L, fit$fitted.values, fit$sigma2, mean_of_draw, 2L, FALSE,
                                 meanwhile = function() "statistic", fork_seconds = Inf),
                   serial)
  expect_identical(forked, serial)
  expect_identical(attr(forked, "meanwhile"), "statistic")
  # This process fails while the others run: they are stopped and collected,
  # quietly, whether they are still running or have finished.
  this_process <- Sys.getpid()
  endless <- function(y) if (Sys.getpid() == this_process) c(mean(y), 0) else repeat NULL
  for (refit in list(mean_of_draw, endless)) {
    expect_warning(expect_error(
      gof_bootstrap(50L, fit$fitted.values, fit$sigma2, refit, 2L, FALSE,
                    meanwhile = function() stop("singular information"), fork_seconds = 0),
      "^singular information$"), NA)
    expect_null(parallel::mccollect())
  }
})

test_that("this process takes fewer refits by its head start; the others share the rest", {
  cases <- list(list(nboot = 199, cores = 4, head = 6, shares = c(45, 52, 51, 51)),
                list(nboot = 9, cores = 2, head = 4, shares = c(2, 7)),
                list(nboot = 2, cores = 2, head = 6, shares = c(0, 2)),
                list(nboot = 7, cores = 3, head = 0, shares = c(2, 3, 2)),
                list(nboot = 5, cores = 5, head = 0, shares = c(1, 1, 1, 1, 1)))
  for (cs in cases)
    expect_identical(gof_shares(cs$nboot, cs$cores, cs$head), as.integer(cs$shares),
                     label = paste(cs$nboot, cs$cores, cs$head))
})

test_that("a draw with a value outside (0, 1) is a failed refit and never reaches the refit", {
  cases <- list(list(mu = c(NaN, 0.5), sigma2 = c(1, 1)),
                list(mu = c(0.5, 0.5), sigma2 = c(1, NA)),
                list(mu = c(0.3, 0.5), sigma2 = c(1, 2)))
  for (cs in cases) {
    reached <- 0
    counting <- function(y) {
      reached <<- reached + 1
      c(mean(y), 0)
    }
    set.seed(22)
    res <- gof_bootstrap(3L, cs$mu, cs$sigma2, counting, 1L, FALSE)
    ok <- all(is.finite(cs$mu + cs$sigma2))
    label <- paste(cs$mu, cs$sigma2, collapse = " ")
    expect_identical(is.na(res[, 1]), rep(!ok, 3), label = label)
    expect_identical(reached, if (ok) 3 else 0, label = label)
  }
})
