# The fitting engine. Everything that depends on the model passes through
# here: a model description built once per fit (the two links, case weights,
# offsets, and whether the compiled fast path applies), one per-observation
# derivative pass, and the assembly of the score and the information from
# it. The fit, the bootstrap refits, the diagnostics and the bias terms all
# ask the engine; none derives the likelihood again.

# The model description. `weights` is NULL for unit weights; `offset` holds
# NULL or a vector for each submodel. The fast path (the compiled
# log-likelihood and score) applies to logit mean, log dispersion, unit
# weights and no offsets.
simplex_model_description <- function(link = "logit", dispersion_link = "log",
                               weights = NULL, offset = NULL) {
  mean_link <- if (inherits(link, "link-glm") && is.function(link$d2mu.deta2)) link else
    simplex_link(link, "mean")
  disp_link <- if (inherits(dispersion_link, "link-glm") &&
                   is.function(dispersion_link$d2mu.deta2)) dispersion_link else
    simplex_link(dispersion_link, "dispersion")
  if (!is.null(weights) && all(weights == 1)) weights <- NULL
  offset <- list(mean = nonzero_or_null(offset$mean),
                 dispersion = nonzero_or_null(offset$dispersion))
  fast <- identical(mean_link$name, "logit") && identical(disp_link$name, "log") &&
    is.null(weights) && is.null(offset$mean) && is.null(offset$dispersion)
  structure(list(link = mean_link, dispersion_link = disp_link, weights = weights,
                 offset = offset, fast = fast),
            class = "simplex_model_description")
}

nonzero_or_null <- function(v) if (is.null(v) || all(v == 0)) NULL else as.vector(v)

# Linear predictors, means and dispersions at theta.
simplex_predictors <- function(theta, X, Z, desc, means = TRUE) {
  lp <- simplex_linear_predictors(theta, X, Z, desc)
  list(eta = lp$eta, zeta = lp$zeta, mu = if (means) desc$link$linkinv(lp$eta),
       sigma2 = desc$dispersion_link$linkinv(lp$zeta))
}

simplex_linear_predictors <- function(theta, X, Z, desc) {
  p <- ncol(X)
  eta <- drop(X %*% theta[seq_len(p)])
  zeta <- drop(Z %*% theta[-seq_len(p)])
  if (!is.null(desc$offset$mean)) eta <- eta + desc$offset$mean
  if (!is.null(desc$offset$dispersion)) zeta <- zeta + desc$offset$dispersion
  list(eta = eta, zeta = zeta)
}

# The (weighted) log-likelihood; -1e15 where it is not finite, as the
# compiled routine reports it, so that step halving treats both alike.
simplex_loglik <- function(theta, y, X, Z, desc) {
  if (desc$fast) return(loglik_simplex(theta, y, X, Z))
  pr <- simplex_predictors(theta, X, Z, desc)
  # outside the parameter space (a negative dispersion under the identity
  # link, say) the log-likelihood is not defined
  if (anyNA(pr$mu) || anyNA(pr$sigma2) || any(pr$sigma2 <= 0) || any(pr$mu <= 0) ||
      any(pr$mu >= 1)) return(-1e15)
  terms <- simplex_log_density(y, pr$sigma2, drop(deviance_simplex(y, pr$mu)))
  ll <- if (is.null(desc$weights)) sum(terms) else sum(desc$weights * terms)
  if (is.finite(ll)) ll else -1e15
}

# Each observation's log-likelihood from its unit deviance, grouped as the
# compiled log-likelihood groups it: the one place where the fitting code
# writes out the simplex log-density (dsimplex(), for users, has its own,
# with the care its far tails need). `dev` may hold several copies of the rows
# (one per quadrature node, say), with `y` and `sigma2` once.
simplex_log_density <- function(y, sigma2, dev) {
  -0.5 * ((3 * log((1 - y) * y) + log(sigma2 * 6.283185307179586)) + dev / sigma2)
}

# The score vector: the compiled routine on the fast path, otherwise
# assembled from the derivative pass.
simplex_score <- function(theta, y, X, Z, desc, deriv = NULL) {
  if (desc$fast && is.null(deriv)) return(drop(score_simplex(theta, y, X, Z)))
  if (is.null(deriv)) deriv <- simplex_derivatives(theta, y, X, Z, desc, hessian = FALSE)
  w <- desc$weights
  se <- if (is.null(w)) deriv$score_eta else w * deriv$score_eta
  sz <- if (is.null(w)) deriv$score_zeta else w * deriv$score_zeta
  unname(c(drop(crossprod(X, se)), drop(crossprod(Z, sz))))
}

# The engine at the linear predictors: per observation, the log-likelihood
# and its derivatives in eta (mean) and zeta (dispersion), offsets already
# in both. Nothing here is weighted: an observation's terms do not depend on
# its case weight, and each caller weighs them as its sums need (the fit's
# score and information, a cluster's log joint density). Of the model
# description only the links and the `fast` flag count.
#
# `derivatives` is the highest order of observed derivatives (0, 1 or 2);
# `loglik`, `expected` and `third` add the log-likelihood terms, the
# expected information weights and the third derivative in eta. `eta` may
# be a whole number of copies of the rows (one per quadrature node, say):
# `y` and `zeta` are recycled to it, and the terms that depend on them
# alone are computed once. Without derivatives the means come from the
# link's inverse, as the log-likelihood has them; with derivatives on the
# fast path from the logit's e / (e + 1), as the compiled score has them.
simplex_pointwise <- function(y, eta, zeta, desc, derivatives = 2L, loglik = FALSE,
                              expected = FALSE, third = FALSE) {
  eta <- as.vector(eta)
  zeta <- as.vector(zeta)
  copies <- length(eta) %/% length(zeta)
  out <- if (derivatives == 0L) {
    list(mu = desc$link$linkinv(eta), sigma2 = desc$dispersion_link$linkinv(zeta))
  } else if (isTRUE(desc$fast)) {
    logit_log_derivatives(rep_rows(y, copies), eta, rep_rows(zeta, copies),
                          hessian = derivatives >= 2L)
  } else {
    link_derivatives(rep_rows(y, copies), eta, rep_rows(zeta, copies), desc,
                     hessian = derivatives >= 2L)
  }
  if (loglik) {
    if (derivatives == 0L) out$dev <- drop(deviance_simplex(rep_rows(y, copies), out$mu))
    sigma2 <- if (copies == 1L) out$sigma2 else out$sigma2[seq_along(zeta)]
    out$loglik <- simplex_log_density(y, sigma2, out$dev)
  }
  if (expected) out <- c(out, expected_weights(out$mu, out$sigma2, eta, zeta, desc))
  if (third) out$third_eta <- third_eta(rep_rows(y, copies), eta, out$sigma2, desc$link)
  out
}

rep_rows <- function(v, copies) if (copies == 1L) v else rep.int(v, copies)

# Per-observation derivatives of the log-likelihood terms (unweighted) at
# theta: the engine at the linear predictors X beta and Z gamma (offsets
# added).
simplex_derivatives <- function(theta, y, X, Z, desc, hessian = TRUE) {
  lp <- simplex_linear_predictors(theta, X, Z, desc)
  simplex_pointwise(y, lp$eta, lp$zeta, desc, derivatives = if (hessian) 2L else 1L)
}

# The derivatives for any links. With l the observation's log-likelihood,
# h = u1 (y - mu) = dl/dmu * sigma2:
#   dl/dmu = h / sigma2,      dl/dsigma2 = (d / sigma2 - 1) / (2 sigma2),
#   d2l/dmu2 = dh/dmu / sigma2, d2l/dmu dsigma2 = -h / sigma2^2,
#   d2l/dsigma2^2 = 1 / (2 sigma2^2) - d / sigma2^3,
# and the chain rule through the links' first and second derivatives.
link_derivatives <- function(y, eta, zeta, desc, hessian = TRUE) {
  mu <- desc$link$linkinv(eta)
  sigma2 <- desc$dispersion_link$linkinv(zeta)
  dmu_deta <- desc$link$mu.eta(eta)
  dev <- drop(deviance_simplex(y, mu))
  u1 <- drop(u1_vec(y, mu, dev))
  resid <- y - mu
  inv_sigma2 <- 1 / sigma2
  dl_dsigma2 <- (1 - dev / sigma2) * (-0.5 / sigma2)
  dsigma2_dzeta <- desc$dispersion_link$mu.eta(zeta)
  out <- list(mu = mu, sigma2 = sigma2, dev = dev,
              score_eta = ((inv_sigma2 * dmu_deta) * u1) * resid,
              score_zeta = dsigma2_dzeta * dl_dsigma2)
  if (!hessian) return(out)
  h <- u1 * resid
  rm(u1)
  # d2 d / dmu2 of the unit deviance, with r = y - mu, v = mu (1 - mu):
  # (2 / v^2) (1 + 4 t + 3 t^2 + 2 r^2 / v) / (y (1 - y)), t = r (1 - 2 mu) / v;
  # dh/dmu is -1/2 of it.
  inv_v <- 1 / (mu * (1 - mu))
  t <- resid * (1 - 2 * mu) * inv_v
  half_d2dev <- (inv_v * inv_v) * (1 + t * (4 + 3 * t) + 2 * resid * resid * inv_v) /
    (y * (1 - y))
  rm(t, inv_v, resid)
  d2mu_deta2 <- desc$link$d2mu.deta2(eta)
  d2sigma2_dzeta2 <- desc$dispersion_link$d2mu.deta2(zeta)
  out$hess_eta_eta <- inv_sigma2 * (d2mu_deta2 * h - dmu_deta * dmu_deta * half_d2dev)
  out$hess_eta_zeta <- -(h * inv_sigma2 * inv_sigma2) * dmu_deta * dsigma2_dzeta
  out$hess_zeta_zeta <- (inv_sigma2 * inv_sigma2) * (0.5 - dev * inv_sigma2) *
    dsigma2_dzeta * dsigma2_dzeta + dl_dsigma2 * d2sigma2_dzeta2
  out
}

# The same derivatives for the logit mean and log dispersion links, written
# out. There v = mu (1 - mu) = dmu/deta and dsigma2/dzeta = sigma2, so that
#   dl/deta = v u1 r / sigma2,          dl/dzeta = sigma2 dl/dsigma2,
#   d2l/deta2 = (1 - 2 mu) dl/deta - (1 + 4 t + 3 t^2 + 2 r^2 / v) / (y (1 - y) sigma2),
#   d2l/deta dzeta = -dl/deta,          d2l/dzeta2 = -d / (2 sigma2),
# with r = y - mu and t = r (1 - 2 mu) / v: a quarter fewer n-long
# temporaries than the general path, which shows in the bootstrap refits.
# The means and dmu/deta take the compiled score's forms e / (e + 1) and
# e / (e + 1)^2, e = exp(eta), so that the scores add up to it.
logit_log_derivatives <- function(y, eta, zeta, hessian = TRUE) {
  e <- exp(eta)
  e_plus_1 <- e + 1
  mu <- e / e_plus_1
  dmu_deta <- e / (e_plus_1 * e_plus_1)
  rm(e, e_plus_1)
  sigma2 <- exp(zeta)
  dev <- drop(deviance_simplex(y, mu))
  resid <- y - mu
  inv_sigma2 <- 1 / sigma2
  dev_ratio <- dev / sigma2
  score_eta <- ((inv_sigma2 * dmu_deta) * drop(u1_vec(y, mu, dev))) * resid
  out <- list(mu = mu, sigma2 = sigma2, dev = dev, score_eta = score_eta,
              score_zeta = sigma2 * ((1 - dev_ratio) * (-0.5 / sigma2)))
  if (!hessian) return(out)
  one_minus_2mu <- 1 - 2 * mu
  inv_v <- 1 / dmu_deta
  t <- (resid * one_minus_2mu) * inv_v
  out$hess_eta_eta <- one_minus_2mu * score_eta -
    inv_sigma2 * (1 + t * (4 + 3 * t) + ((2 * resid) * resid) * inv_v) / (y * (1 - y))
  out$hess_eta_zeta <- -score_eta
  out$hess_zeta_zeta <- -0.5 * dev_ratio
  out
}

# Expected information weights per observation in the two linear
# predictors (the cross term vanishes: the mean and the dispersion are
# orthogonal), and in mu and sigma2 themselves:
# E[-d2l/dmu2] = 3 / (mu (1 - mu)) + 1 / (sigma2 (mu (1 - mu))^3),
# E[-d2l/dsigma2^2] = 1 / (2 sigma2^2), from E d = sigma2.
expected_weights <- function(mu, sigma2, eta, zeta, desc) {
  v <- mu * (1 - mu)
  mu_mu <- 3 / v + 1 / (sigma2 * v^3)
  dmu_deta <- desc$link$mu.eta(eta)
  dsigma2_dzeta <- desc$dispersion_link$mu.eta(zeta)
  list(expected_mu_mu = mu_mu, expected_sigma2_sigma2 = 1 / (2 * sigma2^2),
       expected_eta_eta = mu_mu * dmu_deta^2,
       expected_zeta_zeta = dsigma2_dzeta^2 / (2 * sigma2^2))
}

# Expected information weights at theta, under the names the fit uses.
simplex_expected_weights <- function(theta, X, Z, desc) {
  lp <- simplex_linear_predictors(theta, X, Z, desc)
  ew <- simplex_pointwise(NULL, lp$eta, lp$zeta, desc, derivatives = 0L, expected = TRUE)
  list(mu = ew$mu, sigma2 = ew$sigma2, eta_eta = ew$expected_eta_eta,
       zeta_zeta = ew$expected_zeta_zeta)
}

# Third derivative of each observation's log-likelihood in the mean linear
# predictor, which only the gradients of the mixed models' Laplace and
# quadrature approximations need (through the derivative of the curvature
# at the mode). With r = y - mu, v = mu (1 - mu), the unit deviance is
# g^2 / (y (1 - y)) with g = r / v, differentiated three times in mu and
# then through the link.
third_eta <- function(y, eta, sigma2, link) {
  mu <- link$linkinv(eta)
  r <- y - mu
  v1 <- 1 - 2 * mu
  w0 <- 1 / (mu * (1 - mu))
  w0_sq <- w0 * w0
  w0_cu <- w0_sq * w0
  v1_w0 <- v1 * w0
  w1 <- -v1 * w0_sq
  w2 <- 2 * w0_sq + 2 * v1_w0 * v1_w0 * w0
  w3 <- -12 * v1 * w0_cu - 6 * v1_w0 * v1_w0 * v1_w0 * w0
  g0 <- r * w0
  g1 <- -w0 + r * w1
  g2 <- -2 * w1 + r * w2
  g3 <- -3 * w2 + r * w3
  cy <- y * (1 - y)
  d1 <- 2 * g0 * g1 / cy
  d2 <- 2 * (g1 * g1 + g0 * g2) / cy
  d3 <- 2 * (3 * g1 * g2 + g0 * g3) / cy
  m1 <- link$mu.eta(eta)
  m2 <- link$d2mu.deta2(eta)
  m3 <- link_third_derivative(link, eta)
  -0.5 * (d3 * m1 * m1 * m1 + 3 * d2 * m1 * m2 + d1 * m3) / sigma2
}

# Minus the Hessian (observed information) from a derivative pass, or the
# expected information from expected weights; case weights multiply every
# observation's contribution.
simplex_information <- function(deriv, X, Z, weights = NULL) {
  weigh <- if (is.null(weights)) identity else function(h) weights * h
  xz <- crossprod(X, Z * weigh(deriv$hess_eta_zeta))
  -rbind(cbind(crossprod(X, X * weigh(deriv$hess_eta_eta)), xz),
         cbind(t(xz), crossprod(Z, Z * weigh(deriv$hess_zeta_zeta))))
}

# Score and observed information in one derivative pass (and, if asked,
# the sum of the observations' score outer products). Large data go through
# in blocks of rows, so that no n-long derivative vector is alive and the
# temporaries are reused rather than mapped afresh.
simplex_score_information <- function(theta, y, X, Z, desc, outer = FALSE,
                                      block = pass_block_rows(X, Z)) {
  m <- ncol(X) + ncol(Z)
  score <- numeric(m)
  info <- matrix(0, m, m)
  outer_sum <- if (outer) matrix(0, m, m)
  for_derivative_blocks(theta, y, X, Z, desc, block, function(deriv, Xb, Zb, w) {
    score_eta <- if (is.null(w)) deriv$score_eta else w * deriv$score_eta
    score_zeta <- if (is.null(w)) deriv$score_zeta else w * deriv$score_zeta
    score <<- score + c(crossprod(Xb, score_eta), crossprod(Zb, score_zeta))
    info <<- info + simplex_information(deriv, Xb, Zb, w)
    if (outer) {
      # one column per observation: its score (products with 1 are exact)
      ones <- rep(1, nrow(Xb))
      scores <- build_delta(Xb, Zb, deriv$score_eta, ones, deriv$score_zeta, ones, ones, ones)
      outer_sum <<- outer_sum + if (is.null(w)) tcrossprod(scores) else
        tcrossprod(scores, build_delta(Xb, Zb, score_eta, ones, score_zeta, ones, ones, ones))
    }
  })
  list(score = unname(score), information = info, outer = outer_sum)
}

# Runs the derivative pass over blocks of rows and hands each block's
# derivatives, designs and weights to `visit`, so that no n-long derivative
# vector is alive at once; one block when the data fit in it.
for_derivative_blocks <- function(theta, y, X, Z, desc, block, visit) {
  n <- length(y)
  if (n == 0L) return(invisible(NULL))
  if (n <= block) {
    visit(simplex_derivatives(theta, y, X, Z, desc), X, Z, desc$weights)
    return(invisible(NULL))
  }
  for (first in seq.int(1L, n, by = block)) {
    rows <- first:min(n, first + block - 1L)
    desc_b <- subset_description(desc, rows)
    Xb <- X[rows, , drop = FALSE]
    Zb <- Z[rows, , drop = FALSE]
    visit(simplex_derivatives(theta, y[rows], Xb, Zb, desc_b), Xb, Zb, desc_b$weights)
  }
  invisible(NULL)
}

# Rows per block of the derivative pass: an n-by-k temporary of doubles
# stays within 768 kB.
pass_block_rows <- function(X, Z) {
  as.integer(max(4096L, 98304L %/% max(ncol(X), ncol(Z))))
}

simplex_expected_information <- function(theta, X, Z, desc) {
  ew <- simplex_expected_weights(theta, X, Z, desc)
  w <- if (is.null(desc$weights)) 1 else desc$weights
  p <- ncol(X)
  q <- ncol(Z)
  out <- matrix(0, p + q, p + q)
  out[seq_len(p), seq_len(p)] <- crossprod(X, X * (w * ew$eta_eta))
  out[p + seq_len(q), p + seq_len(q)] <- crossprod(Z, Z * (w * ew$zeta_zeta))
  out
}

# The model description of a fitted model.
simplex_description_of <- function(fit) {
  simplex_model_description(fit$link$mean, fit$link$dispersion, fit$weights, fit$offset)
}
