# Bias-corrected ("BC") and bias-reduced ("BR") estimation.
#
# With U the score, F the expected information and, for each coefficient t,
#   A_t = 1/2 tr{F^-1 (P_t + Q_t)},  P_t = E(U U' U_t),  Q_t = E(-I U_t)
# (I the observed information), the first-order bias of the maximum
# likelihood estimate is b = -F^-1 A. "BC" is theta_ML - b(theta_ML); "BR"
# solves the adjusted score equations U + A = 0. The derivation is written
# up in doc/bias-correction.md.
#
# Every observation depends on theta only through its two linear predictors
# eta = x'beta and zeta = z'gamma, so A collapses to per-observation
# expectations T_abc = E(u_a u_b u_c) + E(l_ab u_c) in (eta, zeta), with u
# and l the first and second derivatives of the observation's
# log-likelihood, and to the leverages of the two blocks of F (the blocks
# are orthogonal, so F^-1 has no cross block):
#   A_beta  = X' [w/2 (h_eta T_eta.eta.eta + h_zeta T_zeta.zeta.eta)]
#   A_gamma = Z' [w/2 (h_eta T_eta.eta.zeta + h_zeta T_zeta.zeta.zeta)]
# with h_eta = diag(X F_beta^-1 X'), h_zeta = diag(Z F_gamma^-1 Z') and w
# the case weights.

# Per-observation expected information and third-order terms T_abc in the
# linear predictors. In the mean mu and the dispersion s = sigma2, with
# v = mu (1 - mu), they are
#   F_mu.mu = 3 / v + 1 / (s v^3),  F_s.s = 1 / (2 s^2),  F_mu.s = 0,
#   T_mu.mu.mu = 6 (1 - 2 mu) / v^2,
#   T_mu.mu.s  = 3 / (s v) + 1 / (s^2 v^3),
#   T_s.s.mu = T_s.s.s = 0,
# from T_abc = E(l_abc) + dF_bc/da + dF_ac/db and the expected third
# derivatives E(l_mu.mu.mu) = 6 (1 - 2 mu) (1 / (s v^4) + 2 / v^2),
# E(l_mu.mu.s) = 3 / (s v) + 1 / (s^2 v^3), E(l_mu.s.s) = 0,
# E(l_s.s.s) = 2 / s^3. The links add the chain rule: with m1, m2 the first
# and second derivatives of the mean's inverse link and s1, s2 those of
# the dispersion's,
#   T_eta.eta.eta    = m1^3 T_mu.mu.mu + m2 m1 F_mu.mu,
#   T_eta.eta.zeta   = m1^2 s1 T_mu.mu.s,
#   T_zeta.zeta.eta  = 0,
#   T_zeta.zeta.zeta = s2 s1 F_s.s.
simplex_expected_cumulants <- function(theta, X, Z, desc) {
  lp <- simplex_linear_predictors(theta, X, Z, desc)
  ew <- simplex_pointwise(NULL, lp$eta, lp$zeta, desc, derivatives = 0L, expected = TRUE)
  mu <- ew$mu
  s <- ew$sigma2
  v <- mu * (1 - mu)
  m1 <- desc$link$mu.eta(lp$eta)
  m2 <- desc$link$d2mu.deta2(lp$eta)
  s1 <- desc$dispersion_link$mu.eta(lp$zeta)
  s2 <- desc$dispersion_link$d2mu.deta2(lp$zeta)
  f_mu <- ew$expected_mu_mu
  f_s <- ew$expected_sigma2_sigma2
  list(mu = mu, sigma2 = s,
       eta_eta = ew$expected_eta_eta,
       zeta_zeta = ew$expected_zeta_zeta,
       eta_eta_eta = m1^3 * (6 * (1 - 2 * mu) / v^2) + m2 * m1 * f_mu,
       eta_eta_zeta = m1^2 * s1 * (3 / (s * v) + 1 / (s^2 * v^3)),
       zeta_zeta_eta = rep_len(0, length(mu)),
       zeta_zeta_zeta = s2 * s1 * f_s)
}

# The expected information F, the adjustment A of the score and the
# first-order bias b = -F^-1 A at theta; NULL when F is not positive
# definite or the terms are not finite.
simplex_bias_terms <- function(theta, X, Z, desc) {
  ec <- simplex_expected_cumulants(theta, X, Z, desc)
  w <- if (is.null(desc$weights)) 1 else desc$weights
  p <- ncol(X)
  q <- ncol(Z)
  f_beta <- crossprod(X, X * (w * ec$eta_eta))
  f_gamma <- crossprod(Z, Z * (w * ec$zeta_zeta))
  if (!all(is.finite(f_beta)) || !all(is.finite(f_gamma))) return(NULL)
  r_beta <- tryCatch(chol(f_beta), error = function(e) NULL)
  r_gamma <- tryCatch(chol(f_gamma), error = function(e) NULL)
  if (is.null(r_beta) || is.null(r_gamma)) return(NULL)
  # Leverages diag(M F^-1 M') from the triangular factor F = R'R.
  leverage <- function(M, R) colSums(forwardsolve(t(R), t(M))^2)
  h_eta <- leverage(X, r_beta)
  h_zeta <- leverage(Z, r_gamma)
  a_beta <- crossprod(X, 0.5 * w * (h_eta * ec$eta_eta_eta + h_zeta * ec$zeta_zeta_eta))
  a_gamma <- crossprod(Z, 0.5 * w * (h_eta * ec$eta_eta_zeta + h_zeta * ec$zeta_zeta_zeta))
  solve_chol <- function(R, b) backsolve(R, forwardsolve(t(R), b))
  adjustment <- unname(c(drop(a_beta), drop(a_gamma)))
  bias <- -unname(c(solve_chol(r_beta, a_beta), solve_chol(r_gamma, a_gamma)))
  if (!all(is.finite(adjustment)) || !all(is.finite(bias))) return(NULL)
  information <- matrix(0, p + q, p + q)
  information[seq_len(p), seq_len(p)] <- f_beta
  information[p + seq_len(q), p + seq_len(q)] <- f_gamma
  list(information = information, adjustment = adjustment, bias = bias)
}

# Whether theta gives means inside (0, 1) and positive finite dispersions.
simplex_valid_theta <- function(theta, X, Z, desc) {
  pr <- simplex_predictors(theta, X, Z, desc)
  all(is.finite(pr$mu)) && all(pr$mu > 0 & pr$mu < 1) &&
    all(is.finite(pr$sigma2)) && all(pr$sigma2 > 0) &&
    isTRUE(desc$dispersion_link$valideta(pr$zeta))
}

# Returns list(par, information, converged, message) for type "BC" or
# "BR", starting from the maximum likelihood estimate theta; information
# is the expected information at the returned theta.
simplex_bias_adjust <- function(type, theta, y, X, Z, desc, control) {
  type <- match.arg(type, c("BC", "BR"))
  result <- function(theta, terms, converged, message = NULL) {
    if (is.null(terms)) terms <- simplex_bias_terms(theta, X, Z, desc)
    info <- if (is.null(terms)) simplex_expected_information(theta, X, Z, desc) else
      terms$information
    list(par = theta, information = info, converged = converged,
         message = if (converged) NULL else message)
  }
  terms <- simplex_bias_terms(theta, X, Z, desc)
  if (is.null(terms))
    return(result(theta, terms, FALSE,
                  "the bias could not be computed: the expected information is not positive definite at the maximum likelihood estimate"))
  if (type == "BC") {
    corrected <- theta - terms$bias
    if (!simplex_valid_theta(corrected, X, Z, desc))
      return(result(theta, terms, FALSE,
                    "the bias-corrected estimate gives means outside (0, 1) or invalid dispersions; the maximum likelihood estimate is kept"))
    terms <- simplex_bias_terms(corrected, X, Z, desc)
    return(result(corrected, terms, !is.null(terms),
                  "the expected information is not positive definite at the bias-corrected estimate"))
  }
  simplex_bias_reduce(theta, terms, y, X, Z, desc, control)
}

# Quasi-Fisher iterations theta <- theta + F^-1 (U + A) on the adjusted
# score from theta. F only approximates minus the derivative of U + A, so
# the iterations converge linearly, at a rate that depends on how far the
# observed information of the sample is from F; in small samples it can be
# slow. After control$newton_maxit such steps without convergence, Newton
# steps on U + A take over: minus its derivative is the observed
# information less dA/dtheta, the latter by central differences (p + q
# extra evaluations of A, cheap next to the derivative pass); where that
# matrix cannot be solved the quasi-Fisher step is kept. Newton steps also
# take over at once when a quasi-Fisher step fails. The norm of U + A need not fall at
# every step either; a step is halved only while it leaves the valid
# parameter space or raises the norm above the largest of the last few
# norms (a non-monotone safeguard against divergence). Stops after a full
# step whose every coordinate is below control$tol.
simplex_bias_reduce <- function(theta, terms, y, X, Z, desc, control) {
  adjusted_score <- function(th, tm) simplex_score(th, y, X, Z, desc) + tm$adjustment
  score <- adjusted_score(theta, terms)
  norms <- sqrt(sum(score^2))
  fisher_steps <- max(control$newton_maxit, 1L)
  maxit <- fisher_steps + max(20L, control$newton_maxit)
  message <- NULL
  converged <- FALSE
  use_newton <- FALSE
  for (iter in seq_len(maxit)) {
    if (iter > fisher_steps) use_newton <- TRUE
    step <- if (use_newton) simplex_adjusted_newton_step(theta, score, y, X, Z, desc)
    if (is.null(step)) step <- newton_step(terms$information, score)
    if (is.null(step)) {
      message <- "the expected information could not be inverted during bias reduction"
      break
    }
    full_step_small <- max(abs(step)) < control$tol
    reference <- max(utils::tail(norms, 5L))
    # a candidate's bias terms and adjusted score, NULL where they cannot
    # be formed
    at_candidate <- function(candidate) {
      if (!simplex_valid_theta(candidate, X, Z, desc)) return(NULL)
      cand_terms <- simplex_bias_terms(candidate, X, Z, desc)
      if (is.null(cand_terms)) return(NULL)
      cand_score <- adjusted_score(candidate, cand_terms)
      list(terms = cand_terms, score = cand_score, norm = sqrt(sum(cand_score^2)))
    }
    moved <- halve_until(at_candidate, theta, step, function(at)
                           !is.null(at) && is.finite(at$norm) &&
                             (at$norm <= reference || full_step_small),
                         max_halvings = 30L)
    accepted <- moved$accepted
    if (control$trace)
      cat(sprintf("Bias reduction %d: |U + A| %.6g, max |step| %.3g, halvings %d\n",
                  iter, if (accepted) moved$value$norm else norms[length(norms)],
                  max(abs(moved$step)), moved$halvings))
    if (!accepted) {
      if (!use_newton) {
        use_newton <- TRUE
        next
      }
      message <- "step halving could not keep the adjusted score in check during bias reduction"
      break
    }
    theta <- moved$candidate
    terms <- moved$value$terms
    score <- moved$value$score
    norms <- c(norms, moved$value$norm)
    if (full_step_small) {
      converged <- TRUE
      break
    }
  }
  if (!converged && is.null(message))
    message <- sprintf("bias reduction steps did not fall below 'tol' within %d iterations",
                       maxit)
  list(par = theta, information = terms$information, converged = converged,
       message = message)
}

# Minus the derivative of the adjusted score U + A: the observed
# information less dA/dtheta, the latter by central differences; NULL when
# the adjustment cannot be formed near theta.
simplex_adjusted_jacobian <- function(theta, y, X, Z, desc) {
  deriv <- simplex_derivatives(theta, y, X, Z, desc)
  jacobian <- simplex_information(deriv, X, Z, desc$weights)
  for (k in seq_along(theta)) {
    h <- 1e-5 * max(1, abs(theta[k]))
    up <- simplex_bias_terms(replace(theta, k, theta[k] + h), X, Z, desc)
    down <- simplex_bias_terms(replace(theta, k, theta[k] - h), X, Z, desc)
    if (is.null(up) || is.null(down)) return(NULL)
    jacobian[, k] <- jacobian[, k] - (up$adjustment - down$adjustment) / (2 * h)
  }
  jacobian
}

# The Newton step for U + A = 0: (I - dA/dtheta)^-1 (U + A); NULL when it
# cannot be formed.
simplex_adjusted_newton_step <- function(theta, adjusted_score, y, X, Z, desc) {
  jacobian <- simplex_adjusted_jacobian(theta, y, X, Z, desc)
  if (is.null(jacobian)) return(NULL)
  step <- tryCatch(unname(drop(solve(jacobian, adjusted_score))), error = function(e) NULL)
  if (is.null(step) || !all(is.finite(step))) NULL else step
}
