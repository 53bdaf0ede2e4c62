# Means over the random effects (marginal, or population-averaged, means)
# of mixed fits.
#
# At a row with fixed-effect linear predictor eta the random part of the
# mean linear predictor, the sum over terms of z_k' b_k, is normal with mean
# 0 and variance v = sum_k z_k' Sigma_k z_k (the terms are independent),
# whatever the random-effect structure. The mean over the random effects is
# therefore the one-dimensional integral E[g^-1(eta + sqrt(v) U)], U ~ N(0,
# 1), computed by Gauss-Hermite quadrature with the rule the fits use
# (gauss_hermite()). Its derivatives in eta and in sqrt(v) come from the
# same nodes, for delta-method standard errors.

# E[linkinv(eta + s U)] for U ~ N(0, 1), row by row (eta and s recycled),
# with the derivatives in eta and s as attributes when `derivatives` is
# TRUE. The number of nodes doubles until two rules agree to `tol`
# (absolute, on the response scale).
marginal_mean <- function(eta, s, link, derivatives = FALSE, tol = 1e-10) {
  n <- max(length(eta), length(s))
  eta <- rep_len(eta, n)
  s <- rep_len(s, n)
  if (any(s < 0, na.rm = TRUE)) stop("'s' must be non-negative", call. = FALSE)
  previous <- NULL
  for (n_nodes in c(21L, 41L, 81L, 161L)) {
    current <- marginal_rule(eta, s, link, n_nodes, derivatives)
    if (!is.null(previous) &&
        max(abs(current$mean - previous$mean), 0, na.rm = TRUE) < tol) break
    previous <- current
  }
  out <- current$mean
  if (derivatives) {
    attr(out, "d_eta") <- current$d_eta
    attr(out, "d_s") <- current$d_s
  }
  out
}

# One Gauss-Hermite rule: with nodes x_k and weights w_k for exp(-x^2),
# E[f(U)] = sum_k w_k f(sqrt(2) x_k) / sqrt(pi).
marginal_rule <- function(eta, s, link, n_nodes, derivatives) {
  rule <- gauss_hermite(n_nodes)
  u <- sqrt(2) * rule$x
  w <- exp(rule$log_weight - rule$x * rule$x) / sqrt(pi)
  at <- eta + outer(s, u)
  out <- list(mean = drop(link$linkinv(at) %*% w))
  if (derivatives) {
    slope <- link$mu.eta(at)
    out$d_eta <- drop(slope %*% w)
    out$d_s <- drop(slope %*% (w * u))
  }
  out
}

# The random-effect design of every term at the rows of `newdata` (the
# fitted rows when NULL): a list of matrices, one column per effect.
random_designs <- function(object, newdata = NULL) {
  lapply(object$random, function(r) {
    if (is.null(newdata)) return(r$design)
    lhs <- stats::terms(stats::as.formula(call("~", r$term[[2L]]),
                                          env = environment(object$terms$mean)))
    Zr <- stats::model.matrix(lhs, stats::model.frame(lhs, newdata, na.action = stats::na.pass))
    Zr[, colnames(r$design), drop = FALSE]
  })
}

# Standard deviation of the random part of the mean linear predictor at
# each row, sqrt(sum_k z_k' Sigma_k z_k), with (`jacobian = TRUE`) its
# derivatives in the variance parameters theta (the lower triangles of the
# terms' Cholesky factors L_k, Sigma_k = L_k L_k'), as an attribute: the
# derivative of z' L L' z in L is 2 z z' L.
random_part_sd <- function(object, newdata = NULL, jacobian = FALSE) {
  designs <- random_designs(object, newdata)
  n <- nrow(designs[[1L]])
  v <- numeric(n)
  jac <- list()
  at <- 0L
  for (k in seq_along(designs)) {
    Zk <- designs[[k]]
    m <- ncol(Zk)
    L <- matrix(0, m, m)
    n_par <- m * (m + 1L) / 2L
    L[lower.tri(L, diag = TRUE)] <- object$theta[at + seq_len(n_par)]
    ZL <- Zk %*% L                                   # rows z' L
    v <- v + rowSums(ZL * ZL)
    if (jacobian) {
      idx <- which(lower.tri(L, diag = TRUE), arr.ind = TRUE)
      # d(z' L L' z) / d L[i, j] = 2 z_i (z' L)_j
      jac[[k]] <- 2 * Zk[, idx[, 1L], drop = FALSE] * ZL[, idx[, 2L], drop = FALSE]
    }
    at <- at + n_par
  }
  s <- sqrt(v)
  if (jacobian) {
    dv <- do.call(cbind, jac)
    ds <- dv / (2 * s)
    ds[s == 0, ] <- 0  # the marginal mean is flat in s at s = 0
    colnames(ds) <- names(object$theta)
    attr(s, "jacobian") <- ds
  }
  s
}

# Marginal means at the rows of a mixed fit's fixed-effect design X (with
# linear predictor eta) and, with `se = TRUE`, their delta-method standard
# errors from the covariance of the mean fixed effects and the variance
# parameters.
mixed_marginal_prediction <- function(object, X, eta, newdata = NULL, se = FALSE) {
  s <- random_part_sd(object, newdata, jacobian = se)
  m <- marginal_mean(eta, s, object$link$mean, derivatives = se)
  if (!se) return(list(fit = as.vector(m)))
  gradient <- cbind(X * attr(m, "d_eta"), attr(s, "jacobian") * attr(m, "d_s"))
  V <- vcov(object, model = "mean", theta = TRUE)
  list(fit = as.vector(m), se.fit = sqrt(rowSums((gradient %*% V) * gradient)))
}
