one <- matrix(1, 1, 1)

test_that("score_simplex gives the values of hand-worked models", {
  expect_bitwise(score_simplex(c(0, 0), 0.5, one, one), matrix(c(0, -0.5)))
  cases <- list(
    list(label = "y 0.25 at mu 0.5", theta = c(0, 0), y = 0.25, X = one, Z = one,
         expected = c(-16 / 3, 13 / 6)),
    list(label = "two observations", theta = c(0, 0, 0), y = c(0.25, 0.5),
         X = cbind(1, c(0, 1)), Z = matrix(1, 2, 1), expected = c(-16 / 3, 0, 5 / 3))
  )
  for (case in cases) {
    # 16/3 and 13/6 are not doubles; the routine rounds them its own way.
    expect_equal(score_simplex(case$theta, case$y, case$X, case$Z),
                 matrix(case$expected), tolerance = 1e-15, label = case$label)
  }
})

test_that("score_simplex agrees bit for bit with the formula on random models", {
  set.seed(304)
  # n = p = 2, 3, 4 gives square designs, which the product handles apart.
  sizes <- rbind(c(1, 1, 1), c(2, 2, 1), c(3, 3, 3), c(4, 4, 2), c(4, 1, 4),
                 c(7, 5, 5), c(50, 3, 2), c(333, 1, 4), c(1000, 5, 3), c(4097, 2, 2),
                 # several row blocks, with a short last one and odd n
                 c(16385, 2, 2), c(40001, 3, 2))
  for (k in seq_len(nrow(sizes))) {
    for (rep in if (sizes[k, 1] > 5000) 1 else 1:5) {
      m <- random_simplex_model(sizes[k, 1], sizes[k, 2], sizes[k, 3])
      expect_bitwise(score_simplex(m$theta, m$y, m$X, m$Z),
                     model_ref_score(m$theta, m$y, m$X, m$Z),
                     label = paste("n, p, q =", toString(sizes[k, ])))
    }
  }
})

test_that("score_simplex lets IEEE arithmetic run at the edges", {
  set.seed(305)
  base <- random_simplex_model(6, 2, 2)
  edit <- function(y = base$y, eta = NULL, zeta = NULL) {
    model_with_predictors(replace(base, "y", list(y)), eta, zeta)
  }
  all_nan <- function(s) all(is.nan(s))
  none_finite <- function(s) !any(is.finite(s))
  some_finite <- function(s) any(is.finite(s))
  cases <- list(
    list(label = "a response at 0", m = edit(y = replace(base$y, 2, 0)), shape = none_finite),
    list(label = "a response at 1", m = edit(y = replace(base$y, 3, 1)), shape = none_finite),
    list(label = "a response above 1", m = edit(y = replace(base$y, 4, 1.5)), shape = some_finite),
    list(label = "a NaN response", m = edit(y = replace(base$y, 6, NaN)), shape = all_nan),
    list(label = "eta of 36.8, so mu is 1", m = edit(eta = 36.8), shape = some_finite),
    list(label = "eta above 709.78, so e is Inf", m = edit(eta = 709.8), shape = all_nan),
    list(label = "eta below -745, so e, mu and g are 0", m = edit(eta = -746),
         shape = none_finite),
    list(label = "zeta above 709.78, so sigma2 is Inf", m = edit(zeta = 709.8),
         shape = some_finite),
    list(label = "zeta below -745, so sigma2 is 0", m = edit(zeta = -746), shape = none_finite),
    list(label = "Inf in theta", m = within(base, theta[4] <- Inf), shape = none_finite)
  )
  for (case in cases) {
    m <- case$m
    s <- score_simplex(m$theta, m$y, m$X, m$Z)
    expect_bitwise(s, model_ref_score(m$theta, m$y, m$X, m$Z), label = case$label)
    expect_true(case$shape(s), label = case$label)
  }
})

test_that("score_simplex of empty data is a column of zeros", {
  for (pq in list(c(1, 1), c(3, 2))) {
    s <- score_simplex(numeric(sum(pq)), numeric(0), matrix(0, 0, pq[1]), matrix(0, 0, pq[2]))
    expect_bitwise(s, matrix(0, sum(pq), 1))
  }
})

test_that("score_simplex reports bad shapes in order, with their messages and classes", {
  for (case in model_failure_cases()) expect_model_failure(score_simplex, case)
})

central_difference <- function(f, theta, h = 1e-5) {
  vapply(seq_along(theta), function(j) {
    step <- h * max(1, abs(theta[j]))
    up <- replace(theta, j, theta[j] + step)
    down <- replace(theta, j, theta[j] - step)
    (f(up) - f(down)) / (up[j] - down[j])
  }, numeric(1))
}

test_that("score_simplex is the gradient of loglik_simplex", {
  set.seed(306)
  for (n in c(1, 2, 10, 100, 1000, 10000)) {
    for (rep in 1:3) {
      p <- sample(5, 1)
      q <- sample(5, 1)
      m <- random_simplex_model(n, p, q)
      loglik <- function(theta) loglik_simplex(theta, m$y, m$X, m$Z)
      score <- drop(score_simplex(m$theta, m$y, m$X, m$Z))
      numeric_score <- central_difference(loglik, m$theta)
      # Each block on its own scale, so that neither hides the other.
      for (block in list(seq_len(p), p + seq_len(q))) {
        rel_error <- max(abs(numeric_score[block] - score[block])) / max(abs(score[block]))
        expect_lt(rel_error, 1e-6, label = sprintf("n %d, p %d, q %d", n, p, q))
      }
    }
  }
})

test_that("score_simplex vanishes at the maximum of the log-likelihood", {
  set.seed(307)
  m <- random_simplex_model(400, 3, 2)
  loglik <- function(theta) loglik_simplex(theta, m$y, m$X, m$Z)
  score <- function(theta) drop(score_simplex(theta, m$y, m$X, m$Z))
  fit <- stats::optim(numeric(5), function(t) -loglik(t), function(t) -score(t),
                      method = "BFGS", control = list(reltol = 1e-14, maxit = 1000))
  theta_hat <- fit$par
  # A few Newton steps with a Hessian from differences of the score.
  for (step in 1:3) {
    hessian <- sapply(seq_along(theta_hat), function(j) {
      h <- replace(numeric(5), j, 1e-5)
      (score(theta_hat + h) - score(theta_hat - h)) / 2e-5
    })
    theta_hat <- theta_hat - solve(hessian, score(theta_hat))
  }
  expect_lt(max(abs(score(theta_hat))), 1e-8 * max(abs(score(numeric(5)))))
  # The zero of the score is the maximum: every nearby point is lower.
  directions <- rbind(diag(5), -diag(5), matrix(rnorm(50), 10))
  nearby <- apply(directions, 1, function(d) loglik(theta_hat + 1e-3 * d))
  expect_true(all(nearby < loglik(theta_hat)))
})
