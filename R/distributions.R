# Density, distribution function, quantile function and random variates of
# the simplex distribution S(mu, sigma2), and inverse Gaussian variates.
#
# The distribution function has a closed form. For X ~ S(mu, sigma2) the
# odds Y = X / (1 - X) follow the mixture (1 - mu) IG(nu, lambda) +
# mu IG*(nu, lambda) of an inverse Gaussian law and its length-biased
# version, with nu = mu / (1 - mu) and lambda = 1 / (sigma2 (1 - mu)^2) (the
# same mixture the compiled generator samples). Their two distribution
# functions combine, at t = x / (1 - x) and sigma = sqrt(sigma2), into
#   P(X <= x) = Phi(a) + (1 - 2 mu) exp(2 lambda / nu) Phi(-b),
#   a = (sqrt(t) / mu - 1 / (sqrt(t) (1 - mu))) / sigma,
#   b = (sqrt(t) / mu + 1 / (sqrt(t) (1 - mu))) / sigma.
# Since b^2 - a^2 = 4 lambda / nu, the second term is (1 - 2 mu) phi(a) M(b),
# with M the Mills ratio Phi(-z) / phi(z). Written with Mills ratios, the
# smaller of the two tails is phi(a) times a positive sum, which keeps full
# relative accuracy far into both tails. The quantile function solves for a
# (the unit deviance is sigma2 a^2), on whose scale the tails behave like
# normal ones.

# ---- argument handling --------------------------------------------------

# The length that arguments recycle to: that of the longest, or zero if any
# is empty. Lengths are read as doubles, since a long vector's length (2^31
# elements or more) is not an integer. Long vectors are refused with a
# clear error, as counts of variates beyond an int are: a call that long
# would need tens of gigabytes for its recycled arguments alone.
recycled_length <- function(args) {
  lengths <- vapply(args, length, numeric(1))
  n <- if (any(lengths == 0)) 0 else max(lengths)
  if (n > .Machine$integer.max) {
    stop(sprintf(paste("arguments of %.0f elements are too long:",
                       "at most %d elements can be handled in one call"),
                 n, .Machine$integer.max), call. = FALSE)
  }
  as.integer(n)
}

# Checks that every argument is numeric (or logical), recycles them to the
# longest length (zero if any is empty) and records where the result takes
# its attributes from: the first argument of full length, as base R does.
recycle_numeric <- function(args) {
  for (name in names(args)) {
    value <- args[[name]]
    if (!(is.numeric(value) || is.logical(value))) {
      stop(sprintf("non-numeric argument '%s'", name), call. = FALSE)
    }
  }
  n <- recycled_length(args)
  lengths <- vapply(args, length, numeric(1))
  source <- if (n > 0L) args[[which(lengths == n)[1L]]] else NULL
  # as.double() returns a plain double vector as it is, without a copy.
  values <- lapply(args, function(v) {
    v <- as.double(v)
    if (length(v) == n) v else rep_len(v, n)
  })
  list(values = values, n = n, attributes = attributes(source))
}

with_attributes <- function(result, recycled) {
  attributes(result) <- recycled$attributes
  result
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    stop(sprintf("'%s' must be TRUE or FALSE", name), call. = FALSE)
  }
  value
}

# Parameters inside the domain: 0 < mu < 1 and sigma2 > 0 (sigma2 = Inf is
# the limit that puts all mass on the two end points).
valid_parameters <- function(mu, sigma2) {
  mu > 0 & mu < 1 & sigma2 > 0
}

# ---- shared pieces ------------------------------------------------------

# Beyond this point Phi(-z) and phi(z) come close to underflow, and the Mills
# ratio is taken from its asymptotic series instead.
far_tail <- 37

# Mills ratio Phi(-z) / phi(z) from its asymptotic series, for z >= far_tail
# (where eight terms are exact to rounding).
mills_series <- function(z) {
  w <- 1 / (z * z)
  (1 + w * (-1 + w * (3 + w * (-15 + w * (105 + w * (-945 +
    w * (10395 + w * -135135))))))) / z
}

# A tail of the distribution function at a, where b = sqrt(a^2 + 2 c): the
# lower tail Phi(a) + k phi(a) M(b) where side = 1 and the upper tail
# Phi(-a) - k phi(a) M(b) where side = -1, with k = 1 - 2 mu. Since
# phi(a) M(b) = Phi(-b) exp(c), both terms are normal tail areas, and the
# caller passes k_growth = side k exp(c). Where b is far out (and exp(c) may
# overflow) phi(a) M(b) comes from the series instead. Deep in the tail
# (side a < -far_tail) the tail underflows and is the exponential of its
# logarithm log phi(a) + log(M(|a|) + side k M(b)), which `log = TRUE` also
# returns. The result keeps its relative accuracy where side a <= 0; on the
# other side the tail is at least about (1 - |k|) / 2 and accurate in
# absolute terms. Where the two terms cancel and min(mu, 1 - mu) is small,
# cancelling_tail() gives the tail instead, with its relative accuracy.
tail_at <- function(a, b, side, mu, k_growth, log = FALSE) {
  side_a <- if (length(side) == 1L && side == 1) a else side * a
  tail <- stats::pnorm(side_a) + k_growth * stats::pnorm(b, lower.tail = FALSE)
  far <- if (isTRUE(max(b) <= far_tail)) integer(0) else which(b > far_tail)
  if (length(far)) {
    signed_k <- (1 - 2 * mu[far]) * (if (length(side) == 1L) side else side[far])
    tail[far] <- stats::pnorm(side_a[far]) + signed_k * (stats::dnorm(a[far]) * mills_series(b[far]))
  }
  deep <- if (isTRUE(min(side_a) >= -far_tail)) integer(0) else which(side_a < -far_tail)
  careful <- cancelling(side, mu)
  if (length(careful)) {
    deep <- setdiff(deep, careful)
    sides <- if (length(side) == 1L) side else side[careful]
    exact <- cancelling_tail(a[careful], b[careful], sides, mu[careful], log = log)
  }
  if (length(deep)) {
    signed_k <- (1 - 2 * mu[deep]) * (if (length(side) == 1L) side else side[deep])
    log_deep <- stats::dnorm(a[deep], log = TRUE) +
      base::log(mills_series(-side_a[deep]) + signed_k * mills_series(b[deep]))
    tail[deep] <- exp(log_deep)
  }
  if (!log) {
    if (length(careful)) tail[careful] <- exact
    return(tail)
  }
  if (length(deep)) tail[deep] <- 1  # placeholder, replaced below
  if (length(careful)) tail[careful] <- 1
  log_tail <- base::log(tail)
  if (length(deep)) log_tail[deep] <- log_deep
  if (length(careful)) log_tail[careful] <- exact
  log_tail
}

# Where the two terms of a tail have opposite signs (side k < 0: the lower
# tail for mu > 1/2, the upper one for mu < 1/2) the tail can be far smaller
# than either term, by a factor down to about min(mu, 1 - mu): the elements
# whose min(mu, 1 - mu) is below this are evaluated by cancelling_tail().
cancelling_limit <- 1e-3

cancelling <- function(side, mu) {
  if (isTRUE(min(mu) >= cancelling_limit && max(mu) <= 1 - cancelling_limit)) {
    return(integer(0))
  }
  which(pmin(mu, 1 - mu) < cancelling_limit & side * (1 - 2 * mu) < 0)
}

# The tail Phi(s a) - (1 - 2 m) phi(a) M(b) (s = side, m = min(mu, 1 - mu),
# s (1 - 2 mu) < 0) without cancellation. With alpha = |a| <= b it is
#   phi(a) (G + 2 m M(b)),                    s a <= 0,
#   P(|Z| <= alpha) + phi(a) (G + 2 m M(b)),  s a > 0,
# where G = M(alpha) - M(b) is the integral of -M'(z) = 1 - z M(z) over
# (alpha, b), every term positive. `log = TRUE` gives its logarithm.
cancelling_tail <- function(a, b, side, mu, log = FALSE) {
  m <- pmin(mu, 1 - mu)
  alpha <- abs(a)
  inner <- mills_difference(alpha, b) + 2 * m * mills_ratio(b)
  log_outer <- stats::dnorm(a, log = TRUE) + base::log(inner)
  central <- side * a > 0
  out <- log_outer
  if (any(central)) {
    i <- which(central)
    out[i] <- base::log(stats::pchisq(alpha[i]^2, 1) + exp(log_outer[i]))
  }
  if (log) out else exp(out)
}

# Mills ratio M(z) = Phi(-z) / phi(z) for z >= 0 (0 at Inf).
mills_ratio <- function(z) {
  out <- stats::pnorm(z, lower.tail = FALSE) / stats::dnorm(z)
  far <- which(z > far_tail)
  out[far] <- mills_series(z[far])
  out
}

# -M'(z) = 1 - z M(z) for z >= 0; its series beyond far_tail.
mills_slope <- function(z) {
  out <- 1 - z * mills_ratio(z)
  far <- which(z > far_tail)
  w <- 1 / (z[far] * z[far])
  out[far] <- w * (1 + w * (-3 + w * (15 + w * (-105 + w * (945 + w * (-10395 +
    w * 135135))))))
  out
}

# Gauss-Legendre nodes and weights on (-1, 1), twelve points.
gauss_legendre <- local({
  n <- 12L
  j <- seq_len(n - 1L)
  jacobi <- matrix(0, n, n)
  jacobi[cbind(j, j + 1L)] <- jacobi[cbind(j + 1L, j)] <- j / sqrt(4 * j * j - 1)
  e <- eigen(jacobi, symmetric = TRUE)
  list(nodes = e$values, weights = 2 * e$vectors[1L, ]^2)
})

# M(alpha) - M(b) for 0 <= alpha <= b. Directly where M(b) is at most half
# of M(alpha), so that at most a bit is lost; otherwise the interval is
# short next to the scale on which M' changes, and the integral of -M' by
# Gauss-Legendre quadrature is exact to rounding.
mills_difference <- function(alpha, b) {
  m_alpha <- mills_ratio(alpha)
  m_b <- mills_ratio(b)
  out <- m_alpha - m_b
  near <- which(!(m_b <= 0.5 * m_alpha))
  if (length(near)) {
    lo <- alpha[near]
    half <- (b[near] - lo) / 2
    centre <- lo + half
    total <- 0
    for (j in seq_along(gauss_legendre$nodes)) {
      total <- total + gauss_legendre$weights[j] *
        mills_slope(centre + half * gauss_legendre$nodes[j])
    }
    out[near] <- half * total
  }
  out
}

# Long vectors are worked through in blocks of this many elements: the many
# temporaries of a block stay small and the allocator reuses their memory,
# where full-length ones would each take fresh pages from the system. It
# also bounds the memory a call needs.
block_size <- 32768L

# f(x, mu, sigma2, ...) for vectors of equal length, block by block; f works
# element by element, so the blocks do not change the result.
in_blocks <- function(f, x, mu, sigma2, ...) {
  n <- length(x)
  if (n <= block_size) return(f(x, mu, sigma2, ...))
  out <- numeric(n)
  for (start in seq.int(1L, n, by = block_size)) {
    i <- start:min(n, start + block_size - 1L)
    out[i] <- f(x[i], mu[i], sigma2[i], ...)
  }
  out
}

# log(1 - exp(x)) for x <= 0, accurate on both sides of -log(2).
log_one_minus_exp <- function(x) {
  out <- log1p(-exp(x))
  near_zero <- which(x > -log(2))
  out[near_zero] <- log(-expm1(x[near_zero]))
  out
}

# ---- density ------------------------------------------------------------

#' The simplex distribution
#'
#' Density, distribution function, quantile function and random generation
#' for the simplex distribution S(mu, sigma2) on the open unit interval, with
#' mean `mu` and dispersion `sigma2`. Its density is
#' \deqn{f(x; \mu, \sigma^2) = [2 \pi \sigma^2 (x (1 - x))^3]^{-1/2}
#'   \exp(-d(x; \mu) / (2 \sigma^2)),}{f(x; mu, sigma2) = [2 pi sigma2 (x (1 - x))^3]^(-1/2) exp(-d(x; mu) / (2 sigma2)),}
#' with the unit deviance
#' \deqn{d(x; \mu) = (x - \mu)^2 / (x (1 - x) \mu^2 (1 - \mu)^2).}{d(x; mu) = (x - mu)^2 / (x (1 - x) mu^2 (1 - mu)^2).}
#'
#' The parameters must satisfy `0 < mu < 1` and `sigma2 > 0`; elsewhere the
#' result is `NaN` with the warning "NaNs produced" (`rsimplex()`: "NAs
#' produced"). `sigma2 = Inf` is the limit in which the mass sits at 0 (with
#' probability `1 - mu`) and at 1 (with probability `mu`).
#'
#' `psimplex()` is exact up to rounding: the odds `X / (1 - X)` follow a
#' mixture of an inverse Gaussian distribution and its length-biased
#' version, whose distribution functions are sums of normal ones. The
#' result keeps its relative accuracy in both tails, so `log.p = TRUE` and
#' `lower.tail = FALSE` are reliable far out. `qsimplex()` inverts it by
#' Halley's method on the normal scale of that representation, to a
#' relative accuracy of about `1e-13` in the quantile.
#'
#' `rsimplex()` draws from the compiled generator, one variate per element in
#' turn, so the seed fixes the draws: see [set.seed()]. A variate that
#' rounds to 0 or to 1 in double precision (which happens only for very
#' large `sigma2`) is returned as `1e-8` or `1 - 1e-8`; all other variates
#' are returned as drawn, so every variate lies strictly inside (0, 1), but
#' variates closer to 0 or 1 than `1e-8` do occur. For `sigma2 = Inf` the
#' variates come from the two-point limit and take the same two values:
#' `1 - 1e-8` with probability `mu` and `1e-8` otherwise. For `sigma2`
#' below `1e-250`, where the law has all its mass at `mu` to double
#' precision (and the generator's arithmetic could overflow), the variate is
#' `mu`; means below `2^-200`, for which the generator's arithmetic
#' underflows, are drawn in R from the same random numbers. Every element
#' takes the random numbers of one variate whatever its parameters, so the
#' parameters of one element do not change the variates of the others.
#'
#' Arguments are recycled to the length of the longest (a zero-length
#' argument gives a zero-length result); the result takes its attributes
#' (such as names or dim) from the first argument of that length. At most
#' `.Machine$integer.max` elements are handled in one call: longer vectors
#' are an error.
#'
#' @param x,q Numeric vector of quantiles.
#' @param p Numeric vector of probabilities.
#' @param n Number of variates, read as [rbeta()] reads it: a vector whose
#'   length is not one (an empty one included) stands for its length, a
#'   single value is truncated to a whole number. At most
#'   `.Machine$integer.max` variates can be drawn in one call.
#' @param mu Numeric vector of means, in (0, 1).
#' @param sigma2 Numeric vector of dispersions, positive.
#' @param log,log.p If `TRUE`, densities and probabilities are given as
#'   their logarithms.
#' @param lower.tail If `TRUE`, probabilities are \eqn{P(X \le x)}{P(X <= x)},
#'   otherwise \eqn{P(X > x)}.
#' @return `dsimplex()` gives the density (0 outside (0, 1)), `psimplex()`
#'   the distribution function, `qsimplex()` the quantile function (0 for
#'   probability 0 and 1 for probability 1) and `rsimplex()` random variates,
#'   a numeric vector of length `n`.
#' @examples
#' dsimplex(c(0.2, 0.5, 0.8), mu = 0.3, sigma2 = 2)
#' integrate(dsimplex, 0, 1, mu = 0.3, sigma2 = 2)
#' p <- psimplex(c(0.2, 0.5, 0.8), mu = 0.3, sigma2 = 2)
#' qsimplex(p, mu = 0.3, sigma2 = 2)
#' psimplex(1e-3, mu = 0.9, sigma2 = 0.5, log.p = TRUE)
#' set.seed(1)
#' x <- rsimplex(200, mu = 0.3, sigma2 = 2)
#' ks.test(x, psimplex, mu = 0.3, sigma2 = 2)$p.value
#' # The two-point limit of an infinite dispersion
#' table(rsimplex(1000, mu = 0.3, sigma2 = Inf))
#' @export
dsimplex <- function(x, mu, sigma2, log = FALSE) {
  check_flag(log, "log")
  args <- recycle_numeric(list(x = x, mu = mu, sigma2 = sigma2))
  x <- args$values$x
  mu <- args$values$mu
  sigma2 <- args$values$sigma2
  out <- x + mu + sigma2  # NA and NaN propagate as in arithmetic
  # (-Inf + Inf is NaN too, but such arguments are not missing)
  ok <- !(is.na(x) | is.na(mu) | is.na(sigma2))
  valid <- valid_parameters(mu, sigma2)
  if (any(ok & !valid)) warning("NaNs produced")
  out[ok & !valid] <- NaN
  inside <- ok & valid & x > 0 & x < 1
  out[ok & valid & !inside] <- if (log) -Inf else 0
  if (any(inside)) {
    xi <- x[inside]
    mi <- mu[inside]
    si <- sigma2[inside]
    xx <- xi * (1 - xi)
    dev <- drop(deviance_simplex(xi, mi))
    # 2 pi sigma2 and 2 sigma2 could overflow where sigma2 itself does not
    value <- -0.5 * (log(2 * pi) + log(si) + 3 * log(xx)) - 0.5 * (dev / si)
    # Where mu^2 underflows (or the deviance is not finite: 0 / 0 for x = mu
    # there) the deviance over sigma2 is formed from logarithms, as
    # ((x - mu) / mu)^2 / (x (1 - x) (1 - mu)^2 sigma2).
    tiny <- which(mi < 1e-150 | !is.finite(dev))
    if (length(tiny)) {
      m <- mi[tiny]
      x_t <- xi[tiny]
      log_ratio <- 2 * (log(abs(x_t - m)) - log(m)) - log(xx[tiny]) - 2 * log1p(-m) -
        log(si[tiny])
      value[tiny] <- -0.5 * (log(2 * pi) + log(si[tiny]) + 3 * log(xx[tiny])) -
        0.5 * exp(log_ratio)
    }
    # an infinite dispersion leaves no density inside (0, 1), whatever the
    # deviance (which is infinite for means that round to 0 or 1)
    value[si == Inf] <- -Inf
    out[inside] <- if (log) value else exp(value)
  }
  with_attributes(out, args)
}

# ---- distribution function ----------------------------------------------

#' @rdname dsimplex
#' @export
psimplex <- function(q, mu, sigma2, lower.tail = TRUE, log.p = FALSE) {
  check_flag(lower.tail, "lower.tail")
  check_flag(log.p, "log.p")
  args <- recycle_numeric(list(q = q, mu = mu, sigma2 = sigma2))
  q <- args$values$q
  mu <- args$values$mu
  sigma2 <- args$values$sigma2
  if (all_inside(q, mu, sigma2)) {
    # The common case needs no masks.
    out <- in_blocks(simplex_cdf_inside, q, mu, sigma2, lower.tail, log.p)
    return(with_attributes(out, args))
  }
  out <- q + mu + sigma2  # NA and NaN propagate as in arithmetic
  # (-Inf + Inf is NaN too, but such arguments are not missing)
  ok <- !(is.na(q) | is.na(mu) | is.na(sigma2))
  bad <- ok & !valid_parameters(mu, sigma2)
  if (any(bad)) {
    warning("NaNs produced")
    out[bad] <- NaN
  }
  ok <- ok & !bad
  zero <- if (log.p) -Inf else 0
  one <- if (log.p) 0 else 1
  out[ok & q <= 0] <- if (lower.tail) zero else one
  out[ok & q >= 1] <- if (lower.tail) one else zero
  inside <- which(ok & q > 0 & q < 1)
  if (length(inside)) {
    out[inside] <- in_blocks(simplex_cdf_inside, q[inside], mu[inside], sigma2[inside],
                             lower.tail, log.p)
  }
  with_attributes(out, args)
}

# TRUE when no element needs special treatment: x strictly between `from`
# and `to`, 0 < mu < 1 and 0 < sigma2 <= max_sigma2, with no NA anywhere.
# Checked without vector temporaries.
all_inside <- function(x, mu, sigma2, from = 0, to = 1, max_sigma2 = Inf) {
  length(x) > 0L && !anyNA(x) && !anyNA(mu) && !anyNA(sigma2) &&
    min(x) > from && max(x) < to && min(mu) > 0 && max(mu) < 1 &&
    min(sigma2) > 0 && max(sigma2) <= max_sigma2
}

# Distribution function for q in (0, 1) and valid parameters. With
# t = q / (1 - q), a = (t (1 - mu) - mu) / d and b = (t (1 - mu) + mu) / d,
# d = sqrt(t sigma2) mu (1 - mu).
simplex_cdf_inside <- function(q, mu, sigma2, lower.tail, log.p) {
  # 1 - q is exact for q >= 1/2, so t keeps its accuracy near 1. The
  # expressions are chained so that R reuses their temporaries.
  t <- q / (1 - q)
  mm <- mu * (1 - mu)
  d <- sqrt(t) * sqrt(sigma2) * mm  # t * sigma2 could overflow
  t <- t * (1 - mu)
  a <- (t - mu) / d
  b <- (t + mu) / d
  # Where d or the mean leaves the normal range of doubles, their quotients
  # lose digits or become 0 / 0; a and b then come from the scale-free forms.
  off_scale <- if (isTRUE(min(d) >= 1e-290 && min(mu) >= 1e-290)) integer(0) else
    which(!(d >= 1e-290) | mu < 1e-290)
  if (length(off_scale)) {
    ab <- scale_free_ab(q[off_scale], mu[off_scale], sigma2[off_scale])
    a[off_scale] <- ab$a
    b[off_scale] <- ab$b
  }
  side <- if (lower.tail) 1 else -1
  # side k exp(c), with c = (b^2 - a^2) / 2 = 2 / (sigma2 mu (1 - mu))
  k_growth <- (side * (1 - 2 * mu)) * exp(2 / (sigma2 * mm))
  out <- tail_at(a, b, side, mu, k_growth, log = log.p)
  if (log.p) {
    # Where the requested tail is near 1 its logarithm comes from the other.
    # (A cancelling tail, accurate in itself, may be small there.)
    near_one <- which(side * a > 0)
    if (length(near_one)) {
      other <- tail_at(a[near_one], b[near_one], -side, mu[near_one], -k_growth[near_one])
      keep <- near_one %in% cancelling(side, mu) & other > 0.5
      out[near_one[!keep]] <- log1p(-other[!keep])
    }
    return(pmin(out, 0))
  }
  # a probability, whatever the rounding of the two terms' sum
  pmin(pmax(out, 0), 1)
}

# a = (q - mu) / D and b = (q (1 - mu) + mu (1 - q)) / D, with
# D = sqrt(q (1 - q) sigma2) mu (1 - mu) formed from logarithms: the same a
# and b as simplex_cdf_inside() forms (a^2 sigma2 is the unit deviance), for
# arguments whose products leave the range of doubles.
scale_free_ab <- function(q, mu, sigma2) {
  log_d <- 0.5 * (log(q) + log1p(-q) + log(sigma2)) + log(mu) + log1p(-mu)
  a <- sign(q - mu) * exp(log(abs(q - mu)) - log_d)
  b <- exp(log(q * (1 - mu) + mu * (1 - q)) - log_d)
  list(a = a, b = b)
}

# ---- quantile function --------------------------------------------------

# Solves for a the equation log(tail at a) = target, where the tail is the
# upper one where `upper` is TRUE and the lower one elsewhere, by Halley's
# method on the log scale; `probability` is exp(target) (0 where it
# underflows). With b = sqrt(a^2 + 2 c) and k = 1 - 2 mu the lower tail
# P(a) has the derivative D = phi(a) (1 - k a / b), so each step costs only
# the two normal tail areas of tail_at(). On the scale of a the tails behave
# like normal ones: the start takes the lower tail as Phi(a) (1 + k r) and
# the upper as Phi(-a) (1 - k r), with r = M(b) / M(|a|) from a rational
# approximation of the Mills ratio, and corrects the normal quantile for the
# factor by one Newton step. Two Halley steps from there usually suffice.
solve_for_a <- function(target, probability, upper, mu, sigma2) {
  k <- 1 - 2 * mu
  two_c <- 4 / (sigma2 * mu * (1 - mu))
  side <- 1 - 2 * upper  # +1 where the lower tail is wanted, -1 for the upper
  k_growth <- (side * k) * exp(two_c / 2)
  a <- stats::qnorm(probability)
  underflow <- which(probability == 0)
  a[underflow] <- stats::qnorm(target[underflow], log.p = TRUE)
  a <- side * a
  mills_a <- mills_approx(abs(a))
  r <- mills_approx(sqrt(a * a + two_c)) / mills_a
  a <- a - side * log1p(side * k * r) * mills_a
  # Where the correction crosses 0 the approximation no longer holds; 0 is
  # the better start.
  a <- side * pmin(side * a, 0)
  # (where the factor 1 - side k r vanishes, the correction is infinite)
  a[!is.finite(a)] <- 0
  k_two_c <- k * two_c
  careful_set <- cancelling(side, mu)
  if (length(careful_set)) {
    careful <- logical(length(a))
    careful[careful_set] <- TRUE
    m <- pmin(mu, 1 - mu)
    # A cancelling tail is P(|Z| <= |a|) plus its value at a = 0 where
    # side a > 0, and it falls steeply towards a = 0 (where the start above
    # often lands): start from that form where the target lies above the
    # value at 0.
    i <- careful_set
    log_at_zero <- cancelling_tail(numeric(length(i)), sqrt(two_c[i]), side[i], mu[i], log = TRUE)
    central <- target[i] > log_at_zero
    if (any(central)) {
      j <- i[central]
      excess <- exp(target[j]) * -expm1(log_at_zero[central] - target[j])
      a[j] <- side[j] * sqrt(stats::qchisq(excess, 1))
    }
  }
  n <- length(a)
  active <- seq_len(n)
  # Bounds on the root, kept from the third step on: where the log tail
  # bends sharply (large sigma2 and mu near 0 or 1) Halley's steps can
  # overshoot, and a step that leaves the bounds becomes a bisection.
  lower <- upper_bound <- NULL
  for (iteration in seq_len(100)) {
    # While every element is active, work on the full vectors without copies.
    take <- if (length(active) == n) identity else function(x) x[active]
    ai <- take(a)
    si <- take(side)
    ki <- take(k)
    a2 <- ai * ai
    bi <- sqrt(a2 + take(two_c))
    log_tail <- tail_at(ai, bi, si, take(mu), take(k_growth), log = TRUE)
    # g(a) = log(tail) - target has g' = side D / tail and
    # g'' = g' (D' / D - g'), with D' / D = -a - k 2 c / (b^3 (1 - k a / b)).
    slope_factor <- 1 - ki * ai / bi
    # 1 - k a / b cancels where k a > 0 and |k| is near 1: it is
    # (b - |a|) / b + (1 - |k|) |a| / b, with b - |a| = 2 c / (b + |a|)
    # where b is near |a|.
    sharp <- if (length(careful_set)) which(take(careful) & ki * ai > 0) else integer(0)
    if (length(sharp)) {
      abs_a <- abs(ai[sharp])
      bs <- bi[sharp]
      gap_b <- ifelse(abs_a < 0.5 * bs, 1 - abs_a / bs, take(two_c)[sharp] / (bs + abs_a) / bs)
      slope_factor[sharp] <- gap_b + 2 * take(m)[sharp] * (abs_a / bs)
    }
    g1 <- si * slope_factor * exp(-0.5 * a2 - log_tail - 0.5 * log(2 * pi))
    gap <- take(target) - log_tail
    newton <- gap / g1
    # Halley's step is Newton's over 1 - newton g'' / (2 g'); the divisor is
    # kept within [1/2, 2], and steps are bounded where the slope vanishes
    # far on the wrong side.
    divisor <- 1 + 0.5 * newton * (-ai - take(k_two_c) / (bi * bi * bi * slope_factor) - g1)
    step <- newton / pmax(pmin(divisor, 2, na.rm = TRUE), 0.5)
    step <- pmax(pmin(step, 4), -4)
    if (iteration >= 3L) {
      if (is.null(lower)) {
        lower <- rep(-Inf, n)
        upper_bound <- rep(Inf, n)
      }
      # The root lies above a where the tail must move towards the target
      # by increasing a.
      increase <- si * gap > 0
      increase[is.na(increase)] <- FALSE
      up <- active[increase]
      down <- active[!increase]
      lower[up] <- pmax(lower[up], ai[increase])
      upper_bound[down] <- pmin(upper_bound[down], ai[!increase])
      lo <- lower[active]
      hi <- upper_bound[active]
      proposal <- ai + step
      # (The last step of a solved element is kept wherever it points.)
      outside <- which(!(proposal > lo & proposal < hi) & is.finite(lo) & is.finite(hi) &
                         abs(gap) > quantile_log_tolerance)
      step[outside] <- (lo[outside] + hi[outside]) / 2 - ai[outside]
    }
    a[active] <- ai + step
    # Solved where the log tail is within the tolerance before this step (the
    # step then leaves an error of the order of its square or cube), or
    # where a no longer moves. (A cancelling tail can change on a scale far
    # below 1 near a = 0: there a moves while it moves relative to itself.)
    moves <- 1 + abs(ai)
    if (length(careful_set)) {
      near_zero <- which(take(careful))
      moves[near_zero] <- abs(ai[near_zero])
    }
    active <- active[which(abs(gap) > quantile_log_tolerance &
                             abs(step) > 4 * .Machine$double.eps * moves)]
    if (length(active) == 0L) break
  }
  a
}

# Distance of the log tail from its target at which the element is solved,
# after one more step.
quantile_log_tolerance <- 1e-6

# Approximation of the Mills ratio M(z) for z >= 0, to a few per cent.
mills_approx <- function(z) 2 / (z + sqrt(z * z + 8 / pi))

# The quantile x whose a is given: with h = |a| sigma + sqrt(a^2 sigma2 +
# 4 / (mu (1 - mu))), sqrt(t) = mu h / 2 for a >= 0, and the roots for a and
# -a multiply to nu = mu / (1 - mu). Both forms avoid cancellation.
quantile_from_a <- function(a, mu, sigma2) {
  as <- abs(a) * sqrt(sigma2)
  h <- as + sqrt(as * as + 4 / (mu * (1 - mu)))
  u2 <- (mu * h / 2)^2
  x <- 1 / (1 + 1 / u2)  # 1 where u2 overflows
  negative <- which(a < 0)
  nu2 <- (mu[negative] / (1 - mu[negative]))^2
  x[negative] <- nu2 / (u2[negative] + nu2)
  x
}

#' @rdname dsimplex
#' @export
qsimplex <- function(p, mu, sigma2, lower.tail = TRUE, log.p = FALSE) {
  check_flag(lower.tail, "lower.tail")
  check_flag(log.p, "log.p")
  args <- recycle_numeric(list(p = p, mu = mu, sigma2 = sigma2))
  p <- args$values$p
  mu <- args$values$mu
  sigma2 <- args$values$sigma2
  # The common case needs no masks: probabilities strictly between 0 and 1,
  # valid parameters and finite dispersions.
  from <- if (log.p) -Inf else 0
  to <- if (log.p) 0 else 1
  if (all_inside(p, mu, sigma2, from, to, .Machine$double.xmax)) {
    out <- in_blocks(simplex_quantile_inside, p, mu, sigma2, lower.tail, log.p)
    return(with_attributes(out, args))
  }
  out <- p + mu + sigma2
  ok <- !(is.na(p) | is.na(mu) | is.na(sigma2))
  in_range <- if (log.p) p <= 0 else p >= 0 & p <= 1
  bad <- ok & !(valid_parameters(mu, sigma2) & in_range)
  if (any(bad)) {
    warning("NaNs produced")
    out[bad] <- NaN
  }
  ok <- ok & !bad
  # Probabilities 0 and 1 give the end points.
  p_zero <- if (log.p) -Inf else 0
  p_one <- if (log.p) 0 else 1
  out[ok & p == p_zero] <- if (lower.tail) 0 else 1
  out[ok & p == p_one] <- if (lower.tail) 1 else 0
  ok <- ok & p != p_zero & p != p_one
  # An infinite dispersion leaves mass 1 - mu at 0 and mu at 1.
  two_point <- which(ok & sigma2 == Inf)
  if (length(two_point)) {
    log_lower <- lower_log_probability(p[two_point], lower.tail, log.p)
    out[two_point] <- as.double(log_lower > log1p(-mu[two_point]))
  }
  inside <- which(ok & sigma2 < Inf)
  if (length(inside)) {
    out[inside] <- in_blocks(simplex_quantile_inside, p[inside], mu[inside], sigma2[inside],
                             lower.tail, log.p)
  }
  with_attributes(out, args)
}

# log P(X <= x) from a probability in the given tail and scale.
lower_log_probability <- function(p, lower.tail, log.p) {
  if (lower.tail) {
    if (log.p) p else log(p)
  } else {
    if (log.p) log_one_minus_exp(p) else log1p(-p)
  }
}

# Quantile function for probabilities strictly between 0 and 1 and finite
# positive dispersions.
simplex_quantile_inside <- function(p, mu, sigma2, lower.tail, log.p) {
  # Solve in the smaller tail, where the logarithm is well conditioned; in
  # the given tail the logarithm is exact, and so is 1 - p for p >= 1/2.
  if (log.p) {
    given_small <- p < -log(2)
    target <- p
    other <- which(!given_small)
    target[other] <- log_one_minus_exp(p[other])
    probability <- exp(target)
  } else {
    given_small <- p < 0.5
    probability <- p
    other <- which(!given_small)
    probability[other] <- 1 - p[other]
    target <- log(probability)
  }
  upper <- if (lower.tail) !given_small else given_small
  a <- solve_for_a(target, probability, upper, mu, sigma2)
  quantile_from_a(a, mu, sigma2)
}

# ---- random variates ----------------------------------------------------

# The count of variates from n, as base R's r-functions (rbeta() and the
# like) read it: a vector of any length other than one (an empty one
# included) stands for its length; a single value is coerced to a number
# ("3" counts as 3) and truncated. NULL, lists of length one, NA, negative
# and infinite values are invalid. The compiled generators count in int,
# which bounds n.
variate_count <- function(n) {
  if (is.null(n) || !(is.atomic(n) || is.list(n))) stop("invalid arguments", call. = FALSE)
  if (length(n) != 1L) return(length(n))
  count <- if (is.atomic(n)) as.double(n) else NA_real_
  if (is.na(count) || count < 0 || count == Inf) stop("invalid arguments", call. = FALSE)
  if (count >= .Machine$integer.max + 1) {
    stop(sprintf("'n' is too large: %.15g variates requested, at most %d can be drawn in one call",
                 count, .Machine$integer.max), call. = FALSE)
  }
  as.integer(count)
}

# n variates from draw(<parameters recycled to n>, n). Every element takes
# its draws, valid or not, so that the stream of random numbers does not
# depend on the parameter values; elements whose parameters fail valid()
# become NaN with a warning, attributed to the caller as base R does.
draw_variates <- function(n, params, valid, draw) {
  caller <- sys.call(-1)
  nas_produced <- function() warning(simpleWarning("NAs produced", caller))
  n <- variate_count(n)
  args <- recycle_numeric(params)
  if (n == 0L) return(numeric(0))
  if (args$n == 0L) {
    nas_produced()
    return(rep(NA_real_, n))
  }
  values <- lapply(args$values, rep_len, n)
  out <- do.call(draw, c(values, n = n))
  invalid <- !do.call(valid, values)
  invalid[is.na(invalid)] <- TRUE
  if (any(invalid)) {
    nas_produced()
    out[invalid] <- NaN
  }
  out
}

#' @rdname dsimplex
#' @export
rsimplex <- function(n, mu, sigma2) {
  draw_variates(n, list(mu = mu, sigma2 = sigma2), valid_parameters, draw_simplex)
}

# Variates of the compiled generator. Where sigma2 = Inf (on which the
# generator has no finite answer) the element still takes the draws of a
# variate, X ~ S(mu, 1), so that the stream of random numbers stays the
# same; since psimplex(X, mu, 1) is uniform, it exceeds 1 - mu with
# probability mu, and the element becomes the right atom of the two-point
# limit, else the left one. The atoms are returned as the generator returns
# draws that round to 0 or 1: as 1e-8 and 1 - 1e-8.
draw_simplex <- function(mu, sigma2, n) {
  limit <- which(sigma2 == Inf & valid_parameters(mu, sigma2))
  if (length(limit)) sigma2[limit] <- 1
  # Below this dispersion the generator's 4 nu lambda can overflow, where
  # the law has all its mass at mu to double precision: the spread of X
  # relative to mu and to 1 - mu is below sqrt(sigma2). Such elements take
  # the draws of S(mu, 1) and become mu.
  concentrated <- which(sigma2 < 1e-250 & valid_parameters(mu, sigma2))
  if (length(concentrated)) sigma2[concentrated] <- 1
  # Means below 2^-200, where the generator's nu^2 underflows (and the
  # partner root becomes 0), are drawn in R from the same random numbers.
  small_mean <- which(mu < 2^-200 & valid_parameters(mu, sigma2) & sigma2 < Inf)
  out <- if (length(small_mean)) {
    draws_with_small_means(mu, sigma2, small_mean)
  } else {
    as.vector(rsimplex_draws(mu, sigma2))
  }
  if (length(concentrated)) out[concentrated] <- mu[concentrated]
  if (length(limit)) {
    m <- mu[limit]
    upper <- psimplex(out[limit], m, 1, lower.tail = FALSE)
    right <- upper < m
    # where the tail area is lost to rounding (a mean within a few hundred
    # orders of magnitude of 0 or 1), the nearer atom holds all but about
    # that mean's distance from it
    lost <- is.na(upper) | upper == 0
    right[lost] <- m[lost] > 0.5
    out[limit] <- ifelse(right, 1 - 1e-8, 1e-8)
  }
  out
}

# Simplex variates in order: the elements `own` drawn by
# simplex_draw_small_mean(), the runs between them by the compiled
# generator, so that every element takes its random numbers in turn.
draws_with_small_means <- function(mu, sigma2, own) {
  out <- numeric(length(mu))
  start <- 1L
  for (i in c(own, length(mu) + 1L)) {
    if (i > start) {
      run <- start:(i - 1L)
      out[run] <- rsimplex_draws(mu[run], sigma2[run])
    }
    if (i <= length(mu)) out[i] <- simplex_draw_small_mean(mu[i], sigma2[i])
    start <- i + 1L
  }
  out
}

# One variate of S(m, s) for a mean below 2^-200, from the random numbers
# the compiled generator takes for one element, in its order: a polar
# normal value and a uniform for the inverse Gaussian part IG(nu, lambda),
# a polar normal value and a uniform for the mixture. IG(nu, lambda) is
# drawn at the scale of nu, with its smaller root formed without
# cancellation (see invgauss_draws()); variates that reach 0 or 1 are moved
# to 1e-8 and 1 - 1e-8, as the generator moves them.
simplex_draw_small_mean <- function(m, s) {
  z_root <- polar_normal()
  u_root <- stats::runif(1)
  z_mix <- polar_normal()
  u_mix <- stats::runif(1)
  nu <- m / (1 - m)
  b <- (s * (1 - m)) * (1 - m)
  scale <- 2^round(log2(nu))
  nu_scaled <- nu / scale
  ratio <- (1 / b) / scale / nu_scaled
  y <- z_root * z_root
  root <- if (ratio > 2^600) nu_scaled else {
    g <- 2 * ratio / y
    x <- (2 * ratio * nu_scaled / y) / (1 + g + sqrt(1 + 2 * g))
    if (u_root <= nu_scaled / (x + nu_scaled)) x else nu_scaled * (nu_scaled / x)
  }
  odds <- root * scale
  if (m > u_mix) odds <- odds + (((z_mix * z_mix) * b) * nu) * nu
  x <- odds / (odds + 1)
  if (x <= 0) 1e-8 else if (x >= 1) 0.99999999 else x
}

# A standard normal value by the polar method, from the uniforms the
# compiled generator's single polar draw takes, in its order and arithmetic
# (the rejection test must agree, or the two would take different numbers).
polar_normal <- function() {
  repeat {
    a <- 2 * stats::runif(1) - 1
    b <- 2 * stats::runif(1) - 1
    w <- a * a + b * b
    if (w < 1) break
  }
  a * sqrt((-2 * log(w)) / w)
}

# n IG(mu, lambda) variates of the compiled generator. Its arithmetic (mu^2,
# 4 mu lambda) over- or underflows for parameters far from 1, while
# IG(mu, lambda) = c IG(mu / c, lambda / c) and scaling by a power of two is
# exact: such parameters are drawn at the scale of mu and scaled back, which
# takes the same random numbers and leaves parameters near 1 as they were.
# Where lambda / mu lies beyond 2^600 even so, all the mass is at mu (the
# relative spread sqrt(mu / lambda) is below 2^-300). Where it lies below
# 2^-30 (whatever the scale), the generator's smaller root, a difference of two numbers of order
# mu^2 Z^2 / lambda, would lose all its digits; that root is then formed
# without cancellation as (2 lambda / y) / (1 + g + sqrt(1 + 2 g)), with
# y = Z^2 and g = 2 lambda / (mu y), and taken (the other root has
# probability below about lambda / (mu y)). y comes from a draw x of
# IG(1, 1), whose two roots share Z^2 = (x - 1)^2 / x.
invgauss_draws <- function(n, mu, lambda) {
  band <- 2^200
  if (!isTRUE(mu > 0 && lambda > 0 && mu < Inf && lambda < Inf) ||
      (mu >= 1 / band && mu <= band && lambda >= 1 / band && lambda <= band &&
         lambda >= 2^-30 * mu)) {
    return(as.vector(rinvgauss_draws(n, mu, lambda)))
  }
  scale <- 2^min(round(log2(mu)), 1023)
  mu_scaled <- mu / scale
  lambda_scaled <- lambda / scale
  ratio <- lambda_scaled / mu_scaled
  if (ratio > 2^600) {
    rinvgauss_draws(n, 1, 1)
    return(rep(mu, n))
  }
  if (ratio < 2^-30) {
    x <- as.vector(rinvgauss_draws(n, 1, 1))
    y <- (x - 1)^2 / x
    g <- 2 * ratio / y
    return((2 * lambda / y) / (1 + g + sqrt(1 + 2 * g)))
  }
  scale * as.vector(rinvgauss_draws(n, mu_scaled, lambda_scaled))
}

#' The inverse Gaussian distribution: random variates
#'
#' Draws inverse Gaussian variates IG(mean, shape), with density
#' \deqn{f(x) = \sqrt{\lambda / (2 \pi x^3)} \exp(-\lambda (x - \mu)^2 / (2 \mu^2 x)),}{f(x) = sqrt(shape / (2 pi x^3)) exp(-shape (x - mean)^2 / (2 mean^2 x)),}
#' mean `mean` and variance `mean^3 / shape`, by the transformation method
#' of Michael, Schucany and Haas in compiled code, from R's random number
#' generator.
#'
#' When all variates share one mean and one shape (both arguments of length
#' one, or recycled to constant values) the `n` variates come from a single
#' compiled call: all `n` normal values are drawn before the `n` uniforms,
#' so the first variates of `rinvgauss(10, ...)` differ from those of
#' `rinvgauss(5, ...)` under the same seed. Otherwise every element is drawn
#' by a call of its own, in order.
#'
#' The parameters must satisfy `mean > 0` and `shape > 0`; elsewhere the
#' variate is `NaN` with the warning "NAs produced". Parameters beyond
#' `2^200` or below `2^-200` are drawn at the scale of the mean, since
#' IG(c mean, c shape) = c IG(mean, shape); there, where `shape / mean`
#' exceeds `2^600` the variates are `mean` (their relative spread is below
#' `2^-300`). Where `shape / mean` is below `2^-30`, at any scale, the
#' variates are the smaller root of the transformation formed without
#' cancellation (a Levy variate `shape / Z^2` in the limit), which the
#' compiled arithmetic loses there. These take the random numbers of any
#' other variate.
#'
#' @param n Number of variates, read as [rbeta()] reads it: a vector whose
#'   length is not one (an empty one included) stands for its length, a
#'   single value is truncated to a whole number. At most
#'   `.Machine$integer.max` variates can be drawn in one call.
#' The arguments are those of \pkg{statmod}'s `rinvgauss(n, mean = 1, shape
#' = NULL, dispersion = 1)`, so that calls written for statmod keep working
#' when this function masks it: the shape may be given instead as its
#' reciprocal, `dispersion` (shape `1 / dispersion`), and both default to 1,
#' as the mean does. Calls with `(n, mean, shape)` draw the same variates as
#' before, bit for bit.
#'
#' @param mean Numeric vector of means, positive.
#' @param shape Numeric vector of shape parameters, positive; `NULL` (the
#'   default) takes them from `dispersion`.
#' @param dispersion Numeric vector of dispersions `1 / shape`, used when
#'   `shape` is `NULL`.
#' @return A numeric vector of length `n`.
#' @examples
#' set.seed(1)
#' x <- rinvgauss(1000, mean = 2, shape = 3)
#' c(mean(x), var(x), 2^3 / 3)
#' rinvgauss(3, mean = c(1, 2, 3), shape = 1)
#' # statmod's parametrisation
#' rinvgauss(3, mean = 2, dispersion = 0.5)
#' @export
rinvgauss <- function(n, mean = 1, shape = NULL, dispersion = 1) {
  if (is.null(shape)) {
    if (!is.numeric(dispersion))
      stop("'dispersion' must be numeric", call. = FALSE)
    shape <- 1 / dispersion
  } else if (!missing(dispersion)) {
    stop("give either 'shape' or 'dispersion' (= 1 / shape), not both", call. = FALSE)
  }
  draw <- function(mean, shape, n) {
    one_pair <- length(unique(mean)) == 1L && length(unique(shape)) == 1L
    if (one_pair) {
      invgauss_draws(n, mean[1L], shape[1L])
    } else {
      vapply(seq_len(n), function(i) invgauss_draws(1L, mean[i], shape[i]), numeric(1))
    }
  }
  draw_variates(n, list(mean = mean, shape = shape),
                function(mean, shape) mean > 0 & shape > 0, draw)
}
