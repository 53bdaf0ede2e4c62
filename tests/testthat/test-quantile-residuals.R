# Quantile residuals of every model class, in both tails: the distribution
# function at the response, by numerical integration of the density, must
# give the residual, also where it is within 1e-20 of 1.

tail_data <- local({
  set.seed(5)
  n <- 120
  d <- data.frame(x = runif(n), id = gl(20, 6))
  d$y <- rsimplex(n, plogis(0.3 + 0.5 * d$x + rnorm(20, sd = 0.3)[d$id]), 30)
  d$y[c(3, 7)] <- c(0.999995, 2e-4)   # far in the upper and lower tails
  d$y_inflated <- d$y
  d$y_inflated[c(10, 20, 30, 40)] <- c(0, 1, 1, 0)
  d
})

# P(Y > y) and P(Y <= y) of S(mu, sigma2) by integrate(), with no absolute
# tolerance so that tails of 1e-25 keep their relative accuracy.
upper_by_integration <- function(y, mu, sigma2)
  integrate(function(t) dsimplex(t, mu, sigma2), y, 1, rel.tol = 1e-10, abs.tol = 0)$value
lower_by_integration <- function(y, mu, sigma2)
  integrate(function(t) dsimplex(t, mu, sigma2), 0, y, rel.tol = 1e-10, abs.tol = 0)$value

# The residual from the integrated tails; `mass_below` and `mass_above` are
# the point masses at 0 and 1 of an inflated law (zero otherwise) and
# `inside` the weight of its continuous part.
integrated_residual <- function(y, mu, sigma2, mass_below = 0, mass_above = 0, inside = 1) {
  lower <- mass_below + inside * lower_by_integration(y, mu, sigma2)
  upper <- mass_above + inside * upper_by_integration(y, mu, sigma2)
  if (lower < 0.5) qnorm(lower) else qnorm(upper, lower.tail = FALSE)
}

test_that("quantile residuals stay finite and exact in both tails for every class", {
  d <- tail_data
  rows <- c(3, 7, 1, 2)
  fits <- list(
    simplex_reg = simplex_reg(y ~ x, data = d),
    simplex_mixed = simplex_mixed(y ~ x + (1 | id), data = d),
    simplex_inflated = simplex_reg(y_inflated ~ x, data = d, inflation = ~ 1))
  for (cls in names(fits)) {
    fit <- fits[[cls]]
    r <- residuals(fit, type = "quantile")
    interior <- if (cls == "simplex_inflated") d$y_inflated > 0 & d$y_inflated < 1 else TRUE
    expect_true(all(is.finite(r[interior])), label = paste(cls, "residuals are finite"))
    for (i in rows) {
      mu <- if (cls == "simplex_inflated") fit$mu[[i]] else unname(fitted(fit)[i])
      sigma2 <- fit$sigma2[[i]]
      expected <- if (cls == "simplex_inflated")
        integrated_residual(d$y[i], mu, sigma2, fit$zoi[[i]] * (1 - fit$coi[[i]]),
                            fit$zoi[[i]] * fit$coi[[i]], 1 - fit$zoi[[i]]) else
        integrated_residual(d$y[i], mu, sigma2)
      expect_equal(unname(r[i]), expected, tolerance = 1e-7,
                   label = sprintf("%s, row %d (y = %g)", cls, i, d$y[i]))
    }
  }
  # the far upper tail is where rounding F(y) to 1 used to give Inf
  expect_gt(unname(residuals(fits$simplex_reg)[3]), 8.3)
})

test_that("augment() on new data gives the same finite tail residuals", {
  skip_if_not_installed("generics")
  d <- tail_data
  fit <- simplex_reg(y ~ x, data = d)
  aug <- generics::augment(fit, newdata = d[c(3, 7), ])
  expect_equal(aug$.resid, unname(residuals(fit)[c(3, 7)]), tolerance = 1e-12)
  inflated <- simplex_reg(y_inflated ~ x, data = d, inflation = ~ 1)
  aug <- generics::augment(inflated, newdata = d[c(3, 7), ])
  expect_equal(aug$.resid, unname(residuals(inflated)[c(3, 7)]), tolerance = 1e-12)
})

test_that("the inflated law's upper tail keeps its relative accuracy", {
  # P(X > q) = zoi coi + (1 - zoi) P(S > q), not 1 - P(X <= q)
  mu <- 0.4; sigma2 <- 40; zoi <- 0.1; coi <- 0
  q <- 0.9995
  expected <- (1 - zoi) * upper_by_integration(q, mu, sigma2)
  expect_equal(psimplex_inflated(q, mu, sigma2, zoi, coi, lower.tail = FALSE), expected,
               tolerance = 1e-7)
  expect_identical(psimplex_inflated(c(-1, 1), mu, sigma2, zoi, 0.5, lower.tail = FALSE),
                   c(1, 0))
})
