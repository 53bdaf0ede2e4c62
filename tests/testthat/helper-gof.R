# gof_test() with fewer draws than a p-value of 0.05 needs warns so
# (condition class "gof_few_draws"); tests of its mechanics use few draws
# on purpose and let that warning pass unseen, every other one through.
with_few_draws <- function(expr) {
  withCallingHandlers(expr, gof_few_draws = function(w) invokeRestart("muffleWarning"))
}
