# Plain R versions of the model routines, written from the formulas with the
# same grouping of operations, so that the compiled results can be compared
# bit for bit. R rounds every vectorised operation to double, as the compiled
# code does element by element. Matrix-vector products go through %*% and
# crossprod(), which call the same BLAS dgemv as the compiled code.

model_ref_deviance <- function(y, mu) {
  ((y - mu) * (y - mu)) / ((((1 - y) * y) * (mu * mu)) * ((1 - mu) * (1 - mu)))
}

model_ref_u1 <- function(mu, dev) {
  t <- (1 - mu) * mu
  s <- ((1 - mu) * (1 - mu)) * (mu * mu)
  matrix((dev + 1 / s) / t, ncol = 1)
}

# Two running sums, over odd and over even positions, joined at the end.
# A loop rather than sum(), which accumulates in long double.
model_ref_pairwise_sum <- function(x) {
  odd <- 0
  even <- 0
  for (i in seq_along(x)) {
    if (i %% 2 == 1) odd <- odd + x[i] else even <- even + x[i]
  }
  odd + even
}

model_ref_split <- function(theta, X) {
  p <- ncol(X)
  list(beta = theta[seq_len(p)], gamma = theta[-seq_len(p)])
}

model_ref_loglik <- function(theta, y, X, Z) {
  coefs <- model_ref_split(theta, X)
  eta <- drop(X %*% coefs$beta)
  mu <- 1 / (exp(-eta) + 1)
  sigma2 <- exp(drop(Z %*% coefs$gamma))
  dev <- model_ref_deviance(y, mu)
  # Responses outside (0, 1) give NaN on purpose.
  log_y <- suppressWarnings(log((1 - y) * y))
  terms <- (3 * log_y + log(sigma2 * 6.283185307179586)) + dev / sigma2
  loglik <- -0.5 * model_ref_pairwise_sum(terms)
  if (is.finite(loglik)) loglik else -1e15
}

model_ref_score <- function(theta, y, X, Z) {
  coefs <- model_ref_split(theta, X)
  e <- exp(drop(X %*% coefs$beta))
  mu <- e / (e + 1)
  dmu_deta <- e / ((e + 1) * (e + 1))
  sigma2 <- exp(drop(Z %*% coefs$gamma))
  dev <- model_ref_deviance(y, mu)
  u1 <- drop(model_ref_u1(mu, dev))
  dl_dsigma2 <- (1 - dev / sigma2) * (-0.5 / sigma2)
  w_mean <- (((1 / sigma2) * dmu_deta) * u1) * (y - mu)
  w_dispersion <- sigma2 * dl_dsigma2
  matrix(c(crossprod(X, w_mean), crossprod(Z, w_dispersion)), ncol = 1)
}

# A random model with an intercept in both designs and responses scattered
# around the fitted means.
random_simplex_model <- function(n, p, q, spread = 0.5) {
  covariates <- function(k) cbind(rep(1, n), matrix(stats::rnorm(n * (k - 1)), n, k - 1))
  X <- covariates(p)
  Z <- covariates(q)
  theta <- c(stats::rnorm(p, sd = 0.5), stats::rnorm(q, sd = 0.3))
  eta <- drop(X %*% theta[seq_len(p)])
  y <- stats::plogis(eta + stats::rnorm(n, sd = spread))
  list(theta = theta, y = y, X = X, Z = Z)
}

# The model m with the first observation's linear predictors set exactly to
# eta (mean) and zeta (dispersion): each gets a new design column with
# coefficient 1, and the first row of the design is zero elsewhere.
model_with_predictors <- function(m, eta = NULL, zeta = NULL) {
  p <- ncol(m$X)
  if (!is.null(eta)) {
    m$X <- cbind(m$X, 0)
    m$X[1, ] <- c(rep(0, p), eta)
    m$theta <- append(m$theta, 1, after = p)
  }
  if (!is.null(zeta)) {
    m$Z <- cbind(m$Z, 0)
    m$Z[1, ] <- c(rep(0, ncol(m$Z) - 1), zeta)
    m$theta <- c(m$theta, 1)
  }
  m
}

# The condition raised by expr, or NULL.
caught_condition <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = function(e) e)
}

# Bad shapes for the log-likelihood and the score, in the order in which the
# checks are made: each row also breaks every later check, so it shows which
# check comes first.
model_failure_cases <- function() {
  ones <- function(n, k) matrix(1, n, k)
  list(
    list(label = "X without columns",
         theta = c(0, 0), y = rep(0.5, 5), X = ones(5, 0), Z = ones(4, 3),
         message = "Col::subvec(): indices out of bounds or incorrectly used",
         class = "std::out_of_range"),
    list(label = "X with more columns than theta",
         theta = c(0, 0), y = rep(0.5, 4), X = ones(5, 3), Z = ones(4, 3),
         message = "Col::subvec(): indices out of bounds or incorrectly used",
         class = "std::out_of_range"),
    list(label = "no dispersion coefficient left",
         theta = c(0, 0), y = rep(0.5, 4), X = ones(5, 2), Z = ones(4, 3),
         message = "Col::subvec(): indices out of bounds or incorrectly used",
         class = "std::out_of_range"),
    list(label = "Z with the wrong number of columns",
         theta = c(0, 0), y = rep(0.5, 5), X = ones(5, 1), Z = ones(5, 2),
         message = "matrix multiplication: incompatible matrix dimensions: 5x2 and 1x1",
         class = "std::logic_error"),
    list(label = "Z columns checked before the length of y",
         theta = c(0, 0, 0), y = rep(0.5, 4), X = ones(5, 1), Z = ones(3, 3),
         message = "matrix multiplication: incompatible matrix dimensions: 3x3 and 2x1",
         class = "std::logic_error"),
    list(label = "y shorter than X",
         theta = c(0, 0, 0), y = rep(0.5, 4), X = ones(5, 2), Z = ones(5, 1),
         message = "subtraction: incompatible matrix dimensions: 4x1 and 5x1",
         class = "std::logic_error"),
    list(label = "length of y checked before the rows of Z",
         theta = c(0, 0, 0), y = rep(0.5, 4), X = ones(5, 2), Z = ones(3, 1),
         message = "subtraction: incompatible matrix dimensions: 4x1 and 5x1",
         class = "std::logic_error"),
    list(label = "empty y against non-empty X",
         theta = c(0, 0), y = numeric(0), X = ones(2, 1), Z = ones(2, 1),
         message = "subtraction: incompatible matrix dimensions: 0x1 and 2x1",
         class = "std::logic_error"),
    list(label = "Z with fewer rows than X",
         theta = c(0, 0), y = rep(0.5, 5), X = ones(5, 1), Z = ones(4, 1),
         message = "element-wise division: incompatible matrix dimensions: 5x1 and 4x1",
         class = "std::logic_error"),
    list(label = "Z with more rows than X",
         theta = c(0, 0), y = rep(0.5, 2), X = ones(2, 1), Z = ones(3, 1),
         message = "element-wise division: incompatible matrix dimensions: 2x1 and 3x1",
         class = "std::logic_error")
  )
}

expect_model_failure <- function(routine, case) {
  cond <- caught_condition(routine(case$theta, case$y, case$X, case$Z))
  expect_false(is.null(cond), label = paste(case$label, "fails"))
  if (is.null(cond)) return(invisible())
  expect_identical(conditionMessage(cond), case$message, label = case$label)
  expect_identical(class(cond), c(case$class, "C++Error", "error", "condition"),
                   label = case$label)
}
