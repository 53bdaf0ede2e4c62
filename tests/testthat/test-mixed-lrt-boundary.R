# Likelihood-ratio tests of a variance at zero: the 50:50 mixture reference
# applies only when the larger fit adds random-effect parameters and
# nothing else. Expected p-values by hand from the fits' log-likelihoods.

boundary_data <- local({
  set.seed(91)
  d <- data.frame(id = gl(25, 8), x = runif(200), z = runif(200))
  d$y <- rsimplex(200, plogis(-0.3 + 0.8 * d$x + rnorm(25, sd = 0.5)[d$id]),
                  exp(0.2 - 0.4 * d$z))
  d
})

test_that("anova() gives a boundary p-value only when the fixed effects stay the same", {
  d <- boundary_data
  plain <- simplex_reg(y ~ x | z, data = d)
  plain_small <- simplex_reg(y ~ 1 | z, data = d)
  mixed <- simplex_mixed(y ~ x + (1 | id) | z, data = d)
  mixed_more <- simplex_mixed(y ~ x + I(x^2) + (1 | id) | z, data = d)
  lr <- function(small, big) 2 * (as.numeric(logLik(big)) - as.numeric(logLik(small)))
  boundary_column <- function(tab) tab[[grep("boundary", names(tab))]]
  cases <- list(
    list(label = "a random intercept added, fixed effects kept", small = plain, big = mixed,
         df = 1, boundary = TRUE),
    list(label = "a random intercept and a fixed effect added", small = plain_small, big = mixed,
         df = 2, boundary = FALSE),
    list(label = "fixed effects added, random intercept in both", small = mixed, big = mixed_more,
         df = 1, boundary = FALSE))
  for (case in cases) {
    tab <- anova(case$small, case$big)
    chisq <- lr(case$small, case$big)
    expect_equal(tab$Chisq[2], max(chisq, 0), tolerance = 1e-8, label = case$label)
    expect_equal(tab$Df[2], case$df, label = case$label)
    expect_equal(tab[["Pr(>Chisq)"]][2], pchisq(max(chisq, 0), case$df, lower.tail = FALSE),
                 tolerance = 1e-8, label = case$label)
    expected <- if (case$boundary) 0.5 * pchisq(max(chisq, 0), 1, lower.tail = FALSE) else NA_real_
    expect_equal(as.numeric(boundary_column(tab)[2]), expected, tolerance = 1e-8,
                 label = case$label)
  }
})
