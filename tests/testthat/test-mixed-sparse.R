# The sparse Laplace path (several grouping factors, nested or crossed):
# the selected inverse of its curvature against the dense inverse, and the
# deviance, its gradient and the conditional variances against a dense
# Laplace approximation written out here from the simplex density.

test_that("the selected inverse equals the dense inverse on the pattern of the factor", {
  skip_if_not_installed("Matrix")
  set.seed(5)
  spd <- function(M) Matrix::forceSymmetric(Matrix::crossprod(M) + Matrix::Diagonal(ncol(M)))
  arrow <- function(G, sites) {
    # levels of one factor crossed with a few levels of another
    rows <- cbind(rep(seq_len(G), each = 4), G + sample.int(sites, 4 * G, TRUE))
    Matrix::sparseMatrix(i = rep(seq_len(nrow(rows)), 2), j = as.vector(rows),
                         x = runif(2 * nrow(rows), 0.5, 2), dims = c(nrow(rows), G + sites))
  }
  nested <- function(G, sub) {
    parent <- rep(seq_len(G), each = sub)
    rows <- rep(seq_len(G * sub), each = 3)
    Matrix::sparseMatrix(i = rep(seq_along(rows), 2),
                         j = c(parent[rows], G + rows), x = rnorm(2 * length(rows)),
                         dims = c(length(rows), G + G * sub))
  }
  band <- Matrix::bandSparse(40, k = 0:2, diagonals = list(rep(3, 40), rep(-1, 39), rep(0.5, 38)),
                             symmetric = TRUE)
  cases <- list(
    crossed = spd(arrow(30, 5)),
    nested = spd(nested(12, 3)),
    banded = Matrix::forceSymmetric(methods::as(band, "CsparseMatrix")),
    random = spd(Matrix::rsparsematrix(80, 50, 0.04)),
    diagonal = Matrix::forceSymmetric(methods::as(Matrix::Diagonal(x = runif(7, 1, 3)),
                                                  "CsparseMatrix")),
    single = Matrix::forceSymmetric(Matrix::Matrix(2.5, 1, 1, sparse = TRUE)))
  for (label in names(cases)) {
    H <- methods::as(cases[[label]], "dsCMatrix")
    dense_inverse <- solve(as.matrix(H))
    for (perm in c(TRUE, FALSE)) {
      fac <- Matrix::Cholesky(H, perm = perm, LDL = FALSE, super = FALSE)
      L <- methods::as(fac, "CsparseMatrix")
      p <- fac@perm + 1L
      if (!length(p)) p <- seq_len(nrow(H))
      # entry (r, c) of L holds H^-1 at rows p[r], p[c]
      r <- L@i + 1L
      cc <- rep(seq_len(ncol(L)), diff(L@p))
      # positions kept in the plan, or found at each use
      for (budget in c(2^24, 0)) {
        z <- selected_inverse(L, selected_inverse_plan(L, p, budget = budget))
        expect_equal(z, dense_inverse[cbind(p[r], p[cc])], tolerance = 1e-12,
                     label = sprintf("%s (permuted: %s, budget %g)", label, perm, budget))
      }
    }
  }
})

# The simplex log density with a logit mean and a log dispersion, its first
# derivative in the mean's linear predictor written out, and the second by
# a complex step of the first (exact to rounding).
dense_simplex <- local({
  logdens <- function(y, eta, sigma2) {
    mu <- 1 / (1 + exp(-eta))
    dev <- (y - mu)^2 / (y * (1 - y) * mu^2 * (1 - mu)^2)
    -0.5 * log(2 * pi * sigma2 * (y * (1 - y))^3) - dev / (2 * sigma2)
  }
  score <- function(y, eta, sigma2) {
    mu <- 1 / (1 + exp(-eta))
    g <- mu * (1 - mu)
    (y - mu) * (g + (y - mu) * (1 - 2 * mu)) / (sigma2 * y * (1 - y) * g^2)
  }
  curvature <- function(y, eta, sigma2) Im(score(y, eta + 1e-30i, sigma2)) / 1e-30
  list(logdens = logdens, score = score, curvature = curvature)
})

# Minus twice the Laplace approximation from dense matrices: A = Z Lambda
# with every level's columns, the mode by plain Newton steps, and log det of
# I + A' D A by determinant().
dense_laplace <- function(par, y, X, W, random, weights, offset) {
  p <- ncol(X)
  q <- ncol(W)
  theta <- par[-seq_len(p + q)]
  eta0 <- drop(X %*% par[seq_len(p)]) + offset
  sigma2 <- exp(drop(W %*% par[p + seq_len(q)]))
  A <- NULL
  factors <- list()
  at <- 0
  for (r in random) {
    k <- ncol(r$design)
    Lk <- matrix(0, k, k)
    Lk[lower.tri(Lk, diag = TRUE)] <- theta[at + seq_len(k * (k + 1) / 2)]
    at <- at + k * (k + 1) / 2
    factors[[length(factors) + 1L]] <- Lk
    B <- r$design %*% Lk
    for (g in levels(r$factor)) A <- cbind(A, B * (r$factor == g))
  }
  u <- numeric(ncol(A))
  for (it in 1:200) {
    eta <- eta0 + drop(A %*% u)
    grad <- drop(crossprod(A, weights * dense_simplex$score(y, eta, sigma2))) - u
    H <- diag(ncol(A)) - crossprod(A, weights * dense_simplex$curvature(y, eta, sigma2) * A)
    step <- solve(H, grad)
    u <- u + step
    if (max(abs(step)) < 1e-11) break
  }
  eta <- eta0 + drop(A %*% u)
  H <- diag(ncol(A)) - crossprod(A, weights * dense_simplex$curvature(y, eta, sigma2) * A)
  h <- sum(weights * dense_simplex$logdens(y, eta, sigma2)) - sum(u^2) / 2
  list(value = -2 * h + as.numeric(determinant(H)$modulus), h = h, u = u,
       H_inverse = solve(H), factors = factors)
}

sparse_data <- local({
  set.seed(12)
  n <- 96
  d <- data.frame(id = gl(16, 6), site = factor(sample.int(5, n, TRUE)), x = runif(n),
                  z = runif(n), w = rep(c(1, 2, 0.5, 1), 24), o = rep(c(-0.2, 0.1, 0), 32))
  d$plot <- interaction(d$site, gl(2, 1, n), drop = TRUE)
  d$y <- rsimplex(n, plogis(-0.3 + d$x + rnorm(16, sd = 0.6)[d$id] +
                              rnorm(5, sd = 0.5)[d$site] + rnorm(16, sd = 0.3)[d$id] * d$x),
                  exp(0.2 - 0.4 * d$z))
  d
})

test_that("the sparse Laplace path equals a dense Laplace approximation for crossed and nested factors", {
  skip_if_not_installed("Matrix")
  d <- sparse_data
  n <- nrow(d)
  one <- matrix(1, n, 1, dimnames = list(NULL, "(Intercept)"))
  slope <- cbind(one, x = d$x)
  term <- function(group, f, design) list(group = group, factor = droplevels(f), design = design)
  X <- cbind(1, d$x)
  W <- cbind(1, d$z)
  cases <- list(
    list(label = "crossed (1 | id) + (1 | site)",
         random = list(term("id", d$id, one), term("site", d$site, one)),
         theta = c(0.6, 0.4), weights = rep(1, n), offset = numeric(n)),
    list(label = "nested (1 | site/plot), weights",
         random = list(term("site", d$site, one), term("site:plot", d$plot, one)),
         theta = c(0.5, 0.3), weights = d$w, offset = numeric(n)),
    list(label = "(1 + x | id) + (1 | site), weights and an offset",
         random = list(term("id", d$id, slope), term("site", d$site, one)),
         theta = c(0.6, -0.1, 0.3, 0.4), weights = d$w, offset = d$o),
    list(label = "(1 | id) + (1 + x | site) + (1 | site:plot)",
         random = list(term("id", d$id, one), term("site", d$site, slope),
                       term("site:plot", d$plot, one)),
         theta = c(0.5, 0.4, 0.2, 0.3, 0.25), weights = rep(1, n), offset = numeric(n)),
    list(label = "a variance at 0 and a row of weight 0",
         random = list(term("id", d$id, slope), term("site", d$site, one)),
         theta = c(0.6, 0.2, 0, 0.4), weights = replace(d$w, 7, 0), offset = numeric(n)))
  for (cs in cases) {
    par <- c(-0.25, 0.8, 0.3, -0.5, cs$theta)
    prob <- laplace_problem(d$y, X, W, cs$random, cs$weights, list(mean = cs$offset),
                            simplex_link("logit"), simplex_link("log", "dispersion"))
    expect_false(prob$blocks)
    state <- new.env()
    ours <- laplace_deviance(par, prob, state)
    dense_at <- function(pp) dense_laplace(pp, d$y, X, W, cs$random, cs$weights, cs$offset)
    dense <- dense_at(par)
    expect_equal(as.numeric(ours), dense$value, tolerance = 1e-10, label = cs$label)
    # the gradient against Richardson-extrapolated central differences of
    # the dense value (error about 1e-10)
    numeric_grad <- vapply(seq_along(par), function(j) {
      diff_at <- function(h) (dense_at(replace(par, j, par[j] + h))$value -
                                dense_at(replace(par, j, par[j] - h))$value) / (2 * h)
      (4 * diff_at(5e-4) - diff_at(1e-3)) / 3
    }, numeric(1))
    expect_equal(attr(ours, "gradient"), numeric_grad, tolerance = 1e-8, label = cs$label)
    # conditional modes and covariances: Lambda_k u and Lambda_k H^-1 Lambda_k'
    modes <- laplace_modes(prob, par, state, cs$random)
    at <- 0
    for (k in seq_along(cs$random)) {
      r <- cs$random[[k]]
      qk <- ncol(r$design)
      G <- nlevels(r$factor)
      idx <- at + seq_len(qk * G)
      Lk <- dense$factors[[k]]
      b <- t(Lk %*% matrix(dense$u[idx], qk))
      expect_equal(unname(as.matrix(modes$ranef[[r$group]])), b, tolerance = 1e-8,
                   label = paste(cs$label, r$group))
      cond <- vapply(seq_len(G), function(g) {
        block <- at + (g - 1) * qk + seq_len(qk)
        Lk %*% dense$H_inverse[block, block] %*% t(Lk)
      }, matrix(0, qk, qk))
      expect_equal(attr(modes$ranef[[r$group]], "postVar"), array(cond, c(qk, qk, G)),
                   tolerance = 1e-8, label = paste(cs$label, r$group, "covariance"))
      at <- at + qk * G
    }
  }
})

test_that("the curvature that comes with the Laplace gradient is that of minus twice the log joint density at the modes", {
  skip_if_not_installed("Matrix")
  d <- sparse_data
  n <- nrow(d)
  one <- matrix(1, n, 1, dimnames = list(NULL, "(Intercept)"))
  slope <- cbind(one, x = d$x)
  X <- cbind(1, d$x)
  W <- cbind(1, d$z)
  cases <- list(
    list(label = "one factor, blocks", blocks = TRUE, theta = c(0.6, -0.1, 0.3),
         random = list(list(group = "id", factor = d$id, design = slope))),
    list(label = "crossed, sparse", blocks = FALSE, theta = c(0.6, -0.1, 0.3, 0.4),
         random = list(list(group = "id", factor = d$id, design = slope),
                       list(group = "site", factor = d$site, design = one))))
  for (cs in cases) {
    par <- c(-0.25, 0.8, 0.3, -0.5, cs$theta)
    prob <- laplace_problem(d$y, X, W, cs$random, d$w, list(mean = d$o),
                            simplex_link("logit"), simplex_link("log", "dispersion"))
    expect_identical(prob$blocks, cs$blocks)
    ours <- attr(laplace_deviance(par, prob, new.env(), hessian = TRUE), "hessian")
    # -2 h(u_hat(par), par) from the dense computation, and its Hessian by
    # central differences
    joint_at <- function(pp) -2 * dense_laplace(pp, d$y, X, W, cs$random, d$w, d$o)$h
    k <- length(par)
    step <- 1e-3
    numeric_hess <- matrix(0, k, k)
    for (a in seq_len(k)) for (b in seq_len(a)) {
      e_a <- replace(numeric(k), a, step)
      e_b <- replace(numeric(k), b, step)
      numeric_hess[a, b] <- numeric_hess[b, a] <-
        (joint_at(par + e_a + e_b) - joint_at(par + e_a - e_b) - joint_at(par - e_a + e_b) +
           joint_at(par - e_a - e_b)) / (4 * step^2)
    }
    expect_equal(ours, numeric_hess, tolerance = 1e-5, label = cs$label)
  }
})
