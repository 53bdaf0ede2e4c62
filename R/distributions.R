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
  lengths <- vapply(args, length, integer(1))
  n <- if (any(lengths == 0L)) 0L else max(lengths)
  source <- if (n > 0L) args[[which(lengths == n)[1L]]] else NULL
  values <- lapply(args, function(v) rep_len(as.double(v), n))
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

# Mills ratio Phi(-z) / phi(z) for z >= 0: the direct quotient while both
# factors are far from underflow, the asymptotic series beyond.
mills_ratio <- function(z) {
  out <- numeric(length(z))
  near <- !is.na(z) & z <= 35
  out[near] <- stats::pnorm(z[near], lower.tail = FALSE) / stats::dnorm(z[near])
  far <- z[!near]
  w <- 1 / (far * far)
  out[!near] <- (1 + w * (-1 + w * (3 + w * (-15 + w * (105 + w * (-945 +
    w * (10395 + w * -135135))))))) / far
  out
}

# The smaller tail of the distribution function at a (with its b): for
# a <= 0 the lower tail phi(a) (M(-a) + k M(b)), for a > 0 the upper tail
# phi(a) (M(a) - k M(b)), with k = 1 - 2 mu. Returns its logarithm and
# which tail it is.
log_small_tail <- function(a, b, k) {
  upper <- a > 0
  sum_of_ratios <- mills_ratio(abs(a)) + ifelse(upper, -k, k) * mills_ratio(b)
  list(log = stats::dnorm(a, log = TRUE) + log(sum_of_ratios), upper = upper)
}

# Distribution function from a and b, in the requested tail and scale.
tail_probability <- function(a, b, k, lower.tail, log.p) {
  small <- log_small_tail(a, b, k)
  # The small tail is the requested one where "upper" matches !lower.tail.
  direct <- small$upper != lower.tail
  large_log <- log_one_minus_exp(small$log)
  log_p <- ifelse(direct, small$log, large_log)
  if (log.p) log_p else exp(log_p)
}

# log(1 - exp(x)) for x <= 0, accurate on both sides of -log(2).
log_one_minus_exp <- function(x) {
  ifelse(x > -log(2), log(-expm1(x)), log1p(-exp(x)))
}

# a and b from sqrt(t), t = x / (1 - x).
a_and_b <- function(root_t, mu, sigma) {
  left <- root_t / mu
  right <- 1 / (root_t * (1 - mu))
  list(a = (left - right) / sigma, b = (left + right) / sigma)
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
#' version, whose distribution functions are sums of normal ones. The result keeps its relative accuracy in both tails, so
#' `log.p = TRUE` and `lower.tail = FALSE` are reliable far out. `qsimplex()`
#' inverts it by Newton's method on the normal scale of that representation,
#' to a relative accuracy of about `1e-13` in the quantile.
#'
#' `rsimplex()` draws from the compiled generator, one variate per element in
#' turn, so the seed fixes the draws: see [set.seed()].
#'
#' Arguments are recycled to the length of the longest (a zero-length
#' argument gives a zero-length result); the result takes its attributes
#' (such as names or dim) from the first argument of that length.
#'
#' @param x,q Numeric vector of quantiles.
#' @param p Numeric vector of probabilities.
#' @param n Number of variates; a vector of length greater than one stands
#'   for its length.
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
#' @export
dsimplex <- function(x, mu, sigma2, log = FALSE) {
  check_flag(log, "log")
  args <- recycle_numeric(list(x = x, mu = mu, sigma2 = sigma2))
  x <- args$values$x
  mu <- args$values$mu
  sigma2 <- args$values$sigma2
  out <- x + mu + sigma2  # NA and NaN propagate as in arithmetic
  ok <- !is.na(out)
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
    value <- -0.5 * (log(2 * pi * si) + 3 * log(xx)) - dev / (2 * si)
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
  out <- q + mu + sigma2
  ok <- !is.na(out)
  valid <- valid_parameters(mu, sigma2)
  if (any(ok & !valid)) warning("NaNs produced")
  out[ok & !valid] <- NaN
  ok <- ok & valid
  below <- ok & q <= 0
  above <- ok & q >= 1
  zero <- if (log.p) -Inf else 0
  one <- if (log.p) 0 else 1
  out[below] <- if (lower.tail) zero else one
  out[above] <- if (lower.tail) one else zero
  inside <- ok & !below & !above
  if (any(inside)) {
    qi <- q[inside]
    mi <- mu[inside]
    # 1 - q is exact for q >= 1/2, so t keeps its accuracy near 1.
    ab <- a_and_b(sqrt(qi / (1 - qi)), mi, sqrt(sigma2[inside]))
    out[inside] <- tail_probability(ab$a, ab$b, 1 - 2 * mi, lower.tail, log.p)
  }
  with_attributes(out, args)
}

# ---- quantile function --------------------------------------------------

# sqrt(t) at which the variable a takes the given value: the positive root
# of sqrt(t)^2 / mu - a sigma sqrt(t) - 1 / (1 - mu) = 0, in the form that
# avoids cancellation for either sign of a.
root_t_from_a <- function(a, mu, sigma) {
  as <- a * sigma
  disc <- sqrt(as * as + 4 / (mu * (1 - mu)))
  ifelse(as >= 0, mu * (as + disc) / 2, 2 / ((1 - mu) * (disc - as)))
}

# Solves log(small tail at a) = target for a by safeguarded Newton steps.
# On the scale of a the tail behaves like 2 (1 - mu) Phi(a) on the left and
# 2 mu Phi(-a) on the right, which gives the start and keeps the steps short.
solve_for_a <- function(target, upper, mu, sigma) {
  k <- 1 - 2 * mu
  weight <- ifelse(upper, mu, 1 - mu)
  a <- stats::qnorm(pmin(target - log(2 * weight), log(0.5)), log.p = TRUE)
  a <- ifelse(upper, -a, a)
  lo <- rep(-Inf, length(a))
  hi <- rep(Inf, length(a))
  active <- seq_along(a)
  for (iteration in seq_len(100)) {
    if (length(active) == 0L) break
    ai <- a[active]
    mi <- mu[active]
    si <- sigma[active]
    ui <- upper[active]
    rt <- root_t_from_a(ai, mi, si)
    ab <- a_and_b(rt, mi, si)
    # Evaluate the wanted tail even where a lies on the other side of 0.
    small <- log_small_tail(ai, ab$b, k[active])
    log_tail <- ifelse(small$upper == ui, small$log, log_one_minus_exp(small$log))
    # dP/da = 2 phi(a) mu (1 - mu) (1 + t) / (t (1 - mu) + mu)
    t <- rt * rt
    log_slope <- stats::dnorm(ai, log = TRUE) + log(2 * mi * (1 - mi)) +
      log1p(t) - log(t * (1 - mi) + mi)
    gap <- log_tail - target[active]
    # The tail grows with a on the left and falls with it on the right.
    sign <- ifelse(ui, -1, 1)
    too_far <- sign * gap > 0
    hi[active] <- ifelse(too_far, pmin(hi[active], ai), hi[active])
    lo[active] <- ifelse(too_far, lo[active], pmax(lo[active], ai))
    step <- -gap / (sign * exp(log_slope - log_tail))
    proposal <- ai + step
    l <- lo[active]
    h <- hi[active]
    # A Newton step that leaves the bracket is replaced by bisection, or by
    # a unit step while the bracket is open on that side.
    outside <- !is.finite(proposal) | proposal < l | proposal > h
    bisect <- ifelse(is.finite(l) & is.finite(h), (l + h) / 2,
                     ifelse(is.finite(l), l + 1, h - 1))
    a[active] <- ifelse(outside, bisect, proposal)
    done <- gap == 0 | (!outside & abs(step) <= 1e-13 * pmax(1, abs(ai)))
    active <- active[!done]
  }
  a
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
  out <- p + mu + sigma2
  ok <- !is.na(out)
  in_range <- if (log.p) p <= 0 else p >= 0 & p <= 1
  valid <- valid_parameters(mu, sigma2) & in_range
  if (any(ok & !valid)) warning("NaNs produced")
  out[ok & !valid] <- NaN
  ok <- ok & valid
  p[!ok] <- if (log.p) -1 else 0.5  # placeholders, never used
  log_given <- if (log.p) p else log(p)
  log_other <- if (log.p) log_one_minus_exp(p) else log1p(-p)
  log_lower <- if (lower.tail) log_given else log_other
  log_upper <- if (lower.tail) log_other else log_given
  at_zero <- ok & log_lower == -Inf
  at_one <- ok & !at_zero & log_upper == -Inf
  out[at_zero] <- 0
  out[at_one] <- 1
  # An infinite dispersion leaves mass 1 - mu at 0 and mu at 1.
  two_point <- ok & !at_zero & !at_one & sigma2 == Inf
  out[two_point] <- ifelse(log_lower[two_point] <= log1p(-mu[two_point]), 0, 1)
  inside <- ok & !at_zero & !at_one & !two_point
  if (any(inside)) {
    mi <- mu[inside]
    si <- sqrt(sigma2[inside])
    # Solve in the smaller tail, where the logarithm is well conditioned.
    upper <- log_upper[inside] < log_lower[inside]
    target <- ifelse(upper, log_upper[inside], log_lower[inside])
    a <- solve_for_a(target, upper, mi, si)
    t <- root_t_from_a(a, mi, si)^2
    out[inside] <- ifelse(is.finite(t), t / (1 + t), 1)
  }
  with_attributes(out, args)
}

# ---- random variates ----------------------------------------------------

# The count of variates from n, as base R's r-functions read it.
variate_count <- function(n) {
  if (length(n) > 1L) return(length(n))
  if (length(n) == 0L || !is.numeric(n) || is.na(n) || n < 0 || !is.finite(n)) {
    stop("invalid arguments", call. = FALSE)
  }
  as.integer(n)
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
  draw_variates(n, list(mu = mu, sigma2 = sigma2), valid_parameters,
                function(mu, sigma2, n) as.vector(rsimplex_draws(mu, sigma2)))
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
#' variate is `NaN` with the warning "NAs produced".
#'
#' @param n Number of variates; a vector of length greater than one stands
#'   for its length.
#' @param mean Numeric vector of means, positive.
#' @param shape Numeric vector of shape parameters, positive.
#' @return A numeric vector of length `n`.
#' @examples
#' set.seed(1)
#' x <- rinvgauss(1000, mean = 2, shape = 3)
#' c(mean(x), var(x), 2^3 / 3)
#' rinvgauss(3, mean = c(1, 2, 3), shape = 1)
#' @export
rinvgauss <- function(n, mean, shape) {
  draw <- function(mean, shape, n) {
    one_pair <- length(unique(mean)) == 1L && length(unique(shape)) == 1L
    if (one_pair) {
      as.vector(rinvgauss_draws(n, mean[1L], shape[1L]))
    } else {
      vapply(seq_len(n), function(i) rinvgauss_draws(1L, mean[i], shape[i])[1L], numeric(1))
    }
  }
  draw_variates(n, list(mean = mean, shape = shape),
                function(mean, shape) mean > 0 & shape > 0, draw)
}
