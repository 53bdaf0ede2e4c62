# Zero- and one-inflated simplex regression. The likelihood factorises into
# three parts: the boundary indicator (is y 0 or 1?) on every row, which
# boundary (is y 1?) on the boundary rows, and the simplex law on the
# interior rows. So the front end builds one model frame, splits the rows,
# and fits each part with its own workhorse: glm.fit() for the two binary
# parts, simplex_reg_fit() for the interior. The fitted object holds the
# three fits; its methods (R/inflated_methods.R) combine them.

# The front end behind simplex_reg(..., inflation = ). `cl` is the user's
# call of simplex_reg() and `env` the frame it was made from, where the
# model frame is evaluated as simplex_reg() evaluates its own. With smooth
# terms, `smooth` holds simplex_reg()'s settings for them (smoothing, sp,
# knots, covariance): smooths in the simplex part make the interior part the
# smooth fit of the interior rows, smooths in a binary part make it a
# binomial GAM (R/inflated_smooth.R).
simplex_inflated_reg <- function(cl, env, formula, inflation, link, dispersion_link,
                                 zoi_link, coi_link, type, start, control, model, x, y,
                                 fit_args = list(), smooth = NULL) {
  mean_link <- simplex_link(link, "mean")
  disp_link <- simplex_link(dispersion_link, "dispersion")
  zoi_lk <- binary_link(zoi_link, "zoi_link")
  coi_lk <- binary_link(coi_link, "coi_link")
  if (!is.null(start)) check_start(start)

  coi_given <- inherits(inflation, "formula") &&
    length(Formula::as.Formula(inflation))[2L] == 2L
  frame <- simplex_frame(cl, env, formula, "inflated", inflation = inflation)
  formula <- frame$formula
  inflation <- frame$inflation
  smooth_parts <- frame$smooth_parts
  interior_smooth <- frame$interior_smooth
  if (!is.null(smooth) && !interior_smooth && !is.null(smooth$sp))
    stop("'sp' holds the smoothing parameters of smooth terms in the simplex part, and it has none; ",
         "fix those of the inflation formula's smooths with s(..., sp = )", call. = FALSE)
  mf <- frame$model
  Y <- frame$y
  designs <- frame$x
  weights <- frame$weights
  offsets <- frame$offsets
  links <- list(mean = mean_link, dispersion = disp_link, zoi = zoi_lk, coi = coi_lk)

  interior <- NULL
  if (interior_smooth) {
    interior <- inflated_smooth_interior(cl, env, formula, mf, Y, weights, links, start,
                                         control, x, fit_args, smooth)
    for (part in c("mean", "dispersion")) {
      designs[[part]] <- smooth_design_at(interior, part, mf, frame = TRUE)$matrix
      frame$terms[[part]] <- interior$terms[[part]]
    }
  }
  binary <- list()
  binary_smooths <- list()
  for (part in intersect(c("zoi", "coi"), smooth_parts)) {
    gam_part <- binary_smooth_part(stats::formula(inflation, lhs = 0L,
                                                  rhs = if (part == "zoi") 1L else 2L),
                                   part, mf, Y, weights, offsets[[part]], links[[part]],
                                   smooth)
    if (is.null(gam_part)) next  # no coi part in data with zeros or ones only
    binary[[part]] <- gam_part$fit
    designs[[part]] <- gam_part$design
    frame$terms[[part]] <- gam_part$smooth_terms$terms[[part]]
    binary_smooths[[part]] <- gam_part$smooth_terms
  }
  fit <- simplex_inflated_fit(designs, Y, weights, offsets, links = links,
                              type = type, start = start, control = control,
                              fit_args = fit_args, interior = interior, binary = binary)
  row_names <- rownames(mf)
  # the parts whose designs a smooth fit built: their terms, levels and contrasts
  frame$x <- designs
  frame$levels <- frame_levels(frame$terms, mf)
  frame$contrasts <- lapply(frame$x, attr, "contrasts")

  # The interior part as a "simplex_reg" fit of its own rows, which its
  # methods (and gof_test()) can work with on their own; a smooth fit of
  # them comes complete from its front end.
  inner <- fit$interior
  if (length(smooth_parts)) fit$frame_formula <- frame$frame_formula
  if (length(binary_smooths)) fit$binary_smooths <- binary_smooths
  if (!interior_smooth) {
    interior_rows <- which(fit$boundary == 0L)
    names(inner$fitted.values) <- names(inner$sigma2) <- row_names[interior_rows]
    names(inner$linear.predictors$mean) <- names(inner$linear.predictors$dispersion) <-
      row_names[interior_rows]
    inner <- stamp_fit(inner, interior_frame(frame, interior_rows), interior_call(cl, formula),
                       "simplex_reg", model = TRUE, x = TRUE, y = TRUE)
    inner$control <- control
    inner$df.residual <- inner$nobs - inner$df
  }
  fit$interior_designs <- NULL
  fit$interior <- inner

  for (v in c("fitted.values", "mu", "sigma2", "zoi", "coi")) names(fit[[v]]) <- row_names
  for (part in names(fit$linear.predictors))
    names(fit$linear.predictors[[part]]) <- row_names
  fit <- stamp_fit(fit, frame, cl, "simplex_inflated", model = model, x = x, y = y)
  fit$inflation <- inflation
  fit$control <- control
  coi_terms <- attr(frame$terms$coi, "term.labels")
  if (fit$kind != "zero-one" && coi_given &&
      (length(coi_terms) || !is.null(attr(frame$terms$coi, "offset"))))
    warning(sprintf("the response has no exact %ss, so the model has no coi part: the coi formula %s is not used",
                    if (fit$kind == "zero") "1" else "0",
                    paste(deparse(stats::formula(inflation, lhs = 0L, rhs = 2L)), collapse = " ")),
            call. = FALSE)
  if (!fit$converged)
    warning("the fit did not converge: ", fit$convergence_message, call. = FALSE)
  fit
}

# The call of a plain fit of the interior rows: the user's call without the
# inflation, its subset narrowed to responses inside (0, 1). update() and
# model.frame() of the interior part use it.
interior_call <- function(cl, formula) {
  call <- cl
  call$inflation <- NULL
  call$zoi_link <- NULL
  call$coi_link <- NULL
  response <- stats::formula(formula)[[2L]]
  inside <- bquote(.(response) > 0 & .(response) < 1)
  call$subset <- if (is.null(cl$subset)) inside else bquote((.(cl$subset)) & .(inside))
  call
}

# The frame of the interior rows, for the interior part's own fit: the
# mean and dispersion parts of the inflated model's frame at those rows.
interior_frame <- function(frame, rows) {
  simplex <- c("mean", "dispersion")
  list(model = frame$model[rows, , drop = FALSE], y = frame$y[rows],
       x = lapply(frame$x[simplex], function(M) M[rows, , drop = FALSE]),
       terms = frame$terms[c(simplex, "full")], levels = frame$levels[c(simplex, "full")],
       contrasts = frame$contrasts[simplex], na.action = NULL, formula = frame$formula)
}

# `~ w` (both probabilities on w) or `~ w | v`.
inflation_formula <- function(inflation) {
  if (!inherits(inflation, "formula"))
    stop("'inflation' must be a one-sided formula such as ~ 1, ~ w or ~ w | v",
         call. = FALSE)
  inflation <- Formula::as.Formula(inflation)
  if (length(inflation)[1L] != 0L)
    stop("'inflation' must be a one-sided formula such as ~ 1, ~ w or ~ w | v",
         call. = FALSE)
  if (length(inflation)[2L] > 2L)
    stop("'inflation' has more than two right-hand parts (zoi | coi)", call. = FALSE)
  if (length(inflation)[2L] == 1L)
    inflation <- Formula::as.Formula(stats::formula(inflation), stats::formula(inflation))
  inflation
}

# Links of the two binary parts: the names the mean link takes, or a link
# object.
binary_link <- function(link, arg) {
  if (is.character(link) && length(link) == 1L && !is.na(link) &&
      !link %in% mean_link_names)
    stop(sprintf("unknown %s \"%s\"; use one of %s", arg, link,
                 paste0("\"", mean_link_names, "\"", collapse = ", ")), call. = FALSE)
  simplex_link(link, "mean")
}

# A binomial family with the given link whose start does not complain
# about case weights that are not whole numbers (the responses are 0/1
# indicators, and the weights weight their log-likelihood terms).
binary_family <- function(link) {
  fam <- if (link$name %in% c("logit", "probit", "cloglog", "cauchit"))
    stats::binomial(link = link$name) else {
      f <- stats::binomial()
      f$link <- link$name
      f$linkfun <- link$linkfun
      f$linkinv <- link$linkinv
      f$mu.eta <- link$mu.eta
      f$valideta <- link$valideta
      f
    }
  fam$initialize <- expression({
    n <- rep.int(1, nobs)
    mustart <- (weights * y + 0.5) / (weights + 1)
  })
  fam
}

binary_workhorse <- function(binary, part) {
  if (is.null(binary[[part]])) "glm.fit()" else "mgcv::gam()"
}

# One binary part by glm.fit() with glm()'s settings: coefficients,
# covariance (the inverse observed or expected information at the
# estimate), log-likelihood, predictors.
binary_part_fit <- function(M, b, weights, offset, link, part, information = "observed") {
  w <- if (is.null(weights)) rep(1, length(b)) else weights
  fam <- binary_family(link)
  fit <- stats::glm.fit(M, b, weights = w, offset = offset, family = fam)
  if (fit$rank < ncol(M)) {
    aliased <- colnames(M)[is.na(fit$coefficients)]
    stop(sprintf("the %s design matrix is rank deficient%s (rank %d of %d columns); aliased: %s",
                 part, if (part == "coi") " on the rows at 0 or 1" else "", fit$rank,
                 ncol(M), paste(aliased, collapse = ", ")), call. = FALSE)
  }
  eta <- drop(M %*% fit$coefficients)
  if (!is.null(offset)) eta <- eta + offset
  prob <- link$linkinv(eta)
  # glm() inverts the expected information at the start of its last
  # iteration; this is the information at the estimate itself. With
  # v = p (1 - p) and dl/deta = (b - p) p' / v, minus the second derivative
  # is p'^2 / v (its expectation) plus (b - p) (p'^2 (1 - 2 p) / v^2 - p'' / v),
  # which vanishes under the logit link.
  d <- link$mu.eta(eta)
  v <- prob * (1 - prob)
  curvature <- d * d / v
  if (information == "observed" && link$name != "logit")
    curvature <- curvature + (b - prob) * (d * d * (1 - 2 * prob) / (v * v) -
                                             link$d2mu.deta2(eta) / v)
  info <- crossprod(M, M * (w * curvature))
  vc <- tryCatch(chol2inv(chol(info)), error = function(e) matrix(NA_real_, ncol(M), ncol(M)))
  dimnames(vc) <- list(colnames(M), colnames(M))
  list(coefficients = fit$coefficients, vcov = vc,
       loglik = sum(w * stats::dbinom(b, 1L, prob, log = TRUE)),
       linear.predictors = eta, fitted.values = prob,
       converged = fit$converged, iterations = fit$iter, df = ncol(M))
}

# Which rows lie on the boundary, and which kind of inflation the data
# call for; stops where the data have no boundary or no interior rows.
inflated_rows <- function(y, weights) {
  n <- length(y)
  boundary <- as.integer(y == 0 | y == 1)
  positive <- if (is.null(weights)) rep(TRUE, n) else weights > 0
  if (!any(boundary == 1L & positive))
    stop("no response is exactly 0 or 1; fit without 'inflation'", call. = FALSE)
  if (!any(boundary == 0L & positive))
    stop("every response is exactly 0 or 1: there are no responses in (0, 1) to fit the ",
         "simplex part of an inflated model; model the boundary alone with glm(family = binomial)",
         call. = FALSE)
  ones <- any(y == 1 & positive)
  zeros <- any(y == 0 & positive)
  list(boundary = boundary, positive = positive,
       kind = if (zeros && ones) "zero-one" else if (zeros) "zero" else "one")
}

# The workhorse: design matrices list(mean, dispersion, zoi, coi) of all
# rows, the response in [0, 1], weights and offsets (lists by part) in; the
# three fits and their combination out. `interior`, when given, is the
# simplex part already fitted to the interior rows (a smooth fit, whose
# designs at every row are `designs$mean` and `designs$dispersion`);
# `binary$zoi` and `binary$coi` likewise the binary parts fitted as GAMs.
simplex_inflated_fit <- function(designs, y, weights, offsets, links, type = "ML",
                                 start = NULL, control = simplex_control(),
                                 fit_args = list(), interior = NULL, binary = list()) {
  n <- length(y)
  rows <- inflated_rows(y, weights)
  boundary <- rows$boundary
  positive <- rows$positive
  kind <- rows$kind
  sub_offset <- function(o, rows) if (is.null(o)) NULL else o[rows]

  information <- if (is.null(fit_args$information)) "observed" else fit_args$information
  zoi_fit <- if (!is.null(binary$zoi)) binary$zoi else
    binary_part_fit(designs$zoi, boundary, weights, offsets$zoi, links$zoi, "zoi", information)

  on_boundary <- which(boundary == 1L)
  coi_fit <- if (kind == "zero-one" && !is.null(binary$coi)) binary$coi else
    if (kind == "zero-one")
      binary_part_fit(designs$coi[on_boundary, , drop = FALSE], as.integer(y[on_boundary] == 1),
                      weights[on_boundary], sub_offset(offsets$coi, on_boundary), links$coi,
                      "coi", information)

  inside <- which(boundary == 0L)
  if (!is.null(start)) control$start <- start
  inner_designs <- list(mean = designs$mean[inside, , drop = FALSE],
                        dispersion = designs$dispersion[inside, , drop = FALSE])
  if (is.null(interior)) interior <- do.call(simplex_reg_fit, c(list(
    inner_designs$mean, y[inside], inner_designs$dispersion, control, weights = weights[inside],
    offset = list(mean = sub_offset(offsets$mean, inside),
                  dispersion = sub_offset(offsets$dispersion, inside)),
    link = links$mean, dispersion_link = links$dispersion, type = type), fit_args))

  # Predictors of every part at every row.
  lp <- function(M, b, o) { e <- drop(M %*% b); if (is.null(o)) e else e + o }
  eta <- lp(designs$mean, interior$coefficients$mean, offsets$mean)
  zeta <- lp(designs$dispersion, interior$coefficients$dispersion, offsets$dispersion)
  mu <- links$mean$linkinv(eta)
  sigma2 <- links$dispersion$linkinv(zeta)
  zoi <- zoi_fit$fitted.values
  if (is.null(coi_fit)) {
    coi_eta <- rep(if (kind == "one") Inf else -Inf, n)
    coi <- rep(if (kind == "one") 1 else 0, n)
  } else {
    coi_eta <- lp(designs$coi, coi_fit$coefficients, offsets$coi)
    coi <- links$coi$linkinv(coi_eta)
  }

  blocks <- list(mean = interior$coefficients$mean, dispersion = interior$coefficients$dispersion,
                 zoi = zoi_fit$coefficients,
                 coi = if (is.null(coi_fit)) numeric(0) else coi_fit$coefficients)
  theta <- unlist(unname(lapply(names(blocks), function(part) {
    b <- blocks[[part]]
    if (length(b) && part != "mean") names(b) <- paste0("(", part, ")_", names(b))
    b
  })))
  vcs <- list(interior$vcov, zoi_fit$vcov, if (!is.null(coi_fit)) coi_fit$vcov)
  vc <- matrix(0, length(theta), length(theta), dimnames = list(names(theta), names(theta)))
  at <- 0L
  for (v in vcs[!vapply(vcs, is.null, logical(1))]) {
    idx <- at + seq_len(nrow(v))
    vc[idx, idx] <- v
    at <- at + nrow(v)
  }

  converged <- interior$converged && zoi_fit$converged &&
    (is.null(coi_fit) || coi_fit$converged)
  message <- c(if (!interior$converged) paste("simplex part:", interior$convergence_message),
               if (!zoi_fit$converged)
                 sprintf("zoi part: %s did not converge", binary_workhorse(binary, "zoi")),
               if (!is.null(coi_fit) && !coi_fit$converged)
                 sprintf("coi part: %s did not converge", binary_workhorse(binary, "coi")))
  nobs <- sum(positive)
  # smooth parts count their effective degrees of freedom
  df <- interior$df + zoi_fit$df + if (is.null(coi_fit)) 0L else coi_fit$df
  list(coefficients = blocks, par = theta, vcov = vc,
       loglik = interior$loglik + zoi_fit$loglik + if (is.null(coi_fit)) 0 else coi_fit$loglik,
       loglik_parts = c(simplex = interior$loglik, zoi = zoi_fit$loglik,
                        coi = if (is.null(coi_fit)) 0 else coi_fit$loglik),
       fitted.values = zoi * coi + (1 - zoi) * mu,
       mu = mu, sigma2 = sigma2, zoi = zoi, coi = coi,
       linear.predictors = list(mean = eta, dispersion = zeta,
                                zoi = zoi_fit$linear.predictors, coi = coi_eta),
       boundary = boundary, kind = kind,
       interior = interior, interior_designs = inner_designs, zoi_fit = zoi_fit[c("converged", "iterations", "loglik")],
       coi_fit = if (!is.null(coi_fit)) coi_fit[c("converged", "iterations", "loglik")],
       converged = converged,
       convergence_message = if (converged) NULL else paste(message, collapse = "; "),
       n = n, nobs = nobs, df = df, df.residual = nobs - df,
       weights = if (!is.null(weights) && all(weights == 1)) NULL else weights,
       offset = offsets, link = links, type = type)
}
