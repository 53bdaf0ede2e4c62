# Standardised residuals and case influence of simplex_reg fits, against
# the formulas written out: the expected information of the mean linear
# predictor, a numerical score, and one Fisher scoring step without each
# observation.

influence_data <- local({
  set.seed(12)
  d <- data.frame(x = runif(60), g = gl(3, 20))
  d$y <- rsimplex(60, plogis(-0.2 + 0.8 * d$x + 0.3 * (d$g == "2")), exp(0.4))
  d$w <- rep(c(1, 2, 3), 20)
  d
})

unit_dev <- function(y, mu) (y - mu)^2 / (y * (1 - y) * mu^2 * (1 - mu)^2)
log_dens <- function(y, mu, sigma2)
  -0.5 * log(2 * pi * sigma2 * (y * (1 - y))^3) - unit_dev(y, mu) / (2 * sigma2)

test_that("influence() is one scoring step without each observation; rstandard() scales by 1 - h", {
  d <- influence_data
  cases <- list(list(label = "logit, unit weights", link = "logit", weights = NULL),
                list(label = "probit, case weights", link = "probit", weights = d$w))
  for (case in cases) {
    fit <- simplex_reg(y ~ x + g, data = d, link = case$link, weights = case$weights)
    lk <- make.link(case$link)
    X <- model.matrix(~ x + g, d)
    w <- if (is.null(case$weights)) rep(1, 60) else case$weights
    eta <- drop(X %*% coef(fit, model = "mean"))
    mu <- lk$linkinv(eta)
    sigma2 <- fit$sigma2
    # E[-d2 l / d mu2] of the simplex law, times (d mu / d eta)^2
    e <- (3 / (mu * (1 - mu)) + 1 / (sigma2 * (mu * (1 - mu))^3)) * lk$mu.eta(eta)^2
    h_step <- 1e-6
    s <- (log_dens(d$y, lk$linkinv(eta + h_step), sigma2) -
          log_dens(d$y, lk$linkinv(eta - h_step), sigma2)) / (2 * h_step)
    info <- crossprod(X, X * (w * e))
    inf <- influence(fit)
    for (i in c(1, 17, 44)) {
      # at the estimate the score is zero: one scoring step without i
      expected <- solve(info - w[i] * e[i] * tcrossprod(X[i, ]), X[i, ] * w[i] * s[i])
      expect_equal(unname(inf$coefficients[i, ]), unname(expected), tolerance = 1e-6,
                   label = paste(case$label, "row", i))
    }
    h <- unname(w * e * rowSums((X %*% solve(info)) * X))
    expect_equal(unname(inf$hat), h, tolerance = 1e-8, label = case$label)
    dev_res <- unname(sign(d$y - mu) * sqrt(unit_dev(d$y, mu) / sigma2))
    expect_equal(unname(rstandard(fit)), dev_res / sqrt(1 - h), tolerance = 1e-7)
    pear <- (d$y - mu) / sqrt(predict(fit, type = "variance"))
    expect_equal(unname(rstandard(fit, type = "pearson")), unname(pear / sqrt(1 - h)),
                 tolerance = 1e-7)
    im <- influence.measures(fit)
    expect_equal(unname(im$infmat[, "hat"]), h, tolerance = 1e-8)
    expect_identical(colnames(im$infmat)[1:4], c("dfb.1_", "dfb.x", "dfb.g2", "dfb.g3"))
    expect_equal(unname(dfbeta(fit)), unname(inf$coefficients))
    # dfbetas: dfbeta over the leave-one-out scale and the coefficients'
    # scale from the weighted information
    dfbs <- unname(inf$coefficients / outer(inf$sigma, sqrt(diag(solve(info)))))
    expect_equal(unname(dfbetas(fit)), dfbs, tolerance = 1e-8, label = case$label)
    expect_equal(unname(im$infmat[, 1:4]), dfbs, tolerance = 1e-8, label = case$label)
    # integer weights are replicated rows: the same information, so a row
    # of weight w has w times the leverage of each of its copies
    rows <- rep(seq_len(60), w)
    copies <- simplex_reg(y ~ x + g, data = d[rows, ], link = case$link)
    expect_equal(unname(hatvalues(fit)), w * unname(hatvalues(copies))[match(1:60, rows)],
                 tolerance = 1e-7, label = case$label)
  }
})
