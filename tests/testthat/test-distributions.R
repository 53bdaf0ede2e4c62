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
})

test_that("the log density follows the formula, also where the density underflows", {
  cases <- data.frame(x = c(0.4, 1e-6, 0.999999, 0.02, 0.5),
                      mu = c(0.3, 0.9, 0.1, 0.6, 0.5),
                      sigma2 = c(2, 0.01, 0.05, 0.001, 1e4))
  want <- simplex_log_density_ref(cases$x, cases$mu, cases$sigma2)
  expect_equal(dsimplex(cases$x, cases$mu, cases$sigma2, log = TRUE), want, tolerance = 1e-13)
  # the first four lie far below the smallest double on the plain scale
  expect_true(all(want[2:4] < -800))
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
  }
})

test_that("the log distribution function agrees with quadrature, far into the tails", {
  # Each case: a tail (lower or upper) and a point in it; the quadrature is
  # scaled at the point, so it stays accurate where the probability
  # underflows. The first three are far beyond the smallest double.
  cases <- data.frame(
    q = c(0.05, 0.97, 0.1, 0.02, 0.3, 0.8, 0.01, 0.9),
    mu = c(0.5, 0.4, 0.6, 0.3, 0.5, 0.3, 0.05, 0.97),
    sigma2 = c(0.01, 0.01, 0.002, 0.2, 0.5, 2, 10, 100),
    lower = c(TRUE, FALSE, TRUE, TRUE, TRUE, FALSE, TRUE, FALSE))
  far <- 1:4
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    range <- if (cs$lower) c(0, cs$q) else c(cs$q, 1)
    want <- if (i %in% far) {
      simplex_log_integral_ref(range[1], range[2], cs$mu, cs$sigma2, anchor = cs$q)
    } else {
      log(simplex_integral_ref(range[1], range[2], cs$mu, cs$sigma2))
    }
    got <- psimplex(cs$q, cs$mu, cs$sigma2, lower.tail = cs$lower, log.p = TRUE)
    expect_equal(got, want, tolerance = 1e-10, label = sprintf("case %d", i))
  }
  for (i in 1:3) {
    expect_identical(psimplex(cases$q[i], cases$mu[i], cases$sigma2[i],
                              lower.tail = cases$lower[i]), 0)
  }
  # The complement of a tail near 1 on the log scale: log(1 - small).
  small <- psimplex(0.01, 0.05, 10)
  expect_equal(psimplex(0.01, 0.05, 10, lower.tail = FALSE, log.p = TRUE), log1p(-small),
               tolerance = 1e-14)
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
    }
    exact <- c(2^-20, 0.125, 0.5, 0.875)  # 1 - p is exact for these
    expect_equal(qsimplex(1 - exact, mu, s2, lower.tail = FALSE), qsimplex(exact, mu, s2),
                 tolerance = 1e-12, label = label)
  }
})

test_that("quantiles agree with roots of the integrated density", {
  # Plain probabilities, and log probabilities far beyond the smallest double.
  # The brackets, on the logit scale, keep the far tails to the side where
  # the density falls away from the anchor of the scaled quadrature.
  cases <- data.frame(p = c(0.1, 0.5, 0.95, 0.3, -2000, -1500),
                      mu = c(0.3, 0.8, 0.1, 0.97, 0.5, 0.3),
                      sigma2 = c(1, 0.2, 10, 50, 0.01, 0.01),
                      lower = c(TRUE, TRUE, FALSE, TRUE, TRUE, FALSE),
                      log = c(FALSE, FALSE, FALSE, FALSE, TRUE, TRUE),
                      from = c(-12, -12, -12, -12, -5, 0), to = c(12, 12, 12, 12, -1, 3))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    tail_of <- function(x) {
      if (cs$log) {
        if (cs$lower) simplex_log_integral_ref(0, x, cs$mu, cs$sigma2, anchor = x)
        else simplex_log_integral_ref(x, 1, cs$mu, cs$sigma2, anchor = x)
      } else {
        if (cs$lower) simplex_integral_ref(0, x, cs$mu, cs$sigma2)
        else simplex_integral_ref(x, 1, cs$mu, cs$sigma2)
      }
    }
    root <- stats::uniroot(function(s) tail_of(stats::plogis(s)) - cs$p, c(cs$from, cs$to),
                           tol = 1e-13)$root
    got <- qsimplex(cs$p, cs$mu, cs$sigma2, lower.tail = cs$lower, log.p = cs$log)
    expect_equal(got, stats::plogis(root), tolerance = 1e-9, label = sprintf("case %d", i))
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
  for (r in list(rsimplex, rinvgauss)) expect_error(r(2, "a", 1), "non-numeric argument")
})

test_that("a count beyond what an int holds is a clear error about n", {
  for (r in list(rsimplex, rinvgauss)) {
    expect_error(r(1e10, 0.3, 1), "'n' is too large")
    expect_error(r(2^31, 0.3, 1), "'n' is too large")
  }
})

test_that("an empty n means no variates, as in rbeta", {
  expect_identical(rsimplex(numeric(0), 0.3, 1), numeric(0))
  expect_identical(rinvgauss(numeric(0), 1, 1), numeric(0))
  expect_identical(rsimplex(list(), 0.3, 1), numeric(0))
})

test_that("every shape of n is read as rbeta reads it", {
  counts <- list(character(0), "3", 2.7, 0.5, TRUE, c(5, 5), list(1, 2),
                 factor(c("a", "b", "c")), matrix(1:4, 2), 3L)
  invalid <- list(NULL, NA, NaN, -1, -0.5, Inf, list(3), NA_character_)
  for (r in list(rsimplex, rinvgauss)) {
    for (n in counts) {
      expect_length(r(n, 0.5, 1), length(stats::rbeta(n, 1, 1)))
    }
    for (n in invalid) {
      expect_error(stats::rbeta(n, 1, 1), "invalid arguments")
      expect_error(r(n, 0.5, 1), "invalid arguments")
    }
  }
})

test_that("an infinite dispersion draws the two-point limit inside (0, 1)", {
  set.seed(21)
  x <- rsimplex(4000, 0.3, Inf)
  expect_setequal(unique(x), c(1e-8, 1 - 1e-8))
  # mass mu on the right atom: within four standard errors
  expect_lt(abs(mean(x > 0.5) - 0.3), 4 * sqrt(0.3 * 0.7 / 4000))
  # consistent with the distribution function of the limit
  expect_equal(psimplex(c(1e-8, 1 - 1e-8), 0.3, Inf), c(0.7, 0.7), tolerance = 1e-15)
  # The other elements keep their variates: every element takes the random
  # numbers of one variate.
  set.seed(5)
  mixed <- rsimplex(4, c(0.2, 0.6, 0.4, 0.7), c(1, Inf, 2, Inf))
  set.seed(5)
  finite <- rsimplex(4, c(0.2, 0.6, 0.4, 0.7), c(1, 1, 2, 1))
  expect_bitwise(mixed[c(1, 3)], finite[c(1, 3)])
  expect_true(all(mixed[c(2, 4)] %in% c(1e-8, 1 - 1e-8)))
  # Finite but huge dispersions: draws that round to an end point are moved
  # to the same two values, so every draw stays strictly inside (0, 1).
  set.seed(8)
  x <- rsimplex(2000, 0.4, 1e300)
  expect_true(all(x > 0 & x < 1))
  expect_true(any(x == 1e-8) && any(x == 1 - 1e-8))
})

test_that("long vectors give the values of their pieces", {
  # They are worked through in blocks; the blocks must not show.
  n <- 2L * block_size + 5L
  set.seed(31)
  mu <- stats::runif(n, 0.02, 0.98)
  s2 <- exp(stats::runif(n, log(0.01), log(1e3)))
  q <- stats::runif(n)
  pieces <- split(seq_len(n), rep(1:3, length.out = n))
  for (f in list(psimplex, qsimplex)) {
    whole <- f(q, mu, s2)
    by_piece <- numeric(n)
    for (i in pieces) by_piece[i] <- f(q[i], mu[i], s2[i])
    expect_identical(whole, by_piece)
    # and through the masked path, with one invalid element
    q_na <- replace(q, 7L, NA)
    expect_identical(f(q_na, mu, s2)[-7L], whole[-7L])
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
  # missing and infinite parameters pass by the scaling of far-off ones
  expect_warning(x <- rinvgauss(4, c(Inf, NaN, 2^300, NA), 3), "NAs produced")
  expect_identical(is.nan(x), c(TRUE, TRUE, FALSE, TRUE))
})

test_that("infinite arguments whose sum is NaN are not taken for missing values", {
  # x + mu + sigma2 is NaN for x = -Inf and sigma2 = Inf
  expect_identical(dsimplex(c(-Inf, Inf), 0.5, Inf), c(0, 0))
  expect_identical(psimplex(c(-Inf, Inf), 0.3, Inf), c(0, 1))
  expect_identical(qsimplex(-Inf, 0.5, Inf, log.p = TRUE), 0)
  expect_identical(dsimplex(c(NA, NaN), 0.5, Inf), c(NA, NaN))
})

test_that("long vectors are refused with a clear error, in any argument", {
  # 1:2^31 is a compact sequence: its length is known without allocating it.
  long <- 1:2^31
  message <- "arguments of 2147483648 elements are too long: at most 2147483647"
  cases <- list(
    quote(dsimplex(long, 0.5, 1)), quote(psimplex(0.5, long, 1)),
    quote(qsimplex(0.5, 0.5, long)), quote(rsimplex(2, long, 1)),
    quote(rinvgauss(2, 1, long)))
  for (call in cases) {
    expect_error(eval(call), message, fixed = TRUE, label = deparse(call))
  }
  expect_identical(recycled_length(list(1:3, 0.5, numeric(0))), 0L)
  expect_identical(recycled_length(list(1:3, 0.5, 1:2)), 3L)
})

test_that("at extreme parameters the distribution function agrees with quadrature", {
  # Means near 0 or 1 with huge dispersions: the two terms of a tail cancel
  # to within a factor of about min(mu, 1 - mu). The quadrature runs on the
  # logit scale, where these laws spread over hundreds of units.
  cases <- data.frame(q = c(2.2e-100, 1e-90, 0.5, 1e-40, 1 - 1e-15),
                      mu = c(1e-35, 1e-35, 1e-35, 1e-35, 1 - 1e-12),
                      sigma2 = c(1e100, 1e100, 1e100, 1e100, 1e10))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    label <- sprintf("q = %g, mu = %g, sigma2 = %g", cs$q, cs$mu, cs$sigma2)
    want <- c(simplex_logit_log_integral_ref(0, cs$q, cs$mu, cs$sigma2),
              simplex_logit_log_integral_ref(cs$q, 1, cs$mu, cs$sigma2))
    got <- c(psimplex(cs$q, cs$mu, cs$sigma2, log.p = TRUE),
             psimplex(cs$q, cs$mu, cs$sigma2, lower.tail = FALSE, log.p = TRUE))
    small <- which.min(want)
    expect_equal(got[small], want[small], tolerance = 1e-9, label = label)
    expect_equal(exp(got[-small]), exp(want[-small]), tolerance = 1e-12, label = label)
  }
})

test_that("as sigma2 -> 0 the law concentrates at mu, as a normal law in a", {
  # With q = mu (1 + delta), a = (q - mu) / (sqrt(q (1 - q) sigma2) mu (1 - mu))
  # is delta 1e10 for mu = 1e-300 and sigma2 = 1e280, and P(X <= q) -> Phi(a).
  cases <- data.frame(q = 1e-300 * (1 + c(-1e-9, -1e-10, 0, 1e-10, 2e-10)),
                      mu = 1e-300, sigma2 = 1e280)
  a <- (cases$q - cases$mu) / (sqrt(cases$q * cases$sigma2) * cases$mu)
  expect_equal(psimplex(cases$q, cases$mu, cases$sigma2), pnorm(a), tolerance = 1e-6)
  # one more step down, in q, mu and sigma2: all mass at mu, half below it
  expect_equal(psimplex(c(1e-300, 0.3 - 1e-16, 0.3, 0.3 + 1e-16), c(1e-300, 0.3, 0.3, 0.3),
                        c(1, 1e-300, 1e-300, 1e-300)), c(0.5, 0, 0.5, 1), tolerance = 1e-9)
})

test_that("quantiles at extreme parameters invert the distribution function", {
  cases <- expand.grid(p = c(1e-300, 1e-3, 0.5, 0.9), lower = c(TRUE, FALSE),
                       mu = c(1e-300, 1e-35, 1e-4, 1 - 1e-10),
                       sigma2 = c(1e-300, 1e-20, 1e3, 1e100, 1e300))
  x <- numeric(nrow(cases))
  for (lower in c(TRUE, FALSE)) {
    i <- cases$lower == lower
    x[i] <- qsimplex(cases$p[i], cases$mu[i], cases$sigma2[i], lower.tail = lower)
  }
  expect_false(anyNA(x))
  # where x is not an end point, p lies between the tails at the doubles
  # next to x (a law may move by more than p within one step of x)
  for (i in which(x > 0 & x < 1)) {
    cs <- cases[i, ]
    around <- psimplex(x[i] * (1 + c(-4, 0, 4) * 2^-53), cs$mu, cs$sigma2,
                       lower.tail = cs$lower, log.p = TRUE)
    target <- log(cs$p)
    close <- abs(around[2] - target) <= 1e-9 * max(1, abs(target))
    expect_true(close || (min(around) <= target && target <= max(around)),
                label = sprintf("p = %g (%s), mu = %g, sigma2 = %g", cs$p,
                                if (cs$lower) "lower" else "upper", cs$mu, cs$sigma2))
  }
  # The elements of a vector do not depend on one another.
  expect_identical(x, vapply(seq_len(nrow(cases)), function(i) {
    qsimplex(cases$p[i], cases$mu[i], cases$sigma2[i], lower.tail = cases$lower[i])
  }, 0))
  # A mean near 0 with a huge dispersion: X / (1 - X) is an inverse Gaussian
  # variate whose mean 1e-35 is far above its shape 1e-100, nearly a Levy
  # variate lambda / Z^2, whose median is lambda / qnorm(0.75)^2.
  expect_equal(qsimplex(0.5, 1e-35, 1e100), 1e-100 / qnorm(0.75)^2, tolerance = 1e-9)
})

test_that("inverse Gaussian variates scale with their parameters, limits included", {
  # IG(c mu, c lambda) = c IG(mu, lambda); for a power of two c the same
  # draws give exactly the scaled variates, far beyond the range in which
  # mu^2 and 4 mu lambda can be formed.
  for (c in 2^c(-900, -600, 600, 900)) {
    set.seed(4)
    scaled <- rinvgauss(7, 1.3 * c, 0.7 * c)
    set.seed(4)
    expect_identical(scaled, c * rinvgauss(7, 1.3, 0.7), label = sprintf("c = %g", c))
  }
  # lambda / mu beyond 2^600: all the mass at mu; below 2^-30 a Levy law,
  # lambda / X a chi-squared variate. Either takes the random numbers of
  # IG(1, 1), so that what follows is drawn as it would be.
  cases <- list(list(mean = 1, shape = 2^700), list(mean = 1e-300, shape = 1),
                list(mean = 1e155, shape = 1), list(mean = 2^700, shape = 1e-300),
                list(mean = 1, shape = 1e-20), list(mean = 3, shape = 1e-12))
  set.seed(6)
  reference <- c(rinvgauss(300, 1, 1), stats::runif(1))
  for (case in cases) {
    set.seed(6)
    x <- rinvgauss(300, case$mean, case$shape)
    expect_identical(stats::runif(1), reference[301], label = toString(case))
    if (case$shape > case$mean) {
      expect_identical(x, rep(case$mean, 300), label = toString(case))
    } else {
      expect_gt(stats::ks.test(case$shape / x, "pchisq", 1)$p.value, 0.001)
    }
  }
  # A dispersion so small that the generator's 4 nu lambda overflows: the
  # simplex variates are mu, after the same random numbers.
  set.seed(9)
  reference <- c(rsimplex(3, c(0.999, 0.4, 0.5), 1), stats::runif(1))
  set.seed(9)
  expect_identical(rsimplex(3, c(0.999, 0.4, 0.5), c(1e-300, 1e-308, 1)),
                   c(0.999, 0.4, reference[3]))
  expect_identical(stats::runif(1), reference[4])
})

test_that("simplex variates with means below 2^-200 follow psimplex, in the same stream", {
  # nu^2 underflows in the generator: such elements are drawn from the same
  # random numbers at the scale of nu.
  cases <- data.frame(mu = c(1e-65, 1e-70, 1e-100), sigma2 = c(1e60, 1e90, 1e150))
  for (i in seq_len(nrow(cases))) {
    set.seed(40 + i)
    x <- rsimplex(2000, cases$mu[i], cases$sigma2[i])
    expect_gt(stats::ks.test(x, psimplex, mu = cases$mu[i], sigma2 = cases$sigma2[i])$p.value,
              0.001, label = toString(cases[i, ]))
  }
  # relative spread below 1e-150: every variate is the mean, none is moved
  # to 1e-8 as a partner root of 0 was
  expect_identical(rsimplex(20, 1e-300, 1), rep(1e-300, 20))
  # the neighbours keep their variates, and what follows is drawn as before
  set.seed(12)
  reference <- c(rsimplex(3, c(0.3, 0.5, 0.6), 1), stats::runif(1))
  set.seed(12)
  x <- c(rsimplex(3, c(0.3, 1e-300, 0.6), 1), stats::runif(1))
  expect_identical(x[-2], reference[-2])
})

test_that("the density keeps its value where mu^2 underflows", {
  # the log density with the deviance written scale-free,
  # ((x - mu) / mu)^2 / (x (1 - x) (1 - mu)^2)
  log_density <- function(x, mu, sigma2) {
    d <- ((x - mu) / mu)^2 / x / ((1 - x) * (1 - mu)^2)
    -0.5 * (log(2 * pi) + log(sigma2) + 3 * log(x) + 3 * log1p(-x)) - d / (2 * sigma2)
  }
  cases <- data.frame(x = c(1e-300, 1.5e-300, 1e-200, 2e-170),
                      mu = c(1e-300, 1e-300, 1e-180, 1e-160),
                      sigma2 = c(1e-10, 1e10, 1, 1e170))
  expect_equal(dsimplex(cases$x, cases$mu, cases$sigma2, log = TRUE),
               log_density(cases$x, cases$mu, cases$sigma2), tolerance = 1e-12)
  # at x = mu the deviance is 0 (here it was 0 / 0)
  expect_equal(dsimplex(1e-300, 1e-300, 1e-10, log = TRUE),
               -0.5 * (log(2 * pi) + log(1e-10) + 3 * log(1e-300)), tolerance = 1e-14)
  # and the density integrates to 1, on the logit scale, where its mass lies
  # around x = 1e-170
  on_logit <- function(s) dsimplex(plogis(s), 1e-160, 1e170) * plogis(s) * plogis(-s)
  cuts <- c(-745, seq(-420, -300, by = 2), 745)
  total <- sum(vapply(seq_len(length(cuts) - 1L), function(i) {
    stats::integrate(on_logit, cuts[i], cuts[i + 1L], rel.tol = 1e-12)$value
  }, 0))
  expect_equal(total, 1, tolerance = 1e-9)
})
