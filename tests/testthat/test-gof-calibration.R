# The calibrated p-values of the information-matrix test: the bootstrap
# p-value corrected by the second level (the default), the fast double
# bootstrap, and the normal approximation with T's moments from the refits.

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
    list(T = -9, boot = rnorm(19), boot2 = rnorm(19, 3), label = "T below every T*"),
    # three of ten second refits failed: the upper fraction is 3 / 10 of the
    # ten T*, the 3rd largest of the seven T** (8.5) with two T* above it,
    # p = 2 (1 + 2) / 11 (3 / 11 of them would take the 2nd largest)
    list(T = 7.5, boot = 1:10, boot2 = c(1.5, 3.5, 5.5, 7.5, 8.5, 9.5, 10.5), p = 6 / 11,
         label = "second refits failed"))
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
    if (!is.null(cs$p)) expect_equal(p, cs$p, tolerance = 1e-15, label = cs$label)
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

test_that("the default p-value moves T by the second level's shift and spread, by hand", {
  # With T* = 1, ..., 19 (mean 10), T is moved to mean(T**) + (sd(T**) /
  # sd(T*)) (T - 10) and its equal-tailed p-value among the T* is
  # 2 (1 + min(#{T* >= moved}, #{T* <= moved})) / 20.
  cases <- list(
    # T** = T* - 3: moved = T - 3 = 14.5, five T* above it
    list(T = 17.5, boot2 = 1:19 - 3, p = 2 * 6 / 20, label = "shifted down"),
    list(T = 30, boot2 = 1:19 - 3, p = 2 / 20, label = "beyond every T*"),
    # the pair with the failed second refit leaves the moments (18 pairs:
    # means 9.5 and 6.5, equal spreads, moved = 14.5) but not the count
    list(T = 17.5, boot2 = c(1:18 - 3, NA), p = 2 * 6 / 20, label = "a failed second refit"),
    # T** = 2 T*: mean 20, twice the spread; moved = 20 + 2 (4 - 10) = 8,
    # with eight T* at or below it
    list(T = 4, boot2 = 2 * (1:19), p = 2 * 9 / 20, label = "twice the spread"),
    list(T = 1.2, boot2 = 2 * (1:19), p = 2 * 3 / 20, label = "twice the spread, low T"),
    # T** = T* / 2 + 5: mean 10, half the spread, so T is wider than T*:
    # T = 21 lies beyond every T* but moves to 15.5, four T* above it
    list(T = 21, boot2 = (1:19) / 2 + 5, p = 2 * 5 / 20, label = "half the spread"),
    list(T = -10, boot2 = (1:19) / 2 + 5, p = 2 / 20, label = "half the spread, low T"),
    # same mean and spread: T stays, the equal-tailed single-level p-value
    list(T = 3, boot2 = 19:1, p = 2 * 4 / 20, label = "second level like the first"))
  for (cs in cases)
    expect_equal(gof_bootstrap_pvalue(cs$T, 1:19, cs$boot2), cs$p, tolerance = 1e-12,
                 label = cs$label)
  # Identical draws have no spread to rescale by: T is only shifted.
  expect_identical(gof_bootstrap_pvalue(1, rep(1, 5), rep(1, 5)), 1)
  expect_identical(gof_bootstrap_pvalue(2, rep(1, 5), rep(0, 5)), 1)
  expect_identical(gof_bootstrap_pvalue(2.5, c(1, 1, 1, 1, 3), rep(0, 5)), 2 * 2 / 6)
  # Fewer than two pairs give no spread at all.
  expect_identical(gof_bootstrap_pvalue(0, c(-1, 0, 1), c(NA, NA, 0)), NA_real_)
  # Moving and rescaling T and all draws alike changes nothing; mirroring
  # them swaps the tails.
  set.seed(32)
  boot <- rnorm(99)
  boot2 <- rnorm(99, 0.4, 1.3)
  for (T in c(-2.4, 0.1, 1.9)) {
    p <- gof_bootstrap_pvalue(T, boot, boot2)
    expect_identical(gof_bootstrap_pvalue(3 + 2 * T, 3 + 2 * boot, 3 + 2 * boot2), p)
    expect_identical(gof_bootstrap_pvalue(-T, -boot, -boot2), p)
  }
})

test_that("gof_test() gives the default p-value of its refit pairs", {
  # Scripted refits around the observed T: T*_b = T + (b - 15.5), b = 1,
  # ..., 19, and T**_b = T*_b - 3, the last second refit failing. The 18
  # pairs have means T - 6 and T - 9 and equal spreads, so T moves to T -
  # 3, with T*_13, ..., T*_19 at or above it and the other twelve below:
  # p = 2 (1 + 7) / 20.
  set.seed(27)
  n <- 40
  X <- cbind(1, rnorm(n))
  Z <- cbind(1, rnorm(n))
  y <- drop(rsimplex_draws(plogis(drop(X %*% c(0.3, 0.7))), exp(drop(Z %*% c(0.2, 0.4)))))
  fit <- simplex_reg_fit(X, y, Z)
  theta <- unname(fit$par)
  T_obs <- gof_statistic(theta, y, X, Z)$T
  b <- 0
  scripted <- function(y_star) {
    b <<- b + 1
    c(T_obs + (b - 15.5), 0, if (b < 19) T_obs + (b - 15.5) - 3 else NA_real_)
  }
  expect_warning(res <- gof_test_matrices(theta, y, X, Z, 19L, scripted, fit$fitted.values,
                                          fit$sigma2, second_level = TRUE),
                 "1 of 19 second-level refits failed")
  expect_equal(unname(res$statistic), T_obs)
  expect_equal(res$p.value, 2 * 8 / 20, tolerance = 1e-12)
  expect_identical(res$nboot.failed2, 1L)
  expect_match(res$method, "(bootstrap corrected by a second level, 19 + 19 refits, 1 failed at the second level)",
               fixed = TRUE)
})

test_that("each refit pair is the maximum likelihood refit of draws from its own stream", {
  dat <- calibration_frame(60, 21)
  fit <- simplex_reg(y ~ x | z, data = dat)
  set.seed(3)
  res <- with_few_draws(gof_test(fit, nboot = 3, progress = FALSE))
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
    list(T = gof_parts(unname(f$par), y, X, Z)$tau - 4, mu = f$fitted.values, sigma2 = f$sigma2)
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
  expect_match(res$method, "(bootstrap corrected by a second level, 3 + 3 refits)", fixed = TRUE)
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
    ref <- gof_normal_reference(unname(res$statistic), res$boot.statistic, res$boot.statistic2)
    expect_identical(c(res$null.mean, res$se, res$z), c(ref$mean, ref$sd, ref$z))
    expect_identical(res$p.value.asymptotic, 2 * pnorm(-abs(res$z)))
  }
  # By hand: T* = (0, 2, 4) has mean 2 and sd 2, T** = (8, 4, 0) mean 4 and
  # sd 4; so the mean of T is 2 * 2 - 4 = 0, its sd 2^2 / 4 = 1, and 2 T* -
  # T** = (-8, 0, 8) has variance 64, 64 / 3 for the mean of three pairs:
  # z = (T - 0) / sqrt(1 + 64 / 3).
  ref <- gof_normal_reference(1, c(0, 2, 4), c(8, 4, 0))
  expect_equal(c(ref$mean, ref$sd, ref$z), c(0, 1, sqrt(3 / 67)), tolerance = 1e-12)
  # T* = (1, 2, 3, 4), T** = (1, 3, 5, 7): mean 2 * 2.5 - 4 = 1, sd var(T*) /
  # sd(T**) = (5 / 3) / sqrt(20 / 3); 2 T* - T** = (1, 1, 1, 1) adds nothing.
  ref <- gof_normal_reference(3, 1:4, c(1, 3, 5, 7))
  expect_equal(c(ref$mean, ref$sd, ref$z),
               c(1, (5 / 3) / sqrt(20 / 3), 2 / ((5 / 3) / sqrt(20 / 3))), tolerance = 1e-12)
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
  theta <- unname(fit$par)
  good <- gof_refitter(theta, y, X, Z, simplex_model_description(),
                       simplex_control(maxit = 0, tol = 1e-5), simplex_control(),
                       second_level = TRUE)
  # Scripted pairs around the observed T: T*_b = T + (b - 5.5), b = 1, ...,
  # 10, and T**_b = T*_b + 1 for odd b, the second refit failing for even b.
  T_obs <- gof_statistic(theta, y, X, Z)$T
  calls <- 0
  second_fails <- function(y_star) {
    calls <<- calls + 1
    first <- T_obs + (calls - 5.5)
    c(first, 0, if (calls %% 2 == 1) first + 1 else NA_real_)
  }
  expect_warning(res <- gof_test_matrices(theta, y, X, Z, 10L, second_fails, fit$fitted.values,
                                          fit$sigma2, second_level = TRUE),
                 "5 of 10 second-level refits failed")
  expect_identical(c(res$nboot.failed, res$nboot.failed2), c(0L, 5L))
  expect_length(res$boot.statistic2, 10)
  expect_match(res$method, "10 + 10 refits, 5 failed at the second level", fixed = TRUE)
  # The five pairs (b odd) have means T - 0.5 and T + 0.5 and equal
  # spreads: T moves to T + 1, with T*_7, ..., T*_10 above it and the six
  # others below, all ten counted: p = 2 (1 + 4) / 11.
  expect_equal(res$p.value, 2 * 5 / 11, tolerance = 1e-12)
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
  refit <- gof_refitter(unname(fit$par), y, X, Z, simplex_model_description(),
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

test_that("gof_test() warns when nboot is too small for a p-value of 0.05", {
  fit <- simplex_reg(y ~ x | z, data = calibration_frame(40, 28))
  # The smallest two-sided p-value is 2 / (1 + nboot): 0.1 with 19 draws,
  # 2 / 39 = 0.0513 with 38, and 0.05 with 39.
  cases <- list(list(nboot = 19, smallest = "0\\.1,"), list(nboot = 38, smallest = "0\\.0513,"))
  for (cs in cases) {
    set.seed(6)
    expect_warning(res <- gof_test(fit, nboot = cs$nboot, progress = FALSE),
                   paste0("with nboot = ", cs$nboot, " the smallest p-value the bootstrap can give is ",
                          cs$smallest, " so the test cannot reject at the 5% level; use nboot >= 39"),
                   class = "gof_few_draws")
    expect_gte(res$p.value, 2 / (1 + cs$nboot))
  }
  set.seed(6)
  expect_no_warning(res <- gof_test(fit, nboot = 39, progress = FALSE))
  expect_length(res$boot.statistic, 39)
  expect_no_warning(gof_test(fit, nboot = 0))
  # The warning is the only one: other warnings still reach the caller.
  expect_warning(with_few_draws(gof_test(fit, nboot = 4, progress = FALSE,
                                         control = list(newton_maxit = 1, maxit = 0))),
                 "every bootstrap refit failed")
})

test_that("the default p-value is reproducible under set.seed() for any number of cores", {
  # Large enough that the refits are worth forking.
  dat <- calibration_frame(4000, 29)
  fit <- simplex_reg(y ~ x | z, data = dat)
  runs <- lapply(c(1, 2, 3), function(cores) {
    if (cores > 1) skip_on_os("windows")
    set.seed(7)
    gof_test(fit, nboot = 39, cores = cores, progress = FALSE)
  })
  for (k in 2:3) {
    expect_identical(runs[[k]]$boot.statistic, runs[[1]]$boot.statistic, label = paste(k, "cores"))
    expect_identical(runs[[k]]$boot.statistic2, runs[[1]]$boot.statistic2, label = paste(k, "cores"))
    expect_identical(runs[[k]]$p.value, runs[[1]]$p.value, label = paste(k, "cores"))
  }
  set.seed(8)
  expect_false(identical(gof_test(fit, nboot = 39, progress = FALSE)$boot.statistic,
                         runs[[1]]$boot.statistic))
})
