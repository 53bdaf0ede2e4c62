# Reference generators in plain R. They take every uniform from R's generator
# with runif(), one value per call, in the order the compiled generators must
# use, and do the arithmetic in the same grouping, so that under one seed they
# give the same doubles and leave the same .Random.seed. `attempts` counts the
# polar attempts of each kind, so that tests can tell which cases hit a
# rejection.

ref_attempts <- new.env()

ref_reset_attempts <- function() {
  ref_attempts$paired <- 0
  ref_attempts$single <- 0
}
ref_reset_attempts()

ref_polar_radius <- function(w) sqrt(((-2) * log(w)) / w)

# Two normal values from uniforms on (0, 32767), scaled by 1/32767.
ref_paired_polar <- function() {
  kappa <- 1 / 32767
  repeat {
    ref_attempts$paired <- ref_attempts$paired + 1
    u1 <- runif(1, 0, 32767)
    u2 <- runif(1, 0, 32767)
    a <- (2 * u1) * kappa - 1
    b <- (2 * u2) * kappa - 1
    w <- a * a + b * b
    if (w < 1) break
  }
  k <- ref_polar_radius(w)
  c(a * k, b * k)
}

# One normal value from uniforms on (0, 1); the partner is thrown away.
ref_single_polar <- function() {
  repeat {
    ref_attempts$single <- ref_attempts$single + 1
    u1 <- runif(1)
    u2 <- runif(1)
    a <- 2 * u1 - 1
    b <- 2 * u2 - 1
    w <- a * a + b * b
    if (w < 1) break
  }
  a * ref_polar_radius(w)
}

ref_normals <- function(n) {
  z <- numeric(n)
  i <- 1
  while (i + 1 <= n) {
    z[c(i, i + 1)] <- ref_paired_polar()
    i <- i + 2
  }
  if (n %% 2 == 1) z[n] <- ref_single_polar()
  z
}

# Inverse Gaussian IG(mu, lambda) by Michael, Schucany and Haas: all normal
# values first, then the smaller roots, then one uniform per variate to choose
# between root x and partner mu^2 / x. Also returns the roots, the choice
# probabilities and the uniforms, for tests that need them.
ref_rinvgauss_parts <- function(n, mu, lambda) {
  z <- ref_normals(n)
  m2 <- mu * mu
  r <- (4 * mu) * lambda
  t <- lambda + lambda
  c2 <- mu / t
  c1 <- m2 / t
  y <- z * z
  s <- (m2 * y) * y + r * y
  # Parameters outside the domain give NaN here, as in the compiled code.
  x <- (c1 * y + mu) - suppressWarnings(sqrt(s)) * c2
  u <- numeric(n)
  for (i in seq_len(n)) u[i] <- runif(1)
  p <- mu / (x + mu)
  take_root <- !is.na(p) & u <= p
  value <- m2 / x
  value[take_root] <- x[take_root]
  list(value = matrix(value, ncol = 1), root = x, p = p, u = u)
}

ref_rinvgauss <- function(n, mu, lambda) ref_rinvgauss_parts(n, mu, lambda)$value

# Simplex S(mu, sigma2) by the inverse Gaussian mixture, element after
# element. Also returns, per element, the inverse Gaussian value, the mixture
# term that may be added to it and the mixture uniform.
ref_rsimplex_parts <- function(mu, sigma2) {
  n <- length(mu)
  out <- numeric(n)
  ig <- numeric(n)
  term <- numeric(n)
  mix_u <- numeric(n)
  for (i in seq_len(n)) {
    m <- mu[i]
    nu <- m / (1 - m)
    one_minus_mu <- 1 - m
    b <- (sigma2[i] * one_minus_mu) * one_minus_mu
    lambda <- 1 / b
    y <- ref_rinvgauss(1, nu, lambda)[1]
    z <- ref_single_polar()
    u <- runif(1)
    ig[i] <- y
    term[i] <- (((z * z) * b) * nu) * nu
    mix_u[i] <- u
    if (!is.na(m > u) && m > u) y <- y + term[i]
    x <- y / (y + 1)
    if (!is.na(x) && x <= 0) {
      x <- 1e-08
    } else if (!is.na(x) && x >= 1) {
      x <- 0.99999999
    }
    out[i] <- x
  }
  list(value = matrix(out, ncol = 1), ig = ig, term = term, mix_u = mix_u)
}

ref_rsimplex <- function(mu, sigma2) ref_rsimplex_parts(mu, sigma2)$value

# Distribution function of S(mu, sigma2), by integrating the density
# f(y) = exp(-d(y; mu) / (2 sigma2)) / sqrt(2 pi sigma2 (y (1 - y))^3),
# d(y; mu) = (y - mu)^2 / (y (1 - y) mu^2 (1 - mu)^2), over the pieces of a
# grid that is even on the logit scale, then interpolating monotonically.
simplex_cdf_by_quadrature <- function(mu, sigma2, grid = plogis(seq(-25, 25, length.out = 4001))) {
  density_on_logit <- function(t) {
    y <- plogis(t)
    v <- y * (1 - y)
    d <- (y - mu)^2 / (v * mu^2 * (1 - mu)^2)
    exp(-d / (2 * sigma2)) / sqrt(2 * pi * sigma2 * v^3) * v
  }
  t <- qlogis(grid)
  pieces <- vapply(seq_along(t)[-1], function(j) {
    stats::integrate(density_on_logit, t[j - 1], t[j], rel.tol = 1e-10, abs.tol = 0)$value
  }, numeric(1))
  cdf <- c(0, cumsum(pieces))
  stopifnot(abs(cdf[length(cdf)] - 1) < 1e-6)
  stats::splinefun(grid, pmin(cdf, 1), method = "monoH.FC")
}

# The next double above a positive finite x.
nextafter_up <- function(x) x + 2^(floor(log2(x)) - 52)

# Runs `draw` after set.seed(seed) and returns its value (or the condition it
# signalled) together with the generator state it left behind.
draw_from_seed <- function(seed, draw) {
  set.seed(seed)
  value <- tryCatch(draw(), error = function(e) e)
  list(value = value, state = get(".Random.seed", envir = globalenv()))
}

# Evaluates `code` with another generator kind, restoring the previous one.
with_rng_kind <- function(kind, code) {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  RNGkind(kind)
  force(code)
}
