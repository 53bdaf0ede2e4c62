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
  formula <- Formula::as.Formula(formula)
  if (length(formula)[1L] != 1L) stop("the formula needs exactly one response", call. = FALSE)
  check_single_response(formula)
  if (length(formula)[2L] > 2L) stop("the formula has more than two right-hand parts",
                                     call. = FALSE)
  if (length(formula)[2L] < 2L) formula <- Formula::as.Formula(stats::formula(formula), ~ 1)
  parts <- c("mean", "dispersion")
  # mgcv's reading of each part: the parametric formula, the smooth
  # terms and a formula of every variable for the model frame.
  read <- lapply(1:2, function(k) {
    rhs <- stats::formula(formula, lhs = 0L, rhs = k)
    environment(rhs) <- environment(stats::formula(formula))
    mgcv::interpret.gam(rhs)
  })
  names(read) <- parts
  lhs <- stats::formula(formula, lhs = 1L, rhs = 0L)
  frame_formula <- Formula::as.Formula(
    stats::as.formula(call("~", lhs[[2L]], read$mean$fake.formula[[2L]]),
                      env = environment(stats::formula(formula))),
    read$dispersion$fake.formula)

  mf <- if (is.null(frame)) frame_from_call(cl, frame_formula, env) else frame
  if (nrow(mf) == 0L)
    stop("no observations to fit (empty data after subsetting and NA handling)", call. = FALSE)
  check_no_missing(mf)
  data <- if (is.null(cl$data)) NULL else eval(cl$data, env)
  mt <- attr(mf, "terms")

  Y <- mf[[1L]]
  if (!is.numeric(Y) || !is.null(dim(Y)) && NCOL(Y) != 1L)
    stop("the response must be a numeric vector, not ", class(Y)[1L], call. = FALSE)
  Y <- as.vector(Y)
  outside <- which(is.na(Y) | Y <= 0 | Y >= 1)
  if (length(outside))
    stop(sprintf("%d response value%s outside the open interval (0, 1) (first in row %s: %s)",
                 length(outside), if (length(outside) > 1L) "s are" else " is",
                 rownames(mf)[outside[1L]], format(Y[outside[1L]])), call. = FALSE)

  # Parametric terms of each part, with the model frame's predvars so that
  # poly() and the like reuse their fitted bases on new data.
  param_terms <- list(
    mean = with_predvars(stats::terms(stats::as.formula(
      call("~", lhs[[2L]], read$mean$pf[[2L]]), env = environment(read$mean$pf))), mt),
    dispersion = with_predvars(stats::delete.response(stats::terms(read$dispersion$pf)), mt))
  frame_terms <- lapply(1:2, function(k)
    with_predvars(stats::delete.response(stats::terms(frame_formula, data = data, rhs = k)), mt))
  names(frame_terms) <- parts

  designs <- list()
  smooths <- list()
  for (part in parts) {
    Mp <- design_matrix(param_terms[[part]], mf, part)
    dimnames(Mp) <- list(NULL, colnames(Mp))
    built <- build_smooths(read[[part]]$smooth.spec, mf, knots, Mp, part)
    designs[[part]] <- list(param = Mp, smooth = built)
    smooths <- c(smooths, built)
  }
  X <- join_columns(designs$mean$param, designs$mean$smooth)
  Z <- join_columns(designs$dispersion$param, designs$dispersion$smooth)
  designs$mean$smooth <- designs$dispersion$smooth <- NULL
  for (part in parts) {
    if (ncol(if (part == "mean") X else Z) == 0L)
      stop(sprintf("the %s submodel has no coefficients; it needs at least an intercept", part),
           call. = FALSE)
  }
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

  weights_vec <- stats::model.weights(mf)
  offsets <- list(mean = formula_offset(param_terms$mean, mf, mf[["(offset)"]]),
                  dispersion = formula_offset(param_terms$dispersion, mf))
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

  fit$call <- cl
  fit$formula <- formula
  fit$frame_formula <- frame_formula
  fit$terms <- list(mean = param_terms$mean, dispersion = param_terms$dispersion, full = mt)
  fit$frame_terms <- frame_terms
  fit$levels <- list(mean = stats::.getXlevels(frame_terms$mean, mf),
                     dispersion = stats::.getXlevels(frame_terms$dispersion, mf),
                     full = stats::.getXlevels(mt, mf))
  fit$contrasts <- list(mean = attr(designs$mean$param, "contrasts"),
                        dispersion = attr(designs$dispersion$param, "contrasts"))
  fit$parametric <- c(mean = ncol(designs$mean$param),
                      dispersion = ncol(designs$dispersion$param))
  fit$na.action <- attr(mf, "na.action")
  fit$control <- control
  fit$df.residual <- fit$nobs - fit$df
  if (model) fit$model <- mf
  if (y) fit$y <- Y
  if (x) fit$x <- list(mean = X, dispersion = Z)
  class(fit) <- c("simplex_smooth", "simplex_reg")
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

# A one-dimensional thin plate regression spline on more distinct values
# than its knots (2000 by default) is built by mgcv from a random subset of
# the values: an eigen-decomposition on the knots, then each row's basis
# functions as sums over all knots, which costs rows x knots x k. The same
# basis comes much faster from the knots alone: mgcv's constructor on the
# knots gives the eigenbasis (UZ) and the penalty, and the rows' columns
#   X[i, ] = sum_j |x_i - kappa_j|^3 / 12 UZ[j, ] + (1, x_i) UZ[nk + 1:2, ]
# are piecewise cubic in x_i between sorted knots, so prefix sums over the
# knots give them in time linear in the rows; mgcv then scales the columns
# over all rows. A term qualifies when it is
# mgcv's default basis in one variable (second-order penalty, no `by`, no
# knots given); it is tagged with a class of its own, whose constructor
# (below) goes through smoothCon() like any other, so that constraints,
# scaling and prediction are smoothCon()'s.
thin_plate_rows_class <- "vornakelto_tp_rows"

tag_thin_plate_rows <- function(term, knots) {
  # the class mgcv gives s() with its default basis (s() reads the name of
  # its variable without evaluating it)
  default_class <- class(do.call(mgcv::s, list(as.name("x"))))
  default_tp <- identical(class(term), default_class) && isTRUE(term$dim == 1) &&
    is.null(attr(term, "shrink")) && length(term$p.order) == 1L &&
    (is.na(term$p.order) || term$p.order %in% c(0, 2)) &&
    identical(term$by, "NA") && is.null(knots[[term$term]]) && is.null(term$id)
  if (default_tp) class(term) <- c(thin_plate_rows_class, class(term))
  term
}

#' @exportS3Method mgcv::smooth.construct vornakelto_tp_rows
smooth.construct.vornakelto_tp_rows <- function(object, data, knots) {
  class(object) <- setdiff(class(object), thin_plate_rows_class)
  if (!length(class(object))) stop("this smooth class is for internal use")
  fast <- thin_plate_from_knots(object, data)
  if (is.null(fast)) mgcv::smooth.construct(object, data, knots) else fast
}

# mgcv's thin plate construction for one variable with knots chosen as
# mgcv chooses them (a sample of the distinct centred values under the
# smooth's seed), computed from the knots; NULL when there are no more
# distinct values than knots (mgcv then uses them all) or when the columns
# from prefix sums do not reproduce mgcv's at the knots' rows.
thin_plate_from_knots <- function(object, data) {
  max_knots <- if (is.null(object$xt$max.knots)) 2000 else object$xt$max.knots
  seed <- if (is.null(object$xt$seed)) 1 else object$xt$seed
  values <- data[[object$term]]
  n <- length(values)
  if (!is.numeric(values) || n <= max_knots) return(NULL)
  shift <- mean(values)
  distinct <- mgcv::uniquecombs(matrix(values - shift, n, 1L), TRUE)
  if (nrow(distinct) <= max_knots) return(NULL)
  chosen <- with_seed(seed, sample(seq_len(nrow(distinct)), max_knots, replace = FALSE))
  knots_at <- as.numeric(distinct[chosen, ]) + shift
  # the knots and one more row that keeps the mean of the values, which
  # centres the basis
  small <- data.frame(c(knots_at, (max_knots + 1) * shift - sum(knots_at)))
  names(small) <- object$term
  sm <- mgcv::smooth.construct(object, small, stats::setNames(list(knots_at), object$term))
  if (!isTRUE(all(dim(sm$UZ) == c(max_knots + 2, ncol(sm$X))))) return(NULL)
  x <- values - sm$shift[1L]
  X <- thin_plate_columns(x, sm$Xu[, 1L], sm$UZ)
  # The prefix sums lose digits to cancellation where |x| is large against
  # the spacing of the knots; mgcv's columns at the knots, and sums written
  # out at rows spread over the range of the values, must agree to 1e-9 of
  # each column's scale, or the basis is left to mgcv.
  at_knots <- seq_len(max_knots)
  ranks <- order(x)[unique(round(seq(1, n, length.out = 256L)))]
  radial <- abs(outer(x[ranks], sm$Xu[, 1L], "-"))
  direct <- (radial * radial * radial / 12) %*% sm$UZ[at_knots, , drop = FALSE] +
    cbind(1, x[ranks]) %*% sm$UZ[max_knots + 1:2, , drop = FALSE]
  reference <- rbind(sm$X[at_knots, , drop = FALSE], direct)
  fast <- rbind(thin_plate_columns(small[[1L]][at_knots] - sm$shift[1L], sm$Xu[, 1L], sm$UZ),
                X[ranks, , drop = FALSE])
  scale <- pmax(apply(abs(reference), 2L, max), .Machine$double.xmin)
  if (!all(abs(fast - reference) <= 1e-9 * rep(scale, each = nrow(reference)))) return(NULL)
  # mgcv scales each column to a root mean square of one over the rows
  # (the penalty with it)
  rms <- sqrt(colSums(X * X) / n)
  if (!all(is.finite(rms) & rms > 0)) return(NULL)
  sm$X <- X / rep(rms, each = n)
  sm$UZ <- sm$UZ / rep(rms, each = nrow(sm$UZ))
  if (length(sm$S)) sm$S[[1L]] <- sm$S[[1L]] / outer(rms, rms)
  sm
}

# The basis columns of a one-variable thin plate spline (second-order
# penalty, mgcv's radial function |r|^3 / 12 and null space (1, x)) at
# the centred values x, from its knots and the matrix UZ mapping knots'
# radial functions and null space to columns. Between consecutive sorted
# knots the radial part is a cubic in x whose coefficients are prefix
# sums over the knots (accumulated in long double by cumsum()).
thin_plate_columns <- function(x, knots, UZ, block = 65536L) {
  nk <- length(knots)
  k <- ncol(UZ)
  o <- order(knots)
  kappa <- knots[o]
  A <- UZ[o, , drop = FALSE]
  # sum_j a_j |x - kappa_j|^3 = sum_j s_j a_j (x^3 - 3 x^2 kappa_j + 3 x kappa_j^2 - kappa_j^3),
  # s_j = +1 for knots at or below x, -1 above: twice the prefix sum
  # minus the total
  coef <- lapply(0:3, function(power) {
    P <- rbind(0, apply(A * kappa^power, 2L, cumsum))
    (2 * P - rep(P[nk + 1L, ], each = nk + 1L)) / 12
  })
  null_part <- UZ[nk + 1:2, , drop = FALSE]
  out <- matrix(0, length(x), k)
  for (first in seq.int(1L, max(length(x), 1L), by = block)) {
    if (!length(x)) break
    rows <- first:min(length(x), first + block - 1L)
    xb <- x[rows]
    at <- findInterval(xb, kappa) + 1L
    out[rows, ] <- xb * (xb * (xb * coef[[1L]][at, , drop = FALSE] -
                                 3 * coef[[2L]][at, , drop = FALSE]) +
                           3 * coef[[3L]][at, , drop = FALSE]) -
      coef[[4L]][at, , drop = FALSE] +
      outer(rep(1, length(xb)), null_part[1L, ]) + outer(xb, null_part[2L, ])
  }
  out
}

# Evaluates `expr` under set.seed(seed) with R's default generators, and
# puts the caller's random number state back, as mgcv does around its knot
# sampling.
with_seed <- function(seed, expr) {
  old_seed <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    get(".Random.seed", envir = globalenv(), inherits = FALSE)
  old_kind <- RNGkind()
  on.exit({
    do.call(RNGkind, as.list(old_kind))
    if (is.null(old_seed)) {
      if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
        rm(".Random.seed", envir = globalenv())
    } else assign(".Random.seed", old_seed, envir = globalenv())
  })
  RNGkind("default", "default")
  set.seed(seed)
  expr
}
