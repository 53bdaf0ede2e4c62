# Independent computation of the unit deviance in its stated grouping.
deviance_reference <- function(y, mu) {
  numerator <- (y - mu) * (y - mu)
  denominator <- (((1 - y) * y) * (mu * mu)) * ((1 - mu) * (1 - mu))
  matrix(numerator / denominator, ncol = 1)
}

test_that("deviance_simplex matches the formula bit for bit on random and edge inputs", {
  set.seed(20261216)
  edges <- c(0, 1, -0, 0.5, 1.5, -0.25, NaN, NA, Inf, -Inf, .Machine$double.eps,
             1 - .Machine$double.eps, .Machine$double.xmin, 1e300)
  pairs <- expand.grid(y = edges, mu = edges)
  cases <- list(
    uniform = list(y = runif(1000), mu = runif(1000)),
    near_edges = list(y = runif(500)^20, mu = 1 - runif(500)^20),
    wide = list(y = rnorm(500, 0.5, 2), mu = rnorm(500, 0.5, 2)),
    equal = list(y = (1:99) / 100, mu = (1:99) / 100),
    edges = as.list(pairs),
    empty = list(y = numeric(0), mu = numeric(0))
  )
  for (case in names(cases)) {
    y <- cases[[case]]$y
    mu <- cases[[case]]$mu
    expect_bitwise(deviance_simplex(y, mu), deviance_reference(y, mu), label = case)
  }
})

test_that("deviance_simplex gives the worked values and IEEE results at the edges", {
  cases <- data.frame(
    y = c(0.5, 0.25, 0.3, 0, 1, 0, 1, 1.5, NaN, 0.5),
    mu = c(0.25, 0.5, 0.3, 0.5, 0.5, 0, 1, 0.5, 0.5, NA),
    expected = c(64 / 9, 16 / 3, 0, Inf, Inf, NaN, NaN, -64 / 3, NaN, NA)
  )
  for (i in seq_len(nrow(cases))) {
    expect_bitwise(deviance_simplex(cases$y[i], cases$mu[i]),
                   matrix(cases$expected[i]), label = paste("case", i))
  }
  # A NaN touches only its own element.
  expect_bitwise(deviance_simplex(c(0.5, NaN, 0.25), c(0.25, 0.5, 0.5)),
                 matrix(c(64 / 9, NaN, 16 / 3)))
})

test_that("deviance_simplex always returns an n x 1 matrix", {
  for (n in c(0, 1, 5)) {
    expect_identical(dim(deviance_simplex(rep(0.5, n), rep(0.4, n))), c(as.integer(n), 1L))
  }
})

test_that("deviance_simplex refuses lengths that differ", {
  cases <- list(list(3, 4), list(0, 2), list(2, 0))
  for (lengths in cases) {
    message <- sprintf("subtraction: incompatible matrix dimensions: %dx1 and %dx1",
                       lengths[[1]], lengths[[2]])
    err <- expect_error(deviance_simplex(rep(0.5, lengths[[1]]), rep(0.5, lengths[[2]])),
                        message, fixed = TRUE, class = "std::logic_error")
    expect_identical(conditionMessage(err), message)
  }
})
