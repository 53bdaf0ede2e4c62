# Estimated marginal means of the mean submodel: averages of predictions over
# the reference grid, with standard errors from the averaged design rows.

emm_data <- function() {
  set.seed(12)
  n <- 120
  d <- data.frame(x = runif(n), g = gl(3, 40, labels = c("a", "b", "c")),
                  h = factor(rep(c("lo", "hi"), 60), levels = c("lo", "hi")))
  d$y <- rsimplex(n, plogis(-0.3 + 0.8 * d$x + 0.4 * (d$g == "c") - 0.3 * (d$h == "hi")),
                  exp(0.3 - 0.6 * (d$h == "hi")))
  d
}

test_that("marginal means average the predictions over the reference grid", {
  skip_if_not_installed("emmeans")
  d <- emm_data()
  fit <- simplex_reg(y ~ x + g * h | h, data = d)
  grid <- emmeans::ref_grid(fit)@grid
  expect_identical(nrow(grid), 6L)   # 3 x 2 factor cells at mean(x)
  expect_equal(grid$x, rep(mean(d$x), 6))

  # emmeans notes that g interacts with h; the averages are what is wanted.
  emm <- suppressMessages(emmeans::emmeans(fit, "g"))
  link_scale <- summary(emm)
  expect_equal(link_scale$emmean,
               as.vector(tapply(predict(fit, grid, type = "link"), grid$g, mean)),
               tolerance = 1e-12)

  # Standard errors from the design rows averaged within g.
  X <- model.matrix(delete.response(terms(fit)), grid)
  L <- rowsum(X, grid$g) / 2
  se <- sqrt(diag(L %*% vcov(fit, model = "mean") %*% t(L)))
  expect_equal(link_scale$SE, unname(se), tolerance = 1e-12)
  expect_true(all(is.infinite(link_scale$df)))

  # type = "response" back-transforms the averaged linear predictor;
  # regrid = "response" averages the fitted means themselves.
  expect_equal(summary(emm, type = "response")$response, plogis(link_scale$emmean),
               tolerance = 1e-12)
  averaged_means <- summary(suppressMessages(
    emmeans::emmeans(fit, "g", regrid = "response")))$response
  expect_equal(averaged_means,
               as.vector(tapply(predict(fit, grid, type = "response"), grid$g, mean)),
               tolerance = 1e-12)
})

test_that("the data are recovered without a stored model frame, and vcov. replaces the covariance", {
  skip_if_not_installed("emmeans")
  d <- emm_data()
  fit <- simplex_reg(y ~ x + g + h, data = d)
  bare <- simplex_reg(y ~ x + g + h, data = d, model = FALSE)
  expect_equal(summary(emmeans::emmeans(bare, c("g", "h"))),
               summary(emmeans::emmeans(fit, c("g", "h"))))

  base <- summary(emmeans::emmeans(fit, "h"))$SE
  expect_equal(summary(emmeans::emmeans(fit, "h", vcov. = 4 * vcov(fit)))$SE, 2 * base)
  expect_equal(summary(emmeans::emmeans(fit, "h", vcov. = function(f) 9 * vcov(f, model = "mean")))$SE,
               3 * base)
  expect_error(emmeans::emmeans(fit, "h", vcov. = diag(2)),
               "'vcov.' must be 5 x 5 \\(mean coefficients\\) or 6 x 6 \\(all coefficients\\)")
})

test_that("the response scale follows the fit's mean link", {
  skip_if_not_installed("emmeans")
  fit <- simplex_reg(y ~ x + g, data = emm_data())
  # Only the inverse link matters here, so the link is swapped on the fitted
  # object: once a name emmeans knows, once a link it gets as functions.
  cases <- list(probit = pnorm, loglog = function(eta) exp(-exp(-eta)))
  for (name in names(cases)) {
    relinked <- fit
    relinked$link <- list(mean = simplex_link(name),
                          dispersion = simplex_link("log", "dispersion"))
    s <- summary(emmeans::emmeans(relinked, "g"), type = "response")
    eta <- summary(emmeans::emmeans(relinked, "g"))$emmean
    expect_equal(s$response, cases[[name]](eta), tolerance = 1e-12, label = name)
  }
})

test_that("a probit fit and an offset reach the marginal means", {
  skip_if_not_installed("emmeans")
  d <- emm_data()
  d$o <- seq(-0.3, 0.3, length.out = nrow(d))
  fit <- simplex_reg(y ~ x + g + offset(o), data = d, link = "probit")
  grid <- emmeans::ref_grid(fit)@grid
  # Linear predictors computed here from the coefficients, plus the offset.
  eta <- drop(model.matrix(~ x + g, grid) %*% coef(fit, model = "mean")) + grid$o
  emm <- emmeans::emmeans(fit, "g")
  expect_equal(summary(emm)$emmean, as.vector(tapply(eta, grid$g, mean)), tolerance = 1e-12)
  expect_equal(summary(emm, type = "response")$response, pnorm(summary(emm)$emmean),
               tolerance = 1e-12)
})

test_that("mode = \"dispersion\" averages the dispersion submodel's predictions over its grid", {
  skip_if_not_installed("emmeans")
  d <- emm_data()
  for (dispersion_link in c("log", "sqrt")) {
    fit <- simplex_reg(y ~ x + g | h + x, data = d, dispersion_link = dispersion_link)
    link <- fit$link$dispersion
    grid <- emmeans::ref_grid(fit, mode = "dispersion")@grid
    expect_named(grid, c("h", "x", ".wgt."))
    emm <- emmeans::emmeans(fit, "h", mode = "dispersion")
    zeta <- link$linkfun(predict(fit, grid, type = "dispersion"))
    expect_equal(summary(emm)$emmean, as.vector(tapply(zeta, grid$h, mean)),
                 tolerance = 1e-12, label = dispersion_link)
    Z <- model.matrix(~ h + x, grid)
    expect_equal(summary(emm)$SE,
                 unname(sqrt(diag(Z %*% vcov(fit, model = "dispersion") %*% t(Z)))),
                 tolerance = 1e-12, label = dispersion_link)
    expect_equal(summary(emm, type = "response")$sigma2, link$linkinv(summary(emm)$emmean),
                 tolerance = 1e-12, label = dispersion_link)
    # the default mode is the mean submodel
    expect_identical(summary(emmeans::emmeans(fit, "g")),
                     summary(emmeans::emmeans(fit, "g", mode = "mean")))
  }
  expect_equal(summary(emmeans::emmeans(fit, "h", mode = "dispersion",
                                        vcov. = 4 * vcov(fit)))$SE, 2 * summary(emm)$SE)
  for (mode in list("precision", c("mean", "dispersion", "x")))
    expect_error(emmeans::emmeans(fit, "h", mode = mode),
                 "unknown mode .* the modes are \"mean\" \\(the default\\) and \"dispersion\"")
})
