# simulate() of every class of fit checks the number of simulations before
# it draws anything: a whole number of at least 1, and no more draws than
# can be held.

simulate_fits <- local({
  set.seed(71)
  d <- data.frame(id = gl(20, 10), x = runif(200))
  d$y <- rsimplex(200, plogis(-0.3 + d$x + rnorm(20, sd = 0.4)[d$id]), 1.5)
  edges <- d
  edges$y[1:12] <- rep(0:1, 6)
  list(plain = simplex_reg(y ~ x, data = d),
       inflated = simplex_reg(y ~ x, data = edges, inflation = ~ 1),
       mixed = simplex_mixed(y ~ x + (1 | id), data = d),
       inflated_mixed = simplex_mixed(y ~ x + (1 | id), data = edges, inflation = ~ 1))
})

test_that("simulate() of every class refuses nsim that is not a whole number of at least 1", {
  bad <- list(0, -1, 1.5, NA, "2", c(1, 2), Inf)
  for (name in names(simulate_fits)) {
    for (nsim in bad)
      expect_error(simulate(simulate_fits[[name]], nsim = nsim),
                   "'nsim' must be a whole number of at least 1",
                   label = paste(name, deparse(nsim)))
    sims <- simulate(simulate_fits[[name]], nsim = 2, seed = 3)
    expect_identical(dim(sims), c(200L, 2L), label = name)
    expect_identical(names(sims), c("sim_1", "sim_2"), label = name)
  }
})

test_that("simulate() of every class refuses, at once, more draws than can be held", {
  for (name in names(simulate_fits)) {
    # 1e9 simulations of 200 rows: 2e11 values, 1,490 GB
    expect_error(simulate(simulate_fits[[name]], nsim = 1e9),
                 "nsim = 1,000,000,000 simulations of 200 rows would hold 2e\\+11 values",
                 label = name)
    # the largest number that can be held is still taken (but not drawn here)
    expect_error(simulate(simulate_fits[[name]], nsim = .Machine$integer.max %/% 200 + 1),
                 "simulate at most 10,737,418 at a time", label = name)
  }
})
