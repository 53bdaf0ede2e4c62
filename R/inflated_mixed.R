# Zero- and one-inflated simplex mixed models. With random effects that are
# independent between the three parts, the likelihood factorises as the
# inflated plain model's does: the boundary indicator on every row, which
# boundary on the boundary rows, the simplex law on the interior rows, each
# with its own fixed and random effects. So the front end builds one model
# frame, splits the rows, and fits each part by its own workhorse:
# lme4::glmer() for a binary part with random effects (glm.fit() through
# binary_part_fit() without), simplex_mixed_fit() for the interior. The
# object holds the three fits; R/inflated_mixed_methods.R combines them.

# glmer() finds the weights and offsets of a binary part as columns of its
# data frame.
utils::globalVariables(c(".weights", ".offset"))

# The front end behind simplex_mixed(..., inflation = ). `cl` is the user's
# call and `env` the frame it was made in.
simplex_inflated_mixed <- function(cl, env, formula, inflation, link, dispersion_link,
                                   zoi_link, coi_link, nAGQ, start, control, model) {
  mean_link <- simplex_link(link, "mean")
  disp_link <- simplex_link(dispersion_link, "dispersion")
  links <- list(mean = mean_link, dispersion = disp_link,
                zoi = binary_link(zoi_link, "zoi_link"), coi = binary_link(coi_link, "coi_link"))
  nodes <- inflated_nodes(nAGQ)
  frame <- simplex_frame(cl, env, formula, "inflated_mixed", inflation = inflation)
  Y <- frame$y
  designs <- frame$x
  weights <- frame$weights
  offsets <- frame$offsets
  random <- frame$random

  fit <- simplex_inflated_mixed_fit(designs, Y, random, weights, offsets, links, nodes,
                                    start, control)

  # The interior part as a "simplex_mixed" fit of its own rows, which its
  # methods can work with on their own.
  inside <- which(fit$boundary == 0L)
  inner <- stamp_fit(fit$interior, interior_frame(frame, inside),
                     interior_call(cl, frame$formula), "simplex_mixed", model = model,
                     x = TRUE, y = TRUE)
  fit$interior <- inner

  row_names <- rownames(frame$model)
  for (v in c("fitted.values", "mu", "sigma2", "zoi", "coi")) names(fit[[v]]) <- row_names
  fit <- stamp_fit(fit, frame, cl, "simplex_inflated_mixed", model = model, x = TRUE, y = TRUE)
  if (!fit$converged)
    warning("the fit did not converge: ", fit$convergence_message, call. = FALSE)
  if (isTRUE(inner$singular))
    warning("boundary (singular) fit of the simplex part: the random-effect covariance of ",
            paste0("'", inner$singular_terms, "'", collapse = ", "),
            " is singular; see help('is_singular')", call. = FALSE)
  if (length(inner$degenerate))
    warning("degenerate fit of the simplex part: ", paste(inner$degenerate, collapse = "; "),
            call. = FALSE)
  if (!is.null(inner$quadrature$warning))
    warning("simplex part: ", inner$quadrature$warning, call. = FALSE)
  fit
}

# nAGQ of simplex_mixed() with inflation: NULL (each part chooses), one
# number for every part with random effects, or a named vector with
# entries among mean, zoi and coi (the others choose).
inflated_nodes <- function(nAGQ) {
  out <- list(mean = NULL, zoi = NULL, coi = NULL)
  if (is.null(nAGQ)) return(out)
  if (is.list(nAGQ)) nAGQ <- unlist(nAGQ)
  ok <- is.numeric(nAGQ) && length(nAGQ) && !anyNA(nAGQ) && all(nAGQ >= 1) &&
    all(nAGQ <= 50) && all(nAGQ == round(nAGQ))
  if (!ok) stop("'nAGQ' must be whole numbers between 1 and 50", call. = FALSE)
  if (is.null(names(nAGQ))) {
    if (length(nAGQ) != 1L)
      stop("'nAGQ' must be one number or a vector named by part (mean, zoi, coi)",
           call. = FALSE)
    return(list(mean = as.integer(nAGQ), zoi = as.integer(nAGQ), coi = as.integer(nAGQ)))
  }
  bad <- setdiff(names(nAGQ), names(out))
  if (length(bad))
    stop("'nAGQ' names parts mean, zoi and coi, not ", paste(bad, collapse = ", "),
         call. = FALSE)
  for (part in names(nAGQ)) out[part] <- list(as.integer(nAGQ[[part]]))
  out
}

# Random-effect terms restricted to some rows: the grouping factor loses
# the levels that have no row there, and remembers those of all rows
# (levels of the data without rows in a part have random effects at zero
# in that part, their conditional mode).
random_terms_on <- function(random, rows) {
  lapply(random, function(r) {
    r$all_levels <- levels(r$factor)
    r$factor <- droplevels(r$factor[rows])
    r$design <- r$design[rows, , drop = FALSE]
    r
  })
}

# The workhorse: design matrices (list by part) of all rows, the response
# in [0, 1], random-effect terms by part on all rows, weights, offsets and
# links by part, nodes by part; the three fits and their combination out.
simplex_inflated_mixed_fit <- function(designs, y, random, weights, offsets, links,
                                       nodes = inflated_nodes(NULL), start = NULL,
                                       control = list()) {
  n <- length(y)
  boundary <- as.integer(y == 0 | y == 1)
  positive <- if (is.null(weights)) rep(TRUE, n) else weights > 0
  if (!any(boundary == 1L & positive))
    stop("no response is exactly 0 or 1; fit without 'inflation'", call. = FALSE)
  zeros <- any(y == 0 & positive)
  ones <- any(y == 1 & positive)
  kind <- if (zeros && ones) "zero-one" else if (zeros) "zero" else "one"
  sub_offset <- function(o, rows) if (is.null(o)) NULL else o[rows]
  all_rows <- seq_len(n)
  on_boundary <- which(boundary == 1L)
  inside <- which(boundary == 0L)

  parts <- list()
  parts$zoi <- binary_mixed_part_fit(designs$zoi, boundary, random_terms_on(random$zoi, all_rows),
                                     weights, offsets$zoi, links$zoi, "zoi", nodes$zoi)
  if (kind == "zero-one")
    parts$coi <- binary_mixed_part_fit(designs$coi[on_boundary, , drop = FALSE],
                                       as.integer(y[on_boundary] == 1),
                                       random_terms_on(random$coi, on_boundary),
                                       weights[on_boundary], sub_offset(offsets$coi, on_boundary),
                                       links$coi, "coi", nodes$coi)
  mean_random <- random_terms_on(random$mean, inside)
  interior <- tryCatch(
    simplex_mixed_fit(designs$mean[inside, , drop = FALSE], y[inside],
                      designs$dispersion[inside, , drop = FALSE], mean_random,
                      weights = weights[inside],
                      offset = list(mean = sub_offset(offsets$mean, inside),
                                    dispersion = sub_offset(offsets$dispersion, inside)),
                      link = links$mean, dispersion_link = links$dispersion,
                      nAGQ = nodes$mean, start = start, control = control),
    error = function(e) stop("simplex part (the rows inside (0, 1)): ", conditionMessage(e),
                             call. = FALSE))
  interior$random <- mean_random
  parts$mean <- list(coefficients = interior$coefficients$mean, theta = interior$theta,
                     random = mean_random, ranef = interior$ranef,
                     covariances = interior$covariances)

  # Predictors of every part at every row, random effects at their modes
  # (zero for a level without rows in a part).
  lp <- function(M, b, o) { e <- drop(M %*% b); if (is.null(o)) e else e + o }
  eta_fixed <- lp(designs$mean, interior$coefficients$mean, offsets$mean)
  eta <- eta_fixed + random_part_rows(random$mean, parts$mean$ranef)
  zeta <- lp(designs$dispersion, interior$coefficients$dispersion, offsets$dispersion)
  zoi_fixed <- lp(designs$zoi, parts$zoi$coefficients, offsets$zoi)
  zoi_eta <- zoi_fixed + random_part_rows(random$zoi, parts$zoi$ranef)
  if (kind == "zero-one") {
    coi_fixed <- lp(designs$coi, parts$coi$coefficients, offsets$coi)
    coi_eta <- coi_fixed + random_part_rows(random$coi, parts$coi$ranef)
    coi <- links$coi$linkinv(coi_eta)
  } else {
    coi_fixed <- coi_eta <- rep(if (kind == "one") Inf else -Inf, n)
    coi <- rep(if (kind == "one") 1 else 0, n)
  }
  mu <- links$mean$linkinv(eta)
  sigma2 <- links$dispersion$linkinv(zeta)
  zoi <- links$zoi$linkinv(zoi_eta)

  blocks <- list(mean = interior$coefficients$mean,
                 dispersion = interior$coefficients$dispersion,
                 zoi = parts$zoi$coefficients,
                 coi = if (kind == "zero-one") parts$coi$coefficients else numeric(0))
  fixed <- prefixed_blocks(blocks)
  varpar <- prefixed_blocks(list(mean = interior$theta, zoi = parts$zoi$theta,
                                 coi = if (kind == "zero-one") parts$coi$theta))
  # Covariance of all parameters: fixed effects of every part, then the
  # variance parameters of every part; zero between parts.
  p <- length(interior$coefficients$mean) + length(interior$coefficients$dispersion)
  k_mean <- length(interior$theta)
  part_vcov <- list(
    mean = list(fixed = seq_len(p), theta = p + seq_len(k_mean), V = interior$vcov),
    zoi = parts$zoi$vcov_index, coi = if (kind == "zero-one") parts$coi$vcov_index)
  all_names <- c(names(fixed), names(varpar))
  vc <- matrix(0, length(all_names), length(all_names), dimnames = list(all_names, all_names))
  at_fixed <- 0L
  at_theta <- length(fixed)
  for (part in c("mean", "zoi", "coi")) {
    b <- part_vcov[[part]]
    if (is.null(b)) next
    idx <- c(at_fixed + seq_along(b$fixed), at_theta + seq_along(b$theta))
    vc[idx, idx] <- b$V[c(b$fixed, b$theta), c(b$fixed, b$theta)]
    at_fixed <- at_fixed + length(b$fixed)
    at_theta <- at_theta + length(b$theta)
  }

  binary <- parts[intersect(c("zoi", "coi"), names(parts))]
  converged <- interior$converged && all(vapply(binary, `[[`, logical(1), "converged"))
  message <- c(if (!interior$converged) paste("simplex part:", interior$convergence_message),
               unlist(lapply(names(binary), function(part)
                 if (!binary[[part]]$converged)
                   paste0(part, " part: ", binary[[part]]$convergence_message))))
  loglik_parts <- c(simplex = interior$loglik, zoi = parts$zoi$loglik,
                    coi = if (kind == "zero-one") parts$coi$loglik else 0)
  list(coefficients = blocks, fixed = fixed, varpar = varpar, vcov = vc,
       loglik = sum(loglik_parts), loglik_parts = loglik_parts,
       fitted.values = zoi * coi + (1 - zoi) * mu,
       mu = mu, sigma2 = sigma2, zoi = zoi, coi = coi,
       linear.predictors = list(mean = eta, mean_fixed = eta_fixed, dispersion = zeta,
                                zoi = zoi_eta, zoi_fixed = zoi_fixed,
                                coi = coi_eta, coi_fixed = coi_fixed),
       boundary = boundary, kind = kind, random = random, interior = interior,
       zoi_part = parts$zoi, coi_part = parts$coi,
       nAGQ = c(mean = interior$nAGQ, zoi = parts$zoi$nAGQ,
                coi = if (kind == "zero-one") parts$coi$nAGQ else NA_integer_),
       converged = converged,
       convergence_message = if (converged) NULL else paste(message, collapse = "; "),
       n = n, nobs = sum(positive), df = length(all_names),
       weights = if (!is.null(weights) && all(weights == 1)) NULL else weights,
       offset = offsets, link = links)
}

# A flat vector of the blocks of a list, the entries of parts other than
# the mean prefixed "(part)_".
prefixed_blocks <- function(blocks) {
  out <- unlist(unname(lapply(names(blocks), function(part) {
    b <- blocks[[part]]
    if (length(b) && part != "mean") names(b) <- paste0("(", part, ")_", names(b))
    b
  })))
  if (is.null(out)) numeric(0) else out
}

# The random part of the linear predictor at the rows of the data: each
# term's design times the modes of the rows' levels (zero for levels with
# no mode).
random_part_rows <- function(random, ranef) {
  total <- 0
  for (r in random) {
    b <- as.matrix(ranef[[r$group]])
    at <- match(levels(r$factor), rownames(b))
    full <- matrix(0, nlevels(r$factor), ncol(r$design))
    full[!is.na(at), ] <- b[at[!is.na(at)], , drop = FALSE]
    total <- total + rowSums(r$design * full[as.integer(r$factor), , drop = FALSE])
  }
  total
}

# One binary part: glm.fit() without random effects, lme4::glmer() with
# them. Returns the fixed effects, the variance parameters (per term the
# lower triangle of the Cholesky factor of its covariance, as
# simplex_mixed() and lme4 have them), the covariance of both, the
# conditional modes and the log-likelihood.
binary_mixed_part_fit <- function(M, b, random, weights, offset, link, part, nAGQ = NULL) {
  if (!length(random)) {
    fit <- binary_part_fit(M, b, weights, offset, link, part)
    k <- ncol(M)
    return(list(coefficients = fit$coefficients, theta = numeric(0), random = list(),
                ranef = list(), covariances = list(), loglik = fit$loglik,
                vcov_index = list(fixed = seq_len(k), theta = integer(0), V = fit$vcov),
                nAGQ = NA_integer_, converged = fit$converged,
                convergence_message = if (!fit$converged) "glm.fit() did not converge",
                merMod = NULL))
  }
  if (!requireNamespace("lme4", quietly = TRUE))
    stop("random effects in the zoi and coi parts are fitted by lme4::glmer(); ",
         "install the lme4 package", call. = FALSE)
  scalar <- length(random) == 1L && ncol(random[[1L]]$design) == 1L
  if (!is.null(nAGQ) && nAGQ > 1L && !scalar)
    stop(sprintf(paste0("adaptive quadrature (nAGQ > 1) needs a single scalar random effect; ",
                        "the %s part has %s: use nAGQ = 1 (Laplace) for it"), part,
                 if (length(random) > 1L) "several random-effect terms" else
                   "a vector-valued random effect"), call. = FALSE)
  n <- length(b)
  frame <- data.frame(.response = b, .weights = if (is.null(weights)) rep(1, n) else weights,
                      .offset = if (is.null(offset)) rep(0, n) else offset)
  frame$.X <- M
  bars <- character(0)
  for (k in seq_along(random)) {
    frame[[paste0(".Z", k)]] <- random[[k]]$design
    frame[[paste0(".g", k)]] <- random[[k]]$factor
    bars <- c(bars, sprintf("(0 + .Z%d | .g%d)", k, k))
  }
  formula <- stats::as.formula(paste(".response ~ 0 + .X +", paste(bars, collapse = " + ")),
                               env = new.env(parent = baseenv()))
  family <- binary_family(link)
  glmer_at <- function(K, ...) {
    tryCatch(lme4::glmer(formula, data = frame, family = family, weights = .weights,
                         offset = .offset, nAGQ = K,
                         control = lme4::glmerControl(calc.derivs = TRUE), ...),
             error = function(e) stop(sprintf("%s part: lme4::glmer(): %s", part,
                                              conditionMessage(e)), call. = FALSE))
  }
  if (is.null(nAGQ) && scalar) {
    # At least 15 nodes; more while the log-likelihood at the estimate
    # still moves by 1e-7 from one rule to the next (as for the simplex
    # part).
    nAGQ <- 15L
    fit <- glmer_at(nAGQ)
    more <- binary_nodes_needed(fit, b, M, random[[1L]], weights, offset, link, nAGQ)
    if (more > nAGQ) {
      nAGQ <- more
      fit <- glmer_at(nAGQ, start = list(theta = lme4::getME(fit, "theta"),
                                         fixef = lme4::fixef(fit)))
    }
  } else {
    if (is.null(nAGQ)) nAGQ <- 1L
    fit <- glmer_at(nAGQ)
  }
  merMod_part(fit, M, random, nAGQ)
}

# The number of nodes from which the log-likelihood at the estimate of a
# binary part with one scalar random effect agrees with the next rule's to
# 1e-7 (from `from` on).
binary_nodes_needed <- function(fit, b, M, r, weights, offset, link, from,
                                candidates = c(21L, 31L, 41L, 50L)) {
  eta <- drop(M %*% lme4::fixef(fit))
  if (!is.null(offset)) eta <- eta + offset
  sd <- unname(lme4::getME(fit, "theta"))
  if (sd == 0) return(from)
  z <- drop(r$design)
  group <- as.integer(r$factor)
  previous <- binary_agq_loglik(b, eta, z, group, sd, weights, link, from)
  K <- from
  for (K_next in candidates) {
    value <- binary_agq_loglik(b, eta, z, group, sd, weights, link, K_next)
    if (abs(value - previous) < 1e-7) return(K)
    K <- K_next
    previous <- value
  }
  K
}

# The marginal log-likelihood of a binary part with one scalar random
# effect b_g = sd u_g by adaptive Gauss-Hermite quadrature: every cluster's
# mode of its log joint density found together (binary_modes()), then all
# rows times all nodes in one pass, summed per cluster.
binary_agq_loglik <- function(b, eta, z, group, sd, weights, link, K) {
  modes <- binary_modes(b, eta, z, group, sd, weights, link)
  u <- modes$u
  G <- length(u)
  log_lik <- modes$log_lik
  rule <- gauss_hermite(K)
  scale <- 1 / sqrt(modes$curvature)
  nodes <- outer(u, rep(1, K)) + outer(scale, sqrt(2) * rule$x)
  # log of the integrand at every node: cluster log-likelihood - u^2 / 2
  values <- vapply(seq_len(K), function(k) {
    uk <- nodes[, k]
    cluster_sum(log_lik(eta + sd * z * uk[group]), group) - uk * uk / 2
  }, numeric(G))
  values <- matrix(values, G)
  log_terms <- values + matrix(rule$log_weight, G, K, byrow = TRUE)
  top <- apply(log_terms, 1L, max)
  per_cluster <- top + log(rowSums(exp(log_terms - top))) + log(sqrt(2) * scale) -
    0.5 * log(2 * pi)
  sum(per_cluster)
}

# The conditional modes u of a binary part's clusters (cluster_modes(), by
# Fisher scoring), the curvatures that scale the quadrature rule, and the
# rows' (weighted) log-likelihood at given linear predictors.
binary_modes <- function(b, eta, z, group, sd, weights, link) {
  w <- if (is.null(weights)) rep(1, length(b)) else weights
  G <- max(group)
  clamp <- function(p) pmin(pmax(p, 1e-300), 1 - 1e-16)
  log_lik <- function(e) {
    p <- clamp(link$linkinv(e))
    w * ifelse(b == 1, log(p), log1p(-p))
  }
  # the rule differs from the simplex modes' (an absolute tolerance on h,
  # the test after the step, the curvature of the step's origin) as it
  # always has, so that the numbers of nodes chosen do not move
  found <- cluster_modes(
    numeric(G),
    evaluate = function(u) list(h = cluster_sum(log_lik(eta + sd * z * u[group]), group) -
                                  u * u / 2),
    newton_step = function(at, u) {
      e <- eta + sd * z * u[group]
      p <- clamp(link$linkinv(e))
      d <- link$mu.eta(e)
      grad <- cluster_sum(w * (b - p) * d / (p * (1 - p)) * sd * z, group) - u
      curvature <- cluster_sum(w * d * d / (p * (1 - p)) * (sd * z)^2, group) + 1
      list(step = grad / curvature, curvature = curvature)
    },
    accept = function(new, old) new >= old - 1e-12,
    tol = 1e-10, maxit = 50L, max_halvings = 20L, test_after_step = TRUE)
  list(u = found$u, curvature = found$newton$curvature, log_lik = log_lik)
}

# The pieces of a glmer() fit in this package's names and order.
merMod_part <- function(fit, M, random, nAGQ) {
  beta <- lme4::fixef(fit)
  names(beta) <- colnames(M)
  # lme4 orders its terms by their numbers of levels; map them back.
  cnms <- lme4::getME(fit, "cnms")
  order_lme4 <- match(names(cnms), paste0(".g", seq_along(random)))
  theta_lme4 <- lme4::getME(fit, "theta")
  sizes <- vapply(random, function(r) ncol(r$design) * (ncol(r$design) + 1L) / 2L, 1)
  starts <- c(0, cumsum(sizes[order_lme4]))
  theta_pos <- unlist(lapply(seq_along(random), function(k) {
    j <- match(k, order_lme4)
    starts[j] + seq_len(sizes[[k]])
  }))
  theta <- unname(theta_lme4[theta_pos])
  names(theta) <- unlist(lapply(random, theta_labels))
  re_lme4 <- lme4::ranef(fit, condVar = TRUE)
  ranef <- lapply(seq_along(random), function(k) {
    re <- re_lme4[[paste0(".g", k)]]
    names(re) <- colnames(random[[k]]$design)
    re
  })
  names(ranef) <- vapply(random, `[[`, "", "group")
  # Covariance of (beta, theta): the inverse of half the Hessian of the
  # deviance that lme4 computes at the estimate over (theta, beta); the
  # fixed effects' block is vcov() of the fit, which inverts the same.
  p <- length(beta)
  k <- length(theta)
  H <- fit@optinfo$derivs$Hessian
  V_lme4 <- tryCatch(solve(H / 2), error = function(e) NULL)
  V <- matrix(NA_real_, p + k, p + k)
  if (!is.null(V_lme4) && all(dim(V_lme4) == c(p + k, p + k))) {
    perm <- c(k + seq_len(p), theta_pos)
    V <- V_lme4[perm, perm, drop = FALSE]
  }
  V[seq_len(p), seq_len(p)] <- as.matrix(stats::vcov(fit))
  dimnames(V) <- list(c(colnames(M), names(theta)), c(colnames(M), names(theta)))
  # lme4 reports a standard deviation at zero ("singular fit") among its
  # messages; that is an estimate on the boundary, not a failure.
  lme4_messages <- fit@optinfo$conv$lme4$messages
  lme4_messages <- lme4_messages[!grepl("singular", lme4_messages)]
  messages <- c(lme4_messages,
                if (!identical(fit@optinfo$conv$opt, 0L) && !identical(fit@optinfo$conv$opt, 0))
                  paste("optimiser code", fit@optinfo$conv$opt))
  converged <- !length(messages)
  list(coefficients = beta, theta = theta, random = random, ranef = ranef,
       covariances = term_covariances(random, theta),
       loglik = as.numeric(stats::logLik(fit)),
       vcov_index = list(fixed = seq_len(p), theta = p + seq_len(k), V = V),
       nAGQ = as.integer(nAGQ), converged = converged,
       convergence_message = if (!converged) paste(messages, collapse = "; "),
       merMod = fit)
}
