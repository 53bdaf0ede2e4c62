# Cost of a zero- and one-inflated fit against its parts.
#   Rscript bench/bench-inflated.R
# The inflated fit of n rows (about a quarter at 0 or 1; p = q = 3 in the
# simplex part, three zoi and two coi coefficients) against the baseline of
# a plain simplex_reg() fit of the same interior rows plus the two glm.fit()
# calls of the binary parts (the boundary indicator on all rows, y == 1 on
# the boundary rows), at n = 2e4 and 2e5, in interleaved runs: best times
# and their ratio (the target is at most 1.5).
library(vornakelto)

inflated_data <- function(n, seed = 1) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), z1 = rnorm(n), z2 = rnorm(n),
                  w1 = rnorm(n), w2 = rnorm(n), v1 = rnorm(n))
  d$y <- rsimplex_inflated(n, plogis(-0.3 + 0.4 * d$x1 - 0.3 * d$x2),
                           exp(0.2 + 0.3 * d$z1 - 0.2 * d$z2),
                           plogis(-1.2 + 0.5 * d$w1 - 0.3 * d$w2), plogis(0.3 - 0.5 * d$v1))
  d
}
best_time <- function(f, reps) {
  min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], numeric(1)))
}

for (n in c(2e4, 2e5)) {
  d <- inflated_data(n)
  inside <- d$y > 0 & d$y < 1
  interior <- d[inside, ]
  on_boundary <- d[!inside, ]
  W <- cbind(1, d$w1, d$w2)
  V <- cbind(1, on_boundary$v1)
  b <- as.numeric(!inside)
  b1 <- as.numeric(on_boundary$y == 1)
  inflated <- function() simplex_reg(y ~ x1 + x2 | z1 + z2, data = d,
                                     inflation = ~ w1 + w2 | v1)
  plain <- function() simplex_reg(y ~ x1 + x2 | z1 + z2, data = interior)
  glms <- function() {
    stats::glm.fit(W, b, family = stats::binomial())
    stats::glm.fit(V, b1, family = stats::binomial())
  }
  inflated()
  plain()
  glms()
  t_inflated <- t_plain <- t_glms <- Inf
  reps <- if (n > 1e5) 3 else 10
  for (round in 1:3) {
    t_inflated <- min(t_inflated, best_time(inflated, reps))
    t_plain <- min(t_plain, best_time(plain, reps))
    t_glms <- min(t_glms, best_time(glms, reps))
  }
  cat(sprintf(paste0("n = %g: inflated fit %.3f s; plain fit of the %d interior rows %.3f s ",
                     "+ two glm.fit() %.3f s = %.3f s; ratio %.2f (target <= 1.5)\n"),
              n, t_inflated, sum(inside), t_plain, t_glms, t_plain + t_glms,
              t_inflated / (t_plain + t_glms)))
}
