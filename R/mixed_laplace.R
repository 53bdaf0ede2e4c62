# The Laplace approximation for vector-valued random effects and several
# grouping factors (nested or crossed).
#
# All random effects are stacked in one vector b = Lambda u, u ~ N(0, I),
# with Lambda block diagonal (one Cholesky factor per level of each term),
# so that eta = eta_fixed + A u with the sparse n x N matrix A = Z Lambda.
# The joint conditional mode of u maximises h(u) = sum of log-likelihoods
# - u'u / 2 by Newton steps with the sparse Hessian H = I + A' D A,
# D = diag(-w d2l/deta2), one Cholesky factorisation per step whatever the
# number of levels. The deviance is -2 h(u_hat) + log det H.
#
# With one grouping factor H is block diagonal, one q x q block per level
# (q the effects of the term): the blocks are formed by sums over the levels,
# factorised,
# solved against and inverted all at once by loops over the q rows and
# columns, vectorised over the levels, so that the cost is linear in the
# number of levels. Crossed and nested factors use a sparse Cholesky factor
# (Matrix) of the whole H and its selected inverse (R/mixed_sparse.R).
#
# The gradient is exact: the envelope term at the mode plus the derivative
# of log det H, which moves with the parameters directly and through the
# mode (implicit differentiation of h'(u_hat) = 0), and brings in the third
# derivative of the log-likelihood in eta.

laplace_problem <- function(y, X, Z, random, weights, offset, link, dispersion_link) {
  if (length(random) > 1L && !requireNamespace("Matrix", quietly = TRUE))
    stop("several grouping factors need the Matrix package", call. = FALSE)
  n <- length(y)
  terms <- list()
  column_index <- NULL
  at <- 0L
  theta_at <- 0L
  for (k in seq_along(random)) {
    r <- random[[k]]
    q <- ncol(r$design)
    G <- nlevels(r$factor)
    f <- as.integer(r$factor)
    lower <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)
    terms[[k]] <- list(design = r$design, q = q, n_levels = G, f = f, offset = at,
                       slot = ncol(if (is.null(column_index)) matrix(0, 0, 0) else column_index),
                       cholesky_entries = lower, theta = theta_at + seq_len(nrow(lower)))
    column_index <- cbind(column_index, outer(at + (f - 1L) * q, seq_len(q), "+"))
    at <- at + G * q
    theta_at <- theta_at + nrow(lower)
  }
  list(y = y, X = X, Z = Z, weights = weights, offset = offset,
       desc = simplex_model_description(link, dispersion_link),
       n = n, n_effects = at, terms = terms,
       column_index = column_index, n_theta = theta_at,
       blocks = length(random) == 1L, cache = new.env(parent = emptyenv()))
}

# --- products with A = Z Lambda from its entries ----------------------------

# Sums of the rows of M (n x m) over the levels of the one grouping factor,
# in the order of the levels (every level has rows): the product with the
# sparse indicator of the levels, which needs no sorting or hashing of the
# factor at each call (rowsum() without Matrix).
level_sums <- function(prob, M) {
  M <- as.matrix(M)
  cache <- prob$cache
  if (is.null(cache$levels_indicator)) {
    tm <- prob$terms[[1L]]
    cache$levels_indicator <- if (requireNamespace("Matrix", quietly = TRUE))
      Matrix::sparseMatrix(i = tm$f, j = seq_along(tm$f), x = 1,
                           dims = c(tm$n_levels, length(tm$f))) else FALSE
  }
  if (isFALSE(cache$levels_indicator)) return(rowsum(M, prob$terms[[1L]]$f, reorder = TRUE))
  as.matrix(cache$levels_indicator %*% M)
}

# A' M for a vector or an n x m matrix M (N x m, or a vector of length N).
effects_crossprod <- function(prob, values, M) {
  vec <- is.null(dim(M))
  M <- as.matrix(M)
  out <- matrix(0, prob$n_effects, ncol(M))
  if (prob$blocks) {
    # every level has rows (the factor has no unused levels), so the sums
    # over the factor come in the order of the levels
    tm <- prob$terms[[1L]]
    for (s in seq_len(ncol(values)))
      out[seq.int(s, prob$n_effects, by = tm$q), ] <- level_sums(prob, values[, s] * M)
    return(if (vec) drop(out) else out)
  }
  out <- as.matrix(Matrix::crossprod(sparse_effects_matrix(prob, values), M))
  if (vec) drop(out) else out
}

# --- the curvature H = I + A' diag(d) A and what is needed of it ----------

# A factorisation of H: with one grouping factor the Cholesky factors of its
# diagonal blocks (G x q x q, lower triangular), otherwise a sparse
# Cholesky factor (Matrix). NULL when H is not positive definite.
curvature_factor <- function(prob, values, d) {
  if (!prob$blocks) return(sparse_curvature_factor(prob, values, d))
  tm <- prob$terms[[1L]]
  q <- tm$q
  G <- tm$n_levels
  pairs <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  prods <- values[, pairs[, 1L], drop = FALSE] * values[, pairs[, 2L], drop = FALSE] * d
  sums <- level_sums(prob, prods)
  H <- array(0, c(G, q, q))
  for (e in seq_len(nrow(pairs))) {
    H[, pairs[e, 1L], pairs[e, 2L]] <- sums[, e] + (pairs[e, 1L] == pairs[e, 2L])
    H[, pairs[e, 2L], pairs[e, 1L]] <- H[, pairs[e, 1L], pairs[e, 2L]]
  }
  L <- batched_cholesky(H)
  if (is.null(L)) return(NULL)
  structure(list(L = L, q = q, G = G), class = "curvature_blocks")
}

# Cholesky factors of G symmetric q x q matrices stored as H[g, , ].
batched_cholesky <- function(H) {
  q <- dim(H)[2L]
  L <- array(0, dim(H))
  for (j in seq_len(q)) {
    s <- H[, j, j]
    if (j > 1L) for (m in seq_len(j - 1L)) s <- s - L[, j, m]^2
    if (!all(is.finite(s)) || any(s <= 0)) return(NULL)
    L[, j, j] <- sqrt(s)
    if (j < q) for (i in (j + 1L):q) {
      v <- H[, i, j]
      if (j > 1L) for (m in seq_len(j - 1L)) v <- v - L[, i, m] * L[, j, m]
      L[, i, j] <- v / L[, j, j]
    }
  }
  L
}

# H^-1 B for a vector or an N x m matrix B.
curvature_solve <- function(fac, B) {
  if (!inherits(fac, "curvature_blocks")) {
    out <- Matrix::solve(fac$factor, B)
    return(if (is.null(dim(B))) as.vector(out) else as.matrix(out))
  }
  vec <- is.null(dim(B))
  m <- if (vec) 1L else ncol(B)
  q <- fac$q
  G <- fac$G
  L <- fac$L
  b <- aperm(array(B, c(q, G, m)), c(2L, 1L, 3L))
  y <- array(0, c(G, q, m))
  for (r in seq_len(q)) {
    v <- b[, r, ]
    if (r > 1L) for (s in seq_len(r - 1L)) v <- v - L[, r, s] * y[, s, ]
    y[, r, ] <- v / L[, r, r]
  }
  x <- array(0, c(G, q, m))
  for (r in rev(seq_len(q))) {
    v <- y[, r, ]
    if (r < q) for (s in (r + 1L):q) v <- v - L[, s, r] * x[, s, ]
    x[, r, ] <- v / L[, r, r]
  }
  out <- aperm(x, c(2L, 1L, 3L))
  if (vec) as.vector(out) else matrix(out, q * G, m)
}

curvature_log_det <- function(fac) {
  if (!inherits(fac, "curvature_blocks")) return(fac$log_det)
  total <- 0
  for (r in seq_len(fac$q)) total <- total + sum(log(fac$L[, r, r]))
  2 * total
}

# The diagonal blocks of H^-1, per term a q x q x G array.
curvature_inverse_blocks <- function(prob, fac) {
  if (inherits(fac, "curvature_blocks")) {
    q <- fac$q
    G <- fac$G
    unit <- matrix(0, q * G, q)
    unit[cbind(seq_len(q * G), rep_len(seq_len(q), q * G))] <- 1
    sol <- curvature_solve(fac, unit)              # row (g, r), column c
    out <- array(0, c(q, q, G))
    for (cc in seq_len(q)) out[, cc, ] <- matrix(sol[, cc], q, G)
    return(list(out))
  }
  sparse_inverse_blocks(prob, fac)
}

# Cholesky factors of the terms from the variance parameters.
term_factors <- function(prob, theta) {
  lapply(prob$terms, function(tm) {
    L <- matrix(0, tm$q, tm$q)
    L[tm$cholesky_entries] <- theta[tm$theta]
    L
  })
}

# Entries of A = Z Lambda: row j of A is nonzero at column_index[j, ], with
# the values of the row's design times the term's Cholesky factor.
laplace_values <- function(prob, factors) {
  do.call(cbind, lapply(seq_along(prob$terms), function(k)
    prob$terms[[k]]$design %*% factors[[k]]))
}

# (A u) row by row from the stored entries.
laplace_times <- function(prob, values, u) {
  rowSums(values * matrix(u[prob$column_index], nrow(values)))
}

# The joint conditional mode of all random effects (cluster_modes(), with
# one log joint density for all and the whole step halved; Fisher scoring
# where the observed curvature is not positive definite).
laplace_mode <- function(prob, values, eta0, zeta, sigma2, u, state,
                         tol = 1e-10, maxit = 100L) {
  w <- prob$weights
  wt <- if (is.null(w)) 1 else w
  evaluate <- function(u) {
    d <- simplex_pointwise(prob$y, eta0 + laplace_times(prob, values, u), zeta, prob$desc,
                           loglik = TRUE)
    list(h = sum(wt * d$loglik) - 0.5 * sum(u * u), deriv = d)
  }
  newton_step <- function(at, u) {
    d <- at$deriv
    grad <- effects_crossprod(prob, values, wt * d$score_eta) - u
    chol <- curvature_factor(prob, values, -wt * d$hess_eta_eta)
    if (is.null(chol)) {
      ew <- simplex_pointwise(NULL, eta0 + laplace_times(prob, values, u), zeta, prob$desc,
                              derivatives = 0L, expected = TRUE)
      chol_step <- curvature_factor(prob, values, wt * ew$expected_eta_eta)
      if (is.null(chol_step)) stop("the conditional modes could not be found")
    } else {
      chol_step <- chol
    }
    list(step = curvature_solve(chol_step, grad), chol = chol, can_stop = !is.null(chol))
  }
  # (an infinite h is refused too: the joint density is then not defined)
  found <- cluster_modes(u, evaluate, newton_step,
                         accept = function(new, old)
                           is.finite(new) & rising_joint_density(new, old),
                         tol = tol, maxit = maxit, max_halvings = 40L)
  chol <- found$newton$chol
  if (is.null(chol)) stop("the curvature at the conditional mode is not positive definite")
  list(u = found$u, h = found$at$h, deriv = found$at$deriv, chol = chol)
}

# Minus twice the Laplace approximation of the marginal log-likelihood, with
# its exact gradient; the parameters are c(beta, gamma, theta).
laplace_deviance <- function(par, prob, state = new.env(), gradient = TRUE,
                             hessian = FALSE) {
  X <- prob$X
  Z <- prob$Z
  p <- ncol(X)
  q <- ncol(Z)
  w <- prob$weights
  wt <- if (is.null(w)) 1 else w
  beta <- par[seq_len(p)]
  gamma <- par[p + seq_len(q)]
  theta <- par[p + q + seq_len(prob$n_theta)]
  eta0 <- drop(X %*% beta)
  if (!is.null(prob$offset$mean)) eta0 <- eta0 + prob$offset$mean
  zeta <- drop(Z %*% gamma)
  if (!is.null(prob$offset$dispersion)) zeta <- zeta + prob$offset$dispersion
  sigma2 <- prob$desc$dispersion_link$linkinv(zeta)
  fail <- structure(Inf, gradient = rep(NA_real_, length(par)))
  if (anyNA(sigma2) || any(sigma2 <= 0) || any(!is.finite(sigma2)) || any(!is.finite(theta)))
    return(fail)
  factors <- term_factors(prob, theta)
  values <- laplace_values(prob, factors)
  u <- if (length(state$u) == prob$n_effects) state$u else numeric(prob$n_effects)
  # Newton steps start from the last modes, moved along their derivative in
  # the parameters where the last evaluation with a gradient gave it (not
  # trusted far from there)
  slope <- state$mode_slope
  if (!is.null(slope) && identical(dim(slope$du), c(prob$n_effects, length(par))) &&
      max(abs(par - slope$par)) <= 0.1) {
    moved <- slope$u + drop(slope$du %*% (par - slope$par))
    if (all(is.finite(moved)) && max(abs(moved - u)) <= 1) u <- moved
  }
  mode <- tryCatch(laplace_mode(prob, values, eta0, zeta, sigma2, u, state),
                   error = failed_evaluation)
  if (is.null(mode)) return(fail)
  u <- mode$u
  state$u <- u
  state$chol <- mode$chol
  value <- -2 * mode$h + curvature_log_det(mode$chol)
  if (!gradient || !is.finite(value)) return(value)

  d <- mode$deriv
  le <- d$score_eta
  lee <- d$hess_eta_eta
  eta <- eta0 + laplace_times(prob, values, u)
  leee <- simplex_pointwise(prob$y, eta, zeta, prob$desc, derivatives = 0L,
                            third = TRUE)$third_eta
  dsigma <- prob$desc$dispersion_link$mu.eta(zeta)
  leez <- -lee * dsigma / sigma2
  D <- -wt * lee
  # E[j, s] = (H^-1 a_j)[column_index[j, s]]: the inverse curvature at each
  # row's own effects, from the entries of H^-1 at pairs of effects that
  # share a row.
  E <- laplace_own_entries(prob, values, mode$chol)
  leverage <- rowSums(values * E)
  # derivatives of the variance parameters' entries of A
  theta_parts <- list()
  for (k in seq_along(prob$terms)) {
    tm <- prob$terms[[k]]
    for (e in seq_len(nrow(tm$cholesky_entries))) {
      r <- tm$cholesky_entries[e, 1L]
      col <- tm$cholesky_entries[e, 2L]
      slot <- tm$slot + col
      dvalues <- tm$design[, r]
      theta_parts[[length(theta_parts) + 1L]] <- list(
        slot = slot, dvalues = dvalues,
        dA_u = dvalues * u[prob$column_index[, slot]])
    }
  }
  n_theta <- length(theta_parts)
  # right-hand sides of the modes' derivatives: d/dtheta of A' w l_eta
  rhs <- cbind(effects_crossprod(prob, values, (wt * lee) * X),
               effects_crossprod(prob, values, (wt * d$hess_eta_zeta) * Z))
  for (tp in theta_parts) {
    # the derivative of A itself: the design column at the slot's effects
    slot_values <- matrix(0, prob$n, ncol(values))
    slot_values[, tp$slot] <- tp$dvalues
    direct <- effects_crossprod(prob, slot_values, wt * le)
    rhs <- cbind(rhs, direct + effects_crossprod(prob, values, wt * lee * tp$dA_u))
  }
  du <- curvature_solve(mode$chol, rhs)
  state$mode_slope <- list(par = par, u = u, du = du)
  # The derivative of log det H: tr(H^-1 dH), where dH = A' diag(dD) A plus,
  # for a variance parameter, the terms of the derivative of A itself. dD
  # moves with eta, directly and through the mode (d eta = direct + A du),
  # and with the dispersion; the part through the mode is (A' c)' du, so
  # that no rows-by-parameters matrix is formed.
  c_eta <- leverage * wt * leee
  direct_eta <- cbind(X, matrix(0, prob$n, q),
                      vapply(theta_parts, `[[`, numeric(prob$n), "dA_u"))
  trace_part <- -drop(crossprod(du, effects_crossprod(prob, values, c_eta))) -
    drop(crossprod(direct_eta, c_eta))
  trace_part[p + seq_len(q)] <- trace_part[p + seq_len(q)] -
    drop(crossprod(Z, leverage * wt * leez))
  for (m in seq_len(n_theta)) {
    tp <- theta_parts[[m]]
    trace_part[p + q + m] <- trace_part[p + q + m] + 2 * sum(D * tp$dvalues * E[, tp$slot])
  }
  envelope <- c(crossprod(X, wt * le), crossprod(Z, wt * d$score_zeta),
                vapply(theta_parts, function(tp) sum(wt * le * tp$dA_u), numeric(1)))
  attr(value, "gradient") <- unname(-2 * envelope + trace_part)
  if (hessian) {
    # the Hessian of -2 h(u_hat(par), par), whose curvature dominates the
    # deviance's: the joint curvature in the parameters at fixed modes plus
    # the modes' movement (the Schur complement of the curvature in the
    # modes); the second derivative of log det H is left out
    J <- direct_eta
    K <- matrix(0, prob$n, length(par))
    K[, p + seq_len(q)] <- Z
    h_pp <- crossprod(J, (wt * lee) * J) + crossprod(J, (wt * d$hess_eta_zeta) * K) +
      crossprod(K, (wt * d$hess_eta_zeta) * J) + crossprod(K, (wt * d$hess_zeta_zeta) * K)
    H_approx <- -2 * (h_pp + crossprod(rhs, du))
    attr(value, "hessian") <- unname((H_approx + t(H_approx)) / 2)
  }
  value
}

# For every row j and each of its effects s, the entry of H^-1 a_j at that
# effect's position.
laplace_own_entries <- function(prob, values, chol) {
  if (!inherits(chol, "curvature_blocks")) return(sparse_own_entries(prob, values, chol))
  # one level's block of H^-1 times the row's own entries of A
  Hinv <- curvature_inverse_blocks(prob, chol)[[1L]]
  f <- prob$terms[[1L]]$f
  q <- chol$q
  E <- matrix(0, prob$n, q)
  for (s in seq_len(q)) for (t in seq_len(q)) E[, s] <- E[, s] + Hinv[s, t, f] * values[, t]
  E
}

# Conditional modes (b = Lambda u) per term and level, with the conditional
# covariance Lambda_k H^-1 Lambda_k' of each level's effects.
laplace_modes <- function(prob, par, state, random) {
  p <- ncol(prob$X)
  q <- ncol(prob$Z)
  theta <- par[p + q + seq_len(prob$n_theta)]
  factors <- term_factors(prob, theta)
  values <- laplace_values(prob, factors)
  u <- state$u
  Hinv_blocks <- curvature_inverse_blocks(prob, state$chol)
  ranef <- list()
  re_eta <- numeric(prob$n)
  for (k in seq_along(prob$terms)) {
    tm <- prob$terms[[k]]
    r <- random[[k]]
    L <- factors[[k]]
    U <- matrix(u[tm$offset + seq_len(tm$q * tm$n_levels)], tm$n_levels, byrow = TRUE)
    B <- U %*% t(L)
    re <- as.data.frame(B, row.names = levels(r$factor))
    names(re) <- colnames(r$design)
    cond <- array(0, c(tm$q, tm$q, tm$n_levels))
    # vec(L S L') = (L x L) vec(S), for every level at once
    cond[] <- kronecker(L, L) %*% matrix(Hinv_blocks[[k]], tm$q * tm$q)
    attr(re, "postVar") <- cond
    ranef[[r$group]] <- re
    re_eta <- re_eta + rowSums(r$design * B[tm$f, , drop = FALSE])
  }
  list(ranef = ranef, re_eta = re_eta)
}
