# Central differences, the numerical derivatives that analytic scores,
# informations, gradients and Jacobians are checked against.

# The Jacobian of f at x: one column per element of x, the derivative of
# every element of f (a single column, a vector, for a scalar f). Steps
# are h, or h * max(1, |x_j|) with `relative`.
central_differences <- function(f, x, h = 1e-6, relative = FALSE) {
  columns <- lapply(seq_along(x), function(j) {
    step <- if (relative) h * max(1, abs(x[j])) else h
    e <- replace(numeric(length(x)), j, step)
    (f(x + e) - f(x - e)) / (2 * step)
  })
  out <- do.call(cbind, columns)
  if (nrow(out) == 1L) drop(out) else out
}

# The Hessian of a scalar function, as central differences of central
# differences (symmetrised).
central_hessian <- function(f, x, h = 1e-4) {
  H <- central_differences(function(z) central_differences(f, z, h), x, h)
  H <- as.matrix(H)
  (H + t(H)) / 2
}
