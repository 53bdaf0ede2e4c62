# Predictions of zero- and one-inflated simplex mixed models: the linear
# predictors of the four parts at the fitted rows or at new data, with the
# random effects at their conditional modes, at zero, or integrated out.

#' Predictions from a zero- and one-inflated simplex mixed model
#'
#' Types, as for [predict.simplex_inflated()]: `"response"` the overall
#' mean `zoi * coi + (1 - zoi) * mu`; `"mean"` the mean `mu` of the simplex
#' part and `"link"` its linear predictor; `"dispersion"`; `"zoi"` and
#' `"coi"`; `"variance"` the variance of the inflated law; `"density"`,
#' `"probability"` and `"quantile"` of the inflated law at `at`.
#'
#' With `re.form = NULL` (the default) the random effects of every part are
#' at their conditional modes: predictions for the clusters of the data.
#' With `re.form = NA` (or `~0`) they are at zero: the prediction for a
#' typical cluster, whose random effects are at their mean. That is not
#' the mean over clusters, because the links are not linear: with
#' `re.form = NA, marginal = TRUE`, types `"response"`, `"mean"`, `"zoi"`
#' and `"coi"` are averaged over the random effects' normal distribution
#' instead (population-averaged predictions), each part's mean by
#' Gauss-Hermite quadrature over its random part `z'b ~ N(0, z' Sigma z)`;
#' the overall mean is then `(1 - E zoi) E mu + E zoi E coi`, since the
#' parts' random effects are independent.
#'
#' As in lme4, levels of a grouping factor that the data did not have are an
#' error unless `allow.new.levels = TRUE`, which gives them random effects
#' of zero. A level of the data without rows in a part (a cluster with no
#' response at 0 or 1, for the coi part) has random effects of zero there,
#' its conditional mode.
#'
#' @param object A `"simplex_inflated_mixed"` fit.
#' @param newdata Optional data frame.
#' @param re.form `NULL` (random effects at their modes) or `NA` / `~0`
#'   (at zero, or integrated out with `marginal = TRUE`).
#' @param type Type of prediction.
#' @param allow.new.levels Logical.
#' @param marginal Logical: average over the random effects (with
#'   `re.form = NA`).
#' @param at Values or probabilities for `"density"`, `"probability"` and
#'   `"quantile"`.
#' @param ... Not used.
#' @return A vector named by row (a matrix for several `at`).
#' @examples
#' set.seed(22)
#' G <- 40
#' d <- data.frame(id = gl(G, 8), x = runif(8 * G))
#' d$y <- rsimplex_inflated(8 * G, plogis(-0.3 + d$x + rnorm(G, sd = 0.5)[d$id]), 1.5,
#'                          plogis(-1.2 + rnorm(G, sd = 0.8)[d$id]), 0.4)
#' fit <- simplex_mixed(y ~ x + (1 | id), data = d, inflation = ~ 1 + (1 | id) | 1)
#' nd <- data.frame(x = 0.5, id = c("1", "new"))
#' predict(fit, nd, allow.new.levels = TRUE)
#' predict(fit, nd, re.form = NA)
#' predict(fit, nd, re.form = NA, marginal = TRUE)
#' predict(fit, nd, type = "zoi", re.form = NA, marginal = TRUE)
#' @export
predict.simplex_inflated_mixed <- function(object, newdata = NULL, re.form = NULL,
                                           type = c("response", "mean", "zoi", "coi", "link",
                                                    "dispersion", "variance", "density",
                                                    "probability", "quantile"),
                                           allow.new.levels = FALSE, marginal = FALSE,
                                           at = 0.5, ...) {
  refuse_dots("predict()", ...)
  type <- match.arg(type)
  with_re <- include_random(re.form)
  if (!is.logical(marginal) || length(marginal) != 1L || is.na(marginal))
    stop("'marginal' must be TRUE or FALSE", call. = FALSE)
  if (marginal && with_re)
    stop("marginal = TRUE averages over the random effects; use it with re.form = NA",
         call. = FALSE)
  if (marginal && !type %in% c("response", "mean", "zoi", "coi"))
    stop("marginal = TRUE is available for types \"response\", \"mean\", \"zoi\" and \"coi\"",
         call. = FALSE)
  if (type %in% c("quantile", "density", "probability")) check_at(at, type)
  lp <- inflated_mixed_predictors(object, newdata, with_re, allow.new.levels, marginal)
  links <- object$link
  expect <- function(part) {
    if (part == "coi" && is.null(object$coi_part))
      return(rep(if (object$kind == "one") 1 else 0, length(lp$names)))
    if (marginal) marginal_mean(lp[[part]], lp$sd[[part]], links[[part]])
    else links[[part]]$linkinv(lp[[part]])
  }
  out <- switch(type,
    link = lp$mean,
    mean = expect("mean"),
    dispersion = links$dispersion$linkinv(lp$dispersion),
    zoi = expect("zoi"),
    coi = expect("coi"),
    response = {
      zoi <- expect("zoi")
      (1 - zoi) * expect("mean") + zoi * expect("coi")
    },
    {
      mu <- expect("mean")
      sigma2 <- links$dispersion$linkinv(lp$dispersion)
      zoi <- expect("zoi")
      coi <- expect("coi")
      names(mu) <- lp$names
      switch(type,
        variance = var_simplex_inflated(mu, sigma2, zoi, coi),
        quantile = inflated_values_at(at, mu, sigma2, zoi, coi, qsimplex_inflated, "q_"),
        density = inflated_values_at(at, mu, sigma2, zoi, coi, dsimplex_inflated, "d_"),
        probability = inflated_values_at(at, mu, sigma2, zoi, coi, psimplex_inflated, "p_"))
    })
  if (is.null(dim(out))) names(out) <- lp$names
  if (is.null(newdata)) stats::napredict(object$na.action, out) else out
}

# The linear predictors of every part (the coi part's only when there is
# one) at the fitted rows or at newdata, with the random parts at the
# modes (with_re) or at zero; with `spread`, also the standard deviation
# of each part's random part per row.
inflated_mixed_predictors <- function(object, newdata, with_re, allow.new.levels,
                                      spread = FALSE) {
  parts <- c("mean", "dispersion", "zoi", if (!is.null(object$coi_part)) "coi")
  random_fits <- list(mean = object$interior, zoi = object$zoi_part, coi = object$coi_part)
  out <- list()
  if (is.null(newdata)) {
    lp <- object$linear.predictors
    out$names <- names(object$mu)
    for (part in parts) {
      out[[part]] <- if (part == "dispersion") lp$dispersion else
        if (with_re) lp[[part]] else lp[[paste0(part, "_fixed")]]
      if (spread && part != "dispersion")
        out$sd[[part]] <- sqrt(random_part_variance(object$random[[part]],
                                                    random_fits[[part]]$covariances,
                                                    function(r) r$design))
    }
    return(out)
  }
  newdata <- as.data.frame(newdata)
  out$names <- rownames(newdata)
  env <- environment(object$terms$full)
  for (part in parts) {
    mt <- stats::delete.response(object$terms[[part]])
    mf <- stats::model.frame(mt, newdata, xlev = object$levels[[part]],
                             na.action = stats::na.pass)
    M <- stats::model.matrix(mt, mf, contrasts.arg = object$contrasts[[part]])
    b <- object$coefficients[[part]]
    eta <- drop(M[, names(b), drop = FALSE] %*% b)
    off <- formula_offset(mt, mf)
    if (!is.null(off)) eta <- eta + off
    if (part == "mean" && !is.null(object$call$offset))
      eta <- eta + eval(object$call$offset, newdata, env)
    if (part != "dispersion") {
      random <- object$random[[part]]
      design_at <- function(r) {
        D <- stats::model.matrix(stats::terms(stats::as.formula(call("~", r$term[[2L]]),
                                                                env = env)), newdata)
        D[, colnames(r$design), drop = FALSE]
      }
      if (with_re && length(random))
        eta <- eta + random_part_newdata(random, random_fits[[part]]$ranef, newdata,
                                         allow.new.levels, design_at, env)
      if (spread)
        out$sd[[part]] <- sqrt(random_part_variance(random, random_fits[[part]]$covariances,
                                                    design_at))
    }
    out[[part]] <- eta
  }
  out
}

# Variance of the random part of a linear predictor at each row: the sum
# over terms of z' Sigma z.
random_part_variance <- function(random, covariances, design_at) {
  total <- 0
  for (k in seq_along(random)) {
    D <- design_at(random[[k]])
    total <- total + rowSums((D %*% covariances[[k]]) * D)
  }
  total
}

# The random part of a linear predictor at new data: each term's design
# times the modes of the rows' levels; levels of the data without a mode
# in this part have zero, new levels too when they are allowed.
random_part_newdata <- function(random, ranef, newdata, allow.new.levels, design_at, env) {
  total <- numeric(nrow(newdata))
  for (r in random) {
    grp <- r$term[[3L]]
    vars <- all.vars(grp)
    missing_vars <- setdiff(vars, names(newdata))
    if (length(missing_vars))
      stop(sprintf("newdata lacks the grouping variable%s %s",
                   if (length(missing_vars) > 1L) "s" else "",
                   paste0("'", missing_vars, "'", collapse = ", ")), call. = FALSE)
    local <- lapply(vars, function(v) factor(newdata[[v]]))
    names(local) <- vars
    labels <- as.character(eval(grp, local, env))
    known <- labels %in% levels(r$factor)
    if (!all(known) && !allow.new.levels)
      stop(sprintf(paste0("new levels in grouping factor '%s': %s; use allow.new.levels = TRUE ",
                          "to predict them with zero random effects"),
                   r$group, paste(utils::head(unique(labels[!known]), 5L), collapse = ", ")),
           call. = FALSE)
    b <- as.matrix(ranef[[r$group]])
    at <- match(labels, rownames(b))
    b_rows <- b[ifelse(is.na(at), 1L, at), , drop = FALSE]
    b_rows[is.na(at), ] <- 0
    total <- total + rowSums(design_at(r) * b_rows)
  }
  total
}
