# Information-matrix goodness-of-fit test for simplex regressions.
#
# Under a correctly specified model the outer product of the scores, B, and
# the negative Hessian, J, estimate the same matrix, so tau = tr(J^-1 B) is
# close to the number of coefficients m. The test statistic is T = tau - m;
# its p-values are calibrated in gof_calibration.R.
# Its influence-function standard error comes from the influence values
#   psi_i = g'S delta_i + (delta_i'S delta_i - tau) - tr(S D_i S B),
# S = J^-1, D_i = -H_i - J, g = d tau / d theta, where the compiled
# compute_kvec() returns psi_i + (delta_i'S delta_i - tau).

#' Goodness-of-fit test for a simplex regression
#'
#' Tests whether a fitted simplex regression is correctly specified by
#' comparing the two estimates of its information matrix: the outer product
#' of the per-observation scores, \eqn{B}, and the negative Hessian of the
#' log-likelihood, \eqn{J}, both averaged over the observations. Under the
#' model they estimate the same matrix, so \eqn{\tau = tr(J^{-1} B)}{tau =
#' tr(J^-1 B)} is close to the number of coefficients \eqn{m}; the statistic
#' is \eqn{T = \tau - m}{T = tau - m}, computed at the maximum likelihood
#' estimate.
#'
#' By default the p-value is a parametric bootstrap one, corrected by a
#' second level of the bootstrap: `nboot` response vectors are drawn from the
#' fitted simplex distributions (the fit's `fitted.values` and `sigma2`),
#' the model is refitted to each by maximum likelihood, with the fit's
#' links, offsets and design matrices, and \eqn{T} is recomputed, giving
#' \eqn{T^*_b}{T*_b}; then one response is drawn from each refit's own
#' estimate and refitted in turn, giving \eqn{T^{**}_b}{T**_b}. On small data
#' sets with many coefficients \eqn{T} is not pivotal: its distribution
#' depends on the coefficients, the dispersion above all, so the
#' \eqn{T^*}{T*} describe it badly and a single-level bootstrap p-value errs
#' either way (on the 32-row gasoline-yield model `yield ~ batch + temp |
#' temp` the \eqn{T^*}{T*} are centred 1.4 below \eqn{T} and less spread; on
#' a 13-coefficient model at n = 32 a single-level p-value rejected a
#' correct model 14% to 18% of the time at the 5% level). The second level
#' measures the drift: as \eqn{T^*}{T*} stands to \eqn{T}, so
#' \eqn{T^{**}}{T**} stands to \eqn{T^*}{T*}. With \eqn{m_1, s_1}{m1, s1}
#' and \eqn{m_2, s_2}{m2, s2} the means and standard deviations of the
#' \eqn{T^*}{T*} and of the \eqn{T^{**}}{T**} over the pairs whose two
#' refits succeeded, \eqn{T} is moved to \eqn{\tilde T = m_2 + (s_2 / s_1)(T -
#' m_1)}{T~ = m2 + (s2 / s1) (T - m1)}, where it stands among the
#' \eqn{T^{**}}{T**} as \eqn{T} stands among the \eqn{T^*}{T*}, and the
#' p-value is the equal-tailed one of \eqn{\tilde T}{T~} among the \eqn{B}
#' successful \eqn{T^*}{T*}: \eqn{2 (1 + \min(\#\{T^* \ge \tilde T\}, \#\{T^*
#' \le \tilde T\})) / (1 + B)}{2 (1 + min(#{T* >= T~}, #{T* <= T~})) / (1 +
#' B)}, at most 1. The test is two-sided and equal-tailed, since a
#' misspecified model can push \eqn{\tau}{tau} either way and \eqn{T} is not
#' centred at 0 in small samples. Where \eqn{T} is nearly pivotal (the
#' \eqn{T^*}{T*} and \eqn{T^{**}}{T**} alike), \eqn{\tilde T}{T~} stays close
#' to \eqn{T} and the p-value is close to the single-level one.
#' Correcting by the two moments of all the pairs, rather than by the
#' \eqn{T^{**}}{T**} at the tail quantile of \eqn{T} alone as the fast double
#' bootstrap (Davidson and MacKinnon, 2007) does, adds far less Monte Carlo
#' noise: on nearly pivotal designs the fast double bootstrap rejected 7%
#' of correct models at the 5% level. The sizes measured under correct
#' models are in the section on calibration.
#'
#' The smallest p-value `nboot` draws can give is \eqn{2 / (1 +
#' nboot)}{2 / (1 + nboot)}: with fewer than 39 draws the test cannot
#' reject at the 5% level, and `gof_test()` warns (a warning of class
#' `"gof_few_draws"`). With `nboot = 99` the attainable p-values are 0.02,
#' 0.04, ...; the default 199 resolves them to 0.01.
#'
#' The cost is two refits per bootstrap draw, twice the single-level
#' bootstrap's: at n = 1e4 with three coefficients in each part, `nboot =
#' 199` costs about 8,100 compiled log-likelihood evaluations, against 4,100
#' for the single-level bootstrap of the same draws (measured
#' by `bench/bench-gof.R`).
#'
#' Each refit starts at the fitted coefficients and iterates with the
#' information matrix of the original fit held fixed (only the score is
#' recomputed), which from so close a start converges in a few cheap steps;
#' when that does not settle, Newton steps from the fitted coefficients
#' follow, and when those do not converge either, the full fitting procedure
#' of [simplex_reg_fit()] (least-squares start, Newton, quasi-Newton
#' fallback). A refit fails when all of these fail, when it raises an error,
#' or when its draw reaches the boundary of (0, 1); an interrupt, a time
#' limit set with [setTimeLimit()] or memory running out is no failed refit
#' but stops the test. Failed refits are left
#' out of the p-value and counted in `nboot.failed`, which the printed
#' result shows whenever it is not 0. More than 5% failed refits give a
#' warning; when all fail the p-value is `NA`.
#'
#' The normal approximation (`p.value.asymptotic`, and the p-value when
#' `nboot = 0`) refers \eqn{z = (T - \hat m) / \hat s}{z = (T - m^) / s^}
#' to the standard normal distribution, with the mean and spread of \eqn{T}
#' under the model taken from the pairs of refits and corrected by the shift
#' between their two levels: \eqn{\hat m = 2\,\overline{T^*} -
#' \overline{T^{**}}}{m^ = 2 mean(T*) - mean(T**)} and standard deviation
#' \eqn{sd(T^*)^2 / sd(T^{**})}{sd(T*)^2 / sd(T**)}, to whose square the
#' Monte Carlo variance of \eqn{\hat m}{m^}, \eqn{var(2 T^* - T^{**}) /
#' k}{var(2 T* - T**) / k} over the \eqn{k} pairs, is added. With `nboot =
#' 0` the pairs are 99, the first 99 of the streams a bootstrap would use,
#' so `nboot = 0` costs about half the default; with `nboot > 0`,
#' `p.value.asymptotic` takes all `nboot` pairs. Its calibration depends
#' on the number of pairs: the two corrected moments are estimates, and
#' the fewer the pairs the noisier they are, which makes the test liberal
#' (with 49 pairs, 8.2% at the 5% level on a published design at n = 38),
#' while with many pairs it leans the other way at the 10% level (with 199
#' pairs, 6.9% pooled over four lean published designs in one run, 8.8% at
#' n = 166 in the validation). With 99 pairs its size was within 3% to 7%
#' at the 5% level and 7% to 13% at the 10% level on every design of the
#' validation with n >= 100 (tables in `doc/gof-calibration.md`); below
#' that it can leave these bounds (6.7% at 10% on the 13-coefficient
#' model at n = 32). The former
#' studentisation by the influence-function standard error (`se.influence`)
#' rejected 20% to 80% of correct models at the 5% level for n = 20 to
#' 300 and lost power where the misfit was gross.
#'
#' Case weights: a fit with integer weights is tested as the data with each
#' row repeated as often as its weight says (rows with weight 0 drop out),
#' so the statistic and the bootstrap are those of the replicated data.
#' Non-integer weights are refused: the statistic and its reference
#' distribution count observations, and such weights do not say how many
#' there are. Bias-corrected and bias-reduced fits (`type = "BC"`, `"BR"`)
#' are tested at the maximum likelihood estimate of the same model, which
#' is computed first; the bootstrap draws come from the fit's own fitted
#' means and dispersions. The response is `fit$y` or, for fits made with `y
#' = FALSE`, read from the model frame; the design matrices are `fit$x` when
#' kept (`x = TRUE`), otherwise rebuilt from the model frame.
#'
#' @section Random numbers and parallel refits: Every refit draws its
#'   response from its own stream of the `"L'Ecuyer-CMRG"` generator (see
#'   [parallel::nextRNGStream()]), and its second-level response from the
#'   same stream right after it; the streams start from one number drawn
#'   from R's current generator, which is afterwards left as it was (of its
#'   own kind, advanced by that one draw). So [set.seed()] makes the p-value
#'   reproducible, and the refits, which do not depend on each other, give
#'   the same result whatever `cores` is. Each stream is built when its
#'   refit comes, so memory does not grow with `nboot`.
#'
#'   With `cores > 1` the first refit runs in this process and is timed.
#'   When the other refits would take less than half a second here (small
#'   data times few refits), they all run here: starting processes would
#'   cost more than it saves. Otherwise `cores - 1` forked processes
#'   ([parallel::mcparallel()]) each run a share of consecutive refits,
#'   while this process computes the statistic and runs the first share
#'   itself. Forking is not available on Windows, where the refits run in
#'   this process with a warning.
#'
#'   With `parallel = "future"` the refits run as futures of the future
#'   package under whatever [future::plan()] is set, which `cores` then
#'   leaves alone: processes of this machine (`plan(multisession)`, which
#'   works on Windows too), machines of a cluster (`plan(cluster, workers =
#'   c("node1", "node2"))`), or jobs of a scheduler through
#'   future.batchtools. The first refit runs in this process and is timed;
#'   when the others would take less time than a future costs (about 0.03
#'   seconds on a local worker, more with more data), they run here too.
#'   Otherwise they go in chunks of consecutive refits, each carrying the
#'   streams of its refits, so the result is identical to that of the serial
#'   run for the same seed whatever the plan and its number of workers. A
#'   chunk lasts at least fifty times what its future costs, and there are as
#'   many chunks as workers, or two, three or four per worker when the work
#'   allows (a worker that finishes early takes the next chunk), fewer when
#'   there is too little work for all; this process computes the statistic
#'   while the first chunks run. A chunk is sent the model's design matrices
#'   (rescaled as the refits use them), any offsets, the fitted means and
#'   dispersions, the coefficients and the Cholesky factor of their
#'   information, and the stream of its first refit: about \eqn{8 n (p + q +
#'   2)}{8 n (p + q + 2)} bytes for `n` rows with `p` + `q` coefficients,
#'   6.4 MB at n = 1e5 with three coefficients in each part; never the fit
#'   object or the caller's environment (the future package refuses more
#'   than 500 MB a future unless `options(future.globals.maxSize =)` allows
#'   it). Each worker needs vornakelto installed. With progressr installed, progress is reported through it
#'   (refit by refit, from the workers; shown as the handlers set with
#'   [progressr::handlers()] or [progressr::with_progress()] say), otherwise
#'   as a text bar that moves as chunks come back. A chunk that fails (an
#'   error that is no failed refit, such as a time limit, or a worker that
#'   dies) stops the test with an error that names it and its refits: no
#'   p-value rests on fewer refits than asked for. After a worker dies, set
#'   the plan again to replace it. An interrupt while the chunks run stops
#'   the test with an error naming the chunks not collected (workers already
#'   running one finish it); a worker interrupted on its own, without this
#'   process, never returns its chunk, so the test waits until it is
#'   interrupted here too.
#'
#'   On a cluster scheduler each chunk is one job, so the plan's `workers`
#'   sets the number of jobs. The package ships a Slurm template for
#'   batchtools, `system.file("batchtools", "slurm.tmpl", package =
#'   "vornakelto")`, which batchtools fills with the job's resources:
#'   ```
#'   future::plan(future.batchtools::batchtools_slurm, workers = 20,
#'                template = system.file("batchtools", "slurm.tmpl",
#'                                       package = "vornakelto"),
#'                resources = list(walltime = 3600, memory = 2048, ncpus = 1))
#'   gof_test(fit, nboot = 999, parallel = "future")
#'   ```
#'   (`walltime` in seconds, `memory` in MB per CPU; `partition` and
#'   `account` are passed on when set). Other schedulers (SGE, LSF, PBS,
#'   Torque) work the same way with their batchtools templates.
#'
#' @section Calibration: Rejection rates (%) of correct models at the 5% /
#'   10% levels, `nboot = 199`, simulated data sets from published designs
#'   (betareg's data sets, responses drawn from the model's own maximum
#'   likelihood fit) and from simulated ones (Monte Carlo standard error
#'   about 0.7 at 5% and 0.9 at 10% with 1,000 data sets;
#'   `validation/gof_simulation.R`, all tables, with those at `nboot = 99`,
#'   in `doc/gof-calibration.md`). Columns: the default p-value; the fast
#'   double bootstrap and the single-level equal-tailed p-value of the same
#'   refits; the single-level p-value of abs(T) (the default before the second
#'   level), \eqn{(1 + \#\{|T^*|
#'   \ge |T|\}) / (1 + B)}{(1 + #{|T*| >= |T|}) / (1 + B)}; and the normal
#'   approximation from the first 99 pairs, as `nboot = 0` computes it.
#'
#'   | model | n | data sets | default | fast double | single, equal tails | single, abs(T) | normal, `nboot = 0` |
#'   |---|---|---|---|---|---|---|---|
#'   | GasolineYield: mean `~ batch + temp`, dispersion `~ temp` (11 + 2 coefficients) | 32 | 1000 | 5.2 / 8.5 | 6.1 / 9.3 | 8.8 / 17.9 | 1.2 / 1.8 | 5.9 / 8.7 |
#'   | GasolineYield: `~ gravity + pressure + temp10 + temp` in both parts (5 + 5) | 32 | 667 | 6.4 / 11.7 | 5.7 / 11.8 | 3.7 / 9.0 | 3.7 / 6.9 | 6.1 / 7.5 |
#'   | FoodExpenditure: food share `~ income + persons`, dispersion `~ persons` (3 + 2) | 38 | 1000 | 6.5 / 11.6 | 7.2 / 13.0 | 5.6 / 10.8 | 5.2 / 10.0 | 7.2 / 10.4 |
#'   | ReadingSkills: `accuracy ~ dyslexia * iq`, dispersion `~ dyslexia + iq` (4 + 3) | 44 | 1000 | 4.8 / 8.6 | 5.8 / 9.2 | 4.5 / 9.0 | 4.8 / 9.6 | 4.9 / 7.6 |
#'   | MockJurors: `~ verdict * conflict` in both parts (4 + 4) | 104 | 1000 | 5.3 / 11.2 | 6.0 / 10.9 | 4.7 / 10.2 | 4.7 / 9.8 | 6.0 / 9.6 |
#'   | CarTask: `probability ~ task * NFCCscale`, dispersion `~ task` (4 + 2) | 155 | 1000 | 5.5 / 11.5 | 5.9 / 12.7 | 4.8 / 11.2 | 5.3 / 10.3 | 5.1 / 9.9 |
#'   | StressAnxiety: `anxiety ~ stress` in both parts (2 + 2) | 166 | 1000 | 6.4 / 10.5 | 7.1 / 10.9 | 6.1 / 10.0 | 5.8 / 11.0 | 6.2 / 9.4 |
#'   | ImpreciseTask: `location ~ task * difference`, dispersion `~ task` (4 + 2) | 242 | 1000 | 5.6 / 11.0 | 6.0 / 11.3 | 4.9 / 10.3 | 5.5 / 10.5 | 5.5 / 10.0 |
#'   | simulated: mean a 10-level factor and a covariate, dispersion a binary (11 + 2) | 32 | 1000 | 3.7 / 8.7 | 4.7 / 9.5 | 8.3 / 16.3 | 15.5 / 27.6 | 3.1 / 6.7 |
#'   | simulated: one covariate per part, dispersions 0.6 to 2.7 (2 + 2) | 20 | 500 | 6.0 / 11.2 | 5.8 / 10.6 | 3.4 / 9.4 | 4.6 / 10.6 | 6.6 / 10.2 |
#'   | simulated: one covariate per part, dispersions 1.6 to 12 (2 + 2) | 50 | 1000 | 6.0 / 10.3 | 5.8 / 10.9 | 5.0 / 9.1 | 4.3 / 9.0 | 5.7 / 9.2 |
#'   | simulated: one covariate per part, dispersions 0.6 to 2.7 (2 + 2) | 100 | 1000 | 6.0 / 11.0 | 6.4 / 11.4 | 5.4 / 10.2 | 4.8 / 10.2 | 6.0 / 9.2 |
#'   | simulated: five covariates per part, dispersions 15 to 70 (6 + 6) | 100 | 500 | 6.6 / 11.0 | 6.8 / 12.4 | 5.4 / 10.4 | 5.8 / 11.6 | 5.0 / 10.4 |
#'   | simulated: one covariate per part, dispersions 0.6 to 2.7 (2 + 2) | 200 | 1000 | 5.3 / 9.9 | 5.3 / 9.9 | 5.2 / 9.1 | 5.4 / 10.1 | 5.8 / 10.0 |
#'   | simulated: one covariate per part, dispersions 0.6 to 2.7 (2 + 2) | 1000 | 1000 | 4.7 / 11.7 | 5.6 / 11.3 | 4.4 / 9.7 | 5.3 / 9.8 | 6.1 / 10.8 |
#'
#'   Power at n = 300 (300 data sets each, % at 5% / 10%, default first):
#'   beta responses with the simplex model's means and variances, 32.0 /
#'   39.0 (fast double bootstrap 32.3 / 38.3, single-level abs(T) 34.0 /
#'   37.3, normal 36.3 / 42.3); means from a cloglog link fitted with the
#'   logit link, 100.0 / 100.0 (fast double bootstrap 100.0 / 100.0,
#'   single-level abs(T) 100.0 / 100.0, normal 100.0 / 100.0); a dispersion
#'   covariate left out, 81.7 / 87.3 (fast double bootstrap 81.0 / 88.3,
#'   single-level abs(T) 86.0 / 87.3, normal 85.7 / 89.3).
#'
#' @references Davidson, R. and MacKinnon, J. G. (2007). Improving the
#'   reliability of bootstrap tests with the fast double bootstrap.
#'   *Computational Statistics & Data Analysis*, 51, 3259--3281.
#'
#' @param fit A fitted model from [simplex_reg()]. For an inflated fit
#'   (`inflation =`) the test is that of its interior simplex part,
#'   `fit$interior`, on the rows inside (0, 1); the printed method says so.
#' @param nboot Number of bootstrap draws, each refitted at both levels, a
#'   whole number up to `1e7`; `0` for the normal approximation alone.
#' @param ... Not used: any argument besides those below is an error that
#'   names it.
#' @param control Settings of [simplex_control()] for the refits: a list of
#'   them by name (as `glm()` takes `control`), or a [simplex_control()]
#'   object, which sets every setting. `start` cannot be set (the refits
#'   start at the fitted coefficients). The iterations from the fitted
#'   coefficients stop once a step is below `tol` in every coordinate
#'   (default `1e-5` here: they converge fast enough for that to leave the
#'   estimate far more accurate than \eqn{T} needs) and take at most
#'   `newton_maxit` steps; the full fit that follows when they fail uses the
#'   settings as given, with the defaults of [simplex_control()] otherwise.
#' @param cores Number of processes for the refits, this one included, with
#'   `parallel = "fork"` (see the section on random numbers and parallel
#'   refits).
#' @param parallel How refits are spread: `"fork"` over `cores` forked
#'   processes of this machine (`cores = 1`, the default, runs them all
#'   here), or `"future"` as futures under the plan set with
#'   [future::plan()] (needs the future package; `cores` must then be 1).
#' @param progress Whether to show a text progress bar during the bootstrap
#'   (only when the refits run in this process alone: with `cores = 1`, or
#'   when they are too few to be worth forking); with `parallel = "future"`,
#'   whether to report progress through progressr, or as a text bar without
#'   it.
#' @return An object of class `"htest"` with components
#'   \item{statistic}{\eqn{T = \tau - m}{T = tau - m}.}
#'   \item{parameter}{\eqn{m}, the number of coefficients.}
#'   \item{estimate}{\eqn{\tau}{tau}.}
#'   \item{p.value}{The bootstrap p-value corrected by the second level, or
#'     the normal approximation's when `nboot = 0`.}
#'   \item{alternative, method, data.name}{As for other tests.}
#'   \item{z, se, null.mean, p.value.asymptotic}{The normal approximation:
#'     the studentised statistic, the standard deviation and mean of \eqn{T}
#'     under the model estimated from the refit pairs, and the two-sided
#'     normal p-value of `z`.}
#'   \item{se.influence}{The influence-function standard error of \eqn{T}.}
#'   \item{nboot, nboot.failed, nboot.failed2, nboot.retried}{Draws asked
#'     for, first-level refits that failed, second-level refits that failed
#'     (of those whose first level succeeded), and refits at either level
#'     that needed the full fitting procedure.}
#'   \item{boot.statistic}{The \eqn{T^*}{T*} of the successful refits.}
#'   \item{boot.statistic2}{The \eqn{T^{**}}{T**} of the second-level refits,
#'     one per element of `boot.statistic`, `NA` where the second-level refit
#'     failed.}
#' @examples
#' set.seed(1)
#' n <- 200
#' d <- data.frame(x = rnorm(n), z = rnorm(n))
#' d$y <- rsimplex(n, plogis(0.3 + 0.7 * d$x), exp(0.2 + 0.4 * d$z))
#' fit <- simplex_reg(y ~ x | z, data = d)
#' # 99 draws: p-values 0.02, 0.04, ...; fewer than 39 could not reach 0.05
#' gof_test(fit, nboot = 99, progress = FALSE)
#' gof_test(fit, nboot = 0)
#' # two processes (forked; on Windows the refits run here instead)
#' set.seed(2)
#' gof_test(fit, nboot = 39, cores = 2, progress = FALSE)$p.value
#' # as futures, here on two background R processes (on any system); the
#' # same p-value as above
#' \donttest{
#' if (requireNamespace("future", quietly = TRUE)) {
#'   future::plan(future::multisession, workers = 2)
#'   set.seed(2)
#'   print(gof_test(fit, nboot = 39, parallel = "future", progress = FALSE)$p.value)
#'   future::plan(future::sequential)
#' }
#' }
#' @export
gof_test <- function(fit, nboot = 199, ..., control = list(), cores = 1L,
                     parallel = c("fork", "future"), progress = interactive()) {
  if (inherits(fit, "simplex_inflated"))
    return(gof_test_inflated(fit, nboot = nboot, ..., control = control, cores = cores,
                             parallel = parallel, progress = progress))
  if (!inherits(fit, "simplex_reg")) stop("'fit' must be a model fitted by simplex_reg()")
  if (inherits(fit, "simplex_reg_remote")) needs_rows("gof_test()")
  if (inherits(fit, "simplex_smooth"))
    refuse_smooths(vapply(fit$smooths, `[[`, "", "label"), "gof_test()")
  gof_check_dots(...)
  settings <- gof_refit_settings(control)
  fast_control <- gof_control(utils::modifyList(list(maxit = 0, tol = 1e-5), settings))
  full_control <- gof_control(settings)
  nboot <- gof_check_nboot(nboot)
  gof_warn_few_draws(nboot)
  if (!is.numeric(cores) || length(cores) != 1L || !is.finite(cores) || cores < 1 ||
      cores != round(cores))
    stop("'cores' must be a single positive whole number")
  parallel <- gof_check_parallel(parallel, cores)
  if (!is.logical(progress) || length(progress) != 1L || is.na(progress))
    stop("'progress' must be TRUE or FALSE")
  data <- gof_model_data(fit)
  data_name <- if (!is.null(fit$call)) paste(deparse(fit$call), collapse = " ") else
    deparse(substitute(fit))
  refit <- gof_refitter(data$theta, data$y, data$X, data$Z, data$desc, fast_control,
                        full_control, second_level = TRUE)
  gof_test_matrices(data$theta, data$y, data$X, data$Z, nboot = nboot, refit = refit,
                    mu = data$mu, sigma2 = data$sigma2, desc = data$desc,
                    cores = as.integer(cores), progress = progress, data_name = data_name,
                    second_level = TRUE, parallel = parallel)
}

# The most refits gof_test() runs: a p-value resolved to 1e-7 is far finer
# than any use needs, and the results alone take 16 bytes a refit.
gof_max_nboot <- 1e7

# nboot as an integer: 0 or a whole number of refits up to gof_max_nboot.
gof_check_nboot <- function(nboot) {
  ok <- is.numeric(nboot) && length(nboot) == 1L && !is.na(nboot)
  if (!ok || !is.finite(nboot) || nboot < 0 || nboot != round(nboot))
    stop("'nboot' must be a single whole number: 0 for the asymptotic p-value alone, ",
         "or the number of bootstrap refits", call. = FALSE)
  if (nboot > gof_max_nboot)
    stop(sprintf("'nboot' = %s is more refits than gof_test() runs (at most %s): a p-value ",
                 format(nboot, big.mark = ","), format(gof_max_nboot, big.mark = ",",
                                                       scientific = FALSE)),
         "resolved beyond 1e-7 serves no purpose", call. = FALSE)
  as.integer(nboot)
}

# The fewest draws with which the two-sided bootstrap p-value can reach
# 0.05: its smallest value is 2 / (1 + nboot).
gof_min_nboot <- 39L

# A warning, of class "gof_few_draws", when nboot > 0 draws are too few for
# the bootstrap p-value to fall to 0.05, so that the test cannot reject at
# the usual levels whatever the data say.
gof_warn_few_draws <- function(nboot) {
  if (nboot == 0L || nboot >= gof_min_nboot) return(invisible())
  msg <- sprintf(paste0("with nboot = %d the smallest p-value the bootstrap can give is %.3g, ",
                        "so the test cannot reject at the 5%% level; use nboot >= %d ",
                        "(the default is 199)"), nboot, 2 / (1 + nboot), gof_min_nboot)
  warning(structure(class = c("gof_few_draws", "warning", "condition"),
                    list(message = msg, call = NULL)))
}

# gof_test() has no arguments besides its own: an argument it does not know
# is named in the error, whatever the refits' settings are called.
gof_check_dots <- function(...) {
  dots <- list(...)
  if (!length(dots)) return(invisible())
  nms <- names(dots)
  if (is.null(nms)) nms <- rep("", length(dots))
  shown <- ifelse(nzchar(nms), nms, sprintf("<unnamed argument %d>", seq_along(dots)))
  refit_names <- setdiff(names(formals(simplex_control)), "...")
  hint <- if (any(nms %in% refit_names))
    "; settings of simplex_control() for the refits go in 'control = list(...)'" else ""
  stop(sprintf("unknown argument%s to gof_test(): %s%s",
               if (length(dots) > 1L) "s" else "", paste(shown, collapse = ", "), hint),
       call. = FALSE)
}

# Settings of simplex_control() for the refits, from `control`: a list of
# them by name, or a simplex_control() object; anything else is an error.
gof_refit_settings <- function(control) {
  if (inherits(control, "simplex_control")) {
    if (!is.null(control$start))
      stop("the refits start at the fitted coefficients; 'start' cannot be set", call. = FALSE)
    kept <- intersect(names(control), setdiff(names(formals(simplex_control)), c("...", "start")))
    return(c(unclass(control)[kept], control$optim_extra))
  }
  if (!is.list(control))
    stop("'control' must be a list of settings of simplex_control() or a simplex_control() object",
         call. = FALSE)
  if (!length(control)) return(list())
  nms <- names(control)
  if (is.null(nms) || any(nms == ""))
    stop("'control' takes settings of simplex_control() by name only", call. = FALSE)
  if ("start" %in% nms)
    stop("the refits start at the fitted coefficients; 'start' cannot be set", call. = FALSE)
  control
}

# simplex_control() of the settings, its errors said to come from 'control'.
gof_control <- function(settings) {
  tryCatch(do.call(simplex_control, settings), error = function(e)
    stop("invalid 'control' for the refits: ", conditionMessage(e), call. = FALSE))
}

# What the test needs from a fit: the response and design matrices (rows
# repeated by integer case weights), the model description, the maximum
# likelihood estimate, and the means and dispersions to draw from.
gof_model_data <- function(fit) {
  y <- fit$y
  if (is.null(y)) {
    mf <- tryCatch(stats::model.frame(fit), error = function(e) NULL)
    if (is.null(mf))
      stop("the fit keeps neither its response nor a model frame that can be rebuilt; ",
           "refit with y = TRUE", call. = FALSE)
    y <- as.vector(stats::model.response(mf))
  }
  X <- stats::model.matrix(fit, model = "mean")
  Z <- stats::model.matrix(fit, model = "dispersion")
  rownames(X) <- rownames(Z) <- NULL
  n <- length(y)
  if (nrow(X) != n || nrow(Z) != n || length(fit$fitted.values) != n)
    stop("the response and design matrices of the fit do not match its fitted values",
         call. = FALSE)
  mu <- unname(fit$fitted.values)
  sigma2 <- unname(fit$sigma2)
  offset <- fit$offset
  w <- fit$weights
  if (!is.null(w)) {
    if (any(w != round(w)))
      stop("gof_test() needs integer case weights: its statistic and bootstrap count ",
           "observations, and non-integer weights do not say how many there are", call. = FALSE)
    rows <- rep.int(seq_len(n), w)
    y <- y[rows]
    X <- X[rows, , drop = FALSE]
    Z <- Z[rows, , drop = FALSE]
    mu <- mu[rows]
    sigma2 <- sigma2[rows]
    for (part in c("mean", "dispersion"))
      if (!is.null(offset[[part]])) offset[[part]] <- offset[[part]][rows]
  }
  desc <- simplex_model_description(fit$link$mean, fit$link$dispersion, NULL, offset)
  theta <- unname(fit_par(fit))
  if (!identical(fit$type, "ML")) {
    # The statistic belongs to the maximum likelihood estimate.
    ml <- simplex_reg_fit(X, y, Z, control = simplex_control(start = theta),
                          offset = offset, link = desc$link,
                          dispersion_link = desc$dispersion_link)
    if (!ml$converged)
      stop("the maximum likelihood fit of the model, on which the test rests, did not converge: ",
           ml$convergence_message, call. = FALSE)
    theta <- unname(ml$par)
  }
  list(y = y, X = X, Z = Z, desc = desc, theta = theta, mu = mu, sigma2 = sigma2)
}

# The test on matrices. refit(y_star) returns c(T*, retried), with T* = NA
# for a failed refit; the draws come from S(mu, sigma2).
gof_test_matrices <- function(theta, y, X, Z, nboot, refit, mu, sigma2,
                              desc = simplex_model_description(), cores = 1L, progress = FALSE,
                              data_name = "simplex regression", second_level = FALSE,
                              parallel = "fork") {
  m <- length(theta)
  nboot <- as.integer(nboot)
  statistic <- function() gof_statistic(theta, y, X, Z, desc)
  # Without a bootstrap, the normal approximation still takes its moments
  # from a few refits at both levels.
  draws <- if (nboot > 0L) nboot else if (second_level) gof_normal_pairs else 0L
  # With cores > 1 the statistic is computed while the refits run; it costs
  # about 1.1 m to 1.4 m single refits (measured with m = 6 at n = 1e4 and
  # 1e5), half as many draws refitted at both levels.
  res <- if (draws > 0L)
    gof_bootstrap(draws, mu, sigma2, refit, cores, progress, meanwhile = statistic,
                  head_start = (if (second_level) 0.6 else 1.25) * m, parallel = parallel,
                  failed = if (second_level) c(NA_real_, 0, NA_real_) else
                    c(NA_real_, 0))
  obs <- if (draws > 0L) attr(res, "meanwhile") else statistic()
  n_failed <- 0L
  n_retried <- 0L
  boot <- boot2 <- numeric(0)
  normal <- list(mean = NA_real_, sd = NA_real_, z = obs$z)
  p_value <- NA_real_
  if (draws > 0L) {
    ok <- is.finite(res[, 1L])
    boot <- res[ok, 1L]
    if (second_level) boot2 <- res[ok, 3L]
    n_failed <- draws - length(boot)
    n_retried <- as.integer(sum(res[, 2L]))
    if (second_level) normal <- gof_normal_reference(obs$T, boot, boot2)
  }
  p_asymptotic <- 2 * stats::pnorm(-abs(normal$z))
  n_failed2 <- sum(!is.finite(boot2))
  failures <- paste0("", if (n_failed > 0L) sprintf(", %d failed", n_failed),
                     if (n_failed2 > 0L) sprintf(", %d failed at the second level", n_failed2))
  if (nboot == 0L) {
    p_value <- p_asymptotic
    if (second_level && is.na(p_value))
      warning(sprintf("only %d of %d refit pairs succeeded; no normal approximation",
                      sum(is.finite(boot2)), draws), call. = FALSE)
    method <- if (second_level)
      sprintf("Information matrix test for a simplex regression (normal approximation, mean and variance of T from %d + %d refits%s)",
              draws, draws, failures) else
      "Information matrix test for a simplex regression (asymptotic normal p-value)"
  } else {
    if (length(boot) == 0L || second_level && n_failed2 == length(boot)) {
      warning("every bootstrap refit failed", if (length(boot)) " at the second level",
              "; no bootstrap p-value", call. = FALSE)
    } else if (second_level && length(boot) - n_failed2 < 2L) {
      warning("only 1 refit pair succeeded at both levels, too few for the spread of ",
              "either; no bootstrap p-value", call. = FALSE)
    } else {
      if (n_failed > 0.05 * nboot)
        warning(sprintf("%d of %d bootstrap refits failed; the p-value rests on the other %d",
                        n_failed, nboot, length(boot)), call. = FALSE)
      if (n_failed2 > 0.05 * length(boot))
        warning(sprintf("%d of %d second-level refits failed; the p-value rests on the other %d",
                        n_failed2, length(boot), length(boot) - n_failed2), call. = FALSE)
      p_value <- if (!second_level) gof_single_pvalue(obs$T, boot) else
        gof_bootstrap_pvalue(obs$T, boot, boot2)
    }
    method <- sprintf("Information matrix test for a simplex regression (%s, %s%s)",
                      if (second_level) "bootstrap corrected by a second level" else "parametric bootstrap",
                      if (second_level) sprintf("%d + %d refits", nboot, nboot) else
                        sprintf("%d refits", nboot), failures)
  }
  structure(list(
    statistic = c(T = obs$T), parameter = c(m = m), estimate = c(tau = obs$tau),
    p.value = p_value, alternative = "two.sided", method = method,
    data.name = data_name,
    z = normal$z, se = if (second_level) normal$sd else obs$se,
    null.mean = normal$mean, p.value.asymptotic = p_asymptotic,
    se.influence = obs$se,
    nboot = nboot, nboot.failed = n_failed, nboot.failed2 = n_failed2,
    nboot.retried = n_retried, boot.statistic = boot, boot.statistic2 = boot2
  ), class = "htest")
}

# The "L'Ecuyer-CMRG" stream of the first refit, from one number drawn
# from the user's generator; the user's generator is left of its own kind,
# advanced by that draw. Refit b draws from the stream b - 1 calls of
# parallel::nextRNGStream() after it, built only when its turn comes.
gof_first_stream <- function() {
  seed <- sample.int(.Machine$integer.max, 1L)
  user_state <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", user_state, envir = globalenv()))
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  get(".Random.seed", envir = globalenv())
}

gof_next_stream <- function(stream) parallel::nextRNGStream(stream)

# The refits first + 0, ..., first + count - 1 that one process runs, each
# from its own stream (`stream` is the first one's), as a matrix of
# (T*, retried) rows, or rows as long as `failed`, the row of a failed
# refit (refits at both levels give (T*, retried, T**) rows). `tick` is
# called after each refit.
gof_run_refits <- function(count, stream, mu, sigma2, refit, tick = NULL,
                           failed = c(NA_real_, 0)) {
  out <- matrix(NA_real_, count, length(failed))
  for (k in seq_len(count)) {
    assign(".Random.seed", stream, envir = globalenv())
    y_star <- rsimplex_draws(mu, sigma2)
    dim(y_star) <- NULL  # in place, where drop() would copy
    range_star <- range(y_star)
    inside <- !anyNA(range_star) && range_star[1L] > 0 && range_star[2L] < 1
    out[k, ] <- if (!inside) failed else gof_unless_failed(refit(y_star), failed)
    if (!is.null(tick)) tick(k)
    if (k < count) stream <- gof_next_stream(stream)
  }
  out
}

# Matrix of (T*, retried) rows, one per refit, T* NA where the refit failed.
# `meanwhile`, a function, is called once in this process and its value
# returned as the attribute "meanwhile". With cores > 1 the first refit runs
# here, timed: when the others would take less than `fork_seconds` in this
# process, forking would cost more than it saves, and they run here too.
# Otherwise cores - 1 forked processes run one run of consecutive refits
# each, from that run's stream, while this process calls meanwhile() and
# runs the first refits, as many as its share less `head_start` (what
# meanwhile() costs, counted in refits).
gof_bootstrap <- function(nboot, mu, sigma2, refit, cores, progress, meanwhile = NULL,
                          head_start = 0, fork_seconds = 0.5, failed = c(NA_real_, 0),
                          parallel = "fork") {
  stream <- gof_first_stream()
  user_state <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", user_state, envir = globalenv()))
  if (parallel == "future")
    return(gof_future_bootstrap(nboot, stream, mu, sigma2, refit, progress, meanwhile, failed))
  if (cores > 1L && .Platform$OS.type == "windows") {
    warning("forked processes are not available on Windows; the refits run in this process ",
            "(parallel = \"future\" runs them under the plan set with future::plan())",
            call. = FALSE)
    cores <- 1L
  }
  cores <- min(cores, nboot)
  first <- NULL
  if (cores > 1L) {
    started <- proc.time()[["elapsed"]]
    first <- gof_run_refits(1L, stream, mu, sigma2, refit, failed = failed)
    if ((nboot - 1L) * (proc.time()[["elapsed"]] - started) < fork_seconds) cores <- 1L
    nboot <- nboot - 1L
    stream <- gof_next_stream(stream)
  }
  if (cores == 1L) {
    done <- if (!is.null(meanwhile)) meanwhile()
    bar <- if (progress) utils::txtProgressBar(max = nboot, style = 3) else NULL
    if (!is.null(bar)) on.exit(close(bar), add = TRUE)
    out <- gof_run_refits(nboot, stream, mu, sigma2, refit,
                          tick = if (!is.null(bar)) function(k) utils::setTxtProgressBar(bar, k),
                          failed = failed)
    return(structure(rbind(first, out), meanwhile = done))
  }
  counts <- gof_shares(nboot, cores, if (is.null(meanwhile)) 0 else head_start)
  starts <- vector("list", cores)
  for (i in seq_len(cores)) {
    starts[[i]] <- stream
    if (i < cores) for (k in seq_len(counts[i])) stream <- gof_next_stream(stream)
  }
  jobs <- lapply(2:cores, function(i) parallel::mcparallel(
    gof_run_refits(counts[i], starts[[i]], mu, sigma2, refit, failed = failed),
    name = as.character(i),
    mc.set.seed = FALSE, silent = TRUE))
  collected <- FALSE
  on.exit(if (!collected) gof_stop_processes(jobs), add = TRUE)
  done <- if (!is.null(meanwhile)) meanwhile()
  own <- gof_run_refits(counts[1L], starts[[1L]], mu, sigma2, refit, failed = failed)
  out <- parallel::mccollect(jobs, wait = TRUE)
  collected <- TRUE
  runs <- c(list(first, own), lapply(as.character(2:cores), function(i) out[[i]]))
  for (o in runs[-1L]) {
    if (inherits(o, "try-error") && inherits(attr(o, "condition"), "condition"))
      stop(attr(o, "condition"))
    if (!is.matrix(o) || ncol(o) != length(failed))
      stop("a process running the bootstrap refits failed", call. = FALSE)
  }
  structure(do.call(rbind, runs), meanwhile = done)
}

# Refits per process, this one's first: as many for each process as to end
# together when this one starts `head_start` refits behind (never fewer
# than none here); the others' shares differ by one at most.
gof_shares <- function(nboot, cores, head_start) {
  own <- min(nboot, max(0, round((nboot - (cores - 1) * head_start) / cores)))
  rest <- nboot - own
  others <- rep(rest %/% (cores - 1), cores - 1)
  extra <- rest %% (cores - 1)
  others[seq_len(extra)] <- others[seq_len(extra)] + 1
  as.integer(c(own, others))
}

# Ends forked processes that are still running (this process stopped before
# collecting them) and collects what they leave.
gof_stop_processes <- function(jobs) {
  for (job in jobs) tools::pskill(job$pid, tools::SIGTERM)
  # (those ended here deliver no result, which mccollect() would warn of)
  invisible(suppressWarnings(parallel::mccollect(jobs, wait = TRUE)))
}

# The value of expr, or `failed` where it raises an error: a fit that fails
# is an outcome the bootstrap counts. Errors that say the computation was
# stopped from outside (a time limit, exhausted memory) are passed on, and
# so are interrupts (they are not errors).
gof_unless_failed <- function(expr, failed) {
  tryCatch(expr, error = function(e) if (is_stop_from_outside(e)) stop(e) else failed)
}

# The refit of one bootstrap response, returning c(T*, retried), or with
# second_level, c(T*, retried, T**) (see gof_two_level_refit()). The
# iterations run on columns rescaled as simplex_reg_fit() rescales them; tau
# is invariant under such a reparametrisation. Three stages, each only when
# the one before did not converge:
#  1. the chord method: steps J0^-1 U(theta) with J0 the observed
#     information of the original fit, fixed, so that a step costs one score
#     evaluation; from the fitted coefficients the error shrinks by a factor
#     of order n^-1/2 per step;
#  2. Newton steps from the fitted coefficients;
#  3. the full fit from least-squares starting values.
# Stages 1 and 2 end with a derivative pass at the estimate, from which the
# statistic is taken.
gof_refitter <- function(theta, y, X, Z, desc, fast_control, full_control,
                         second_level = FALSE) {
  scaled <- rescale_designs(X, Z)
  theta <- theta * scaled$scales
  info0 <- simplex_score_information(theta, y, scaled$X, scaled$Z, desc)$information
  gof_refitter_at(theta, scaled$X, scaled$Z, desc, tryCatch(chol(info0), error = function(e) NULL),
                  fast_control, full_control, second_level)
}

# The refit function of gof_refitter(), from the rescaled designs and the
# Cholesky factor R0 of the fit's information (NULL when it has none). Its
# environment holds only what the refits use, since that is what parallel
# workers are sent: no response, no second copy of a design.
gof_refitter_at <- function(theta, X, Z, desc, R0, fast_control, full_control, second_level) {
  # (forced here: a promise left unforced would keep the caller's frame)
  for (arg in list(theta, X, Z, desc, R0, fast_control, full_control, second_level)) NULL
  m <- length(theta)
  tau_at <- function(th, y_star, pass = NULL) {
    gof_refit_tau(th, y_star, X, Z, desc, pass)
  }
  # list(T, retried, theta) for the response y_star, the iterations
  # starting at `start` (on the rescaled columns); T = NA when it fails.
  fit_from <- function(y_star, start) {
    if (!is.null(R0)) {
      th <- gof_chord(start, y_star, X, Z, desc, R0, fast_control)
      if (!is.null(th)) {
        tau <- tau_at(th, y_star)
        if (!is.na(tau)) return(list(T = tau - m, retried = 0, theta = th))
      }
    }
    nw <- gof_unless_failed(simplex_newton(start, y_star, X, Z, desc, fast_control, outer = TRUE),
                            NULL)
    if (!is.null(nw) && nw$converged) {
      tau <- tau_at(nw$par, y_star, nw)
      if (!is.na(tau)) return(list(T = tau - m, retried = 0, theta = nw$par))
    }
    full <- gof_unless_failed(simplex_reg_fit(X, y_star, Z, control = full_control,
                                              offset = desc$offset, link = desc$link,
                                              dispersion_link = desc$dispersion_link),
                              NULL)
    if (is.null(full) || !full$converged) return(list(T = NA_real_, retried = 1))
    th <- unname(full$par)
    list(T = tau_at(th, y_star) - m, retried = 1, theta = th)
  }
  if (second_level)
    return(gof_two_level_refit(fit_from, theta,
                               function(th) simplex_predictors(th, X, Z, desc)))
  function(y_star) {
    res <- fit_from(y_star, theta)
    c(res$T, res$retried)
  }
}

# Chord iterations theta <- theta + J0^-1 U(theta), R0 = chol(J0). The
# error shrinks geometrically, by about the ratio rho of the last two steps,
# so after a step of size s about s rho / (1 - rho) is left: the iterations
# stop once that is below control$tol and the Newton decrement U'J0^-1 U,
# which shrinks by rho^2 a step, is predicted well below the limit that
# gof_refit_tau() demands (a refit stopped short of it would have to go
# through Newton again). They give NULL when the steps stop shrinking fast
# or control$newton_maxit steps do not get there.
gof_chord <- function(theta, y, X, Z, desc, R0, control) {
  last <- Inf
  for (k in seq_len(control$newton_maxit)) {
    score <- simplex_score(theta, y, X, Z, desc)
    half <- backsolve(R0, score, transpose = TRUE)
    step <- backsolve(R0, half)
    size <- max(abs(step))
    rho <- size / last  # 0 at the first step
    if (!is.finite(size) || rho > 0.5) return(NULL)
    theta <- theta + step
    small <- size < control$tol || k > 1L && size * rho / (1 - rho) < control$tol
    if (small && sum(half^2) * max(rho, 0.1)^2 < refit_decrement_limit / 100) return(theta)
    last <- size
  }
  NULL
}

# The largest Newton decrement U'J^-1 U (about twice the log-likelihood
# still to gain) at which a refit's tau is taken. tau moves by about
# sqrt(g'J^-1 g * decrement) for g its gradient, and T's spread by about
# sqrt(g'J^-1 g) too, both shrinking as n^-1/2: so the error this leaves in
# T*, relative to T's spread, does not depend on n. At 1e-6 it was at most
# 4e-5 of the spread of T* in simulations at n = 200 and 1e4.
refit_decrement_limit <- 1e-6

# tau = tr(J^-1 B) at a refit's estimate, from one derivative pass (taken
# here unless given: a list with score, information and the sum of the
# score outer products), or NA unless the estimate is a maximum: J positive
# definite and the Newton decrement below refit_decrement_limit. With J and
# B both sums over the observations, n cancels from tau.
gof_refit_tau <- function(theta, y, X, Z, desc, pass = NULL) {
  if (is.null(pass) || is.null(pass$outer))
    pass <- simplex_score_information(theta, y, X, Z, desc, outer = TRUE)
  R <- tryCatch(chol(pass$information), error = function(e) NULL)
  if (is.null(R)) return(NA_real_)
  half_step <- backsolve(R, pass$score, transpose = TRUE)
  if (!(sum(half_step^2) < refit_decrement_limit)) return(NA_real_)
  sum(chol2inv(R) * pass$outer)
}

# Weights of the per-observation Hessian H_i in compute_kvec()'s block
# layout: the x x' block is scaled by s1, x z' by s2 and z z' by s3.
gof_hessian_weights <- function(deriv) {
  ones <- rep(1, length(deriv$mu))
  list(w_xx1 = deriv$hess_eta_eta, w_xz1 = deriv$hess_eta_zeta, w_xz2 = ones,
       w_xx2 = ones, w_xz3 = ones, w_zz = deriv$hess_zeta_zeta)
}

# Delta matrix, J, B, S = J^-1 and tau at theta.
gof_parts <- function(theta, y, X, Z, desc = simplex_model_description()) {
  n <- length(y)
  d <- simplex_derivatives(theta, y, X, Z, desc)
  # Column i is observation i's score (products with 1 are exact).
  ones <- rep(1, n)
  delta <- build_delta(X, Z, d$score_eta, ones, d$score_zeta, ones, ones, ones)
  J <- simplex_information(d, X, Z) / n
  B <- tcrossprod(delta) / n
  S <- tryCatch(solve(J), error = function(e)
    stop("the information matrix at the estimate is singular, so the test statistic is not defined",
         call. = FALSE))
  list(deriv = d, delta = delta, J = J, B = B, S = S, tau = sum(S * t(B)))
}

# The statistic with its influence-function standard error.
gof_statistic <- function(theta, y, X, Z, desc = simplex_model_description()) {
  n <- length(y)
  m <- length(theta)
  parts <- gof_parts(theta, y, X, Z, desc)
  g <- gof_tau_gradient(theta, y, X, Z, desc)
  w <- gof_hessian_weights(parts$deriv)
  K <- drop(compute_kvec(parts$delta, parts$S, parts$B, parts$J, g, X, Z,
                         w$w_xx1, w$w_xz1, w$w_xz2, w$w_xx2, w$w_xz3, w$w_zz))
  quad <- colSums(parts$delta * (parts$S %*% parts$delta))
  psi <- K - (quad - parts$tau)
  se <- sqrt(sum(psi^2)) / n
  T <- parts$tau - m
  list(tau = parts$tau, T = T, se = se, z = T / se, psi = psi, g = g)
}

# d tau / d theta by central differences, recomputing J and B at each point
# from one derivative pass (only tau is needed there, not the Delta
# matrix). The step balances truncation (h^2) against rounding (eps / h).
gof_tau_gradient <- function(theta, y, X, Z, desc = simplex_model_description()) {
  tau_at <- function(th) {
    pass <- simplex_score_information(th, y, X, Z, desc, outer = TRUE)
    sum(solve(pass$information) * pass$outer)
  }
  vapply(seq_along(theta), function(j) {
    h <- .Machine$double.eps^(1 / 3) * max(1, abs(theta[j]))
    up <- theta
    down <- theta
    up[j] <- theta[j] + h
    down[j] <- theta[j] - h
    (tau_at(up) - tau_at(down)) / (up[j] - down[j])
  }, numeric(1))
}
