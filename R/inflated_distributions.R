# The zero- and one-inflated simplex law: with probability zoi the value
# sits on the boundary, where it is 1 with probability coi and 0 otherwise;
# with probability 1 - zoi it follows S(mu, sigma2). Built on dsimplex(),
# psimplex(), qsimplex() and rsimplex().

#' The zero- and one-inflated simplex distribution
#'
#' Density, distribution function, quantile function, random generation,
#' mean and variance of the mixture that puts probability `zoi * (1 - coi)`
#' on 0, `zoi * coi` on 1, and spreads the rest, `1 - zoi`, over (0, 1) as
#' the simplex distribution S(mu, sigma2) (see [dsimplex()]). This is the
#' law of the response of an inflated [simplex_reg()] fit.
#'
#' `dsimplex_inflated()` is the density with respect to the sum of
#' Lebesgue measure on (0, 1) and unit point masses at 0 and 1: the
#' probabilities `zoi * (1 - coi)` at 0 and `zoi * coi` at 1, and
#' `(1 - zoi) * dsimplex(x, mu, sigma2)` inside. So its logarithm summed
#' over a sample is the log-likelihood of an inflated fit.
#'
#' The distribution function jumps by `zoi * (1 - coi)` at 0 and by
#' `zoi * coi` at 1; the quantile function is its left-continuous inverse,
#' `min{x : F(x) >= p}`, so probabilities up to the mass at 0 give 0 and
#' probabilities above `1 - zoi * coi` give 1. A zero-inflated law has
#' `coi = 0`, a one-inflated law `coi = 1`.
#'
#' Invalid parameters (`mu` outside (0, 1), `sigma2 <= 0`, `zoi` or `coi`
#' outside \[0, 1\]) give `NaN` with a warning. The arguments are recycled
#' to the longest length.
#'
#' @param x,q Values.
#' @param p Probabilities.
#' @param n Number of variates.
#' @param mu,sigma2 Mean and dispersion of the simplex part.
#' @param zoi Probability of the boundary (0 or 1).
#' @param coi Probability of 1 given the boundary.
#' @param log,log.p Logical: densities and probabilities on the log scale.
#' @param lower.tail Logical: `P(X <= q)` (the default) rather than
#'   `P(X > q)`.
#' @return Numeric vectors. `mean_simplex_inflated()` is
#'   `zoi * coi + (1 - zoi) * mu`; `var_simplex_inflated()` the variance of
#'   the mixture, `zoi * coi + (1 - zoi) * (v + mu^2) - m^2` with `v` the
#'   variance of S(mu, sigma2) and `m` the mean.
#' @seealso [dsimplex()] for the simplex distribution; [simplex_reg()] with
#'   `inflation` for the regression model.
#' @examples
#' dsimplex_inflated(c(0, 0.3, 1), mu = 0.4, sigma2 = 2, zoi = 0.2, coi = 0.3)
#' # total mass: the two atoms plus the integral of the continuous part
#' 0.2 + integrate(dsimplex_inflated, 0, 1, mu = 0.4, sigma2 = 2,
#'                 zoi = 0.2, coi = 0.3)$value
#' psimplex_inflated(c(0, 0.5, 1), mu = 0.4, sigma2 = 2, zoi = 0.2, coi = 0.3)
#' qsimplex_inflated(c(0.1, 0.5, 0.99), mu = 0.4, sigma2 = 2, zoi = 0.2, coi = 0.3)
#' set.seed(1)
#' y <- rsimplex_inflated(1000, mu = 0.4, sigma2 = 2, zoi = 0.2, coi = 0.3)
#' c(zeros = mean(y == 0), ones = mean(y == 1))
#' c(mean(y), mean_simplex_inflated(0.4, 2, 0.2, 0.3))
#' @export
dsimplex_inflated <- function(x, mu, sigma2, zoi, coi, log = FALSE) {
  check_flag(log, "log")
  args <- inflated_arguments(list(x = x, mu = mu, sigma2 = sigma2, zoi = zoi, coi = coi))
  v <- args$values
  out <- rep(NA_real_, args$n)
  ok <- args$ok
  zero <- ok & v$x == 0
  one <- ok & v$x == 1
  inside <- ok & !zero & !one
  out[zero] <- log(v$zoi[zero]) + log1p(-v$coi[zero])
  out[one] <- log(v$zoi[one]) + log(v$coi[one])
  out[inside] <- log1p(-v$zoi[inside]) +
    dsimplex(v$x[inside], v$mu[inside], v$sigma2[inside], log = TRUE)
  out[args$bad] <- NaN
  out[args$missing] <- missing_result(v, args$missing)
  if (!log) out <- exp(out)
  out
}

# NA or NaN at the rows with a missing argument, as arithmetic on the
# arguments gives it.
missing_result <- function(values, missing) {
  Reduce(`+`, lapply(values, function(v) v[missing]))
}

#' @rdname dsimplex_inflated
#' @export
psimplex_inflated <- function(q, mu, sigma2, zoi, coi, lower.tail = TRUE, log.p = FALSE) {
  check_flag(lower.tail, "lower.tail")
  check_flag(log.p, "log.p")
  args <- inflated_arguments(list(q = q, mu = mu, sigma2 = sigma2, zoi = zoi, coi = coi))
  v <- args$values
  ok <- args$ok
  out <- rep(NA_real_, args$n)
  # P(X <= q) from the mass at 0 and the simplex part's distribution
  # function; P(X > q) from the mass at 1 and the simplex part's upper tail
  # (not 1 - P(X <= q), which loses the far upper tail to rounding)
  point_mass <- if (lower.tail) v$zoi * (1 - v$coi) else v$zoi * v$coi
  out[ok & v$q < 0] <- if (lower.tail) 0 else 1
  out[ok & v$q >= 1] <- if (lower.tail) 1 else 0
  mid <- ok & v$q >= 0 & v$q < 1
  out[mid] <- point_mass[mid] + (1 - v$zoi[mid]) *
    psimplex(v$q[mid], v$mu[mid], v$sigma2[mid], lower.tail = lower.tail)
  out[args$bad] <- NaN
  out[args$missing] <- missing_result(v, args$missing)
  if (log.p) out <- log(out)
  out
}

#' @rdname dsimplex_inflated
#' @export
qsimplex_inflated <- function(p, mu, sigma2, zoi, coi, lower.tail = TRUE, log.p = FALSE) {
  check_flag(lower.tail, "lower.tail")
  check_flag(log.p, "log.p")
  args <- inflated_arguments(list(p = p, mu = mu, sigma2 = sigma2, zoi = zoi, coi = coi))
  v <- args$values
  prob <- v$p
  if (log.p) prob <- exp(prob)
  if (!lower.tail) prob <- 1 - prob
  bad <- args$bad | (args$ok & !(prob >= 0 & prob <= 1))
  ok <- args$ok & !bad
  if (any(bad & !args$bad)) warning("NaNs produced")
  out <- rep(NA_real_, args$n)
  at_zero <- v$zoi * (1 - v$coi)
  below_one <- 1 - v$zoi * v$coi
  zero <- ok & prob <= at_zero
  one <- ok & !zero & prob >= below_one
  inside <- ok & !zero & !one
  out[zero] <- 0
  out[one] <- 1
  out[inside] <- qsimplex((prob[inside] - at_zero[inside]) / (1 - v$zoi[inside]),
                          v$mu[inside], v$sigma2[inside])
  out[bad] <- NaN
  out[args$missing] <- missing_result(v, args$missing)
  out
}

#' @rdname dsimplex_inflated
#' @export
rsimplex_inflated <- function(n, mu, sigma2, zoi, coi) {
  n <- variate_count(n)
  if (n == 0L) return(numeric(0))
  args <- inflated_arguments(list(mu = mu, sigma2 = sigma2, zoi = zoi, coi = coi), n = n)
  v <- args$values
  # every element takes its three draws, so that the stream of random
  # numbers does not depend on the parameters
  boundary <- stats::runif(n) < v$zoi
  one <- stats::runif(n) < v$coi
  out <- suppressWarnings(rsimplex(n, v$mu, v$sigma2))
  # a missing zoi or coi leaves its draw undecided; such elements are NaN
  # below, like those of invalid parameters
  at_boundary <- boundary & !is.na(boundary)
  out[at_boundary] <- as.double(one[at_boundary])
  invalid <- !args$ok
  if (any(invalid)) {
    warning("NAs produced")
    out[invalid] <- NaN
  }
  out
}

#' @rdname dsimplex_inflated
#' @export
mean_simplex_inflated <- function(mu, sigma2, zoi, coi) {
  args <- inflated_arguments(list(mu = mu, sigma2 = sigma2, zoi = zoi, coi = coi))
  v <- args$values
  out <- v$zoi * v$coi + (1 - v$zoi) * v$mu
  out[args$bad] <- NaN
  out
}

#' @rdname dsimplex_inflated
#' @export
var_simplex_inflated <- function(mu, sigma2, zoi, coi) {
  args <- inflated_arguments(list(mu = mu, sigma2 = sigma2, zoi = zoi, coi = coi))
  v <- args$values
  m <- v$zoi * v$coi + (1 - v$zoi) * v$mu
  second <- v$zoi * v$coi + (1 - v$zoi) * (simplex_variance(v$mu, v$sigma2) + v$mu^2)
  out <- second - m * m
  out[args$bad] <- NaN
  out
}

# Recycles the arguments (to `n` when given) and marks the elements with
# missing values, with invalid parameters (warning) and the usable ones.
inflated_arguments <- function(args, n = NULL) {
  rec <- recycle_numeric(args)
  values <- rec$values
  len <- if (is.null(n)) rec$n else n
  if (!is.null(n)) values <- lapply(values, function(v) if (length(v)) rep_len(v, n) else
    rep(NA_real_, n))
  missing <- Reduce(`|`, lapply(values, is.na), logical(len))
  valid <- values$mu > 0 & values$mu < 1 & values$sigma2 > 0 &
    values$zoi >= 0 & values$zoi <= 1 & values$coi >= 0 & values$coi <= 1
  bad <- !missing & !valid
  if (any(bad) && is.null(n)) warning("NaNs produced", call. = FALSE)
  list(values = values, n = len, missing = missing, bad = bad, ok = !missing & valid)
}
