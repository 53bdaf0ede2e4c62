# Peak memory of a formula fit at n observations with p = q = 5, to be run
# under /usr/bin/time -v (which reports the maximum resident set size):
#   /usr/bin/time -v Rscript bench/fit-memory.R 2e6
# Prints the size of the data frame, the resident size before the fit and
# the fit's time; the ratio of interest is (peak - baseline) / data size.
library(vornakelto)
args <- commandArgs(TRUE)
n <- if (length(args)) as.numeric(args[1]) else 2e6
set.seed(1)
d <- data.frame(matrix(rnorm(n * 8), n, 8, dimnames = list(NULL, c(paste0("x", 1:4), paste0("z", 1:4)))))
d$y <- rsimplex(n, plogis(-0.3 + 0.3 * d$x1 - 0.2 * d$x2 + 0.1 * d$x3),
                exp(0.2 + 0.2 * d$z1 - 0.1 * d$z2))
gc(reset = TRUE)
rss <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", s, value = TRUE))) / 1024
}
base <- rss()
elapsed <- system.time(fit <- simplex_reg(y ~ x1 + x2 + x3 + x4 | z1 + z2 + z3 + z4, data = d))[["elapsed"]]
cat(sprintf("n = %g: data frame %.0f MB, resident before the fit %.0f MB, fit %.2f s, converged %s, iterations %s\n",
            n, as.numeric(object.size(d)) / 2^20, base, elapsed, fit$converged,
            paste(fit$iterations, collapse = "+")))
cat(sprintf("R's own peak (gc, Vcells): %.0f MB\n", gc()[2, 6]))
