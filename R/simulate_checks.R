# The number of simulations simulate() is asked for, checked for every
# class of fit before anything is drawn or allocated.

# nsim must be a whole number of at least 1; and nsim draws of n rows must
# fit in memory: at most .Machine$integer.max values (16 GB of doubles) in
# all, which no simulation of a fit needs.
check_nsim <- function(nsim, n) {
  if (!is.numeric(nsim) || length(nsim) != 1L || is.na(nsim) || nsim < 1 ||
      nsim != round(nsim) || !is.finite(nsim))
    stop("'nsim' must be a whole number of at least 1", call. = FALSE)
  values <- nsim * max(n, 1)
  if (values > .Machine$integer.max)
    stop(sprintf("nsim = %s simulations of %s rows would hold %s values (%s GB); simulate at most %s at a time",
                 format(nsim, big.mark = ",", scientific = FALSE),
                 format(n, big.mark = ",", scientific = FALSE),
                 format(values, digits = 3), format(values * 8 / 2^30, digits = 3),
                 format(max(1, .Machine$integer.max %/% max(n, 1)), big.mark = ",",
                        scientific = FALSE)),
         call. = FALSE)
  as.integer(nsim)
}
