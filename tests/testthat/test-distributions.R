# (mu, sigma2) grid spanning the parameter space, from a mean near 0 with a
# small dispersion to a mean near 1 with a large one.
grid <- expand.grid(mu = c(0.05, 0.3, 0.5, 0.8, 0.97), sigma2 = c(0.1, 1, 10, 100))

test_that("the density matches its closed form and integrates to 1", {
  set.seed(11)
  x <- c(runif(20), 1e-6, 1 - 1e-6)
  for (i in seq_len(nrow(grid))) {
    mu <- grid$mu[i]
    s2 <- grid$sigma2[i]
    label <- sprintf("mu = %g, sigma2 = %g", mu, s2)
    # log scale and exp() of the reference differ only by rounding
    expect_equal(dsimplex(x, mu, s2), simplex_density_ref(x, mu, s2),
                 tolerance = 1e-12, label = label)
    expect_equal(simplex_integral_ref(0, 1, mu, s2), 1, tolerance = 1e-10, label = label)
  }
  expect_identical(dsimplex(c(-1, 0, 1, 2), 0.3, 1), c(0, 0, 0, 0))
  expect_identical(dsimplex(c(0, 1), 0.3, 1, log = TRUE), c(-Inf, -Inf))
  expect_equal(dsimplex(0.4, 0.3, 2, log = TRUE), log(dsimplex(0.4, 0.3, 2)), tolerance = 1e-14)
})

test_that("the distribution function agrees with quadrature of the density", {
  for (i in seq_len(nrow(grid))) {
    mu <- grid$mu[i]
    s2 <- grid$sigma2[i]
    q <- c(1e-10, 1e-4, 0.01, 0.2, mu, 0.5, 0.9, 0.999, 1 - 1e-7)
    lower <- vapply(q, function(v) simplex_integral_ref(0, v, mu, s2), 0)
    upper <- vapply(q, function(v) simplex_integral_ref(v, 1, mu, s2), 0)
    label <- sprintf("mu = %g, sigma2 = %g", mu, s2)
    expect_lt(max(abs(psimplex(q, mu, s2) - lower)), 1e-8, label = label)
    expect_lt(max(abs(psimplex(q, mu, s2, lower.tail = FALSE) - upper)), 1e-8, label = label)
  }
})

test_that("tails and scales of the distribution function agree", {
  q <- c(1e-9, 0.01, 0.2, 0.5, 0.9, 1 - 1e-9)
  for (i in seq_len(nrow(grid))) {
    mu <- grid$mu[i]
    s2 <- grid$sigma2[i]
    label <- sprintf("mu = %g, sigma2 = %g", mu, s2)
    lower <- psimplex(q, mu, s2)
    upper <- psimplex(q, mu, s2, lower.tail = FALSE)
    expect_equal(lower + upper, rep(1, length(q)), tolerance = 1e-15, label = label)
    # exp() of the log scale, since the log scale stays finite where the
    # probabilities underflow
    expect_equal(exp(psimplex(q, mu, s2, log.p = TRUE)), lower, tolerance = 1e-13, label = label)
    expect_equal(exp(psimplex(q, mu, s2, lower.tail = FALSE, log.p = TRUE)), upper,
                 tolerance = 1e-13, label = label)
  }
})

test_that("the quantile function inverts the distribution function", {
  for (i in seq_len(nrow(grid))) {
    mu <- grid$mu[i]
    s2 <- grid$sigma2[i]
    label <- sprintf("mu = %g, sigma2 = %g", mu, s2)
    # Through the smaller tail on the log scale every x is recoverable, even
    # where the probability itself rounds to 0 or 1.
    x <- c(1e-10, 1e-4, 0.01, 0.2, mu, 0.5, 0.9, 0.999, 1 - 1e-9)
    lower <- x <= mu
    lp <- ifelse(lower, psimplex(x, mu, s2, log.p = TRUE),
                 psimplex(x, mu, s2, lower.tail = FALSE, log.p = TRUE))
    back <- ifelse(lower, qsimplex(lp, mu, s2, log.p = TRUE),
                   qsimplex(lp, mu, s2, lower.tail = FALSE, log.p = TRUE))
    expect_lt(max(abs(back / x - 1)), 1e-10, label = label)
    # Plain probabilities in either tail, where they still move with x.
    p <- c(1e-12, 1e-6, 0.1, 0.5, 0.9, 1 - 1e-6)
    for (lower.tail in c(TRUE, FALSE)) {
      x <- qsimplex(p, mu, s2, lower.tail = lower.tail)
      expect_lt(max(abs(psimplex(x, mu, s2, lower.tail = lower.tail) - p)), 1e-12, label = label)
      expect_equal(qsimplex(log(p), mu, s2, lower.tail = lower.tail, log.p = TRUE), x,
                   tolerance = 1e-12, label = label)
    }
    exact <- c(2^-20, 0.125, 0.5, 0.875)  # 1 - p is exact for these
    expect_equal(qsimplex(1 - exact, mu, s2, lower.tail = FALSE), qsimplex(exact, mu, s2),
                 tolerance = 1e-12, label = label)
  }
})

test_that("end points and limits give exact values", {
  cases <- list(
    list(f = psimplex, arg = c(-Inf, -1, 0), lower = TRUE, log = FALSE, want = c(0, 0, 0)),
    list(f = psimplex, arg = c(1, 2, Inf), lower = TRUE, log = FALSE, want = c(1, 1, 1)),
    list(f = psimplex, arg = c(0, 1), lower = FALSE, log = FALSE, want = c(1, 0)),
    list(f = psimplex, arg = c(0, 1), lower = TRUE, log = TRUE, want = c(-Inf, 0)),
    list(f = psimplex, arg = c(0, 1), lower = FALSE, log = TRUE, want = c(0, -Inf)),
    list(f = qsimplex, arg = c(0, 1), lower = TRUE, log = FALSE, want = c(0, 1)),
    list(f = qsimplex, arg = c(0, 1), lower = FALSE, log = FALSE, want = c(1, 0)),
    list(f = qsimplex, arg = c(-Inf, 0), lower = TRUE, log = TRUE, want = c(0, 1)),
    list(f = qsimplex, arg = c(-Inf, 0), lower = FALSE, log = TRUE, want = c(1, 0))
  )
  for (case in cases) {
    for (mu in c(0.05, 0.5, 0.97)) {
      expect_identical(case$f(case$arg, mu, 2, lower.tail = case$lower, log.p = case$log),
                       case$want)
    }
  }
  # With an infinite dispersion the mass sits at 0 and 1.
  expect_equal(psimplex(c(0.1, 0.9), 0.3, Inf), c(0.7, 0.7), tolerance = 1e-15)
  expect_identical(dsimplex(0.5, 0.3, Inf), 0)
  expect_identical(qsimplex(c(0.5, 0.75), 0.3, Inf), c(0, 1))
})

test_that("arguments are recycled and results keep the attributes of the longest", {
  x <- matrix(c(0.1, 0.4, 0.6, 0.9), 2, dimnames = list(c("a", "b"), NULL))
  mu <- c(0.2, 0.7)
  for (f in list(dsimplex, psimplex, qsimplex)) {
    out <- f(x, mu, 3)
    expect_identical(attributes(out), attributes(x))
    expect_identical(as.vector(out), vapply(1:4, function(i) f(x[i], mu[(i - 1) %% 2 + 1], 3), 0))
    named_mu <- c(m1 = 0.2, m2 = 0.3, m3 = 0.4)
    expect_named(f(0.5, named_mu, 1), names(named_mu))
    expect_identical(f(numeric(0), 0.5, 1), numeric(0))
    expect_identical(f(0.5, 0.5, numeric(0)), numeric(0))
  }
})

test_that("parameters outside the domain give NaN with a warning, NA passes", {
  bad <- data.frame(mu = c(0, 1, -0.5, 1.5, 0.5, 0.5), sigma2 = c(1, 1, 1, 1, 0, -2))
  for (f in list(dsimplex, psimplex, qsimplex)) {
    for (i in seq_len(nrow(bad))) {
      expect_warning(out <- f(c(0.3, 0.6), c(0.5, bad$mu[i]), c(1, bad$sigma2[i])),
                     "NaNs produced")
      expect_true(!is.nan(out[1]) && is.nan(out[2]))
    }
    expect_no_warning(out <- f(c(NA, 0.5, 0.5), c(0.5, NA, 0.5), c(1, 1, NA)))
    expect_true(all(is.na(out)))
  }
  for (p in list(list(p = c(-0.1, 1.5), log = FALSE), list(p = 0.5, log = TRUE))) {
    expect_warning(out <- qsimplex(p$p, 0.5, 1, log.p = p$log), "NaNs produced")
    expect_true(all(is.nan(out)))
  }
})

test_that("non-numeric arguments and flags are errors", {
  for (f in list(dsimplex, psimplex, qsimplex)) {
    expect_error(f("0.5", 0.5, 1), "non-numeric argument 'x'|non-numeric argument 'q'|non-numeric argument 'p'")
    expect_error(f(0.5, factor("a"), 1), "non-numeric argument 'mu'")
    expect_error(f(0.5, 0.5, list(1)), "non-numeric argument 'sigma2'")
  }
  expect_error(dsimplex(0.5, 0.5, 1, log = NA), "'log' must be TRUE or FALSE")
  expect_error(psimplex(0.5, 0.5, 1, lower.tail = "yes"), "'lower.tail' must be TRUE or FALSE")
  expect_error(qsimplex(0.5, 0.5, 1, log.p = c(TRUE, FALSE)), "'log.p' must be TRUE or FALSE")
  for (r in list(rsimplex, rinvgauss)) {
    for (n in list(-1, NA, "3", Inf, numeric(0))) expect_error(r(n, 0.5, 1), "invalid arguments")
    expect_error(r(2, "a", 1), "non-numeric argument")
  }
})

test_that("simplex variates come from the compiled generator and follow psimplex", {
  cases <- data.frame(mu = c(0.05, 0.5, 0.9), sigma2 = c(0.5, 4, 50))
  for (i in seq_len(nrow(cases))) {
    set.seed(100 + i)
    x <- rsimplex(2000, cases$mu[i], cases$sigma2[i])
    expect_gt(stats::ks.test(x, psimplex, mu = cases$mu[i], sigma2 = cases$sigma2[i])$p.value,
              0.001)
  }
  set.seed(7)
  x <- rsimplex(c(9, 9, 9, 9), c(0.2, 0.6), 2)
  set.seed(7)
  expect_bitwise(x, as.vector(rsimplex_draws(c(0.2, 0.6, 0.2, 0.6), c(2, 2, 2, 2))))
  expect_identical(rsimplex(0, 0.5, 1), numeric(0))
  set.seed(7)
  expect_warning(x <- rsimplex(3, c(0.2, 1.2, 0.5), c(1, 1, -1)), "NAs produced")
  expect_identical(is.nan(x), c(FALSE, TRUE, TRUE))
  expect_warning(x <- rsimplex(2, numeric(0), 1), "NAs produced")
  expect_identical(x, c(NA_real_, NA_real_))
})

test_that("inverse Gaussian variates: one call for one pair, one per element otherwise", {
  cases <- data.frame(mean = c(0.5, 2, 10), shape = c(0.2, 3, 100))
  for (i in seq_len(nrow(cases))) {
    set.seed(200 + i)
    x <- rinvgauss(2000, cases$mean[i], cases$shape[i])
    expect_gt(stats::ks.test(x, invgauss_cdf_ref, mean = cases$mean[i],
                             shape = cases$shape[i])$p.value, 0.001)
  }
  set.seed(3)
  x <- rinvgauss(5, c(2, 2), 3)
  set.seed(3)
  expect_bitwise(x, as.vector(rinvgauss_draws(5, 2, 3)))
  set.seed(3)
  x <- rinvgauss(3, c(1, 2, 3), 0.5)
  set.seed(3)
  expect_bitwise(x, vapply(1:3, function(m) as.vector(rinvgauss_draws(1, m, 0.5)), 0))
  expect_warning(x <- rinvgauss(3, c(1, -1, 1), c(1, 1, 0)), "NAs produced")
  expect_identical(is.nan(x), c(FALSE, TRUE, TRUE))
})
