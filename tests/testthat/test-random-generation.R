# Inverse Gaussian and simplex draws: exact agreement with the R reference
# generators of helper-random-reference.R (values and generator state), the
# edge cases of the draw order and arithmetic, argument conversion, and the
# distributions themselves.

# Compares a compiled draw with its reference under one seed: the same bits,
# and the same generator state afterwards.
expect_same_draws <- function(seed, draw, reference, label) {
  got <- draw_from_seed(seed, draw)
  want <- draw_from_seed(seed, reference)
  expect_bitwise(got$value, want$value, label = label)
  expect_identical(got$state, want$state, label = paste(label, "(state)"))
}

test_that("inverse Gaussian draws reproduce the R reference, state included", {
  set.seed(20240601)
  params <- rbind(
    c(mu = 1, lambda = 1), c(0.25, 3), c(5, 0.5),
    cbind(mu = exp(runif(6, -6, 6)), lambda = exp(runif(6, -6, 6))),
    # Outside the domain: every value NaN, after the usual draws.
    c(NaN, 1), c(1, NaN), c(1, 0), c(0, 2), c(-1, 2), c(Inf, 1), c(1, Inf)
  )
  # Seeds 9 and 11 reject the first polar attempt of both kinds.
  seeds <- c(1, 2, 9, 11)
  rejected <- c(paired = FALSE, single = FALSE)
  for (n in c(0, 1, 2, 3, 4, 7)) for (seed in seeds) for (k in seq_len(nrow(params))) {
    mu <- params[k, 1]
    lambda <- params[k, 2]
    label <- sprintf("n = %d, seed %d, mu = %g, lambda = %g", n, seed, mu, lambda)
    ref_reset_attempts()
    expect_same_draws(seed, function() rinvgauss_draws(n, mu, lambda),
                      function() ref_rinvgauss(n, mu, lambda), label)
    rejected <- rejected | c(ref_attempts$paired > n %/% 2, ref_attempts$single > n %% 2)
  }
  expect_true(all(rejected))

  set.seed(7)
  for (k in 1:40) {
    mu <- exp(runif(1, -8, 8))
    lambda <- exp(runif(1, -8, 8))
    expect_same_draws(100 + k, function() rinvgauss_draws(101, mu, lambda),
                      function() ref_rinvgauss(101, mu, lambda),
                      sprintf("n = 101, mu = %g, lambda = %g", mu, lambda))
  }
})

test_that("parameters outside the domain give NaN", {
  for (par in list(c(NaN, 1), c(1, 0), c(0, 2), c(0, 0))) {
    expect_true(all(is.nan(rinvgauss_draws(5, par[1], par[2]))), label = toString(par))
  }
  expect_true(all(is.nan(rsimplex_draws(c(0, 1, NaN, 0.5, 0.5), c(1, 1, 1, 0, NaN)))))
})

test_that("draws follow R's generator of whatever kind", {
  for (kind in c("L'Ecuyer-CMRG", "Knuth-TAOCP-2002", "Wichmann-Hill")) {
    with_rng_kind(kind, {
      expect_same_draws(3, function() rinvgauss_draws(7, 2, 3),
                        function() ref_rinvgauss(7, 2, 3), kind)
      expect_same_draws(3, function() rsimplex_draws(c(0.2, 0.9), c(1, 0.1)),
                        function() ref_rsimplex(c(0.2, 0.9), c(1, 0.1)), kind)
    })
  }
})

test_that("simplex draws reproduce the R reference, state included", {
  set.seed(20240602)
  mu_random <- runif(25)
  sigma2_random <- exp(runif(25, -4, 4))
  cases <- list(
    empty = list(numeric(0), numeric(0)),
    empty_mu = list(numeric(0), c(1, 2)),
    one = list(0.3, 2),
    three = list(c(0.1, 0.5, 0.9), c(0.5, 1, 2)),
    random = list(mu_random, sigma2_random),
    outside = list(c(0, 1, NaN, 0.5, 0.5, -0.5, 2, Inf), c(1, 1, 1, 0, NaN, 1, 1, 1)),
    # Means so small that mu^2 underflows: partner roots of 0, clamped up.
    tiny_mu = list(rep(1e-300, 6), rep(1, 6)),
    # Means so close to 1 that Y / (Y + 1) rounds to 1, clamped down.
    near_one = list(rep(1 - 2^-53, 6), rep(1, 6)),
    huge_sigma2 = list(rep(0.5, 6), rep(1e40, 6)),
    # The mixture term overflows: Y = Inf and Inf / Inf = NaN.
    overflow = list(rep(0.9, 4), rep(1e308, 4)),
    integer_args = list(c(0L, 1L), c(1L, 2L))
  )
  for (seed in c(1, 9)) for (name in names(cases)) {
    mu <- cases[[name]][[1]]
    sigma2 <- cases[[name]][[2]]
    expect_same_draws(seed, function() rsimplex_draws(mu, sigma2),
                      function() ref_rsimplex(as.double(mu), as.double(sigma2)),
                      sprintf("%s, seed %d", name, seed))
  }
})

test_that("clamps replace only values that reached 0 or 1", {
  set.seed(3)
  x <- rsimplex_draws(rep(c(1e-300, 1 - 2^-53, 0.5, 0.9), each = 6),
                      rep(c(1, 1, 1e40, 1e308), each = 6))
  expect_true(any(x == 1e-08))
  expect_true(any(x == 0.99999999))
  expect_true(any(x > 0 & x < 1e-08))  # small but positive: left alone
  expect_true(any(x > 0.99999999 & x < 1))
  expect_true(any(is.nan(x)))  # Inf / Inf passes both tests
  expect_true(all(is.nan(x) | (x > 0 & x < 1)))
})

test_that("ties take the root or skip the mixture term", {
  # Under seed 1 this lambda makes the choice probability equal the uniform.
  lambda <- 0x1.647d65dd78a42p+4
  set.seed(1)
  parts <- ref_rinvgauss_parts(1, 1, lambda)
  expect_identical(parts$p, parts$u)
  expect_false(parts$root == 1 / parts$root)
  set.seed(1)
  expect_identical(rinvgauss_draws(1, 1, lambda), matrix(parts$root))

  # A mean equal to its mixture uniform: the test is strict, so no term is
  # added; a mean one ulp above adds it. The draws do not depend on the mean.
  set.seed(5)
  u <- ref_rsimplex_parts(0.5, 1)$mix_u
  for (mu in c(u, nextafter_up(u))) {
    set.seed(5)
    parts <- ref_rsimplex_parts(mu, 1)
    expect_identical(parts$mix_u, u)
    y <- if (mu > u) parts$ig + parts$term else parts$ig
    set.seed(5)
    expect_identical(rsimplex_draws(mu, 1), matrix(y / (y + 1)), label = sprintf("%a", mu))
  }
  expect_false(parts$term == 0)
})

test_that("draws depend on the whole call", {
  set.seed(4)
  one_call <- rinvgauss_draws(4, 1, 2)
  set.seed(4)
  two_calls <- rbind(rinvgauss_draws(2, 1, 2), rinvgauss_draws(2, 1, 2))
  expect_false(identical(one_call, two_calls))
  set.seed(4)
  expect_bitwise(two_calls, rbind(ref_rinvgauss(2, 1, 2), ref_rinvgauss(2, 1, 2)))

  # Simplex elements take their draws one block after the other.
  set.seed(4)
  together <- rsimplex_draws(c(0.2, 0.7), c(1, 3))
  set.seed(4)
  apart <- rbind(rsimplex_draws(0.2, 1), rsimplex_draws(0.7, 3))
  expect_bitwise(together, apart)
})

test_that("sigma2 is read only up to the length of mu", {
  set.seed(6)
  short <- rsimplex_draws(c(0.2, 0.5, 0.8), c(1, 2, 3))
  set.seed(6)
  long <- rsimplex_draws(c(0.2, 0.5, 0.8), c(1, 2, 3, NaN, -1))
  expect_bitwise(long, short)
})

test_that("empty draws take no number but keep the generator state", {
  set.seed(8)
  before <- .Random.seed
  expect_bitwise(rinvgauss_draws(0, 1, 1), matrix(numeric(0), 0, 1))
  expect_bitwise(rsimplex_draws(numeric(0), numeric(0)), matrix(numeric(0), 0, 1))
  expect_identical(.Random.seed, before)

  # Without a state, the call creates one (R seeds itself on first use).
  rm(".Random.seed", envir = globalenv())
  rinvgauss_draws(0, 1, 1)
  created <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  assign(".Random.seed", before, envir = globalenv())
  expect_true(created)
})

test_that("a failure keeps the draws taken before it", {
  mu <- c(0.3, 0.6, 0.9)
  got <- draw_from_seed(10, function() rsimplex_draws(mu, c(1, 2)))
  want <- draw_from_seed(10, function() ref_rsimplex(mu[1:2], c(1, 2)))
  expect_s3_class(got$value, "std::out_of_range")
  expect_identical(conditionMessage(got$value), "Mat::operator(): index out of bounds")
  expect_identical(got$state, want$state)
})

test_that("bad arguments fail before any draw, with their own error", {
  cases <- list(
    list(list(-3, 1, 1), "std::invalid_argument",
         "number of variates must be a non-negative count, not -3"),
    list(list(NA_integer_, 1, 1), "std::invalid_argument",
         "number of variates must be a non-negative count, not -2147483648"),
    list(list(c(1, 2), 1, 1), "Rcpp::not_compatible", "Expecting a single value: [extent=2]."),
    list(list(numeric(0), 1, 1), "Rcpp::not_compatible", "Expecting a single value: [extent=0]."),
    list(list(1, NULL, 1), "Rcpp::not_compatible", "Expecting a single value: [extent=0]."),
    list(list("5", 1, 1), "Rcpp::not_compatible",
         "Not compatible with requested type: [type=character; target=integer]."),
    list(list(5, 1, "1"), "Rcpp::not_compatible",
         "Not compatible with requested type: [type=character; target=double]."),
    # Scalars are converted last to first: the later bad one is reported.
    list(list("5", c(1, 2), 1), "Rcpp::not_compatible", "Expecting a single value: [extent=2]."),
    list(list(c(1, 2), "1", NULL), "Rcpp::not_compatible", "Expecting a single value: [extent=0]."),
    list(list(-1, 1, "1"), "Rcpp::not_compatible",
         "Not compatible with requested type: [type=character; target=double].")
  )
  set.seed(11)
  before <- .Random.seed
  for (case in cases) {
    args <- case[[1]]
    err <- tryCatch(do.call(rinvgauss_draws, args), error = function(e) e)
    label <- paste(deparse(args), collapse = "")
    expect_identical(class(err), c(case[[2]], "C++Error", "error", "condition"), label = label)
    expect_identical(conditionMessage(err), case[[3]], label = label)
  }
  err <- tryCatch(rsimplex_draws("0.5", 1), error = function(e) e)
  expect_identical(conditionMessage(err),
                   "Not compatible with requested type: [type=character; target=double].")
  expect_identical(.Random.seed, before)
})

test_that("a count given as a double is taken as that integer", {
  for (n in list(5, 5.9, TRUE)) {
    set.seed(12)
    got <- rinvgauss_draws(n, 1, 2)
    set.seed(12)
    expect_bitwise(got, rinvgauss_draws(as.integer(n), 1, 2), label = deparse(n))
  }
})

test_that("inverse Gaussian draws follow their distribution", {
  skip_if_not_installed("statmod")
  # Kolmogorov-Smirnov against the closed-form distribution function.
  params <- list(c(1, 1), c(0.5, 3), c(3, 0.5), c(2, 50))
  for (k in seq_along(params)) {
    mu <- params[[k]][1]
    lambda <- params[[k]][2]
    set.seed(1000 + k)
    x <- rinvgauss_draws(1e5, mu, lambda)[, 1]
    p <- suppressWarnings(stats::ks.test(x, statmod::pinvgauss, mean = mu, shape = lambda)$p.value)
    expect_gt(p, 0.001, label = sprintf("KS p-value, mu = %g, lambda = %g", mu, lambda))
  }
})

test_that("simplex draws follow their distribution", {
  params <- list(c(0.3, 1), c(0.7, 0.2), c(0.5, 4), c(0.1, 0.05), c(0.9, 10))
  for (k in seq_along(params)) {
    mu <- params[[k]][1]
    sigma2 <- params[[k]][2]
    label <- sprintf("mu = %g, sigma2 = %g", mu, sigma2)
    cdf <- simplex_cdf_by_quadrature(mu, sigma2)
    set.seed(2000 + k)
    x <- rsimplex_draws(rep(mu, 1e5), rep(sigma2, 1e5))[, 1]
    p <- suppressWarnings(stats::ks.test(x, cdf)$p.value)
    expect_gt(p, 0.001, label = paste("KS p-value,", label))
    # Four standard errors.
    expect_lt(abs(mean(x) - mu), 4 * stats::sd(x) / sqrt(length(x)), label = paste("mean,", label))
  }
})
