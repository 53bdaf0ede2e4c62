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
  p <- ncol(X)
  eta <- drop(X %*% theta[seq_len(p)])
  zeta <- drop(Z %*% theta[-seq_len(p)])
  if (!is.null(desc$offset$mean)) eta <- eta + desc$offset$mean
  if (!is.null(desc$offset$dispersion)) zeta <- zeta + desc$offset$dispersion
  list(eta = eta, zeta = zeta, mu = if (means) desc$link$linkinv(eta),
       sigma2 = desc$dispersion_link$linkinv(zeta))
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
  terms <- simplex_loglik_terms(y, pr$mu, pr$sigma2)
  ll <- if (is.null(desc$weights)) -0.5 * sum(terms) else -0.5 * sum(desc$weights * terms)
  if (is.finite(ll)) ll else -1e15
}

# Minus twice each observation's log-likelihood, grouped as the compiled
# log-likelihood groups it.
simplex_loglik_terms <- function(y, mu, sigma2) {
  dev <- drop(deviance_simplex(y, mu))
  (3 * log((1 - y) * y) + log(sigma2 * 6.283185307179586)) + dev / sigma2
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

# Per-observation derivatives of the log-likelihood terms (unweighted) in
# the two linear predictors eta and zeta. With l the observation's
# log-likelihood, h = u1 (y - mu) = dl/dmu * sigma2:
#   dl/dmu = h / sigma2,      dl/dsigma2 = (d / sigma2 - 1) / (2 sigma2),
#   d2l/dmu2 = dh/dmu / sigma2, d2l/dmu dsigma2 = -h / sigma2^2,
#   d2l/dsigma2^2 = 1 / (2 sigma2^2) - d / sigma2^3,
# and the chain rule through the links' first and second derivatives.
simplex_derivatives <- function(theta, y, X, Z, desc, hessian = TRUE) {
  if (isTRUE(desc$fast)) return(logit_log_derivatives(theta, y, X, Z, hessian))
  pr <- simplex_predictors(theta, X, Z, desc)
  mu <- pr$mu
  sigma2 <- pr$sigma2
  dmu_deta <- desc$link$mu.eta(pr$eta)
  dev <- drop(deviance_simplex(y, mu))
  u1 <- drop(u1_vec(y, mu, dev))
  resid <- y - mu
  inv_sigma2 <- 1 / sigma2
  dl_dsigma2 <- (1 - dev / sigma2) * (-0.5 / sigma2)
  dsigma2_dzeta <- desc$dispersion_link$mu.eta(pr$zeta)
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
  d2mu_deta2 <- desc$link$d2mu.deta2(pr$eta)
  d2sigma2_dzeta2 <- desc$dispersion_link$d2mu.deta2(pr$zeta)
  out$hess_eta_eta <- inv_sigma2 * (d2mu_deta2 * h - dmu_deta * dmu_deta * half_d2dev)
  out$hess_eta_zeta <- -(h * inv_sigma2 * inv_sigma2) * dmu_deta * dsigma2_dzeta
  out$hess_zeta_zeta <- (inv_sigma2 * inv_sigma2) * (0.5 - dev * inv_sigma2) *
    dsigma2_dzeta * dsigma2_dzeta + dl_dsigma2 * d2sigma2_dzeta2
  out
}

# The same derivatives for the logit mean and log dispersion links (unit
# weights, no offsets), written out. There v = mu (1 - mu) = dmu/deta and
# dsigma2/dzeta = sigma2, so that
#   dl/deta = v u1 r / sigma2,          dl/dzeta = sigma2 dl/dsigma2,
#   d2l/deta2 = (1 - 2 mu) dl/deta - (1 + 4 t + 3 t^2 + 2 r^2 / v) / (y (1 - y) sigma2),
#   d2l/deta dzeta = -dl/deta,          d2l/dzeta2 = -d / (2 sigma2),
# with r = y - mu and t = r (1 - 2 mu) / v: a quarter fewer n-long
# temporaries than the general path, which shows in the bootstrap refits.
# The means and dmu/deta take the compiled score's forms e / (e + 1) and
# e / (e + 1)^2, e = exp(eta), so that the scores add up to it.
logit_log_derivatives <- function(theta, y, X, Z, hessian = TRUE) {
  p <- ncol(X)
  e <- exp(drop(X %*% theta[seq_len(p)]))
  e_plus_1 <- e + 1
  mu <- e / e_plus_1
  dmu_deta <- e / (e_plus_1 * e_plus_1)
  rm(e, e_plus_1)
  sigma2 <- exp(drop(Z %*% theta[-seq_len(p)]))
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
# orthogonal). E[-d2l/dmu2] = (3 / (mu (1 - mu)) + 1 / (sigma2 (mu (1 - mu))^3)),
# E[-d2l/dsigma2^2] = 1 / (2 sigma2^2), from E d = sigma2.
simplex_expected_weights <- function(theta, X, Z, desc) {
  pr <- simplex_predictors(theta, X, Z, desc)
  v <- pr$mu * (1 - pr$mu)
  dmu_deta <- desc$link$mu.eta(pr$eta)
  dsigma2_dzeta <- desc$dispersion_link$mu.eta(pr$zeta)
  list(mu = pr$mu, sigma2 = pr$sigma2,
       eta_eta = (3 / v + 1 / (pr$sigma2 * v^3)) * dmu_deta^2,
       zeta_zeta = dsigma2_dzeta^2 / (2 * pr$sigma2^2))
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
