# Smooth terms: the penalised fit, the choice of smoothing parameters, and
# the methods of the fitted object, checked against identities whose
# expected values come from elsewhere (plain fits on mgcv's bases, an
# independent optimiser, numerical derivatives, replicated rows).

smooth_data <- function(n = 300, seed = 11) {
  set.seed(seed)
  d <- data.frame(x = runif(n), z = runif(n), w = runif(n), o = runif(n, -0.2, 0.2))
  d$y <- rsimplex(n, plogis(sin(2 * pi * d$x) + 0.5 * d$w), exp(0.3 + d$z))
  d
}

# The log-likelihood written from the density, independently of the engine.
density_loglik <- function(y, mu, sigma2, w = 1) sum(w * log(dsimplex(y, mu, sigma2)))

test_that("an unpenalised smooth equals the plain fit on the same regression-spline basis", {
  d <- smooth_data()
  cases <- list(
    list(label = "mean, thin plate", formula = y ~ s(x, fx = TRUE) + w | z,
         basis = quote(mgcv::s(x, fx = TRUE)), part = "mean"),
    list(label = "mean, cubic regression, k = 6", formula = y ~ s(x, bs = "cr", k = 6, fx = TRUE) + w | z,
         basis = quote(mgcv::s(x, bs = "cr", k = 6, fx = TRUE)), part = "mean"),
    list(label = "dispersion, thin plate", formula = y ~ x + w | s(z, fx = TRUE),
         basis = quote(mgcv::s(z, fx = TRUE)), part = "dispersion"))
  for (cs in cases) {
    sm <- mgcv::smoothCon(eval(cs$basis), data = d, absorb.cons = TRUE)[[1]]
    d$B <- sm$X
    plain <- if (cs$part == "mean") simplex_reg(y ~ B + w | z, data = d, tol = 1e-10) else
      simplex_reg(y ~ x + w | B, data = d, tol = 1e-10)
    smooth <- simplex_reg(cs$formula, data = d, tol = 1e-10)
    expect_lt(abs(as.numeric(logLik(smooth)) - as.numeric(logLik(plain))), 1e-8,
              label = cs$label)
    expect_equal(attr(logLik(smooth), "df"), attr(logLik(plain), "df"), tolerance = 1e-8,
                 label = cs$label)
    expect_equal(unname(fitted(smooth)), unname(fitted(plain)), tolerance = 1e-7,
                 label = cs$label)
    # the smooth-term test of an unpenalised smooth is the Wald test of its block
    cols <- smooth$smooths[[1]]$columns
    b <- smooth$par[cols]
    V <- vcov(smooth)[cols, cols]
    wald <- drop(t(b) %*% solve(V, b))
    tab <- summary(smooth)$smooth_table
    expect_equal(tab$statistic, wald, tolerance = 1e-6, label = cs$label)
    expect_equal(tab$p.value, pchisq(wald, length(cols), lower.tail = FALSE),
                 tolerance = 1e-6, label = cs$label)
  }
})

test_that("an enormous smoothing parameter gives the fit on the penalty's null space", {
  d <- smooth_data()
  cases <- list(
    list(label = "thin plate in the mean: a straight line",
         smooth = y ~ s(x, sp = 1e12) + w | z, null = y ~ x + w | z, edf = 1),
    list(label = "cubic regression spline in the dispersion: a straight line",
         smooth = y ~ x + w | s(z, bs = "cr", sp = 1e12), null = y ~ x + w | z, edf = 1),
    list(label = "second-order P-spline, global sp",
         smooth = y ~ s(x, bs = "ps") + w | z, null = y ~ x + w | z, edf = 1, sp = 1e12))
  for (cs in cases) {
    fit <- simplex_reg(cs$smooth, data = d, sp = cs$sp)
    null <- simplex_reg(cs$null, data = d)
    expect_lt(abs(as.numeric(logLik(fit)) - as.numeric(logLik(null))), 1e-6, label = cs$label)
    expect_equal(unname(fitted(fit)), unname(fitted(null)), tolerance = 1e-6, label = cs$label)
    expect_equal(unname(fit$smooth_edf), cs$edf, tolerance = 1e-6, label = cs$label)
  }
})

test_that("with a fixed smoothing parameter the fit maximises the penalised log-likelihood", {
  d <- smooth_data(200)
  cases <- list(
    list(label = "logit / log", link = "logit", dlink = "log", weights = NULL),
    list(label = "probit / sqrt, weights", link = "probit", dlink = "sqrt",
         weights = rep(c(1, 2, 0.5), length.out = 200)))
  for (cs in cases) {
    d$wt <- if (is.null(cs$weights)) 1 else cs$weights
    fit <- simplex_reg(y ~ s(x, k = 6) + w | s(z, k = 5), data = d, weights = wt,
                       sp = c(0.3, 2), link = cs$link, dispersion_link = cs$dlink, tol = 1e-10)
    # the bases and penalties built again with mgcv, independently of the fit
    sx <- mgcv::smoothCon(mgcv::s(x, k = 6), data = d, absorb.cons = TRUE)[[1]]
    sz <- mgcv::smoothCon(mgcv::s(z, k = 5), data = d, absorb.cons = TRUE)[[1]]
    X <- cbind(1, d$w, sx$X)
    Z <- cbind(1, sz$X)
    mlink <- make.link(cs$link)
    dlink <- make.link(cs$dlink)
    penalised <- function(th) {
      b <- th[1:7]
      g <- th[8:12]
      mu <- mlink$linkinv(drop(X %*% b))
      s2 <- dlink$linkinv(drop(Z %*% g))
      if (any(!is.finite(s2)) || any(s2 <= 0)) return(-1e10)
      density_loglik(d$y, mu, s2, d$wt) - 0.5 * 0.3 * sum(b[3:7] * (sx$S[[1]] %*% b[3:7])) -
        0.5 * 2 * sum(g[2:5] * (sz$S[[1]] %*% g[2:5]))
    }
    est <- unname(fit$par)
    grad <- vapply(seq_along(est), function(j) {
      h <- 1e-5 * max(1, abs(est[j]))
      e <- replace(numeric(length(est)), j, h)
      (penalised(est + e) - penalised(est - e)) / (2 * h)
    }, numeric(1))
    expect_lt(max(abs(grad)), 1e-4, label = paste(cs$label, ": penalised score"))
    opt <- optim(est + 0.05, penalised, method = "BFGS",
                 control = list(fnscale = -1, maxit = 5000, reltol = 1e-14))
    expect_equal(opt$par, est, tolerance = 1e-4, label = paste(cs$label, ": optim"))
    expect_lte(opt$value, penalised(est) + 1e-8)
    # the Bayesian covariance is the inverse of minus the penalised Hessian
    h <- 1e-4
    hess <- outer(seq_along(est), seq_along(est), Vectorize(function(i, j) {
      ei <- replace(numeric(length(est)), i, h)
      ej <- replace(numeric(length(est)), j, h)
      (penalised(est + ei + ej) - penalised(est + ei - ej) - penalised(est - ei + ej) +
         penalised(est - ei - ej)) / (4 * h * h)
    }))
    expect_equal(unname(vcov(fit)), solve(-hess), tolerance = 1e-4,
                 label = paste(cs$label, ": posterior covariance"))
  }
})

test_that("the REML and ML criteria's gradients equal numerical derivatives", {
  d <- smooth_data(250)
  d$wt <- rep(1:2, length.out = 250)
  cases <- list(
    list(label = "REML, logit / log", smoothing = "REML", link = "logit", dlink = "log",
         weights = NULL, sp = c(0.05, 3)),
    list(label = "ML, logit / log", smoothing = "ML", link = "logit", dlink = "log",
         weights = NULL, sp = c(0.2, 0.7)),
    list(label = "REML, cloglog / identity, weights", smoothing = "REML", link = "cloglog",
         dlink = "identity", weights = "wt", sp = c(0.5, 10)))
  for (cs in cases) {
    fit_at <- function(sp) {
      args <- list(y ~ s(x, k = 7) + w | s(z, k = 5), data = d, sp = sp,
                   smoothing = cs$smoothing, link = cs$link, dispersion_link = cs$dlink,
                   tol = 1e-11)
      if (!is.null(cs$weights)) args$weights <- d[[cs$weights]]
      do.call(simplex_reg, args)
    }
    fit <- fit_at(cs$sp)
    numeric_grad <- vapply(1:2, function(j) {
      h <- 1e-3
      up <- cs$sp
      down <- cs$sp
      up[j] <- up[j] * exp(h)
      down[j] <- down[j] * exp(-h)
      (fit_at(up)$criterion - fit_at(down)$criterion) / (2 * h)
    }, numeric(1))
    expect_equal(unname(fit$criterion_gradient), numeric_grad, tolerance = 1e-4,
                 label = cs$label)
    # and the estimated smoothing parameters are where it vanishes
    est <- fit_at(NULL)
    expect_lt(max(abs(est$criterion_gradient)), 1e-3, label = cs$label)
    expect_gte(est$criterion, fit$criterion - 1e-8)
  }
})

test_that("the estimated smoothing parameters maximise the criterion over a grid around them", {
  # a zero gradient alone would also hold at a minimum or a saddle
  set.seed(17)
  n <- 300
  d <- data.frame(x = runif(n), z = runif(n), w = runif(n))
  d$y <- rsimplex(n, plogis(sin(2 * pi * d$x) + 0.5 * d$w), exp(0.3 + 1.5 * sin(2 * pi * d$z)))
  grid <- as.matrix(expand.grid(mean = c(-1, 0, 1), dispersion = c(-1, 0, 1)))
  for (method in c("REML", "ML")) {
    fit <- simplex_reg(y ~ s(x) + w | s(z), data = d, smoothing = method)
    expect_true(all(fit$smooth_edf > 1.5), label = method)
    values <- apply(grid, 1, function(u)
      simplex_reg(y ~ s(x) + w | s(z), data = d, smoothing = method,
                  sp = unname(fit$sp * exp(u)))$criterion)
    expect_equal(max(values), fit$criterion, tolerance = 1e-9, label = method)
    expect_true(all(values[rowSums(grid != 0) > 0] < fit$criterion - 1e-4), label = method)
  }
})

test_that("the smoothing parameter search reaches the maximum that an independent optimiser finds", {
  # Nelder-Mead over the log smoothing parameters, each value a fit at fixed
  # sp, from a start of its own; cases with two penalties on one smooth (a
  # tensor product), the ML criterion, and an identity dispersion link
  # (where the information depends most on the dispersion coefficients).
  # The search must find at least as high a criterion, at the same
  # place, with every coordinate of its gradient below the documented
  # tolerance 1e-5 max(1, sqrt|V|); and so must a search started from other
  # coefficients (a constant mean of 1/2 and dispersion 1 or e).
  set.seed(23)
  n <- 250
  d <- data.frame(x = runif(n), x2 = runif(n), z = runif(n), w = runif(n))
  d$y <- rsimplex(n, plogis(sin(2 * pi * d$x) + d$x2^2), exp(0.3 + 1.5 * sin(2 * pi * d$z)))
  cases <- list(
    list(label = "tensor product, REML", formula = y ~ te(x, x2) + w | z, args = list()),
    list(label = "ML", formula = y ~ s(x) + w | s(z), args = list(smoothing = "ML")),
    list(label = "identity dispersion link", formula = y ~ s(x) + w | s(z),
         args = list(dispersion_link = "identity")))
  for (cs in cases) {
    fit_with <- function(...) do.call(simplex_reg, c(list(cs$formula, data = d), cs$args, list(...)))
    fit <- fit_with()
    expect_true(fit$converged, label = cs$label)
    expect_lt(max(abs(fit$criterion_gradient)), 1e-5 * sqrt(abs(fit$criterion)),
              label = cs$label)
    k <- length(fit$sp)
    reference <- stats::optim(rep(0, k), function(r) -fit_with(sp = exp(r))$criterion,
                              control = list(reltol = 1e-8, maxit = 400))
    expect_gte(fit$criterion, -reference$value - 1e-7)
    expect_equal(unname(log(fit$sp)), reference$par, tolerance = 0.02, label = cs$label)
    p <- length(fit$coefficients$mean)
    elsewhere <- fit_with(start = replace(numeric(length(fit$par)), p + 1, 1))
    expect_true(elsewhere$converged, label = cs$label)
    expect_equal(elsewhere$sp, fit$sp, tolerance = 1e-3, label = cs$label)
    expect_equal(elsewhere$criterion, fit$criterion, tolerance = 1e-9, label = cs$label)
  }
})

test_that("a search that heads for a singularity of the criterion is reported as not converged", {
  # With an identity dispersion link the observed information can turn
  # singular at some smoothing parameters; minus its log determinant, and
  # with it the criterion, grows without bound near there. A search drawn
  # there ends at a large gradient and must say so.
  set.seed(23)
  n <- 200
  d <- data.frame(x = runif(n), x2 = runif(n), z = runif(n), w = runif(n))
  d$y <- rsimplex(n, plogis(sin(2 * pi * d$x) + d$x2^2), exp(0.3 + 1.5 * sin(2 * pi * d$z)))
  expect_warning(fit <- simplex_reg(y ~ s(x) + w | s(z), data = d, dispersion_link = "identity"),
                 "gradient is not close to zero")
  expect_false(fit$converged)
  expect_gt(max(abs(fit$criterion_gradient)), 1e-3 * sqrt(abs(fit$criterion)))
})

test_that("the REML criterion equals its Laplace approximation written out", {
  # for a fixed sp: lp + log|S|+/2 - log|H + S|/2 + Mp log(2 pi)/2 with the
  # pieces computed here from mgcv's penalty and a numerical Hessian
  d <- smooth_data(150)
  fit <- simplex_reg(y ~ s(x, k = 5) | 1, data = d, sp = 0.4, tol = 1e-11)
  sx <- mgcv::smoothCon(mgcv::s(x, k = 5), data = d, absorb.cons = TRUE)[[1]]
  X <- cbind(1, sx$X)
  ll <- function(th) density_loglik(d$y, plogis(drop(X %*% th[1:5])), exp(th[6]))
  est <- unname(fit$par)
  S <- matrix(0, 6, 6)
  S[2:5, 2:5] <- 0.4 * sx$S[[1]]
  h <- 1e-4
  H <- -outer(1:6, 1:6, Vectorize(function(i, j) {
    ei <- replace(numeric(6), i, h)
    ej <- replace(numeric(6), j, h)
    (ll(est + ei + ej) - ll(est + ei - ej) - ll(est - ei + ej) + ll(est - ei - ej)) / (4 * h * h)
  }))
  lp <- ll(est) - 0.5 * sum(est * (S %*% est))
  ev <- eigen(S[2:5, 2:5], symmetric = TRUE)$values
  range_ev <- ev[ev > 1e-10 * max(ev)]
  null_dim <- 6 - length(range_ev)
  expect_equal(null_dim, 3)
  expected <- lp + 0.5 * sum(log(range_ev)) - 0.5 * determinant(H + S)$modulus +
    0.5 * null_dim * log(2 * pi)
  expect_equal(fit$criterion, as.numeric(expected), tolerance = 1e-6)
})

test_that("integer weights equal replicated rows, smoothing parameters chosen", {
  d <- smooth_data(150)
  d$wt <- rep(c(1, 2, 3), 50)
  rep_d <- d[rep(seq_len(nrow(d)), d$wt), ]
  fit_w <- simplex_reg(y ~ s(x) + w | s(z), data = d, weights = wt)
  fit_r <- simplex_reg(y ~ s(x) + w | s(z), data = rep_d)
  expect_equal(as.numeric(logLik(fit_w)), as.numeric(logLik(fit_r)), tolerance = 1e-6)
  expect_equal(fitted(fit_w), fitted(fit_r)[rownames(d)], tolerance = 1e-5)
  expect_equal(unname(fit_w$smooth_edf), unname(fit_r$smooth_edf), tolerance = 1e-4)
})

test_that("predictions at the data equal the fitted values, with offsets and factors", {
  d <- smooth_data()
  d$g <- factor(rep(c("a", "b", "c"), 100))
  fit <- simplex_reg(y ~ s(x, by = g) + g + offset(o) | s(z, bs = "cr") + w, data = d,
                     link = "probit")
  expect_equal(predict(fit, newdata = d), fitted(fit), tolerance = 1e-10)
  expect_equal(predict(fit, newdata = d, type = "dispersion"), fit$sigma2, tolerance = 1e-10)
  expect_equal(predict(fit, newdata = d, type = "link"), fit$linear.predictors$mean,
               tolerance = 1e-10)
  # standard errors of the linear predictor: the design built by mgcv here
  nd <- d[c(3, 50, 201), ]
  p <- predict(fit, newdata = nd, type = "link", se.fit = TRUE)
  X <- model.matrix(fit, model = "mean")[c(3, 50, 201), ]
  V <- vcov(fit, model = "mean")
  expect_equal(unname(p$se.fit), sqrt(rowSums((X %*% V) * X)), tolerance = 1e-10)
  expect_equal(unname(p$fit), drop(X %*% coef(fit, model = "mean")) + nd$o, tolerance = 1e-10)
  # a row with a missing covariate gives NA, not an error
  nd$x[2] <- NA
  expect_true(is.na(predict(fit, newdata = nd)[2]))
})

test_that("two-dimensional smooths, ti() and factor-by smooths fit and predict", {
  set.seed(5)
  n <- 400
  d <- data.frame(x1 = runif(n), x2 = runif(n), z = runif(n))
  d$y <- rsimplex(n, plogis(sin(3 * d$x1) * cos(3 * d$x2)), exp(0.5))
  fit <- simplex_reg(y ~ te(x1, x2, k = 5) | 1, data = d)
  expect_equal(length(fit$sp), 2L)
  expect_true(fit$converged)
  expect_equal(predict(fit, d[1:10, ]), fitted(fit)[1:10], tolerance = 1e-10)
  fit2 <- simplex_reg(y ~ s(x1) + s(x2) + ti(x1, x2, k = 4) | 1, data = d)
  expect_equal(length(fit2$smooths), 3L)
  expect_equal(predict(fit2, d[1:10, ]), fitted(fit2)[1:10], tolerance = 1e-10)
})

test_that("the Bayesian covariance is the default and the frequentist one is smaller", {
  d <- smooth_data()
  fit <- simplex_reg(y ~ s(x) + w | z, data = d)
  freq <- simplex_reg(y ~ s(x) + w | z, data = d, covariance = "frequentist")
  expect_identical(vcov(fit), fit$vcov_bayesian)
  expect_identical(vcov(freq), freq$vcov_frequentist)
  expect_equal(vcov(fit, freq = TRUE), vcov(freq), tolerance = 1e-8)
  # (H + S)^-1 - (H + S)^-1 H (H + S)^-1 = (H + S)^-1 S (H + S)^-1 is positive semi-definite
  expect_gt(min(eigen(vcov(fit) - vcov(fit, freq = TRUE), symmetric = TRUE)$values), -1e-10)
  # total edf: between the unpenalised coefficients and all of them
  expect_gt(fit$df, 4)
  expect_lt(fit$df, length(fit$par))
  expect_equal(attr(logLik(fit), "df"), fit$df)
  # tr((H + S)^-1 H) = m - tr((H + S)^-1 S)
  expect_equal(fit$df, length(fit$par) - sum(vcov(fit) * fit$penalty), tolerance = 1e-8)
  expect_equal(AIC(fit), -2 * fit$loglik + 2 * fit$df)
})

test_that("features that do not take smooth terms refuse, naming the smooth", {
  d <- smooth_data()
  expect_error(simplex_reg(y ~ s(x) | z, data = d, type = "BR"), "s\\(x\\)")
  expect_error(simplex_reg(y ~ s(x) | z, data = d, type = "BC"), "bias correction")
  d0 <- d
  d0$y[1:3] <- c(0, 1, 0)
  expect_error(simplex_reg(y ~ x | z, data = d0, inflation = ~ s(x), zoi_link = "loglog"),
               "smooth terms in the zoi part \\(s\\(x\\)\\) need a logit")
  d$g <- factor(rep(1:10, 30))
  expect_error(simplex_mixed(y ~ s(x) + (1 | g), data = d), "simplex_mixed\\(\\).*s\\(x\\)")
  fit <- simplex_reg(y ~ x | s(z, k = 5), data = d)
  expect_error(gof_test(fit, nboot = 9), "gof_test\\(\\).*s\\(z\\)")
  expect_error(hatvalues(fit), "hatvalues.*s\\(z")
  expect_error(simplex_reg(y ~ x | z, data = d, sp = 1), "'sp' and 'knots' apply to smooth terms")
  expect_error(simplex_reg(y ~ s(x) | z, data = d, sp = c(1, 2)), "one number per penalty")
  # starting values where the log-likelihood is not defined
  expect_error(simplex_reg(y ~ s(x) | z, data = d, dispersion_link = "identity",
                           start = numeric(12)),
               "not finite at the starting values.*identity dispersion link")
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("DBI")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "d", d[c("x", "y", "z")])
  expect_error(simplex_reg(y ~ s(x) | z, data = con, table = "d"), "database or a cluster.*s\\(x\\)")
})

test_that("summary, anova, tidy, glance, update and k_check work together", {
  d <- smooth_data(400)
  fit <- simplex_reg(y ~ s(x) + w | s(z), data = d)
  lin <- simplex_reg(y ~ x + w | z, data = d)
  st <- summary(fit)$smooth_table
  expect_equal(st$term, c("s(x)", "s(z)"))
  expect_equal(st$component, c("mean", "dispersion"))
  expect_lt(st$p.value[1], 1e-6)
  expect_output(print(summary(fit)), "Approximate significance of smooth terms")
  a <- anova(fit)
  expect_equal(a[["Pr(>Chi)"]], st$p.value)
  two <- anova(fit, lin)
  expect_equal(two$Chisq[2], 2 * (fit$loglik - lin$loglik), tolerance = 1e-10)
  expect_equal(two$Df[2], fit$df - 5, tolerance = 1e-10)
  skip_if_not_installed("generics")
  td <- generics::tidy(fit)
  expect_equal(td$edf, unname(fit$smooth_edf))
  expect_equal(td$component, c("mean", "dispersion"))
  expect_equal(generics::glance(fit)$df, fit$df)
  up <- update(fit, . ~ . - w | .)
  expect_false("w" %in% names(coef(up, model = "mean")))
  expect_s3_class(up, "simplex_smooth")
  # a basis far too small for sin(6 pi x) leaves a pattern k_check finds
  set.seed(8)
  n <- 500
  d2 <- data.frame(x = runif(n))
  d2$y <- rsimplex(n, plogis(sin(6 * pi * d2$x)), 0.5)
  small <- simplex_reg(y ~ s(x, k = 4), data = d2)
  large <- simplex_reg(y ~ s(x, k = 20), data = d2)
  expect_lt(k_check(small)[1, "p-value"], 0.01)
  expect_gt(k_check(large)[1, "p-value"], 0.01)
})

test_that("the k-index compares neighbouring quantile residuals with twice their variance", {
  d <- smooth_data(200)
  fit <- simplex_reg(y ~ s(x, z, k = 12) + w | s(z, k = 6), data = d)
  e <- unname(residuals(fit, type = "quantile"))
  # one covariate: each residual against the next in covariate order, the
  # last against the one before it
  ordered_index <- function(v) {
    r <- e[order(v)]
    mean(c(diff(r)^2, (r[length(r)] - r[length(r) - 1L])^2)) / (2 * var(e))
  }
  # several covariates, scaled: each residual against its nearest neighbour
  nearest_index <- function(X) {
    D <- as.matrix(dist(scale(X)))
    diag(D) <- Inf
    mean((e - e[apply(D, 1, which.min)])^2) / (2 * var(e))
  }
  kc <- k_check(fit, n_rep = 20)
  expect_identical(rownames(kc), c("s(x,z) [mean]", "s(z) [dispersion]"))
  expect_equal(unname(kc[, "k-index"]), c(nearest_index(cbind(d$x, d$z)), ordered_index(d$z)),
               tolerance = 1e-12)
  expect_equal(unname(kc[, "k'"]), c(11, 5))
  expect_equal(unname(kc[, "edf"]), unname(fit$smooth_edf), tolerance = 1e-12)
  expect_true(all(kc[, "p-value"] %in% (0:20 / 20)))
})

test_that("plot draws one panel per smooth with its band", {
  d <- smooth_data()
  fit <- simplex_reg(y ~ s(x) + w | s(z), data = d)
  pdf(NULL)
  on.exit(dev.off())
  drawn <- plot(fit, pages = 1)
  expect_equal(names(drawn), c("s(x)", "s(z)"))
  # the curve is the smooth's own contribution to the linear predictor
  at <- drawn[["s(x)"]]
  sx <- fit$smooths[[1]]
  M <- mgcv::PredictMat(sx$smooth, data.frame(x = at$grid$x))
  expect_equal(at$fit, drop(M %*% fit$par[sx$columns]), tolerance = 1e-12)
})

test_that("a smooth next to its own parametric term models the departure from it", {
  # x + s(x): the thin plate basis's linear column lies in the span of the
  # intercept and x; it is dropped, and the rest of the basis predicts as
  # it was fitted
  d <- smooth_data()
  fit <- simplex_reg(y ~ x + s(x) + w | z, data = d)
  expect_equal(length(fit$smooths[[1]]$columns), 8L)
  expect_equal(predict(fit, newdata = d), fitted(fit), tolerance = 1e-10)
  # with the smooth's penalty enormous, the fit is the linear one
  lin <- simplex_reg(y ~ x + w | z, data = d)
  big <- simplex_reg(y ~ x + s(x) + w | z, data = d, sp = 1e12)
  expect_equal(unname(coef(big, model = "mean")[c("(Intercept)", "x", "w")]),
               unname(coef(lin, model = "mean")), tolerance = 1e-6)
  # the same model as s(x) alone, whose linear part is unpenalised: the same
  # fit and smoothing parameter, in the mean and the dispersion; the
  # criterion changes by a constant (the unpenalised columns are scaled
  # differently), so its differences between smoothing parameters agree
  cases <- list(
    list(label = "mean", departure = y ~ x + s(x) + w | z, whole = y ~ s(x) + w | z),
    list(label = "dispersion", departure = y ~ x + w | z + s(z), whole = y ~ x + w | s(z)))
  for (cs in cases) {
    dep <- simplex_reg(cs$departure, data = d)
    whole <- simplex_reg(cs$whole, data = d)
    expect_equal(dep$loglik, whole$loglik, tolerance = 1e-8, label = cs$label)
    expect_equal(unname(dep$sp), unname(whole$sp), tolerance = 1e-4, label = cs$label)
    step <- function(f) simplex_reg(f, data = d, sp = 10 * unname(dep$sp))$criterion
    expect_equal(step(cs$departure) - dep$criterion, step(cs$whole) - whole$criterion,
                 tolerance = 1e-6, label = cs$label)
    expect_equal(fitted(dep), fitted(whole), tolerance = 1e-7, label = cs$label)
    expect_equal(dep$df, whole$df, tolerance = 1e-5, label = cs$label)
  }
})

test_that("a fit that keeps no model frame rebuilds it for its methods", {
  d <- smooth_data()
  d$y[5] <- NA
  kept <- simplex_reg(y ~ s(x) + w | s(z), data = d, na.action = na.exclude)
  bare <- simplex_reg(y ~ s(x) + w | s(z), data = d, na.action = na.exclude, model = FALSE)
  expect_null(bare$model)
  expect_equal(model.matrix(bare), model.matrix(kept))
  expect_equal(predict(bare, type = "link", se.fit = TRUE),
               predict(kept, type = "link", se.fit = TRUE))
  expect_true(is.na(fitted(kept)[5]))
  skip_if_not_installed("generics")
  aug <- generics::augment(kept, data = d)
  expect_equal(nrow(aug), nrow(d))
  expect_equal(aug$.fitted[-5], unname(kept$fitted.values))
  expect_true(is.na(aug$.fitted[5]))
  expect_false(".hat" %in% names(aug))
})

test_that("a smooth without an unpenalised part is tested as a random effect", {
  d <- smooth_data(400)
  fit <- simplex_reg(y ~ x + s(x) + w | z, data = d)
  expect_identical(fit$smooths[[1]]$null_dim, 0L)
  st <- summary(fit)$smooth_table
  cols <- fit$smooths[[1]]$columns
  b <- fit$par[cols]
  expect_equal(st$statistic, drop(t(b) %*% solve(vcov(fit)[cols, cols], b)), tolerance = 1e-6)
  # sin(2 pi x) is far from a straight line
  expect_lt(st$p.value, 1e-8)
  # a factor without effect, as a random-effect smooth
  set.seed(21)
  d$g <- factor(sample(letters[1:8], 400, replace = TRUE))
  re <- simplex_reg(y ~ s(x) + w + s(g, bs = "re") | z, data = d)
  expect_identical(re$smooths[[2]]$null_dim, 0L)
  expect_gt(summary(re)$smooth_table$p.value[2], 0.05)
})

# mgcv's own test of smooth term i, applied to the fit's coefficients,
# information, covariances and penalties: the random-effect test
# (reTest(), which integrates out the other random-effect smooths) of a
# smooth without an unpenalised part, given a gam-like object whose R'R is
# the information and whose smooths carry the fit's penalty blocks, and
# otherwise the test of Wood (2013, Biometrika 100(1)) (testStat()) on the
# smooth's columns of the information's factor, as summary.gam() calls
# them for a likelihood fitted by Newton's method. The reference rank
# 2 tr(F) - tr(FF) over the smooth's columns (F = Vb H) is written out here.
mgcv_smooth_test <- function(fit, i, freq = FALSE) {
  cols <- fit$smooths[[i]]$columns
  H <- unname(fit$information)
  Vb <- unname(fit$vcov_bayesian)
  Ve <- unname(fit$vcov_frequentist)
  beta <- unname(fit$par)
  # a square root of the information (singular where an unpenalised
  # model would be unidentifiable, as with a random-effect basis)
  e <- eigen((H + t(H)) / 2, symmetric = TRUE)
  R <- sqrt(pmax(e$values, 0)) * t(e$vectors)
  if (identical(fit$smooths[[i]]$null_dim, 0L)) {
    smooths <- lapply(fit$smooths, function(sm) {
      list(first.para = min(sm$columns), last.para = max(sm$columns),
           S = if (isTRUE(sm$fixed)) list() else
             list(unname(fit$penalty[sm$columns, sm$columns])),
           random = sm$smooth$random)
    })
    b <- structure(list(coefficients = beta, R = R, Ve = Ve, Vp = Vb, sig2 = 1,
                        scale.estimated = FALSE, full.sp = rep(1, length(smooths)),
                        smooth = smooths),
                   class = "gam")
    return(mgcv:::reTest(b, i))
  }
  F_mat <- Vb %*% H
  edf1 <- 2 * sum(diag(F_mat)[cols]) - sum((F_mat * t(F_mat))[cols, cols])
  V <- if (freq) Ve else Vb
  mgcv:::testStat(beta[cols], R[, cols, drop = FALSE], V[cols, cols], min(length(cols), edf1),
                  type = 0, res.df = -1)
}

test_that("smooth-term tests equal mgcv's tests on the fit's information and covariance", {
  d <- smooth_data(400)
  set.seed(3)
  d$wt <- sample(1:4, nrow(d), replace = TRUE)
  d$g <- factor(sample(letters[1:6], nrow(d), replace = TRUE))
  d$h <- factor(sample(LETTERS[1:5], nrow(d), replace = TRUE))
  # a real random effect of g, so that it weighs on the others' tests
  d$y <- rsimplex(nrow(d), plogis(sin(2 * pi * d$x) + 0.5 * d$w + 0.3 * (as.integer(d$g) - 3.5)),
                  exp(0.3 + d$z))
  fits <- list(
    thin_plate = simplex_reg(y ~ s(x) + w | s(z), data = d),
    weighted_probit = simplex_reg(y ~ s(x, bs = "cr") + s(w, k = 5) | z, data = d,
                                  weights = wt, link = "probit"),
    departure = simplex_reg(y ~ x + s(x) + w | z + s(z), data = d),
    random_effect = simplex_reg(y ~ s(x) + w + s(g, bs = "re") | z, data = d),
    two_random_effects = simplex_reg(y ~ x + s(x) + w + s(g, bs = "re") + s(h, bs = "re") | z,
                                     data = d))
  cases <- list(
    list(fit = "thin_plate", smooth = 1, freq = FALSE),
    list(fit = "thin_plate", smooth = 2, freq = FALSE),
    list(fit = "thin_plate", smooth = 1, freq = TRUE),
    list(fit = "weighted_probit", smooth = 1, freq = FALSE),
    list(fit = "weighted_probit", smooth = 2, freq = FALSE),
    list(fit = "departure", smooth = 1, freq = FALSE),
    list(fit = "departure", smooth = 2, freq = FALSE),
    list(fit = "random_effect", smooth = 2, freq = FALSE),
    list(fit = "two_random_effects", smooth = 1, freq = FALSE),
    list(fit = "two_random_effects", smooth = 2, freq = FALSE),
    list(fit = "two_random_effects", smooth = 3, freq = FALSE))
  for (cs in cases) {
    fit <- fits[[cs$fit]]
    label <- sprintf("%s, smooth %d%s", cs$fit, cs$smooth, if (cs$freq) ", frequentist" else "")
    ours <- summary(fit, freq = cs$freq)$smooth_table[cs$smooth, ]
    theirs <- mgcv_smooth_test(fit, cs$smooth, cs$freq)
    expect_equal(ours$statistic, theirs$stat, tolerance = 1e-7, label = label)
    expect_equal(ours$p.value, theirs$pval, tolerance = 1e-7, label = label)
    expect_equal(ours$ref.df, theirs$rank, tolerance = 1e-7, label = label)
  }
  # the random effect of g weighs on the test of the departure from a
  # straight line: its statistic is not the one that ignores g
  two <- fits$two_random_effects
  cols <- two$smooths[[1]]$columns
  b <- two$par[cols]
  alone <- drop(t(b) %*% solve(two$vcov_bayesian[cols, cols], b))
  expect_gt(abs(summary(two)$smooth_table$statistic[1] / alone - 1), 0.05)
  # non-integer reference ranks, where the metric of the truncation matters
  ref <- summary(fits$weighted_probit)$smooth_table$ref.df[1:2]
  expect_true(all(abs(ref - round(ref)) > 1e-3))
})
