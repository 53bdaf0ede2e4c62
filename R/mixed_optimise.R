# Minimising the deviance of a mixed model over its parameters: nlminb,
# then Newton steps on a difference Hessian to polish the estimate.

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
    moved <- halve_until(evaluate, par, step,
                         function(v) is.finite(v) && v <= value + 1e-10 * max(1, abs(value)),
                         max_halvings = 8L, propose = function(par, step) par - step)
    if (!moved$accepted) return(out(FALSE, it))
    par <- moved$candidate
    at <- moved$value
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
    value <- as.numeric(at$value)
    moved <- halve_until(evaluate, par, step,
                         function(v) is.finite(v$value) &&
                           v$value <= value + 1e-10 * max(1, abs(value)),
                         max_halvings = 5L, propose = function(par, step) {
                           par[free] <- pmax(par[free] - step, lower[free])
                           par
                         })
    if (!moved$accepted) {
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
    par <- moved$candidate
    at <- moved$value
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
