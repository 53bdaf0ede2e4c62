# A panel of fits that together reach every model class, link, estimator and
# data source, and the numbers each gives through the public generics. The
# numbers as the package gave them are kept in fixtures/panel.rds (written by
# tools/save-panel.R); test-panel.R refits the panel and compares, so that a
# change anywhere in the fitting code that moves a result shows up.

# Small simulated data. The responses come from plain logit-normal draws
# rather than from the package's own random generation, so the panel data do
# not depend on the code they test. Clusters `id` (30 of 8 rows) sit within
# `site` (6 of 40 rows) and cross `block`.
panel_data <- function() {
  set.seed(20240611)
  G <- 30L
  m <- 8L
  n <- G * m
  d <- data.frame(id = factor(rep(seq_len(G), each = m)),
                  site = factor(rep(rep(seq_len(6L), each = 5L), each = m)),
                  block = factor(rep(seq_len(m), G)),
                  x = runif(n), z = runif(n), w = runif(n), v = runif(n),
                  g = factor(sample(c("b", "a", "c"), n, TRUE)), h = factor(sample(1:8, n, TRUE)),
                  o = rep(c(-0.1, 0, 0.15), length.out = n),
                  od = rep(c(0.02, 0.05), length.out = n),
                  k = rep(c(1, 0, 2, 3, 1), length.out = n))
  b0 <- rnorm(G, sd = 0.5)
  b1 <- rnorm(G, sd = 0.4)
  s0 <- rnorm(6L, sd = 0.7)
  c0 <- rnorm(m, sd = 0.5)
  noise <- rnorm(n) * 0.45 * exp(0.4 * d$z)
  eta <- -0.3 + d$x + 0.3 * (d$g == "b") + b0[d$id] + b1[d$id] * d$x + s0[d$site] +
    c0[d$block]
  d$y <- plogis(eta + d$o + noise)
  d$ylow <- plogis(-1.6 + 0.5 * d$x + 0.5 * noise)
  d$ysm <- plogis(-0.2 + sin(2 * pi * d$x) * 0.8 + 0.3 * d$w + noise)
  # exact zeros and ones: on the boundary with probability plogis(-1.2 + w + bz),
  # a one there with probability plogis(0.3 - v + bo)
  bz <- rnorm(G, sd = 0.6)
  boundary <- runif(n) < plogis(-1.2 + d$w + bz[d$id])
  bo <- rnorm(G, sd = 1.2)
  one <- runif(n) < plogis(0.3 - d$v + bo[d$id])
  d$y01 <- ifelse(boundary, as.numeric(one), d$y)
  d$y0 <- ifelse(boundary, 0, d$y)
  d
}

# Rows for the fits over a database table or the shards of a cluster.
panel_remote_data <- function() {
  d <- panel_data()
  d$g <- as.character(d$g)
  d[, c("y", "x", "z", "g", "o", "k")]
}

# The aliased design: an empty cell of the interaction a:b.
panel_aliased_data <- function() {
  d <- panel_data()[1:120, ]
  d$a <- gl(2, 1, 120)
  d$b <- gl(3, 2, 120)
  d[!(d$a == "2" & d$b == "3"), ]
}

# Fits `fit_over(cl)` with two local workers holding the rows in shards
# called `obs`.
panel_with_cluster <- function(fit_over) {
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl))
  # a function of the worker's own, so that .libPaths() sets its library paths
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  parallel::clusterEvalQ(cl, library(vornakelto))
  d <- panel_remote_data()
  shards <- split(d, rep(1:2, c(100L, nrow(d) - 100L)))
  parallel::clusterApply(cl, unname(shards), function(s) {
    assign("obs", s, envir = globalenv())
    NULL
  })
  fit_over(cl)
}

panel_with_database <- function(fit_over) {
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "obs", panel_remote_data())
  fit_over(con)
}

# Each case: the packages it needs, whether its rows are remote (no fitted
# values then), and the fit.
panel_cases <- function() {
  d <- panel_data()
  case <- function(fit, needs = character(), remote = FALSE)
    list(fit = fit, needs = needs, remote = remote)
  list(
    reg_logit_log = case(function() simplex_reg(y ~ x + g | z, data = d)),
    reg_probit_sqrt_weights = case(function()
      simplex_reg(y ~ x + g | z, data = d, weights = k, link = "probit",
                  dispersion_link = "sqrt")),
    reg_cloglog_identity_offsets = case(function()
      simplex_reg(y ~ x + offset(o) | z + offset(od), data = d, link = "cloglog",
                  dispersion_link = "identity")),
    reg_cauchit_offset_argument_BC = case(function()
      simplex_reg(y ~ x + g | z, data = d, offset = o, link = "cauchit", type = "BC")),
    reg_loglog_sqrt_BR = case(function()
      simplex_reg(y ~ x | z, data = d, link = "loglog", dispersion_link = "sqrt",
                  type = "BR")),
    reg_log_mean_expected = case(function()
      simplex_reg(ylow ~ x | z, data = d, link = "log", information = "expected")),
    reg_aliased = case(function()
      simplex_reg(y ~ a * b + x | z, data = panel_aliased_data(), singular.ok = TRUE)),
    reg_gasoline_contrasts = case(function() {
      e <- new.env()
      utils::data("GasolineYield", package = "betareg", envir = e)
      gy <- e$GasolineYield
      simplex_reg(yield ~ batch + temp | temp, data = gy,
                  contrasts = list(batch = "contr.sum"))
    }, needs = "betareg"),
    smooth_mean_dispersion = case(function()
      simplex_reg(ysm ~ s(x, k = 6) + w | s(z, k = 5), data = d)),
    smooth_by_re_weights_ML = case(function()
      simplex_reg(ysm ~ s(x, by = g, k = 5) + g + s(h, bs = "re") + offset(o) | z, data = d,
                  weights = k, smoothing = "ML", covariance = "frequentist")),
    smooth_fixed_sp_probit = case(function()
      simplex_reg(ysm ~ s(x, bs = "cr", k = 6) + w | z, data = d, sp = 0.5,
                  link = "probit")),
    mixed_intercept_quadrature = case(function() simplex_mixed(y ~ x + (1 | id) | z, data = d)),
    mixed_laplace_weights_offsets = case(function()
      simplex_mixed(y ~ x + offset(o) + (1 | id) | z + offset(od), data = d, weights = k,
                    nAGQ = 1, link = "probit", dispersion_link = "sqrt")),
    mixed_scalar_slope_agq9 = case(function()
      simplex_mixed(y ~ x + (0 + x | id), data = d, nAGQ = 9, link = "cloglog")),
    mixed_correlated_slope = case(function() simplex_mixed(y ~ x + (1 + x | id) | z, data = d)),
    mixed_crossed_loglog = case(function()
      simplex_mixed(y ~ x + (1 | id) + (1 | block), data = d, link = "loglog")),
    mixed_nested_cauchit = case(function()
      simplex_mixed(y ~ x + (1 | site/id) | z, data = d, link = "cauchit")),
    inflated_weights = case(function()
      simplex_reg(y01 ~ x | z, data = d, weights = k, inflation = ~ w | v)),
    inflated_zero_only_links = case(function()
      simplex_reg(y0 ~ x + offset(o) | z, data = d, inflation = ~ w, zoi_link = "probit",
                  link = "cloglog", dispersion_link = "sqrt")),
    inflated_constant_BR = case(function()
      simplex_reg(y01 ~ x | z, data = d, inflation = ~ 1, type = "BR", coi_link = "cauchit")),
    inflated_smooth_interior = case(function()
      simplex_reg(y01 ~ s(x, k = 6) | s(z, k = 5), data = d, inflation = ~ w | v)),
    inflated_smooth_binary = case(function()
      simplex_reg(y01 ~ x | z, data = d, inflation = ~ s(w, k = 5) | v)),
    inflated_mixed_all_parts = case(function()
      simplex_mixed(y01 ~ x + (1 | id) | z, data = d, inflation = ~ w + (1 | id) | v + (1 | id),
                    nAGQ = c(mean = 7, zoi = 11, coi = 5)), needs = "lme4"),
    inflated_mixed_laplace_offsets = case(function()
      simplex_mixed(y01 ~ x + (1 | id) | z, data = d, offset = o, weights = k,
                    inflation = ~ w + offset(o) | v, nAGQ = 1, link = "probit",
                    zoi_link = "cloglog")),
    database_weights_offset = case(function() panel_with_database(function(con)
      simplex_reg(y ~ x + g + offset(o) | z, data = con, table = "obs", weights = k,
                  chunk_size = 70L)), needs = c("DBI", "RSQLite"), remote = TRUE),
    database_BC = case(function() panel_with_database(function(con)
      simplex_reg(y ~ x + g | z, data = con, table = "obs", type = "BC", link = "probit",
                  dispersion_link = "sqrt")), needs = c("DBI", "RSQLite"), remote = TRUE),
    cluster_weights_offset = case(function() panel_with_cluster(function(cl)
      simplex_reg(y ~ x + g | z, data = cl, table = "obs", weights = k, offset = o,
                  chunk_size = 60L, trace = FALSE)), remote = TRUE),
    cluster_BC = case(function() panel_with_cluster(function(cl)
      simplex_reg(y ~ x + g | z, data = cl, table = "obs", type = "BC",
                  dispersion_link = "identity", trace = FALSE)), remote = TRUE)
  )
}

# The fits of the panel (or of the cases named), warnings muffled: some
# variance estimates sit near their boundary by design.
panel_fits <- function(names = NULL) {
  cases <- panel_cases()
  if (!is.null(names)) cases <- cases[names]
  lapply(cases, function(case) suppressWarnings(case$fit()))
}

# The numbers a fit gives through the public generics, as a plain named list.
panel_numbers <- function(fit, remote = FALSE) {
  ll <- stats::logLik(fit)
  out <- list(coef = stats::coef(fit), vcov = stats::vcov(fit),
              loglik = as.numeric(ll), loglik_df = attr(ll, "df"))
  if (inherits(fit, c("simplex_mixed", "simplex_inflated_mixed"))) {
    out$fixef <- fixef(fit)
    vc <- as.data.frame(VarCorr(fit))
    out$varcorr <- stats::setNames(vc$sdcor, paste(vc$grp, vc$var1, vc$var2))
    re <- ranef(fit)
    # an inflated mixed fit has the random effects of each part
    re <- if (inherits(re, "ranef.simplex_mixed")) list(re) else Filter(length, unclass(re))
    re <- do.call(rbind, lapply(re, as.data.frame))
    out$ranef <- re$condval
    out$ranef_sd <- re$condsd
  }
  s <- summary(fit)
  if (!is.null(s$sp)) {
    out$sp <- unlist(s$sp)
    out$edf <- s$smooth_table$edf
  }
  if (!remote) out$fitted <- stats::fitted(fit)
  out
}
