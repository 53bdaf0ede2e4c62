# Clusters that adaptive Gauss-Hermite quadrature cannot integrate.
#
# Gauss-Hermite nodes centred at a cluster's conditional mode and scaled by
# the curvature there integrate well an integrand close to a Gaussian
# times a polynomial. Two things break that, both seen with responses piled
# against a boundary and a large dispersion:
#
# - the log joint density h(u) of a cluster has several local maxima (each
#   observation's log-likelihood is unimodal in u, with its maximum where
#   the mean equals the response, but their sum need not be), and Newton
#   steps from the last modes end at one that is not the highest; the
#   nodes then sit around the wrong peak with the wrong width, and a node
#   that happens to fall on the narrow highest peak gives it a weight
#   exp(x^2) times too large, so the rule's value can be far too high;
# - the integrand is a narrow peak with a long shoulder on one side, which
#   no polynomial times a Gaussian matches: more nodes converge slowly.
#
# Such clusters are found at the estimate (a scan of h between the modes of
# the observations' log-likelihoods, and the rule against a finer one) and
# integrated by a composite Gauss-Legendre rule on panels that double in
# width away from the mode (in the same standardised variable as the
# Gauss-Hermite nodes, so the value, the gradient through the mode and the
# scale, and the Hessian with nodes held come from the same code), with
# the mode found by the scan. Every other cluster keeps its Gauss-Hermite
# rule, so fits whose quadrature is accurate are unchanged.

# Gauss-Legendre nodes and weights on (-1, 1) (Golub-Welsch).
legendre_nodes <- function(n_points) {
  j <- seq_len(n_points - 1L)
  off <- j / sqrt(4 * j * j - 1)
  J <- matrix(0, n_points, n_points)
  J[cbind(j, j + 1L)] <- off
  J[cbind(j + 1L, j)] <- off
  e <- eigen(J, symmetric = TRUE)
  x <- rev(e$values)
  w <- 2 * rev(e$vectors[1L, ])^2
  list(x = (x - rev(x)) / 2, w = (w + rev(w)) / 2)
}

# A rule for the integral of f(x) over the line (in the form of
# gauss_hermite(): nodes x and log weights) made of n_points-point
# Gauss-Legendre rules on the panels between 0, +-first, +-2 first, ...,
# +-first 2^doublings: fine where the integrand peaks (x = 0 at the mode),
# coarse in the tails where it varies on the scale of the distance.
graded_rule <- function(doublings, n_points = 12L, first = 0.25) {
  g <- legendre_nodes(n_points)
  ends <- c(0, first * 2^(0:doublings))
  a <- ends[-length(ends)]
  b <- ends[-1L]
  x <- as.vector(outer(g$x, (b - a) / 2) + rep((a + b) / 2, each = n_points))
  w <- as.vector(outer(g$w, (b - a) / 2))
  list(x = c(-rev(x), x), log_weight = log(c(rev(w), w)), graded = TRUE,
       doublings = doublings)
}

# The rows of some clusters as a problem of their own, with the clusters
# numbered in the order given and integrated by `rule`.
cluster_subproblem <- function(prob, clusters, rule) {
  rows <- which(prob$group %in% clusters)
  sub <- prob
  sub$parts <- NULL
  sub$y <- prob$y[rows]
  sub$X <- prob$X[rows, , drop = FALSE]
  sub$Z <- prob$Z[rows, , drop = FALSE]
  sub$z <- prob$z[rows]
  sub$group <- match(prob$group[rows], clusters)
  sub$n_groups <- length(clusters)
  if (!is.null(prob$weights)) sub$weights <- prob$weights[rows]
  sub$offset <- lapply(prob$offset, function(o) if (!is.null(o)) o[rows])
  sub$rule <- rule
  sub
}

# The problem with the clusters `hard` integrated by a graded rule (and
# their modes found by a scan) and the others by the problem's own rule.
split_problem <- function(prob, hard, doublings, n_points = 12L, first = 0.25) {
  hard <- sort(unique(hard))
  easy <- setdiff(seq_len(prob$n_groups), hard)
  parts <- list()
  if (length(easy))
    parts$easy <- list(prob = cluster_subproblem(prob, easy, prob$rule), clusters = easy)
  sub <- cluster_subproblem(prob, hard, graded_rule(doublings, n_points, first))
  sub$global_modes <- TRUE
  parts$hard <- list(prob = sub, clusters = hard)
  prob$parts <- parts
  prob$hard <- hard
  prob$doublings <- doublings
  prob
}

# scalar_agq_deviance() of a split problem: the sum over its parts, each
# with a state of its own; the modes, scales and cluster log-likelihoods
# are put back in the order of the clusters.
split_agq_deviance <- function(par, prob, state, gradient, hessian) {
  G <- prob$n_groups
  # (a state made for other parts starts afresh, from the modes it has)
  fits <- identical(names(state$parts), names(prob$parts)) &&
    all(vapply(names(prob$parts), function(nm)
      identical(state$parts[[nm]]$clusters, prob$parts[[nm]]$clusters), TRUE))
  if (!fits) {
    start <- if (length(state$u) == G) state$u
    state$parts <- lapply(prob$parts, function(part) {
      st <- new.env()
      st$clusters <- part$clusters
      if (!is.null(start)) st$u <- start[part$clusters]
      st
    })
  }
  fail <- structure(Inf, gradient = rep(NA_real_, length(par)))
  value <- 0
  grad <- hess <- 0
  u <- scale <- loglik <- numeric(G)
  for (nm in names(prob$parts)) {
    part <- prob$parts[[nm]]
    st <- state$parts[[nm]]
    v <- scalar_agq_deviance(par, part$prob, st, gradient, hessian)
    if (!is.finite(v)) return(fail)
    value <- value + as.numeric(v)
    if (gradient) grad <- grad + attr(v, "gradient")
    if (hessian) hess <- hess + attr(v, "hessian")
    u[part$clusters] <- st$u
    scale[part$clusters] <- st$scale
    loglik[part$clusters] <- st$cluster_loglik
  }
  state$u <- u
  state$scale <- scale
  state$cluster_loglik <- loglik
  if (gradient) attr(value, "gradient") <- grad
  if (hessian) attr(value, "hessian") <- hess
  value
}

# Per cluster, the interval that holds every local maximum of its log joint
# density h(u) = sum of log-likelihoods - u^2 / 2: each observation's
# log-likelihood increases in u up to where its mean equals its response
# and decreases after it, and so does -u^2 / 2 about 0, so h increases
# below the smallest of these points and decreases above the largest.
mode_bracket <- function(prob, eta0, lambda) {
  G <- prob$n_groups
  zl <- prob$z * lambda
  used <- zl != 0 & is.finite(zl)
  if (!is.null(prob$weights)) used <- used & prob$weights > 0
  lo <- hi <- numeric(G)
  if (any(used)) {
    peak <- (prob$desc$link$linkfun(prob$y[used]) - eta0[used]) / zl[used]
    g <- prob$group[used]
    ok <- is.finite(peak)
    peak <- peak[ok]
    g <- g[ok]
    o <- order(g, peak)
    first <- o[!duplicated(g[o])]
    last <- o[!duplicated(g[o], fromLast = TRUE)]
    lo[g[first]] <- pmin(0, peak[first])
    hi[g[last]] <- pmax(0, peak[last])
  }
  list(lo = lo, hi = hi)
}

# h(u) of every cluster at the G x M points U (row g for cluster g).
cluster_log_joint <- function(prob, eta0, zeta, sigma2, lambda, U) {
  M <- ncol(U)
  n <- length(prob$y)
  z_lambda <- prob$z * lambda
  H <- -0.5 * U * U
  for (rows in row_blocks(n, M)) {
    gb <- prob$group[rows]
    eta_b <- eta0[rows] + z_lambda[rows] * U[gb, , drop = FALSE]
    l <- simplex_pointwise(prob$y[rows], eta_b, zeta[rows], prob$desc, derivatives = 0L,
                           loglik = TRUE)$loglik
    dim(l) <- c(length(rows), M)
    if (!is.null(prob$weights)) l <- prob$weights[rows] * l
    sums <- rowsum(l, gb, reorder = FALSE)
    at <- as.integer(rownames(sums))
    H[at, ] <- H[at, ] + sums
  }
  H[is.na(H)] <- -Inf
  H
}

# Points spread over each cluster's bracket of modes, and h there.
mode_scan <- function(prob, eta0, zeta, sigma2, lambda, n_points = 64L) {
  br <- mode_bracket(prob, eta0, lambda)
  U <- br$lo + outer(br$hi - br$lo, (seq_len(n_points) - 1) / (n_points - 1))
  list(U = U, h = cluster_log_joint(prob, eta0, zeta, sigma2, lambda, U), bracket = br)
}

# The checks of a fit scan every cluster, at the cost of a value by a rule
# of this many nodes: fewer points than the scans of the clusters on the
# graded rule (where a missed peak is wrong at every evaluation), enough
# to meet the basin of a higher peak.
check_scan_points <- 24L

# Clusters whose mode (at h_mode) is not the highest point of the scan.
lower_than_scan <- function(scan, h_mode) {
  best <- scan$h[cbind(seq_along(h_mode), max.col(scan$h, ties.method = "first"))]
  is.finite(best) & !(h_mode >= best - 1e-10 * pmax(1, abs(best)))
}

# The highest modes: Newton steps (scalar_modes()) from the highest of the
# points of the scan and the starting values u, so that neither a start in
# the basin of a lower peak nor one where a mean rounds to 0 or 1 (where
# the derivatives are not finite) decides which peak is found.
highest_modes <- function(prob, eta0, zeta, sigma2, lambda, u) {
  scan <- mode_scan(prob, eta0, zeta, sigma2, lambda)
  U <- cbind(scan$U, u)
  H <- cbind(scan$h, cluster_log_joint(prob, eta0, zeta, sigma2, lambda, matrix(u)))
  best <- max.col(H, ties.method = "last")
  scalar_modes(prob, eta0, zeta, sigma2, lambda, U[cbind(seq_along(u), best)])
}

# What the check of a rule needs at the parameters: the linear predictors,
# the dispersions and the standard deviation.
problem_predictors <- function(par, prob) {
  p <- ncol(prob$X)
  q <- ncol(prob$Z)
  eta0 <- drop(prob$X %*% par[seq_len(p)])
  if (!is.null(prob$offset$mean)) eta0 <- eta0 + prob$offset$mean
  zeta <- drop(prob$Z %*% par[p + seq_len(q)])
  if (!is.null(prob$offset$dispersion)) zeta <- zeta + prob$offset$dispersion
  list(eta0 = eta0, zeta = zeta, sigma2 = prob$desc$dispersion_link$linkinv(zeta),
       lambda = par[[p + q + 1L]])
}

# Each cluster's log-likelihood by the problem's rule(s) at par, with the
# modes and scales used (NULL if the evaluation fails).
cluster_logliks <- function(par, prob, state) {
  st <- evaluation_state(state)
  v <- scalar_agq_deviance(par, prob, st, gradient = FALSE)
  if (!is.finite(v)) return(NULL)
  list(loglik = st$cluster_loglik, u = st$u, scale = st$scale)
}

# The number of panel doublings a graded rule needs to reach, from the
# modes u with scales s, 10 beyond both ends of each cluster's bracket
# (past the bracket h falls at least as fast as -u^2 / 2).
graded_doublings <- function(u, s, bracket, first = 0.25) {
  reach <- (pmax(abs(bracket$lo - u), abs(bracket$hi - u)) + 10) / (sqrt(2) * s)
  reach <- max(reach[is.finite(reach)], 8)
  as.integer(min(26, max(5, ceiling(log2(reach / first)))))
}

# The check of a rule at par: per cluster, whether its mode is the highest
# point of h, and the difference between its log-likelihood by the rule
# and by a finer one (`finer`: the same problem with finer rules). Returns
# NULL when an evaluation fails.
quadrature_check <- function(par, prob, finer, state) {
  now <- cluster_logliks(par, prob, state)
  fine <- cluster_logliks(par, finer, state)
  if (is.null(now) || is.null(fine)) return(NULL)
  pr <- problem_predictors(par, prob)
  scan <- mode_scan(prob, pr$eta0, pr$zeta, pr$sigma2, pr$lambda, check_scan_points)
  h_mode <- drop(cluster_log_joint(prob, pr$eta0, pr$zeta, pr$sigma2, pr$lambda,
                                   matrix(now$u)))
  list(loglik = now$loglik, error = abs(now$loglik - fine$loglik),
       not_highest = lower_than_scan(scan, h_mode), u = now$u, scale = now$scale,
       bracket = scan$bracket)
}

# The clusters to integrate by the graded rule: those whose mode is not the
# highest, and then, when the differences between the rules add up to more
# than `trigger`, those with the largest differences until the rest's total
# is below tol / 2.
clusters_to_move <- function(check, easy, tol = 1e-6, trigger = tol) {
  move <- easy[check$not_highest[easy] | !is.finite(check$error[easy])]
  rest <- setdiff(easy, move)
  err <- check$error[rest]
  if (sum(err) > trigger) {
    o <- order(err, decreasing = TRUE)
    left <- sum(err) - cumsum(err[o])
    take <- seq_len(match(TRUE, left < tol / 2))
    move <- c(move, rest[o[take]])
  }
  sort(move)
}

# The same problem with finer rules: Gauss-Hermite with `finer_nodes`
# nodes, graded rules with more points per panel, half the first panel and
# two more doublings.
finer_problem <- function(prob, make_problem, finer_nodes) {
  fine <- make_problem(finer_nodes)
  if (is.null(prob$parts)) return(fine)
  split_problem(fine, prob$hard, prob$doublings + 2L, n_points = 20L, first = 0.125)
}

# The number of panel doublings for graded rules over the clusters `hard`
# at par: from their highest modes and the curvature there.
graded_reach <- function(par, prob, state, hard) {
  pr <- problem_predictors(par, prob)
  u <- if (length(state$u) == prob$n_groups) state$u else numeric(prob$n_groups)
  modes <- highest_modes(prob, pr$eta0, pr$zeta, pr$sigma2, pr$lambda, u)
  br <- mode_bracket(prob, pr$eta0, pr$lambda)
  s <- 1 / sqrt(pmax(modes$curvature, 1e-300))
  graded_doublings(modes$u[hard], s[hard], list(lo = br$lo[hard], hi = br$hi[hard]))
}

# What a fit records of its quadrature: the clusters integrated by a graded
# rule, the estimated error of the log-likelihood (the sum over clusters of
# the differences from the finer rules), and a warning where the rule
# cannot be trusted: with the default rule, an estimated error above 1e-6
# relative; with a rule the user chose, a mode that is not the highest
# peak of its cluster's integrand or an estimated error above 0.01.
quadrature_report <- function(check, prob, default_nodes, n_nodes, level_names, group,
                              loglik) {
  hard <- if (is.null(prob$hard)) integer() else prob$hard
  out <- list(graded_clusters = level_names[hard], hard = hard, doublings = prob$doublings,
              error = NA_real_, warning = NULL)
  if (is.null(check)) return(out)
  out$error <- sum(check$error)
  easy <- setdiff(seq_along(check$error), hard)
  off_peak <- easy[check$not_highest[easy]]
  limit <- if (default_nodes) 1e-6 * max(1, abs(loglik)) else 0.01
  if (!length(off_peak) && is.finite(out$error) && out$error <= limit) return(out)
  worst <- union(off_peak, order(check$error, decreasing = TRUE))
  worst <- worst[check$error[worst] > 1e-3 * max(out$error, 1e-300) | worst %in% off_peak]
  named <- level_names[utils::head(worst, 10L)]
  names_text <- paste0(paste0("'", named, "'", collapse = ", "),
                       if (length(worst) > 10L) sprintf(" and %d more", length(worst) - 10L))
  out$warning <- if (default_nodes)
    sprintf(paste0("the log-likelihood may be inaccurate by about %.2g: the quadrature rules ",
                   "disagree for cluster(s) %s of '%s'"), out$error, names_text, group) else
    sprintf(paste0("%d-node quadrature is not accurate for cluster(s) %s of '%s' (%s); ",
                   "the default nAGQ integrates such clusters by a finer rule"),
            n_nodes, names_text, group,
            if (length(off_peak)) "their integrand has a higher peak than the conditional mode"
            else sprintf("estimated error of the log-likelihood %.2g", out$error))
  out
}
