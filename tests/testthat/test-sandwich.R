# Scores per observation, bread, sandwich and clustered covariances, and
# coefficient tests through the sandwich and lmtest packages.

sandwich_data <- local({
  set.seed(31)
  n <- 160
  d <- data.frame(x = runif(n), z = runif(n), id = rep(1:32, each = 5),
                  w = rep(c(0, 1, 2, 3), 40))
  d$y <- rsimplex(n, pnorm(-0.3 + 0.9 * d$x), exp(0.4 - 0.8 * d$z))
  d
})
sandwich_fits <- list(
  plain = simplex_reg(y ~ x | z, data = sandwich_data),
  weighted_probit = simplex_reg(y ~ x | z, data = sandwich_data, weights = w,
                                link = "probit", dispersion_link = "sqrt"))

# One row's weighted log-likelihood as a function of all coefficients.
row_loglik <- function(fit, i, theta) {
  d <- sandwich_data[i, ]
  p <- length(fit$coefficients$mean)
  mu <- fit$link$mean$linkinv(theta[1] + theta[2] * d$x)
  s2 <- fit$link$dispersion$linkinv(theta[p + 1] + theta[p + 2] * d$z)
  w <- if (is.null(fit$weights)) 1 else fit$weights[i]
  w * dsimplex(d$y, mu, s2, log = TRUE)
}

test_that("estfun rows are the rows' weighted score contributions", {
  skip_if_not_installed("sandwich")
  for (name in names(sandwich_fits)) {
    fit <- sandwich_fits[[name]]
    ef <- sandwich::estfun(fit)
    expect_identical(dim(ef), c(nrow(sandwich_data), 4L))
    expect_identical(colnames(ef), names(coef(fit)))
    # at the estimate the contributions add up to the zero score
    expect_lt(max(abs(colSums(ef))), 1e-6, label = name)
    theta <- unname(coef(fit))
    h <- 1e-6
    for (i in c(2, 7, 100)) {
      grad <- central_differences(function(t) row_loglik(fit, i, t), theta, h)
      expect_equal(unname(ef[i, ]), grad, tolerance = 1e-6, label = paste(name, "row", i))
    }
  }
  # rows of zero weight contribute nothing
  expect_true(all(sandwich::estfun(sandwich_fits$weighted_probit)[sandwich_data$w == 0, ] == 0))
})

test_that("sandwich() is V (sum of score outer products) V; bread() is n V", {
  skip_if_not_installed("sandwich")
  for (name in names(sandwich_fits)) {
    fit <- sandwich_fits[[name]]
    ef <- sandwich::estfun(fit)
    V <- vcov(fit)
    n <- nrow(ef)
    expect_equal(sandwich::bread(fit), n * V, label = name)
    direct <- V %*% crossprod(ef) %*% V
    expect_equal(sandwich::sandwich(fit), direct, label = name)
    expect_equal(sandwich::sandwich(fit),
                 sandwich::bread(fit) %*% sandwich::meat(fit) %*% sandwich::bread(fit) / n,
                 label = name)
    # clustered: sums of the scores within clusters, without adjustments
    U <- rowsum(ef, sandwich_data$id)
    expect_equal(sandwich::vcovCL(fit, cluster = ~ id, type = "HC0", cadjust = FALSE),
                 V %*% crossprod(U) %*% V, ignore_attr = TRUE, label = name)
    expect_true(all(is.finite(sandwich::vcovCL(fit, cluster = ~ id))))
  }
})

test_that("coeftest gives the z tests of summary, also with a sandwich covariance", {
  skip_if_not_installed("lmtest")
  skip_if_not_installed("sandwich")
  for (name in names(sandwich_fits)) {
    fit <- sandwich_fits[[name]]
    s <- summary(fit)$coefficients
    ct <- lmtest::coeftest(fit)
    expect_identical(colnames(ct), c("Estimate", "Std. Error", "z value", "Pr(>|z|)"))
    expect_equal(unclass(ct)[, 1:4], rbind(s$mean, s$dispersion), ignore_attr = TRUE,
                 label = name)
    robust <- lmtest::coeftest(fit, vcov. = sandwich::sandwich)
    expect_equal(robust[, "Std. Error"], sqrt(diag(sandwich::sandwich(fit))), label = name)
    expect_identical(colnames(lmtest::coeftest(fit, df = 10))[3], "t value")
  }
})

test_that("vcovHC gives HC0 = sandwich() and HC1, and refuses the leverage types by name", {
  skip_if_not_installed("sandwich")
  for (name in names(sandwich_fits)) {
    fit <- sandwich_fits[[name]]
    n <- nobs(fit)
    expect_identical(sandwich::vcovHC(fit), sandwich::sandwich(fit), label = name)
    expect_identical(sandwich::vcovHC(fit, type = "HC"), sandwich::sandwich(fit), label = name)
    expect_equal(sandwich::vcovHC(fit, type = "HC1"), sandwich::sandwich(fit) * n / (n - 4),
                 label = name)
  }
  for (type in c("HC2", "HC3", "const"))
    expect_error(sandwich::vcovHC(sandwich_fits$plain, type = type),
                 "offers type = \"HC0\" \\(the same as sandwich::sandwich\\(\\)\\) and \"HC1\".*vcovCL",
                 label = type)
})

test_that("vcovCL with a cluster formula uses the rows the fit kept, whatever na.action and subset dropped", {
  skip_if_not_installed("sandwich")
  d <- sandwich_data
  d$g <- gl(4, 1, nrow(d), labels = c("p", "q", "r", "s"))
  d$x[3] <- NA     # a mean covariate
  d$z[8] <- NA     # a dispersion covariate
  d$y[12] <- NA    # the response
  kept <- !is.na(d$x) & !is.na(d$z) & !is.na(d$y) & d$id != 5
  complete <- d[kept, ]
  for (form in c("y ~ x | z", "y ~ x + g | z")) {
    reference <- simplex_reg(as.formula(form), data = complete)
    expected <- sandwich::vcovCL(reference, cluster = complete$id)
    for (na_action in c("na.exclude", "na.omit")) {
      label <- paste(form, na_action)
      fit <- simplex_reg(as.formula(form), data = d, na.action = na_action, subset = id != 5)
      expect_equal(sandwich::vcovCL(fit, cluster = ~ id), expected, tolerance = 1e-8,
                   label = label)
      # and by hand: sums of the scores within clusters, without adjustments
      U <- rowsum(sandwich::estfun(fit), complete$id)
      expect_equal(sandwich::vcovCL(fit, cluster = ~ id, type = "HC0", cadjust = FALSE),
                   vcov(fit) %*% crossprod(U) %*% vcov(fit), ignore_attr = TRUE, label = label)
    }
  }
  # formula() itself is the fit's two-part formula
  expect_identical(deparse(formula(fit)), "y ~ x + g | z")
})
