# Speed of loglik_simplex and score_simplex, measured in one run, at p = 4,
# q = 3, against
#   - plain vectorised R doing the same arithmetic (target: at least 2x),
#   - a single fused C++ loop making the same libm calls, compiled here with
#     Rcpp::sourceCpp: no BLAS and no n-long vector at all, the floor for
#     this arithmetic (target: the package within 1.3x of it),
#   - itself at ten times the size (target: at most 11x the time of a call
#     at n = 1e6, i.e. no cost beyond linear from fresh n-long memory).
# Run through bench/run.R (which defines seconds_per_call):
#   Rscript bench/run.R model
library(vornakelto)

local({

  loglik_r <- function(theta, y, X, Z) {
    p <- ncol(X)
    mu <- 1 / (exp(-drop(X %*% theta[seq_len(p)])) + 1)
    sigma2 <- exp(drop(Z %*% theta[-seq_len(p)]))
    dev <- (y - mu)^2 / ((1 - y) * y * mu^2 * (1 - mu)^2)
    ll <- -0.5 * sum(log(2 * pi * sigma2) + 3 * log((1 - y) * y) + dev / sigma2)
    if (is.finite(ll)) ll else -1e15
  }

  score_r <- function(theta, y, X, Z) {
    p <- ncol(X)
    e <- exp(drop(X %*% theta[seq_len(p)]))
    mu <- e / (e + 1)
    dmu_deta <- e / (e + 1)^2
    sigma2 <- exp(drop(Z %*% theta[-seq_len(p)]))
    dev <- (y - mu)^2 / ((1 - y) * y * mu^2 * (1 - mu)^2)
    u1 <- (dev + 1 / (mu^2 * (1 - mu)^2)) / (mu * (1 - mu))
    w_mean <- dmu_deta * u1 * (y - mu) / sigma2
    w_dispersion <- (dev / sigma2 - 1) / 2
    c(crossprod(X, w_mean), crossprod(Z, w_dispersion))
  }

  # The yardstick: one pass over the observations, the linear predictors and
  # the transposed products accumulated inside it.
  if (!requireNamespace("Rcpp", quietly = TRUE)) stop("the yardstick needs Rcpp")
  Rcpp::sourceCpp(code = '
    #include <Rcpp.h>
    #include <cmath>
    using namespace Rcpp;

    static double deviance(double y, double mu) {
      const double diff = y - mu;
      return (diff * diff) / ((((1.0 - y) * y) * (mu * mu)) * ((1.0 - mu) * (1.0 - mu)));
    }

    static double predictor(const double* design, R_xlen_t n, R_xlen_t i, int k,
                            const double* coef) {
      double s = 0.0;
      for (int j = 0; j < k; ++j) s += design[i + j * n] * coef[j];
      return s;
    }

    // [[Rcpp::export]]
    double fused_loglik(NumericVector theta, NumericVector y, NumericMatrix X,
                        NumericMatrix Z) {
      const R_xlen_t n = X.nrow();
      const int p = X.ncol(), q = Z.ncol();
      const double *x = X.begin(), *z = Z.begin(), *yy = y.begin(), *th = theta.begin();
      double odd = 0.0, even = 0.0;
      for (R_xlen_t i = 0; i < n; ++i) {
        const double mu = 1.0 / (std::exp(-predictor(x, n, i, p, th)) + 1.0);
        const double s2 = std::exp(predictor(z, n, i, q, th + p));
        const double t = (std::log(s2 * 6.283185307179586) +
                          3.0 * std::log((1.0 - yy[i]) * yy[i])) + deviance(yy[i], mu) / s2;
        if (i % 2 == 0) odd += t; else even += t;
      }
      const double ll = -0.5 * (odd + even);
      return std::isfinite(ll) ? ll : -1e15;
    }

    // [[Rcpp::export]]
    NumericVector fused_score(NumericVector theta, NumericVector y, NumericMatrix X,
                              NumericMatrix Z) {
      const R_xlen_t n = X.nrow();
      const int p = X.ncol(), q = Z.ncol();
      const double *x = X.begin(), *z = Z.begin(), *yy = y.begin(), *th = theta.begin();
      std::vector<double> s(p + q, 0.0);
      for (R_xlen_t i = 0; i < n; ++i) {
        const double e = std::exp(predictor(x, n, i, p, th));
        const double mu = e / (e + 1.0);
        const double g = e / ((e + 1.0) * (e + 1.0));
        const double s2 = std::exp(predictor(z, n, i, q, th + p));
        const double d = deviance(yy[i], mu);
        const double u1 = (d + 1.0 / (((1.0 - mu) * (1.0 - mu)) * (mu * mu))) /
                          ((1.0 - mu) * mu);
        const double w1 = (((1.0 / s2) * g) * u1) * (yy[i] - mu);
        const double w2 = s2 * ((1.0 - d / s2) * (-0.5 / s2));
        for (int j = 0; j < p; ++j) s[j] += x[i + j * n] * w1;
        for (int j = 0; j < q; ++j) s[p + j] += z[i + j * n] * w2;
      }
      return NumericVector(s.begin(), s.end());
    }
  ')

  make_model <- function(n) {
    X <- cbind(1, matrix(rnorm(n * 3), n, 3))
    Z <- cbind(1, matrix(rnorm(n * 2), n, 2))
    theta <- c(0.3, -0.5, 0.2, 0.1, 0.5, 0.2, -0.1)
    y <- plogis(drop(X %*% theta[1:4]) + rnorm(n, sd = 0.5))
    list(theta = theta, y = y, X = X, Z = Z)
  }
  relative_difference <- function(a, b) max(abs(drop(a) - drop(b))) / max(abs(drop(b)))

  set.seed(1)
  m <- make_model(1e6)
  routines <- list(
    loglik = list(package = loglik_simplex, r = loglik_r, fused = fused_loglik),
    score = list(package = score_simplex, r = score_r, fused = fused_score)
  )
  # Every side must compute the same thing before its time means anything.
  for (what in names(routines)) {
    f <- routines[[what]]
    reference <- with(m, f$package(theta, y, X, Z))
    stopifnot(relative_difference(with(m, f$r(theta, y, X, Z)), reference) < 1e-10,
              relative_difference(with(m, f$fused(theta, y, X, Z)), reference) < 1e-10)
  }

  reps <- 10
  cat(sprintf("n = 1e6, p = 4, q = 3; best elapsed time of %d calls\n", reps))
  per_call <- list()
  for (what in names(routines)) {
    f <- routines[[what]]
    t <- vapply(f, function(g) seconds_per_call(function() with(m, g(theta, y, X, Z)), reps), 0)
    per_call[[what]] <- t
    cat(sprintf("%-7s package %.4f s  vectorised R %.4f s  fused loop %.4f s   R / package %.2fx (target >= 2)   package / fused %.2fx (target <= 1.3)\n",
                what, t[["package"]], t[["r"]], t[["fused"]], t[["r"]] / t[["package"]],
                t[["package"]] / t[["fused"]]))
  }

  rm(m)
  invisible(gc())
  big <- make_model(1e7)
  # The fused loop's own ratio shows what the machine's caches and memory
  # give a pass without any n-long vector.
  cat("n = 1e7 against n = 1e6, per call (best of 3)\n")
  for (what in names(routines)) {
    f <- routines[[what]]
    t_big <- vapply(f[c("package", "fused")],
                    function(g) seconds_per_call(function() with(big, g(theta, y, X, Z)), 3), 0)
    cat(sprintf("%-7s package: n = 1e7 %.4f s  n = 1e6 %.4f s  ratio %.2fx (target <= 11)   fused loop ratio %.2fx\n",
                what, t_big[["package"]], per_call[[what]][["package"]],
                t_big[["package"]] / per_call[[what]][["package"]],
                t_big[["fused"]] / per_call[[what]][["fused"]]))
  }
})
