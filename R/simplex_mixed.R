#' Simplex mixed-effects regression
#'
#' Fits a simplex regression model with Gaussian random effects in the mean
#' submodel: given the random effects \eqn{b}{b}, the responses are
#' independent \eqn{S(\mu_{ij}, \sigma^2_{ij})}{S(mu_ij, sigma2_ij)} with
#' \deqn{g(\mu_{ij}) = x_{ij}^\top\beta + z_{ij}^\top b_i, \qquad
#'   h(\sigma^2_{ij}) = w_{ij}^\top\gamma,}{g(mu_ij) = x_ij' beta + z_ij' b_i,
#'   h(sigma2_ij) = w_ij' gamma,}
#' and \eqn{b_i \sim N(0, \Sigma)}{b_i ~ N(0, Sigma)} independently over the
#' levels of each grouping factor. The parameters are estimated by maximum
#' likelihood of the marginal likelihood, in which the random effects are
#' integrated out.
#'
#' Random-effect terms use lme4's syntax inside the mean part of the
#' formula: `(1 | id)` a random intercept, `(1 + x | id)` a correlated
#' random intercept and slope, `(1 | site/plot)` (the same as `(1 | site) +
#' (1 | site:plot)`) nested factors, `(1 | a) + (1 | b)` crossed ones. A
#' second right-hand part after a top-level bar is the dispersion submodel:
#' `y ~ x + (1 | id) | z`.
#'
#' With a single scalar random effect (one grouping factor, one column) the
#' integral over each cluster's effect is computed by adaptive Gauss-Hermite
#' quadrature with `nAGQ` nodes centred at the cluster's conditional mode
#' and scaled by the curvature there; `nAGQ = 1` is the Laplace
#' approximation. By default the number of nodes is chosen at the Laplace
#' estimate: the first of 5, 7, 9, 11, 15, 21, 31, 41 and 50 nodes whose
#' log-likelihood agrees with the next rule's to 1e-6 (the error of a
#' Gauss-Hermite rule falls quickly with the nodes, so that rule's
#' quadrature error of the whole log-likelihood is about that size, far
#' below what any comparison of fits can resolve).
#' Vector-valued random effects and several grouping factors use the
#' Laplace approximation over the joint conditional mode of all effects,
#' found by Newton steps with a sparse Cholesky factorisation
#' (\pkg{Matrix}).
#'
#' The deviance (minus twice the log-likelihood) is minimised with its
#' exact gradient (differentiating the quadrature rule or the Laplace
#' approximation as well, through the modes and the curvature), starting
#' from a Laplace fit; Newton steps then take the estimate to full
#' precision. With a single scalar random effect the Laplace fit itself is
#' found by Newton steps with an analytic Hessian (falling back on
#' [stats::nlminb()] where they stall), and the Hessian of the quadrature
#' rule is analytic: the posterior mean of the conditional Hessian plus
#' the posterior covariance of the conditional score over the nodes
#' (Louis' identity), taken for the covariance from the rule two steps
#' further along the sequence of rules above than the one fitted, which
#' brings it to within about 1e-5 of the Hessian of the exact
#' log-likelihood. Otherwise [stats::nlminb()] minimises the deviance and
#' the Hessian comes from differences of the exact gradient. Standard
#' deviations are bounded below by zero; one that ends at zero is reported
#' as exactly zero. The covariance matrix of the estimates inverts the
#' Hessian of the deviance / 2.
#'
#' @param formula A formula `y ~ fixed + (terms | group) | dispersion`.
#' @param data,subset,na.action As in [stats::lm()].
#' @param weights Optional non-negative case weights multiplying each
#'   observation's conditional log-likelihood.
#' @param offset Optional offset of the mean linear predictor; `offset()`
#'   terms may appear in either part of the formula.
#' @param link,dispersion_link Links of the mean and the dispersion, as in
#'   [simplex_reg()].
#' @param nAGQ Number of quadrature nodes for a single scalar random effect
#'   (chosen from the data by default, see Details); must be 1 for other
#'   random-effect structures.
#'   With `inflation`, one number for every part with random effects, or a
#'   vector named by part (`c(mean = 9, zoi = 15)`); a part that is not
#'   named chooses its own by the same rule.
#' @param start Optional starting values: a list with any of `mean`,
#'   `dispersion` and `theta` (the variance parameters, see Value).
#' @param control Settings from [simplex_mixed_control()] (or a list of
#'   them).
#' @param model Logical: keep the model frame.
#' @param inflation Optional one-sided formula for responses with exact 0s
#'   and 1s: `~ w + (1 | g) | v`, the probability `zoi` of the boundary on
#'   the terms before the top-level bar and the probability `coi` of 1 on
#'   the boundary on those after it (`~ w` alone uses the same terms for
#'   both); either may have random-effect terms of its own. The fit is then
#'   a zero- and one-inflated simplex mixed model, see
#'   [simplex_inflated_mixed-methods].
#' @param zoi_link,coi_link Links of `zoi` and `coi` with `inflation`, as
#'   in [simplex_reg()].
#' @param contrasts Optional list of contrasts for factors of the fixed
#'   effects, as in [stats::glm()] (`list(g = "contr.sum")`).
#' @param ... Not used: an unknown argument is an error.
#' @return An object of class `"simplex_mixed"` (with `inflation`, of class
#'   `"simplex_inflated_mixed"`, see [simplex_inflated_mixed-methods]). Its `theta` holds the
#'   variance parameters: for each random-effect term the lower triangle
#'   (column by column) of the Cholesky factor of its covariance matrix; for
#'   a scalar effect that is its standard deviation. Methods include
#'   [fixef()][simplex_mixed-methods], `ranef()`, `VarCorr()`, `summary()`,
#'   `logLik()`, `vcov()`, `confint()`, `predict()`, `simulate()` and
#'   `anova()`.
#' @seealso [simplex_mixed-methods], [simplex_reg()].
#' @examples
#' set.seed(1)
#' d <- data.frame(id = gl(40, 5), x = runif(200))
#' b <- rnorm(40, sd = 0.6)
#' d$y <- rsimplex(200, plogis(-0.5 + d$x + b[d$id]), 2)
#' fit <- simplex_mixed(y ~ x + (1 | id), data = d)
#' fit
#' fixef(fit)
#' VarCorr(fit)
#' head(ranef(fit)$id)
#' @export
simplex_mixed <- function(formula, data, subset, na.action, weights, offset,
                          link = "logit", dispersion_link = "log", nAGQ = NULL,
                          start = NULL, control = simplex_mixed_control(), model = TRUE,
                          inflation = NULL, zoi_link = "logit", coi_link = "logit",
                          contrasts = NULL, ...) {
  cl <- match.call()
  # no smooth terms in any part, inflation formula included
  smooths <- c(smooth_calls_in(formula),
               if (inherits(inflation, "formula")) smooth_calls_in(inflation))
  if (length(smooths)) refuse_smooths(smooths, "simplex_mixed()")
  extras <- list(...)
  if (!missing(data) && (is_remote_data(data) || !is.null(extras$table)))
    stop("simplex_mixed() needs the data in memory as a data frame",
         if (is_remote_data(data)) sprintf(" (not a %s)", class(data)[1L]),
         "; a database table or the shards of a cluster can be fitted by simplex_reg() ",
         "without random effects, or read into a data frame first", call. = FALSE)
  if (length(extras))
    stop(sprintf("unknown argument%s to simplex_mixed(): %s", if (length(extras) > 1L) "s" else "",
                 paste(if (is.null(names(extras))) "<unnamed>" else
                   ifelse(nzchar(names(extras)), names(extras), "<unnamed>"), collapse = ", ")),
         call. = FALSE)
  control <- as_mixed_control(control)
  if (!is.null(inflation) && !is.null(contrasts))
    stop("'contrasts' applies to fits without inflation; give a factor its contrasts with ",
         "C(factor, contr.sum) in the formula", call. = FALSE)
  if (!is.null(inflation))
    return(simplex_inflated_mixed(cl, parent.frame(), formula, inflation, link,
                                  dispersion_link, zoi_link, coi_link, nAGQ, start, control,
                                  model))
  mean_link <- simplex_link(link, "mean")
  disp_link <- simplex_link(dispersion_link, "dispersion")
  if (missing(data)) data <- environment(formula)
  if (!is.data.frame(data) && !is.list(data) && !is.environment(data))
    stop("'data' must be a data frame (or a list or environment of the variables), not ",
         class(data)[1L], call. = FALSE)
  parsed <- parse_mixed_formula(formula)

  mf <- frame_from_call(cl, parsed$frame_formula, parent.frame())
  if (nrow(mf) == 0L) stop("no observations to fit (empty data after subsetting and NA handling)")
  check_no_missing(mf)

  mt <- attr(mf, "terms")
  mtX <- with_predvars(stats::terms(parsed$frame_formula, data = data, rhs = 1L), mt)
  mtZ <- with_predvars(stats::delete.response(
    stats::terms(parsed$frame_formula, data = data, rhs = 2L)), mt)
  Y <- mf[[1L]]
  if (!is.numeric(Y) || !is.null(dim(Y)) && NCOL(Y) != 1L)
    stop("the response must be a numeric vector, not ", class(Y)[1L])
  Y <- as.vector(Y)
  outside <- which(is.na(Y) | Y <= 0 | Y >= 1)
  if (length(outside)) {
    shown <- utils::head(outside, 5L)
    stop(sprintf("%d response value%s outside the open interval (0, 1): %s%s",
                 length(outside), if (length(outside) > 1L) "s are" else " is",
                 paste(sprintf("%s (row %s)", as.character(signif(Y[shown], 6L)),
                               rownames(mf)[shown]), collapse = ", "),
                 if (length(outside) > 5L) ", ..." else ""),
         if (all(Y[outside] %in% c(0, 1)))
           "; exact 0s and 1s are modelled with inflation = ~ 1 (or ~ w + (1 | g) | v)",
         call. = FALSE)
  }
  check_contrasts(contrasts, mf)
  X <- design_matrix(mtX, mf, "mean", contrasts)
  Z <- design_matrix(mtZ, mf, "dispersion", contrasts)
  dimnames(X) <- list(NULL, colnames(X))
  dimnames(Z) <- list(NULL, colnames(Z))
  if (ncol(X) == 0L || ncol(Z) == 0L)
    stop("both submodels need at least one coefficient", call. = FALSE)
  random <- random_effect_terms(parsed$bars, mf, environment(formula))
  weights_vec <- stats::model.weights(mf)
  offsets <- list(mean = formula_offset(mtX, mf, mf[["(offset)"]]),
                  dispersion = formula_offset(mtZ, mf))

  fit <- simplex_mixed_fit(X, Y, Z, random, weights = weights_vec, offset = offsets,
                           link = mean_link, dispersion_link = disp_link, nAGQ = nAGQ,
                           start = start, control = control)
  if (!fit$converged)
    warning("the fit did not converge: ", fit$convergence_message, call. = FALSE)
  if (fit$singular)
    warning("boundary (singular) fit: the random-effect covariance of ",
            paste0("'", fit$singular_terms, "'", collapse = ", "),
            " is singular; see help('is_singular')", call. = FALSE)
  if (length(fit$degenerate))
    warning("degenerate fit: ", paste(fit$degenerate, collapse = "; "), call. = FALSE)
  if (!is.null(fit$quadrature$warning))
    warning(fit$quadrature$warning, call. = FALSE)
  fit$call <- cl
  fit$formula <- parsed$formula
  fit$terms <- list(mean = mtX, dispersion = mtZ, full = mt)
  fit$levels <- list(mean = stats::.getXlevels(mtX, mf),
                     dispersion = stats::.getXlevels(mtZ, mf))
  fit$contrasts <- list(mean = attr(X, "contrasts"), dispersion = attr(Z, "contrasts"))
  fit$na.action <- attr(mf, "na.action")
  fit$y <- Y
  fit$x <- list(mean = X, dispersion = Z)
  if (model) fit$model <- mf
  class(fit) <- "simplex_mixed"
  fit
}

# --- formula parsing ------------------------------------------------------

# Splits y ~ fixed + (terms | group) | dispersion into its parts. The bar
# inside parentheses belongs to a random-effect term; a top-level bar
# separates the dispersion submodel (Formula splits only there).
parse_mixed_formula <- function(formula) {
  formula <- Formula::as.Formula(formula)
  if (length(formula)[1L] != 1L) stop("the formula needs exactly one response", call. = FALSE)
  if (length(formula)[2L] > 2L) stop("the formula has more than two right-hand parts", call. = FALSE)
  mean_part <- stats::formula(formula, rhs = 1L)
  disp_rhs <- if (length(formula)[2L] == 2L)
    stats::formula(formula, lhs = 0L, rhs = 2L)[[2L]] else 1
  if (length(find_bars(disp_rhs)) || length(find_bars(call("(", disp_rhs))))
    stop("random effects in the dispersion submodel (after the second '|') are not supported: ",
         "put terms such as (1 | group) in the mean part", call. = FALSE)
  bars <- expand_nested_bars(find_bars(mean_part[[3L]]))
  if (!length(bars))
    stop("the mean part has no random-effect term such as (1 | group); ",
         "use simplex_reg() for a model without random effects", call. = FALSE)
  fixed_rhs <- drop_bars(mean_part[[3L]])
  if (is.null(fixed_rhs)) fixed_rhs <- 1
  random_rhs <- Reduce(function(a, b) call("+", a, b),
                       lapply(bars, function(b) call("+", b[[2L]], b[[3L]])))
  env <- environment(mean_part)
  frame_formula <- Formula::as.Formula(
    stats::as.formula(call("~", mean_part[[2L]],
                           call("|", call("|", fixed_rhs, disp_rhs), random_rhs)), env = env))
  list(formula = formula, frame_formula = frame_formula, bars = bars)
}

is_bar <- function(term) {
  is.call(term) && (identical(term[[1L]], as.name("|")) || identical(term[[1L]], as.name("||")))
}

# The bar terms of a sum of terms, each with its parentheses removed.
find_bars <- function(term) {
  if (!is.call(term)) return(list())
  if (identical(term[[1L]], as.name("("))) {
    inner <- term[[2L]]
    if (is_bar(inner)) {
      if (identical(inner[[1L]], as.name("||")))
        stop("double-bar terms are not supported; write (1 | g) + (0 + x | g) instead",
             call. = FALSE)
      return(list(inner))
    }
    return(find_bars(inner))
  }
  if (is_bar(term)) return(list(term))
  if (identical(term[[1L]], as.name("+")))
    return(c(find_bars(term[[2L]]), if (length(term) == 3L) find_bars(term[[3L]])))
  list()
}

# The fixed-effect terms: the sum without its bar terms (NULL if none left).
drop_bars <- function(term) {
  if (is.call(term) && identical(term[[1L]], as.name("(")) && is_bar(term[[2L]])) return(NULL)
  if (is_bar(term)) return(NULL)
  if (is.call(term) && identical(term[[1L]], as.name("+"))) {
    if (length(term) == 2L) return(drop_bars(term[[2L]]))
    left <- drop_bars(term[[2L]])
    right <- drop_bars(term[[3L]])
    if (is.null(left)) return(right)
    if (is.null(right)) return(left)
    return(call("+", left, right))
  }
  term
}

# (x | a/b) is (x | a) + (x | a:b).
expand_nested_bars <- function(bars) {
  out <- list()
  for (b in bars) {
    grp <- b[[3L]]
    if (is.call(grp) && identical(grp[[1L]], as.name("/"))) {
      outer <- grp[[2L]]
      out <- c(out, expand_nested_bars(list(call("|", b[[2L]], outer))),
               list(call("|", b[[2L]], call(":", outer, grp[[3L]]))))
    } else {
      out <- c(out, list(b))
    }
  }
  out
}

# One entry per bar term: the grouping factor, its name, and the
# random-effect design (one column per effect).
random_effect_terms <- function(bars, mf, env) {
  lapply(bars, function(b) {
    grp <- b[[3L]]
    vars <- all.vars(grp)
    local <- lapply(vars, function(v) {
      col <- mf[[v]]
      if (is.null(col)) stop(sprintf("grouping variable '%s' not found", v), call. = FALSE)
      if (is.factor(col)) col else factor(col)
    })
    names(local) <- vars
    f <- eval(grp, local, env)
    f <- droplevels(as.factor(f))
    lhs_formula <- stats::as.formula(call("~", b[[2L]]), env = env)
    design <- stats::model.matrix(stats::terms(lhs_formula), mf)
    dimnames(design) <- list(NULL, colnames(design))
    if (ncol(design) == 0L)
      stop(sprintf("the random-effect term for '%s' has no columns", deparse(grp)), call. = FALSE)
    if (nlevels(f) >= nrow(mf))
      stop(sprintf("the grouping factor '%s' has as many levels as observations (%d)",
                   paste(deparse(grp), collapse = ""), nrow(mf)), call. = FALSE)
    list(group = paste(deparse(grp), collapse = ""), factor = f, design = design,
         term = b)
  })
}

# --- the workhorse -----------------------------------------------------------

#' @rdname simplex_mixed
#' @param X,Z Design matrices of the fixed mean and dispersion effects.
#' @param y Response vector in (0, 1).
#' @param random A list with one entry per random-effect term: `factor`
#'   (the grouping factor), `design` (its model matrix, one column per
#'   effect) and `group` (a name).
#' @export
simplex_mixed_fit <- function(X, y, Z, random, weights = NULL, offset = NULL,
                              link = "logit", dispersion_link = "log", nAGQ = NULL,
                              start = NULL, control = simplex_mixed_control()) {
  control <- as_mixed_control(control)
  X <- as.matrix(X)
  Z <- as.matrix(Z)
  n <- length(y)
  p <- ncol(X)
  q <- ncol(Z)
  weights <- check_weights(weights, n)
  if (!is.null(weights) && all(weights == 1)) weights <- NULL
  offset <- check_offset(offset, n)
  offset <- list(mean = nonzero_or_null(offset$mean),
                 dispersion = nonzero_or_null(offset$dispersion))
  mean_link <- simplex_link(link, "mean")
  disp_link <- simplex_link(dispersion_link, "dispersion")
  # levels without rows carry no information and would misalign the sums
  # over the levels
  random <- lapply(random, function(r) { r$factor <- droplevels(as.factor(r$factor)); r })
  scalar <- length(random) == 1L && ncol(random[[1L]]$design) == 1L
  if (!is.null(nAGQ) && (!is.numeric(nAGQ) || length(nAGQ) != 1L || is.na(nAGQ) || nAGQ < 1 || nAGQ > 50 ||
      nAGQ != round(nAGQ)))
    stop("'nAGQ' must be a whole number between 1 and 50", call. = FALSE)
  if (!is.null(nAGQ)) nAGQ <- as.integer(nAGQ)
  if (!scalar && !is.null(nAGQ) && nAGQ > 1L)
    stop("adaptive quadrature (nAGQ > 1) needs a single scalar random effect; ",
         "use nAGQ = 1 (Laplace) for vector-valued or several random effects", call. = FALSE)
  used <- if (is.null(weights)) y else y[weights > 0]
  if (length(used) && all(used == used[1L]))
    stop(sprintf("every response is the same value (%s): a simplex model needs responses that vary",
                 format(used[1L])), call. = FALSE)
  mean_names <- colnames(X)
  if (is.null(mean_names)) mean_names <- paste0("x", seq_len(p))
  disp_names <- colnames(Z)
  if (is.null(disp_names)) disp_names <- paste0("z", seq_len(q))
  theta_names <- unlist(lapply(random, theta_labels))
  n_theta <- length(theta_names)

  # Exact rescaling by powers of two of badly scaled columns, of the fixed
  # designs and of the random-effect designs: the fit runs on the rescaled
  # columns and everything is transformed back at the end.
  scaled <- rescale_mixed_designs(X, Z, random)
  X <- scaled$X
  Z <- scaled$Z
  random <- scaled$random
  par_scales <- scaled$par_scales

  # Starting values: the fit without random effects, and standard
  # deviations from the spread of cluster means of the link-scale residuals.
  base <- simplex_reg_fit(X, y, Z, weights = weights, offset = offset, link = mean_link,
                          dispersion_link = disp_link)
  theta0 <- unlist(lapply(random, function(r) {
    resid <- mean_link$linkfun(y) - base$linear.predictors$mean
    spread <- stats::sd(tapply(resid, r$factor, mean))
    start_sd <- if (is.finite(spread) && spread > 0.05) spread else 0.1
    k <- ncol(r$design)
    L <- diag(start_sd, k) / pmax(apply(abs(r$design), 2L, max), 1e-300)
    L[lower.tri(L, diag = TRUE)]
  }))
  par0 <- c(base$coefficients$mean, base$coefficients$dispersion, theta0)
  if (!is.null(start)) {
    if (!is.list(start)) stop("'start' must be a list with entries mean, dispersion, theta",
                              call. = FALSE)
    unknown <- setdiff(names(start), c("mean", "dispersion", "theta"))
    if (length(unknown) || (length(start) && is.null(names(start))))
      stop("'start' must be a list with entries mean, dispersion, theta", call. = FALSE)
    lens <- c(mean = p, dispersion = q, theta = n_theta)
    offs <- c(mean = 0, dispersion = p, theta = p + q)
    for (part in names(start)) {
      v <- start[[part]]
      if (!is.numeric(v) || length(v) != lens[[part]] || anyNA(v) || any(!is.finite(v)))
        stop(sprintf("start$%s must have %d finite values", part, lens[[part]]), call. = FALSE)
      at <- offs[[part]] + seq_len(lens[[part]])
      par0[at] <- v * par_scales[at]
    }
  }
  lower <- c(rep(-Inf, p + q), unlist(lapply(random, theta_lower)))
  par0 <- pmax(par0, lower)

  state <- new.env()
  curvature <- NULL
  if (scalar) {
    r <- random[[1L]]
    make_problem <- function(K) mixed_problem(y, X, Z, drop(r$design), as.integer(r$factor),
                                              weights, offset, mean_link, disp_link, K)
    # The Laplace fit first; quadrature then starts from its estimate.
    prob <- make_problem(1L)
    objective <- function(par, state, gradient = TRUE, hessian = FALSE)
      scalar_agq_deviance(par, prob, state, gradient, hessian)
    # (to 1e-4: the steps that follow move the estimate further than that)
    opt <- newton_minimise(par0, objective, state, lower, tol = 1e-4)
    if (!opt$converged)
      opt <- minimise_deviance(opt$par, objective, state, lower, control)
    moved <- leave_boundary(opt, objective, state, lower, random, p + q, control)
    if (!is.null(moved$moved)) {
      again <- minimise_deviance(moved$par, objective, state, lower, control)
      opt$par <- again$par
      opt$iterations <- opt$iterations + again$iterations
    }
    default_nodes <- is.null(nAGQ)
    hard <- integer()
    if (default_nodes) {
      chosen <- choose_nodes(opt$par, make_problem, state)
      nAGQ <- chosen$nodes
      hard <- chosen$hard
    }
    # The quadrature objective, with the clusters `hard` integrated by a
    # graded rule reaching far enough from their modes at `at`.
    use_quadrature <- function(hard, at) {
      prob <<- make_problem(nAGQ)
      # the Hessian of the Newton steps and of the covariance: that of a
      # finer rule (see fixed_node_hessian() and covariance_nodes())
      finer <- make_problem(covariance_nodes(nAGQ))
      objective <<- function(par, state, gradient = TRUE, hessian = FALSE)
        scalar_agq_deviance(par, prob, state, gradient, hessian)
      curvature <<- function(par, state) {
        st <- evaluation_state(state)
        attr(scalar_agq_deviance(par, finer, st, gradient = FALSE, hessian = TRUE), "hessian")
      }
      if (length(hard)) {
        prob <<- split_problem(prob, hard, graded_reach(at, prob, state, hard))
        # Clusters with such sharp peaks make the Hessian with nodes held
        # fixed the small difference of two large terms (the posterior mean
        # of the conditional curvature and the posterior variance of the
        # conditional score), which it does not resolve: the Hessian comes
        # from differences of the exact gradient instead.
        curvature <<- NULL
      }
    }
    if (nAGQ > 1L) use_quadrature(hard, opt$par)
  } else {
    if (is.null(nAGQ)) nAGQ <- 1L
    prob <- laplace_problem(y, X, Z, random, weights, offset, mean_link, disp_link)
    objective <- function(par, state, gradient = TRUE, hessian = FALSE)
      laplace_deviance(par, prob, state, gradient, hessian)
    opt <- minimise_deviance(par0, objective, state, lower, control)
  }
  gradient_at <- function(pp) {
    st <- evaluation_state(state)
    g <- attr(objective(pp, st, gradient = TRUE), "gradient")
    # (a failed evaluation has none: its column of the Hessian is unknown)
    if (is.null(g)) rep(NA_real_, length(pp)) else g
  }
  # Newton steps from par to the estimate (with the objective and curvature
  # in force when called)
  polish <- function(par)
    polish_estimate(par, objective, gradient_at, state, lower, control,
                    central = seq_along(par0) > p + q, curvature = curvature)
  # the optimiser run again from par, its iterations added to opt's
  optimise_again <- function(par) {
    again <- minimise_deviance(par, objective, state, lower, control)
    opt$iterations <<- opt$iterations + again$iterations
    opt$message <<- again$message
    again
  }
  # Newton steps finish the optimisation (for quadrature, from the Laplace
  # estimate); should they stall, the optimiser runs again first.
  polished <- polish(opt$par)
  if (!polished$converged) {
    again <- optimise_again(polished$par)
    opt$convergence <- again$convergence
    polished <- polish(again$par)
  }
  # A variance parameter at zero has a vanishing gradient there whether or
  # not the likelihood rises off the boundary: try the directions into the
  # parameter space and continue from the best point inside if it is better.
  for (attempt in 1:3) {
    moved <- leave_boundary(list(par = polished$par), objective, state, lower, random, p + q,
                            control)
    if (is.null(moved$moved)) break
    polished <- polish(optimise_again(moved$par)$par)
  }
  # The rule checked at the estimate against a finer one, cluster by
  # cluster (see R/mixed_quadrature_check.R): with the default rule,
  # clusters it does not integrate to its accuracy are moved to a graded
  # rule and the estimate is found again; what remains is reported.
  quadrature <- NULL
  if (scalar && nAGQ > 1L) {
    for (round in 1:3) {
      check <- quadrature_check(polished$par, prob,
                                finer_problem(prob, make_problem, next_rule(nAGQ)), state)
      if (is.null(check) || !default_nodes || round == 3L) break
      # (the rule was chosen by the agreement of the whole log-likelihood
      # to 1e-6 at the Laplace estimate; here ten times that, summed over
      # clusters without cancellation, is what a rule fit for the data
      # does not reach)
      move <- clusters_to_move(check, setdiff(seq_len(prob$n_groups), prob$hard),
                               trigger = 1e-5)
      if (!length(move)) break
      use_quadrature(c(prob$hard, move), polished$par)
      polished <- polish(polished$par)
      if (!polished$converged) polished <- polish(optimise_again(polished$par)$par)
    }
    quadrature <- quadrature_report(check, prob, default_nodes, nAGQ,
                                    levels(random[[1L]]$factor), random[[1L]]$group,
                                    -0.5 * as.numeric(polished$value))
  }
  par <- polished$par
  at_bound <- polished$at_bound
  final_state <- new.env()
  final_state$u <- state$u
  if (scalar) {
    # the Newton steps end with the value, gradient and modes at the estimate
    final_state$scale <- state$scale
    value <- polished$value
  } else {
    value <- objective(par, final_state, gradient = TRUE)
  }
  grad <- attr(value, "gradient")
  hess <- polished$hessian / 2
  attr(hess, "at") <- NULL
  vcov <- mixed_vcov(hess, at_bound)

  theta <- par[p + q + seq_len(n_theta)]
  modes <- conditional_modes(prob, par, final_state, scalar, random)
  beta <- par[seq_len(p)]
  gamma <- par[p + seq_len(q)]
  eta_fixed <- drop(X %*% beta)
  if (!is.null(offset$mean)) eta_fixed <- eta_fixed + offset$mean
  zeta <- drop(Z %*% gamma)
  if (!is.null(offset$dispersion)) zeta <- zeta + offset$dispersion
  eta <- eta_fixed + modes$re_eta
  relative_grad <- max(abs(grad[!at_bound]), 0) / max(1, abs(value))
  converged <- polished$converged && is.finite(value)
  message <- if (!converged) paste0("Newton steps did not settle at the optimum",
                                    if (!is.null(opt$message)) paste0(" (nlminb: ", opt$message, ")"))

  # back to the columns as given
  par <- par / par_scales
  grad <- grad * par_scales
  hess <- rescale_matrix(hess, 1 / par_scales)
  vcov <- rescale_matrix(vcov, par_scales)
  random <- scaled$original
  modes$ranef <- unscale_ranef(modes$ranef, random, scaled$random_scales)
  all_names <- c(mean_names, paste0("(dispersion)_", disp_names), theta_names)
  names(par) <- all_names
  dimnames(hess) <- dimnames(vcov) <- list(all_names, all_names)
  beta <- stats::setNames(par[seq_len(p)], mean_names)
  gamma <- stats::setNames(par[p + seq_len(q)], disp_names)
  theta <- par[p + q + seq_len(n_theta)]
  theta_at_bound <- at_bound[p + q + seq_len(n_theta)]

  fit <- list(coefficients = list(mean = beta, dispersion = gamma),
       theta = theta, par = par, loglik = -0.5 * as.numeric(value),
       deviance = as.numeric(value), gradient = stats::setNames(unname(grad), all_names),
       vcov = vcov, hessian = hess, random = random, ranef = modes$ranef,
       covariances = term_covariances(random, theta),
       fitted.values = mean_link$linkinv(eta), sigma2 = disp_link$linkinv(zeta),
       linear.predictors = list(mean = eta, mean_fixed = eta_fixed, dispersion = zeta),
       nAGQ = nAGQ, method = if (scalar && nAGQ > 1L) "adaptive Gauss-Hermite quadrature"
                            else "Laplace approximation",
       converged = converged, convergence_message = message,
       iterations = opt$iterations, relative_gradient = relative_grad,
       n = n, nobs = if (is.null(weights)) n else sum(weights > 0),
       df = length(par), weights = weights, offset = offset,
       link = list(mean = mean_link, dispersion = disp_link),
       theta_at_bound = theta_at_bound, singular_tol = control$singular_tol,
       quadrature = quadrature)
  flags <- singular_terms(random, theta, control$singular_tol)
  fit$singular <- any(flags)
  fit$singular_terms <- names(flags)[flags]
  fit$degenerate <- degenerate_reasons(fit)
  fit
}

# Rescaled copies of the designs (see column_scales()) and the scales of
# all parameters: a random-effect column divided by s multiplies its
# effects, and so its row of the Cholesky factor, by s.
rescale_mixed_designs <- function(X, Z, random) {
  sx <- column_scales(X)
  sz <- column_scales(Z)
  if (any(sx != 1)) X <- sweep(X, 2L, sx, "/")
  if (any(sz != 1)) Z <- sweep(Z, 2L, sz, "/")
  original <- random
  random_scales <- lapply(random, function(r) column_scales(r$design))
  theta_scales <- numeric()
  for (k in seq_along(random)) {
    s <- random_scales[[k]]
    if (any(s != 1)) random[[k]]$design <- sweep(random[[k]]$design, 2L, s, "/")
    idx <- which(lower.tri(diag(length(s)), diag = TRUE), arr.ind = TRUE)
    theta_scales <- c(theta_scales, s[idx[, 1L]])
  }
  list(X = X, Z = Z, random = random, original = original, random_scales = random_scales,
       par_scales = c(sx, sz, theta_scales))
}

# Conditional modes and their covariances on the columns as given.
unscale_ranef <- function(ranef, random, random_scales) {
  for (k in seq_along(random)) {
    s <- random_scales[[k]]
    if (all(s == 1)) next
    g <- random[[k]]$group
    re <- ranef[[g]]
    pv <- attr(re, "postVar")
    for (j in seq_along(s)) re[[j]] <- re[[j]] / s[j]
    if (!is.null(pv)) attr(re, "postVar") <- pv / as.vector(outer(s, s))
    ranef[[g]] <- re
  }
  ranef
}

# The covariance of the estimates: the inverse of the curvature of the
# deviance / 2 over the parameters not held at a bound; NA where that
# curvature is not positive definite (no NaN standard errors).
mixed_vcov <- function(hess, at_bound) {
  k <- nrow(hess)
  V <- matrix(NA_real_, k, k)
  free <- !at_bound
  if (!any(free)) return(V)
  Hf <- hess[free, free, drop = FALSE]
  ch <- tryCatch(chol(Hf), error = function(e) NULL)
  if (!is.null(ch)) {
    V[free, free] <- chol2inv(ch)
  } else {
    Vf <- tryCatch(solve(Hf), error = function(e) NULL)
    if (!is.null(Vf)) {
      ok <- is.finite(diag(Vf)) & diag(Vf) > 0
      Vf[!ok, ] <- NA_real_
      Vf[, !ok] <- NA_real_
      V[free, free] <- Vf
    }
  }
  V
}

# When a diagonal entry of a Cholesky factor (a standard deviation) ends at
# zero, its gradient vanishes by symmetry whether or not the likelihood rises
# off the boundary. The deviance is compared along that direction (the
# column of the factor set to a multiple of the unit vector) at a few
# distances, from a curvature-sized step to a unit standard deviation on the
# linear-predictor scale; returns the best point inside, if it is better.
leave_boundary <- function(opt, objective, state, lower, random, n_fixed, control) {
  opt$moved <- NULL
  if (!control$check_boundary) return(opt)
  par <- opt$par
  diag_at <- which(is.finite(lower) & par <= lower)
  if (!length(diag_at)) return(opt)
  value <- as.numeric(objective(par, state, gradient = FALSE))
  if (!is.finite(value)) return(opt)
  # the rows of each diagonal entry's column in the parameter vector
  layout <- theta_layout(random, n_fixed)
  best <- value
  best_par <- NULL
  for (j in diag_at) {
    entry <- layout[layout$index == j, ]
    column <- layout$index[layout$term == entry$term & layout$col == entry$col]
    reach <- max(abs(random[[entry$term]]$design[, entry$row]))
    for (step in c(1e-3, 0.01, 0.05, 0.2, 0.5, 1)) {
      cand <- par
      cand[column] <- 0
      cand[j] <- step / max(reach, 1e-300)
      st <- evaluation_state(state, slope = FALSE)
      v <- as.numeric(objective(cand, st, gradient = FALSE))
      if (is.finite(v) && v < best - 1e-9 * max(1, abs(value))) {
        best <- v
        best_par <- cand
      }
    }
  }
  if (!is.null(best_par)) {
    opt$par <- best_par
    opt$moved <- TRUE
  }
  opt
}

# Where each variance parameter sits: its index in the parameter vector, its
# term, and its row and column in the term's Cholesky factor.
theta_layout <- function(random, n_fixed) {
  at <- n_fixed
  do.call(rbind, lapply(seq_along(random), function(k) {
    q <- ncol(random[[k]]$design)
    idx <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)
    out <- data.frame(index = at + seq_len(nrow(idx)), term = k, row = idx[, 1L],
                      col = idx[, 2L])
    at <<- at + nrow(idx)
    out
  }))
}

# Names of the variance parameters of one term: group.column for the
# diagonal of the Cholesky factor, group.column2.column1 below it.
theta_labels <- function(r) {
  cols <- colnames(r$design)
  k <- length(cols)
  idx <- which(lower.tri(diag(k), diag = TRUE), arr.ind = TRUE)
  ifelse(idx[, 1L] == idx[, 2L], paste(r$group, cols[idx[, 1L]], sep = "."),
         paste(r$group, cols[idx[, 1L]], cols[idx[, 2L]], sep = "."))
}

theta_lower <- function(r) {
  k <- ncol(r$design)
  idx <- which(lower.tri(diag(k), diag = TRUE), arr.ind = TRUE)
  ifelse(idx[, 1L] == idx[, 2L], 0, -Inf)
}

# The covariance matrix of each term from its Cholesky factor.
term_covariances <- function(random, theta) {
  out <- list()
  at <- 0L
  for (r in random) {
    k <- ncol(r$design)
    m <- k * (k + 1L) / 2L
    L <- matrix(0, k, k)
    L[lower.tri(L, diag = TRUE)] <- theta[at + seq_len(m)]
    at <- at + m
    S <- tcrossprod(L)
    dimnames(S) <- list(colnames(r$design), colnames(r$design))
    out[[length(out) + 1L]] <- S
  }
  names(out) <- vapply(random, `[[`, "", "group")
  out
}

# nlminb on the deviance with its gradient; the gradient comes with the
# value, so it is kept from the last evaluation.
minimise_deviance <- function(par0, objective, state, lower, control) {
  last <- new.env()
  evaluate <- function(par) {
    if (!identical(par, last$par)) {
      last$value <- objective(par, state, gradient = TRUE)
      last$par <- par
    }
    last$value
  }
  fn <- function(par) {
    v <- evaluate(par)
    if (is.finite(v)) as.numeric(v) else Inf
  }
  gr <- function(par) {
    g <- attr(evaluate(par), "gradient")
    if (is.null(g)) rep(NA_real_, length(par)) else g
  }
  ctrl <- nlminb_control(as_mixed_control(control))
  # The curvature in the fixed effects grows with the number of rows, in
  # the variance parameters with the number of levels: scaling by the
  # diagonal of the Hessian at the start keeps the iterations as few at a
  # million rows as at a thousand.
  gradient_at <- function(pp) {
    st <- evaluation_state(state)
    g <- attr(objective(pp, st, gradient = TRUE), "gradient")
    if (is.null(g)) rep(NA_real_, length(pp)) else g
  }
  # (evaluated in `state` first, so that the modes there start the others;
  # an objective that gives an approximate Hessian with the gradient, the
  # Laplace approximation of vector-valued effects, gives its diagonal)
  v0 <- if ("hessian" %in% names(formals(objective)))
    objective(par0, state, gradient = TRUE, hessian = TRUE) else
    objective(par0, state, gradient = TRUE)
  g0 <- attr(v0, "gradient")
  if (is.null(g0)) g0 <- rep(NA_real_, length(par0))
  curvature <- if (is.matrix(attr(v0, "hessian"))) diag(attr(v0, "hessian")) else NULL
  if (length(curvature) != length(par0) || !all(is.finite(curvature) & curvature > 0))
    curvature <- vapply(seq_along(par0), function(j) {
      h <- 1e-4 * max(1, abs(par0[j]))
      (gradient_at(replace(par0, j, par0[j] + h))[j] - g0[j]) / h
    }, numeric(1))
  scale <- sqrt(abs(curvature))
  if (!all(is.finite(scale)) || any(scale <= 0)) scale <- 1
  opt <- stats::nlminb(par0, fn, gr, lower = lower, scale = scale, control = ctrl)
  list(par = opt$par, convergence = opt$convergence, message = opt$message,
       iterations = opt$iterations)
}

# Newton steps with the objective's own Hessian (the Laplace deviance of a
# scalar random effect gives one that leaves out only small terms), at most
# 1 in any parameter and with step halving, from a start that is usually a
# few steps away. Where they stall, need a step across a bound or meet a
# Hessian that is not positive definite, they stop unconverged at the best
# point reached, for the bounded optimiser to continue from there.
newton_minimise <- function(par, objective, state, lower, tol = 1e-6, maxit = 25L) {
  evaluate <- function(pp) objective(pp, state, gradient = TRUE, hessian = TRUE)
  out <- function(converged, iterations)
    list(par = par, converged = converged, convergence = if (converged) 0L else 1L,
         message = NULL, iterations = iterations)
  at <- evaluate(par)
  for (it in seq_len(maxit)) {
    g <- attr(at, "gradient")
    H <- attr(at, "hessian")
    if (!is.finite(at) || is.null(H) || !all(is.finite(g)) || !all(is.finite(H)))
      return(out(FALSE, it))
    ch <- tryCatch(chol(H), error = function(e) NULL)
    if (is.null(ch)) return(out(FALSE, it))
    step <- backsolve(ch, forwardsolve(t(ch), g, upper.tri = FALSE))
    if (max(abs(step)) < tol) return(out(TRUE, it))
    # far from the optimum the Hessian says little about the distance:
    # no parameter moves by more than 1 in one step
    if (max(abs(step)) > 1) step <- step / max(abs(step))
    if (any(par - step < lower)) return(out(FALSE, it))
    value <- as.numeric(at)
    accepted <- FALSE
    for (halving in 0:8) {
      cand_at <- evaluate(par - step)
      if (is.finite(cand_at) && cand_at <= value + 1e-10 * max(1, abs(value))) {
        accepted <- TRUE
        break
      }
      step <- step / 2
    }
    if (!accepted) return(out(FALSE, it))
    par <- par - step
    at <- cand_at
  }
  out(FALSE, maxit)
}

# Newton steps from the optimiser's solution (or from the Laplace estimate,
# for quadrature) to the optimum at full precision, with a Hessian taken at
# the start and retaken at the end if the estimate has moved noticeably:
# by central differences of the exact gradient, or from `curvature(par,
# state)` where the objective has an analytic one (quadrature with more
# than one node; it is then retaken after a move of more than 1e-4, about
# the relative change of the Hessian it makes). A standard deviation at
# its bound whose gradient points out of the parameter space (or vanishes:
# the deviance is even in a standard deviation) is set to exactly zero and
# held there. Returns the estimate, the Hessian, and the value (with its
# gradient) at the estimate, with the conditional modes there in `state`.
polish_estimate <- function(par, objective, gradient_at, state, lower,
                            control = simplex_mixed_control(), tol = 1e-7,
                            central = rep(TRUE, length(par)), curvature = NULL) {
  steps <- control$newton_steps
  # the value and the gradient come from one evaluation; the modes found
  # there are kept with it
  evaluate <- function(pp) {
    v <- objective(pp, state, gradient = TRUE)
    g <- attr(v, "gradient")
    list(value = v, gradient = if (is.null(g)) rep(NA_real_, length(pp)) else g,
         modes = as.list(state))
  }
  at <- evaluate(par)
  at_bound <- is.finite(lower) & par - lower < 1e-6 & at$gradient > -1e-6
  if (any(at_bound)) {
    par[at_bound] <- lower[at_bound]
    at <- evaluate(par)
  }
  free <- !at_bound
  hessian_at <- function(pp, g) {
    if (!is.null(curvature)) {
      H <- curvature(pp, state)
      if (!is.null(H) && all(is.finite(H[free, free]))) return(structure(H, at = pp))
    }
    deviance_hessian(pp, gradient_at, lower, g, central)
  }
  hess <- hessian_at(par, at$gradient)
  converged <- FALSE
  for (k in seq_len(steps)) {
    step <- tryCatch(solve(hess[free, free, drop = FALSE], at$gradient[free]),
                     error = function(e) NULL)
    if (is.null(step) || !all(is.finite(step))) break
    if (max(abs(step)) < tol) {
      converged <- TRUE
      break
    }
    accepted <- FALSE
    value <- as.numeric(at$value)
    for (halving in 0:5) {
      cand <- par
      cand[free] <- pmax(par[free] - step, lower[free])
      cand_at <- evaluate(cand)
      if (is.finite(cand_at$value) &&
          cand_at$value <= value + 1e-10 * max(1, abs(value))) {
        accepted <- TRUE
        break
      }
      step <- step / 2
    }
    if (!accepted) {
      # no step lowers the deviance by more than the rounding allowed
      # above, nor would the Newton step by the prediction of a positive
      # definite curvature: the estimate is as close to the optimum as the
      # deviance can be evaluated (objectives whose terms lose digits to
      # cancellation stop here)
      ch <- tryCatch(chol(hess[free, free, drop = FALSE]), error = function(e) NULL)
      if (!is.null(ch)) {
        predicted <- 0.5 * sum(backsolve(ch, at$gradient[free], transpose = TRUE)^2)
        converged <- is.finite(predicted) && predicted <= 1e-10 * max(1, abs(value))
      }
      break
    }
    par <- cand
    at <- cand_at
  }
  # the evaluations of rejected steps moved the modes: back to the estimate's
  for (nm in names(at$modes)) assign(nm, at$modes[[nm]], envir = state)
  if (max(abs(par - attr(hess, "at"))) > (if (is.null(curvature)) 1e-3 else 1e-4))
    hess <- hessian_at(par, at$gradient)
  list(par = par, hessian = hess, converged = converged, at_bound = at_bound,
       value = at$value)
}

# Hessian by differences of the exact gradient, symmetrised: forward
# differences (steps of 1e-5 relative, one gradient per parameter besides
# the one at `par`) for the fixed effects, whose deviance is close to
# quadratic, and central differences (steps of 1e-4 relative; one-sided into
# the feasible side at a bound) for the `central` ones, the variance
# parameters, where forward differences would cost standard errors about
# 1e-4 of their size.
deviance_hessian <- function(par, gradient, lower, g0 = gradient(par),
                             central = rep(TRUE, length(par))) {
  k <- length(par)
  H <- matrix(0, k, k)
  for (j in seq_len(k)) {
    h <- (if (central[j]) 1e-4 else 1e-5) * max(1, abs(par[j]))
    up <- par
    up[j] <- up[j] + h
    if (central[j] && par[j] - h >= lower[j]) {
      down <- par
      down[j] <- down[j] - h
      H[, j] <- (gradient(up) - gradient(down)) / (2 * h)
    } else {
      H[, j] <- (gradient(up) - g0) / h
    }
  }
  structure((H + t(H)) / 2, at = par)
}

# Conditional modes of the random effects (on the scale of b) with their
# conditional variances, and each row's random part of the linear
# predictor.
conditional_modes <- function(prob, par, state, scalar, random) {
  if (scalar) {
    r <- random[[1L]]
    lambda <- par[[length(par)]]
    b <- lambda * state$u
    cond_var <- (lambda * state$scale)^2
    re <- data.frame(b, row.names = levels(r$factor))
    names(re) <- colnames(r$design)
    attr(re, "postVar") <- array(cond_var, c(1L, 1L, length(b)))
    ranef <- list(re)
    names(ranef) <- r$group
    return(list(ranef = ranef, re_eta = drop(r$design) * b[as.integer(r$factor)]))
  }
  laplace_modes(prob, par, state, random)
}

# The default number of quadrature nodes: the first of a sequence of rules
# whose log-likelihood at the Laplace estimate agrees with the next rule's
# to 1e-6; and the clusters that no Gauss-Hermite rule integrates (see
# R/mixed_quadrature_check.R): those whose conditional mode is not the
# highest point of their integrand, left out of the comparison, and, when
# no two rules agree, those with the largest differences between the last
# two rules. Returns the number of nodes and those clusters.
choose_nodes <- function(par, make_problem, state, candidates = c(5L, 7L, 9L, 11L, 15L,
                                                                  21L, 31L, 41L, 50L),
                         tol = 1e-6) {
  values <- list()
  hard <- NULL
  easy <- NULL
  agree <- function(i, easy) {
    a <- sum(values[[i - 1L]][easy])
    b <- sum(values[[i]][easy])
    is.finite(b) && abs(b - a) < tol
  }
  for (i in seq_along(candidates)) {
    K <- candidates[i]
    prob <- make_problem(K)
    st <- evaluation_state(state)
    value <- scalar_agq_deviance(par, prob, st, gradient = FALSE)
    values[[i]] <- if (is.finite(value)) st$cluster_loglik else rep(NA_real_, prob$n_groups)
    if (is.null(hard) && is.finite(value)) {
      pr <- problem_predictors(par, prob)
      scan <- mode_scan(prob, pr$eta0, pr$zeta, pr$sigma2, pr$lambda, check_scan_points)
      h_mode <- drop(cluster_log_joint(prob, pr$eta0, pr$zeta, pr$sigma2, pr$lambda,
                                       matrix(st$u)))
      hard <- which(lower_than_scan(scan, h_mode))
      easy <- setdiff(seq_len(prob$n_groups), hard)
    }
    if (i > 1L && !is.null(easy) && agree(i, easy))
      return(list(nodes = candidates[i - 1L], hard = hard))
  }
  if (is.null(easy)) return(list(nodes = K, hard = integer()))
  last <- length(candidates)
  check <- list(error = abs(values[[last]] - values[[last - 1L]]),
                not_highest = seq_along(values[[last]]) %in% hard)
  hard <- sort(union(hard, clusters_to_move(check, easy, tol)))
  easy <- setdiff(easy, hard)
  for (i in seq_along(candidates)[-1L])
    if (agree(i, easy)) return(list(nodes = candidates[i - 1L], hard = hard))
  list(nodes = K, hard = hard)
}

# The rule a fitted rule is checked against: the next of the default rules
# (or 40% more nodes beyond them).
next_rule <- function(n_nodes, rules = c(5L, 7L, 9L, 11L, 15L, 21L, 31L, 41L, 50L)) {
  at <- match(TRUE, rules > n_nodes)
  if (is.na(at)) as.integer(ceiling(1.4 * n_nodes)) else rules[at]
}

# The rule whose Hessian gives the covariance of a fit by quadrature with
# n_nodes nodes: two steps further along the sequence of default rules.
# Its posterior covariance of the scores integrates a function with more
# structure than the likelihood itself, so it needs more nodes than the
# log-likelihood for the same accuracy (on small and large clusters, two
# steps bring the standard errors to within about 1e-5 of their limit).
covariance_nodes <- function(n_nodes, rules = c(5L, 7L, 9L, 11L, 15L, 21L, 31L, 41L, 50L)) {
  at <- match(TRUE, rules >= n_nodes)
  if (is.na(at)) return(max(rules))
  rules[min(length(rules), at + 2L)]
}

# The deviance of a fitted model's data as a function of all parameters
# (with its gradient as an attribute), by quadrature with nAGQ nodes for a
# scalar random effect and by the Laplace approximation otherwise.
mixed_objective_of <- function(fit, nAGQ = fit$nAGQ) {
  X <- fit$x$mean
  Z <- fit$x$dispersion
  random <- fit$random
  if (length(random) == 1L && ncol(random[[1L]]$design) == 1L) {
    prob <- fitted_quadrature_problem(fit, nAGQ)
    function(par, gradient = TRUE) scalar_agq_deviance(par, prob, new.env(), gradient)
  } else {
    prob <- laplace_problem(fit$y, X, Z, random, fit$weights, fit$offset, fit$link$mean,
                            fit$link$dispersion)
    function(par, gradient = TRUE) laplace_deviance(par, prob, new.env(), gradient)
  }
}

# The quadrature problem of a fit of a scalar random effect with nAGQ
# nodes, with the clusters the fit integrated by a graded rule integrated
# so again (with more than one node).
fitted_quadrature_problem <- function(fit, nAGQ = fit$nAGQ) {
  r <- fit$random[[1L]]
  prob <- mixed_problem(fit$y, fit$x$mean, fit$x$dispersion, drop(r$design),
                        as.integer(r$factor), fit$weights, fit$offset, fit$link$mean,
                        fit$link$dispersion, as.integer(nAGQ))
  hard <- fit$quadrature$hard
  if (length(hard) && nAGQ > 1L) prob <- split_problem(prob, hard, fit$quadrature$doublings)
  prob
}
