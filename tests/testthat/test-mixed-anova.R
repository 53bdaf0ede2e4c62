# Likelihood-ratio tests between simplex mixed fits: nested fits are tested,
# anything else is refused by name.

anova_data <- local({
  set.seed(41)
  d <- data.frame(id = gl(20, 6), site = gl(4, 1, 120), x = runif(120), z = runif(120),
                  w = rep(1:2, 60))
  d$y <- rsimplex(120, plogis(-0.3 + d$x + rnorm(20, sd = 0.6)[d$id] +
                                rnorm(20, sd = 0.3)[d$id] * d$x), exp(0.2 - 0.4 * d$z))
  d
})

anova_fits <- local({
  fit <- function(f, ...) suppressWarnings(simplex_mixed(f, data = anova_data, ...))
  list(ri = fit(y ~ x + (1 | id) | z), ri_z = fit(y ~ z + (1 | id) | z),
       rs = fit(y ~ x + (1 + x | id) | z), rs_more = fit(y ~ x + z + (1 + x | id) | z),
       site = fit(y ~ x + (1 | site) | z), probit = fit(y ~ x + (1 | id) | z, link = "probit"),
       weighted = suppressWarnings(simplex_mixed(y ~ x + (1 | id) | z, data = anova_data,
                                                 weights = w)),
       crossed = fit(y ~ x + (1 | id) + (1 | site) | z))
})

test_that("anova() refuses fits that are not nested or not of the same data", {
  f <- anova_fits
  reg_big <- simplex_reg(y ~ x + z + I(z^2) | z, data = anova_data)
  reg_other <- simplex_reg(y ~ z | z, data = anova_data)
  other_y <- suppressWarnings(simplex_mixed(y ~ x + (1 | id) | z,
                                            data = transform(anova_data, y = rev(y))))
  cases <- list(
    list(a = f$ri, b = f$ri_z, msg = "same number of parameters are not nested"),
    list(a = f$ri_z, b = f$rs, msg = "fixed effects of the mean submodel .* are not contained"),
    list(a = reg_other, b = f$ri, msg = "fixed effects of the mean submodel .* are not contained"),
    list(a = f$site, b = f$rs, msg = "random-effect term 'site' .* is not contained"),
    list(a = f$ri, b = reg_big, msg = "has random effects and .* a larger fit, has none"),
    list(a = f$ri, b = f$probit, msg = "different mean links"),
    list(a = f$ri, b = f$weighted, msg = "different case weights"),
    list(a = f$ri, b = other_y, msg = "different responses"),
    list(a = f$ri, b = anova_data, msg = "not fits of class data.frame"))
  for (case in cases)
    expect_error(anova(case$a, case$b), case$msg, label = case$msg)
})

test_that("anova() tests nested fits, with the boundary mixture only where one effect is added", {
  f <- anova_fits
  reg <- simplex_reg(y ~ x | z, data = anova_data)
  chi_mix <- function(x, df) 0.5 * pchisq(x, df, lower.tail = FALSE) +
    0.5 * pchisq(x, df - 1, lower.tail = FALSE)
  cases <- list(
    list(fits = list(reg, f$ri), df = 1, boundary = TRUE),
    list(fits = list(f$ri, f$rs), df = 2, boundary = TRUE),
    list(fits = list(f$ri, f$crossed), df = 1, boundary = TRUE),
    list(fits = list(f$rs, f$rs_more), df = 1, boundary = FALSE),
    # a variance added together with a fixed effect: no mixture reference
    list(fits = list(f$ri, f$rs_more), df = 3, boundary = FALSE))
  for (case in cases) {
    small <- case$fits[[1L]]
    large <- case$fits[[2L]]
    tab <- suppressWarnings(anova(large, small))      # ordered by size whatever the order
    lr <- 2 * (large$loglik - small$loglik)
    expect_equal(tab$Df[2], case$df)
    expect_equal(tab$Chisq[2], lr)
    expect_equal(tab[["Pr(>Chisq)"]][2], pchisq(lr, case$df, lower.tail = FALSE))
    expect_equal(tab[["Pr(>Chisq) boundary"]][2],
                 if (case$boundary) chi_mix(lr, case$df) else NA_real_)
  }
})

test_that("anova() warns about singular fits and stars both p-value columns", {
  set.seed(5)
  d <- data.frame(id = gl(10, 6), x = runif(60))
  d$y <- rsimplex(60, plogis(0.2 + d$x), 1)
  flat <- suppressWarnings(simplex_mixed(y ~ x + (1 | id), data = d))
  expect_warning(anova(simplex_reg(y ~ x, data = d), flat), "boundary \\(singular\\) fit")
  tab <- anova(simplex_reg(y ~ x | z, data = anova_data), anova_fits$ri)
  out <- capture.output(print(tab))
  line <- paste(grep("^Model 2", out, value = TRUE), collapse = " ")  # wrapped or not
  p <- c(tab[["Pr(>Chisq)"]][2], tab[["Pr(>Chisq) boundary"]][2])
  stars <- as.character(symnum(p, corr = FALSE, cutpoints = c(0, 0.001, 0.01, 0.05, 0.1, 1),
                               symbols = c("***", "**", "*", ".", " ")))
  expect_true(all(p < 0.05))
  expect_length(regmatches(line, gregexpr("\\*+", line))[[1L]], 2L)
  expect_identical(regmatches(line, gregexpr("\\*+", line))[[1L]], stars)
})
