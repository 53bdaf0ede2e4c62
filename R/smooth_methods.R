# Methods for fits with smooth terms (class c("simplex_smooth",
# "simplex_reg")): the ones whose plain-fit version would be wrong for a
# penalised fit, and those a smooth fit adds (plots of the smooths, tests of
# smooth terms, the basis-dimension check). Everything else (fitted(),
# residuals(), simulate(), confint(), update(), predict() through the
# design at new data) is the plain fit's method.

#' Smooth terms in simplex regression
#'
#' `simplex_reg(y ~ s(x) + te(x1, x2) + w | s(z), data)` fits smooth
#' effects in the mean and the dispersion submodels with mgcv's smooth
#' constructors: [mgcv::s()], [mgcv::te()] and [mgcv::ti()] with any basis
#' `bs =`, `k =`, `by =`, `fx = TRUE` (an unpenalised regression spline)
#' and `sp =` (a fixed smoothing parameter). mgcv need not be attached.
#'
#' **Estimation.** For given smoothing parameters the penalised
#' log-likelihood \eqn{l(\theta) - \theta' S_\lambda \theta / 2} is
#' maximised by Newton steps on the package's score and information plus
#' the penalty's. The smoothing parameters maximise the Laplace
#' approximation of the restricted marginal likelihood (`smoothing =
#' "REML"`, the default) or of the marginal likelihood of the penalised
#' coefficients (`"ML"`), as mgcv does for general likelihoods (Wood, Pya
#' and Saefken 2016), by quasi-Newton steps on the log smoothing parameters
#' with the criterion's gradient. `sp =` holds smoothing parameters fixed:
#' one value per penalty, in the order of `fit$sp`, negative to estimate.
#'
#' **Inference.** `vcov()` is the Bayesian posterior covariance
#' \eqn{(H + S_\lambda)^{-1}}{(H + S)^-1} (Wood 2006; Marra and Wood 2012)
#' by default; `covariance = "frequentist"` in the fit, or `vcov(fit, freq
#' = TRUE)`, gives \eqn{(H + S)^{-1} H (H + S)^{-1}}{(H + S)^-1 H (H + S)^-1}.
#' The effective degrees of freedom of each smooth are the sum of the
#' diagonal of \eqn{(H + S)^{-1} H}{(H + S)^-1 H} over its coefficients;
#' `logLik()` is the unpenalised log-likelihood with their total as `df`,
#' so `AIC()` and `BIC()` use the effective degrees of freedom. `summary()`
#' tests each smooth term as `summary.gam()` does (Wood 2013): a Wald-type
#' statistic with a rank-`r` pseudo-inverse of the smooth's covariance, in
#' the metric of the smooth's block of the information, `r` the smooth's
#' alternative effective degrees of freedom (its reference df), referred to
#' a weighted sum of chi-squared variables. A smooth without an unpenalised
#' part (such as `s(x)` next to a parametric `x`, or `s(g, bs = "re")`) gets
#' the random-effect test of Wood (2013, Biometrika 100(4)), with any other
#' random-effect smooths integrated out. As `summary.gam()` warns, these
#' p-values neglect the uncertainty of the smoothing parameters and can be
#' somewhat too small: in simulations, tests at the 5% level of true nulls
#' rejected about 7% of the time with REML and 5-6% with `smoothing = "ML"`.
#'
#' **Methods.** `print()`, `summary()` (parametric coefficients per
#' submodel and the smooth-term table), `plot()` (each smooth's partial
#' effect on its link scale with a 95% band and a rug), `predict()` (the
#' types of [predict.simplex_reg()], with `se.fit`), `vcov()`, `coef()`,
#' `fitted()`, `residuals()`, `logLik()`, `AIC()`, `BIC()`, `anova()` (the
#' smooth-term tests of one fit; approximate likelihood-ratio tests of
#' nested fits with effective degrees of freedom), `tidy()` and `glance()`,
#' `update()`, and [k_check()] for the basis dimensions.
#'
#' **Inflated models.** With `inflation =`, smooth terms in the mean and
#' dispersion submodels concern the interior part alone: it is the smooth
#' fit of the rows inside (0, 1), with bases built and smoothing
#' parameters chosen on those rows, and equals a separate `simplex_reg()`
#' of them. Smooth terms in the `inflation` formula make the zoi (coi) part
#' the binomial GAM of every row (of the boundary rows) by [mgcv::gam()]
#' with `method = smoothing`; `sp` concerns the simplex part's smooths only
#' (fix a binary part's with `s(..., sp = )`). See
#' [simplex_inflated-methods].
#'
#' **Not available with smooth terms** (each stops with a message naming
#' the smooth): `type = "BC"`/`"BR"` with smooths in the simplex part,
#' smooths in a binary part with a link other than logit, probit, cloglog
#' or cauchit, fits over a database or a cluster, [simplex_mixed()], [gof_test()], `hatvalues()`,
#' `cooks.distance()`, sandwich's `estfun()`/`bread()`, emmeans, `add1()`
#' and `drop1()`.
#'
#' @references
#' Wood, S. N. (2006). On confidence intervals for generalized additive
#' models based on penalized regression splines. *Australian & New
#' Zealand Journal of Statistics* 48, 445-464.
#'
#' Marra, G. and Wood, S. N. (2012). Coverage properties of confidence
#' intervals for generalized additive model components. *Scandinavian
#' Journal of Statistics* 39, 53-74.
#'
#' Wood, S. N. (2013). On p-values for smooth components of an extended
#' generalized additive model. *Biometrika* 100, 221-228.
#'
#' Wood, S. N. (2013). A simple test for random effects in regression
#' models. *Biometrika* 100, 1005-1010.
#'
#' Wood, S. N., Pya, N. and Saefken, B. (2016). Smoothing parameter and
#' model selection for general smooth models. *Journal of the American
#' Statistical Association* 111, 1548-1575.
#' @param x,object A fit with smooth terms.
#' @param freq Logical: the frequentist covariance instead of the one the
#'   fit holds (by default, the Bayesian one).
#' @param model Which coefficients (`"full"`, `"mean"` or `"dispersion"`) or
#'   design matrix; for the refused `hatvalues()` and `cooks.distance()`, the fit.
#' @param digits Digits to print.
#' @param select Which smooths to plot (numbers in the order of the
#'   smooth table); all by default.
#' @param n Points per axis at which a smooth is drawn.
#' @param rug Logical: draw the covariate values along the axis.
#' @param level Level of the bands.
#' @param ask Logical: wait before each new page of panels.
#' @param ... Further graphical parameters for `plot()`; not used otherwise
#'   (an error).
#' @examples
#' set.seed(6)
#' n <- 400
#' d <- data.frame(x = runif(n), z = runif(n), w = runif(n))
#' d$y <- rsimplex(n, plogis(sin(2 * pi * d$x) + 0.5 * d$w), exp(0.5 + d$z))
#' fit <- simplex_reg(y ~ s(x) + w | s(z), data = d)
#' summary(fit)
#' plot(fit, pages = 1)
#' predict(fit, data.frame(x = c(0.25, 0.75), z = 0.5, w = 0), se.fit = TRUE)
#' lin <- simplex_reg(y ~ x + w | z, data = d)
#' AIC(lin, fit)
#' k_check(fit)
#' @name simplex_smooth
#' @importFrom stats drop1
NULL

smooth_labels <- function(object) vapply(object$smooths, `[[`, "", "label")

#' @rdname simplex_smooth
#' @export
vcov.simplex_smooth <- function(object, model = c("full", "mean", "dispersion"),
                                freq = identical(object$covariance, "frequentist"), ...) {
  model <- match.arg(model)
  refuse_dots("vcov()", ...)
  coefficient_block(object, if (isTRUE(freq)) object$vcov_frequentist else object$vcov_bayesian,
                    model)
}

#' @rdname simplex_smooth
#' @export
model.matrix.simplex_smooth <- function(object, model = c("mean", "dispersion"), ...) {
  refuse_dots("model.matrix()", ...)
  model <- match.arg(model)
  if (!is.null(object$x)) return(object$x[[model]])
  smooth_design_at(object, model, stats::model.frame(object), frame = TRUE)$matrix
}

# The design matrix (parametric and smooth columns) of one submodel at new
# data (or, with `frame = TRUE`, at the fit's model frame), and the model
# frame of its variables. Rows with a missing covariate get NA rows.
smooth_design_at <- function(object, part, newdata, frame = FALSE) {
  tt <- stats::delete.response(object$terms[[part]])
  mf <- if (frame) newdata else
    stats::model.frame(object$frame_terms[[part]], newdata, na.action = stats::na.pass,
                       xlev = object$levels[[part]])
  complete <- stats::complete.cases(mf)
  k <- length(object$coefficients[[part]])
  M <- matrix(NA_real_, nrow(mf), k,
              dimnames = list(NULL, names(object$coefficients[[part]])))
  if (any(complete)) {
    Mp <- if (frame) {
      stats::model.matrix(tt, mf, contrasts.arg = object$contrasts[[part]])
    } else {
      rows <- as.data.frame(newdata)[complete, , drop = FALSE]
      # the levels of the parametric terms' factors only: a factor that only
      # a smooth's `by` uses is not in their frame
      param_vars <- vapply(as.list(attr(tt, "variables"))[-1L],
                           function(v) paste(deparse(v), collapse = ""), character(1))
      levels <- object$levels[[part]]
      stats::model.matrix(tt, stats::model.frame(tt, rows,
                                                 xlev = levels[names(levels) %in% param_vars]),
                          contrasts.arg = object$contrasts[[part]])
    }
    if (frame) Mp <- Mp[complete, , drop = FALSE]
    Ms <- smooth_columns_at(object, mf[complete, , drop = FALSE], part)
    M[complete, ] <- cbind(Mp, Ms)
  }
  list(frame = mf, matrix = M)
}

#' @rdname simplex_smooth
#' @export
print.simplex_smooth <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  refuse_dots("print()", ...)
  print_call(x)
  print_coefficient_blocks(x, digits, function(part)
    sprintf("\n%s parametric coefficients (%s):\n", submodel_names[[part]], link_label(x, part)),
    none = "(none)\n")
  if (length(x$smooths)) {
    cat("\nSmooth terms (effective degrees of freedom):\n")
    edf <- x$smooth_edf
    names(edf) <- paste0(smooth_labels(x), " [", vapply(x$smooths, `[[`, "", "part"), "]")
    print.default(format(edf, digits = digits), print.gap = 2L, quote = FALSE)
  }
  cat(sprintf("\nTotal edf %s; %s %s; log-likelihood %s\n",
              format(x$df, digits = digits), x$method,
              format(x$criterion, digits = digits + 2L),
              format(x$loglik, digits = digits + 2L)))
  if (!x$converged) cat("\nThe fit did not converge.\n")
  cat("\n")
  invisible(x)
}

# The smooth-term table: edf, reference df, statistic and p-value of each
# smooth (Wood 2013), with the covariance the fit uses.
smooth_term_table <- function(object, freq = FALSE) {
  if (!length(object$smooths)) return(NULL)
  V <- if (freq) object$vcov_frequentist else object$vcov_bayesian
  rows <- lapply(seq_along(object$smooths), function(i) {
    sm <- object$smooths[[i]]
    cols <- sm$columns
    beta <- unname(fit_par(object)[cols])
    tst <- if (identical(sm$null_dim, 0L)) {
      cov <- random_effect_covariances(object, i)
      fully_penalised_test(beta, cov$Vb, cov$Ve)
    } else {
      ref_df <- min(length(cols), object$smooth_edf1[[i]])
      smooth_term_test(beta, information_root(unname(object$information[cols, cols, drop = FALSE])),
                       unname(V[cols, cols, drop = FALSE]), ref_df)
    }
    data.frame(edf = object$smooth_edf[[i]], ref.df = tst$rank, statistic = tst$stat,
               p.value = tst$p.value)
  })
  out <- do.call(rbind, rows)
  parts <- vapply(object$smooths, `[[`, "", "part")
  out <- cbind(data.frame(term = smooth_labels(object), component = parts,
                          stringsAsFactors = FALSE), out)
  rownames(out) <- paste0(out$term, " [", parts, "]")
  out
}

# A square root R (R'R = H) of a smooth's block of the information. For a
# likelihood fitted by Newton's method, summary.gam() measures a smooth in
# this metric (the smooth's columns of the factor of the whole information,
# the weighted model matrix of a GLM), not in that of the bare design X'X:
# the truncated inverse of the test then keeps the directions that the
# data inform best, whatever the rows' weights.
information_root <- function(H) {
  H <- (H + t(H)) / 2
  R <- tryCatch(chol(H), error = function(e) NULL)
  if (is.null(R)) {
    e <- eigen(H, symmetric = TRUE)
    R <- sqrt(pmax(e$values, 0)) * t(e$vectors)
  }
  R
}

# Wood's (2013) test that a smooth is zero: with R a square root of its
# block of the information (R'R = H) and V its covariance, the statistic is
# ||B' R beta||^2 for a rank-r pseudo-inverse B B' of R V R'; a
# non-integer r takes the first floor(r) eigen-directions whole and blends
# the next one in, and the reference law is then a weighted sum of
# chi-squared variables (mgcv's psum.chisq()). The two signs of the blend
# give two statistics whose p-values are averaged.
smooth_term_test <- function(beta, R, V, rank) {
  RVR <- R %*% V %*% t(R)
  RVR <- (RVR + t(RVR)) / 2
  ed <- eigen(RVR, symmetric = TRUE)
  signs <- sign(ed$vectors[1L, ])
  signs[signs == 0] <- 1
  ed$vectors <- sweep(ed$vectors, 2L, signs, "*")
  k <- max(0, floor(rank))
  nu <- abs(rank - k)
  k1 <- if (nu > 0) k + 1 else k
  r_est <- sum(ed$values > max(ed$values) * .Machine$double.eps^0.9)
  if (r_est < k1) {
    k1 <- k <- r_est
    nu <- 0
    rank <- r_est
  }
  vec <- ed$vectors[, seq_len(max(k1, 1L)), drop = FALSE]
  if (nu > 0 && k > 0) {
    if (k > 1) vec[, 1:(k - 1)] <- t(t(vec[, 1:(k - 1)]) / sqrt(ed$values[1:(k - 1)]))
    b12 <- sqrt(max(0, 0.5 * nu * (1 - nu)))
    B <- matrix(c(1, b12, b12, nu), 2L, 2L)
    ev <- diag(ed$values[k:k1]^-0.5, nrow = 2L)
    B <- ev %*% B %*% ev
    eb <- eigen(B, symmetric = TRUE)
    rB <- eb$vectors %*% diag(sqrt(pmax(eb$values, 0)), 2L) %*% t(eb$vectors)
    vec1 <- vec
    vec1[, k:k1] <- t(rB %*% diag(c(-1, 1)) %*% t(vec[, k:k1]))
    vec[, k:k1] <- t(rB %*% t(vec[, k:k1]))
  } else {
    vec <- if (k == 0) vec[, 1L, drop = FALSE] / sqrt(ed$values[1L]) else
      t(t(vec[, seq_len(k), drop = FALSE]) / sqrt(ed$values[seq_len(k)]))
    vec1 <- vec
    if (k <= 1) rank <- 1
  }
  Rb <- drop(R %*% beta)
  d <- sum(drop(crossprod(vec, Rb))^2)
  d1 <- sum(drop(crossprod(vec1, Rb))^2)
  pval <- 2
  rank1 <- rank
  if (nu > 0) {
    if (k1 == 1) {
      rank1 <- weights <- 1
    } else {
      weights <- rep(1, k1)
      rp <- nu + 1
      weights[k] <- (rp + sqrt(rp * (2 - rp))) / 2
      weights[k1] <- rp - weights[k]
    }
    pval <- (mgcv::psum.chisq(d, weights) + mgcv::psum.chisq(d1, weights)) / 2
  }
  if (pval > 1)
    pval <- (stats::pchisq(d, rank1, lower.tail = FALSE) +
               stats::pchisq(d1, rank1, lower.tail = FALSE)) / 2
  list(stat = d, p.value = min(1, pval), rank = rank)
}

# The covariances for the random-effect test of smooth i: its blocks of
# the Bayesian and frequentist covariances, or, when the model has other
# random-effect smooths (bs = "re"), those of the model in which the
# others are integrated out, as summary.gam() tests a term "accounting for
# all random effects in the model". With R'R = H, S the total penalty, r
# the columns of the other random effects and k the rest, the others add
# R_r S_rr^- R_r' to the identity in the metric of R: with
# K = I + R_r S_rr^- R_r', the precision of the rest is
# M = R_k' K R_k + S_kk, smooth i's Bayesian covariance its block of M^-1,
# and the frequentist covariance Vb R' K R Vb.
random_effect_covariances <- function(object, i) {
  cols <- object$smooths[[i]]$columns
  Vb <- unname(object$vcov_bayesian)
  others <- setdiff(which(vapply(object$smooths, function(sm) isTRUE(sm$smooth$random),
                                 logical(1))), i)
  if (!length(others))
    return(list(Vb = Vb[cols, cols, drop = FALSE],
                Ve = unname(object$vcov_frequentist[cols, cols, drop = FALSE])))
  H <- unname(object$information)
  S <- unname(object$penalty)
  R <- information_root(H)
  r <- sort(unlist(lapply(object$smooths[others], `[[`, "columns")))
  k <- setdiff(seq_len(ncol(H)), r)
  e <- eigen((S[r, r] + t(S[r, r])) / 2, symmetric = TRUE)
  inv <- ifelse(e$values > max(e$values) * .Machine$double.eps^0.8, 1 / e$values, 0)
  Rr <- R[, r, drop = FALSE] %*% e$vectors
  K <- diag(nrow(R)) + Rr %*% (inv * t(Rr))
  M <- crossprod(R[, k, drop = FALSE], K %*% R[, k, drop = FALSE]) + S[k, k]
  at <- match(cols, k)
  Ve <- Vb %*% crossprod(R, K %*% R) %*% Vb
  list(Vb = solve((M + t(M)) / 2)[at, at, drop = FALSE], Ve = ((Ve + t(Ve)) / 2)[cols, cols])
}

# The test of a smooth without an unpenalised space (the departure of s(x)
# from a parametric x, or a random-effect basis), as summary.gam() tests
# such terms (Wood 2013, "A simple test for random effects in regression
# models"): the statistic beta' Vb^-1 beta, whose law when the smooth is
# zero is that of sum_i e_i chi-squared_1, e_i the eigenvalues of
# Vb^-1 Ve (beta is then normal with the frequentist covariance Ve).
fully_penalised_test <- function(beta, Vb, Ve) {
  Rb <- tryCatch(chol(chol2inv(chol(Vb))), error = function(e) NULL)
  if (is.null(Rb)) return(list(stat = NA_real_, p.value = NA_real_, rank = NA_real_))
  stat <- sum(drop(Rb %*% beta)^2)
  ev <- eigen(Rb %*% Ve %*% t(Rb), symmetric = TRUE, only.values = TRUE)$values
  ev[ev < 0] <- 0
  keep <- ev > max(ev) * .Machine$double.eps^0.8
  list(stat = stat, p.value = min(1, max(0, mgcv::psum.chisq(stat, ev[keep]))),
       rank = sum(keep))
}

#' @rdname simplex_smooth
#' @export
summary.simplex_smooth <- function(object, freq = identical(object$covariance, "frequentist"),
                                   ...) {
  refuse_dots("summary()", ...)
  tables <- coefficient_tables(object, function(part)
    sqrt(diag(stats::vcov(object, model = part, freq = freq))))
  structure(list(call = object$call, coefficients = tables,
                 smooth_table = smooth_term_table(object, freq),
                 residuals = stats::residuals(object, type = "quantile"),
                 loglik = object$loglik, edf = object$df, aic = stats::AIC(object),
                 bic = stats::BIC(object), n = simplex_nobs(object), method = object$method,
                 criterion = object$criterion, sp = object$sp,
                 link = c(mean = link_label(object, "mean"),
                          dispersion = link_label(object, "dispersion")),
                 covariance = if (freq) "frequentist" else "bayesian",
                 converged = object$converged),
            class = "summary.simplex_smooth")
}

#' @rdname simplex_smooth
#' @param signif.stars Logical: show significance stars.
#' @export
print.summary.simplex_smooth <- function(x, digits = max(3L, getOption("digits") - 3L),
                                         signif.stars = getOption("show.signif.stars"), ...) {
  refuse_dots("print()", ...)
  print_call(x)
  print_residual_quantiles(x$residuals, digits)
  for (part in c("mean", "dispersion")) {
    cat(sprintf("\n%s submodel, parametric coefficients (%s):\n",
                if (part == "mean") "Mean" else "Dispersion", x$link[[part]]))
    tab <- x$coefficients[[part]]
    if (nrow(tab)) stats::printCoefmat(tab, digits = digits, signif.stars = signif.stars,
                                       na.print = "NA") else cat("(none)\n")
  }
  if (!is.null(x$smooth_table)) {
    cat("\nApproximate significance of smooth terms:\n")
    st <- x$smooth_table
    tab <- as.matrix(st[, c("edf", "ref.df", "statistic", "p.value")])
    colnames(tab) <- c("edf", "Ref.df", "Chi.sq", "p-value")
    stats::printCoefmat(tab, digits = digits, signif.stars = signif.stars,
                        has.Pvalue = TRUE, P.values = TRUE, cs.ind = NULL, tst.ind = 3L,
                        na.print = "NA")
  }
  cat(sprintf("\n%s = %s; smoothing parameters %s\n", x$method,
              format(x$criterion, digits = digits + 3L),
              paste(sprintf("%s %s", names(x$sp), format(x$sp, digits = digits)),
                    collapse = ", ")))
  cat(sprintf("Log-likelihood: %s on %s effective df; AIC %s, BIC %s; %d observations\n",
              format(x$loglik, digits = digits + 3L), format(x$edf, digits = digits),
              format(x$aic, digits = digits + 3L), format(x$bic, digits = digits + 3L),
              as.integer(x$n)))
  cat(sprintf("Covariance: %s\n", x$covariance))
  if (!x$converged) cat("The fit did not converge.\n")
  cat("\n")
  invisible(x)
}

#' @rdname simplex_smooth
#' @param pages Number of pages over which to spread the panels (0: one
#'   panel per page, as many pages as smooths).
#' @export
plot.simplex_smooth <- function(x, select = NULL, pages = 0, n = 100, rug = TRUE,
                                level = 0.95, ask = FALSE, ...) {
  k <- length(x$smooths)
  if (!k) stop("the fit has no smooth terms to plot", call. = FALSE)
  if (is.null(select)) select <- seq_len(k)
  if (!is.numeric(select) || any(!select %in% seq_len(k)))
    stop(sprintf("'select' must pick smooths among 1 to %d", k), call. = FALSE)
  mf <- stats::model.frame(x)
  if (pages > 0) {
    per_page <- ceiling(length(select) / pages)
    cols <- ceiling(sqrt(per_page))
    old <- graphics::par(mfrow = c(ceiling(per_page / cols), cols))
    on.exit(graphics::par(old), add = TRUE)
  } else if (ask && length(select) > 1L) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old), add = TRUE)
  }
  z <- stats::qnorm((1 + level) / 2)
  V <- stats::vcov(x)
  out <- list()
  for (i in select) {
    sm <- x$smooths[[i]]
    vars <- sm$vars
    grid <- smooth_plot_grid(sm, mf, n)
    M <- mgcv::PredictMat(sm$smooth, grid)
    cols <- sm$columns
    fit <- drop(M %*% fit_par(x)[cols])
    se <- sqrt(rowSums((M %*% V[cols, cols, drop = FALSE]) * M))
    ylab <- sprintf("%s [%s], edf %.2f", sm$label, sm$part, x$smooth_edf[[i]])
    if (length(vars) == 1L) {
      xv <- grid[[vars]]
      graphics::plot(xv, fit, type = "l", xlab = vars, ylab = ylab,
                     ylim = range(fit - z * se, fit + z * se), ...)
      graphics::lines(xv, fit + z * se, lty = 2)
      graphics::lines(xv, fit - z * se, lty = 2)
      if (rug) graphics::rug(mf[[vars]])
    } else {
      xv <- unique(grid[[vars[1L]]])
      yv <- unique(grid[[vars[2L]]])
      zmat <- matrix(fit, length(xv), length(yv))
      graphics::image(xv, yv, zmat, xlab = vars[1L], ylab = vars[2L], main = ylab,
                      col = grDevices::hcl.colors(50, "YlOrRd", rev = TRUE), ...)
      graphics::contour(xv, yv, zmat, add = TRUE)
      if (rug) graphics::points(mf[[vars[1L]]], mf[[vars[2L]]], pch = ".")
    }
    out[[sm$label]] <- list(grid = grid, fit = fit, se = se)
  }
  invisible(out)
}

# Values at which a smooth is drawn: n points over each covariate's range
# (an n x n grid for two), the `by` variable at 1 or at the smooth's level.
smooth_plot_grid <- function(sm, mf, n) {
  vars <- sm$vars
  if (length(vars) > 2L) vars <- vars[1:2]
  axes <- lapply(vars, function(v) {
    col <- mf[[v]]
    if (is.factor(col)) stop(sprintf("smooths of factor '%s' are not drawn", v), call. = FALSE)
    seq(min(col), max(col), length.out = if (length(vars) == 1L) n else min(n, 40L))
  })
  names(axes) <- vars
  grid <- do.call(expand.grid, axes)
  for (v in setdiff(sm$vars, vars)) grid[[v]] <- stats::median(mf[[v]])
  if (!identical(sm$by, "NA")) {
    grid[[sm$by]] <- if (!is.null(sm$smooth$by.level))
      factor(sm$smooth$by.level, levels = levels(mf[[sm$by]])) else 1
  }
  grid
}

#' Basis dimension check for smooth terms
#'
#' For each smooth, as mgcv's `k.check()`: `k'` (its number of
#' coefficients), its effective degrees of freedom, the k-index and a
#' p-value. The k-index compares the mean squared difference of the quantile
#' residuals of neighbouring covariate values (neighbours in the order of a
#' single covariate; nearest neighbours for several) with twice their
#' variance: well below 1, with a small p-value (the proportion of random
#' reorderings of the residuals that give an index as low), points to
#' structure left in the residuals along that covariate, and a larger `k`
#' may be needed when the edf is also close to `k'`.
#'
#' @param object A fit with smooth terms.
#' @param n_rep Number of random reorderings for the p-value.
#' @param max_rows Rows used at most (a random subset beyond).
#' @return A matrix with one row per smooth and columns `k'`, `edf`,
#'   `k-index`, `p-value`.
#' @export
k_check <- function(object, n_rep = 400, max_rows = 5000) {
  if (!inherits(object, "simplex_smooth"))
    stop("k_check() needs a fit with smooth terms", call. = FALSE)
  mf <- stats::model.frame(object)
  r <- stats::residuals(object, type = "quantile")
  r <- unname(r[!is.na(r)])
  keep <- if (is.null(object$weights)) seq_along(r) else which(object$weights > 0)
  if (length(keep) > max_rows) keep <- sort(sample(keep, max_rows))
  out <- t(vapply(seq_along(object$smooths), function(i) {
    sm <- object$smooths[[i]]
    X <- as.matrix(as.data.frame(lapply(sm$vars, function(v) as.numeric(mf[[v]][keep]))))
    neighbour <- if (ncol(X) == 1L) {
      o <- order(X[, 1L])
      nb <- integer(length(o))
      nb[o] <- c(o[-1L], o[length(o) - 1L])
      nb
    } else {
      X <- scale(X)
      vapply(seq_len(nrow(X)), function(j) {
        d <- colSums((t(X) - X[j, ])^2)
        d[j] <- Inf
        which.min(d)
      }, integer(1))
    }
    e <- r[keep]
    index <- function(e) mean((e - e[neighbour])^2) / (2 * stats::var(e))
    observed <- index(e)
    perm <- vapply(seq_len(n_rep), function(b) index(sample(e)), numeric(1))
    c(length(sm$columns), object$smooth_edf[[i]], observed, mean(perm <= observed))
  }, numeric(4)))
  dimnames(out) <- list(paste0(smooth_labels(object), " [",
                               vapply(object$smooths, `[[`, "", "part"), "]"),
                        c("k'", "edf", "k-index", "p-value"))
  out
}

# broom-style summaries: tidy() gives the smooth terms (as broom's tidier
# for gam does) or, with parametric = TRUE, the parametric coefficients.
#' @rdname simplex_smooth
#' @param parametric For `tidy()`: the parametric coefficients instead of
#'   the smooth terms.
#' @exportS3Method generics::tidy
tidy.simplex_smooth <- function(x, parametric = FALSE, ...) {
  refuse_dots("tidy()", ...)
  if (parametric)
    return(as_tidy_frame(do.call(rbind, unname(coefficient_rows(x, FALSE)))))
  st <- smooth_term_table(x, identical(x$covariance, "frequentist"))
  as_tidy_frame(data.frame(term = st$term, edf = st$edf, ref.df = st$ref.df,
                           statistic = st$statistic, p.value = st$p.value,
                           component = st$component, stringsAsFactors = FALSE))
}

#' @rdname simplex_smooth
#' @param data,newdata,type.residuals For `augment()`: as for
#'   [augment.simplex_reg()][tidy.simplex_reg]; there is no `.hat` or
#'   `.cooksd` column.
#' @exportS3Method generics::augment
augment.simplex_smooth <- function(x, data = stats::model.frame(x), newdata = NULL,
                                   type.residuals = c("quantile", "pearson", "deviance",
                                                      "response"), ...) {
  refuse_dots("augment()", ...)
  type.residuals <- match.arg(type.residuals)
  if (!is.null(newdata))
    return(augment.simplex_reg(x, newdata = newdata, type.residuals = type.residuals))
  out <- as.data.frame(data)
  pad <- rows_of_data(x, nrow(out))
  out$.fitted <- pad(unname(x$fitted.values))
  out$.resid <- pad(unname(simplex_residuals(x, type.residuals)))
  out$.dispersion <- pad(unname(x$sigma2))
  as_tidy_frame(out)
}

#' @rdname simplex_smooth
#' @exportS3Method generics::glance
glance.simplex_smooth <- function(x, ...) {
  refuse_dots("glance()", ...)
  as_tidy_frame(data.frame(df = x$df, logLik = as.numeric(stats::logLik(x)),
                           AIC = stats::AIC(x), BIC = stats::BIC(x), criterion = x$criterion,
                           method = x$method, df.residual = x$nobs - x$df,
                           nobs = as.integer(stats::nobs(x)), converged = isTRUE(x$converged)))
}

# Methods of plain fits that do not hold for a penalised fit.
#' @rdname simplex_smooth
#' @export
hatvalues.simplex_smooth <- function(model, ...) refuse_smooths(smooth_labels(model), "hatvalues()")

#' @rdname simplex_smooth
#' @export
cooks.distance.simplex_smooth <- function(model, ...)
  refuse_smooths(smooth_labels(model), "cooks.distance()")

#' @rdname simplex_smooth
#' @param scope For the refused `add1()`, `drop1()`.
#' @export
add1.simplex_smooth <- function(object, scope, ...) refuse_smooths(smooth_labels(object), "add1()")

#' @rdname simplex_smooth
#' @export
drop1.simplex_smooth <- function(object, scope, ...) refuse_smooths(smooth_labels(object), "drop1()")

#' @rdname simplex_smooth
#' @exportS3Method sandwich::estfun
estfun.simplex_smooth <- function(x, ...) refuse_smooths(smooth_labels(x), "sandwich's estfun()")

#' @rdname simplex_smooth
#' @exportS3Method sandwich::vcovHC
vcovHC.simplex_smooth <- function(x, ...) refuse_smooths(smooth_labels(x), "sandwich's vcovHC()")

#' @rdname simplex_smooth
#' @exportS3Method sandwich::bread
bread.simplex_smooth <- function(x, ...) refuse_smooths(smooth_labels(x), "sandwich's bread()")

#' @rdname simplex_smooth
#' @exportS3Method emmeans::recover_data
recover_data.simplex_smooth <- function(object, ...)
  refuse_smooths(smooth_labels(object), "emmeans")

#' @rdname simplex_smooth
#' @exportS3Method emmeans::emm_basis
emm_basis.simplex_smooth <- function(object, ...)
  refuse_smooths(smooth_labels(object), "emmeans")
