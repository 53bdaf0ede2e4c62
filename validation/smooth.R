# Smooth terms: accuracy of the fitted mean curve against GAMLSS's simplex
# family with P-splines, coverage of the 95% intervals across the function,
# and the size of the smooth-term tests.
#   Rscript validation/smooth.R PART [replications] [cores] [sizes...]
#   (defaults: 200 replications, 1 core, n = 200, 500, 2000)
#   Rscript validation/smooth.R tables   (the tables of saved runs)
# PART "gamlss" fits GAMLSS to each curve data set; PART "ours" fits
# simplex_reg() to the same curve data sets (the MSE and coverage tables;
# also with P-splines of pb()'s dimension) and to the size data (the size
# table); PART "basis" fits the curve data with other bases, dimensions and
# criteria (the table of where a difference in accuracy comes from). They
# can run at once; the data sets are the same for the same n and
# replication number, and the MSE tables pair the fits by replication.
# Results go to validation/smooth-results-PART.rds; the tables of
# doc/smooth.md, each with its Monte Carlo standard error, are printed
# from them.
#
# Curve data: logit mu = sin(2 pi x) + 0.5 w, log sigma2 = 0.5 + 0.8 z,
# x, w, z uniform on (0, 1). Ours: simplex_reg(y ~ s(x) + w | s(z)) (REML,
# thin plate bases, Bayesian intervals); GAMLSS: gamlss(y ~ pb(x) + w,
# sigma.formula = ~ pb(z), family = SIMPLEX) on the same data.
#   - MSE: mean over the observations of (fitted mean - true mean)^2.
#   - Coverage: the share of observations whose 95% interval covers the
#     truth, for the mean linear predictor (predict(type = "link",
#     se.fit = TRUE)) and for the smooth s(x) alone (its partial effect
#     against sin(2 pi x) centred over the data, as the smooth is).
# Size data: logit mu = -0.3 + x + 0.5 w, log sigma2 = 0.5 + 0.8 z, and a
# covariate v without effect. Fit y ~ x + s(x) + w + s(v) | z + s(z): the
# tests of s(x) and s(z) are tests of non-linearity (the linear part is in
# the parametric terms), that of s(v) a test of no effect; all three nulls
# are true. The size table also gives the non-linearity test of s(x) with
# smoothness chosen by ML, and its parametric counterpart: the Wald test of
# I(x^2) in y ~ x + I(x^2) + w + v | z.
library(vornakelto)
args <- commandArgs(TRUE)
part <- if (length(args) >= 1) args[1] else "tables"
if (!part %in% c("gamlss", "ours", "basis", "analogue", "tables"))
  stop("PART must be gamlss, ours, basis, analogue or tables")
reps <- if (length(args) >= 2) as.integer(args[2]) else 200L
cores <- if (length(args) >= 3) as.integer(args[3]) else 1L
sizes <- if (length(args) >= 4) as.numeric(args[-(1:3)]) else c(200, 500, 2000)
with_peer <- part == "gamlss"
if (with_peer) {
  if (!requireNamespace("gamlss", quietly = TRUE) || !requireNamespace("gamlss.dist", quietly = TRUE))
    stop("the comparison needs gamlss and gamlss.dist")
  suppressPackageStartupMessages(library(gamlss))
}
# Replications run in forked processes: a first fit here loads what the
# fits need (mgcv and the package's code), so that the time per fit
# reported does not include loading it in every replication.
if (part %in% c("ours", "basis", "analogue")) {
  set.seed(1)
  warm <- data.frame(x = runif(100), w = runif(100), z = runif(100))
  warm$y <- rsimplex(100, plogis(warm$x), 1)
  invisible(simplex_reg(y ~ s(x) + w | s(z), data = warm))
}

# The fits of PART "basis", each paired with GAMLSS on the same curve data:
# mgcv's default basis and other bases, dimensions and criteria, to see
# where a difference in the mean curve's accuracy comes from.
basis_variants <- list(
  list(label = "`s(x) + w | s(z)`, REML (the default)", formula = y ~ s(x) + w | s(z)),
  list(label = "`s(x) + w | s(z)`, ML", formula = y ~ s(x) + w | s(z), smoothing = "ML"),
  list(label = "`s(x) + w | z` (the true dispersion model)", formula = y ~ s(x) + w | z),
  list(label = "`s(x, k = 20) + w | s(z)`", formula = y ~ s(x, k = 20) + w | s(z)),
  list(label = "`s(x, bs = \"cr\") + w | s(z, bs = \"cr\")`",
       formula = y ~ s(x, bs = "cr") + w | s(z, bs = "cr")),
  list(label = "`s(x, bs = \"ps\") + w | s(z, bs = \"ps\")` (k = 10)",
       formula = y ~ s(x, bs = "ps") + w | s(z, bs = "ps")),
  list(label = "`s(x, bs = \"ps\", k = 23) + w | s(z, bs = \"ps\", k = 23)` (the basis of `pb()`)",
       formula = y ~ s(x, bs = "ps", k = 23) + w | s(z, bs = "ps", k = 23)),
  list(label = "the same P-splines, ML", formula = y ~ s(x, bs = "ps", k = 23) + w |
         s(z, bs = "ps", k = 23), smoothing = "ML"),
  # mgcv's beta regression on the same data: how mgcv's own REML fits fare
  # with the two bases
  list(label = "mgcv `gam(y ~ s(x) + w, family = betar(), method = \"REML\")`",
       formula = y ~ s(x) + w, mgcv = TRUE),
  list(label = "mgcv `gam(y ~ s(x, bs = \"ps\", k = 23) + w, family = betar(), method = \"REML\")`",
       formula = y ~ s(x, bs = "ps", k = 23) + w, mgcv = TRUE))

# PART "analogue": the non-linearity test on nearly Gaussian data, ours
# against the same test computed from mgcv's REML fit of the Gaussian
# model that the simplex model approaches as sigma2 -> 0 (logit y normal
# with variance sigma2 mu (1 - mu), weights from the true mu, known scale;
# the departure basis, the columns of s(x) left beside a parametric x,
# given to gam() as a penalised parametric term with the same penalty).
analogue_replication <- function(n, r) {
  set.seed(300000 + 1000 * n + r)
  s2 <- 0.01
  d <- data.frame(x = runif(n), w = runif(n))
  mu <- plogis(-0.3 + d$x + 0.5 * d$w)
  d$y <- rsimplex(n, mu, s2)
  fit <- suppressWarnings(simplex_reg(y ~ x + s(x) + w | 1, data = d))
  sm <- mgcv::smoothCon(mgcv::s(x), d, absorb.cons = TRUE)[[1]]
  left <- qr.resid(qr(cbind(1, d$x)), sm$X)
  aliased <- which(colSums(left^2) <= 1e-16 * colSums(sm$X^2))
  d$Xdep <- sm$X[, -aliased]
  S <- sm$S[[1]][-aliased, -aliased]
  d$ly <- stats::qlogis(d$y)
  g <- mgcv::gam(ly ~ x + w + Xdep, paraPen = list(Xdep = list(S)), data = d, method = "REML",
                 weights = 1 / (mu * (1 - mu)), scale = s2)
  cols <- 3L + seq_len(ncol(S))
  b <- stats::coef(g)[cols]
  Rb <- chol(solve(g$Vp[cols, cols]))
  stat <- sum((Rb %*% b)^2)
  ev <- eigen(Rb %*% g$Ve[cols, cols] %*% t(Rb), symmetric = TRUE, only.values = TRUE)$values
  ev <- ev[ev > max(ev) * .Machine$double.eps^0.8]
  c(replication = r, p_ours = summary(fit)$smooth_table$p.value[1],
    p_mgcv = mgcv::psum.chisq(stat, ev), edf_ours = fit$smooth_edf[[1]],
    edf_mgcv = sum(g$edf[cols]))
}

one_replication <- function(n, r) {
  if (part == "analogue") return(analogue_replication(n, r))
  set.seed(100000 * match(n, c(200, 500, 2000, n)) + r)
  d <- data.frame(x = runif(n), w = runif(n), z = runif(n), v = runif(n))
  eta <- sin(2 * pi * d$x) + 0.5 * d$w
  mu <- plogis(eta)
  d$y <- rsimplex(n, mu, exp(0.5 + 0.8 * d$z))
  if (part == "basis") {
    mse <- vapply(basis_variants, function(v) {
      fit <- tryCatch(suppressWarnings(if (isTRUE(v$mgcv)) {
        mgcv::gam(v$formula, family = mgcv::betar(), data = d, method = "REML")
      } else {
        simplex_reg(v$formula, data = d, smoothing = if (is.null(v$smoothing)) "REML" else
          v$smoothing)
      }), error = function(e) NULL)
      if (is.null(fit)) NA_real_ else mean((fitted(fit) - mu)^2)
    }, numeric(1))
    return(c(replication = r, stats::setNames(mse, paste0("variant", seq_along(mse)))))
  }
  out <- c(replication = r, mse_ours = NA, mse_ours_ps = NA, mse_gamlss = NA, cover_eta = NA, cover_sx = NA, ours_ok = 0,
           gamlss_ok = 0, t_ours = NA, t_gamlss = NA, p_sx = NA, p_sv = NA, p_sz = NA,
           p_quad = NA, p_sx_ml = NA, edf_sx = NA)
  fit <- NULL
  if (!with_peer) {
    t0 <- proc.time()[["elapsed"]]
    fit <- tryCatch(suppressWarnings(simplex_reg(y ~ s(x) + w | s(z), data = d)),
                    error = function(e) NULL)
    out["t_ours"] <- proc.time()[["elapsed"]] - t0
  }
  if (!is.null(fit)) {
    out["ours_ok"] <- as.numeric(fit$converged)
    out["mse_ours"] <- mean((fitted(fit) - mu)^2)
    pl <- predict(fit, type = "link", se.fit = TRUE)
    out["cover_eta"] <- mean(abs(pl$fit - eta) <= qnorm(0.975) * pl$se.fit)
    sx <- fit$smooths[[1]]
    M <- mgcv::PredictMat(sx$smooth, d)
    f_hat <- drop(M %*% fit$par[sx$columns])
    se <- sqrt(rowSums((M %*% vcov(fit)[sx$columns, sx$columns]) * M))
    f_true <- sin(2 * pi * d$x) - mean(sin(2 * pi * d$x))
    out["cover_sx"] <- mean(abs(f_hat - f_true) <= qnorm(0.975) * se)
    out["edf_sx"] <- fit$smooth_edf[[1]]
    # the basis of GAMLSS's pb(): cubic B-splines on 20 intervals with a
    # second-order difference penalty
    ps <- tryCatch(suppressWarnings(simplex_reg(
      y ~ s(x, bs = "ps", k = 23) + w | s(z, bs = "ps", k = 23), data = d)),
      error = function(e) NULL)
    if (!is.null(ps)) out["mse_ours_ps"] <- mean((fitted(ps) - mu)^2)
  }
  if (with_peer) {
    t0 <- proc.time()[["elapsed"]]
    g <- tryCatch({
      utils::capture.output(g <- suppressWarnings(gamlss::gamlss(
        y ~ pb(x) + w, sigma.formula = ~ pb(z), family = gamlss.dist::SIMPLEX, data = d,
        trace = FALSE)))
      g
    }, error = function(e) NULL)
    out["t_gamlss"] <- proc.time()[["elapsed"]] - t0
    if (!is.null(g)) {
      out["gamlss_ok"] <- as.numeric(isTRUE(g$converged))
      out["mse_gamlss"] <- mean((fitted(g, "mu") - mu)^2)
    }
  }
  if (with_peer) return(out)
  # linear truth
  d$y <- rsimplex(n, plogis(-0.3 + d$x + 0.5 * d$w), exp(0.5 + 0.8 * d$z))
  null_fit <- tryCatch(suppressWarnings(
    simplex_reg(y ~ x + s(x) + w + s(v) | z + s(z), data = d)), error = function(e) NULL)
  if (!is.null(null_fit)) {
    st <- summary(null_fit)$smooth_table
    out[c("p_sx", "p_sv", "p_sz")] <- st$p.value
  }
  # the same tests with smoothness chosen by ML
  ml_fit <- tryCatch(suppressWarnings(
    simplex_reg(y ~ x + s(x) + w + s(v) | z + s(z), data = d, smoothing = "ML")),
    error = function(e) NULL)
  if (!is.null(ml_fit)) out["p_sx_ml"] <- summary(ml_fit)$smooth_table$p.value[1]
  # the parametric counterpart of the non-linearity test: the Wald test of
  # a quadratic term, one degree of freedom
  quad_fit <- tryCatch(suppressWarnings(
    simplex_reg(y ~ x + I(x^2) + w + v | z, data = d)), error = function(e) NULL)
  if (!is.null(quad_fit))
    out["p_quad"] <- summary(quad_fit)$coefficients$mean["I(x^2)", 4]
  out
}

# Replications run in batches of 20, the sizes taking turns, and the
# results are saved after each batch: an interrupted run leaves its
# completed replications behind (with equal numbers for every size), and
# a new run goes on from them. `Rscript validation/smooth.R tables` prints
# the tables of a saved run.
store <- function(part) file.path("validation", sprintf("smooth-results-%s.rds", part))
if (part != "tables") {
  results <- if (file.exists(store(part))) readRDS(store(part)) else list()
  repeat {
    done <- vapply(as.character(sizes), function(key)
      if (is.null(results[[key]])) 0L else nrow(results[[key]]), integer(1))
    if (all(done >= reps)) break
    k <- which.min(done)
    n <- sizes[k]
    key <- as.character(n)
    batch <- seq.int(done[k] + 1L, min(reps, done[k] + 20L))
    rows <- parallel::mclapply(batch, function(r) one_replication(n, r),
                               mc.cores = cores, mc.preschedule = FALSE)
    rows <- rows[vapply(rows, is.numeric, logical(1))]
    results[[key]] <- rbind(results[[key]], do.call(rbind, rows))
    saveRDS(results, store(part))
    cat(sprintf("%s: n = %d, %d replications\n", format(Sys.time(), "%H:%M:%S"), n,
                nrow(results[[key]])))
  }
  quit(save = "no")
}
peer <- if (file.exists(store("gamlss"))) readRDS(store("gamlss")) else list()
ours <- if (file.exists(store("ours"))) readRDS(store("ours")) else list()
# pair the two fits of each curve data set by replication number
for (key in intersect(names(peer), names(ours))) {
  g <- peer[[key]]
  m <- ours[[key]][match(g[, "replication"], ours[[key]][, "replication"]), , drop = FALSE]
  keep <- !is.na(m[, "replication"])
  peer[[key]] <- cbind(g[keep, c("replication", "mse_gamlss", "gamlss_ok", "t_gamlss"), drop = FALSE],
                       m[keep, c("mse_ours", "mse_ours_ps", "ours_ok", "t_ours"), drop = FALSE])
}
peer <- peer[intersect(names(peer), names(ours))]
mean_se <- function(v) {
  v <- v[is.finite(v)]
  sprintf("%.3g (%.2g)", mean(v), stats::sd(v) / sqrt(length(v)))
}
share_se <- function(v) {
  v <- v[is.finite(v)]
  p <- mean(v)
  sprintf("%.3f (%.3f)", p, sqrt(p * (1 - p) / length(v)))
}
cat("\nMean squared error of the fitted mean curve (Monte Carlo standard error)\n\n")
cat("| n | replications | simplex_reg s() | GAMLSS pb() | ratio ours / GAMLSS | ours better in |",
    "simplex_reg s(bs = \"ps\", k = 23) | ratio / GAMLSS | better in |\n")
cat("|---|---|---|---|---|---|---|---|---|\n")
for (n in names(peer)) {
  m <- peer[[n]]
  both <- is.finite(m[, "mse_ours"]) & is.finite(m[, "mse_gamlss"]) & is.finite(m[, "mse_ours_ps"])
  ratio <- m[both, "mse_ours"] / m[both, "mse_gamlss"]
  ratio_ps <- m[both, "mse_ours_ps"] / m[both, "mse_gamlss"]
  cat(sprintf("| %s | %d (%d with all fits) | %s | %s | %.3f (%.3f) | %.0f%% | %s | %.3f (%.3f) | %.0f%% |\n",
              n, nrow(m), sum(both), mean_se(m[both, "mse_ours"]), mean_se(m[both, "mse_gamlss"]),
              mean(m[both, "mse_ours"]) / mean(m[both, "mse_gamlss"]),
              stats::sd(ratio) / sqrt(sum(both)), 100 * mean(ratio < 1),
              mean_se(m[both, "mse_ours_ps"]),
              mean(m[both, "mse_ours_ps"]) / mean(m[both, "mse_gamlss"]),
              stats::sd(ratio_ps) / sqrt(sum(both)), 100 * mean(ratio_ps < 1)))
}
cat("\nConvergence and time per fit (on the comparison's data sets; elapsed seconds on a shared machine)\n\n")
cat("| n | ours converged | GAMLSS converged | ours, s per fit | GAMLSS, s per fit |\n")
cat("|---|---|---|---|---|\n")
for (n in names(peer)) {
  m <- peer[[n]]
  cat(sprintf("| %s | %d / %d | %d / %d | %.3f | %.3f |\n", n, sum(m[, "ours_ok"]), nrow(m),
              sum(m[, "gamlss_ok"]), nrow(m), mean(m[, "t_ours"]), mean(m[, "t_gamlss"])))
}
cat("\nAverage across-the-function coverage of 95% intervals (target 0.93-0.97)\n\n")
cat("| n | replications | converged | mean linear predictor | s(x) | mean edf of s(x) |\n")
cat("|---|---|---|---|---|---|\n")
for (n in names(ours)) {
  m <- ours[[n]]
  cat(sprintf("| %s | %d | %d | %s | %s | %.2f |\n", n, nrow(m), sum(m[, "ours_ok"]),
              mean_se(m[, "cover_eta"]),
              mean_se(m[, "cover_sx"]), mean(m[, "edf_sx"], na.rm = TRUE)))
}
cat("\nSize of the smooth-term tests at 5% when the null holds (target 0.03-0.07)\n\n")
cat("| n | replications | s(x), non-linearity | s(v), no effect | s(z) in the dispersion, non-linearity |",
    "s(x), non-linearity, smoothness by ML | quadratic term, parametric Wald test |\n")
cat("|---|---|---|---|---|---|---|\n")
for (n in names(ours)) {
  m <- ours[[n]]
  cat(sprintf("| %s | %d | %s | %s | %s | %s | %s |\n", n, sum(is.finite(m[, "p_sx"])),
              share_se(m[, "p_sx"] < 0.05),
              share_se(m[, "p_sv"] < 0.05), share_se(m[, "p_sz"] < 0.05),
              share_se(m[, "p_sx_ml"] < 0.05), share_se(m[, "p_quad"] < 0.05)))
}
basis <- if (file.exists(store("basis"))) readRDS(store("basis")) else list()
gamlss_fits <- if (file.exists(store("gamlss"))) readRDS(store("gamlss")) else list()
keys <- intersect(names(basis), names(gamlss_fits))
if (length(keys)) {
  cat("\nMean squared error of the mean curve against GAMLSS pb() on the same data sets:",
      "ratio of the means (Monte Carlo standard error of the mean paired ratio)\n\n")
  pairs <- lapply(keys, function(key) {
    b <- basis[[key]]
    g <- gamlss_fits[[key]][match(b[, "replication"], gamlss_fits[[key]][, "replication"]), ,
                            drop = FALSE]
    list(b = b, g = g[, "mse_gamlss"])
  })
  cat(sprintf("| fit | %s |\n", paste(sprintf("n = %s (%d data sets)", keys, vapply(pairs, function(pr)
    sum(is.finite(pr$g) & stats::complete.cases(pr$b)), 0L)), collapse = " | ")))
  cat(sprintf("|---|%s\n", strrep("---|", length(keys))))
  for (j in seq_along(basis_variants)) {
    cells <- vapply(pairs, function(pr) {
      ok <- is.finite(pr$g) & stats::complete.cases(pr$b)
      v <- pr$b[ok, paste0("variant", j)]
      ratio <- v / pr$g[ok]
      sprintf("%.3f (%.3f)", mean(v) / mean(pr$g[ok]), stats::sd(ratio) / sqrt(sum(ok)))
    }, "")
    cat(sprintf("| %s | %s |\n", gsub("|", "\\|", basis_variants[[j]]$label, fixed = TRUE),
                paste(cells, collapse = " | ")))
  }
}
analogue <- if (file.exists(store("analogue"))) readRDS(store("analogue")) else list()
if (length(analogue)) {
  cat("\nNon-linearity test on nearly Gaussian data (sigma2 = 0.01): ours and the same test from",
      "mgcv's REML fit of the Gaussian limit, on the same data sets\n\n")
  cat("| n | replications | rejections at 5%, ours | rejections at 5%, mgcv | both reject | median abs. difference of p-values | correlation of edf |\n")
  cat("|---|---|---|---|---|---|---|\n")
  for (n in names(analogue)) {
    m <- analogue[[n]]
    cat(sprintf("| %s | %d | %s | %s | %s | %.3f | %.3f |\n", n, nrow(m), share_se(m[, "p_ours"] < 0.05),
                share_se(m[, "p_mgcv"] < 0.05), share_se(m[, "p_ours"] < 0.05 & m[, "p_mgcv"] < 0.05),
                stats::median(abs(m[, "p_ours"] - m[, "p_mgcv"])),
                stats::cor(m[, "edf_ours"], m[, "edf_mgcv"])))
  }
}
