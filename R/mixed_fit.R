# The mixed-model workhorse on matrices: scaling of the designs, the
# layout of the variance parameters, the choice of quadrature rule and the
# fit itself. The optimisers it calls are in mixed_optimise.R.

#' @rdname simplex_mixed
#' @order 2
#' @param X,Z Design matrices of the fixed mean and dispersion effects.
#' @param y Response vector in (0, 1).
#' @param random A list with one entry per random-effect term: `factor`
#'   (the grouping factor), `design` (its model matrix, one column per
#'   effect) and `group` (a name).
#' @export
simplex_mixed_fit <- function(X, y, Z, random, weights = NULL, offset = NULL,
                              link = "logit", dispersion_link = "log", nAGQ = NULL,
                              start = NULL, control = simplex_mixed_control()) {
  control <- as_mixed_control(control)
  X <- as.matrix(X)
  Z <- as.matrix(Z)
  n <- length(y)
  p <- ncol(X)
  q <- ncol(Z)
  weights <- check_weights(weights, n)
  if (!is.null(weights) && all(weights == 1)) weights <- NULL
  offset <- check_offset(offset, n)
  offset <- list(mean = nonzero_or_null(offset$mean),
                 dispersion = nonzero_or_null(offset$dispersion))
  mean_link <- simplex_link(link, "mean")
  disp_link <- simplex_link(dispersion_link, "dispersion")
  # levels without rows carry no information and would misalign the sums
  # over the levels
  random <- lapply(random, function(r) { r$factor <- droplevels(as.factor(r$factor)); r })
  scalar <- length(random) == 1L && ncol(random[[1L]]$design) == 1L
  if (!is.null(nAGQ) && (!is.numeric(nAGQ) || length(nAGQ) != 1L || is.na(nAGQ) || nAGQ < 1 || nAGQ > 50 ||
      nAGQ != round(nAGQ)))
    stop("'nAGQ' must be a whole number between 1 and 50", call. = FALSE)
  if (!is.null(nAGQ)) nAGQ <- as.integer(nAGQ)
  if (!scalar && !is.null(nAGQ) && nAGQ > 1L)
    stop("adaptive quadrature (nAGQ > 1) needs a single scalar random effect; ",
         "use nAGQ = 1 (Laplace) for vector-valued or several random effects", call. = FALSE)
  used <- if (is.null(weights)) y else y[weights > 0]
  if (length(used) && all(used == used[1L]))
    stop(sprintf("every response is the same value (%s): a simplex model needs responses that vary",
                 format(used[1L])), call. = FALSE)
  mean_names <- colnames(X)
  if (is.null(mean_names)) mean_names <- paste0("x", seq_len(p))
  disp_names <- colnames(Z)
  if (is.null(disp_names)) disp_names <- paste0("z", seq_len(q))
  theta_names <- unlist(lapply(random, theta_labels))
  n_theta <- length(theta_names)

  # Exact rescaling by powers of two of badly scaled columns, of the fixed
  # designs and of the random-effect designs: the fit runs on the rescaled
  # columns and everything is transformed back at the end.
  scaled <- rescale_mixed_designs(X, Z, random)
  X <- scaled$X
  Z <- scaled$Z
  random <- scaled$random
  par_scales <- scaled$par_scales

  # Starting values: the fit without random effects, and standard
  # deviations from the spread of cluster means of the link-scale residuals.
  base <- simplex_reg_fit(X, y, Z, weights = weights, offset = offset, link = mean_link,
                          dispersion_link = disp_link)
  theta0 <- unlist(lapply(random, function(r) {
    resid <- mean_link$linkfun(y) - base$linear.predictors$mean
    spread <- stats::sd(tapply(resid, r$factor, mean))
    start_sd <- if (is.finite(spread) && spread > 0.05) spread else 0.1
    k <- ncol(r$design)
    L <- diag(start_sd, k) / pmax(apply(abs(r$design), 2L, max), 1e-300)
    L[lower.tri(L, diag = TRUE)]
  }))
  par0 <- c(base$coefficients$mean, base$coefficients$dispersion, theta0)
  if (!is.null(start)) {
    if (!is.list(start)) stop("'start' must be a list with entries mean, dispersion, theta",
                              call. = FALSE)
    unknown <- setdiff(names(start), c("mean", "dispersion", "theta"))
    if (length(unknown) || (length(start) && is.null(names(start))))
      stop("'start' must be a list with entries mean, dispersion, theta", call. = FALSE)
    lens <- c(mean = p, dispersion = q, theta = n_theta)
    offs <- c(mean = 0, dispersion = p, theta = p + q)
    for (part in names(start)) {
      v <- start[[part]]
      if (!is.numeric(v) || length(v) != lens[[part]] || anyNA(v) || any(!is.finite(v)))
        stop(sprintf("start$%s must have %d finite values", part, lens[[part]]), call. = FALSE)
      at <- offs[[part]] + seq_len(lens[[part]])
      par0[at] <- v * par_scales[at]
    }
  }
  lower <- c(rep(-Inf, p + q), unlist(lapply(random, theta_lower)))
  par0 <- pmax(par0, lower)

  state <- new.env()
  curvature <- NULL
  if (scalar) {
    r <- random[[1L]]
    make_problem <- function(K) mixed_problem(y, X, Z, drop(r$design), as.integer(r$factor),
                                              weights, offset, mean_link, disp_link, K)
    # The Laplace fit first; quadrature then starts from its estimate.
    prob <- make_problem(1L)
    objective <- function(par, state, gradient = TRUE, hessian = FALSE)
      scalar_agq_deviance(par, prob, state, gradient, hessian)
    # (to 1e-4: the steps that follow move the estimate further than that)
    opt <- newton_minimise(par0, objective, state, lower, tol = 1e-4)
    if (!opt$converged)
      opt <- minimise_deviance(opt$par, objective, state, lower, control)
    moved <- leave_boundary(opt, objective, state, lower, random, p + q, control)
    if (!is.null(moved$moved)) {
      again <- minimise_deviance(moved$par, objective, state, lower, control)
      opt$par <- again$par
      opt$iterations <- opt$iterations + again$iterations
    }
    default_nodes <- is.null(nAGQ)
    hard <- integer()
    if (default_nodes) {
      chosen <- choose_nodes(opt$par, make_problem, state)
      nAGQ <- chosen$nodes
      hard <- chosen$hard
    }
    # The quadrature objective, with the clusters `hard` integrated by a
    # graded rule reaching far enough from their modes at `at`.
    use_quadrature <- function(hard, at) {
      prob <<- make_problem(nAGQ)
      # the Hessian of the Newton steps and of the covariance: that of a
      # finer rule (see fixed_node_hessian() and covariance_nodes())
      finer <- make_problem(covariance_nodes(nAGQ))
      objective <<- function(par, state, gradient = TRUE, hessian = FALSE)
        scalar_agq_deviance(par, prob, state, gradient, hessian)
      curvature <<- function(par, state) {
        st <- evaluation_state(state)
        attr(scalar_agq_deviance(par, finer, st, gradient = FALSE, hessian = TRUE), "hessian")
      }
      if (length(hard)) {
        prob <<- split_problem(prob, hard, graded_reach(at, prob, state, hard))
        # Clusters with such sharp peaks make the Hessian with nodes held
        # fixed the small difference of two large terms (the posterior mean
        # of the conditional curvature and the posterior variance of the
        # conditional score), which it does not resolve: the Hessian comes
        # from differences of the exact gradient instead.
        curvature <<- NULL
      }
    }
    if (nAGQ > 1L) use_quadrature(hard, opt$par)
  } else {
    if (is.null(nAGQ)) nAGQ <- 1L
    prob <- laplace_problem(y, X, Z, random, weights, offset, mean_link, disp_link)
    objective <- function(par, state, gradient = TRUE, hessian = FALSE)
      laplace_deviance(par, prob, state, gradient, hessian)
    opt <- minimise_deviance(par0, objective, state, lower, control)
  }
  gradient_at <- function(pp) {
    st <- evaluation_state(state)
    g <- attr(objective(pp, st, gradient = TRUE), "gradient")
    # (a failed evaluation has none: its column of the Hessian is unknown)
    if (is.null(g)) rep(NA_real_, length(pp)) else g
  }
  # Newton steps from par to the estimate (with the objective and curvature
  # in force when called)
  polish <- function(par)
    polish_estimate(par, objective, gradient_at, state, lower, control,
                    central = seq_along(par0) > p + q, curvature = curvature)
  # the optimiser run again from par, its iterations added to opt's
  optimise_again <- function(par) {
    again <- minimise_deviance(par, objective, state, lower, control)
    opt$iterations <<- opt$iterations + again$iterations
    opt$message <<- again$message
    again
  }
  # Newton steps finish the optimisation (for quadrature, from the Laplace
  # estimate); should they stall, the optimiser runs again first.
  polished <- polish(opt$par)
  if (!polished$converged) {
    again <- optimise_again(polished$par)
    opt$convergence <- again$convergence
    polished <- polish(again$par)
  }
  # A variance parameter at zero has a vanishing gradient there whether or
  # not the likelihood rises off the boundary: try the directions into the
  # parameter space and continue from the best point inside if it is better.
  for (attempt in 1:3) {
    moved <- leave_boundary(list(par = polished$par), objective, state, lower, random, p + q,
                            control)
    if (is.null(moved$moved)) break
    polished <- polish(optimise_again(moved$par)$par)
  }
  # The rule checked at the estimate against a finer one, cluster by
  # cluster (see R/mixed_quadrature_check.R): with the default rule,
  # clusters it does not integrate to its accuracy are moved to a graded
  # rule and the estimate is found again; what remains is reported.
  quadrature <- NULL
  if (scalar && nAGQ > 1L) {
    for (round in 1:3) {
      check <- quadrature_check(polished$par, prob,
                                finer_problem(prob, make_problem, next_rule(nAGQ)), state)
      if (is.null(check) || !default_nodes || round == 3L) break
      # (the rule was chosen by the agreement of the whole log-likelihood
      # to 1e-6 at the Laplace estimate; here ten times that, summed over
      # clusters without cancellation, is what a rule fit for the data
      # does not reach)
      move <- clusters_to_move(check, setdiff(seq_len(prob$n_groups), prob$hard),
                               trigger = 1e-5)
      if (!length(move)) break
      use_quadrature(c(prob$hard, move), polished$par)
      polished <- polish(polished$par)
      if (!polished$converged) polished <- polish(optimise_again(polished$par)$par)
    }
    quadrature <- quadrature_report(check, prob, default_nodes, nAGQ,
                                    levels(random[[1L]]$factor), random[[1L]]$group,
                                    -0.5 * as.numeric(polished$value))
  }
  par <- polished$par
  at_bound <- polished$at_bound
  final_state <- new.env()
  final_state$u <- state$u
  if (scalar) {
    # the Newton steps end with the value, gradient and modes at the estimate
    final_state$scale <- state$scale
    value <- polished$value
  } else {
    value <- objective(par, final_state, gradient = TRUE)
  }
  grad <- attr(value, "gradient")
  hess <- polished$hessian / 2
  attr(hess, "at") <- NULL
  vcov <- mixed_vcov(hess, at_bound)

  theta <- par[p + q + seq_len(n_theta)]
  modes <- conditional_modes(prob, par, final_state, scalar, random)
  beta <- par[seq_len(p)]
  gamma <- par[p + seq_len(q)]
  eta_fixed <- drop(X %*% beta)
  if (!is.null(offset$mean)) eta_fixed <- eta_fixed + offset$mean
  zeta <- drop(Z %*% gamma)
  if (!is.null(offset$dispersion)) zeta <- zeta + offset$dispersion
  eta <- eta_fixed + modes$re_eta
  relative_grad <- max(abs(grad[!at_bound]), 0) / max(1, abs(value))
  converged <- polished$converged && is.finite(value)
  message <- if (!converged) paste0("Newton steps did not settle at the optimum",
                                    if (!is.null(opt$message)) paste0(" (nlminb: ", opt$message, ")"))

  # back to the columns as given
  par <- par / par_scales
  grad <- grad * par_scales
  hess <- rescale_matrix(hess, 1 / par_scales)
  vcov <- rescale_matrix(vcov, par_scales)
  random <- scaled$original
  modes$ranef <- unscale_ranef(modes$ranef, random, scaled$random_scales)
  all_names <- c(mean_names, paste0("(dispersion)_", disp_names), theta_names)
  names(par) <- all_names
  dimnames(hess) <- dimnames(vcov) <- list(all_names, all_names)
  beta <- stats::setNames(par[seq_len(p)], mean_names)
  gamma <- stats::setNames(par[p + seq_len(q)], disp_names)
  theta <- par[p + q + seq_len(n_theta)]
  theta_at_bound <- at_bound[p + q + seq_len(n_theta)]

  fit <- list(coefficients = list(mean = beta, dispersion = gamma),
       theta = theta, par = par, loglik = -0.5 * as.numeric(value),
       deviance = as.numeric(value), gradient = stats::setNames(unname(grad), all_names),
       vcov = vcov, hessian = hess, random = random, ranef = modes$ranef,
       covariances = term_covariances(random, theta),
       fitted.values = mean_link$linkinv(eta), sigma2 = disp_link$linkinv(zeta),
       linear.predictors = list(mean = eta, mean_fixed = eta_fixed, dispersion = zeta),
       nAGQ = nAGQ, method = if (scalar && nAGQ > 1L) "adaptive Gauss-Hermite quadrature"
                            else "Laplace approximation",
       converged = converged, convergence_message = message,
       iterations = opt$iterations, relative_gradient = relative_grad,
       n = n, nobs = if (is.null(weights)) n else sum(weights > 0),
       df = length(par), weights = weights, offset = offset,
       link = list(mean = mean_link, dispersion = disp_link),
       theta_at_bound = theta_at_bound, singular_tol = control$singular_tol,
       quadrature = quadrature)
  flags <- singular_terms(random, theta, control$singular_tol)
  fit$singular <- any(flags)
  fit$singular_terms <- names(flags)[flags]
  fit$degenerate <- degenerate_reasons(fit)
  fit
}

# Rescaled copies of the designs (see column_scales()) and the scales of
# all parameters: a random-effect column divided by s multiplies its
# effects, and so its row of the Cholesky factor, by s.
rescale_mixed_designs <- function(X, Z, random) {
  sx <- column_scales(X)
  sz <- column_scales(Z)
  if (any(sx != 1)) X <- sweep(X, 2L, sx, "/")
  if (any(sz != 1)) Z <- sweep(Z, 2L, sz, "/")
  original <- random
  random_scales <- lapply(random, function(r) column_scales(r$design))
  theta_scales <- numeric()
  for (k in seq_along(random)) {
    s <- random_scales[[k]]
    if (any(s != 1)) random[[k]]$design <- sweep(random[[k]]$design, 2L, s, "/")
    idx <- which(lower.tri(diag(length(s)), diag = TRUE), arr.ind = TRUE)
    theta_scales <- c(theta_scales, s[idx[, 1L]])
  }
  list(X = X, Z = Z, random = random, original = original, random_scales = random_scales,
       par_scales = c(sx, sz, theta_scales))
}

# Conditional modes and their covariances on the columns as given.
unscale_ranef <- function(ranef, random, random_scales) {
  for (k in seq_along(random)) {
    s <- random_scales[[k]]
    if (all(s == 1)) next
    g <- random[[k]]$group
    re <- ranef[[g]]
    pv <- attr(re, "postVar")
    for (j in seq_along(s)) re[[j]] <- re[[j]] / s[j]
    if (!is.null(pv)) attr(re, "postVar") <- pv / as.vector(outer(s, s))
    ranef[[g]] <- re
  }
  ranef
}

# The covariance of the estimates: the inverse of the curvature of the
# deviance / 2 over the parameters not held at a bound; NA where that
# curvature is not positive definite (no NaN standard errors).
mixed_vcov <- function(hess, at_bound) {
  k <- nrow(hess)
  V <- matrix(NA_real_, k, k)
  free <- !at_bound
  if (!any(free)) return(V)
  Hf <- hess[free, free, drop = FALSE]
  ch <- tryCatch(chol(Hf), error = function(e) NULL)
  if (!is.null(ch)) {
    V[free, free] <- chol2inv(ch)
  } else {
    Vf <- tryCatch(solve(Hf), error = function(e) NULL)
    if (!is.null(Vf)) {
      ok <- is.finite(diag(Vf)) & diag(Vf) > 0
      Vf[!ok, ] <- NA_real_
      Vf[, !ok] <- NA_real_
      V[free, free] <- Vf
    }
  }
  V
}

# When a diagonal entry of a Cholesky factor (a standard deviation) ends at
# zero, its gradient vanishes by symmetry whether or not the likelihood rises
# off the boundary. The deviance is compared along that direction (the
# column of the factor set to a multiple of the unit vector) at a few
# distances, from a curvature-sized step to a unit standard deviation on the
# linear-predictor scale; returns the best point inside, if it is better.
leave_boundary <- function(opt, objective, state, lower, random, n_fixed, control) {
  opt$moved <- NULL
  if (!control$check_boundary) return(opt)
  par <- opt$par
  diag_at <- which(is.finite(lower) & par <= lower)
  if (!length(diag_at)) return(opt)
  value <- as.numeric(objective(par, state, gradient = FALSE))
  if (!is.finite(value)) return(opt)
  # the rows of each diagonal entry's column in the parameter vector
  layout <- theta_layout(random, n_fixed)
  best <- value
  best_par <- NULL
  for (j in diag_at) {
    entry <- layout[layout$index == j, ]
    column <- layout$index[layout$term == entry$term & layout$col == entry$col]
    reach <- max(abs(random[[entry$term]]$design[, entry$row]))
    for (step in c(1e-3, 0.01, 0.05, 0.2, 0.5, 1)) {
      cand <- par
      cand[column] <- 0
      cand[j] <- step / max(reach, 1e-300)
      st <- evaluation_state(state, slope = FALSE)
      v <- as.numeric(objective(cand, st, gradient = FALSE))
      if (is.finite(v) && v < best - 1e-9 * max(1, abs(value))) {
        best <- v
        best_par <- cand
      }
    }
  }
  if (!is.null(best_par)) {
    opt$par <- best_par
    opt$moved <- TRUE
  }
  opt
}

# Where each variance parameter sits: its index in the parameter vector, its
# term, and its row and column in the term's Cholesky factor.
theta_layout <- function(random, n_fixed) {
  at <- n_fixed
  do.call(rbind, lapply(seq_along(random), function(k) {
    q <- ncol(random[[k]]$design)
    idx <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)
    out <- data.frame(index = at + seq_len(nrow(idx)), term = k, row = idx[, 1L],
                      col = idx[, 2L])
    at <<- at + nrow(idx)
    out
  }))
}

# Names of the variance parameters of one term: group.column for the
# diagonal of the Cholesky factor, group.column2.column1 below it.
theta_labels <- function(r) {
  cols <- colnames(r$design)
  k <- length(cols)
  idx <- which(lower.tri(diag(k), diag = TRUE), arr.ind = TRUE)
  ifelse(idx[, 1L] == idx[, 2L], paste(r$group, cols[idx[, 1L]], sep = "."),
         paste(r$group, cols[idx[, 1L]], cols[idx[, 2L]], sep = "."))
}

theta_lower <- function(r) {
  k <- ncol(r$design)
  idx <- which(lower.tri(diag(k), diag = TRUE), arr.ind = TRUE)
  ifelse(idx[, 1L] == idx[, 2L], 0, -Inf)
}

# The covariance matrix of each term from its Cholesky factor.
term_covariances <- function(random, theta) {
  out <- list()
  at <- 0L
  for (r in random) {
    k <- ncol(r$design)
    m <- k * (k + 1L) / 2L
    L <- matrix(0, k, k)
    L[lower.tri(L, diag = TRUE)] <- theta[at + seq_len(m)]
    at <- at + m
    S <- tcrossprod(L)
    dimnames(S) <- list(colnames(r$design), colnames(r$design))
    out[[length(out) + 1L]] <- S
  }
  names(out) <- vapply(random, `[[`, "", "group")
  out
}

# Conditional modes of the random effects (on the scale of b) with their
# conditional variances, and each row's random part of the linear
# predictor.
conditional_modes <- function(prob, par, state, scalar, random) {
  if (scalar) {
    r <- random[[1L]]
    lambda <- par[[length(par)]]
    b <- lambda * state$u
    cond_var <- (lambda * state$scale)^2
    re <- data.frame(b, row.names = levels(r$factor))
    names(re) <- colnames(r$design)
    attr(re, "postVar") <- array(cond_var, c(1L, 1L, length(b)))
    ranef <- list(re)
    names(ranef) <- r$group
    return(list(ranef = ranef, re_eta = drop(r$design) * b[as.integer(r$factor)]))
  }
  laplace_modes(prob, par, state, random)
}

# The default number of quadrature nodes: the first of a sequence of rules
# whose log-likelihood at the Laplace estimate agrees with the next rule's
# to 1e-6; and the clusters that no Gauss-Hermite rule integrates (see
# R/mixed_quadrature_check.R): those whose conditional mode is not the
# highest point of their integrand, left out of the comparison, and, when
# no two rules agree, those with the largest differences between the last
# two rules. Returns the number of nodes and those clusters.
choose_nodes <- function(par, make_problem, state, candidates = c(5L, 7L, 9L, 11L, 15L,
                                                                  21L, 31L, 41L, 50L),
                         tol = 1e-6) {
  values <- list()
  hard <- NULL
  easy <- NULL
  agree <- function(i, easy) {
    a <- sum(values[[i - 1L]][easy])
    b <- sum(values[[i]][easy])
    is.finite(b) && abs(b - a) < tol
  }
  for (i in seq_along(candidates)) {
    K <- candidates[i]
    prob <- make_problem(K)
    st <- evaluation_state(state)
    value <- scalar_agq_deviance(par, prob, st, gradient = FALSE)
    values[[i]] <- if (is.finite(value)) st$cluster_loglik else rep(NA_real_, prob$n_groups)
    if (is.null(hard) && is.finite(value)) {
      pr <- problem_predictors(par, prob)
      scan <- mode_scan(prob, pr$eta0, pr$zeta, pr$sigma2, pr$lambda, check_scan_points)
      h_mode <- drop(cluster_log_joint(prob, pr$eta0, pr$zeta, pr$sigma2, pr$lambda,
                                       matrix(st$u)))
      hard <- which(lower_than_scan(scan, h_mode))
      easy <- setdiff(seq_len(prob$n_groups), hard)
    }
    if (i > 1L && !is.null(easy) && agree(i, easy))
      return(list(nodes = candidates[i - 1L], hard = hard))
  }
  if (is.null(easy)) return(list(nodes = K, hard = integer()))
  last <- length(candidates)
  check <- list(error = abs(values[[last]] - values[[last - 1L]]),
                not_highest = seq_along(values[[last]]) %in% hard)
  hard <- sort(union(hard, clusters_to_move(check, easy, tol)))
  easy <- setdiff(easy, hard)
  for (i in seq_along(candidates)[-1L])
    if (agree(i, easy)) return(list(nodes = candidates[i - 1L], hard = hard))
  list(nodes = K, hard = hard)
}

# The rule a fitted rule is checked against: the next of the default rules
# (or 40% more nodes beyond them).
next_rule <- function(n_nodes, rules = c(5L, 7L, 9L, 11L, 15L, 21L, 31L, 41L, 50L)) {
  at <- match(TRUE, rules > n_nodes)
  if (is.na(at)) as.integer(ceiling(1.4 * n_nodes)) else rules[at]
}

# The rule whose Hessian gives the covariance of a fit by quadrature with
# n_nodes nodes: two steps further along the sequence of default rules.
# Its posterior covariance of the scores integrates a function with more
# structure than the likelihood itself, so it needs more nodes than the
# log-likelihood for the same accuracy (on small and large clusters, two
# steps bring the standard errors to within about 1e-5 of their limit).
covariance_nodes <- function(n_nodes, rules = c(5L, 7L, 9L, 11L, 15L, 21L, 31L, 41L, 50L)) {
  at <- match(TRUE, rules >= n_nodes)
  if (is.na(at)) return(max(rules))
  rules[min(length(rules), at + 2L)]
}

# The deviance of a fitted model's data as a function of all parameters
# (with its gradient as an attribute), by quadrature with nAGQ nodes for a
# scalar random effect and by the Laplace approximation otherwise.
mixed_objective_of <- function(fit, nAGQ = fit$nAGQ) {
  X <- fit$x$mean
  Z <- fit$x$dispersion
  random <- fit$random
  if (length(random) == 1L && ncol(random[[1L]]$design) == 1L) {
    prob <- fitted_quadrature_problem(fit, nAGQ)
    function(par, gradient = TRUE) scalar_agq_deviance(par, prob, new.env(), gradient)
  } else {
    prob <- laplace_problem(fit$y, X, Z, random, fit$weights, fit$offset, fit$link$mean,
                            fit$link$dispersion)
    function(par, gradient = TRUE) laplace_deviance(par, prob, new.env(), gradient)
  }
}

# The quadrature problem of a fit of a scalar random effect with nAGQ
# nodes, with the clusters the fit integrated by a graded rule integrated
# so again (with more than one node).
fitted_quadrature_problem <- function(fit, nAGQ = fit$nAGQ) {
  r <- fit$random[[1L]]
  prob <- mixed_problem(fit$y, fit$x$mean, fit$x$dispersion, drop(r$design),
                        as.integer(r$factor), fit$weights, fit$offset, fit$link$mean,
                        fit$link$dispersion, as.integer(nAGQ))
  hard <- fit$quadrature$hard
  if (length(hard) && nAGQ > 1L) prob <- split_problem(prob, hard, fit$quadrature$doublings)
  prob
}
