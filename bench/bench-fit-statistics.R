# Speed of build_delta and compute_kvec against plain R doing the same
# arithmetic, measured in the same run. Run through bench/run.R (which
# defines seconds_per_call):
#   Rscript bench/run.R fit-statistics
library(vornakelto)

local({

  # K by an R loop over the observations, from the same formula.
  kvec_r_loop <- function(delta, S, B, A, g, X, Z, w_xx1, w_xz1, w_xz2, w_xx2, w_xz3, w_zz) {
    T <- S %*% B
    tau <- sum(diag(T))
    Tt <- t(T)
    r0 <- min(nrow(S), ncol(B))
    K <- numeric(ncol(delta))
    for (i in seq_len(ncol(delta))) {
      d <- delta[, i]
      Sd <- S %*% d
      v <- 2 * (sum(d * Sd) - tau)
      x <- X[i, ]
      z <- Z[i, ]
      H_xz <- outer(x, z) * ((w_xz1[i] * w_xz3[i]) * w_xz2[i])
      H <- rbind(cbind(outer(x, x) * (w_xx1[i] * w_xx2[i]), H_xz),
                 cbind(t(H_xz), outer(z, z) * w_zz[i]))
      E <- S %*% (-H - A)
      v <- v - sum(E[seq_len(r0), ] * Tt[seq_len(r0), ])
      K[i] <- sum(g * Sd) + v
    }
    K
  }

  set.seed(1)
  cat("compute_kvec, n = 1e5: compiled against an R loop over the observations\n")
  n <- 1e5
  n_loop <- 5000
  for (m in c(6, 12)) {
    p <- m / 2
    q <- m - p
    M <- matrix(rnorm(m * m), m)
    S <- crossprod(M) / m + diag(m)
    args <- list(delta = matrix(rnorm(m * n), m, n), S = S, B = diag(m) + 0.1,
                 A = diag(m), g = rnorm(m), X = matrix(rnorm(n * p), n, p),
                 Z = matrix(rnorm(n * q), n, q), w_xx1 = runif(n), w_xz1 = runif(n),
                 w_xz2 = runif(n), w_xx2 = runif(n), w_xz3 = runif(n), w_zz = runif(n))
    compiled <- seconds_per_call(function() do.call(compute_kvec, unname(args)), 5)
    # The R loop is timed on the first n_loop observations and scaled to n.
    subset <- args
    subset$delta <- args$delta[, seq_len(n_loop)]
    r_loop <- seconds_per_call(function() do.call(kvec_r_loop, unname(subset)), 2) * n / n_loop
    check <- max(abs(do.call(compute_kvec, unname(subset)) - do.call(kvec_r_loop, unname(subset))))
    cat(sprintf("  m = %2d: compiled %.3f s, R loop %.2f s (from %d observations, scaled), ratio %.0fx (target >= 30x); largest difference %.1e\n",
                m, compiled, r_loop, n_loop, r_loop / compiled, check))
  }

  cat("build_delta, n = 1e6: compiled against vectorised R\n")
  cat("  (a result above 32 MB is mapped afresh by malloc on every call, on both sides,\n",
      "  so there the kernel's page faults weigh as much as the arithmetic)\n", sep = "")
  n <- 1e6
  w <- replicate(6, runif(n), simplify = FALSE)
  for (pq in list(c(2, 1), c(3, 3))) {
    X <- matrix(rnorm(n * pq[1]), n, pq[1])
    Z <- matrix(rnorm(n * pq[2]), n, pq[2])
    delta_r <- function() {
      a <- ((w[[1]] * w[[2]]) * w[[4]]) * w[[6]]
      b <- w[[3]] * w[[5]]
      rbind(t(X * a), t(Z * b))
    }
    delta_compiled <- function() build_delta(X, Z, w[[1]], w[[2]], w[[3]], w[[4]], w[[5]], w[[6]])
    compiled <- seconds_per_call(delta_compiled, 10)
    vectorised <- seconds_per_call(delta_r, 10)
    same <- identical(unname(delta_r()), delta_compiled())
    cat(sprintf("  p = %d, q = %d (%2.0f MB): compiled %.4f s, vectorised R %.4f s, ratio %.1fx (target >= 3x); identical: %s\n",
                pq[1], pq[2], 8 * n * sum(pq) / 1e6, compiled, vectorised,
                vectorised / compiled, same))
  }
})
