# Means over the random effects of mixed fits: predict(re.form = NA,
# marginal = TRUE) against numerical integration over the normal random
# part, its standard errors against the delta method with numerical
# derivatives of that integral, and the conditional mean at zero.

marginal_data <- local({
  set.seed(31)
  d <- data.frame(id = gl(30, 6), site = gl(6, 1, 180), x = runif(180),
                  g = gl(2, 1, 180, labels = c("a", "b")))
  d$y <- rsimplex(180, plogis(0.8 + 0.5 * (d$g == "b") + 0.4 * d$x +
                                rnorm(30, sd = 0.9)[d$id] + rnorm(6, sd = 0.4)[d$site]), 1)
  d
})

# E[linkinv(eta + s U)], U ~ N(0, 1), by integrate().
integrated_mean <- function(eta, s, linkinv)
  vapply(seq_along(eta), function(i)
    integrate(function(u) linkinv(eta[i] + s[i] * u) * dnorm(u), -Inf, Inf,
              rel.tol = 1e-12)$value, numeric(1))

# The standard deviation of the random part at rows with random-effect
# designs `designs` (one matrix per term) and covariances `covariances`.
random_sd <- function(designs, covariances)
  sqrt(Reduce(`+`, Map(function(Zk, S) rowSums((Zk %*% S) * Zk), designs, covariances)))

marginal_cases <- list(
  list(label = "random intercept, logit", formula = y ~ g + x + (1 | id), link = "logit",
       designs = function(nd) list(matrix(1, nrow(nd), 1))),
  list(label = "random intercept, probit", formula = y ~ g + x + (1 | id), link = "probit",
       designs = function(nd) list(matrix(1, nrow(nd), 1))),
  list(label = "correlated intercept and slope", formula = y ~ g + x + (1 + x | id),
       link = "logit", designs = function(nd) list(cbind(1, nd$x))),
  list(label = "crossed factors", formula = y ~ g + x + (1 | id) + (1 | site),
       link = "cloglog", designs = function(nd) list(matrix(1, nrow(nd), 1),
                                                     matrix(1, nrow(nd), 1))),
  # no random part at x = 0: the mean there is flat in the variance parameter
  list(label = "slope only", formula = y ~ g + x + (0 + x | id), link = "logit",
       designs = function(nd) list(matrix(nd$x))))

test_that("marginal means equal the integral over the random effects, with delta-method errors", {
  nd <- data.frame(g = c("a", "b", "a"), x = c(0, 0.5, 1))
  X <- cbind(1, nd$g == "b", nd$x)
  for (case in marginal_cases) {
    fit <- suppressWarnings(simplex_mixed(case$formula, data = marginal_data, link = case$link))
    lk <- simplex_link(case$link)
    beta <- fixef(fit, model = "mean")
    covs <- lapply(VarCorr(fit), function(S) { attributes(S) <- attributes(S)["dim"]; S })
    truth <- function(par) {
      # par: mean fixed effects, then the Cholesky entries, as vcov(theta = TRUE)
      at <- length(beta)
      cv <- lapply(covs, function(S) {
        k <- nrow(S); m <- k * (k + 1) / 2
        L <- matrix(0, k, k); L[lower.tri(L, diag = TRUE)] <- par[at + seq_len(m)]
        at <<- at + m
        tcrossprod(L)
      })
      integrated_mean(drop(X %*% par[seq_along(beta)]), random_sd(case$designs(nd), cv),
                      lk$linkinv)
    }
    par <- c(beta, fit$theta)
    pred <- predict(fit, nd, re.form = NA, marginal = TRUE, se.fit = TRUE)
    expect_equal(unname(pred$fit), truth(par), tolerance = 1e-9, label = case$label)
    # delta method with central differences of the integral
    h <- 1e-5
    J <- vapply(seq_along(par), function(j) {
      e <- replace(numeric(length(par)), j, h)
      (truth(par + e) - truth(par - e)) / (2 * h)
    }, numeric(nrow(nd)))
    V <- vcov(fit, model = "mean", theta = TRUE)
    expect_equal(unname(pred$se.fit), sqrt(rowSums((J %*% V) * J)), tolerance = 1e-5,
                 label = paste(case$label, "standard errors"))
    # without marginal, the conditional mean at random effects zero
    expect_equal(unname(predict(fit, nd, re.form = NA)), lk$linkinv(drop(X %*% beta)),
                 tolerance = 1e-12, label = paste(case$label, "at zero"))
  }
})

test_that("the marginal mean at the fitted rows matches the mean of simulated populations", {
  fit <- simplex_mixed(y ~ g + (1 | id), data = marginal_data)
  at_rows <- predict(fit, re.form = NA, marginal = TRUE)
  by_group <- tapply(at_rows, marginal_data$g, mean)
  set.seed(2)
  b <- rnorm(2e5, sd = fit$theta)
  eta <- fixef(fit, model = "mean")
  simulated <- c(mean(plogis(eta[1] + b)), mean(plogis(eta[1] + eta[2] + b)))
  # Monte Carlo standard error below 5e-4
  expect_equal(as.vector(by_group), simulated, tolerance = 2e-3)
  # the mean over the effects lies further from 0.5 than the mean at zero
  at_zero <- tapply(predict(fit, re.form = NA), marginal_data$g, mean)
  expect_true(all(abs(by_group - 0.5) < abs(at_zero - 0.5)))
})

test_that("predict() names rows, gives standard errors and refuses what it cannot do", {
  d <- marginal_data
  d$y[5] <- NA
  rownames(d) <- paste0("r", seq_len(nrow(d)))
  fit <- simplex_mixed(y ~ x + (1 | id), data = d, na.action = na.exclude)
  for (v in list(fitted(fit), predict(fit), residuals(fit), predict(fit, re.form = NA))) {
    expect_identical(names(v), rownames(d))
    expect_true(is.na(v[["r5"]]))
  }
  nd <- d[1:3, ]
  expect_identical(names(predict(fit, nd)), c("r1", "r2", "r3"))
  # link-scale standard errors from the fixed effects' covariance
  X <- cbind(1, nd$x)
  se <- predict(fit, nd, type = "link", re.form = NA, se.fit = TRUE)$se.fit
  expect_equal(unname(se), sqrt(rowSums((X %*% vcov(fit, model = "mean")) * X)),
               tolerance = 1e-12)
  expect_error(predict(fit, nd, level = 0.9, interval = "confidence"),
               "unknown arguments to predict\\(\\): 'level', 'interval'")
  expect_error(predict(fit, nd, marginal = TRUE), "use it with re.form = NA")
  # on the link scale both means are the linear predictor
  expect_identical(predict(fit, nd, re.form = NA, type = "link", marginal = TRUE),
                   predict(fit, nd, re.form = NA, type = "link"))
})

test_that("sigma() gives emmeans the link-scale spread of the random intercepts", {
  fit <- simplex_mixed(y ~ g + (1 | id) + (1 | site), data = marginal_data)
  vc <- as.data.frame(VarCorr(fit))
  expect_equal(sigma(fit), sqrt(sum(vc$vcov)), tolerance = 1e-12)
  slopes <- suppressWarnings(simplex_mixed(y ~ x + (1 + x | id), data = marginal_data))
  expect_error(sigma(slopes), "depends on the covariates")
  skip_if_not_installed("emmeans")
  adjusted <- summary(emmeans::emmeans(fit, "g", type = "response", bias.adjust = TRUE))
  exact <- predict(fit, data.frame(g = c("a", "b")), re.form = NA, marginal = TRUE)
  expect_true(all(is.finite(adjusted$response)))
  # emmeans's second-order correction approximates the integral
  expect_equal(adjusted$response, unname(exact), tolerance = 0.02)
  plain <- summary(emmeans::emmeans(fit, "g", type = "response"))
  expect_equal(plain$response, unname(predict(fit, data.frame(g = c("a", "b")), re.form = NA)),
               tolerance = 1e-10)
})
