#' Control settings for fitting simplex regression models
#'
#' The fit maximises the log-likelihood in two stages: a quasi-Newton run of
#' [stats::optim()] on the compiled log-likelihood and score, then Newton
#' steps with the analytic observed information and step halving, until
#' every coordinate of a Newton step is below `tol`.
#'
#' @param method Optimisation method passed to [stats::optim()]; one that
#'   uses the gradient (`"BFGS"`, the default, `"CG"` or `"L-BFGS-B"`).
#' @param maxit Maximum number of `optim()` iterations; `0` skips the
#'   quasi-Newton stage.
#' @param reltol Relative convergence tolerance of `optim()`.
#' @param start Optional starting values `c(mean, dispersion)`; when given,
#'   the preliminary regressions that produce starting values are skipped.
#' @param newton_maxit Maximum number of Newton steps after `optim()`.
#' @param tol Newton iterations stop once every coordinate of a step is
#'   below `tol` in absolute value.
#' @param trace Logical: print the progress of both stages.
#' @param ... Further entries of `optim()`'s `control` list (for example
#'   `parscale`).
#' @return A list of class `"simplex_control"`.
#' @seealso [simplex_reg()], [simplex_reg_fit()].
#' @examples
#' simplex_control(maxit = 200, tol = 1e-10)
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
  if (!is.null(start) && (!is.numeric(start) || anyNA(start) || any(!is.finite(start))))
    stop("'start' must be NULL or a vector of finite numbers")
  if (!is.logical(trace) || length(trace) != 1L || is.na(trace))
    stop("'trace' must be TRUE or FALSE")
  optim_extra <- list(...)
  known <- c("fnscale", "parscale", "ndeps", "abstol", "REPORT", "type",
             "lmm", "factr", "pgtol")
  unknown <- setdiff(names(optim_extra), known)
  if (length(optim_extra) && (is.null(names(optim_extra)) || length(unknown)))
    stop("unknown control setting(s): ",
         paste(if (length(unknown)) unknown else "<unnamed>", collapse = ", "))
  structure(list(method = method, maxit = as.integer(maxit), reltol = reltol,
                 start = start, newton_maxit = as.integer(newton_maxit),
                 tol = tol, trace = trace, optim_extra = optim_extra),
            class = "simplex_control")
}

#' Fit a simplex regression model to design matrices
#'
#' The workhorse behind [simplex_reg()]: no formulas, only the response and
#' the two design matrices. It is meant to be called many times (simulation
#' and bootstrap loops), so starting values given in `control$start` skip the
#' preliminary regressions, and a failed optimisation is reported through
#' `converged = FALSE` rather than an error.
#'
#' Starting values: the mean coefficients regress `qlogis(y)` on `X` by least
#' squares; the dispersion coefficients regress `log(d) + 1.27` on `Z`, with
#' `d` the unit deviances at those means (`d / sigma2` is chi-squared with one
#' degree of freedom, and the expected log of such a variable is about
#' `-1.27`).
#'
#' The fit is declared converged when the last Newton step is below
#' `control$tol` in every coordinate, the observed information is positive
#' definite and the largest absolute score is below `1e-6` times
#' `max(1, abs(loglik))`.
#'
#' @param X Numeric design matrix of the mean submodel (logit link).
#' @param y Numeric response vector, values in (0, 1).
#' @param Z Numeric design matrix of the dispersion submodel (log link).
#' @param control A list from [simplex_control()].
#' @return A list with
#'   \item{coefficients}{`list(mean = , dispersion = )`, named by the columns
#'     of `X` and `Z`.}
#'   \item{theta}{all coefficients, `c(mean, dispersion)`; the dispersion
#'     names carry the prefix `"(dispersion)_"`.}
#'   \item{fitted.values}{fitted means.}
#'   \item{sigma2}{fitted dispersions.}
#'   \item{linear.predictors}{`list(mean = X beta, dispersion = Z gamma)`.}
#'   \item{loglik}{the maximised log-likelihood.}
#'   \item{vcov, information}{the inverse observed information and the
#'     observed information, both named like `theta`.}
#'   \item{score}{the score at the estimate.}
#'   \item{converged}{logical, see Details.}
#'   \item{iterations}{`c(optim = , newton = )`.}
#'   \item{optim_message}{`NULL`, or the message of a failed `optim()` run.}
#'   \item{n, df}{number of observations and of coefficients.}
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
#' @export
simplex_reg_fit <- function(X, y, Z, control = simplex_control()) {
  if (!inherits(control, "simplex_control"))
    stop("'control' must come from simplex_control()")
  X <- as.matrix(X)
  Z <- as.matrix(Z)
  y <- as.vector(y)
  n <- length(y)
  p <- ncol(X)
  q <- ncol(Z)
  if (nrow(X) != n || nrow(Z) != n)
    stop("'X' and 'Z' must have one row per response")
  if (p < 1L || q < 1L)
    stop("both design matrices need at least one column")
  mean_names <- if (is.null(colnames(X))) paste0("x", seq_len(p)) else colnames(X)
  disp_names <- if (is.null(colnames(Z))) paste0("z", seq_len(q)) else colnames(Z)
  theta_names <- c(mean_names, paste0("(dispersion)_", disp_names))

  theta <- if (is.null(control$start)) simplex_start(X, y, Z) else control$start
  if (length(theta) != p + q)
    stop(sprintf("'start' has %d values; the model has %d coefficients",
                 length(theta), p + q))
  theta <- as.vector(theta)

  negloglik <- function(th) -loglik_simplex(th, y, X, Z)
  negscore <- function(th) -drop(score_simplex(th, y, X, Z))

  optim_iter <- 0L
  optim_message <- NULL
  if (control$maxit > 0L) {
    opt_control <- c(list(maxit = control$maxit, reltol = control$reltol,
                          trace = as.integer(control$trace)),
                     control$optim_extra)
    if (control$method == "L-BFGS-B") opt_control$reltol <- NULL
    opt <- tryCatch(
      stats::optim(theta, negloglik, negscore, method = control$method,
                   control = opt_control),
      error = function(e) e)
    if (inherits(opt, "error")) {
      optim_message <- conditionMessage(opt)
    } else {
      if (is.finite(opt$value) && opt$value <= negloglik(theta)) theta <- opt$par
      optim_iter <- as.integer(opt$counts[["gradient"]])
      if (opt$convergence != 0L)
        optim_message <- if (is.null(opt$message)) sprintf("optim code %d", opt$convergence) else opt$message
    }
  }

  newton <- simplex_newton(theta, y, X, Z, control)
  theta <- newton$theta
  loglik <- newton$loglik
  score <- newton$score
  info <- newton$information

  vcov <- tryCatch(chol2inv(chol(info)), error = function(e) NULL)
  info_ok <- !is.null(vcov)
  if (!info_ok) vcov <- matrix(NA_real_, p + q, p + q)
  relative_score <- max(abs(score)) / max(1, abs(loglik))
  converged <- newton$step_small && info_ok && is.finite(relative_score) &&
    relative_score < 1e-6

  names(theta) <- names(score) <- theta_names
  dimnames(vcov) <- dimnames(info) <- list(theta_names, theta_names)
  beta <- theta[seq_len(p)]
  gamma <- theta[p + seq_len(q)]
  names(beta) <- mean_names
  names(gamma) <- disp_names
  eta <- drop(X %*% beta)
  zeta <- drop(Z %*% gamma)
  # plogis(eta) rather than the Newton stage's means, so that predict() on
  # the fitting data reproduces fitted() exactly.
  list(coefficients = list(mean = beta, dispersion = gamma),
       theta = theta,
       fitted.values = stats::plogis(eta),
       sigma2 = exp(zeta),
       linear.predictors = list(mean = eta, dispersion = zeta),
       loglik = loglik,
       vcov = vcov,
       information = info,
       score = score,
       converged = converged,
       iterations = c(optim = optim_iter, newton = newton$iterations),
       optim_message = optim_message,
       n = n,
       df = p + q)
}

# Least-squares starting values on the link scales.
simplex_start <- function(X, y, Z) {
  beta <- stats::lm.fit(X, stats::qlogis(y))$coefficients
  beta[is.na(beta)] <- 0
  mu <- stats::plogis(drop(X %*% beta))
  dev <- drop(deviance_simplex(y, mu))
  # E log(chi-squared_1) = digamma(1/2) + log(2)
  log_dev <- log(pmax(dev, .Machine$double.xmin)) - (digamma(0.5) + log(2))
  gamma <- stats::lm.fit(Z, log_dev)$coefficients
  gamma[is.na(gamma)] <- 0
  c(beta, gamma)
}

# Observed information: minus the Hessian assembled from the per-observation
# second derivatives in the two linear predictors.
simplex_information <- function(deriv, X, Z) {
  xz <- crossprod(X, Z * deriv$hess_eta_zeta)
  -rbind(cbind(crossprod(X, X * deriv$hess_eta_eta), xz),
         cbind(t(xz), crossprod(Z, Z * deriv$hess_zeta_zeta)))
}

# Newton iterations with step halving from theta. Stops after a full step
# whose every coordinate is below control$tol, or when no ascent is possible;
# the score and information returned belong to the final theta.
simplex_newton <- function(theta, y, X, Z, control) {
  loglik <- loglik_simplex(theta, y, X, Z)
  step_small <- FALSE
  iter <- 0L
  repeat {
    deriv <- simplex_observation_derivatives(theta, y, X, Z)
    score <- drop(score_simplex(theta, y, X, Z))
    info <- simplex_information(deriv, X, Z)
    if (step_small || iter >= control$newton_maxit) break
    step <- tryCatch(solve(info, score), error = function(e) NULL)
    if (is.null(step) || any(!is.finite(step))) break
    full_step_small <- max(abs(step)) < control$tol
    iter <- iter + 1L
    accepted <- FALSE
    # Near the maximum the change in the log-likelihood drowns in the
    # rounding of its sum; a step that loses no more than that is taken, so
    # that Newton's quadratic convergence is not cut short by halving.
    rounding <- 1e-11 * max(1, abs(loglik))
    for (halving in 0:30) {
      candidate <- theta + step
      cand_loglik <- loglik_simplex(candidate, y, X, Z)
      if (cand_loglik >= loglik - rounding) {
        accepted <- TRUE
        break
      }
      step <- step / 2
    }
    if (control$trace)
      cat(sprintf("Newton %d: loglik %.15g, max |step| %.3g, halvings %d\n",
                  iter, cand_loglik, max(abs(step)), halving))
    if (accepted) {
      theta <- candidate
      loglik <- cand_loglik
    }
    if (full_step_small) step_small <- TRUE else if (!accepted) break
  }
  list(theta = theta, loglik = loglik, score = score, information = info,
       iterations = iter,
       step_small = step_small)
}

#' Simplex regression
#'
#' Fits a regression model for responses strictly inside (0, 1) that follow
#' the simplex distribution S(mu, sigma2), with a logit link for the mean and
#' a log link for the dispersion, by maximum likelihood.
#'
#' The formula has two right-hand parts, `y ~ x1 + x2 | z1 + z2`: the first
#' is the mean submodel, the second the dispersion submodel; without the
#' second part the dispersion is constant (`~ 1`). Factors, interactions and
#' transformations work as in any R formula; offsets are not supported.
#'
#' The fitting is done by [simplex_reg_fit()]; the covariance matrix is the
#' inverse of the observed information. Full coefficient vectors (from
#' `coef(fit)` or `vcov(fit)`) name the dispersion coefficients with the
#' prefix `"(dispersion)_"`.
#'
#' @param formula A formula `y ~ mean terms | dispersion terms`.
#' @param data,subset,na.action As in [stats::lm()].
#' @param start Optional starting values `c(mean, dispersion)`; overrides
#'   `control$start`.
#' @param control A list from [simplex_control()].
#' @param model,x,y Logical: keep the model frame, the design matrices (as
#'   `list(mean = , dispersion = )`), the response.
#' @param ... Arguments passed to [simplex_control()] when `control` is not
#'   given.
#' @return An object of class `"simplex_reg"`: the list that
#'   [simplex_reg_fit()] returns, plus `call`, `formula`, `terms` (`mean`,
#'   `dispersion`, `full`), `levels`, `contrasts`, `na.action`, `control`,
#'   `df.residual` and, as requested, `model`, `x` and `y`. Methods include
#'   `summary`, `coef`, `vcov`, `predict`, `residuals`, `plot`, `anova`,
#'   `simulate` and `confint`.
#' @seealso [simplex_reg_fit()], [predict.simplex_reg()],
#'   [residuals.simplex_reg()], [plot.simplex_reg()].
#' @examples
#' set.seed(2)
#' n <- 300
#' d <- data.frame(x = runif(n), z = runif(n))
#' d$y <- rsimplex(n, plogis(-0.5 + d$x), exp(0.5 - d$z))
#' fit <- simplex_reg(y ~ x | z, data = d)
#' summary(fit)
#' @export
simplex_reg <- function(formula, data, subset, na.action, start = NULL,
                        control = simplex_control(...), model = TRUE,
                        x = FALSE, y = TRUE, ...) {
  cl <- match.call()
  if ("offset" %in% names(cl))
    stop("offsets are not supported by simplex_reg()")
  if (missing(data)) data <- environment(formula)
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "subset", "na.action"), names(mf), 0L))]
  mf$drop.unused.levels <- TRUE

  formula <- Formula::as.Formula(formula)
  n_rhs <- length(formula)[2L]
  if (length(formula)[1L] != 1L) stop("the formula needs exactly one response")
  if (n_rhs > 2L) stop("the formula has more than two right-hand parts")
  if (n_rhs < 2L) formula <- Formula::as.Formula(stats::formula(formula), ~ 1)
  mf$formula <- formula
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())

  mt <- stats::terms(formula, data = data)
  mtX <- stats::terms(formula, data = data, rhs = 1L)
  mtZ <- stats::delete.response(stats::terms(formula, data = data, rhs = 2L))
  if (!is.null(attr(mtX, "offset")) || !is.null(attr(mtZ, "offset")))
    stop("offsets are not supported by simplex_reg()")
  if (nrow(mf) == 0L) stop("no observations to fit (empty data after subsetting and NA handling)")

  Y <- stats::model.response(mf)
  if (!is.numeric(Y) || !is.null(dim(Y)) && NCOL(Y) != 1L)
    stop("the response must be a numeric vector, not ", class(Y)[1L])
  Y <- as.vector(Y)
  names(Y) <- rownames(mf)
  outside <- which(is.na(Y) | Y <= 0 | Y >= 1)
  if (length(outside)) {
    shown <- utils::head(outside, 5L)
    stop(sprintf("%d response value%s outside the open interval (0, 1): %s%s",
                 length(outside), if (length(outside) > 1L) "s are" else " is",
                 paste(sprintf("%s (row %s)", as.character(signif(Y[shown], 6L)), rownames(mf)[shown]),
                       collapse = ", "),
                 if (length(outside) > 5L) ", ..." else ""), call. = FALSE)
  }
  X <- stats::model.matrix(mtX, mf)
  Z <- stats::model.matrix(mtZ, mf)
  check_full_rank(X, "mean")
  check_full_rank(Z, "dispersion")

  if (!is.null(start)) control$start <- start
  fit <- simplex_reg_fit(X, Y, Z, control)
  if (!fit$converged)
    warning("the fit did not converge: ",
            if (is.null(fit$optim_message)) "the Newton iterations did not settle"
            else fit$optim_message, call. = FALSE)
  names(fit$fitted.values) <- names(fit$sigma2) <- rownames(mf)

  fit$call <- cl
  fit$formula <- formula
  fit$terms <- list(mean = mtX, dispersion = mtZ, full = mt)
  fit$levels <- list(mean = stats::.getXlevels(mtX, mf),
                     dispersion = stats::.getXlevels(mtZ, mf),
                     full = stats::.getXlevels(mt, mf))
  fit$contrasts <- list(mean = attr(X, "contrasts"), dispersion = attr(Z, "contrasts"))
  fit$na.action <- attr(mf, "na.action")
  fit$control <- control
  fit$df.residual <- fit$n - fit$df
  if (model) fit$model <- mf
  if (y) fit$y <- Y
  if (x) fit$x <- list(mean = X, dispersion = Z)
  class(fit) <- "simplex_reg"
  fit
}

# Stops with the names of the columns that make a design matrix rank deficient.
check_full_rank <- function(M, which) {
  if (ncol(M) == 0L)
    stop(sprintf("the %s submodel has no coefficients; it needs at least an intercept", which),
         call. = FALSE)
  qrM <- qr(M)
  if (qrM$rank < ncol(M)) {
    aliased <- colnames(M)[qrM$pivot[seq.int(qrM$rank + 1L, ncol(M))]]
    stop(sprintf("the %s design matrix is rank deficient (rank %d of %d columns); aliased: %s",
                 which, qrM$rank, ncol(M), paste(aliased, collapse = ", ")), call. = FALSE)
  }
}
