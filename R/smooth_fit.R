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
# difference of two derivative passes (the engine has no third
# derivatives).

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
  estimate <- is.na(sp_kept)
  problem <- smooth_selection_problem(base_pass, pens, structure_info, method, control,
                                      theta, Xf, Zf, yf, fit_desc)
  rho <- log(ifelse(is.na(sp_kept), 1, sp_kept))
  outer <- list(iterations = 0L, message = NULL, converged = TRUE)
  if (any(estimate)) {
    rho[estimate] <- initial_log_sp(problem, pens, theta, rho, estimate, Xf, Zf, fit_desc)
    outer <- optimise_log_sp(problem, rho, estimate, control)
    rho <- outer$rho
  }
  state <- problem$fit_at(rho, final = TRUE)
  theta <- state$theta
  S <- state$S
  H_obs <- state$info_pen - S
  H <- if (information == "observed") H_obs else
    simplex_expected_information(theta, Xf, Zf, fit_desc)
  A <- H + S
  R <- tryCatch(chol(A), error = function(e) NULL)
  info_type <- information
  cov_message <- NULL
  if (is.null(R) && information == "observed") {
    H <- simplex_expected_information(theta, Xf, Zf, fit_desc)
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
       theta = theta,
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

# The diagonal of the expected information, accumulated over blocks of
# rows.
expected_information_diagonal <- function(theta, X, Z, desc, block = pass_block_rows(X, Z)) {
  n <- nrow(X)
  p <- ncol(X)
  out <- numeric(p + ncol(Z))
  for (first in seq.int(1L, max(n, 1L), by = block)) {
    if (n == 0L) break
    rows <- first:min(n, first + block - 1L)
    desc_b <- subset_description(desc, rows)
    Xb <- X[rows, , drop = FALSE]
    Zb <- Z[rows, , drop = FALSE]
    ew <- simplex_expected_weights(theta, Xb, Zb, desc_b)
    w <- if (is.null(desc_b$weights)) 1 else desc_b$weights
    out <- out + c(colSums(Xb * Xb * (w * ew$eta_eta)), colSums(Zb * Zb * (w * ew$zeta_zeta)))
  }
  out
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
  weighted_gram <- function(M, v) {
    if (all(v >= 0)) crossprod(M * sqrt(v)) else crossprod(M, M * v)
  }
  function(theta, what, outer = FALSE) {
    if (what != "derivatives" || outer) return(memory(theta, what, outer))
    score <- numeric(p + q)
    info <- matrix(0, p + q, p + q)
    for_derivative_blocks(theta, y, X, Z, desc, block, function(deriv, Xb, Zb, w) {
      weigh <- if (is.null(w)) identity else function(v) w * v
      score <<- score + c(crossprod(Xb, weigh(deriv$score_eta)),
                          crossprod(Zb, weigh(deriv$score_zeta)))
      xz <- crossprod(Xb, Zb * weigh(deriv$hess_eta_zeta))
      info[px, px] <<- info[px, px] + weighted_gram(Xb, -weigh(deriv$hess_eta_eta))
      info[px, pz] <<- info[px, pz] - xz
      info[pz, px] <<- info[pz, px] - t(xz)
      info[pz, pz] <<- info[pz, pz] + weighted_gram(Zb, -weigh(deriv$hess_zeta_zeta))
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
# (warm-started from the last one), the criterion and its gradient.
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
  fit_at <- function(rho, final = FALSE) {
    if (!is.null(last$rho) && identical(rho, last$rho) && (!final || last$final))
      return(last$state)
    lambda <- exp(rho)
    S <- penalty_total(pens, lambda, m)
    pass <- penalised_pass(base_pass, S)
    start <- last$theta
    # first-order prediction of the new estimate from the last gradient's
    # derivatives dtheta/drho, where it is a valid start
    if (!is.null(last$slope) && length(last$slope$rho) == length(rho)) {
      guess <- last$slope$theta + drop(last$slope$dtheta %*% (rho - last$slope$rho)[last$slope$which])
      if (all(is.finite(guess)) && pass(guess, "loglik")$loglik > -1e15) start <- guess
    }
    opt <- simplex_maximise(start, control = if (final) control else search_control,
                            pass = pass)
    newton_total <<- newton_total + opt$newton_iterations
    state <- list(rho = rho, lambda = lambda, S = S, theta = opt$theta,
                  loglik_pen = opt$loglik, score_pen = opt$score,
                  info_pen = opt$information, converged = opt$converged,
                  message = opt$message, newton_total = newton_total)
    if (opt$loglik > -1e15 && all(is.finite(opt$theta))) last$theta <- opt$theta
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
  gradient <- function(state, which = seq_along(pens)) {
    if (!is.null(last$gradient) && identical(last$gradient$rho, state$rho) &&
        identical(last$gradient$which, which) && identical(last$gradient$theta, state$theta))
      return(last$gradient$value)
    A <- state$info_pen
    theta <- state$theta
    Vb <- chol2inv(chol(A))
    G <- if (method == "REML") Vb else {
      U <- structure_info$U
      U %*% chol2inv(chol(crossprod(U, A %*% U))) %*% t(U)
    }
    dS <- log_det_S(state$lambda, grad = TRUE)$grad
    directions <- lapply(which, function(j) {
      cols <- pens[[j]]$columns
      lSt <- state$lambda[j] * drop(pens[[j]]$S %*% theta[cols])
      list(lSt = lSt, v = -drop(Vb[, cols, drop = FALSE] %*% lSt))
    })
    last$slope <- list(rho = state$rho, theta = theta, which = which,
                       dtheta = do.call(cbind, lapply(directions, `[[`, "v")))
    # tr(G dH/drho_j) for every j in one sweep over the rows
    trace_dH <- trace_information_derivatives(G, theta, lapply(directions, `[[`, "v"),
                                              y, X, Z, desc)
    value <- vapply(seq_along(which), function(i) {
      j <- which[i]
      cols <- pens[[j]]$columns
      -0.5 * sum(theta[cols] * directions[[i]]$lSt) + 0.5 * dS[j] -
        0.5 * (trace_dH[i] + state$lambda[j] * sum(G[cols, cols] * pens[[j]]$S))
    }, numeric(1))
    last$gradient <- list(rho = state$rho, which = which, theta = theta, value = value)
    value
  }
  # The Hessian of V in rho with the information held fixed in theta (the
  # terms with third and fourth derivatives of the log-likelihood dropped):
  # a negative definite guide for Newton steps whose gradient is exact.
  approximate_hessian <- function(state, which) {
    A <- state$info_pen
    theta <- state$theta
    Vb <- chol2inv(chol(A))
    G <- if (method == "REML") Vb else {
      U <- structure_info$U
      U %*% chol2inv(chol(crossprod(U, A %*% U))) %*% t(U)
    }
    k <- length(which)
    lS <- lapply(which, function(j) {
      M <- matrix(0, m, m)
      cols <- pens[[j]]$columns
      M[cols, cols] <- state$lambda[j] * pens[[j]]$S
      M
    })
    lSt <- lapply(lS, function(M) drop(M %*% theta))
    VlS <- lapply(lS, function(M) Vb %*% M)
    GlS <- lapply(lS, function(M) G %*% M)
    Sr <- lapply(structure_info$blocks, function(b) {
      Sb <- Reduce(`+`, lapply(b$members, function(j) state$lambda[j] * pens[[j]]$S))
      chol2inv(chol(crossprod(b$U, Sb %*% b$U)))
    })
    block_of <- function(j) which(vapply(structure_info$blocks, function(b) j %in% b$members,
                                         logical(1)))
    hess <- matrix(0, k, k)
    for (a in seq_len(k)) for (b in seq_len(a)) {
      ja <- which[a]
      jb <- which[b]
      value <- sum(lSt[[a]] * (Vb %*% lSt[[b]])) + 0.5 * sum(GlS[[a]] * t(GlS[[b]]))
      ba <- block_of(ja)
      if (length(ba) && identical(ba, block_of(jb))) {
        blk <- structure_info$blocks[[ba]]
        Sa <- crossprod(blk$U, state$lambda[ja] * pens[[ja]]$S %*% blk$U)
        Sb <- crossprod(blk$U, state$lambda[jb] * pens[[jb]]$S %*% blk$U)
        value <- value - 0.5 * sum((Sr[[ba]] %*% Sa) * t(Sr[[ba]] %*% Sb))
        if (a == b) value <- value + 0.5 * sum(Sr[[ba]] * Sa)
      }
      if (a == b) value <- value - 0.5 * sum(theta * lSt[[a]]) - 0.5 * sum(diag(GlS[[a]]))
      hess[a, b] <- hess[b, a] <- value
    }
    hess
  }
  list(fit_at = fit_at, criterion = criterion, gradient = gradient,
       approximate_hessian = approximate_hessian,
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
      d <- simplex_derivatives(c(1, 1), yb, matrix(eta), matrix(zeta), at)
      d$hess_eta_eta * q_ee + d$hess_eta_zeta * q_ez + d$hess_zeta_zeta * q_zz
    }
    by_eta <- (second(pr$eta + h, pr$zeta) - second(pr$eta - h, pr$zeta)) / (2 * h)
    by_zeta <- (second(pr$eta, pr$zeta + h) - second(pr$eta, pr$zeta - h)) / (2 * h)
    w <- desc_b$weights
    if (!is.null(w)) {
      by_eta <- w * by_eta
      by_zeta <- w * by_zeta
    }
    out <- out - drop(crossprod(Xb %*% V[px, , drop = FALSE], by_eta)) -
      drop(crossprod(Zb %*% V[pz, , drop = FALSE], by_zeta))
  }
  out
}

# Starting log smoothing parameters: each penalty weighed against the
# information of its columns, as mgcv's initial.sp() does with X'WX.
initial_log_sp <- function(problem, pens, theta, rho, estimate, X, Z, desc) {
  dH_all <- abs(expected_information_diagonal(theta, X, Z, desc))
  vapply(which(estimate), function(j) {
    cols <- pens[[j]]$columns
    dS <- diag(pens[[j]]$S)
    dH <- dH_all[cols]
    ratio <- mean(dH[dS > 0]) / mean(dS[dS > 0])
    if (is.finite(ratio) && ratio > 0) log(ratio) else 0
  }, numeric(1))
}

# Maximises the criterion over the estimated log smoothing parameters,
# within 15 of the start (beyond that the fit no longer changes visibly:
# the smooth is at its penalty's null space, or unpenalised): Newton steps
# with the exact gradient and the approximate Hessian, halved until the
# criterion does not decrease; a quasi-Newton run if they stall.
optimise_log_sp <- function(problem, rho, estimate, control) {
  idx <- which(estimate)
  lower <- rho[idx] - 15
  upper <- rho[idx] + 15
  state <- problem$fit_at(rho)
  value <- problem$criterion(state)
  iter <- 0L
  converged <- FALSE
  while (iter < 100L && is.finite(value)) {
    iter <- iter + 1L
    g <- problem$gradient(state, idx)
    # coordinates at a bound that the gradient pushes outwards stay there
    free <- !((rho[idx] >= upper - 1e-8 & g > 0) | (rho[idx] <= lower + 1e-8 & g < 0))
    if (!any(free) || max(abs(g[free])) < 1e-5 * max(1, sqrt(abs(value)))) {
      converged <- TRUE
      break
    }
    hess <- problem$approximate_hessian(state, idx)[free, free, drop = FALSE]
    e <- eigen(hess, symmetric = TRUE)
    ev <- -pmax(abs(e$values), 1e-7 * max(abs(e$values)), 1e-12)
    step <- numeric(length(idx))
    step[free] <- -drop(e$vectors %*% (crossprod(e$vectors, g[free]) / ev))
    if (max(abs(step)) > 5) step <- step * 5 / max(abs(step))
    improved <- FALSE
    for (halving in 0:12) {
      cand <- rho
      cand[idx] <- pmin(pmax(rho[idx] + step, lower), upper)
      cand_state <- problem$fit_at(cand)
      cand_value <- problem$criterion(cand_state)
      if (is.finite(cand_value) && cand_value >= value - 1e-10 * max(1, abs(value))) {
        improved <- TRUE
        break
      }
      step <- step / 2
    }
    if (!improved) break
    small <- max(abs(cand - rho)) < 1e-6
    rho <- cand
    state <- cand_state
    value <- cand_value
    if (small) {
      converged <- TRUE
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
  }
  list(rho = rho, iterations = iter + fallback, converged = converged, message = message)
}
