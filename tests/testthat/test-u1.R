test_that("u1_vec gives the exact values of hand-worked cases", {
  cases <- list(
    list(label = "mu 0.5, d 0", mu = 0.5, dev = 0, expected = 64),
    list(label = "mu 0.5, d 1", mu = 0.5, dev = 1, expected = 68),
    list(label = "mu 0.5, d 2", mu = 0.5, dev = 2, expected = 72),
    list(label = "mu 0", mu = 0, dev = 3, expected = Inf),
    list(label = "mu 1", mu = 1, dev = 3, expected = Inf),
    list(label = "mu 2, outside (0, 1)", mu = 2, dev = 0, expected = -1 / 8),
    list(label = "infinite d", mu = 0.25, dev = Inf, expected = Inf),
    list(label = "NaN stays in its place", mu = c(0.5, NaN, 0.5), dev = c(0, 0, NaN),
         expected = c(64, NaN, NaN)),
    list(label = "empty", mu = numeric(0), dev = numeric(0), expected = numeric(0))
  )
  for (case in cases) {
    expect_bitwise(u1_vec(0.5, case$mu, case$dev), matrix(case$expected, ncol = 1),
                   label = case$label)
  }
})

test_that("u1_vec agrees bit for bit with the formula on random and edge values", {
  set.seed(301)
  edges <- c(0, 1, -0, 1e-300, 1 - 2^-53, 2^-1074, 0.5, -0.5, 2, NaN, Inf, -Inf)
  mu <- c(runif(2000), exp(-runif(500, 0, 700)), 1 - runif(500)^8, edges,
          rep(0.3, length(edges)))
  dev <- c(rexp(2000) * 10^runif(2000, -8, 8), runif(1000), rep(1.5, length(edges)),
           edges)
  expect_bitwise(u1_vec(numeric(0), mu, dev), model_ref_u1(mu, dev))
  expect_bitwise(u1_vec(numeric(0), numeric(0), numeric(0)), model_ref_u1(numeric(0), numeric(0)))
})

test_that("u1_vec does not read y", {
  mu <- c(0.2, 0.5, 0.9)
  dev <- c(1, 0, 4)
  expected <- model_ref_u1(mu, dev)
  for (y in list(numeric(0), 0.5, c(NaN, Inf, 7, 8, 9), 1:10)) {
    expect_bitwise(u1_vec(y, mu, dev), expected, label = paste("y of length", length(y)))
  }
})

test_that("u1_vec reports mean and deviance vectors of different lengths", {
  cases <- list(
    list(mu = c(0.1, 0.2, 0.3), dev = c(1, 2),
         message = "addition: incompatible matrix dimensions: 2x1 and 3x1"),
    list(mu = numeric(0), dev = 1,
         message = "addition: incompatible matrix dimensions: 1x1 and 0x1")
  )
  for (case in cases) {
    cond <- caught_condition(u1_vec(case$mu, case$mu, case$dev))
    expect_identical(conditionMessage(cond), case$message)
    expect_identical(class(cond), c("std::logic_error", "C++Error", "error", "condition"))
  }
})
