# The marginal log-likelihood of a simplex mixed model and its gradient.
#
# Given the random effects, the responses are independent simplex variates,
# so every observation's log-likelihood and its derivatives in the two
# linear predictors come from the engine's derivative pass (R/engine.R),
# evaluated at any vector of linear predictors: at the observations for the
# conditional modes, at all observations times all quadrature nodes for the
# integral. Cluster sums are rowsum()s, so no R loop runs over clusters.
#
# A single scalar random effect (one grouping factor, one column) is
# integrated out by adaptive Gauss-Hermite quadrature (one node: the Laplace
# approximation); vector-valued and several grouping factors by the Laplace
# approximation over the joint conditional mode of all random effects.

# Nodes and weights of Gauss-Hermite quadrature (weight function exp(-x^2))
# from the eigen decomposition of the Jacobi matrix; log_weight is
# log(w) + x^2, the weight of the integrand exp(-x^2)-free form.
gauss_hermite <- function(n_nodes) {
  if (n_nodes == 1L) return(list(x = 0, log_weight = 0.5 * log(pi)))
  off <- sqrt(seq_len(n_nodes - 1L) / 2)
  J <- matrix(0, n_nodes, n_nodes)
  J[cbind(seq_len(n_nodes - 1L), 2:n_nodes)] <- off
  J[cbind(2:n_nodes, seq_len(n_nodes - 1L))] <- off
  e <- eigen(J, symmetric = TRUE)
  x <- rev(e$values)
  w <- sqrt(pi) * rev(e$vectors[1L, ])^2
  # the rule is symmetric; symmetrising removes the eigen solver's rounding
  x <- (x - rev(x)) / 2
  w <- (w + rev(w)) / 2
  list(x = x, log_weight = log(w) + x * x)
}

# Everything the objective needs that does not change with the parameters.
# `z` is the random-effect covariate of the scalar case and `group` the
# cluster of each row as integers 1..G.
mixed_problem <- function(y, X, Z, z, group, weights, offset, link, dispersion_link,
                          n_nodes) {
  desc <- simplex_model_description(link, dispersion_link)
  list(y = y, X = X, Z = Z, z = z, group = group, n_groups = max(group),
       weights = weights, offset = offset, desc = desc, rule = gauss_hermite(n_nodes))
}

# Cluster sums of a vector or of the rows of a matrix (G rows, in order).
cluster_sum <- function(v, group) {
  s <- rowsum(v, group, reorder = TRUE)
  if (is.null(dim(v))) drop(s) else s
}

# Conditional modes of all clusters at once (cluster_modes()): Newton steps
# on every cluster's log joint density h(u) = sum of log-likelihoods - u^2 / 2,
# each cluster's step halved where its h does not increase. Returns the
# modes, the curvature -h'' at them and the derivative pass there.
scalar_modes <- function(prob, eta0, zeta, sigma2, lambda, u, tol = 1e-10, maxit = 100L) {
  group <- prob$group
  w <- prob$weights
  wz_lambda <- prob$z * (if (is.null(w)) 1 else w) * lambda
  wz2_lambda2 <- wz_lambda * prob$z * lambda
  z_lambda <- prob$z * lambda
  n <- length(prob$y)
  G <- prob$n_groups
  wl <- if (is.null(w)) rep(1, n) else w
  blocks <- row_blocks(n, 8L)
  kept <- c("loglik", "score_eta", "score_zeta", "hess_eta_eta", "hess_eta_zeta",
            "hess_zeta_zeta")
  # The cluster sums of the log-likelihood, score and curvature in one
  # derivative pass, in blocks of rows (so that its temporaries stay small
  # however many rows there are); the derivatives the gradient needs are
  # kept.
  sums_at <- function(u) {
    if (length(blocks) == 1L) {
      d <- simplex_pointwise(prob$y, eta0 + z_lambda * u[group], zeta, prob$desc,
                             loglik = TRUE)
      s <- cluster_sum(cbind(wl * d$loglik, wz_lambda * d$score_eta,
                             wz2_lambda2 * d$hess_eta_eta), group)
      return(list(deriv = d[kept], h = s[, 1L] - 0.5 * u * u, grad = s[, 2L] - u,
                  curv = 1 - s[, 3L]))
    }
    s <- matrix(0, G, 3L)
    d <- lapply(stats::setNames(kept, kept), function(k) numeric(n))
    for (rows in blocks) {
      gb <- group[rows]
      db <- simplex_pointwise(prob$y[rows], eta0[rows] + z_lambda[rows] * u[gb],
                              zeta[rows], prob$desc, loglik = TRUE)
      sb <- rowsum(cbind(wl[rows] * db$loglik, wz_lambda[rows] * db$score_eta,
                         wz2_lambda2[rows] * db$hess_eta_eta), gb, reorder = FALSE)
      at <- as.integer(rownames(sb))
      s[at, ] <- s[at, ] + sb
      for (k in kept) d[[k]][rows] <- db[[k]]
    }
    list(deriv = d, h = s[, 1L] - 0.5 * u * u, grad = s[, 2L] - u, curv = 1 - s[, 3L])
  }
  newton_step <- function(at, u) {
    step_curv <- at$curv
    bad <- !(step_curv > 0)
    if (any(bad)) {
      # Fisher scoring where the observed curvature is not positive
      ew <- simplex_pointwise(NULL, eta0 + z_lambda * u[group], zeta, prob$desc,
                              derivatives = 0L, expected = TRUE)
      step_curv[bad] <- (1 + cluster_sum(wz2_lambda2 * ew$expected_eta_eta, group))[bad]
    }
    list(step = at$grad / step_curv)
  }
  found <- cluster_modes(u, sums_at, newton_step, tol = tol, maxit = maxit,
                         max_halvings = 40L)
  at <- found$at
  list(u = found$u, curvature = at$curv, deriv = at$deriv, h = at$h)
}

# Minus twice the marginal log-likelihood of the scalar random-effect model
# by adaptive Gauss-Hermite quadrature, with its exact gradient. The
# parameters are c(beta, gamma, lambda), lambda the standard deviation of
# the random effect b = lambda u, u ~ N(0, 1). The nodes sit at
# u_hat + sqrt(2) s x_k, s = curvature^(-1/2); the gradient differentiates
# the rule as well, through the modes (implicit differentiation of
# h'(u_hat) = 0) and the scales (which brings in the third derivative).
#
# With `hessian = TRUE` the Hessian of the deviance comes as well (an
# attribute), with the nodes held where they are (see
# fixed_node_hessian()).
scalar_agq_deviance <- function(par, prob, state = new.env(), gradient = TRUE,
                                hessian = FALSE) {
  if (!is.null(prob$parts)) return(split_agq_deviance(par, prob, state, gradient, hessian))
  # (the one-node Hessian is built from pieces of the gradient)
  if (hessian && length(prob$rule$x) == 1L) gradient <- TRUE
  X <- prob$X
  Z <- prob$Z
  p <- ncol(X)
  q <- ncol(Z)
  group <- prob$group
  G <- prob$n_groups
  w <- prob$weights
  beta <- par[seq_len(p)]
  gamma <- par[p + seq_len(q)]
  lambda <- par[p + q + 1L]
  eta0 <- drop(X %*% beta)
  if (!is.null(prob$offset$mean)) eta0 <- eta0 + prob$offset$mean
  zeta <- drop(Z %*% gamma)
  if (!is.null(prob$offset$dispersion)) zeta <- zeta + prob$offset$dispersion
  sigma2 <- prob$desc$dispersion_link$linkinv(zeta)
  if (anyNA(sigma2) || any(sigma2 <= 0) || any(!is.finite(sigma2)) || !is.finite(lambda))
    return(structure(Inf, gradient = rep(NA_real_, length(par))))
  # The modes at these parameters: those of the last evaluation if it was
  # at the same point (rules of several sizes are evaluated there), or
  # found by Newton steps from the last modes, moved along their derivative
  # in the parameters where the last evaluation with a gradient gave it.
  known <- state$modes_at
  if (!is.null(known) && identical(known$par, par) && length(known$modes$u) == G) {
    modes <- known$modes
  } else {
    u <- if (length(state$u) == G) state$u else numeric(G)
    slope <- state$mode_slope
    if (!is.null(slope) && nrow(slope$du) == G && ncol(slope$du) == length(par) &&
        max(abs(par - slope$par)) <= 1) {
      moved <- slope$u + drop(slope$du %*% (par - slope$par))
      # a prediction far from where the modes were is not trusted
      if (all(is.finite(moved)) && max(abs(moved - u)) <= 1) u <- moved
    }
    # (clusters whose log joint density may have several peaks: the highest)
    modes <- tryCatch(if (isTRUE(prob$global_modes))
                        highest_modes(prob, eta0, zeta, sigma2, lambda, u) else
                        scalar_modes(prob, eta0, zeta, sigma2, lambda, u),
                      error = failed_evaluation)
    if (is.null(modes) || any(!(modes$curvature > 0)))
      return(structure(Inf, gradient = rep(NA_real_, length(par))))
    state$modes_at <- list(par = par, modes = modes)
  }
  u <- modes$u
  state$u <- u
  curv <- modes$curvature
  s <- 1 / sqrt(curv)
  rule <- prob$rule
  K <- length(rule$x)
  nodes <- u + sqrt(2) * outer(s, rule$x)                     # G x K
  z_lambda <- prob$z * lambda
  wt <- if (is.null(w)) 1 else w
  # All observations at all nodes, in blocks of rows so that the n x K
  # temporaries stay small; the scores are kept for the gradient.
  n <- length(prob$y)
  h <- -0.5 * nodes * nodes
  if (gradient || hessian) score_eta <- score_zeta <- matrix(0, n, K)
  if (hessian) hess_ee <- hess_ez <- hess_zz <- matrix(0, n, K)
  for (rows in row_blocks(n, K)) {
    gb <- group[rows]
    if (K == 1L) {
      db <- if (length(rows) == n) modes$deriv else lapply(modes$deriv, `[`, rows)
    } else {
      eta_b <- eta0[rows] + z_lambda[rows] * nodes[gb, , drop = FALSE]
      # the value alone needs only the log-likelihoods at the nodes
      db <- simplex_pointwise(prob$y[rows], eta_b, zeta[rows], prob$desc,
                              derivatives = if (hessian) 2L else if (gradient) 1L else 0L,
                              loglik = TRUE)
    }
    l <- db$loglik
    dim(l) <- c(length(rows), K)
    sums <- rowsum(if (is.null(w)) l else w[rows] * l, gb, reorder = FALSE)
    at <- as.integer(rownames(sums))
    h[at, ] <- h[at, ] + sums
    if (gradient || hessian) {
      score_eta[rows, ] <- db$score_eta
      score_zeta[rows, ] <- db$score_zeta
    }
    if (hessian) {
      hess_ee[rows, ] <- db$hess_eta_eta
      hess_ez[rows, ] <- db$hess_eta_zeta
      hess_zz[rows, ] <- db$hess_zeta_zeta
    }
  }
  lw <- h + rep(rule$log_weight, each = G)
  top <- lw[cbind(seq_len(G), max.col(lw, ties.method = "first"))]
  e <- exp(lw - top)
  total <- rowSums(e)
  cluster_loglik <- log(sqrt(2) * s) - 0.5 * log(2 * pi) + top + log(total)
  value <- -2 * sum(cluster_loglik)
  state$u <- u
  state$scale <- s
  state$cluster_loglik <- cluster_loglik
  if (!(gradient || hessian) || !is.finite(value)) return(value)

  # Quadrature weights of each cluster's posterior, and per-observation
  # averages of the scores over them.
  P <- e / total                                            # G x K
  # A node far in a cluster's tail can put the mean at the edge of (0, 1)
  # in double precision, where the density is 0 and its derivatives infinite or 0/0;
  # such a node has no posterior weight and contributes nothing.
  if (!all(is.finite(score_eta)) || !all(is.finite(score_zeta)) ||
      (hessian && !(all(is.finite(hess_ee)) && all(is.finite(hess_ez)) &&
                    all(is.finite(hess_zz))))) {
    idle <- P[group, , drop = FALSE] == 0
    score_eta[idle] <- 0
    score_zeta[idle] <- 0
    if (hessian) {
      hess_ee[idle] <- 0
      hess_ez[idle] <- 0
      hess_zz[idle] <- 0
    }
  }
  if (hessian) {
    hess <- fixed_node_hessian(prob, P, nodes, score_eta, score_zeta, hess_ee, hess_ez,
                               hess_zz)
    attr(value, "hessian") <- -2 * hess
  }
  if (!gradient) return(value)
  avg_eta <- avg_eta_x <- avg_zeta <- numeric(n)
  for (rows in row_blocks(n, K)) {
    Pg <- P[group[rows], , drop = FALSE]
    pe <- Pg * score_eta[rows, , drop = FALSE]
    avg_eta[rows] <- rowSums(pe)
    avg_eta_x[rows] <- drop(pe %*% rule$x)
    avg_zeta[rows] <- rowSums(Pg * score_zeta[rows, , drop = FALSE])
  }
  avg_eta_u <- u[group] * avg_eta + sqrt(2) * s[group] * avg_eta_x
  g_fixed <- c(crossprod(X, wt * avg_eta), crossprod(Z, wt * avg_zeta),
               sum(wt * prob$z * avg_eta_u))
  wz <- wt * prob$z
  mean_node <- drop(P %*% rule$x)
  # derivatives of the mode and of the curvature in the parameters, with
  # the cluster sums taken in one pass over blocks of rows
  dm <- modes$deriv
  dsigma2 <- prob$desc$dispersion_link$mu.eta(zeta)
  sums <- matrix(0, G, 2L * (p + q) + 5L)
  for (rows in row_blocks(n, 8L)) {
    gb <- group[rows]
    ug <- u[gb]
    zb <- prob$z[rows]
    wzb <- wz[rows]
    wzz <- wzb * zb
    lee <- dm$hess_eta_eta[rows]
    leee <- simplex_pointwise(prob$y[rows], eta0[rows] + z_lambda[rows] * ug, zeta[rows],
                              prob$desc, derivatives = 0L, third = TRUE)$third_eta
    leez <- -lee * dsigma2[rows] / sigma2[rows]
    Xb <- X[rows, , drop = FALSE]
    Zb <- Z[rows, , drop = FALSE]
    piece <- cbind(wzb * avg_eta[rows], wzb * avg_eta_x[rows],
                   Xb * (wzb * lee), Zb * (wzb * dm$hess_eta_zeta[rows]),
                   wzb * (lee * z_lambda[rows] * ug + dm$score_eta[rows]),
                   Xb * (wzz * leee), Zb * (wzz * leez),
                   wzz * (leee * zb * lambda^2 * ug + 2 * lambda * lee),
                   wzz * zb * leee)
    sb <- rowsum(piece, gb, reorder = FALSE)
    at <- as.integer(rownames(sb))
    sums[at, ] <- sums[at, ] + sb
  }
  col <- 0L
  take <- function(k) { out <- sums[, col + seq_len(k), drop = FALSE]; col <<- col + k; out }
  sum_avg_eta <- take(1L)[, 1L]
  sum_avg_eta_x <- take(1L)[, 1L]
  dhu <- cbind(lambda * take(p), lambda * take(q), take(1L))
  dcurv <- cbind(-lambda^2 * take(p), -lambda^2 * take(q), -take(1L))
  dcurv_du <- -lambda^3 * take(1L)[, 1L]
  # dA/du_hat and dA/ds, A a cluster's log-likelihood
  dA_du <- lambda * sum_avg_eta - (u + sqrt(2) * s * mean_node)
  dA_ds <- 1 / s + sqrt(2) * (lambda * sum_avg_eta_x - drop((P * nodes) %*% rule$x))
  du <- dhu / curv
  state$mode_slope <- list(par = par, u = u, du = du)
  dcurv_total <- dcurv + dcurv_du * du
  ds <- (-0.5 * s / curv) * dcurv_total
  grad <- g_fixed + drop(crossprod(du, dA_du)) + drop(crossprod(ds, dA_ds))
  attr(value, "gradient") <- -2 * unname(grad)
  # One node (the Laplace approximation): the modes' movement with the
  # parameters adds dhu dhu' / curvature per cluster (the Schur complement
  # of the joint curvature in the parameters and the modes), and
  # -log(curvature) / 2, curvature = 1 - lambda^2 S, adds
  # S / c + 2 lambda^2 S^2 / c^2 in lambda with S held fixed; what is left
  # out (S changing with the linear predictor) is smaller by about the
  # number of rows of a cluster.
  if (hessian && K == 1L) {
    S <- cluster_sum(wz * prob$z * hess_ee[, 1L], group)
    hess <- hess + crossprod(dhu / sqrt(curv))
    m <- p + q + 1L
    hess[m, m] <- hess[m, m] + sum(S / curv + 2 * lambda^2 * S^2 / curv^2)
    attr(value, "hessian") <- -2 * hess
  }
  value
}

# The Hessian of the log-likelihood by the quadrature rule with its nodes
# held fixed: each cluster's likelihood is sum_k c_k exp(a_k(par)), so its
# log has the Hessian sum_k P_k (a_k'' + a_k' a_k'^T) - abar' abar'^T, the
# posterior mean of the conditional Hessian plus the posterior covariance
# of the conditional score, both over the nodes' weights P (Louis'
# identity, integrated by the rule). a_k is the cluster's log-likelihood
# at node v_k, a function of beta and gamma through the two linear
# predictors and of lambda through eta = eta0 + z lambda v_k; its
# derivatives come from the engine's pass at every node. The nodes'
# movement with the parameters changes the rule's value only by as much
# as the rule errs, so at the rules chosen by default this is the
# curvature of the marginal log-likelihood to the accuracy of the rule
# itself; with one node (the Laplace approximation) it is not, and its
# callers take differences of the gradient there.
fixed_node_hessian <- function(prob, P, nodes, score_eta, score_zeta, hess_ee, hess_ez,
                               hess_zz) {
  X <- prob$X
  Z <- prob$Z
  p <- ncol(X)
  q <- ncol(Z)
  m <- p + q + 1L
  group <- prob$group
  G <- prob$n_groups
  K <- ncol(P)
  n <- length(prob$y)
  wt <- if (is.null(prob$weights)) rep(1, n) else prob$weights
  wz <- wt * prob$z
  # posterior means of the conditional second derivatives, per row
  a_ee <- a_ee_v <- a_ee_vv <- a_ez <- a_ez_v <- a_zz <- numeric(n)
  # cluster sums of the conditional scores at every node: one G x K block
  # per parameter (lambda's is multiplied by the node afterwards)
  score_sums <- if (K > 1L) array(0, c(G, K, m))
  for (rows in row_blocks(n, K)) {
    gb <- group[rows]
    Pg <- P[gb, , drop = FALSE]
    vg <- nodes[gb, , drop = FALSE]
    pee <- Pg * hess_ee[rows, , drop = FALSE]
    pez <- Pg * hess_ez[rows, , drop = FALSE]
    a_ee[rows] <- rowSums(pee)
    a_ee_v[rows] <- rowSums(pee * vg)
    a_ee_vv[rows] <- rowSums(pee * vg * vg)
    a_ez[rows] <- rowSums(pez)
    a_ez_v[rows] <- rowSums(pez * vg)
    a_zz[rows] <- rowSums(Pg * hess_zz[rows, , drop = FALSE])
    # (one node has no spread of the scores)
    if (K == 1L) next
    se <- score_eta[rows, , drop = FALSE]
    sz <- score_zeta[rows, , drop = FALSE]
    w_b <- wt[rows]
    pieces <- c(lapply(seq_len(p), function(j) se * (w_b * X[rows, j])),
                lapply(seq_len(q), function(j) sz * (w_b * Z[rows, j])),
                list(se * wz[rows]))
    sb <- rowsum(do.call(cbind, pieces), gb, reorder = FALSE)
    at <- as.integer(rownames(sb))
    dim(sb) <- c(length(at), K, m)
    score_sums[at, , ] <- score_sums[at, , , drop = FALSE] + sb
  }
  # posterior mean of the conditional Hessian
  xz <- crossprod(X, Z * (wt * a_ez))
  xl <- crossprod(X, wz * a_ee_v)
  zl <- crossprod(Z, wz * a_ez_v)
  H <- rbind(cbind(crossprod(X, X * (wt * a_ee)), xz, xl),
             cbind(t(xz), crossprod(Z, Z * (wt * a_zz)), zl),
             c(xl, zl, sum(wz * prob$z * a_ee_vv)))
  if (K == 1L) {
    dimnames(H) <- NULL
    return((H + t(H)) / 2)
  }
  # plus the posterior covariance of the conditional score, centred per
  # cluster before the products are summed
  score_sums[, , m] <- score_sums[, , m] * nodes
  dim(score_sums) <- c(G * K, m)
  Pv <- as.vector(P)
  mean_score <- rowsum(score_sums * Pv, rep(seq_len(G), K), reorder = TRUE)
  centred <- (score_sums - mean_score[rep(seq_len(G), K), , drop = FALSE]) * sqrt(Pv)
  H <- H + crossprod(centred)
  dimnames(H) <- NULL
  (H + t(H)) / 2
}

# A fresh state for evaluations apart from the caller's: the modes to
# start from (and, with `slope`, their derivative in the parameters and
# the modes at the last point evaluated), so that the caller's own state
# stays where it is.
evaluation_state <- function(state, slope = TRUE) {
  st <- new.env()
  st$u <- state$u
  st$clusters <- state$clusters
  if (slope) {
    st$modes_at <- state$modes_at
    st$mode_slope <- state$mode_slope
  }
  # (a problem in parts keeps a state per part)
  if (!is.null(state$parts)) st$parts <- lapply(state$parts, evaluation_state, slope = slope)
  st
}

# An evaluation whose conditional modes cannot be found counts as a failed
# one (an infinite deviance), except when a time limit set by setTimeLimit()
# is reached: that error goes on to the caller.
failed_evaluation <- function(e) {
  if (grepl("time limit", conditionMessage(e), fixed = TRUE)) stop(e)
  NULL
}

# Row blocks of the node pass and of the sums over rows. Every temporary
# of a block is allocated afresh, at a cost that grows faster than its
# size, while each block also costs R's per-call overhead and some work on
# the n-long results; the number of values per n x K temporary that was
# fastest in measurements grows with the rows: 2^14 at 1e4 rows, 2^16 at
# 1e5, 2^18 at 1e6 (a random-intercept fit took 0.13, 2.2 and 11.9 s
# there, against 0.19, 3.2 and 11.9 s with 2^18 throughout), so the size
# follows 2^14 (n / 1e4)^0.6 within [2^14, 2^18].
row_blocks <- function(n, K) {
  values <- min(2^18, max(2^14, 2^14 * (n / 1e4)^0.6))
  size <- max(1024L, as.integer(values %/% K))
  if (n <= size) return(list(seq_len(n)))
  starts <- seq.int(1L, n, by = size)
  lapply(starts, function(a) a:min(n, a + size - 1L))
}
