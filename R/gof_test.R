# Information-matrix goodness-of-fit test for simplex regressions.
#
# Under a correctly specified model the outer product of the scores, B, and
# the negative Hessian, J, estimate the same matrix, so tau = tr(J^-1 B) is
# close to the number of coefficients m. The test statistic is T = tau - m.
# Its standard error comes from the influence values
#   psi_i = g'S delta_i + (delta_i'S delta_i - tau) - tr(S D_i S B),
# S = J^-1, D_i = -H_i - J, g = d tau / d theta, where the compiled
# compute_kvec() returns psi_i + (delta_i'S delta_i - tau).

#' Goodness-of-fit test for a simplex regression
#'
#' Tests whether a fitted simplex regression is correctly specified by
#' comparing the two estimates of its information matrix: the outer product
#' of the per-observation scores, \eqn{B}, and the negative Hessian of the
#' log-likelihood, \eqn{J}, both averaged over the observations. Under the
#' model they estimate the same matrix, so \eqn{\tau = tr(J^{-1} B)}{tau =
#' tr(J^-1 B)} is close to the number of coefficients \eqn{m}; the statistic
#' is \eqn{T = \tau - m}{T = tau - m}.
#'
#' By default the p-value is a parametric bootstrap one: `nboot` response
#' vectors are drawn from the fitted simplex distributions, the model is
#' refitted to each (on the stored design matrices, starting at the fitted
#' coefficients) and \eqn{T} recomputed. The test is two-sided, since a
#' misspecified model can push \eqn{\tau} either way: the p-value is
#' \eqn{(1 + \#\{|T^*| \ge |T|\}) / (1 + B)}{(1 + #{|T*| >= |T|}) / (1 + B)}
#' over the \eqn{B} refits that succeeded. A refit fails when it raises an
#' error, does not converge, or leaves \eqn{J} singular; failed refits are
#' left out and counted in `nboot.failed` (when all fail, the p-value is
#' `NA` with a warning). The draws come from R's random
#' number generator, so [set.seed()] makes the p-value reproducible.
#'
#' The asymptotic version studentises \eqn{T} by its influence-function
#' standard error, \eqn{z = T / se}, and refers \eqn{z} to the standard
#' normal distribution. It is returned alongside the bootstrap result, and
#' alone when `nboot = 0`.
#'
#' @section Warning: The normal approximation for \eqn{z} is slow to take
#'   hold: at a few hundred to a few thousand observations \eqn{\tau} is
#'   biased low and \eqn{z} is more variable than a standard normal, so the
#'   asymptotic p-value rejects a correct model far more often than its
#'   nominal level (about three times as often at the 5% level with 300
#'   observations). Use the bootstrap p-value unless the sample is very
#'   large.
#'
#' @param fit A fitted model from [simplex_reg()]. Its response and design
#'   matrices are taken from the fit, so it must keep `y`.
#' @param nboot Number of bootstrap refits; `0` for the asymptotic p-value
#'   alone.
#' @param ... Further arguments to [simplex_control()] for the refits. The
#'   start is always the fitted coefficients, and the refits take Newton
#'   steps only, stopping at a step below `1e-6` (`maxit = 0, tol = 1e-6`)
#'   unless `maxit` or `tol` is given: from so close a start that is fast
#'   and reliable.
#' @param progress Whether to show a text progress bar during the bootstrap.
#' @return An object of class `"htest"` with components
#'   \item{statistic}{\eqn{T = \tau - m}{T = tau - m}.}
#'   \item{parameter}{\eqn{m}, the number of coefficients.}
#'   \item{estimate}{\eqn{\tau}{tau}.}
#'   \item{p.value}{The bootstrap p-value, or the asymptotic one when
#'     `nboot = 0`.}
#'   \item{alternative, method, data.name}{As for other tests.}
#'   \item{z, se, p.value.asymptotic}{The studentised statistic, the standard
#'     error of \eqn{T} and the two-sided normal p-value of `z`.}
#'   \item{nboot, nboot.failed}{Refits asked for and refits that failed.}
#'   \item{boot.statistic}{The \eqn{T^*}{T*} of the successful refits.}
#' @examples
#' set.seed(1)
#' n <- 200
#' d <- data.frame(x = rnorm(n), z = rnorm(n))
#' d$y <- rsimplex(n, plogis(0.3 + 0.7 * d$x), exp(0.2 + 0.4 * d$z))
#' fit <- simplex_reg(y ~ x | z, data = d)
#' gof_test(fit, nboot = 19, progress = FALSE)
#' gof_test(fit, nboot = 0)
#' @export
gof_test <- function(fit, nboot = 199, ..., progress = interactive()) {
  if (!is.numeric(nboot) || length(nboot) != 1L || is.na(nboot) || nboot < 0)
    stop("'nboot' must be a single non-negative number")
  y <- fit$y
  if (is.null(y)) stop("the fit does not keep its response; refit with y = TRUE")
  X <- if (is.list(fit$x)) fit$x$mean else stats::model.matrix(fit, model = "mean")
  Z <- if (is.list(fit$x)) fit$x$dispersion else
    stats::model.matrix(fit, model = "dispersion")
  theta <- c(fit$coefficients$mean, fit$coefficients$dispersion)
  # From the fitted coefficients Newton steps alone reach the optimum of a
  # simulated sample quickly and reliably; the quasi-Newton stage is only
  # run when asked for. Newton converges quadratically, so a last step below
  # 1e-6 leaves the estimate far more accurate than T needs, and a tighter
  # tolerance makes refits fail when rounding stops the log-likelihood from
  # rising on a step of about 1e-8.
  control_args <- utils::modifyList(list(maxit = 0, tol = 1e-6), list(...))
  refit <- function(y_star, start) {
    control <- do.call(simplex_control, c(list(start = start), control_args))
    simplex_reg_fit(X, y_star, Z, control = control)
  }
  data_name <- if (!is.null(fit$call)) paste(deparse(fit$call), collapse = " ") else
    deparse(substitute(fit))
  gof_test_matrices(unname(theta), y, X, Z, nboot = as.integer(nboot),
                    refit = refit, progress = progress, data_name = data_name)
}

# The test on matrices: refit(y_star, start) returns a list with theta and
# converged, or raises an error.
gof_test_matrices <- function(theta, y, X, Z, nboot, refit, progress = FALSE,
                              data_name = "simplex regression") {
  m <- length(theta)
  nboot <- as.integer(nboot)
  obs <- gof_statistic(theta, y, X, Z)
  p_asymptotic <- 2 * stats::pnorm(-abs(obs$z))
  boot <- if (nboot > 0L) gof_bootstrap(theta, y, X, Z, nboot, refit, progress) else NULL

  if (is.null(boot)) {
    p_value <- p_asymptotic
    method <- "Information matrix test for a simplex regression (asymptotic normal p-value)"
    n_failed <- 0L
  } else {
    ok <- boot[is.finite(boot)]
    n_failed <- nboot - length(ok)
    if (length(ok) == 0L) {
      warning("every bootstrap refit failed; no bootstrap p-value", call. = FALSE)
      p_value <- NA_real_
    } else {
      p_value <- (1 + sum(abs(ok) >= abs(obs$T))) / (1 + length(ok))
    }
    method <- sprintf(
      "Information matrix test for a simplex regression (parametric bootstrap, %d refits, %d failed)",
      nboot, n_failed)
  }
  structure(list(
    statistic = c(T = obs$T), parameter = c(m = m), estimate = c(tau = obs$tau),
    p.value = p_value, alternative = "two.sided", method = method,
    data.name = data_name,
    z = obs$z, se = obs$se, p.value.asymptotic = p_asymptotic,
    nboot = nboot, nboot.failed = n_failed,
    boot.statistic = if (is.null(boot)) numeric(0) else boot[is.finite(boot)]
  ), class = "htest")
}

# T* for nboot responses drawn from the fit; NA where the refit failed.
gof_bootstrap <- function(theta, y, X, Z, nboot, refit, progress) {
  p <- ncol(X)
  mu <- stats::plogis(drop(X %*% theta[seq_len(p)]))
  sigma2 <- exp(drop(Z %*% theta[-seq_len(p)]))
  m <- length(theta)
  bar <- if (isTRUE(progress)) utils::txtProgressBar(max = nboot, style = 3) else NULL
  if (!is.null(bar)) on.exit(close(bar))
  out <- rep(NA_real_, nboot)
  for (b in seq_len(nboot)) {
    y_star <- drop(rsimplex_draws(mu, sigma2))
    out[b] <- tryCatch({
      if (!all(y_star > 0 & y_star < 1)) stop("draw on the boundary")
      f <- refit(y_star, theta)
      if (!isTRUE(f$converged)) NA_real_ else
        gof_parts(unname(f$theta), y_star, X, Z)$tau - m
    }, error = function(e) NA_real_)
    if (!is.null(bar)) utils::setTxtProgressBar(bar, b)
  }
  out
}

# Weights of the per-observation Hessian H_i in compute_kvec()'s block
# layout: the x x' block is scaled by s1, x z' by s2 and z z' by s3.
gof_hessian_weights <- function(deriv) {
  ones <- rep(1, length(deriv$mu))
  list(w_xx1 = deriv$hess_eta_eta, w_xz1 = deriv$hess_eta_zeta, w_xz2 = ones,
       w_xx2 = ones, w_xz3 = ones, w_zz = deriv$hess_zeta_zeta)
}

# Delta matrix, J, B, S = J^-1 and tau at theta.
gof_parts <- function(theta, y, X, Z, spec = simplex_model_spec()) {
  n <- length(y)
  d <- simplex_derivatives(theta, y, X, Z, spec)
  # Column i is observation i's score (products with 1 are exact).
  ones <- rep(1, n)
  delta <- build_delta(X, Z, d$score_eta, ones, d$score_zeta, ones, ones, ones)
  hessian <- rbind(
    cbind(crossprod(X, d$hess_eta_eta * X), crossprod(X, d$hess_eta_zeta * Z)),
    cbind(crossprod(Z, d$hess_eta_zeta * X), crossprod(Z, d$hess_zeta_zeta * Z)))
  J <- -hessian / n
  B <- tcrossprod(delta) / n
  S <- solve(J)
  list(deriv = d, delta = delta, J = J, B = B, S = S, tau = sum(S * t(B)))
}

# The statistic with its influence-function standard error.
gof_statistic <- function(theta, y, X, Z) {
  n <- length(y)
  m <- length(theta)
  parts <- gof_parts(theta, y, X, Z)
  g <- gof_tau_gradient(theta, y, X, Z)
  w <- gof_hessian_weights(parts$deriv)
  K <- drop(compute_kvec(parts$delta, parts$S, parts$B, parts$J, g, X, Z,
                         w$w_xx1, w$w_xz1, w$w_xz2, w$w_xx2, w$w_xz3, w$w_zz))
  quad <- colSums(parts$delta * (parts$S %*% parts$delta))
  psi <- K - (quad - parts$tau)
  se <- sqrt(sum(psi^2)) / n
  T <- parts$tau - m
  list(tau = parts$tau, T = T, se = se, z = T / se, psi = psi, g = g)
}

# d tau / d theta by central differences, recomputing J and B at each point.
# The step balances truncation (h^2) against rounding (eps / h).
gof_tau_gradient <- function(theta, y, X, Z) {
  vapply(seq_along(theta), function(j) {
    h <- .Machine$double.eps^(1 / 3) * max(1, abs(theta[j]))
    up <- theta
    down <- theta
    up[j] <- theta[j] + h
    down[j] <- theta[j] - h
    (gof_parts(up, y, X, Z)$tau - gof_parts(down, y, X, Z)$tau) / (up[j] - down[j])
  }, numeric(1))
}
