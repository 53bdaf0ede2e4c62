# The residual diagnostics that plot() draws for every class: residuals
# against the fitted means, a normal Q-Q plot of quantile residuals and
# residuals against the index come first for all fits; a class adds its own
# panels after them (influence, random effects, boundary rates, smooths).

# Draws the panels `which` of the table `panels` in their order, asking
# before each new page as plot.lm() does. `panels` is a list of functions
# of `...` (graphical parameters) named by panel number.
draw_diagnostics <- function(which, panels, ask, ...) {
  if (ask) {
    oask <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(oask))
  }
  drawn <- NULL
  for (k in sort(unique(as.integer(which)))) drawn <- panels[[as.character(k)]](...)
  invisible(drawn)
}

# Panels 1 to 3, shared by every class: `res` the residuals shown (their
# kind in `ylab`), `qres` the quantile residuals of the Q-Q plot.
residual_panels <- function(fitted, res, qres, fitted_label, ylab = "Quantile residuals",
                            qq_title = "Normal Q-Q of quantile residuals",
                            qq_ylab = "Quantile residuals") {
  list(
    `1` = function(...) {
      graphics::plot(fitted, res, xlab = fitted_label, ylab = ylab,
                     main = "Residuals vs fitted", ...)
      graphics::abline(h = 0, lty = 3, col = "grey")
    },
    `2` = function(...) {
      if (is.null(qq_ylab)) stats::qqnorm(qres, main = qq_title, ...) else
        stats::qqnorm(qres, main = qq_title, ylab = qq_ylab, ...)
      graphics::abline(0, 1, lty = 3, col = "grey")
    },
    `3` = function(...) {
      graphics::plot(seq_along(res), res, xlab = "Observation index", ylab = ylab,
                     main = "Residuals vs index", ...)
      graphics::abline(h = 0, lty = 3, col = "grey")
    })
}
