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
