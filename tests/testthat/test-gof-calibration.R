# The calibrated p-values of the information-matrix test: the fast double
# bootstrap and the normal approximation with T's moments from the refits.

# A data frame with a simplex response for the formula interface.
calibration_frame <- function(n, seed) {
  set.seed(seed)
  dat <- data.frame(x = rnorm(n), z = rnorm(n))
  dat$y <- drop(rsimplex_draws(plogis(0.3 + 0.7 * dat$x), exp(0.2 + 0.4 * dat$z)))
  dat
}

# The equal-tailed single-level bootstrap p-value.
equal_tailed <- function(T, boot) {
  B <- length(boot)
  min(1, 2 * min((1 + sum(boot >= T)) / (1 + B), (1 + sum(boot <= T)) / (1 + B)))
}

test_that("the fast double bootstrap p-value follows its definition and its identities", {
  set.seed(31)
  cases <- list(
    list(T = 0.4, boot = rnorm(199), boot2 = rnorm(199, -0.5), label = "T** shifted down"),
    list(T = -2.2, boot = rnorm(99), boot2 = rnorm(99, 0.3, 2), label = "lower tail, T** wider"),
    list(T = 1.1, boot = rnorm(50), boot2 = rnorm(37), label = "fewer T** than T*"),
    list(T = 9, boot = rnorm(19), boot2 = rnorm(19), label = "T beyond every T*"),
    list(T = -9, boot = rnorm(19), boot2 = rnorm(19, 3), label = "T below every T*"))
  for (cs in cases) {
    B <- length(cs$boot)
    B2 <- length(cs$boot2)
    # by hand: the T** value with the first-level tail fraction, in each tail
    k_up <- ceiling(sum(cs$boot >= cs$T) * B2 / B)
    k_low <- ceiling(sum(cs$boot <= cs$T) * B2 / B)
    q_up <- if (k_up == 0) Inf else sort(cs$boot2, decreasing = TRUE)[k_up]
    q_low <- if (k_low == 0) -Inf else sort(cs$boot2)[k_low]
    by_hand <- min(1, 2 * min((1 + sum(cs$boot >= q_up)) / (1 + B),
                              (1 + sum(cs$boot <= q_low)) / (1 + B)))
    p <- gof_fdb_pvalue(cs$T, cs$boot, cs$boot2)
    expect_identical(p, by_hand, label = cs$label)
    # the tails mirror each other
    expect_identical(gof_fdb_pvalue(-cs$T, -cs$boot, -cs$boot2), p, label = cs$label)
    # only ranks count: an increasing transformation changes nothing
    expect_identical(gof_fdb_pvalue(exp(cs$T), exp(cs$boot), exp(cs$boot2)), p, label = cs$label)
    # a second level that reproduces the first gives the single-level p-value
    expect_identical(gof_fdb_pvalue(cs$T, cs$boot, cs$boot), equal_tailed(cs$T, cs$boot),
                     label = cs$label)
  }
  expect_identical(gof_fdb_pvalue(9, 1:19 / 10, 1:19 / 10), 2 / 20)
})

test_that("each refit pair is the maximum likelihood refit of draws from its own stream", {
  dat <- calibration_frame(60, 21)
  fit <- simplex_reg(y ~ x | z, data = dat)
  set.seed(3)
  res <- gof_test(fit, nboot = 3, progress = FALSE)
  # Rebuild the streams: one number from the user's generator seeds the
  # first, and each refit's stream is the next one.
  user_kind <- RNGkind()
  set.seed(3)
  seed <- sample.int(.Machine$integer.max, 1L)
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  stream <- .Random.seed
  X <- cbind(1, dat$x)
  Z <- cbind(1, dat$z)
  refit <- function(y) {
    f <- simplex_reg_fit(X, y, Z)
    list(T = gof_parts(unname(f$theta), y, X, Z)$tau - 4, mu = f$fitted.values, sigma2 = f$sigma2)
  }
  for (b in 1:3) {
    assign(".Random.seed", stream, envir = globalenv())
    first <- refit(drop(rsimplex_draws(fit$fitted.values, fit$sigma2)))
    # the second-level response is drawn from the first refit's estimate,
    # from the same stream right after the first-level one
    second <- refit(drop(rsimplex_draws(first$mu, first$sigma2)))
    expect_equal(c(res$boot.statistic[b], res$boot.statistic2[b]), c(first$T, second$T),
                 tolerance = 1e-5, label = paste("refit pair", b))
    stream <- parallel::nextRNGStream(stream)
  }
  RNGkind(user_kind[1], user_kind[2], user_kind[3])
  expect_identical(res$p.value, gof_fdb_pvalue(unname(res$statistic), res$boot.statistic,
                                               res$boot.statistic2))
  expect_match(res$method, "(fast double bootstrap, 3 + 3 refits)", fixed = TRUE)
})

test_that("the normal approximation takes T's mean and spread from the refit pairs", {
  fit <- simplex_reg(y ~ x | z, data = calibration_frame(50, 22))
  set.seed(4)
  many <- gof_test(fit, nboot = 100, progress = FALSE)
  set.seed(4)
  alone <- gof_test(fit, nboot = 0)
  # without a bootstrap, the pairs are those of the first refits' streams
  k <- gof_normal_pairs
  expect_identical(alone$boot.statistic, many$boot.statistic[seq_len(k)])
  expect_identical(alone$boot.statistic2, many$boot.statistic2[seq_len(k)])
  expect_identical(alone$p.value, alone$p.value.asymptotic)
  expect_match(alone$method, sprintf("normal approximation, mean and variance of T from %d \\+ %d refits", k, k))
  for (res in list(many, alone)) {
    T <- unname(res$statistic)
    a <- res$boot.statistic
    b <- res$boot.statistic2
    expect_equal(res$null.mean, 2 * mean(a) - mean(b), tolerance = 1e-12)
    expect_equal(res$se, sd(a)^2 / sd(b), tolerance = 1e-12)
    expect_equal(res$z, (T - res$null.mean) / sqrt(res$se^2 + var(2 * a - b) / length(a)),
                 tolerance = 1e-12)
    expect_identical(res$p.value.asymptotic, 2 * pnorm(-abs(res$z)))
  }
  # Pairs whose second refit failed are left out of the moments.
  expect_identical(gof_normal_reference(1, c(0, 1, 2, 3), c(0, NA, 1, 2)),
                   gof_normal_reference(1, c(0, 2, 3), c(0, 1, 2)))
  expect_true(is.na(gof_normal_reference(1, c(0, 1), c(0, 1))$z))
})

test_that("failed second-level refits are left out, counted, printed and warned about", {
  set.seed(23)
  n <- 50
  X <- cbind(1, rnorm(n))
  Z <- cbind(1, rnorm(n))
  y <- drop(rsimplex_draws(plogis(drop(X %*% c(0.3, 0.7))), exp(drop(Z %*% c(0.2, 0.4)))))
  fit <- simplex_reg_fit(X, y, Z)
  theta <- unname(fit$theta)
  good <- gof_refitter(theta, y, X, Z, simplex_model_description(),
                       simplex_control(maxit = 0, tol = 1e-5), simplex_control(),
                       second_level = TRUE)
  calls <- 0
  second_fails <- function(y_star) {
    calls <<- calls + 1
    res <- good(y_star)
    if (calls %% 2 == 0) res[3] <- NA_real_
    res
  }
  expect_warning(res <- gof_test_matrices(theta, y, X, Z, 10L, second_fails, fit$fitted.values,
                                          fit$sigma2, second_level = TRUE),
                 "5 of 10 second-level refits failed")
  expect_identical(c(res$nboot.failed, res$nboot.failed2), c(0L, 5L))
  expect_length(res$boot.statistic2, 10)
  expect_match(res$method, "10 + 10 refits, 5 failed at the second level", fixed = TRUE)
  ok <- is.finite(res$boot.statistic2)
  expect_identical(res$p.value, gof_fdb_pvalue(unname(res$statistic), res$boot.statistic,
                                               res$boot.statistic2[ok]))
  calls <- 0
  never_second <- function(y_star) c(good(y_star)[1:2], NA_real_)
  expect_warning(none <- gof_test_matrices(theta, y, X, Z, 4L, never_second, fit$fitted.values,
                                           fit$sigma2, second_level = TRUE),
                 "every bootstrap refit failed at the second level")
  expect_identical(none$p.value, NA_real_)
})

test_that("the normal approximation says when too few refit pairs succeed", {
  fit <- simplex_reg(y ~ x | z, data = calibration_frame(40, 24))
  set.seed(5)
  # One Newton step without the quasi-Newton stage converges from nowhere.
  expect_warning(res <- gof_test(fit, nboot = 0, control = list(newton_maxit = 1, maxit = 0)),
                 sprintf("only 0 of %d refit pairs succeeded", gof_normal_pairs))
  expect_identical(res$p.value, NA_real_)
})

test_that("refit pairs are the same in one process and in forked ones", {
  skip_on_os("windows")
  set.seed(25)
  n <- 40
  X <- cbind(1, rnorm(n))
  Z <- cbind(1, rnorm(n))
  y <- drop(rsimplex_draws(plogis(drop(X %*% c(0.3, 0.7))), exp(drop(Z %*% c(0.2, 0.4)))))
  fit <- simplex_reg_fit(X, y, Z)
  refit <- gof_refitter(unname(fit$theta), y, X, Z, simplex_model_description(),
                        simplex_control(maxit = 0, tol = 1e-5), simplex_control(),
                        second_level = TRUE)
  pairs <- lapply(1:2, function(cores) {
    set.seed(26)
    gof_bootstrap(7L, fit$fitted.values, fit$sigma2, refit, cores, FALSE, fork_seconds = 0,
                  failed = c(NA_real_, 0, NA_real_))
  })
  expect_identical(dim(pairs[[1]]), c(7L, 3L))
  expect_true(all(is.finite(pairs[[1]][, 3])))
  expect_identical(pairs[[2]][, 1:3], pairs[[1]][, 1:3])
})
