# Per-observation derivatives of a simplex regression log-likelihood with
# respect to the two linear predictors, eta = X beta (mean, logit link) and
# zeta = Z gamma (dispersion, log link). The unit deviance and the mean score
# term come from the compiled routines, and the first derivatives use the
# same forms as the compiled score, so that the observation terms add up to
# it.
#
# Returns a list of vectors, one element per observation:
#   mu, dmu_deta, sigma2, dev, u1  the model quantities;
#   score_eta, score_zeta          d loglik_i / d eta_i and d loglik_i / d zeta_i;
#   score_eta factors              inv_sigma2 * dmu_deta * u1 * resid (in that
#                                  grouping), score_zeta = sigma2 * dl_dsigma2;
#   hess_eta_eta, hess_eta_zeta, hess_zeta_zeta
#                                  the second derivatives of loglik_i.
simplex_observation_derivatives <- function(theta, y, X, Z) {
  p <- ncol(X)
  eta <- drop(X %*% theta[seq_len(p)])
  zeta <- drop(Z %*% theta[-seq_len(p)])
  e <- exp(eta)
  mu <- e / (e + 1)
  dmu_deta <- e / ((e + 1) * (e + 1))
  sigma2 <- exp(zeta)
  inv_sigma2 <- 1 / sigma2
  dev <- drop(deviance_simplex(y, mu))
  u1 <- drop(u1_vec(y, mu, dev))
  resid <- y - mu
  dl_dsigma2 <- (1 - dev / sigma2) * (-0.5 / sigma2)

  # h = u1 (y - mu) = -(1/2) dd/dmu; its derivative in mu is -(1/2) d2d/dmu2.
  v <- mu * (1 - mu)
  dv <- 1 - 2 * mu
  y_var <- y * (1 - y)
  d2dev_dmu2 <- (2 / v^2 + 8 * resid * dv / v^3 + 6 * resid^2 * dv^2 / v^4 +
                   4 * resid^2 / v^3) / y_var
  h <- u1 * resid
  dh_dmu <- -0.5 * d2dev_dmu2
  score_eta <- ((inv_sigma2 * dmu_deta) * u1) * resid

  list(
    mu = mu, dmu_deta = dmu_deta, sigma2 = sigma2, inv_sigma2 = inv_sigma2,
    dev = dev, u1 = u1, resid = resid, dl_dsigma2 = dl_dsigma2,
    score_eta = score_eta,
    score_zeta = sigma2 * dl_dsigma2,
    # d/d eta of dmu_deta * h is dmu_deta * (1 - 2 mu) * h + dmu_deta^2 * dh/dmu
    hess_eta_eta = inv_sigma2 * (dmu_deta * dv * h + dmu_deta^2 * dh_dmu),
    hess_eta_zeta = -score_eta,
    hess_zeta_zeta = -0.5 * dev / sigma2
  )
}
