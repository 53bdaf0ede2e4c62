# Calibration of the information-matrix test's p-values.
#
# T is far from pivotal on small data sets with many coefficients: its null
# distribution moves with the parameters (with the dispersion above all),
# so bootstrap draws from the estimate reproduce it badly, and a
# single-level bootstrap p-value errs either way (too few rejections on the
# 32-row gasoline-yield model, too many on a 13-coefficient model at n =
# 32). A second level measures how far: every first-level refit b gives
# T*_b, and one response drawn from its estimate, refitted, gives T**_b. As
# T* stands to T, so T** stands to T*.
#
# The default p-value moves T by the shift and the change of spread from
# the first level to the second, and refers it to the T*. Only two moments
# of the correction are estimated, from all the pairs, so where T is nearly
# pivotal (T* and T** alike) it adds little Monte Carlo noise to the
# single-level p-value; the fast double bootstrap (Davidson and MacKinnon,
# 2007), which reads the correction off the T** at the tail quantile of T
# alone, added enough there to reject 7% of correct models at the 5% level
# with 199 draws. Both are kept: the fast double bootstrap for comparison.
#
# The normal approximation takes T's mean and standard deviation under the
# fitted model from the same pairs, each corrected by the shift from the
# first level to the second: mean 2 mean(T*) - mean(T**), standard
# deviation sd(T*)^2 / sd(T**).

# Refits of one bootstrap response at both levels. fit_from(y, start)
# returns list(T, retried, theta) with T = NA for a failed refit;
# predictors(theta) the means and dispersions to draw from. The
# second-level response is drawn from the current stream right after the
# first-level one, so each pair rests on its refit's own stream. Returns
# c(T*, retried, T**): T** = NA when the first or second refit fails, and
# retried the number of the two that needed the full fit.
gof_two_level_refit <- function(fit_from, theta, predictors) {
  function(y_star) {
    first <- fit_from(y_star, theta)
    if (!is.finite(first$T)) return(c(NA_real_, first$retried, NA_real_))
    pr <- predictors(first$theta)
    y_second <- drop(rsimplex_draws(pr$mu, pr$sigma2))
    failed <- list(T = NA_real_, retried = 0)
    second <- if (all(y_second > 0 & y_second < 1))
      gof_unless_failed(fit_from(y_second, first$theta), failed) else failed
    c(first$T, first$retried + second$retried, second$T)
  }
}

# The two-sided fast double bootstrap p-value of T from first-level T* and
# second-level T** values (failed refits left out), equal-tailed: twice the
# smaller one-sided p-value. Upper tail: with c = #{T* >= T} of the B
# values T*, the first-level p-value is a = c / B; q is the T** value with
# the same upper-tail fraction, the ceiling(a B2)-th largest of the B2
# values T** (+Inf when c = 0), and the p-value is (1 + #{T* >= q}) /
# (1 + B). The lower tail mirrors it. When the T** are the T*, this is the
# equal-tailed single-level p-value.
gof_fdb_pvalue <- function(T, boot, boot2) {
  B <- length(boot)
  upper_q <- -gof_kth_smallest(-boot2, sum(boot >= T) / B)
  lower_q <- gof_kth_smallest(boot2, sum(boot <= T) / B)
  upper <- (1 + sum(boot >= upper_q)) / (1 + B)
  lower <- (1 + sum(boot <= lower_q)) / (1 + B)
  min(1, 2 * min(upper, lower))
}

# The default two-sided bootstrap p-value of T from the first-level T*
# (the B successful refits) and the second-level T** (one per T*, NA where
# the second refit failed). Over the k pairs with both refits, m1, s1 and
# m2, s2 are the means and standard deviations of the T* and of the T**;
# T is moved to m2 + (s2 / s1) (T - m1), where it stands among the T** as
# T stands among the T*, and the p-value is the equal-tailed one of the
# moved T among the T*. NA with fewer than two pairs.
gof_bootstrap_pvalue <- function(T, boot, boot2) {
  both <- is.finite(boot2)
  if (sum(both) < 2L) return(NA_real_)
  first <- boot[both]
  second <- boot2[both]
  spread1 <- stats::sd(first)
  spread2 <- stats::sd(second)
  # (identical draws at either level give no spread to rescale by)
  ratio <- if (spread1 > 0 && spread2 > 0) spread2 / spread1 else 1
  gof_equal_tailed_pvalue(mean(second) + ratio * (T - mean(first)), boot)
}

# The equal-tailed bootstrap p-value of T among the B values boot: twice
# the smaller of (1 + #{boot >= T}) / (1 + B) and (1 + #{boot <= T}) / (1 +
# B), at most 1. Its smallest value is 2 / (1 + B).
gof_equal_tailed_pvalue <- function(T, boot) {
  min(1, 2 * (1 + min(sum(boot >= T), sum(boot <= T))) / (1 + length(boot)))
}

# The ceiling(fraction * length(x))-th smallest value of x, -Inf when that
# rank is 0 (the 1e-9 keeps a fraction k / length(x) from rounding up).
gof_kth_smallest <- function(x, fraction) {
  k <- ceiling(fraction * length(x) - 1e-9)
  if (k < 1) -Inf else sort(x, partial = k)[k]
}

# The single-level bootstrap p-value: (1 + #{|T*| >= |T|}) / (1 + B).
gof_single_pvalue <- function(T, boot) (1 + sum(abs(boot) >= abs(T))) / (1 + length(boot))

# T studentised by its mean and standard deviation under the fitted model,
# from the pairs (T*, T**) with both refits successful: the mean corrected
# to 2 mean(T*) - mean(T**), the standard deviation to sd(T*)^2 / sd(T**),
# and the Monte Carlo variance of the corrected mean, var(2 T* - T**) /
# pairs, added to the variance, so that few pairs widen the reference
# rather than make it overconfident. Returns the mean, the standard
# deviation and z.
gof_normal_reference <- function(T, boot, boot2) {
  both <- is.finite(boot) & is.finite(boot2)
  boot <- boot[both]
  boot2 <- boot2[both]
  k <- length(boot)
  if (k < 3L) return(list(mean = NA_real_, sd = NA_real_, z = NA_real_))
  centre <- 2 * mean(boot) - mean(boot2)
  spread <- stats::sd(boot)^2 / stats::sd(boot2)
  se <- sqrt(spread^2 + stats::var(2 * boot - boot2) / k)
  list(mean = centre, sd = spread, z = (T - centre) / se)
}

# Refit pairs behind the normal approximation when there is no bootstrap.
gof_normal_pairs <- 99L
