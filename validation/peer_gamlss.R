# Fits of the same data by simplex_reg() and by GAMLSS's simplex family
# (gamlss.dist::SIMPLEX, whose sigma is the square root of our dispersion
# sigma2), across mean links, with case weights and with an offset.
#   Rscript validation/peer_gamlss.R
# Prints, per model, the largest difference in the mean coefficients, in
# the dispersion coefficients (ours against twice GAMLSS's log sigma ones)
# and in the log-likelihood.
library(vornakelto)
suppressPackageStartupMessages(library(gamlss))
set.seed(5)
n <- 500
d <- data.frame(x = rnorm(n), z = runif(n), w = rpois(n, 2) + 1, t = runif(n, 0.5, 2))
d$y <- rsimplex(n, plogis(-0.3 + 0.5 * d$x), exp(0.3 - 0.6 * d$z))
quiet <- function(expr) { out <- NULL; utils::capture.output(out <- suppressWarnings(expr)); out }
peer <- function(formula, link, weighted = FALSE) {
  d$pw <- if (weighted) d$w else rep(1, nrow(d))
  quiet(gamlss(formula, sigma.formula = ~ z, data = d, weights = pw,
               family = do.call(SIMPLEX, list(mu.link = link)), trace = FALSE,
               control = gamlss.control(c.crit = 1e-10, n.cyc = 500)))
}
rows <- list()
for (link in c("logit", "probit", "cloglog")) {
  ours <- simplex_reg(y ~ x | z, data = d, link = link)
  g <- peer(y ~ x, link)
  rows[[link]] <- c(coef(ours, "mean") - coef(g, "mu"),
                    coef(ours, "dispersion") - 2 * coef(g, "sigma"),
                    ours$loglik - as.numeric(logLik(g)))
}
ours <- simplex_reg(y ~ x | z, data = d, weights = w)
g <- peer(y ~ x, "logit", weighted = TRUE)
rows[["logit, weights"]] <- c(coef(ours, "mean") - coef(g, "mu"),
                              coef(ours, "dispersion") - 2 * coef(g, "sigma"),
                              ours$loglik - as.numeric(logLik(g)))
ours <- simplex_reg(y ~ x + offset(log(t)) | z, data = d)
g <- peer(y ~ x + offset(log(t)), "logit")
rows[["logit, offset"]] <- c(coef(ours, "mean") - coef(g, "mu"),
                             coef(ours, "dispersion") - 2 * coef(g, "sigma"),
                             ours$loglik - as.numeric(logLik(g)))
tab <- t(vapply(rows, function(r) c(mean = max(abs(r[1:2])), dispersion = max(abs(r[3:4])),
                                    loglik = abs(r[5])), numeric(3)))
cat("largest absolute differences, simplex_reg against gamlss SIMPLEX (n = 500)\n")
print(signif(tab, 3))
