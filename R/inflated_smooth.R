# Smooth terms in inflated models. The likelihood of an inflated model
# factorises into the two binary parts and the simplex law of the interior
# rows, so smooth terms in the mean and dispersion submodels make the
# interior part a smooth fit of the interior rows (R/smooth_terms.R,
# R/smooth_fit.R) and change nothing else: the smooths are built on those
# rows and their smoothing parameters chosen from them alone, exactly as a
# separate simplex_reg() of the interior rows would. Likewise smooth terms
# in the inflation formula make a binary part the binomial GAM of its rows
# (mgcv::gam()), its smoothing parameters chosen by the same criterion.

# The parts (mean, dispersion, zoi, coi) whose formulas hold smooth terms.
inflated_smooth_parts <- function(formula, inflation) {
  rhs <- list(mean = stats::formula(formula, lhs = 0L, rhs = 1L),
              dispersion = stats::formula(formula, lhs = 0L, rhs = 2L),
              zoi = stats::formula(inflation, lhs = 0L, rhs = 1L),
              coi = stats::formula(inflation, lhs = 0L, rhs = 2L))
  names(rhs)[vapply(rhs, function(f) length(smooth_calls_in(f)) > 0L, logical(1))]
}

# The variables of a one-sided formula with smooth terms, for the model frame.
binary_frame_formula <- function(f) {
  out <- mgcv::interpret.gam(f)$fake.formula
  environment(out) <- environment(f)
  out
}

# `lhs ~ variables of the mean part | variables of the dispersion part`:
# mgcv's reading of each part of a smooth formula with its smooth calls
# replaced by their variables, for the model frame.
smooth_frame_formula <- function(formula) {
  env <- environment(stats::formula(formula))
  read <- lapply(1:2, function(k) {
    rhs <- stats::formula(formula, lhs = 0L, rhs = k)
    environment(rhs) <- env
    mgcv::interpret.gam(rhs)$fake.formula
  })
  lhs <- stats::formula(formula, lhs = 1L, rhs = 0L)
  Formula::as.Formula(stats::as.formula(call("~", lhs[[2L]], read[[1L]][[2L]]), env = env),
                      read[[2L]])
}

# The interior part of an inflated model with smooth terms: the smooth fit
# of the interior rows of the inflated model frame `mf`. Its call is the
# user's call without the inflation and with the subset narrowed to
# responses inside (0, 1), so that update() refits it on its own.
inflated_smooth_interior <- function(cl, env, formula, mf, y, weights, links, start,
                                     control, x, fit_args, smooth) {
  rows <- inflated_rows(y, weights)
  inside <- which(rows$boundary == 0L)
  frame <- mf[inside, , drop = FALSE]
  attr(frame, "terms") <- attr(mf, "terms")
  information <- if (is.null(fit_args$information)) "observed" else fit_args$information
  inner <- simplex_smooth_reg(interior_call(cl, formula), env, formula, links$mean,
                              links$dispersion, information, start, control, model = TRUE,
                              x = x, y = TRUE, smoothing = smooth$smoothing, sp = smooth$sp,
                              knots = smooth$knots, covariance = smooth$covariance,
                              frame = frame)
  inner$na.action <- NULL
  inner
}

# The labels of the smooth terms of an inflated fit, every part (none for
# a plain one).
inflated_smooth_labels <- function(object) {
  c(if (inherits(object$interior, "simplex_smooth")) smooth_labels(object$interior),
    unlist(lapply(object$binary_smooths, function(b) smooth_labels(b)), use.names = FALSE))
}

# The smooth fit whose design a part of an inflated fit uses, or NULL: the
# interior's for the mean and dispersion, the binary GAM's for zoi and coi.
inflated_smooth_source <- function(object, part) {
  if (part %in% c("mean", "dispersion")) {
    if (inherits(object[["interior"]], "simplex_smooth")) object[["interior"]]
  } else {
    object[["binary_smooths"]][[part]]
  }
}

# Methods that do not hold for a penalised simplex part stop, naming its
# smooths.
refuse_inflated_smooths <- function(object, what) {
  labels <- inflated_smooth_labels(object)
  if (length(labels)) refuse_smooths(labels, what)
  invisible()
}

# The smooth-term table of a summary (see smooth_term_table()).
print_smooth_table <- function(st, digits, signif.stars) {
  tab <- as.matrix(st[, c("edf", "ref.df", "statistic", "p.value")])
  colnames(tab) <- c("edf", "Ref.df", "Chi.sq", "p-value")
  stats::printCoefmat(tab, digits = digits, signif.stars = signif.stars,
                      has.Pvalue = TRUE, P.values = TRUE, cs.ind = NULL, tst.ind = 3L,
                      na.print = "NA")
}

# One binary part with smooth terms, `rhs` its one-sided formula: the
# binomial GAM of the boundary indicator (zoi, every row) or of y == 1 (coi,
# the boundary rows) by mgcv::gam(), its smoothing parameters chosen by
# REML or ML as those of the simplex part. The parametric columns are the
# part's own design on the model frame (the frame's predvars, contrasts
# and levels, as for the other parts), handed to gam() as one matrix; the
# smooths are mgcv's. Returns the fit in the form of binary_part_fit(), the
# design at every row, and what smooth_design_at() needs to build the
# design at new data; NULL for a coi part of data without both 0s and 1s.
binary_smooth_part <- function(rhs, part, mf, y, weights, offset, link, settings) {
  rows <- inflated_rows(y, weights)
  if (part == "coi" && rows$kind != "zero-one") return(NULL)
  fit_rows <- if (part == "zoi") seq_along(y) else which(rows$boundary == 1L)
  b <- if (part == "zoi") rows$boundary else as.integer(y[fit_rows] == 1)
  labels <- smooth_calls_in(rhs)
  if (!link$name %in% c("logit", "probit", "cloglog", "cauchit"))
    stop(sprintf("smooth terms in the %s part (%s) need a logit, probit, cloglog or cauchit %s_link, not \"%s\"",
                 part, paste(labels, collapse = ", "), part, link$name), call. = FALSE)
  env <- environment(rhs)
  read <- mgcv::interpret.gam(rhs)
  mt <- attr(mf, "terms")
  param_terms <- with_predvars(stats::delete.response(stats::terms(read$pf)), mt)
  frame_terms <- with_predvars(stats::delete.response(stats::terms(read$fake.formula)), mt)
  Xp <- design_matrix(param_terms, mf, part)
  dimnames(Xp) <- list(NULL, colnames(Xp))
  w <- if (is.null(weights)) rep(1, length(y)) else weights
  o <- if (is.null(offset)) rep(0, length(y)) else offset
  # the variables of the smooths (and their by variables), under their own
  # names: interpret.gam()'s fake formula lists them all
  vars <- intersect(all.vars(read$fake.formula), names(mf))
  gam_data <- lapply(stats::setNames(vars, vars), function(v) {
    col <- mf[[v]]
    if (is.null(dim(col))) col[fit_rows] else col[fit_rows, , drop = FALSE]
  })
  gam_data$.vk_response <- b
  gam_data$.vk_parametric <- Xp[fit_rows, , drop = FALSE]
  gam_data$.vk_weights <- w[fit_rows]
  gam_data$.vk_offset <- o[fit_rows]
  gam_formula <- stats::as.formula(paste(
    ".vk_response ~", paste(c(if (ncol(Xp)) ".vk_parametric", labels,
                              "offset(.vk_offset)"), collapse = " + "), "- 1"), env = env)
  gam_env <- new.env(parent = env)
  gam_env$gam_formula <- gam_formula
  gam_env$gam_data <- gam_data
  gam_env$family <- binary_family(link)
  gam_env$method <- settings$smoothing
  gam_env$knots <- settings$knots
  g <- tryCatch(eval(quote(mgcv::gam(gam_formula, family = family, data = gam_data,
                                     weights = .vk_weights, method = method, knots = knots)),
                     gam_env),
                error = function(e)
                  stop(sprintf("the %s part's smooth fit (%s) failed: %s", part,
                               paste(labels, collapse = ", "), conditionMessage(e)),
                       call. = FALSE))
  beta <- stats::coef(g)
  k <- ncol(Xp)
  names(beta)[seq_len(k)] <- colnames(Xp)
  if (anyNA(beta))
    stop(sprintf("the %s design is rank deficient; aliased: %s", part,
                 paste(names(beta)[is.na(beta)], collapse = ", ")), call. = FALSE)
  V <- if (identical(settings$covariance, "frequentist")) g$Ve else g$Vp
  dimnames(V) <- list(names(beta), names(beta))
  eta <- unname(g$linear.predictors)
  prob <- link$linkinv(eta)
  smooths <- lapply(g$smooth, function(sm) {
    list(label = sm$label, part = part, smooth = sm,
         columns = sm$first.para:sm$last.para, vars = sm$term, by = sm$by)
  })
  smooth_terms <- list(terms = stats::setNames(list(param_terms), part),
                       frame_terms = stats::setNames(list(frame_terms), part),
                       levels = stats::setNames(list(stats::.getXlevels(frame_terms, mf)), part),
                       contrasts = stats::setNames(list(attr(Xp, "contrasts")), part),
                       coefficients = stats::setNames(list(beta), part),
                       smooths = smooths, parametric = k, gam = g,
                       method = settings$smoothing)
  design <- smooth_design_at(smooth_terms, part, mf, frame = TRUE)$matrix
  fit <- list(coefficients = beta, vcov = V,
              loglik = sum(w[fit_rows] * stats::dbinom(b, 1L, prob, log = TRUE)),
              linear.predictors = eta, fitted.values = prob,
              converged = isTRUE(g$converged), iterations = g$iter, df = sum(g$edf))
  list(fit = fit, design = design, smooth_terms = smooth_terms)
}

# The smooth-term table of a binary part, in the form of
# smooth_term_table(): summary.gam()'s tests of its smooths.
binary_smooth_table <- function(smooth_terms, part) {
  st <- mgcv::summary.gam(smooth_terms$gam)$s.table
  labels <- vapply(smooth_terms$smooths, `[[`, "", "label")
  out <- data.frame(term = labels, component = part, edf = unname(st[, 1L]),
                    ref.df = unname(st[, 2L]), statistic = unname(st[, 3L]),
                    p.value = unname(st[, 4L]), stringsAsFactors = FALSE)
  rownames(out) <- paste0(labels, " [", part, "]")
  out
}

# The smooth-term table of every part of an inflated fit: the interior's
# smooths (their tests as for a smooth fit) and the binary parts'.
inflated_smooth_table <- function(object) {
  tables <- c(list(if (inherits(object$interior, "simplex_smooth"))
    smooth_term_table(object$interior, identical(object$interior$covariance, "frequentist"))),
    lapply(names(object$binary_smooths), function(part)
      binary_smooth_table(object$binary_smooths[[part]], part)))
  do.call(rbind, tables[!vapply(tables, is.null, logical(1))])
}

# The smoothing parameters of each part with smooth terms, each with the
# criterion that chose them as its "method" attribute.
inflated_smoothing_parameters <- function(object) {
  out <- list()
  if (inherits(object$interior, "simplex_smooth"))
    out$simplex <- structure(object$interior$sp, method = object$interior$method)
  for (part in names(object$binary_smooths)) {
    b <- object$binary_smooths[[part]]
    sp <- if (!is.null(b$gam$full.sp)) b$gam$full.sp else b$gam$sp
    out[[part]] <- structure(sp, method = b$method)
  }
  out
}
