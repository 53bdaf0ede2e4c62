# The conditional part of a mixed fit: the modes of the random effects with
# their conditional variances, and predictions at new rows with offsets in
# either submodel. Expected values by hand: the log-density of a cluster's
# rows and its random effect, differentiated numerically.

conditional_data <- local({
  set.seed(81)
  n_id <- 15
  d <- data.frame(id = gl(n_id, 12), x = runif(n_id * 12), z = runif(n_id * 12),
                  o = rnorm(n_id * 12, sd = 0.2), o2 = rnorm(n_id * 12, sd = 0.2))
  b <- cbind(rnorm(n_id, sd = 0.5), rnorm(n_id, sd = 0.4))
  d$y <- rsimplex(nrow(d), plogis(-0.3 + d$x + d$o + b[d$id, 1] + b[d$id, 2] * d$x),
                  exp(0.2 - 0.5 * d$z + d$o2))
  d
})

test_that("ranef()'s conditional variances are the inverse curvature of each cluster's log-density", {
  d <- conditional_data
  cases <- list(
    list(label = "adaptive quadrature, random intercept", formula = y ~ x + (1 | id) | z,
         nAGQ = 9L),
    list(label = "Laplace, random intercept", formula = y ~ x + (1 | id) | z, nAGQ = 1L),
    list(label = "Laplace, random intercept and slope", formula = y ~ x + (1 + x | id) | z,
         nAGQ = NULL))
  for (case in cases) {
    fit <- suppressWarnings(simplex_mixed(case$formula, data = d, nAGQ = case$nAGQ))
    re <- ranef(fit)$id
    post <- attr(re, "postVar")
    S <- VarCorr(fit)$id
    q <- ncol(re)
    eta_fixed <- predict(fit, type = "link", re.form = NA)
    sigma2 <- predict(fit, type = "dispersion")
    for (g in c(1L, 8L, 15L)) {
      rows <- d$id == levels(d$id)[g]
      design <- cbind(1, d$x[rows])[, seq_len(q), drop = FALSE]
      log_density <- function(b) {
        sum(dsimplex(d$y[rows], plogis(eta_fixed[rows] + drop(design %*% b)), sigma2[rows],
                     log = TRUE)) - 0.5 * drop(t(b) %*% solve(S, b))
      }
      mode <- unlist(re[g, ])
      label <- paste(case$label, "cluster", g)
      # the mode solves the cluster's score equations
      expect_lt(max(abs(central_differences(log_density, mode))), 1e-5, label = label)
      expect_equal(matrix(post[, , g], q, q), solve(-central_hessian(log_density, mode)),
                   tolerance = 1e-5, ignore_attr = TRUE, label = label)
    }
  }
})

test_that("predictions at new rows add both submodels' offsets and the random effects", {
  d <- conditional_data
  fits <- list(
    terms = simplex_mixed(y ~ x + offset(o) + (1 | id) | z + offset(o2), data = d),
    argument = simplex_mixed(y ~ x + (1 | id) | z + offset(o2), data = d, offset = o))
  nd <- d[c(2, 50, 170), ]
  nd$o <- c(0.5, -1, 2)
  nd$o2 <- c(-0.3, 0.4, 1)
  for (name in names(fits)) {
    fit <- fits[[name]]
    beta <- fixef(fit, model = "mean")
    gamma <- fixef(fit, model = "dispersion")
    b <- ranef(fit)$id[as.character(nd$id), 1L]
    eta <- beta[[1]] + beta[["x"]] * nd$x + nd$o
    zeta <- gamma[[1]] + gamma[["z"]] * nd$z + nd$o2
    expected <- list(link = eta + b, response = plogis(eta + b), dispersion = exp(zeta))
    for (type in names(expected))
      expect_equal(unname(predict(fit, newdata = nd, type = type)), expected[[type]],
                   tolerance = 1e-10, ignore_attr = TRUE, label = paste(name, type))
    expect_equal(unname(predict(fit, newdata = nd, re.form = NA)), plogis(eta),
                 tolerance = 1e-10, ignore_attr = TRUE, label = name)
    # at the fitted rows, new-data predictions are the fitted ones
    expect_equal(unname(predict(fit, newdata = d, type = "dispersion")),
                 unname(predict(fit, type = "dispersion")), tolerance = 1e-10, label = name)
    expect_equal(unname(predict(fit, newdata = d)), unname(fitted(fit)), tolerance = 1e-10,
                 ignore_attr = TRUE, label = name)
    expect_equal(unname(predict(fit, type = "dispersion")),
                 exp(gamma[[1]] + gamma[["z"]] * d$z + d$o2), tolerance = 1e-10, label = name)
  }
})
