# Link objects for the two submodels. Each is a small list in the style of
# stats::make.link(): linkfun, linkinv, mu.eta (first derivative of the
# inverse link) and valideta, plus d2mu.deta2, the second derivative of the
# inverse link, which the observed information and the bias terms need. The
# fitting engine only ever calls these functions; it never switches on a
# link's name.

# Links whose inverse maps every linear predictor into (0, 1) (the binary
# parts of inflated models take these); the log link's does so only for
# negative ones, and serves the mean submodel alone.
mean_link_names <- c("logit", "probit", "cloglog", "cauchit", "loglog")
all_mean_link_names <- c(mean_link_names, "log")
dispersion_link_names <- c("log", "sqrt", "identity")

#' Link functions of the simplex regression submodels
#'
#' `simplex_link()` builds the link object that [simplex_reg()] uses for the
#' mean (`which = "mean"`: `"logit"`, `"probit"`, `"cloglog"`, `"cauchit"`,
#' `"loglog"`, `"log"`) or the dispersion (`which = "dispersion"`: `"log"`,
#' `"sqrt"`, `"identity"`). The log mean link, `mu = exp(eta)`, keeps means
#' below 1 only for negative linear predictors: its `valideta` accepts
#' those only, and a fit keeps every linear predictor negative (it suits
#' means well below 1, where its coefficients are log ratios of means). A [stats::make.link()]-style list is accepted too; when it
#' lacks `d2mu.deta2` (the second derivative of the inverse link), that is
#' taken by central differences of its `mu.eta`.
#'
#' @param link A link name or a link object.
#' @param which `"mean"` or `"dispersion"`.
#' @return A list of class `"link-glm"` with `linkfun`, `linkinv`, `mu.eta`,
#'   `d2mu.deta2`, `valideta` and `name`.
#' @examples
#' lk <- simplex_link("probit")
#' lk$linkinv(0.3)
#' lk$mu.eta(0.3)
#' simplex_link("log")$valideta(c(-2, -0.1))   # means exp(eta) below 1
#' simplex_link("sqrt", "dispersion")$linkinv(2)
#' @export
simplex_link <- function(link = "logit", which = c("mean", "dispersion")) {
  which <- match.arg(which)
  if (is.list(link)) return(complete_link(link))
  if (!is.character(link) || length(link) != 1L || is.na(link))
    stop(sprintf("'%s' must be a link name or a link object",
                 if (which == "mean") "link" else "dispersion_link"), call. = FALSE)
  allowed <- if (which == "mean") all_mean_link_names else dispersion_link_names
  if (!link %in% allowed)
    stop(sprintf("unknown %s link \"%s\"; use one of %s", which, link,
                 paste0("\"", allowed, "\"", collapse = ", ")), call. = FALSE)
  switch(link,
    logit = new_link(
      "logit", stats::qlogis, stats::plogis,
      function(eta) { e <- exp(-abs(eta)); e / ((1 + e) * (1 + e)) },
      function(eta) { e <- exp(-abs(eta)); s <- e / ((1 + e) * (1 + e))
                      s * (1 - 2 * stats::plogis(eta)) }),
    probit = new_link(
      "probit", stats::qnorm, stats::pnorm, stats::dnorm,
      function(eta) -eta * stats::dnorm(eta)),
    cloglog = new_link(
      "cloglog", function(mu) log(-log1p(-mu)), function(eta) -expm1(-exp(eta)),
      function(eta) exp(eta - exp(eta)),
      function(eta) exp(eta - exp(eta)) * (1 - exp(eta))),
    cauchit = new_link(
      "cauchit", stats::qcauchy, stats::pcauchy, stats::dcauchy,
      function(eta) -2 * eta / (pi * (1 + eta * eta)^2)),
    loglog = new_link(
      "loglog", function(mu) -log(-log(mu)), function(eta) exp(-exp(-eta)),
      function(eta) exp(-eta - exp(-eta)),
      function(eta) exp(-eta - exp(-eta)) * (exp(-eta) - 1)),
    log = if (which == "mean") {
      new_link("log", log, exp, exp, exp,
               valideta = function(eta) all(is.finite(eta)) && all(eta < 0))
    } else {
      new_link("log", log, exp, exp, exp)
    },
    sqrt = new_link("sqrt", sqrt, function(eta) eta * eta, function(eta) 2 * eta,
                    function(eta) rep_len(2, length(eta)),
                    valideta = function(eta) all(is.finite(eta)) && all(eta > 0)),
    identity = new_link("identity", identity, identity,
                        function(eta) rep_len(1, length(eta)),
                        function(eta) rep_len(0, length(eta)),
                        valideta = function(eta) all(is.finite(eta)) && all(eta > 0)))
}

new_link <- function(name, linkfun, linkinv, mu.eta, d2mu.deta2,
                     valideta = function(eta) TRUE) {
  structure(list(linkfun = linkfun, linkinv = linkinv, mu.eta = mu.eta,
                 d2mu.deta2 = d2mu.deta2, valideta = valideta, name = name),
            class = "link-glm")
}

# A user's make.link()-style object, checked and given d2mu.deta2 when it
# has none.
complete_link <- function(link) {
  needed <- c("linkfun", "linkinv", "mu.eta")
  absent <- needed[!vapply(needed, function(f) is.function(link[[f]]), logical(1))]
  if (length(absent))
    stop("a link object needs the functions ", paste(absent, collapse = ", "),
         call. = FALSE)
  if (!is.function(link$d2mu.deta2)) {
    mu.eta <- link$mu.eta
    link$d2mu.deta2 <- function(eta) {
      h <- 1e-5 * pmax(1, abs(eta))
      (mu.eta(eta + h) - mu.eta(eta - h)) / (2 * h)
    }
  }
  if (!is.function(link$valideta)) link$valideta <- function(eta) TRUE
  if (is.null(link$name)) link$name <- "user-defined"
  class(link) <- "link-glm"
  link
}

# Third derivative of the inverse link; exact for the built-in links,
# central differences of the second derivative otherwise.
link_third_derivative <- function(link, eta) {
  switch(if (is.null(link$name)) "" else link$name,
    logit = { mu <- link$linkinv(eta); v <- mu * (1 - mu); v * (1 - 6 * v) },
    probit = (eta * eta - 1) * stats::dnorm(eta),
    cloglog = { e <- exp(eta); exp(eta - e) * ((1 - e)^2 - e) },
    cauchit = (6 * eta * eta - 2) / (pi * (1 + eta * eta)^3),
    loglog = { e <- exp(-eta); exp(-eta - e) * ((e - 1)^2 - e) },
    {
      h <- 1e-4 * pmax(1, abs(eta))
      (link$d2mu.deta2(eta + h) - link$d2mu.deta2(eta - h)) / (2 * h)
    })
}
