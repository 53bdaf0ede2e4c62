# Thin R faces of the compiled routines. Arguments go to the compiled code as
# they are: it converts them (integer and logical values become doubles) and
# reports a wrong type or shape as an error of class "C++Error". Factors and
# raw vectors are refused here first: the conversion would read a factor's
# level codes and a raw vector's bytes as numbers.

# Stops, naming the argument, where an argument is a factor or a raw vector;
# the error is attributed to the face's call.
refuse_coded <- function(...) {
  args <- list(...)
  for (name in names(args)) {
    value <- args[[name]]
    if (is.factor(value) || is.raw(value)) {
      what <- if (is.factor(value)) "a factor" else "a raw vector"
      stop(simpleError(sprintf("'%s' must be numeric, not %s", name, what), sys.call(-1L)))
    }
  }
}

#' Unit deviance and mean score term of the simplex distribution
#'
#' `deviance_simplex()` computes the unit deviance
#' \deqn{d(y; \mu) = (y - \mu)^2 / (y (1 - y) \mu^2 (1 - \mu)^2)}{d(y; mu) = (y - mu)^2 / (y (1 - y) mu^2 (1 - mu)^2)}
#' element by element; `u1_vec()` the mean score term
#' \deqn{u_1(\mu, d) = (d + 1 / (\mu^2 (1 - \mu)^2)) / (\mu (1 - \mu)).}{u1(mu, d) = (d + 1 / (mu^2 (1 - mu)^2)) / (mu (1 - mu)).}
#'
#' No domain check is made: values outside (0, 1) go through the formulas as
#' IEEE arithmetic gives them (zero denominators give `Inf` or `NaN`).
#' Integer and logical arguments are read as doubles; factors and raw
#' vectors are an error that names the argument, as they are for every
#' function of this family.
#'
#' @param y Numeric vector of responses. `u1_vec()` accepts it and does not
#'   read it.
#' @param mu Numeric vector of means, as long as `y` (`deviance_simplex()`) or
#'   as `dev` (`u1_vec()`).
#' @param dev Numeric vector of unit deviances.
#' @return A one-column numeric matrix with one row per element.
#' @examples
#' deviance_simplex(c(0.5, 0.25), c(0.25, 0.5))
#' u1_vec(0.25, 0.5, deviance_simplex(0.25, 0.5))
#' # Lengths must agree; the error carries class "C++Error".
#' tryCatch(deviance_simplex(c(0.1, 0.2, 0.3), c(0.1, 0.2, 0.3, 0.4)),
#'          error = conditionMessage)
#' @export
deviance_simplex <- function(y, mu) {
  refuse_coded(y = y, mu = mu)
  .Call(`_vornakelto_deviance_simplex`, y, mu)
}

#' @rdname deviance_simplex
#' @export
u1_vec <- function(y, mu, dev) {
  refuse_coded(y = y, mu = mu, dev = dev)
  .Call(`_vornakelto_u1_vec`, y, mu, dev)
}

#' Log-likelihood and score of a simplex regression model
#'
#' The model has means \eqn{\mu = 1 / (1 + \exp(-X\beta))}{mu = plogis(X beta)}
#' and dispersions \eqn{\sigma^2 = \exp(Z\gamma)}{sigma2 = exp(Z gamma)}, with
#' `theta = c(beta, gamma)`: the first `ncol(X)` entries are the mean
#' coefficients, the rest the dispersion coefficients.
#'
#' @param theta Numeric vector of coefficients, of length `ncol(X) + ncol(Z)`.
#' @param y Numeric vector of responses in (0, 1), one per row of `X`.
#' @param X Numeric design matrix of the mean submodel.
#' @param Z Numeric design matrix of the dispersion submodel, with as many
#'   rows as `X`.
#' @return `loglik_simplex()`: the log-likelihood, a single number, or
#'   `-1e15` where it is not finite. `score_simplex()`: its gradient, a
#'   one-column matrix with the mean block first.
#' @examples
#' X <- cbind(1, c(0, 1))
#' Z <- matrix(1, 2, 1)
#' loglik_simplex(c(0, 0, 0), c(0.25, 0.5), X, Z)
#' score_simplex(c(0, 0, 0), c(0.25, 0.5), X, Z)
#' @export
loglik_simplex <- function(theta, y, X, Z) {
  refuse_coded(theta = theta, y = y, X = X, Z = Z)
  .Call(`_vornakelto_loglik_simplex_cpp`, theta, y, X, Z)
}

#' @rdname loglik_simplex
#' @export
score_simplex <- function(theta, y, X, Z) {
  refuse_coded(theta = theta, y = y, X = X, Z = Z)
  .Call(`_vornakelto_score_simplex_cpp`, theta, y, X, Z)
}

# n inverse Gaussian IG(mu, lambda) variates from R's generator.
rinvgauss_draws <- function(n, mu, lambda) {
  refuse_coded(n = n, mu = mu, lambda = lambda)
  .Call(`_vornakelto_rinvgauss_cpp`, n, mu, lambda)
}

# One simplex variate per element of mu; sigma2 is read at the same positions.
rsimplex_draws <- function(mu, sigma2) {
  refuse_coded(mu = mu, sigma2 = sigma2)
  .Call(`_vornakelto_rsimplex_cpp`, mu, sigma2)
}

#' Building blocks of the goodness-of-fit statistic
#'
#' `build_delta()` stacks, for every observation i, the row `X[i, ]` scaled
#' by the mean-block weight `a[i] = ((w_x1 * w_x2) * w_x3) * w_x4` over the
#' row `Z[i, ]` scaled by the dispersion-block weight `b[i] = w_z1 * w_z2`:
#' one column per observation. Note the interleaved argument order.
#'
#' `compute_kvec()` evaluates, for every column \eqn{\delta_i} of `delta`,
#' \deqn{K_i = g' S \delta_i + 2 (\delta_i' S \delta_i - tr(S B)) - tr(S D_i S B),}{K[i] = g'S delta_i + 2 (delta_i'S delta_i - tr(SB)) - tr(S D_i S B),}
#' with \eqn{D_i = -H_i - A}{D_i = -H_i - A} and \eqn{H_i} the symmetric
#' block matrix with blocks \eqn{s_1 x x'}{s1 x x'}, \eqn{s_2 x z'}{s2 x z'}
#' and \eqn{s_3 z z'}{s3 z z'} for `x = X[i, ]`, `z = Z[i, ]`,
#' `s1 = w_xx1 * w_xx2`, `s2 = (w_xz1 * w_xz3) * w_xz2` and `s3 = w_zz`.
#'
#' @param X,Z Design matrices of the mean and dispersion submodels; row i
#'   belongs to observation i.
#' @param w_x1,w_x2,w_x3,w_x4 Factors of the mean-block weight.
#' @param w_z1,w_z2 Factors of the dispersion-block weight.
#' @param delta Matrix with `ncol(X) + ncol(Z)` rows and one column per
#'   observation, as `build_delta()` returns it.
#' @param S,A Square matrices of order `ncol(X) + ncol(Z)`.
#' @param B Matrix with `ncol(X) + ncol(Z)` rows.
#' @param g Numeric vector of length `ncol(X) + ncol(Z)`.
#' @param w_xx1,w_xx2,w_xz1,w_xz2,w_xz3,w_zz Per-observation weights of the
#'   block matrix.
#' @return `build_delta()`: a matrix with `ncol(X) + ncol(Z)` rows and
#'   `nrow(X)` columns. `compute_kvec()`: a one-column matrix with one row
#'   per column of `delta`.
#' @examples
#' build_delta(matrix(c(1, 2), 1), matrix(3, 1, 1), 2, 3, 5, 0.5, 7, 1)
#' compute_kvec(matrix(c(1, 2)), diag(2), diag(2), matrix(0, 2, 2), c(0, 0),
#'              matrix(3), matrix(4), 1, 1, 1, 1, 1, 1)
#' @export
build_delta <- function(X, Z, w_x1, w_x2, w_z1, w_x3, w_z2, w_x4) {
  refuse_coded(X = X, Z = Z, w_x1 = w_x1, w_x2 = w_x2, w_z1 = w_z1, w_x3 = w_x3,
               w_z2 = w_z2, w_x4 = w_x4)
  .Call(`_vornakelto_build_delta`, X, Z, w_x1, w_x2, w_z1, w_x3, w_z2, w_x4)
}

#' @rdname build_delta
#' @export
compute_kvec <- function(delta, S, B, A, g, X, Z,
                         w_xx1, w_xz1, w_xz2, w_xx2, w_xz3, w_zz) {
  refuse_coded(delta = delta, S = S, B = B, A = A, g = g, X = X, Z = Z, w_xx1 = w_xx1,
               w_xz1 = w_xz1, w_xz2 = w_xz2, w_xx2 = w_xx2, w_xz3 = w_xz3, w_zz = w_zz)
  .Call(`_vornakelto_compute_kvec`, delta, S, B, A, g, X, Z,
        w_xx1, w_xz1, w_xz2, w_xx2, w_xz3, w_zz)
}
