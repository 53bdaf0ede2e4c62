# The conditional modes of random effects: Newton steps on the log joint
# density h(u) = the rows' log-likelihood - u'u / 2, with step halving
# (halve_until()) while h falls. One finder serves the simplex mixed
# models (all clusters' scalar effects at once, or the joint mode of all
# effects) and the binary parts of the inflated mixed models.
#
# `evaluate(u)` returns a list with `h`, one value per cluster (each
# cluster's step is then halved on its own) or one for all, and whatever
# else the caller keeps at u. `newton_step(at, u)` returns a list with the
# Newton `step` from u (gradient over curvature, or the solve with the
# curvature matrix) and anything else the caller wants from the last step;
# `can_stop = FALSE` marks a step that may not end the iterations (a
# Fisher scoring step where the observed curvature is not positive).
# `accept(new, old)` compares the values of h at a candidate and at u.
#
# The iterations end before a step below `tol` in every entry or, with
# `test_after_step`, after taking it. Returns the modes `u`, the
# evaluation `at` there, the last Newton step's list `newton` and the
# number of iterations.
cluster_modes <- function(u, evaluate, newton_step, accept = rising_joint_density,
                          tol = 1e-10, maxit = 100L, max_halvings = 40L,
                          test_after_step = FALSE) {
  at <- evaluate(u)
  newton <- NULL
  iter <- 0L
  while (iter < maxit) {
    iter <- iter + 1L
    newton <- newton_step(at, u)
    step <- newton$step
    if (!all(is.finite(step))) stop("the conditional modes could not be found")
    if (!test_after_step && max(abs(step)) < tol && !isFALSE(newton$can_stop)) break
    old_h <- at$h
    moved <- halve_until(evaluate, u, step, function(v) accept(v$h, old_h), max_halvings)
    u <- moved$candidate
    at <- moved$value
    if (test_after_step && max(abs(moved$step)) < tol) break
  }
  list(u = u, at = at, newton = newton, iterations = iter)
}

# A candidate is taken where h does not fall by more than the rounding of
# its sum.
rising_joint_density <- function(new, old) new >= old - 1e-12 * pmax(1, abs(old))
