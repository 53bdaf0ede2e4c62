#' Control settings for fitting simplex regression models
#'
#' The fit maximises the log-likelihood by Newton steps with the analytic
#' observed information and step halving, starting from least-squares
#' regressions on the link scales; where the observed information is not
#' positive definite a Fisher scoring step (expected information) is taken
#' instead. When Newton cannot make progress, a quasi-Newton run of
#' [stats::optim()] on the log-likelihood and score follows, and Newton
#' resumes from where it stopped. Iterations stop once every coordinate of a
#' step is below `tol`.
#'
#' @param method Optimisation method of the quasi-Newton fallback, passed to
#'   [stats::optim()]; one that uses the gradient (`"BFGS"`, the default,
#'   `"CG"` or `"L-BFGS-B"`).
#' @param maxit Maximum number of `optim()` iterations of the fallback; `0`
#'   turns the fallback off.
#' @param reltol Relative convergence tolerance of `optim()`.
#' @param start Optional starting values `c(mean, dispersion)`; when given,
#'   the preliminary regressions that produce starting values are skipped.
#' @param newton_maxit Maximum number of Newton steps (in each Newton run).
#'   A bias-reduced fit (`type = "BR"`) takes up to `newton_maxit`
#'   quasi-Fisher steps on the adjusted score, then up to
#'   `max(20, newton_maxit)` Newton steps on it if those have not converged.
#' @param tol Newton iterations stop once every coordinate of a step is
#'   below `tol` in absolute value (on internally rescaled columns; see
#'   [simplex_reg_fit()]).
#' @param trace Logical: print the progress of the iterations.
#' @param ... Further entries of `optim()`'s `control` list for the fallback
#'   (`fnscale`, `parscale`, `ndeps`, `abstol`, `REPORT`, `type`, `lmm`,
#'   `factr`, `pgtol`); anything else is an error.
#' @return A list of class `"simplex_control"`.
#' @seealso [simplex_reg()], [simplex_reg_fit()].
#' @examples
#' simplex_control(maxit = 200, tol = 1e-10)
#' simplex_control(parscale = c(1, 10, 1))
#' @export
simplex_control <- function(method = "BFGS", maxit = 5000, reltol = 1e-12,
                            start = NULL, newton_maxit = 50, tol = 1e-8,
                            trace = FALSE, ...) {
  method <- match.arg(method, c("BFGS", "CG", "L-BFGS-B"))
  is_count <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v) && v >= 0
  is_positive <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v) && v > 0
  if (!is_count(maxit)) stop("'maxit' must be a single non-negative number")
  if (!is_count(newton_maxit)) stop("'newton_maxit' must be a single non-negative number")
  if (!is_positive(reltol)) stop("'reltol' must be a single positive number")
  if (!is_positive(tol)) stop("'tol' must be a single positive number")
  check_start(start)
  if (!is.logical(trace) || length(trace) != 1L || is.na(trace))
    stop("'trace' must be TRUE or FALSE")
  optim_extra <- list(...)
  known <- c("fnscale", "parscale", "ndeps", "abstol", "REPORT", "type",
             "lmm", "factr", "pgtol")
  unknown <- setdiff(names(optim_extra), known)
  if (length(optim_extra) && (is.null(names(optim_extra)) || any(names(optim_extra) == "") ||
                              length(unknown)))
    stop("unknown control setting(s): ",
         paste(if (length(unknown)) unknown else "<unnamed>", collapse = ", "))
  structure(list(method = method, maxit = as.integer(maxit), reltol = reltol,
                 start = start, newton_maxit = as.integer(newton_maxit),
                 tol = tol, trace = trace, optim_extra = optim_extra),
            class = "simplex_control")
}

check_start <- function(start) {
  if (!is.null(start) && (!is.numeric(start) || !length(start) || anyNA(start) ||
                          any(!is.finite(start))))
    stop("'start' must be NULL or a vector of finite numbers", call. = FALSE)
  invisible(start)
}

#' Fit a simplex regression model to design matrices
#'
#' The workhorse behind [simplex_reg()]: no formulas, only the response, the
#' two design matrices and, optionally, case weights, offsets and links. It
#' is meant to be called many times (simulation and bootstrap loops), so
#' starting values given in `control$start` skip the preliminary
#' regressions, and a failed optimisation is reported through `converged =
#' FALSE` and `convergence_message` rather than an error.
#'
#' Starting values: the mean coefficients regress the mean link of `y` on
#' `X` by (weighted) least squares; with the log dispersion link the
#' dispersion coefficients regress `log(d) + 1.27` on `Z`, with `d` the unit
#' deviances at those means (`d / sigma2` is chi-squared with one degree of
#' freedom, and the expected log of such a variable is about `-1.27`); with
#' the other dispersion links they give the constant dispersion `mean(d)`.
#'
#' The columns of `X` and `Z` whose largest absolute value lies outside
#' \eqn{[2^{-10}, 2^{10}]} are rescaled internally by a power of two before
#' fitting, and the coefficients, score, information and covariance are
#' transformed back. With powers of two the reparametrisation is exact, and
#' covariates on very different scales (say `1e-6` and `1e6`) reach the same
#' optimum as rescaled ones.
#'
#' The fit is declared converged when the last Newton step is below
#' `control$tol` in every coordinate, the observed information is positive
#' definite and the largest absolute score is below `1e-6` times
#' `max(1, abs(loglik))`. Otherwise `convergence_message` says what failed.
#' The compiled arithmetic forms `1 - mu` by subtraction, so fitted means
#' within about `1e-8` of 0 or 1 lose accuracy; the message says so when such
#' means are present.
#'
#' @param X Numeric design matrix of the mean submodel.
#' @param y Numeric response vector, values in (0, 1).
#' @param Z Numeric design matrix of the dispersion submodel.
#' @param control A list from [simplex_control()].
#' @param weights Optional non-negative case weights; each observation's
#'   log-likelihood contribution, score and Hessian are multiplied by its
#'   weight. Observations with weight zero take no part in the fit but keep
#'   fitted values.
#' @param offset Optional offsets: a vector for the mean linear predictor, or
#'   `list(mean = , dispersion = )`.
#' @param link,dispersion_link Links of the mean and the dispersion
#'   submodels: names or link objects, see [simplex_link()].
#' @param type `"ML"` (maximum likelihood), `"BC"` (bias-corrected) or `"BR"`
#'   (bias-reduced); see [simplex_reg()].
#' @param information `"observed"` (default) or `"expected"`: the
#'   information whose inverse is the covariance matrix; see [simplex_reg()].
#' @return A list with
#'   \item{coefficients}{`list(mean = , dispersion = )`, named by the columns
#'     of `X` and `Z`.}
#'   \item{par}{all coefficients, `c(mean, dispersion)`; the dispersion
#'     names carry the prefix `"(dispersion)_"`. (Mixed fits keep the same
#'     name for all their parameters, and `theta` for the variance
#'     parameters alone, as \pkg{lme4} does.)}
#'   \item{fitted.values}{fitted means.}
#'   \item{sigma2}{fitted dispersions.}
#'   \item{linear.predictors}{`list(mean = , dispersion = )`, offsets
#'     included.}
#'   \item{loglik}{the log-likelihood at the estimate.}
#'   \item{vcov, information}{the covariance matrix of the estimates and the
#'     information it inverts, both named like `par`.}
#'   \item{information_type, covariance_message}{`"observed"` or
#'     `"expected"`: the information inverted (the expected one where the
#'     observed one was asked for but is not positive definite), and `NULL`
#'     or what went wrong in forming the covariance.}
#'   \item{scaled_vcov}{`NULL`, or, where columns were rescaled,
#'     `list(vcov = , scales = )`: the covariance on the rescaled columns and
#'     the scales, from which standard errors are formed without the
#'     overflow or underflow that `vcov` may hold for a column scaled by,
#'     say, `1e300`.}
#'   \item{score}{the score at the estimate.}
#'   \item{converged, convergence_message}{logical, and `NULL` or what
#'     failed.}
#'   \item{iterations}{`c(optim = , newton = )`.}
#'   \item{n, nobs, df}{number of rows, of observations with positive weight,
#'     and of coefficients.}
#'   \item{weights, offset, link, type}{the case weights (`NULL` for unit
#'     weights), `list(mean = , dispersion = )` offsets, `list(mean = ,
#'     dispersion = )` link objects, and the estimator type.}
#' @seealso [simplex_reg()] for the formula interface.
#' @examples
#' set.seed(1)
#' n <- 200
#' X <- cbind(1, runif(n))
#' Z <- matrix(1, n, 1)
#' y <- plogis(X %*% c(-0.5, 1) + rnorm(n, sd = 0.3))
#' fit <- simplex_reg_fit(X, drop(y), Z)
#' fit$coefficients
#' fit$converged
#' # a probit mean with case weights
#' fit2 <- simplex_reg_fit(X, drop(y), Z, weights = rep(1:2, 100), link = "probit")
#' fit2$coefficients$mean
#' @export
simplex_reg_fit <- function(X, y, Z, control = simplex_control(), weights = NULL,
                            offset = NULL, link = "logit", dispersion_link = "log",
                            type = c("ML", "BC", "BR"),
                            information = c("observed", "expected")) {
  if (!inherits(control, "simplex_control"))
    stop("'control' must come from simplex_control()")
  type <- match.arg(type)
  information <- match.arg(information)
  X <- as.matrix(X)
  Z <- as.matrix(Z)
  if (!is.numeric(y) || !is.null(dim(y)) && NCOL(y) != 1L)
    stop("'y' must be a numeric vector")
  y <- as.vector(y)
  n <- length(y)
  p <- ncol(X)
  q <- ncol(Z)
  if (!is.numeric(X) || !is.numeric(Z)) stop("'X' and 'Z' must be numeric matrices")
  if (nrow(X) != n || nrow(Z) != n)
    stop("'X' and 'Z' must have one row per response")
  if (p < 1L || q < 1L)
    stop("both design matrices need at least one column")
  bad_y <- which(is.na(y) | y <= 0 | y >= 1)
  if (length(bad_y))
    stop(sprintf("'y' must lie strictly inside (0, 1); %d value%s do%s not (first at position %d: %s)",
                 length(bad_y), if (length(bad_y) > 1L) "s" else "",
                 if (length(bad_y) > 1L) "" else "es", bad_y[1L], format(y[bad_y[1L]])))
  # anyNA() and range() allocate nothing n-long
  if (anyNA(X) || any(is.infinite(range(X)))) stop("'X' has missing or infinite values")
  if (anyNA(Z) || any(is.infinite(range(Z)))) stop("'Z' has missing or infinite values")
  weights <- check_weights(weights, n)
  offset <- check_offset(offset, n)
  desc <- simplex_model_description(link, dispersion_link, weights, offset)
  mean_names <- if (is.null(colnames(X))) paste0("x", seq_len(p)) else colnames(X)
  disp_names <- if (is.null(colnames(Z))) paste0("z", seq_len(q)) else colnames(Z)

  # Observations with zero weight take no part in the fit.
  used <- if (is.null(desc$weights)) NULL else which(desc$weights > 0)
  if (!is.null(used) && length(used) < n) {
    fit_desc <- subset_description(desc, used)
    Xf <- X[used, , drop = FALSE]
    Zf <- Z[used, , drop = FALSE]
    yf <- y[used]
  } else {
    fit_desc <- desc
    Xf <- X
    Zf <- Z
    yf <- y
  }
  if (length(yf) == 0L) stop("no observations with positive weight")
  # With no more observations than coefficients the mean can fit every
  # response exactly and the likelihood grows without bound.
  if (length(yf) <= p + q)
    stop(sprintf("the model has %d coefficients but only %d observation%s%s; it needs more observations than coefficients",
                 p + q, length(yf), if (length(yf) == 1L) "" else "s",
                 if (is.null(desc$weights)) "" else " with positive weight"), call. = FALSE)

  # Exact rescaling by powers of two of badly scaled columns.
  scaled <- rescale_designs(Xf, Zf)
  Xf <- scaled$X
  Zf <- scaled$Z
  scales <- scaled$scales
  scaled <- NULL

  if (is.null(control$start)) {
    theta <- simplex_start(Xf, yf, Zf, fit_desc, mean_names, disp_names)
  } else {
    theta <- as.vector(control$start)
    if (length(theta) != p + q)
      stop(sprintf("'start' has %d values; the model has %d coefficients",
                   length(theta), p + q))
    theta <- theta * scales
  }

  opt <- simplex_maximise(theta, yf, Xf, Zf, fit_desc, control)
  if (!(opt$loglik > -1e15))
    stop("no coefficients give a finite log-likelihood from these starting values",
         if (!identical(fit_desc$dispersion_link$name, "log"))
           sprintf(" (the %s dispersion link needs a positive linear predictor in every row)",
                   fit_desc$dispersion_link$name),
         call. = FALSE)
  theta <- opt$par
  # the maximised log-likelihood, which AIC and likelihood-ratio tests of
  # bias-adjusted fits refer to
  loglik_ml <- opt$loglik
  if (type != "ML") {
    adjusted <- simplex_bias_adjust(type, theta, yf, Xf, Zf, fit_desc, control)
    theta <- adjusted$par
    opt$loglik <- simplex_loglik(theta, yf, Xf, Zf, fit_desc)
    opt$score <- simplex_score(theta, yf, Xf, Zf, fit_desc)
    opt$converged <- opt$converged && adjusted$converged
    if (!adjusted$converged) opt$message <- adjusted$message
    observed <- function() simplex_score_information(theta, yf, Xf, Zf, fit_desc)$information
    expected <- adjusted$information
  } else {
    observed <- opt$information
    expected <- function() simplex_expected_information(theta, Xf, Zf, fit_desc)
  }
  cov <- simplex_covariance(information, observed, expected)

  est <- estimate_on_columns(theta, opt$score, cov, scales, mean_names, disp_names)
  pr <- simplex_predictors(unname(est$par), X, Z, desc)
  message <- opt$message
  if (!opt$converged && any(pr$mu < 1e-8 | pr$mu > 1 - 1e-8, na.rm = TRUE))
    message <- paste0(message, "; some fitted means lie within 1e-8 of 0 or 1, where ",
                      "1 - mu, formed by subtraction, loses accuracy")
  list(coefficients = est$coefficients,
       par = est$par,
       fitted.values = pr$mu,
       sigma2 = pr$sigma2,
       linear.predictors = list(mean = pr$eta, dispersion = pr$zeta),
       loglik = opt$loglik,
       loglik_ml = loglik_ml,
       vcov = est$vcov,
       information = est$information,
       information_type = cov$type,
       covariance_message = cov$message,
       scaled_vcov = if (any(scales != 1)) list(vcov = cov$vcov, scales = scales),
       score = est$score,
       converged = opt$converged,
       convergence_message = if (opt$converged) NULL else message,
       iterations = c(optim = opt$optim_iterations, newton = opt$newton_iterations),
       n = n,
       nobs = length(yf),
       df = p + q,
       weights = desc$weights,
       offset = desc$offset,
       link = list(mean = desc$link, dispersion = desc$dispersion_link),
       type = type)
}

# The estimate with its score, information and covariance back on the
# design's original columns, named, and split into the coefficient blocks.
# The scales are powers of two, and each entry is divided by its two
# scales in turn: their product could overflow or underflow where a single
# one does not.
estimate_on_columns <- function(par, score, cov, scales, mean_names, disp_names) {
  p <- length(mean_names)
  par <- par / scales
  score <- score * scales
  info <- rescale_matrix(cov$information, 1 / scales)
  vcov <- rescale_matrix(cov$vcov, scales)
  all_names <- c(mean_names, paste0("(dispersion)_", disp_names))
  names(par) <- names(score) <- all_names
  dimnames(vcov) <- dimnames(info) <- list(all_names, all_names)
  list(par = par, score = score, information = info, vcov = vcov,
       coefficients = list(mean = stats::setNames(par[seq_len(p)], mean_names),
                           dispersion = stats::setNames(par[-seq_len(p)], disp_names)))
}

check_weights <- function(weights, n) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || length(weights) != n)
    stop(sprintf("'weights' must be a numeric vector with one value per observation (%d)", n),
         call. = FALSE)
  if (anyNA(weights) || any(!is.finite(weights)) || any(weights < 0))
    stop("'weights' must be finite and non-negative", call. = FALSE)
  as.vector(weights)
}

check_offset <- function(offset, n) {
  if (is.null(offset)) return(list(mean = NULL, dispersion = NULL))
  if (!is.list(offset)) offset <- list(mean = offset)
  unknown <- setdiff(names(offset), c("mean", "dispersion"))
  if (length(unknown) || is.null(names(offset)) && length(offset))
    stop("'offset' must be a vector or list(mean = , dispersion = )", call. = FALSE)
  for (part in c("mean", "dispersion")) {
    o <- offset[[part]]
    if (is.null(o)) next
    if (!is.numeric(o) || length(o) != n || anyNA(o) || any(!is.finite(o)))
      stop(sprintf("the %s offset must be a finite numeric vector with one value per observation",
                   part), call. = FALSE)
    offset[[part]] <- as.vector(o)
  }
  list(mean = offset$mean, dispersion = offset$dispersion)
}

# All estimated coefficients of a fit, `par`. Fits saved by versions that
# called the vector `theta` (the name mixed fits give their variance
# parameters) still read; [[ ]] since $ would match names partially.
fit_par <- function(fit) if (is.null(fit[["par"]])) fit[["theta"]] else fit[["par"]]

# The model frame a fitting call asks for: its data, subset, missing-value
# handling, weights and offset, with the formula given.
frame_from_call <- function(call, formula, env) {
  mf <- call[c(1L, match(c("formula", "data", "subset", "na.action", "weights", "offset"),
                         names(call), 0L))]
  mf$formula <- formula
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  eval(mf, env)
}

subset_description <- function(desc, rows) {
  if (!is.null(desc$weights)) desc$weights <- desc$weights[rows]
  for (part in c("mean", "dispersion"))
    if (!is.null(desc$offset[[part]])) desc$offset[[part]] <- desc$offset[[part]][rows]
  desc
}

# Powers of two that bring every column's largest absolute value into
# [2^-10, 2^10]; 1 for columns already there (and for zero columns). Only
# the rows `rows` count when given. Each column is read in pieces of
# `block` rows, small enough that no copy of a whole column is made.
column_scales <- function(M, block = 8192L, rows = NULL) {
  n <- if (is.null(rows)) nrow(M) else length(rows)
  if (n == 0L) return(rep(1, ncol(M)))
  starts <- seq.int(1L, n, by = block)
  big <- vapply(seq_len(ncol(M)), function(j) {
    out <- 0
    for (first in starts) {
      at <- first:min(n, first + block - 1L)
      v <- M[if (is.null(rows)) at else rows[at], j]
      out <- max(out, -min(v), max(v))
    }
    out
  }, 0)
  ifelse(big > 0 & (big > 2^10 | big < 2^-10), 2^round(log2(big)), 1)
}

# Both designs divided by their column_scales(), and the scales of all
# coefficients, c(mean, dispersion); a design needing none is not copied.
rescale_designs <- function(X, Z) {
  sx <- column_scales(X)
  sz <- column_scales(Z)
  if (any(sx != 1)) X <- sweep(X, 2L, sx, "/")
  if (any(sz != 1)) Z <- sweep(Z, 2L, sz, "/")
  list(X = X, Z = Z, scales = c(sx, sz))
}

# Least-squares starting values on the link scales. They come from the
# normal equations, accumulated in blocks of rows, whose Cholesky factor
# also checks the rank: no copy of a design matrix is made.
simplex_start <- function(X, y, Z, desc, mean_names = colnames(X),
                          disp_names = colnames(Z)) {
  ls_fit <- function(M, target, which, names) {
    normal <- design_gram(M, desc$weights, target)
    R <- gram_cholesky(normal$gram, which, names)
    b <- backsolve(R, forwardsolve(t(R), normal$rhs))
    b[!is.finite(b)] <- 0
    b
  }
  target <- desc$link$linkfun(y)
  if (!is.null(desc$offset$mean)) target <- target - desc$offset$mean
  beta <- ls_fit(X, target, "mean", mean_names)
  mean_lp <- function(b) {
    eta <- drop(X %*% b)
    if (is.null(desc$offset$mean)) eta else eta + desc$offset$mean
  }
  eta <- mean_lp(beta)
  if (!isTRUE(desc$link$valideta(eta))) {
    # A start outside the mean link's domain (a log-link linear predictor
    # above 0, say) is pulled towards the fit of the constant mean, which
    # lies inside it, until it is inside too.
    w <- if (is.null(desc$weights)) rep(1, length(y)) else desc$weights
    flat <- rep(desc$link$linkfun(sum(w * y) / sum(w)), length(y))
    if (!is.null(desc$offset$mean)) flat <- flat - desc$offset$mean
    beta_flat <- ls_fit(X, flat, "mean", mean_names)
    # (not halve_until(): each try halves the distance from the last one,
    # which keeps the starts where they have always been)
    for (halving in 1:30) {
      beta <- beta_flat + (beta - beta_flat) / 2
      eta <- mean_lp(beta)
      if (isTRUE(desc$link$valideta(eta))) break
    }
  }
  mu <- desc$link$linkinv(eta)
  dev <- drop(deviance_simplex(y, mu))
  if (identical(desc$dispersion_link$name, "log")) {
    # E log(chi-squared_1) = digamma(1/2) + log(2)
    # A response fitted exactly (a factor level with one observation, say)
    # has a zero deviance, whose log would drag the dispersion start far
    # down: deviances are floored at 1e-4 of their mean.
    floor_dev <- max(1e-4 * mean(dev), .Machine$double.xmin)
    target <- log(pmax(dev, floor_dev)) - (digamma(0.5) + log(2))
  } else {
    w <- if (is.null(desc$weights)) rep(1, length(y)) else desc$weights
    target <- rep(desc$dispersion_link$linkfun(sum(w * dev) / sum(w)), length(y))
  }
  if (!is.null(desc$offset$dispersion)) target <- target - desc$offset$dispersion
  gamma <- ls_fit(Z, target, "dispersion", disp_names)
  c(beta, gamma)
}

# Newton first; the quasi-Newton fallback only when Newton cannot make
# progress, then Newton again from where it left off.
simplex_maximise <- function(theta, y, X, Z, desc, control,
                             pass = simplex_memory_pass(y, X, Z, desc)) {
  newton <- simplex_newton(theta, control = control, pass = pass)
  optim_iter <- 0L
  newton_iter <- newton$iterations
  message <- newton$message
  if (!newton$converged && control$maxit > 0L) {
    quasi <- simplex_quasi_newton(newton$par, control = control, pass = pass)
    optim_iter <- quasi$iterations
    if (!is.null(quasi$par)) {
      newton2 <- simplex_newton(quasi$par, control = control, pass = pass)
      newton_iter <- newton_iter + newton2$iterations
      if (newton2$converged || newton2$loglik >= newton$loglik) newton <- newton2
    }
    message <- if (newton$converged) NULL else
      paste0(newton$message, if (!is.null(quasi$message))
        paste0(" (the quasi-Newton fallback: ", quasi$message, ")"))
  }
  list(par = newton$par, loglik = newton$loglik, score = newton$score,
       information = newton$information, converged = newton$converged,
       message = if (newton$converged) NULL else message,
       newton_iterations = newton_iter, optim_iterations = optim_iter)
}

simplex_quasi_newton <- function(theta, y, X, Z, desc, control,
                                 pass = simplex_memory_pass(y, X, Z, desc)) {
  # -1e15 marks an undefined log-likelihood; to the optimiser it is no
  # improvement on any finite value
  negloglik <- function(th) {
    ll <- pass(th, "loglik")$loglik
    if (ll <= -1e15) Inf else -ll
  }
  negscore <- function(th) -pass(th, "score")$score
  opt_control <- c(list(maxit = control$maxit, reltol = control$reltol,
                        trace = as.integer(control$trace)),
                   control$optim_extra)
  if (control$method == "L-BFGS-B") opt_control$reltol <- NULL
  opt <- tryCatch(stats::optim(theta, negloglik, negscore, method = control$method,
                               control = opt_control),
                  error = function(e) if (is_stop_from_outside(e)) stop(e) else e)
  if (inherits(opt, "error"))
    return(list(par = NULL, iterations = 0L, message = conditionMessage(opt)))
  message <- if (opt$convergence != 0L) {
    if (is.null(opt$message)) sprintf("optim code %d", opt$convergence) else opt$message
  }
  better <- is.finite(opt$value) && opt$value <= negloglik(theta)
  list(par = if (better) opt$par else theta,
       iterations = as.integer(opt$counts[["gradient"]]), message = message)
}

# Newton iterations with step halving from theta: one derivative pass per
# iteration gives the score and the information. Where the observed
# information is not positive definite, the step uses the expected
# information (Fisher scoring) instead. Stops after a full step whose every
# coordinate is below control$tol, or when no ascent is possible; the score
# and information returned belong to the final theta. With `outer = TRUE`
# the passes also sum the observations' score outer products, and
# `outer` holds that sum at the final theta when the last step was small.
# The rows are reached through `pass` (see simplex_memory_pass()): the
# rows in memory by default, or chunks of a table or the shards of a
# cluster. A pass marked "together" returns the score and information with
# every log-likelihood, since it reads the data anyway; the accepted
# candidate's derivatives are then reused rather than read again.
simplex_newton <- function(theta, y, X, Z, desc, control, outer = FALSE,
                           pass = simplex_memory_pass(y, X, Z, desc)) {
  together <- isTRUE(attr(pass, "together"))
  current <- pass(theta, if (together) "all" else "loglik", outer)
  loglik <- current$loglik
  step_small <- FALSE
  iter <- 0L
  message <- NULL
  repeat {
    if (is.null(current$score)) current <- pass(theta, "derivatives", outer)
    score <- current$score
    info <- current$information
    outer_sum <- current$outer
    if (step_small) break
    outer_sum <- NULL
    if (iter >= control$newton_maxit) {
      message <- sprintf("Newton steps did not fall below 'tol' within %d iterations",
                         control$newton_maxit)
      break
    }
    if (!all(is.finite(score)) || !all(is.finite(info))) {
      message <- "the score or the information is not finite at the current estimate"
      break
    }
    step <- newton_step(info, score)
    if (is.null(step)) {
      step <- newton_step(pass(theta, "expected")$information, score)
      if (is.null(step)) {
        message <- "neither the observed nor the expected information could be inverted"
        break
      }
    }
    full_step_small <- max(abs(step)) < control$tol
    iter <- iter + 1L
    # Near the maximum the change in the log-likelihood drowns in the
    # rounding of its sum; a step that loses no more than that is taken, so
    # that Newton's quadratic convergence is not cut short by halving.
    rounding <- 1e-11 * max(1, abs(loglik))
    moved <- halve_until(function(th) pass(th, if (together) "all" else "loglik", outer),
                         theta, step,
                         function(cand) cand$loglik > -1e15 && cand$loglik >= loglik - rounding,
                         max_halvings = 30L)
    accepted <- moved$accepted
    if (control$trace)
      cat(sprintf("Newton %d: loglik %.15g, max |step| %.3g, halvings %d\n",
                  iter, moved$value$loglik, max(abs(moved$step)), moved$halvings))
    if (accepted) {
      theta <- moved$candidate
      loglik <- moved$value$loglik
      current <- moved$value
    }
    moved <- NULL
    if (full_step_small) step_small <- TRUE else if (!accepted) {
      message <- "step halving could not increase the log-likelihood"
      break
    }
  }
  info_ok <- step_small && !is.null(tryCatch(chol(info), error = function(e) NULL))
  if (step_small && !info_ok)
    message <- "the observed information is not positive definite at the estimate"
  relative_score <- max(abs(score)) / max(1, abs(loglik))
  converged <- info_ok && is.finite(relative_score) && relative_score < 1e-6
  if (info_ok && !converged)
    message <- sprintf("the score is not close to zero at the estimate (largest relative value %.2g)",
                       relative_score)
  list(par = theta, loglik = loglik, score = score, information = info,
       iterations = iter, converged = converged, message = message, outer = outer_sum)
}

# The rows in memory as a pass of simplex_newton(): at theta, the
# log-likelihood ("loglik"), the score ("score"), the score and observed
# information (and, with `outer`, the sum of score outer products) from one
# derivative pass ("derivatives"), or the expected information ("expected").
simplex_memory_pass <- function(y, X, Z, desc) {
  function(theta, what, outer = FALSE) {
    switch(what,
           loglik = list(loglik = simplex_loglik(theta, y, X, Z, desc)),
           score = list(score = simplex_score(theta, y, X, Z, desc)),
           derivatives = simplex_score_information(theta, y, X, Z, desc, outer = outer),
           expected = list(information = simplex_expected_information(theta, X, Z, desc)))
  }
}

# The Newton step info^-1 score, or NULL when info is not positive definite.
newton_step <- function(info, score) {
  R <- tryCatch(chol(info), error = function(e) NULL)
  if (is.null(R)) return(NULL)
  step <- backsolve(R, forwardsolve(t(R), score))
  if (all(is.finite(step))) step else NULL
}

#' Simplex regression
#'
#' Fits a regression model for responses strictly inside (0, 1) that follow
#' the simplex distribution S(mu, sigma2), with a link for the mean (logit by
#' default) and one for the dispersion (log by default), by maximum
#' likelihood or with bias correction or reduction.
#'
#' The formula has two right-hand parts, `y ~ x1 + x2 | z1 + z2`: the first
#' is the mean submodel, the second the dispersion submodel; without the
#' second part the dispersion is constant (`~ 1`). Factors, interactions,
#' data-dependent terms such as `poly()`, `splines::ns()` or `scale()`
#' (evaluated with the fitted bases when predicting), and `offset()` terms
#' in either part work as in any R formula.
#'
#' Smooth terms `s()`, `te()` and `ti()` of mgcv may appear in either
#' part; their smoothness is chosen from the data (see [simplex_smooth]).
#'
#' The fitting is done by [simplex_reg_fit()]. `type = "BC"` subtracts the
#' estimated first-order bias from the maximum likelihood estimate; `type =
#' "BR"` solves the bias-reducing adjusted score equations; both report the
#' log-likelihood evaluated at their estimate.
#'
#' The covariance matrix of every estimator is, by default, the inverse of
#' the observed information (minus the Hessian of the log-likelihood) at the
#' estimate; `information = "expected"` takes the inverse expected (Fisher)
#' information there instead. In small samples the observed information
#' gives Wald intervals closer to their nominal level, most of all for the
#' bias-reduced estimator (see `doc/bias-correction.md` in the sources).
#' The choice is stored in the fit as `information_type`, and `vcov()`,
#' `summary()` (which prints it), `confint()`, `predict(se.fit = TRUE)`,
#' `sandwich::bread()` and `emmeans` all use it. Where the observed
#' information is not positive definite at the estimate (possible for a BC
#' or BR estimate, or a fit that did not converge), the inverse expected
#' information is used with a warning, and `information_type` is
#' `"expected"`; where neither is positive definite the covariance is `NA`,
#' also with a warning. Full
#' coefficient vectors (from `coef(fit)` or `vcov(fit)`) name the dispersion
#' coefficients with the prefix `"(dispersion)_"`.
#'
#' Responses near 0 and 1 weigh heavily. The unit deviance
#' \eqn{d(y; \mu) = (y - \mu)^2 / (y (1 - y) \mu^2 (1 - \mu)^2)}{d(y; mu) =
#' (y - mu)^2 / (y (1 - y) mu^2 (1 - mu)^2)} grows without bound as a
#' response approaches 0 or 1, so the responses nearest the ends of the
#' interval dominate the fit, the dispersion submodel above all: in a
#' simulated sample of 200, moving one response to `1e-12` moved the
#' dispersion intercept from 1.4 to 22 and the mean coefficients with it.
#' Such a row shows as an extreme quantile residual (there -14) and as the
#' largest Cook's distance, many times the others
#' ([cooks.distance()][cooks.distance.simplex_reg()], `plot(fit, which =
#' 4)`); refit without it to see how much it moves the estimates, and check
#' that the extreme responses are real values rather than rounded or
#' censored ones.
#'
#' Responses that are exactly 0 or 1 need `inflation`: the model then puts
#' probability `zoi` on the boundary, where the response is 1 with
#' probability `coi`, and follows the simplex regression otherwise. Its
#' likelihood factorises, so the fit is three fits: logistic-type
#' regressions of the boundary indicator on every row and of `y == 1` on
#' the boundary rows ([stats::glm.fit()]), and the simplex regression of
#' the interior rows ([simplex_reg_fit()]); `type`, `start`, `control`,
#' `link` and `dispersion_link` concern the simplex part. Data with zeros
#' only (ones only) give a zero- (one-) inflated model without a `coi` part.
#' Smooth terms in the mean and dispersion submodels make the interior part
#' the smooth fit of the interior rows (bases and smoothing parameters from
#' those rows; see [simplex_smooth]); smooth terms in `inflation` make a
#' binary part the binomial GAM of its rows ([mgcv::gam()], smoothing
#' parameters by `smoothing`).
#' The result has class `"simplex_inflated"`; see
#' [simplex_inflated-methods].
#'
#' @param formula A formula `y ~ mean terms | dispersion terms`.
#' @param data,subset,na.action As in [stats::lm()]. With `na.exclude`,
#'   fitted values, residuals and predictions are padded with `NA` at the
#'   excluded rows.
#' @param weights Optional non-negative case weights, evaluated in `data`
#'   like those of [stats::lm()]; they multiply each observation's
#'   log-likelihood contribution, score and Hessian, so integer weights fit
#'   the data with rows replicated. Zero weights leave an observation out of
#'   the fit; it keeps its fitted value and residual.
#' @param offset Optional offset of the mean linear predictor, evaluated in
#'   `data`; `offset()` terms may appear in either part of the formula.
#' @param link Mean link: `"logit"` (default), `"probit"`, `"cloglog"`,
#'   `"cauchit"`, `"loglog"`, `"log"` (for means well below 1; the linear
#'   predictor must stay negative), or a [stats::make.link()]-style object
#'   (see [simplex_link()]).
#' @param dispersion_link Dispersion link: `"log"` (default), `"sqrt"`,
#'   `"identity"`, or a [stats::make.link()]-style link object, as for
#'   `link`.
#' @param type Estimator: `"ML"` (maximum likelihood, the default), `"BC"`
#'   (bias-corrected) or `"BR"` (bias-reduced).
#' @param information The information whose inverse is the covariance
#'   matrix: `"observed"` (the default) or `"expected"`, for every `type`.
#' @param start Optional starting values `c(mean, dispersion)`; overrides
#'   `control$start`.
#' @param control A list from [simplex_control()].
#' @param model,x,y Logical: keep the model frame, the design matrices (as
#'   `list(mean = , dispersion = )`), the response. A fit over a database or
#'   a cluster keeps none of them.
#' @param inflation Optional one-sided formula for a zero- and one-inflated
#'   model of responses in \[0, 1\]: `~ w` models both the probability of
#'   the boundary (`zoi`) and the probability of 1 on the boundary (`coi`)
#'   on `w`, `~ w | v` models `zoi` on `w` and `coi` on `v`, `~ 1` takes
#'   both constant. See [simplex_inflated-methods] for the fitted object.
#' @param zoi_link,coi_link Links of `zoi` and `coi` with `inflation`: the
#'   names the mean `link` takes, or a link object.
#' @param table With `data` a DBI connection: the name of the table to fit
#'   (read chunk by chunk, never whole); with `data` a `parallel` cluster:
#'   the name of the data frame (or DBI connection) each worker holds. See
#'   [simplex_reg-remote].
#' @param contrasts Optional list of contrasts for factors, as in
#'   [stats::glm()] (`list(batch = "contr.sum")`); it applies to every
#'   submodel in which the factor appears.
#' @param singular.ok Logical: with `FALSE` (the default) aliased design
#'   columns (linear combinations of earlier ones, such as an empty
#'   interaction cell) stop the fit with their names; with `TRUE` they are
#'   dropped, as [stats::glm()] drops them, and `coef()` gives them `NA`
#'   (`vcov()`, `summary()` and the other methods use the estimable
#'   coefficients).
#' @param chunk_size Rows read at a time from a database table or a
#'   worker's shard: a whole number from 1 to `.Machine$integer.max`; by
#'   default about 16 MB of working memory (the columns read, the model
#'   frame, the design matrices and the derivatives a row needs).
#' @param xlev With `data` a database or a cluster: the levels of factors
#'   read from the table, as a named list of character vectors (as for
#'   [stats::model.frame()]), first level the reference. Text columns
#'   otherwise become factors with their levels sorted, as [factor()] sorts
#'   them; give the levels to keep the reference level of a factor whose
#'   levels are not sorted in memory.
#' @param ... Settings of [simplex_control()] (when `control` is not given);
#'   any other argument is an error.
#' @param smoothing,sp,knots,covariance For formulas with smooth terms
#'   (`s()`, `te()`, `ti()`): the criterion that chooses the smoothing
#'   parameters (`"REML"` or `"ML"`), fixed smoothing parameters, knots
#'   for mgcv's constructors, and which covariance `vcov()` gives
#'   (`"bayesian"` or `"frequentist"`); see [simplex_smooth].
#' @return An object of class `"simplex_reg"`: the list that
#'   [simplex_reg_fit()] returns, plus `call`, `formula`, `terms` (`mean`,
#'   `dispersion`, `full`, carrying the model frame's `predvars`), `levels`,
#'   `contrasts`, `na.action`, `control`, `df.residual` and, as requested,
#'   `model`, `x` and `y`. Methods include `summary`, `coef`, `vcov`,
#'   `predict`, `residuals`, `plot`, `anova`, `simulate` and `confint`.
#' @seealso [simplex_reg_fit()], [predict.simplex_reg()],
#'   [residuals.simplex_reg()], [plot.simplex_reg()].
#' @examples
#' set.seed(2)
#' n <- 300
#' d <- data.frame(x = runif(n), z = runif(n))
#' d$y <- rsimplex(n, plogis(-0.5 + d$x), exp(0.5 - d$z))
#' fit <- simplex_reg(y ~ x | z, data = d)
#' summary(fit)
#' # a probit mean, case weights and a bias-reduced fit
#' d$w <- rep(1:3, 100)
#' coef(simplex_reg(y ~ x | z, data = d, weights = w, link = "probit"))
#' coef(simplex_reg(y ~ x | z, data = d, type = "BR"))
#' # exact 0s and 1s: an inflated model
#' d$y[1:30] <- rep(0:1, 15)
#' summary(simplex_reg(y ~ x | z, data = d, inflation = ~ x))
#' @export
simplex_reg <- function(formula, data, subset, na.action, weights, offset,
                        link = "logit", dispersion_link = "log",
                        type = c("ML", "BC", "BR"),
                        information = c("observed", "expected"), start = NULL,
                        control = simplex_control(...), model = TRUE,
                        x = FALSE, y = TRUE, inflation = NULL, zoi_link = "logit",
                        coi_link = "logit", table = NULL, chunk_size = NULL, xlev = NULL,
                        ..., smoothing = c("REML", "ML"), sp = NULL, knots = NULL,
                        covariance = c("bayesian", "frequentist"), contrasts = NULL,
                        singular.ok = FALSE) {
  cl <- match.call()
  check_dots_are_control(list(...), missing(control))
  type <- match.arg(type)
  information <- match.arg(information)
  smooths <- smooth_calls_in(formula)
  if (!is.logical(singular.ok) || length(singular.ok) != 1L || is.na(singular.ok))
    stop("'singular.ok' must be TRUE or FALSE", call. = FALSE)
  if (singular.ok && (length(smooths) || !is.null(inflation) ||
                      (!missing(data) && is_remote_data(data))))
    stop("'singular.ok' applies to fits without smooth terms or inflation whose data are in ",
         "memory", call. = FALSE)
  if (!is.null(contrasts) && (length(smooths) || !is.null(inflation) ||
                              (!missing(data) && is_remote_data(data))))
    stop("'contrasts' applies to fits without smooth terms or inflation whose data are in ",
         "memory; elsewhere give a factor its contrasts with C(factor, contr.sum) in the formula",
         call. = FALSE)
  # smooth terms in the inflation formula make its parts binomial GAMs
  inflation_smooths <- if (inherits(inflation, "formula")) smooth_calls_in(inflation) else
    character()
  if (length(smooths) || length(inflation_smooths)) {
    remote <- !missing(data) && is_remote_data(data)
    if (length(smooths)) check_smooth_fit_request(smooths, type, remote)
    if (remote) refuse_smooths(inflation_smooths, "a fit over a database or a cluster")
    smooth_settings <- list(smoothing = match.arg(smoothing), sp = sp, knots = knots,
                            covariance = match.arg(covariance))
    if (!is.null(inflation))
      return(simplex_inflated_reg(cl, parent.frame(), formula, inflation, link,
                                  dispersion_link, zoi_link, coi_link, type, start,
                                  control, model, x, y,
                                  fit_args = list(information = information),
                                  smooth = smooth_settings))
    return(simplex_smooth_reg(cl, parent.frame(), formula, link, dispersion_link,
                              information, start, control, model, x, y,
                              smooth_settings$smoothing, sp, knots,
                              smooth_settings$covariance))
  }
  if (!is.null(sp) || !is.null(knots))
    stop("'sp' and 'knots' apply to smooth terms, s(), te() or ti(), and the formula has none",
         call. = FALSE)
  if (!missing(data) && is_remote_data(data)) {
    if (!is.null(inflation))
      stop("inflated models need the data in memory", call. = FALSE)
    if (!is.null(start)) check_start(start)
    # progress lines unless trace = FALSE is asked for
    progress <- if ("trace" %in% names(list(...)) || !missing(control)) control$trace else
      interactive()
    return(simplex_reg_remote(cl, parent.frame(), formula, data, table, chunk_size, link,
                              dispersion_link, type, start, control, progress,
                              information, xlev))
  }
  if (!is.null(xlev))
    stop("'xlev' gives the levels of factors read from a database or a cluster; for data ",
         "in memory, set them with factor(x, levels = )", call. = FALSE)
  if (!is.null(table))
    stop("'table' names a table of a DBI connection or the shards of a cluster given as 'data'",
         call. = FALSE)
  if (!is.null(inflation))
    return(simplex_inflated_reg(cl, parent.frame(), formula, inflation, link,
                                dispersion_link, zoi_link, coi_link, type, start,
                                control, model, x, y,
                                fit_args = list(information = information)))
  mean_link <- simplex_link(link, "mean")
  disp_link <- simplex_link(dispersion_link, "dispersion")
  if (!is.null(start)) check_start(start)
  frame <- simplex_frame(cl, parent.frame(), formula, "reg", contrasts = contrasts)
  X <- frame$x$mean
  Z <- frame$x$dispersion
  Y <- frame$y
  weights_vec <- frame$weights
  offsets <- frame$offsets[c("mean", "dispersion")]

  aliased <- NULL
  if (singular.ok) {
    # as glm(): columns that are linear combinations of earlier ones are
    # dropped and get NA coefficients
    kept <- if (is.null(weights_vec)) seq_len(nrow(X)) else which(weights_vec > 0)
    full_names <- list(mean = colnames(X), dispersion = colnames(Z))
    keep_X <- independent_columns(X[kept, , drop = FALSE])
    keep_Z <- independent_columns(Z[kept, , drop = FALSE])
    aliased <- list(mean = colnames(X)[!keep_X], dispersion = colnames(Z)[!keep_Z])
    X <- X[, keep_X, drop = FALSE]
    Z <- Z[, keep_Z, drop = FALSE]
    if (!length(unlist(aliased))) aliased <- NULL else aliased$names <- full_names
  }
  if (!is.null(start)) {
    control$start <- start
    # the starting regressions, which check the ranks, are skipped
    check_full_rank(X, "mean", weights_vec)
    check_full_rank(Z, "dispersion", weights_vec)
  }
  fit <- simplex_reg_fit(X, Y, Z, control, weights = weights_vec, offset = offsets,
                         link = mean_link, dispersion_link = disp_link, type = type,
                         information = information)
  if (!fit$converged)
    warning("the fit did not converge: ", fit$convergence_message, call. = FALSE)
  if (!is.null(fit$covariance_message)) warning(fit$covariance_message, call. = FALSE)
  row_names <- rownames(frame$model)
  names(fit$fitted.values) <- names(fit$sigma2) <- row_names
  names(fit$linear.predictors$mean) <- names(fit$linear.predictors$dispersion) <- row_names

  # with singular.ok, the design matrices without their aliased columns
  frame$x <- list(mean = X, dispersion = Z)
  fit <- stamp_fit(fit, frame, cl, "simplex_reg", model = model, x = x, y = y)
  fit$control <- control
  fit$df.residual <- fit$nobs - fit$df
  fit$aliased <- aliased
  # stats::influence.measures() reads (X'WX)^-1 from chol2inv(fit$qr$qr):
  # the fit keeps the p x p triangular factor of X'WX, not glm()'s n x p QR
  fit$qr <- list(qr = weighted_mean_factor(fit, X, Z), rank = ncol(X))
  fit$rank <- ncol(X)
  fit
}

# Contrasts may only name factors of the model frame.
check_contrasts <- function(contrasts, mf) {
  if (is.null(contrasts)) return(invisible())
  if (!is.list(contrasts) || is.null(names(contrasts)) || any(!nzchar(names(contrasts))))
    stop("'contrasts' must be a named list, as for glm(): list(factor = \"contr.sum\")",
         call. = FALSE)
  factors <- names(mf)[vapply(mf, function(v) is.factor(v) || is.character(v), logical(1))]
  unknown <- setdiff(names(contrasts), factors)
  if (length(unknown))
    stop(sprintf("'contrasts' names %s, not a factor of the model",
                 paste0("'", unknown, "'", collapse = ", ")), call. = FALSE)
  invisible()
}

# model.matrix(), with the name of a factor that has fewer than two levels
# in the data when contrasts cannot be formed.
# `contrasts` is a list as glm()'s contrasts argument, for all submodels:
# each submodel takes the entries of the variables it has.
design_matrix <- function(part_terms, mf, which, contrasts = NULL) {
  if (!is.null(contrasts)) {
    vars <- all.vars(stats::delete.response(part_terms))
    contrasts <- contrasts[names(contrasts) %in% vars]
    if (!length(contrasts)) contrasts <- NULL
  }
  M <- tryCatch(stats::model.matrix(part_terms, mf, contrasts.arg = contrasts),
                error = function(e) {
    vars <- vapply(as.list(attr(part_terms, "variables"))[-1L],
                   function(v) paste(deparse(v), collapse = ""), character(1))
    single <- vars[vapply(vars, function(v) {
      col <- mf[[v]]
      (is.factor(col) || is.character(col)) && length(unique(col)) < 2L
    }, logical(1))]
    if (length(single))
      stop(sprintf("the %s submodel's factor%s %s ha%s fewer than two levels in the data",
                   which, if (length(single) > 1L) "s" else "",
                   paste0("'", single, "'", collapse = ", "),
                   if (length(single) > 1L) "ve" else "s"), call. = FALSE)
    stop(e)
  })
  bad <- colnames(M)[colSums(!is.finite(M)) > 0]
  if (length(bad)) infinite_design_error(which, bad)
  M
}

# Values as they must be shown to explain why they are outside an
# interval: with as many digits as it takes to tell them from 0 or 1
# (1.0000001 is not "1"), at least 6 and at most 17.
value_label <- function(x) {
  vapply(x, function(v) {
    if (!is.finite(v)) return(as.character(v))
    for (d in 6:17) {
      out <- format(v, digits = d)
      if (as.numeric(out) == v || !(as.numeric(out) %in% c(0, 1))) return(out)
    }
    out
  }, character(1))
}

# The same words for infinite values in a design matrix, in memory or over
# a database or a cluster.
infinite_design_error <- function(which, columns) {
  stop(sprintf("the %s design matrix has infinite values in %s %s; remove or recode them",
               which, if (length(columns) > 1L) "columns" else "column",
               paste0("'", columns, "'", collapse = ", ")), call. = FALSE)
}

# Formula reads `y + x ~ z` as two responses and would put x in the model
# frame as if it were one; the left-hand side must be a single term.
check_single_response <- function(formula) {
  lhs_terms <- attr(stats::terms(formula, lhs = 1L, rhs = 0L), "term.labels")
  if (length(lhs_terms) > 1L) {
    lhs <- paste(deparse(stats::formula(formula, lhs = 1L, rhs = 0L)[[2L]]), collapse = " ")
    stop(sprintf("the response must be a single term, not '%s'; write I(%s) for a computed response",
                 lhs, lhs), call. = FALSE)
  }
  invisible()
}

# Arguments of simplex_reg() beyond its own must be simplex_control()
# settings; the optimiser's own control entries go through
# simplex_control() explicitly.
check_dots_are_control <- function(dots, control_missing) {
  if (!length(dots)) return(invisible())
  nms <- names(dots)
  if (is.null(nms) || any(nms == ""))
    stop("simplex_reg() takes further settings by name only", call. = FALSE)
  settings <- setdiff(names(formals(simplex_control)), "...")
  unknown <- setdiff(nms, settings)
  if (length(unknown))
    stop(sprintf("unknown argument%s to simplex_reg(): %s", if (length(unknown) > 1L) "s" else "",
                 paste(unknown, collapse = ", ")),
         if (any(unknown %in% c("fnscale", "parscale", "ndeps", "abstol", "REPORT", "lmm",
                                "factr", "pgtol")))
           "; optim() settings go through control = simplex_control(...)",
         call. = FALSE)
  if (!control_missing)
    stop("give fitting settings either in 'control' or as arguments, not both: ",
         paste(nms, collapse = ", "), call. = FALSE)
}

# Missing values that na.action let through (na.pass) stop the fit with
# the name of the variable, rather than deep inside the computation.
check_no_missing <- function(mf) {
  has_na <- vapply(mf, anyNA, logical(1))
  if (any(has_na))
    stop(sprintf("missing values in %s; remove them or use na.action = na.omit or na.exclude",
                 paste0("'", names(mf)[has_na], "'", collapse = ", ")), call. = FALSE)
}

# Terms of one formula part, given the predvars of the full model frame's
# terms, so that poly(), ns() and scale() reuse the fitted bases on new data.
with_predvars <- function(part_terms, full_terms) {
  full_vars <- as.list(attr(full_terms, "variables"))[-1L]
  full_pred <- as.list(attr(full_terms, "predvars"))[-1L]
  if (!length(full_pred)) return(part_terms)
  keys <- vapply(full_vars, function(v) paste(deparse(v), collapse = ""), character(1))
  part_vars <- as.list(attr(part_terms, "variables"))[-1L]
  pred <- lapply(part_vars, function(v) {
    k <- match(paste(deparse(v), collapse = ""), keys)
    if (is.na(k)) v else full_pred[[k]]
  })
  attr(part_terms, "predvars") <- as.call(c(quote(list), pred))
  part_terms
}

# The sum of a formula part's offset() terms, plus an extra offset.
formula_offset <- function(part_terms, mf, extra = NULL) {
  idx <- attr(part_terms, "offset")
  out <- extra
  if (length(idx)) {
    vars <- as.list(attr(part_terms, "variables"))[-1L]
    for (i in idx) {
      o <- mf[[paste(deparse(vars[[i]]), collapse = "")]]
      if (is.null(o)) stop("offset term not found in the model frame", call. = FALSE)
      out <- if (is.null(out)) o else out + o
    }
  }
  if (is.null(out)) NULL else as.vector(out)
}

# Which columns of a design matrix are not linear combinations of earlier
# ones (the columns glm() keeps), from a QR decomposition with lm()'s
# tolerance on the columns scaled to unit length.
independent_columns <- function(M) {
  size <- sqrt(colSums(M * M))
  size[size == 0] <- 1
  q <- qr(sweep(M, 2L, size, "/"), tol = 1e-7)
  keep <- logical(ncol(M))
  keep[q$pivot[seq_len(q$rank)]] <- TRUE
  keep
}

# Stops with the names of the columns that make a design matrix rank deficient.
check_full_rank <- function(M, which, weights = NULL) {
  scales <- column_scales(M)
  if (any(scales != 1)) M <- sweep(M, 2L, scales, "/")
  gram_cholesky(design_gram(M, weights)$gram, which, colnames(M))
  invisible()
}

# M'WM and M'W target, accumulated over blocks of rows.
design_gram <- function(M, weights = NULL, target = NULL, block = 65536L) {
  n <- nrow(M)
  gram <- matrix(0, ncol(M), ncol(M))
  rhs <- numeric(ncol(M))
  for (first in seq.int(1L, max(n, 1L), by = block)) {
    rows <- first:min(n, first + block - 1L)
    if (n == 0L) break
    Mb <- M[rows, , drop = FALSE]
    Wb <- if (is.null(weights)) Mb else Mb * weights[rows]
    gram <- gram + crossprod(Mb, Wb)
    if (!is.null(target)) rhs <- rhs + drop(crossprod(Wb, target[rows]))
  }
  list(gram = gram, rhs = rhs)
}

# Upper Cholesky factor of a Gram matrix, column by column; a column whose
# remaining norm falls below 1e-7 of its own norm (the tolerance of qr())
# is linearly dependent on the earlier ones, and the error names all such.
gram_cholesky <- function(gram, which, names = colnames(gram), tol = 1e-7) {
  p <- ncol(gram)
  R <- matrix(0, p, p)
  aliased <- logical(p)
  for (k in seq_len(p)) {
    prev <- which(!aliased[seq_len(k - 1L)])
    rkk2 <- gram[k, k] - sum(R[prev, k]^2)
    if (!is.finite(rkk2))
      stop(sprintf("the %s design matrix has values too large to fit with", which),
           call. = FALSE)
    if (!(gram[k, k] > 0) || rkk2 <= tol * tol * gram[k, k]) {
      aliased[k] <- TRUE
      next
    }
    R[k, k] <- sqrt(rkk2)
    later <- seq_len(p)[-seq_len(k)]
    if (length(later))
      R[k, later] <- (gram[k, later] - crossprod(R[prev, k], R[prev, later, drop = FALSE])) / R[k, k]
  }
  if (any(aliased))
    stop(sprintf("the %s design matrix is rank deficient (rank %d of %d columns); aliased: %s",
                 which, sum(!aliased), p, paste(names[aliased], collapse = ", ")), call. = FALSE)
  R
}
