# The main job: simulate a data set, show how an error from the compiled code
# reaches R, fit a simplex regression, summarise it, predict on new data,
# write residual diagnostics to a PNG file and test the goodness of fit.
#   Rscript tools/demo.R        (with the package installed)
library(vornakelto)

# 1. Data: a mean submodel in x and a group factor, a dispersion submodel in z.
set.seed(2024)
n <- 500
d <- data.frame(x = rnorm(n), group = gl(2, n / 2, labels = c("control", "treated")),
                z = runif(n))
true_mu <- plogis(0.3 + 0.7 * d$x - 0.4 * (d$group == "treated"))
true_sigma2 <- exp(0.5 - 1.2 * d$z)
d$y <- rsimplex(n, true_mu, true_sigma2)
cat(sprintf("Simulated %d responses in (%.4f, %.4f)\n", n, min(d$y), max(d$y)))

# 2. Bad input gives an R error that can be caught, here one raised by the
# compiled log-likelihood: responses and design rows disagree.
err <- tryCatch(loglik_simplex(c(0, 0, 0), d$y[1:4], matrix(1, 5, 2), matrix(1, 5, 1)),
                error = function(e) e)
cat("\nCompiled-code error, class", paste(class(err), collapse = "/"), ":\n  ",
    conditionMessage(err), "\n\n")

# 3. Fit and summary.
fit <- simplex_reg(y ~ x + group | z, data = d)
print(summary(fit))
cat("95% Wald intervals:\n")
print(confint(fit))

# 4. Predictions on new data.
new_d <- data.frame(x = c(-1, 0, 1), group = c("control", "treated", "treated"),
                    z = c(0.1, 0.5, 0.9))
pred <- data.frame(new_d,
                   mean = predict(fit, new_d),
                   dispersion = predict(fit, new_d, type = "dispersion"),
                   variance = predict(fit, new_d, type = "variance"),
                   predict(fit, new_d, type = "quantile", at = c(0.05, 0.95)))
cat("\nPredictions on new data:\n")
print(pred, digits = 4)

# 5. Residual diagnostics to a PNG file (cairo, so no display is needed).
dir.create("out", showWarnings = FALSE)
png_path <- file.path("out", "simplex_reg_diagnostics.png")
png_type <- if (capabilities("cairo")) "cairo" else getOption("bitmapType")
grDevices::png(png_path, width = 1000, height = 800, type = png_type)
op <- par(mfrow = c(2, 2))
plot(fit)
par(op)
invisible(grDevices::dev.off())
qres <- residuals(fit)
cat(sprintf("\nQuantile residuals: mean %.3f, sd %.3f, Shapiro-Wilk p = %.3f\n",
            mean(qres), sd(qres), shapiro.test(qres)$p.value))
cat("Residual diagnostics written to", normalizePath(png_path), "\n")

# 6. Goodness of fit: the information-matrix test, built on the compiled Delta
# matrix and K vector, with a parametric-bootstrap p-value.
set.seed(1)
gof <- gof_test(fit, nboot = 99, progress = FALSE)
print(gof)

cat(sprintf("Fitted %d observations: log-likelihood %.2f, goodness-of-fit p = %.2f; diagnostics in %s\n",
            nobs(fit), as.numeric(logLik(fit)), gof$p.value, normalizePath(png_path)))
