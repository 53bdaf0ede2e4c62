# Plain R versions of the Delta matrix and the K vector, written from their
# formulas, plus a way to capture a compiled routine's error for comparison.

# Column i stacks X[i, ] * a[i] over Z[i, ] * b[i]; rows of Z and weight
# entries beyond nrow(X) are ignored.
reference_delta <- function(X, Z, w_x1, w_x2, w_z1, w_x3, w_z2, w_x4) {
  obs <- seq_len(nrow(X))
  a <- ((w_x1 * w_x2) * w_x3) * w_x4
  b <- w_z1 * w_z2
  delta <- rbind(t(X * a[obs]), t(Z[obs, , drop = FALSE] * b[obs]))
  dimnames(delta) <- NULL
  delta
}

# K[i] = g'S d + (2 (d'S d - tr(SB)) - tr(S D S B)) with d = delta[, i],
# D = -H - A and H the block matrix of s1 x x', s2 x z', s3 z z'.
reference_kvec <- function(delta, S, B, A, g, X, Z,
                           w_xx1, w_xz1, w_xz2, w_xx2, w_xz3, w_zz) {
  SB <- S %*% B
  trace_SB <- sum(diag(SB))
  k <- vapply(seq_len(ncol(delta)), function(i) {
    d <- delta[, i]
    x <- X[i, ]
    z <- Z[i, ]
    s1 <- w_xx1[i] * w_xx2[i]
    s2 <- (w_xz1[i] * w_xz3[i]) * w_xz2[i]
    s3 <- w_zz[i]
    H_xz <- outer(x, z) * s2
    H <- rbind(cbind(outer(x, x) * s1, H_xz), cbind(t(H_xz), outer(z, z) * s3))
    D <- -H - A
    linear <- sum(g * (S %*% d))
    quadratic <- sum(d * (S %*% d))
    linear + (2 * (quadratic - trace_SB) - sum(diag(S %*% D %*% SB)))
  }, numeric(1))
  matrix(k, ncol = 1)
}

# Inputs of compute_kvec for n observations, p + q parameters and B with r
# columns; X, Z and the weights get `extra` rows or entries that must not be
# read. Entries are positive, so the terms of K do not cancel and a relative
# comparison stays meaningful; none is zero, so a NaN placed anywhere reaches
# every product.
random_kvec_inputs <- function(n, p, q, r, extra = 0) {
  m <- p + q
  nonzero <- function(k) runif(k, 0.25, 1.5)
  weight <- function() nonzero(n + extra)
  list(delta = matrix(nonzero(m * n), m, n), S = matrix(nonzero(m * m), m, m),
       B = matrix(nonzero(m * r), m, r), A = matrix(nonzero(m * m), m, m),
       g = nonzero(m), X = matrix(nonzero((n + extra) * p), n + extra, p),
       Z = matrix(nonzero((n + extra) * q), n + extra, q),
       w_xx1 = weight(), w_xz1 = weight(), w_xz2 = weight(),
       w_xx2 = weight(), w_xz3 = weight(), w_zz = weight())
}

# Largest relative difference of the finite elements; non-finite elements must
# agree exactly (NA and NaN alike).
kvec_mismatch <- function(actual, expected) {
  finite <- is.finite(expected)
  if (!identical(is.na(actual), is.na(expected)) ||
      !identical(actual[!finite & !is.na(expected)], expected[!finite & !is.na(expected)])) {
    return(Inf)
  }
  if (!any(finite)) return(0)
  max(abs(actual[finite] - expected[finite]) / abs(expected[finite]))
}

# Message and classes of the error that expr raises, or NULL without one.
fitstat_error <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = function(e) list(message = conditionMessage(e), class = class(e)))
}

cpp_error <- function(message, type) {
  list(message = message, class = c(type, "C++Error", "error", "condition"))
}
