# A family object for simplex fits, for tools written for glm() and
# betareg() that look for family(fit)$linkinv, $mu.eta, $variance and the
# like.

# The family of a fit with mean link `link`, dispersion link
# `dispersion_link` and fitted dispersions `sigma2`. The simplex law is a
# dispersion model with unit deviance d(y; mu) and unit variance function
# V(mu) = mu^3 (1 - mu)^3 (Var(Y) is close to sigma2 V(mu) when sigma2 is
# small), which is what `variance` gives.
simplex_family <- function(link, dispersion_link, sigma2 = NULL) {
  valideta <- if (is.function(link$valideta)) link$valideta else function(eta) TRUE
  structure(list(
    family = "simplex",
    link = link_name(link),
    linkfun = link$linkfun,
    linkinv = link$linkinv,
    mu.eta = link$mu.eta,
    valideta = valideta,
    validmu = function(mu) all(is.finite(mu)) && all(mu > 0 & mu < 1),
    variance = function(mu) (mu * (1 - mu))^3,
    dev.resids = function(y, mu, wt) wt * drop(deviance_simplex(y, mu)),
    # -2 log-likelihood: with the fit's dispersions where they match the
    # responses, otherwise with a constant dispersion at its maximum
    # likelihood value, the weighted mean unit deviance dev / sum(wt)
    aic = function(y, n, mu, wt, dev) {
      s2 <- if (length(sigma2) == length(y)) sigma2 else dev / sum(wt)
      -2 * sum(wt * dsimplex(y, mu, s2, log = TRUE))
    },
    dispersion = list(link = link_name(dispersion_link),
                      linkfun = dispersion_link$linkfun,
                      linkinv = dispersion_link$linkinv,
                      mu.eta = dispersion_link$mu.eta)),
    class = "family")
}
