# Smooth terms in the formula: finding them, and the front end of a fit
# with smooths. mgcv reads the smooth calls (interpret.gam()) and builds
# each smooth's basis, penalties and identifiability constraints
# (smoothCon(), and PredictMat() for new data); this file turns them into
# the two design matrices and the list of penalties that the penalised fit
# (R/smooth_fit.R) works on.

smooth_call_names <- c("s", "te", "ti", "t2")

# The smooth calls of a formula (or expression), deparsed: "s(x, k = 5)".
smooth_calls_in <- function(expr) {
  found <- character()
  walk <- function(e) {
    if (!is.call(e)) return()
    head <- e[[1L]]
    name <- if (is.name(head)) as.character(head) else
      if (is.call(head) && identical(head[[1L]], as.name("::")) &&
          identical(as.character(head[[2L]]), "mgcv")) as.character(head[[3L]]) else ""
    if (name %in% smooth_call_names) {
      found <<- c(found, paste(deparse(e, width.cutoff = 500L), collapse = " "))
      return()
    }
    for (arg in as.list(e)[-1L]) walk(arg)
  }
  walk(if (inherits(expr, "formula")) expr[[length(expr)]] else expr)
  unique(found)
}

# Stops with a message naming the smooth terms where a feature does not
# take them.
refuse_smooths <- function(smooths, what) {
  stop(sprintf("%s is not available for models with smooth terms (%s)", what,
               paste(smooths, collapse = ", ")), call. = FALSE)
}

# What simplex_reg() cannot combine with smooth terms.
check_smooth_fit_request <- function(smooths, type, remote) {
  if (type != "ML")
    refuse_smooths(smooths, sprintf("type = \"%s\" (bias correction or reduction)", type))
  if (remote) refuse_smooths(smooths, "a fit over a database or a cluster")
  invisible()
}

# The front end of simplex_reg() for formulas with smooth terms. `cl` is
# the user's call and `env` the frame it came from, where the model frame
# is evaluated as simplex_reg() evaluates its own. An inflated fit passes
# its own model frame, cut to the interior rows, as `frame`: the smooths
# are then built on those rows, as a separate fit of them would build them.
simplex_smooth_reg <- function(cl, env, formula, link, dispersion_link, information,
                               start, control, model, x, y, smoothing, sp, knots,
                               covariance, frame = NULL) {
  mean_link <- simplex_link(link, "mean")
  disp_link <- simplex_link(dispersion_link, "dispersion")
  if (!is.null(start)) check_start(start)
  parts <- c("mean", "dispersion")
  sf <- simplex_frame(cl, env, formula, "smooth", frame = frame)
  mf <- sf$model
  Y <- sf$y
  designs <- list()
  smooths <- list()
  for (part in parts) {
    built <- build_smooths(sf$smooths[[part]], mf, knots, sf$x[[part]], part)
    designs[[part]] <- list(param = sf$x[[part]], smooth = built)
    smooths <- c(smooths, built)
  }
  X <- join_columns(designs$mean$param, designs$mean$smooth)
  Z <- join_columns(designs$dispersion$param, designs$dispersion$smooth)
  designs$mean$smooth <- designs$dispersion$smooth <- NULL
  # Column positions of each smooth in theta = c(mean, dispersion).
  p <- ncol(X)
  first <- c(mean = ncol(designs$mean$param) + 1L,
             dispersion = p + ncol(designs$dispersion$param) + 1L)
  for (i in seq_along(smooths)) {
    part <- smooths[[i]]$part
    k <- ncol(smooths[[i]]$X)
    smooths[[i]]$columns <- first[[part]] + seq_len(k) - 1L
    first[[part]] <- first[[part]] + k
    smooths[[i]]$X <- NULL
  }
  penalties <- smooth_penalties(smooths)
  sp <- smooth_parameters(sp, penalties)

  weights_vec <- sf$weights
  offsets <- sf$offsets
  if (!is.null(start)) control$start <- start
  fit <- simplex_smooth_fit(X, Y, Z, penalties, sp = sp, method = smoothing,
                            control = control, weights = weights_vec, offset = offsets,
                            link = mean_link, dispersion_link = disp_link,
                            information = information, covariance = covariance,
                            smooths = smooths)
  if (!fit$converged)
    warning("the fit did not converge: ", fit$convergence_message, call. = FALSE)
  if (!is.null(fit$covariance_message)) warning(fit$covariance_message, call. = FALSE)
  row_names <- rownames(mf)
  names(fit$fitted.values) <- names(fit$sigma2) <- row_names
  names(fit$linear.predictors$mean) <- names(fit$linear.predictors$dispersion) <- row_names

  fit <- stamp_fit(fit, sf, cl, c("simplex_smooth", "simplex_reg"), model = model, x = FALSE,
                   y = y)
  fit$frame_formula <- sf$frame_formula
  fit$frame_terms <- sf$frame_terms
  fit$parametric <- c(mean = ncol(designs$mean$param),
                      dispersion = ncol(designs$dispersion$param))
  fit$control <- control
  fit$df.residual <- fit$nobs - fit$df
  if (x) fit$x <- list(mean = X, dispersion = Z)
  fit
}

# The smooths of one submodel: mgcv's constructors with the constraints
# absorbed (so that PredictMat() predicts with them), made identifiable
# against the parametric columns and each other as gam() does. Each entry
# keeps mgcv's smooth object (without its design, which the entry holds as
# `X`), its label, submodel, design columns and penalties.
build_smooths <- function(smooth_terms, mf, knots, Mp, part) {
  if (!length(smooth_terms)) return(list())
  built <- list()
  for (term in smooth_terms) {
    term <- tag_thin_plate_rows(term, knots)
    sm <- tryCatch(construct_smooth(term, mf, knots),
                   error = function(e)
                     stop(sprintf("the %s submodel's smooth %s could not be built: %s", part,
                                  term$label, conditionMessage(e)), call. = FALSE))
    built <- c(built, sm)
  }
  built <- mgcv::gam.side(built, Mp, tol = .Machine$double.eps^0.5)
  aliased_columns <- if (ncol(Mp)) parametric_aliasing(Mp)
  out <- lapply(built, function(sm) {
    label <- sm$label
    # Columns in the span of the parametric columns (the linear part of
    # s(x) next to a parametric x, say) are dropped, as gam.side() drops
    # those aliased with other smooths: the smooth then models the
    # departure from the parametric terms.
    if (!is.null(aliased_columns) && is.null(attr(sm, "del.index"))) {
      aliased <- aliased_columns(sm$X)
      if (length(aliased) && length(aliased) < ncol(sm$X)) {
        sm$X <- sm$X[, -aliased, drop = FALSE]
        if (length(sm$S)) sm$S <- lapply(sm$S, function(S) S[-aliased, -aliased, drop = FALSE])
        sm$rank <- pmin(sm$rank, ncol(sm$X))
        attr(sm, "del.index") <- aliased
      }
    }
    X <- sm$X
    sm$X <- NULL
    fixed <- isTRUE(sm$fixed)
    S <- if (fixed) list() else sm$S
    fixed_sp <- if (!fixed && !is.null(sm$sp)) sm$sp else rep(-1, length(S))
    # dimension of the unpenalised space of the smooth (0: fully penalised)
    null_dim <- if (!length(S)) NA_integer_ else {
      total <- Reduce(`+`, lapply(S, function(M) M / norm(M, "F")))
      ev <- eigen((total + t(total)) / 2, symmetric = TRUE, only.values = TRUE)$values
      as.integer(ncol(X) - sum(ev > max(ev) * .Machine$double.eps^0.66))
    }
    list(label = label, part = part, smooth = sm, X = X, S = S, fixed = fixed,
         null_dim = null_dim,
         term_sp = rep_len(fixed_sp, length(S)), dim = sm$dim,
         vars = sm$term, by = sm$by)
  })
  built <- NULL
  out
}

# mgcv's smoothCon() for one term, with its identifiability constraints
# absorbed and penalties scaled as smoothCon(absorb.cons = TRUE,
# scale.penalty = TRUE) does it. For a term without `by` whose constraint
# is a dense matrix (the sum-to-zero constraint of most bases) the
# constraint is absorbed here: mgcv turns the n x k design through two
# transposes, while X Q, with Q the null space of the constraint from the
# same QR decomposition, is one product. The penalties and the attributes
# PredictMat() reads are set by mgcv's own steps.
construct_smooth <- function(term, data, knots) {
  with_constraints <- function()
    mgcv::smoothCon(term, data = data, knots = knots, absorb.cons = TRUE,
                    scale.penalty = TRUE, null.space.penalty = FALSE)
  if (!identical(term$by, "NA")) return(with_constraints())
  sml <- mgcv::smoothCon(term, data = data, knots = knots, absorb.cons = FALSE,
                         scale.penalty = TRUE, null.space.penalty = FALSE)
  sm <- sml[[1L]]
  C <- sm$C
  k <- ncol(sm$X)
  plain <- length(sml) == 1L && is.matrix(C) && ncol(C) == k && is.null(sm$Cp) &&
    is.null(sm$g.index) && is.null(attr(sm, "qrc")) &&
    (nrow(C) == 0L || all(colSums(C) != 0) && k - nrow(C) >= 2L)
  if (!plain) return(with_constraints())
  j <- nrow(C)
  if (j == 0L) {
    attr(sm, "qrc") <- "no constraints"
    attr(sm, "nCons") <- 0
    return(list(sm))
  }
  qrc <- qr(t(C))
  keep <- (j + 1L):k
  for (l in seq_along(sm$S)) {
    ZSZ <- qr.qty(qrc, sm$S[[l]])[keep, ]
    sm$S[[l]] <- t(qr.qty(qrc, t(ZSZ))[keep, ])
  }
  sm$X <- sm$X %*% qr.Q(qrc, complete = TRUE)[, keep, drop = FALSE]
  attr(sm, "qrc") <- qrc
  attr(sm, "nCons") <- j
  sm$C <- NULL
  sm$rank <- pmin(sm$rank, k - j)
  sm$df <- sm$df - j
  sm$null.space.dim <- max(0, sm$null.space.dim - j)
  list(sm)
}

# A function of a smooth's design that names its columns in the span of
# the parametric columns Mp: those whose residual after least squares on
# Mp has a squared norm at most 1e-16 of the column's. With many rows the
# residual is first taken on a sample of them (no larger than on all rows
# for a column in the span, whose whole-data residual is small), and only
# the columns it leaves as candidates are checked on all rows.
parametric_aliasing <- function(Mp, sample_rows = 4096L) {
  n <- nrow(Mp)
  rows <- if (n > 2L * sample_rows) unique(round(seq(1, n, length.out = sample_rows)))
  qr_sample <- if (!is.null(rows)) qr(Mp[rows, , drop = FALSE], tol = 1e-10)
  qr_all <- NULL
  function(X) {
    total <- column_sums_of_squares(X)
    if (!is.null(rows)) {
      left <- qr.resid(qr_sample, X[rows, , drop = FALSE])
      candidates <- which(colSums(left * left) <= 1e-16 * total)
      if (!length(candidates)) return(candidates)
    } else candidates <- seq_len(ncol(X))
    if (is.null(qr_all)) qr_all <<- qr(Mp)
    left <- qr.resid(qr_all, X[, candidates, drop = FALSE])
    candidates[colSums(left * left) <= 1e-16 * total[candidates]]
  }
}

# Column sums of squares, over blocks of rows.
column_sums_of_squares <- function(M, block = max(4096L, 98304L %/% max(1L, ncol(M)))) {
  n <- nrow(M)
  if (n <= block) return(colSums(M * M))
  out <- numeric(ncol(M))
  for (first in seq.int(1L, n, by = block)) {
    B <- M[first:min(n, first + block - 1L), , drop = FALSE]
    out <- out + colSums(B * B)
  }
  out
}

# The design of one submodel: its parametric columns, then each smooth's
# columns (named label.1, label.2, ...), copied once into the result.
join_columns <- function(param, smooths) {
  pieces <- c(list(param), lapply(smooths, `[[`, "X"))
  names <- c(colnames(param), unlist(lapply(smooths, function(b)
    paste0(b$label, ".", seq_len(ncol(b$X))))))
  out <- unlist(pieces, use.names = FALSE)
  if (is.null(out)) out <- numeric()
  dim(out) <- c(nrow(param), length(names))
  dimnames(out) <- list(NULL, names)
  out
}

# One entry per penalty matrix: its smooth, its columns in theta and the
# matrix.
smooth_penalties <- function(smooths) {
  out <- list()
  for (i in seq_along(smooths)) {
    sm <- smooths[[i]]
    for (j in seq_along(sm$S))
      out[[length(out) + 1L]] <- list(S = sm$S[[j]], columns = sm$columns, smooth = i,
                                      label = if (length(sm$S) > 1L)
                                        paste0(sm$label, ".", j) else sm$label,
                                      term_sp = sm$term_sp[j])
  }
  out
}

# The smoothing parameters to hold fixed (NA where they are estimated),
# from the `sp` argument (one value per penalty, negative for "estimate",
# as in mgcv::gam()) and the smooths' own `sp =`.
smooth_parameters <- function(sp, penalties) {
  m <- length(penalties)
  fixed <- vapply(penalties, function(pe) {
    v <- pe$term_sp
    if (is.null(v) || is.na(v) || v < 0) NA_real_ else v
  }, numeric(1))
  if (!is.null(sp)) {
    if (!is.numeric(sp) || length(sp) != m || anyNA(sp))
      stop(sprintf("'sp' must hold one number per penalty (%d here: %s); negative values are estimated",
                   m, paste(vapply(penalties, `[[`, "", "label"), collapse = ", ")),
           call. = FALSE)
    fixed <- ifelse(sp < 0, NA_real_, sp)
  }
  if (any(!is.na(fixed) & !is.finite(fixed)))
    stop("fixed smoothing parameters must be finite", call. = FALSE)
  names(fixed) <- vapply(penalties, `[[`, "", "label")
  fixed
}

# The design columns of every smooth at new data (a model frame of the
# variables), through PredictMat().
smooth_columns_at <- function(object, mf, part) {
  cols <- lapply(object$smooths, function(sm) {
    if (sm$part != part) return(NULL)
    mgcv::PredictMat(sm$smooth, mf)
  })
  do.call(cbind, cols)
}
