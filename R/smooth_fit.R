# The penalised fit of a model with smooth terms, and the choice of the
# smoothing parameters.
#
# For given smoothing parameters lambda the penalised log-likelihood
#   lp(theta) = l(theta) - theta' S_lambda theta / 2,  S_lambda = sum_j lambda_j S_j,
# is maximised by the engine's own Newton loop (simplex_maximise()), with
# the penalty added to the log-likelihood, score and information that the
# engine's derivative pass gives: nothing about the likelihood is derived
# here. The smoothing parameters maximise a Laplace approximation of the
# marginal likelihood, as mgcv's method = "REML" does for general
# likelihoods (Wood, Pya and Saefken 2016):
#   REML: V(rho) = lp(theta) + log|S_lambda|_+ / 2 - log|H + S_lambda| / 2 + Mp log(2 pi) / 2,
#   ML:   V(rho) = lp(theta) + log|S_lambda|_+ / 2 - log|U'(H + S_lambda)U| / 2,
# with rho = log(lambda), H the observed information at the penalised
# estimate, |.|_+ the product of the non-zero eigenvalues, Mp the dimension
# of the penalties' null space and U an orthonormal basis of their range
# (ML integrates the penalised directions only; REML all coefficients,
# with a flat prior on the unpenalised ones). This is a direct outer
# optimisation on rho with the exact gradient of V:
#   dV/drho_j = -lambda_j theta'S_j theta / 2 + d log|S|_+ / drho_j / 2
#               - tr(A^-1 (dH/drho_j + lambda_j S_j)) / 2,
# where dtheta/drho_j = -(H + S)^-1 lambda_j S_j theta, and dH/drho_j, the
# derivative of the information along that direction, is a central
# difference of two derivative passes (the engine's third derivatives are
# in eta alone, and these need the mixed ones in zeta as well).

#' Fit a simplex regression with penalised smooth terms to design matrices
#'
#' The workhorse behind [simplex_reg()] for formulas with smooth terms: the
#' response, the two design matrices (parametric and smooth columns) and a
#' list of penalties. Most users want the formula interface, see
#' [simplex_smooth].
#'
#' @inheritParams simplex_reg_fit
#' @param penalties A list with one entry per penalty matrix: `S` (a square
#'   matrix) and `columns` (its positions in `c(mean, dispersion)`
#'   coefficients), and optionally `smooth` (which smooth it belongs to;
#'   penalties of one smooth share its columns) and `label`.
#' @param sp Smoothing parameters, one per penalty: a non-negative number
#'   holds it fixed, `NA` (or a negative number) estimates it. `NULL`
#'   estimates all.
#' @param method `"REML"` or `"ML"`: the Laplace-approximate marginal
#'   likelihood maximised over the smoothing parameters.
#' @param covariance `"bayesian"` (default) or `"frequentist"`: which
#'   covariance matrix `vcov` holds.
#' @param smooths Optional descriptions of the smooths (as the formula
#'   interface builds them), kept in the result.
#' @return A list as [simplex_reg_fit()] returns, where `loglik` is the
#'   unpenalised log-likelihood and `df` the effective degrees of freedom,
#'   plus `sp` (the smoothing parameters), `sp_estimated`, `method`,
#'   `criterion` (the REML or ML value) and `criterion_gradient` (its
#'   gradient in the log smoothing parameters), `edf` (per coefficient), `smooth_edf`
#'   and `smooth_edf1` (per smooth), `vcov_bayesian`, `vcov_frequentist`,
#'   `penalty` (the total penalty matrix at `sp`), `outer` (the outer
#'   iterations and message).
#' @keywords internal
#' @export
simplex_smooth_fit <- function(X, y, Z, penalties, sp = NULL, method = c("REML", "ML"),
                               control = simplex_control(), weights = NULL, offset = NULL,
                               link = "logit", dispersion_link = "log",
                               information = c("observed", "expected"),
                               covariance = c("bayesian", "frequentist"), smooths = NULL) {
  method <- match.arg(method)
  information <- match.arg(information)
  covariance <- match.arg(covariance)
  if (!inherits(control, "simplex_control"))
    stop("'control' must come from simplex_control()")
  X <- as.matrix(X)
  Z <- as.matrix(Z)
  y <- as.vector(y)
  n <- length(y)
  p <- ncol(X)
  q <- ncol(Z)
  m <- p + q
  if (nrow(X) != n || nrow(Z) != n) stop("'X' and 'Z' must have one row per response")
  if (any(is.na(y) | y <= 0 | y >= 1)) stop("'y' must lie strictly inside (0, 1)")
  if (!all_finite(X)) stop("'X' has missing or infinite values")
  if (!all_finite(Z)) stop("'Z' has missing or infinite values")
  weights <- check_weights(weights, n)
  offset <- check_offset(offset, n)
  desc <- simplex_model_description(link, dispersion_link, weights, offset)
  if (is.null(sp)) sp <- rep(NA_real_, length(penalties))
  sp[!is.na(sp) & sp < 0] <- NA_real_
  if (length(sp) != length(penalties)) stop("'sp' needs one value per penalty")
  mean_names <- if (is.null(colnames(X))) paste0("x", seq_len(p)) else colnames(X)
  disp_names <- if (is.null(colnames(Z))) paste0("z", seq_len(q)) else colnames(Z)
  theta_names <- c(mean_names, paste0("(dispersion)_", disp_names))

  used <- if (is.null(desc$weights)) NULL else which(desc$weights > 0)
  if (!is.null(used) && length(used) == n) used <- NULL
  fit_desc <- if (is.null(used)) desc else subset_description(desc, used)
  yf <- if (is.null(used)) y else y[used]
  if (length(yf) < 2L) stop("too few observations with positive weight", call. = FALSE)

  scales <- c(column_scales(X, rows = used), column_scales(Z, rows = used))
  # a fixed zero smoothing parameter leaves its penalty out altogether
  dropped <- !is.na(sp) & sp == 0
  pens <- lapply(penalties[!dropped], function(pe) {
    s <- scales[pe$columns]
    pe$S <- (pe$S / s) %*% diag(1 / s, length(s))
    pe$S <- (pe$S + t(pe$S)) / 2
    pe
  })
  sp_kept <- sp[!dropped]
  # A smooth with a single penalty is fitted in the eigenbasis of its
  # penalty, where the penalty is diagonal: with a large smoothing
  # parameter, theta'S theta and S theta then carry no cancellation between
  # the penalised and unpenalised directions.
  rotation <- diag(m)
  turns <- list()
  owners <- vapply(pens, function(pe) if (is.null(pe$smooth)) NA_real_ else pe$smooth, 0)
  for (j in seq_along(pens)) {
    if (is.na(owners[j]) || sum(owners == owners[j], na.rm = TRUE) != 1L) next
    cols <- pens[[j]]$columns
    e <- eigen(pens[[j]]$S, symmetric = TRUE)
    ev <- e$values
    ev[ev < max(ev) * .Machine$double.eps^0.8] <- 0
    pens[[j]]$S <- diag(ev, length(ev))
    rotation[cols, cols] <- e$vectors
    turns[[length(turns) + 1L]] <- list(columns = cols, vectors = e$vectors)
  }
  # the designs of the fit: the rows with positive weight, rescaled and
  # turned, made in one sweep over blocks of rows
  in_part <- function(first, last) {
    keep <- Filter(function(tn) tn$columns[1L] >= first && tn$columns[1L] <= last, turns)
    lapply(keep, function(tn) list(columns = tn$columns - first + 1L, vectors = tn$vectors))
  }
  Xf <- transform_design(X, used, scales[seq_len(p)], in_part(1L, p))
  Zf <- transform_design(Z, used, scales[p + seq_len(q)], in_part(p + 1L, m))
  structure_info <- penalty_structure(pens, m)

  base_pass <- smooth_rows_pass(yf, Xf, Zf, fit_desc)
  theta <- if (is.null(control$start)) {
    smooth_start(Xf, yf, Zf, fit_desc, pens, ifelse(is.na(sp_kept), 1, sp_kept), p,
                 mean_names, disp_names)
  } else {
    if (length(control$start) != m)
      stop(sprintf("'start' has %d values; the model has %d coefficients",
                   length(control$start), m), call. = FALSE)
    drop(crossprod(rotation, as.vector(control$start) * scales))
  }
  if (!(simplex_loglik(theta, yf, Xf, Zf, fit_desc) > -1e15))
    stop("the log-likelihood is not finite at the starting values",
         if (!identical(fit_desc$dispersion_link$name, "log"))
           sprintf(" (the %s dispersion link needs a positive linear predictor in every row)",
                   fit_desc$dispersion_link$name),
         call. = FALSE)
  estimate <- is.na(sp_kept)
  problem <- smooth_selection_problem(base_pass, pens, structure_info, method, control,
                                      theta, Xf, Zf, yf, fit_desc)
  rho <- log(ifelse(is.na(sp_kept), 1, sp_kept))
  outer <- list(iterations = 0L, message = NULL, converged = TRUE)
  if (any(estimate)) {
    initial <- initial_log_sp(problem, pens, theta, rho, estimate, Xf, Zf, fit_desc)
    outer <- optimise_log_sp(problem, initial$rho, estimate, control,
                             centre = initial$centre, start = initial$theta, centre_start = theta)
    rho <- outer$rho
  }
  state <- problem$fit_at(rho, final = TRUE)
  theta <- state$theta
  S <- state$S
  H_obs <- state$info_pen - S
  H <- if (information == "observed") H_obs else
    expected_information_blocks(theta, Xf, Zf, fit_desc)
  A <- H + S
  R <- tryCatch(chol(A), error = function(e) NULL)
  info_type <- information
  cov_message <- NULL
  if (is.null(R) && information == "observed") {
    H <- expected_information_blocks(theta, Xf, Zf, fit_desc)
    A <- H + S
    R <- tryCatch(chol(A), error = function(e) NULL)
    info_type <- "expected"
    cov_message <- paste("the penalised observed information is not positive definite at",
                         "the estimate; the covariance uses the expected information")
  }
  if (is.null(R)) {
    Vb <- matrix(NA_real_, m, m)
    cov_message <- "the penalised information is not positive definite; the covariance is not available"
  } else {
    Vb <- chol2inv(R)
  }
  F_mat <- Vb %*% H
  Ve <- F_mat %*% Vb
  Ve <- (Ve + t(Ve)) / 2
  edf <- diag(F_mat)
  criterion <- if (length(pens)) problem$criterion(state) else NA_real_
  # the criterion's gradient in the log smoothing parameters of every
  # penalty (estimated or not) at the final fit
  criterion_gradient <- if (length(pens) && is.finite(criterion))
    problem$gradient(state, seq_along(pens)) else rep(NA_real_, length(pens))

  loglik <- simplex_loglik(theta, yf, Xf, Zf, fit_desc)
  # back to the original columns: undo the rotation, then the scaling
  rotate <- function(M) rotation %*% M %*% t(rotation)
  theta <- drop(rotation %*% theta)
  Vb <- rotate(Vb)
  Ve <- rotate(Ve)
  H <- rotate(H)
  S <- rotate(S)
  F_mat <- rotate(F_mat)
  edf <- diag(F_mat)
  score_pen <- drop(rotation %*% state$score_pen)
  theta <- theta / scales
  Vb <- rescale_matrix(Vb, scales)
  Ve <- rescale_matrix(Ve, scales)
  H <- rescale_matrix(H, 1 / scales)
  S_orig <- rescale_matrix(S, 1 / scales)
  names(theta) <- names(edf) <- theta_names
  dimnames(Vb) <- dimnames(Ve) <- dimnames(H) <- dimnames(S_orig) <-
    list(theta_names, theta_names)
  beta <- theta[seq_len(p)]
  gamma <- theta[p + seq_len(q)]
  names(beta) <- mean_names
  names(gamma) <- disp_names
  pr <- simplex_predictors(unname(theta), X, Z, desc)
  sp_out <- sp
  sp_out[!dropped] <- exp(rho)
  names(sp_out) <- vapply(seq_along(penalties), function(j)
    if (is.null(penalties[[j]]$label)) paste0("sp", j) else penalties[[j]]$label, "")
  converged <- state$converged && outer$converged
  message <- if (!state$converged) state$message else if (!outer$converged) outer$message

  smooth_tables <- NULL
  smooth_edf <- smooth_edf1 <- NULL
  if (length(smooths)) {
    FF <- F_mat * t(F_mat)
    smooth_edf <- vapply(smooths, function(sm) sum(edf[sm$columns]), numeric(1))
    smooth_edf1 <- vapply(smooths, function(sm) {
      cols <- sm$columns
      2 * sum(edf[cols]) - sum(FF[cols, cols])
    }, numeric(1))
    names(smooth_edf) <- names(smooth_edf1) <- vapply(smooths, `[[`, "", "label")
  }
  list(coefficients = list(mean = beta, dispersion = gamma),
       par = theta,
       fitted.values = pr$mu,
       sigma2 = pr$sigma2,
       linear.predictors = list(mean = pr$eta, dispersion = pr$zeta),
       loglik = loglik,
       vcov = if (covariance == "bayesian") Vb else Ve,
       vcov_bayesian = Vb,
       vcov_frequentist = Ve,
       covariance = covariance,
       information = H,
       information_type = info_type,
       covariance_message = cov_message,
       scaled_vcov = NULL,
       score = unname(score_pen * scales),
       penalty = S_orig,
       converged = converged,
       convergence_message = if (converged) NULL else message,
       iterations = c(outer = outer$iterations, newton = state$newton_total),
       n = n,
       nobs = length(yf),
       df = sum(edf),
       edf = edf,
       smooths = smooths,
       smooth_edf = smooth_edf,
       smooth_edf1 = smooth_edf1,
       sp = sp_out,
       sp_estimated = stats::setNames(is.na(sp), names(sp_out)),
       method = method,
       criterion = criterion,
       criterion_gradient = stats::setNames(criterion_gradient, names(sp_out)[!dropped]),
       outer = outer,
       weights = desc$weights,
       offset = desc$offset,
       link = list(mean = desc$link, dispersion = desc$dispersion_link),
       type = "ML")
}

# The rows `rows` of a design (all of them when NULL), each column divided
# by its scale and the columns of each turn (list(columns, vectors))
# multiplied by its vectors: one new matrix filled block by block, so that
# no temporary as large as the design is made. The design itself when
# there is nothing to do.
transform_design <- function(M, rows, scales, turns, block = pass_block_rows(M, M)) {
  if (is.null(rows) && all(scales == 1) && !length(turns)) return(M)
  n <- if (is.null(rows)) nrow(M) else length(rows)
  out <- matrix(0, n, ncol(M), dimnames = list(NULL, colnames(M)))
  divide <- any(scales != 1)
  for (first in seq.int(1L, max(n, 1L), by = block)) {
    if (n == 0L) break
    at <- first:min(n, first + block - 1L)
    B <- M[if (is.null(rows)) at else rows[at], , drop = FALSE]
    if (divide) B <- B / rep(scales, each = length(at))
    for (tn in turns) B[, tn$columns] <- B[, tn$columns, drop = FALSE] %*% tn$vectors
    out[at, ] <- B
  }
  out
}

# TRUE when a numeric matrix has neither missing nor infinite values (its
# smallest and largest values are finite; no copy is made).
all_finite <- function(M) {
  !anyNA(M) && (!length(M) || is.finite(min(M)) && is.finite(max(M)))
}

# The expected information, accumulated over blocks of rows (its blocks
# X'AX and Z'CZ as symmetric products of the rows weighted by the square
# roots of the positive expected weights; the cross block is zero).
expected_information_blocks <- function(theta, X, Z, desc, block = pass_block_rows(X, Z)) {
  n <- nrow(X)
  p <- ncol(X)
  q <- ncol(Z)
  px <- seq_len(p)
  pz <- p + seq_len(q)
  out <- matrix(0, p + q, p + q)
  for (first in seq.int(1L, max(n, 1L), by = block)) {
    if (n == 0L) break
    rows <- first:min(n, first + block - 1L)
    whole <- length(rows) == n
    desc_b <- if (whole) desc else subset_description(desc, rows)
    Xb <- if (whole) X else X[rows, , drop = FALSE]
    Zb <- if (whole) Z else Z[rows, , drop = FALSE]
    ew <- simplex_expected_weights(theta, Xb, Zb, desc_b)
    a <- ew$eta_eta
    c2 <- ew$zeta_zeta
    if (!is.null(desc_b$weights)) {
      a <- desc_b$weights * a
      c2 <- desc_b$weights * c2
    }
    out[px, px] <- out[px, px] + weighted_cross_product(Xb, a)
    out[pz, pz] <- out[pz, pz] + weighted_cross_product(Zb, c2)
  }
  out
}

# M' diag(v) M: the symmetric product of M diag(sqrt(v)) where v is nowhere
# negative (half the multiplications of the general product).
weighted_cross_product <- function(M, v) {
  if (all(v >= 0)) crossprod(M * sqrt(v)) else crossprod(M, M * v)
}

# The penalties' structure: per smooth (block of columns), an orthonormal
# basis of the range of its penalties, whose dimension does not depend on
# the (positive) smoothing parameters; the dimension Mp of the null space
# of them all; and the basis U of the range in the full coefficient space.
penalty_structure <- function(pens, m) {
  if (!length(pens)) return(list(blocks = list(), Mp = m, U = matrix(0, m, 0)))
  block_of <- vapply(seq_along(pens), function(j) {
    b <- pens[[j]]$smooth
    if (is.null(b)) j else b
  }, numeric(1))
  blocks <- lapply(unique(block_of), function(b) {
    members <- which(block_of == b)
    cols <- pens[[members[1L]]]$columns
    total <- Reduce(`+`, lapply(pens[members], function(pe) pe$S / norm(pe$S, "F")))
    e <- eigen(total, symmetric = TRUE)
    r <- sum(e$values > max(e$values) * .Machine$double.eps^0.66)
    list(members = members, columns = cols, U = e$vectors[, seq_len(r), drop = FALSE],
         rank = r)
  })
  ranks <- vapply(blocks, `[[`, 0, "rank")
  U <- matrix(0, m, sum(ranks))
  at <- 0L
  for (b in blocks) {
    U[b$columns, at + seq_len(b$rank)] <- b$U
    at <- at + b$rank
  }
  list(blocks = blocks, Mp = m - sum(ranks), U = U)
}

# The total penalty matrix sum_j lambda_j S_j in the full coefficient space.
penalty_total <- function(pens, lambda, m) {
  S <- matrix(0, m, m)
  for (j in seq_along(pens)) {
    cols <- pens[[j]]$columns
    S[cols, cols] <- S[cols, cols] + lambda[j] * pens[[j]]$S
  }
  S
}

# The rows as a pass of the Newton loop, as simplex_memory_pass() gives
# them, with the observed information assembled from the engine's
# per-observation derivatives in fewer operations. Its diagonal blocks are
# X' diag(a) X and Z' diag(c) Z, with a and c minus the second derivatives
# in eta and zeta (times the case weights); where a (or c) is nowhere
# negative, as it mostly is, the block is the symmetric cross-product of
# X diag(sqrt(a)), which costs half the multiplications of the general
# product and uses the faster symmetric routine.
smooth_rows_pass <- function(y, X, Z, desc, block = pass_block_rows(X, Z)) {
  memory <- simplex_memory_pass(y, X, Z, desc)
  p <- ncol(X)
  q <- ncol(Z)
  px <- seq_len(p)
  pz <- p + seq_len(q)
  function(theta, what, outer = FALSE) {
    if (what != "derivatives" || outer) return(memory(theta, what, outer))
    score <- numeric(p + q)
    info <- matrix(0, p + q, p + q)
    for_derivative_blocks(theta, y, X, Z, desc, block, function(deriv, Xb, Zb, w) {
      weigh <- if (is.null(w)) identity else function(v) w * v
      score <<- score + c(crossprod(Xb, weigh(deriv$score_eta)),
                          crossprod(Zb, weigh(deriv$score_zeta)))
      xz <- crossprod(Xb, Zb * weigh(deriv$hess_eta_zeta))
      info[px, px] <<- info[px, px] + weighted_cross_product(Xb, -weigh(deriv$hess_eta_eta))
      info[px, pz] <<- info[px, pz] - xz
      info[pz, px] <<- info[pz, px] - t(xz)
      info[pz, pz] <<- info[pz, pz] + weighted_cross_product(Zb, -weigh(deriv$hess_zeta_zeta))
    })
    list(score = score, information = info, outer = NULL)
  }
}

# A pass of the engine's Newton loop for the penalised log-likelihood: the
# rows' log-likelihood, score and information from `base`, minus the
# penalty and its derivatives.
penalised_pass <- function(base, S) {
  function(theta, what, outer = FALSE) {
    out <- base(theta, what, outer)
    St <- drop(S %*% theta)
    if (!is.null(out$loglik) && out$loglik > -1e15)
      out$loglik <- out$loglik - 0.5 * sum(theta * St)
    if (!is.null(out$score)) out$score <- out$score - St
    if (!is.null(out$information)) out$information <- out$information + S
    out
  }
}

# Starting values: penalised least squares on the link scales (the mean
# link of y; for the log dispersion link, the log unit deviances shifted by
# the mean of log chi-squared_1), with the penalties at `lambda`. The
# Cholesky factor of the penalised normal equations names aliased columns.
smooth_start <- function(X, y, Z, desc, pens, lambda, p, mean_names, disp_names) {
  m <- ncol(X) + ncol(Z)
  S <- penalty_total(pens, lambda, m)
  pls <- function(M, target, idx, which, names) {
    normal <- design_gram(M, desc$weights, target)
    gram <- normal$gram + S[idx, idx, drop = FALSE]
    R <- gram_cholesky(gram, which, names)
    b <- backsolve(R, forwardsolve(t(R), normal$rhs))
    b[!is.finite(b)] <- 0
    b
  }
  target <- desc$link$linkfun(y)
  if (!is.null(desc$offset$mean)) target <- target - desc$offset$mean
  beta <- pls(X, target, seq_len(p), "mean", mean_names)
  eta <- drop(X %*% beta)
  if (!is.null(desc$offset$mean)) eta <- eta + desc$offset$mean
  if (!isTRUE(desc$link$valideta(eta))) {
    flat <- ls_constant_start(X, y, desc)
    beta <- flat
    eta <- drop(X %*% beta)
    if (!is.null(desc$offset$mean)) eta <- eta + desc$offset$mean
  }
  mu <- desc$link$linkinv(eta)
  dev <- drop(deviance_simplex(y, mu))
  w <- if (is.null(desc$weights)) rep(1, length(y)) else desc$weights
  if (identical(desc$dispersion_link$name, "log")) {
    floor_dev <- max(1e-4 * mean(dev), .Machine$double.xmin)
    target <- log(pmax(dev, floor_dev)) - (digamma(0.5) + log(2))
  } else {
    target <- rep(desc$dispersion_link$linkfun(sum(w * dev) / sum(w)), length(y))
  }
  if (!is.null(desc$offset$dispersion)) target <- target - desc$offset$dispersion
  gamma <- pls(Z, target, p + seq_len(ncol(Z)), "dispersion", disp_names)
  c(beta, gamma)
}

# Mean coefficients of the constant mean (on the parametric intercept),
# for a mean link whose least-squares start leaves its domain.
ls_constant_start <- function(X, y, desc) {
  w <- if (is.null(desc$weights)) rep(1, length(y)) else desc$weights
  target <- rep(desc$link$linkfun(sum(w * y) / sum(w)), length(y))
  if (!is.null(desc$offset$mean)) target <- target - desc$offset$mean
  normal <- design_gram(X, desc$weights, target)
  b <- tryCatch(solve(normal$gram + diag(1e-8 * max(diag(normal$gram)), ncol(X)),
                      normal$rhs), error = function(e) rep(0, ncol(X)))
  b[!is.finite(b)] <- 0
  b
}

# The smoothing parameter selection problem: penalised fits at rho
# (warm-started from the last one or from a given start), the criterion,
# its gradient, and the criterion of a model of the fit that holds the
# rows' information fixed (its derivatives need no pass over the rows).
smooth_selection_problem <- function(base_pass, pens, structure_info, method, control,
                                     theta0, X, Z, y, desc) {
  m <- length(theta0)
  last <- new.env()
  last$theta <- theta0
  last$rho <- NULL
  last$state <- NULL
  last$slope <- NULL
  last$final <- FALSE
  newton_total <- 0L
  # While the smoothing parameters are searched for, the penalised fits
  # stop at steps below 1e-6 (the criterion then changes by ~1e-12); the
  # final fit goes on to control$tol.
  search_control <- control
  search_control$tol <- max(control$tol, 1e-6)
  fit_at <- function(rho, final = FALSE, start = NULL) {
    if (!is.null(last$rho) && identical(rho, last$rho)) {
      if (!final || last$final) return(last$state)
      # A search fit is final when the Newton step from its own score and
      # information is already below control$tol: Newton's convergence is
      # quadratic, so the last step of the search (below 1e-6) leaves an
      # error of the order of its square.
      st <- last$state
      step <- if (isTRUE(st$converged)) newton_step(st$info_pen, st$score_pen)
      if (!is.null(step) && max(abs(step)) < control$tol) {
        last$final <- TRUE
        return(st)
      }
    }
    lambda <- exp(rho)
    S <- penalty_total(pens, lambda, m)
    rows_pass <- penalised_pass(base_pass, S)
    # the log-likelihood at the start, which the check below asks for, is
    # the one the Newton loop asks for first: computed once
    seen <- NULL
    pass <- function(theta, what, outer = FALSE) {
      if (what == "loglik" && !is.null(seen) && identical(theta, seen$theta) &&
          identical(outer, seen$outer)) return(seen$out)
      out <- rows_pass(theta, what, outer)
      if (what == "loglik") seen <<- list(theta = theta, outer = outer, out = out)
      out
    }
    valid <- function(theta) all(is.finite(theta)) && pass(theta, "loglik")$loglik > -1e15
    if (is.null(start) || !valid(start)) {
      start <- last$theta
      # first-order prediction of the new estimate from the last gradient's
      # derivatives dtheta/drho, where it is a valid start
      if (!is.null(last$slope) && length(last$slope$rho) == length(rho)) {
        guess <- last$slope$theta +
          drop(last$slope$dtheta %*% (rho - last$slope$rho)[last$slope$which])
        if (valid(guess)) start <- guess
      }
    }
    opt <- simplex_maximise(start, control = if (final) control else search_control,
                            pass = pass)
    newton_total <<- newton_total + opt$newton_iterations
    state <- list(rho = rho, lambda = lambda, S = S, theta = opt$par,
                  loglik_pen = opt$loglik, score_pen = opt$score,
                  info_pen = opt$information, converged = opt$converged,
                  message = opt$message, newton_total = newton_total)
    if (opt$loglik > -1e15 && all(is.finite(opt$par))) last$theta <- opt$par
    last$rho <- rho
    last$final <- final
    last$state <- state
    state
  }
  log_det_S <- function(lambda, grad = FALSE) {
    total <- 0
    g <- numeric(length(pens))
    for (b in structure_info$blocks) {
      Sb <- Reduce(`+`, lapply(b$members, function(j) lambda[j] * pens[[j]]$S))
      Sr <- crossprod(b$U, Sb %*% b$U)
      R <- chol((Sr + t(Sr)) / 2)
      total <- total + 2 * sum(log(diag(R)))
      if (grad) {
        Sinv <- chol2inv(R)
        for (j in b$members)
          g[j] <- lambda[j] * sum(Sinv * crossprod(b$U, pens[[j]]$S %*% b$U))
      }
    }
    list(value = total, grad = g)
  }
  # The matrix whose log determinant the Laplace approximation subtracts:
  # all of H + S (REML) or its block in the range of the penalties (ML).
  laplace_matrix <- function(A) {
    if (method == "REML") A else crossprod(structure_info$U, A %*% structure_info$U)
  }
  criterion <- function(state) {
    if (!(state$loglik_pen > -1e15)) return(-Inf)
    R <- tryCatch(chol(laplace_matrix(state$info_pen)), error = function(e) NULL)
    if (is.null(R)) return(-Inf)
    value <- state$loglik_pen + 0.5 * log_det_S(state$lambda)$value - sum(log(diag(R)))
    if (method == "REML") value <- value + 0.5 * structure_info$Mp * log(2 * pi)
    value
  }
  # (H + S)^-1, and G, the matrix that the derivative of the Laplace term
  # multiplies: (H + S)^-1 for REML, the inverse of its block in the range
  # U of the penalties (embedded back) for ML.
  inverses <- function(A) {
    Vb <- chol2inv(chol(A))
    G <- if (method == "REML") Vb else {
      U <- structure_info$U
      U %*% chol2inv(chol(crossprod(U, A %*% U))) %*% t(U)
    }
    list(Vb = Vb, G = G)
  }
  # The derivatives of the criterion in rho[which] with the information of
  # the rows held fixed at the estimate: the gradient without its term in
  # dH/drho, the directions dtheta/drho_j = -(H + S)^-1 lambda_j S_j theta,
  # and with `hessian` the Hessian (terms with third and fourth derivatives
  # of the log-likelihood dropped), which is negative definite by
  # construction. Every penalty touches its own columns only, so the
  # products are taken with those columns.
  held_derivatives <- function(state, which, hessian = FALSE, inv = inverses(state$info_pen)) {
    theta <- state$theta
    lambda <- state$lambda
    Vb <- inv$Vb
    G <- inv$G
    k <- length(which)
    cols <- lapply(which, function(j) pens[[j]]$columns)
    lS <- lapply(seq_len(k), function(i) lambda[which[i]] * pens[[which[i]]]$S)
    lSt <- lapply(seq_len(k), function(i) drop(lS[[i]] %*% theta[cols[[i]]]))
    GlS <- lapply(seq_len(k), function(i) G[, cols[[i]], drop = FALSE] %*% lS[[i]])
    tr_GlS <- vapply(seq_len(k), function(i) sum(diag(GlS[[i]][cols[[i]], , drop = FALSE])), 0)
    directions <- lapply(seq_len(k), function(i) -drop(Vb[, cols[[i]], drop = FALSE] %*% lSt[[i]]))
    tSt <- vapply(seq_len(k), function(i) sum(theta[cols[[i]]] * lSt[[i]]), 0)
    dS <- log_det_S(lambda, grad = TRUE)$grad
    gradient <- -0.5 * tSt + 0.5 * dS[which] - 0.5 * tr_GlS
    out <- list(gradient = gradient, directions = directions, G = G)
    if (!hessian) return(out)
    block_of <- vapply(which, function(j) {
      hit <- which(vapply(structure_info$blocks, function(b) j %in% b$members, logical(1)))
      if (length(hit)) hit[1L] else NA_integer_
    }, 0L)
    # per block, the inverse of its penalty on the basis of its range, and
    # per penalty that inverse times its own part
    Sr <- lapply(structure_info$blocks, function(b) {
      Sb <- Reduce(`+`, lapply(b$members, function(j) lambda[j] * pens[[j]]$S))
      chol2inv(chol(crossprod(b$U, Sb %*% b$U)))
    })
    SrS <- lapply(seq_len(k), function(i) {
      blk <- structure_info$blocks[[block_of[i]]]
      Sr[[block_of[i]]] %*% crossprod(blk$U, lS[[i]] %*% blk$U)
    })
    hess <- matrix(0, k, k)
    for (a in seq_len(k)) for (b in seq_len(a)) {
      value <- -sum(lSt[[a]] * directions[[b]][cols[[a]]]) +
        0.5 * sum(GlS[[a]][cols[[b]], , drop = FALSE] * t(GlS[[b]][cols[[a]], , drop = FALSE]))
      if (block_of[a] == block_of[b]) {
        value <- value - 0.5 * sum(SrS[[a]] * t(SrS[[b]]))
        if (a == b) value <- value + 0.5 * sum(diag(SrS[[a]]))
      }
      if (a == b) value <- value - 0.5 * tSt[a] - 0.5 * tr_GlS[a]
      hess[a, b] <- hess[b, a] <- value
    }
    out$hessian <- hess
    out
  }
  gradient <- function(state, which = seq_along(pens)) {
    if (!is.null(last$gradient) && identical(last$gradient$rho, state$rho) &&
        identical(last$gradient$which, which) && identical(last$gradient$theta, state$theta))
      return(last$gradient$value)
    theta <- state$theta
    held <- held_derivatives(state, which)
    last$slope <- list(rho = state$rho, theta = theta, which = which,
                       dtheta = do.call(cbind, held$directions))
    # tr(G dH/drho_j) for every j in one sweep over the rows
    trace_dH <- trace_information_derivatives(held$G, theta, held$directions, y, X, Z, desc)
    value <- held$gradient - 0.5 * trace_dH
    last$gradient <- list(rho = state$rho, which = which, theta = theta, value = value)
    value
  }
  approximate_hessian <- function(state, which) held_derivatives(state, which, hessian = TRUE)$hessian
  # The penalised fit with the rows' log-likelihood replaced by its
  # quadratic expansion at the estimate of `state`: at any rho its
  # estimate is one linear solve (the Newton step from that estimate), and
  # the result is a state whose criterion and held_derivatives() are those
  # of the model, exactly.
  held_information_model <- function(state) {
    theta0 <- state$theta
    S0theta0 <- drop(state$S %*% theta0)
    H <- state$info_pen - state$S
    score <- state$score_pen + S0theta0
    rhs <- drop(H %*% theta0) + score
    loglik0 <- state$loglik_pen + 0.5 * sum(theta0 * S0theta0)
    function(rho) {
      lambda <- exp(rho)
      S <- penalty_total(pens, lambda, m)
      A <- H + S
      R <- tryCatch(chol(A), error = function(e) NULL)
      if (is.null(R)) return(NULL)
      theta <- backsolve(R, forwardsolve(t(R), rhs))
      d <- theta - theta0
      loglik <- loglik0 + sum(score * d) - 0.5 * sum(d * drop(H %*% d))
      list(rho = rho, lambda = lambda, S = S, theta = theta,
           loglik_pen = loglik - 0.5 * sum(theta * drop(S %*% theta)),
           score_pen = numeric(m), info_pen = A)
    }
  }
  # A state at starting coefficients that are no penalised estimate, for
  # held_information_model(): the rows' log-likelihood and score at theta
  # with the information H given (the expected one); NULL where the
  # log-likelihood is not defined.
  state_at_start <- function(theta, rho, H) {
    lambda <- exp(rho)
    S <- penalty_total(pens, lambda, m)
    St <- drop(S %*% theta)
    loglik <- base_pass(theta, "loglik")$loglik
    if (!(loglik > -1e15)) return(NULL)
    score <- base_pass(theta, "score")$score
    if (!all(is.finite(score)) || !all(is.finite(H))) return(NULL)
    list(rho = rho, lambda = lambda, S = S, theta = theta,
         loglik_pen = loglik - 0.5 * sum(theta * St), score_pen = score - St,
         info_pen = H + S)
  }
  list(fit_at = fit_at, criterion = criterion, gradient = gradient,
       approximate_hessian = approximate_hessian, held_derivatives = held_derivatives,
       held_information_model = held_information_model, state_at_start = state_at_start,
       value_at = function(rho) criterion(fit_at(rho)))
}

# tr(G dH[v]) for each direction v, where dH[v] is the derivative of the
# information of the rows along v at theta. The information is
# -sum_i (x_i, z_i) W_i (x_i, z_i)' with W_i the 2 x 2 second derivatives of
# observation i's log-likelihood in its linear predictors (eta_i, zeta_i),
# so the trace is -sum_i of dW_i[v] weighted by the quadratic forms
# x_i'G x_i, 2 x_i'G z_i, z_i'G z_i, and
#   dW_i[v] = dW_i/deta_i (x_i'v_x) + dW_i/dzeta_i (z_i'v_z).
# The two partial derivatives come from central differences of the
# engine's second derivatives in eta and in zeta (step 1e-4): four
# evaluations per row whatever the number of directions, and no matrix is
# assembled per direction.
trace_information_derivatives <- function(G, theta, directions, y, X, Z, desc,
                                          block = pass_block_rows(X, Z)) {
  p <- ncol(X)
  px <- seq_len(p)
  pz <- p + seq_len(ncol(Z))
  n <- length(y)
  h <- 1e-4
  V <- do.call(cbind, directions)
  out <- numeric(length(directions))
  for (first in seq.int(1L, max(n, 1L), by = block)) {
    if (n == 0L) break
    rows <- first:min(n, first + block - 1L)
    whole <- length(rows) == n
    Xb <- if (whole) X else X[rows, , drop = FALSE]
    Zb <- if (whole) Z else Z[rows, , drop = FALSE]
    yb <- if (whole) y else y[rows]
    desc_b <- if (whole) desc else subset_description(desc, rows)
    q_ee <- rowSums((Xb %*% G[px, px, drop = FALSE]) * Xb)
    q_ez <- 2 * rowSums((Xb %*% G[px, pz, drop = FALSE]) * Zb)
    q_zz <- rowSums((Zb %*% G[pz, pz, drop = FALSE]) * Zb)
    pr <- simplex_predictors(theta, Xb, Zb, desc_b, means = FALSE)
    # the engine's derivatives at given linear predictors (offsets included)
    at <- simplex_model_description(desc_b$link, desc_b$dispersion_link)
    second <- function(eta, zeta) {
      d <- simplex_pointwise(yb, eta, zeta, at)
      d$hess_eta_eta * q_ee + d$hess_eta_zeta * q_ez + d$hess_zeta_zeta * q_zz
    }
    by_eta <- (second(pr$eta + h, pr$zeta) - second(pr$eta - h, pr$zeta)) / (2 * h)
    by_zeta <- (second(pr$eta, pr$zeta + h) - second(pr$eta, pr$zeta - h)) / (2 * h)
    w <- desc_b$weights
    if (!is.null(w)) {
      by_eta <- w * by_eta
      by_zeta <- w * by_zeta
    }
    # sum_i (x_i'v_x) by_eta_i = v_x'(X'by_eta): the rows' sums first
    out <- out - drop(crossprod(V[px, , drop = FALSE], crossprod(Xb, by_eta))) -
      drop(crossprod(V[pz, , drop = FALSE], crossprod(Zb, by_zeta)))
  }
  out
}

# Starting log smoothing parameters. First each penalty weighed against
# the information of its columns, as mgcv's initial.sp() does with X'WX
# (`centre`); then the maximum, between 15 below and 2 above that, of the
# criterion of the fit whose log-likelihood is its quadratic expansion at
# the starting coefficients with the expected information (a Fisher
# scoring step from them at every rho, so no pass over the rows), and that
# step's estimate as the start of the first penalised fit. Above the
# balance point the criterion flattens towards the penalty's null space,
# where a search that starts beyond a local minimum stays on the flat side
# of it; the rough model at the starting coefficients is not trusted to
# put the start far into that side.
initial_log_sp <- function(problem, pens, theta, rho, estimate, X, Z, desc) {
  H <- expected_information_blocks(theta, X, Z, desc)
  centre <- rho
  centre[estimate] <- vapply(which(estimate), function(j) {
    cols <- pens[[j]]$columns
    dS <- diag(pens[[j]]$S)
    dH <- abs(diag(H)[cols])
    ratio <- mean(dH[dS > 0]) / mean(dS[dS > 0])
    if (is.finite(ratio) && ratio > 0) log(ratio) else 0
  }, numeric(1))
  fallback <- list(rho = centre, centre = centre, theta = theta)
  state <- problem$state_at_start(theta, centre, H)
  if (is.null(state)) return(fallback)
  model <- problem$held_information_model(state)
  idx <- which(estimate)
  target <- held_information_step(problem, model, state, NULL, idx,
                                  centre[idx] - 15, centre[idx] + 2)
  if (is.null(target)) return(fallback)
  rho <- centre
  rho[idx] <- target$rho
  guess <- model(rho)
  if (is.null(guess) || !all(is.finite(guess$theta))) return(fallback)
  list(rho = rho, centre = centre, theta = guess$theta)
}

# Maximises the criterion over the estimated log smoothing parameters,
# within 15 of `centre` (beyond that the fit no longer changes visibly:
# the smooth is at its penalty's null space, or unpenalised), from `rho`
# with the first penalised fit started at `start` (or, where that fit
# fails, from `centre` and `centre_start`). Each step goes to the
# maximum of a model of the criterion near the current fit
# (held_information_step()) within a region around it (at first 5 in every
# coordinate): a candidate that does not increase the criterion shrinks the
# region to a quarter of its step, a step that the region held back and
# that was accepted doubles it. The exact gradients at the two ends of each
# step correct the model's curvature (a rank-one secant update). A
# quasi-Newton run takes over if the steps stall. Converged when the exact
# gradient is below 1e-5 max(1, sqrt|V|) in every free coordinate, or when
# the model's own maximum is less than 1e-6 away.
optimise_log_sp <- function(problem, rho, estimate, control, centre = rho, start = NULL,
                            centre_start = NULL) {
  idx <- which(estimate)
  lower <- centre[idx] - 15
  upper <- centre[idx] + 15
  state <- problem$fit_at(rho, start = start)
  value <- problem$criterion(state)
  if (!is.finite(value) && !identical(rho, centre)) {
    # where the fit fails at the model's starting point, the search starts
    # from the balance point instead
    rho <- centre
    state <- problem$fit_at(rho, start = centre_start)
    value <- problem$criterion(state)
  }
  radius <- 5
  correction <- matrix(0, length(idx), length(idx))
  iter <- 0L
  converged <- FALSE
  while (iter < 100L && is.finite(value)) {
    iter <- iter + 1L
    g <- problem$gradient(state, idx)
    # coordinates at a bound that the gradient pushes outwards stay there
    free <- not_held_at_bound(rho[idx], g, lower, upper)
    if (!any(free) || max(abs(g[free])) < 1e-5 * max(1, sqrt(abs(value)))) {
      converged <- TRUE
      break
    }
    model <- problem$held_information_model(state)
    direction <- NULL
    improved <- FALSE
    # (not halve_until(): a refused step shrinks the trust region, and the
    # next step is solved afresh within it)
    for (attempt in 0:12) {
      target <- held_information_step(problem, model, state, g, idx,
                                      pmax(lower, rho[idx] - radius),
                                      pmin(upper, rho[idx] + radius), correction)
      step <- if (is.null(target)) {
        if (is.null(direction))
          direction <- newton_direction(problem$approximate_hessian(state, idx), g, free)
        direction * min(1, radius / max(abs(direction)))
      } else target$rho - rho[idx]
      cand <- rho
      cand[idx] <- pmin(pmax(rho[idx] + step, lower), upper)
      guess <- model(cand)
      cand_state <- problem$fit_at(cand, start = guess$theta)
      cand_value <- problem$criterion(cand_state)
      if (is.finite(cand_value) && cand_value >= value - 1e-10 * max(1, abs(value))) {
        improved <- TRUE
        break
      }
      # the model is not trusted as far as that: a smaller region
      radius <- max(abs(cand - rho)) / 4
    }
    if (!improved) break
    step_size <- max(abs(cand - rho))
    held_back <- step_size >= 0.99 * radius
    # a step that the region held back and that the criterion confirmed
    # lets the next one go further
    if (held_back) radius <- min(2 * radius, 15)
    # What the model missed of the exact gradient at the new point updates
    # the correction to its curvature (a symmetric rank-one secant update)
    if (!is.null(target) && !is.null(guess) && step_size >= 1e-6) {
      g_new <- problem$gradient(cand_state, idx)
      s <- cand[idx] - rho[idx]
      predicted <- problem$held_derivatives(guess, idx)$gradient + target$shift +
        drop(correction %*% s)
      miss <- g_new - predicted
      denom <- sum(miss * s)
      if (is.finite(denom) && abs(denom) > 1e-8 * sqrt(sum(miss^2) * sum(s^2)))
        correction <- correction + tcrossprod(miss) / denom
    }
    rho <- cand
    state <- cand_state
    value <- cand_value
    # a step below 1e-6 ends the search: converged where the model's own
    # maximum is that close, stalled where the region held it back
    if (step_size < 1e-6) {
      converged <- !held_back
      break
    }
  }
  fallback <- 0L
  message <- NULL
  if (!converged) {
    fn <- function(r) {
      full <- rho
      full[idx] <- r
      v <- problem$value_at(full)
      if (is.finite(v)) -v else 1e100
    }
    gr <- function(r) {
      full <- rho
      full[idx] <- r
      st <- problem$fit_at(full)
      if (!is.finite(problem$criterion(st))) return(rep(0, length(r)))
      -problem$gradient(st, idx)
    }
    opt <- stats::optim(rho[idx], fn, gr, method = "L-BFGS-B", lower = lower, upper = upper,
                        control = list(factr = 1e5, pgtol = 0, maxit = 200))
    rho[idx] <- opt$par
    fallback <- as.integer(opt$counts[["function"]])
    converged <- opt$convergence == 0L
    if (!converged) message <- paste("smoothing parameter selection:", opt$message)
    # L-BFGS-B also stops where the criterion runs off towards a
    # singularity (where the penalised observed information turns singular
    # and minus its log determinant grows without bound): the exact
    # gradient tells
    state <- problem$fit_at(rho)
    value <- problem$criterion(state)
    g <- if (is.finite(value)) problem$gradient(state, idx) else rep(NA_real_, length(idx))
    free <- not_held_at_bound(rho[idx], g, lower, upper)
    worst <- if (any(free)) max(abs(g[free])) else 0
    if (converged && !(worst < 1e-3 * max(1, sqrt(abs(value))))) {
      converged <- FALSE
      message <- sprintf(paste("smoothing parameter selection: the criterion's gradient is not",
                               "close to zero at the estimate (largest %.2g)"), worst)
    }
  }
  list(rho = rho, iterations = iter + fallback, converged = converged, message = message)
}

# The coordinates whose gradient g does not push them against the bound
# they sit at (within 1e-8); an unknown gradient counts as free.
not_held_at_bound <- function(r, g, lower, upper) {
  held <- (r >= upper - 1e-8 & g > 0) | (r <= lower + 1e-8 & g < 0)
  is.na(held) | !held
}

# The Newton step -hess^-1 g in the free coordinates, with the Hessian's
# eigenvalues made negative (an ascent direction whatever its curvature).
newton_direction <- function(hess, g, free) {
  e <- eigen(hess[free, free, drop = FALSE], symmetric = TRUE)
  ev <- -pmax(abs(e$values), 1e-7 * max(abs(e$values)), 1e-12)
  step <- numeric(length(g))
  step[free] <- -drop(e$vectors %*% (crossprod(e$vectors, g[free]) / ev))
  step
}

# The log smoothing parameters rho[idx] in [lower, upper] that maximise a
# model of the criterion near the fit `state`: the criterion of the fit
# whose rows' log-likelihood is its quadratic expansion at the estimate
# (`model`, from held_information_model()), plus the linear term that makes
# its gradient at rho equal the exact gradient `g` (the model leaves out
# how the information changes with theta), plus the quadratic term of a
# `correction` to its curvature for the same reason. Its maximum is found
# by Newton steps on the model, which need no pass over the rows; the
# model follows the log determinants' curvature far from rho, where a
# quadratic would not. Returns the maximiser and the linear term, or NULL
# if the model cannot be evaluated. With g = NULL there is neither term.
held_information_step <- function(problem, model, state, g, idx, lower, upper,
                                  correction = NULL) {
  here <- model(state$rho)
  if (is.null(here)) return(NULL)
  k <- length(idx)
  shift <- if (is.null(g)) numeric(k) else g - problem$held_derivatives(here, idx)$gradient
  if (is.null(correction)) correction <- matrix(0, k, k)
  r0 <- state$rho[idx]
  value_of <- function(st) {
    if (is.null(st)) return(-Inf)
    s <- st$rho[idx] - r0
    problem$criterion(st) + sum(shift * s) + 0.5 * sum(s * drop(correction %*% s))
  }
  current <- here
  current_value <- value_of(here)
  if (!is.finite(current_value)) return(NULL)
  for (iter in seq_len(50L)) {
    rho <- current$rho
    d <- problem$held_derivatives(current, idx, hessian = TRUE)
    gm <- d$gradient + shift + drop(correction %*% (rho[idx] - r0))
    free <- not_held_at_bound(rho[idx], gm, lower, upper)
    if (!any(free) || max(abs(gm[free])) < 1e-9 * max(1, abs(current_value))) break
    step <- newton_direction(d$hessian + correction, gm, free)
    moved <- halve_until(function(cand) {
                           st <- model(cand)
                           list(state = st, value = value_of(st))
                         }, rho, step,
                         function(v) is.finite(v$value) && v$value >= current_value,
                         max_halvings = 20L, propose = function(rho, step) {
                           rho[idx] <- pmin(pmax(rho[idx] + step, lower), upper)
                           rho
                         })
    if (!moved$accepted) break
    small <- max(abs(moved$candidate - rho)) < 1e-8
    current <- moved$value$state
    current_value <- moved$value$value
    if (small) break
  }
  list(rho = current$rho[idx], shift = shift)
}
