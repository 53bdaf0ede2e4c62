# `par` is every estimated parameter of a fit, in the order of vcov();
# `theta` is only ever the variance parameters of a mixed fit (lme4's
# meaning), never the coefficients of a fit without random effects.

fit_fields_data <- function() {
  set.seed(7)
  n <- 120
  d <- data.frame(x = runif(n), z = runif(n), g = gl(12, 10))
  d$y <- rsimplex(n, plogis(-0.3 + d$x + rnorm(12, sd = 0.5)[d$g]), exp(0.2 - d$z))
  di <- d
  di$y[1:8] <- 0
  list(plain = d, inflated = di)
}

test_that("par holds every coefficient and theta is absent without random effects", {
  data <- fit_fields_data()
  fits <- list(plain = simplex_reg(y ~ x | z, data = data$plain),
               smooth = simplex_reg(y ~ s(x, k = 5) | z, data = data$plain),
               inflated = simplex_reg(y ~ x | z, data = data$inflated, inflation = ~ x | 1))
  for (cls in names(fits)) {
    fit <- fits[[cls]]
    expect_false("theta" %in% names(fit), label = cls)
    expect_named(fit$par, rownames(vcov(fit)), label = cls)
    # the blocks of coefficients, laid end to end in the order of the parts
    expect_identical(unname(fit$par), unname(unlist(fit$coefficients)), label = cls)
  }
})

test_that("a mixed fit's theta is its variance parameters and par adds them to the coefficients", {
  data <- fit_fields_data()
  fit <- simplex_mixed(y ~ x + (1 | g) | z, data = data$plain)
  sd_g <- attr(VarCorr(fit)$g, "stddev")
  expect_equal(unname(fit$theta), unname(sd_g))
  expect_identical(unname(fit$par), unname(c(fit$coefficients$mean, fit$coefficients$dispersion,
                                             fit$theta)))
  expect_identical(nrow(vcov(fit, theta = TRUE)), length(fit$par))
  skip_if_not_installed("lme4")
  expect_identical(lme4::getME(fit, "theta"), fit$theta)
})

test_that("fits saved with their coefficients under theta still work with the methods", {
  data <- fit_fields_data()
  fits <- list(plain = simplex_reg(y ~ x | z, data = data$plain, weights = rep(1:2, 60)),
               inflated = simplex_reg(y ~ x | z, data = data$inflated, inflation = ~ x | 1))
  as_saved <- function(f) {
    names(f)[names(f) == "par"] <- "theta"
    if (!is.null(f$interior)) f$interior <- as_saved(f$interior)
    f
  }
  methods <- list(summary = function(f) coef(summary(f)),
                  estfun = sandwich::estfun,
                  hatvalues = function(f) if (inherits(f, "simplex_reg")) hatvalues(f),
                  cooks = function(f) if (inherits(f, "simplex_reg")) cooks.distance(f))
  for (cls in names(fits)) {
    old <- as_saved(fits[[cls]])
    expect_false("par" %in% names(old))
    for (m in names(methods))
      expect_identical(methods[[m]](old), methods[[m]](fits[[cls]]), label = paste(cls, m))
  }
})
