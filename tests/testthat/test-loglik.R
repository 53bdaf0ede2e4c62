one <- matrix(1, 1, 1)

test_that("loglik_simplex gives the values of hand-worked models", {
  at_half <- 3 * log(2) - 0.5 * log(2 * pi)
  at_quarter <- -0.5 * (log(2 * pi) + 3 * log(3 / 16) + 16 / 3)
  cases <- list(
    list(label = "y 0.5 at mu 0.5, sigma2 1", theta = c(0, 0), y = 0.5, X = one, Z = one,
         expected = at_half),
    list(label = "sigma2 e lowers it by one half", theta = c(0, 1), y = 0.5, X = one, Z = one,
         expected = at_half - 0.5),
    list(label = "y 0.25 at mu 0.5", theta = c(0, 0), y = 0.25, X = one, Z = one,
         expected = at_quarter),
    list(label = "two observations", theta = c(0, 0, 0), y = c(0.25, 0.5),
         X = cbind(1, c(0, 1)), Z = matrix(1, 2, 1), expected = at_quarter + at_half)
  )
  for (case in cases) {
    # The closed forms round differently from the routine's own grouping.
    expect_equal(loglik_simplex(case$theta, case$y, case$X, case$Z), case$expected,
                 tolerance = 1e-14, label = case$label)
  }
})

test_that("loglik_simplex agrees bit for bit with the formula on random models", {
  set.seed(302)
  # n = p = 2, 3, 4 gives square designs, which the product handles apart.
  sizes <- rbind(c(1, 1, 1), c(2, 2, 1), c(3, 3, 3), c(4, 4, 2), c(7, 5, 5),
                 c(50, 3, 2), c(333, 1, 4), c(1000, 5, 3), c(4097, 2, 2),
                 # several row blocks, with a short last one and odd n
                 c(16385, 2, 2), c(40001, 3, 2))
  for (k in seq_len(nrow(sizes))) {
    for (rep in if (sizes[k, 1] > 5000) 1 else 1:5) {
      m <- random_simplex_model(sizes[k, 1], sizes[k, 2], sizes[k, 3])
      expect_bitwise(loglik_simplex(m$theta, m$y, m$X, m$Z),
                     model_ref_loglik(m$theta, m$y, m$X, m$Z),
                     label = paste("n, p, q =", toString(sizes[k, ])))
    }
  }
})

test_that("loglik_simplex sums odd and even positions apart", {
  # One term near 1e17 among moderate ones: the last bits tell the orders of
  # summation apart.
  y <- c(0.5, rep(c(0.02, 0.3), length.out = 20))
  eta <- c(3, rep(0, 20))
  zeta <- c(-33, rep(c(-1, 2), length.out = 20))
  X <- cbind(1, eta)
  Z <- cbind(1, zeta)
  theta <- c(0, 1, 0, 1)
  terms <- (3 * log((1 - y) * y) + log(exp(zeta) * 6.283185307179586)) +
    model_ref_deviance(y, 1 / (exp(-eta) + 1)) / exp(zeta)
  pairwise <- -0.5 * model_ref_pairwise_sum(terms)
  expect_false(identical(pairwise, -0.5 * Reduce(`+`, terms, 0)))
  expect_false(identical(pairwise, -0.5 * sum(terms)))
  expect_bitwise(loglik_simplex(theta, y, X, Z), pairwise)
})

test_that("loglik_simplex returns -1e15 in place of a value that is not finite", {
  set.seed(303)
  base <- random_simplex_model(6, 2, 2)
  edit <- function(y = base$y, eta = NULL, zeta = NULL) {
    model_with_predictors(replace(base, "y", list(y)), eta, zeta)
  }
  cases <- list(
    list(label = "a response at 0", m = edit(y = replace(base$y, 2, 0))),
    list(label = "a response at 1", m = edit(y = replace(base$y, 3, 1))),
    list(label = "a response above 1", m = edit(y = replace(base$y, 4, 1.5))),
    list(label = "a negative response", m = edit(y = replace(base$y, 5, -0.2))),
    list(label = "a NaN response", m = edit(y = replace(base$y, 6, NaN))),
    list(label = "eta of 36.8, past 53 ln 2, so mu is 1", m = edit(eta = 36.8)),
    list(label = "eta of 40", m = edit(eta = 40)),
    list(label = "eta below -709.78, so mu is 0", m = edit(eta = -709.8)),
    list(label = "zeta above 709.78, so sigma2 is Inf", m = edit(zeta = 709.8)),
    list(label = "zeta of 709.7, so 2 pi sigma2 overflows", m = edit(zeta = 709.7)),
    list(label = "zeta below -745, so sigma2 is 0", m = edit(zeta = -746)),
    list(label = "NaN in theta", m = within(base, theta[1] <- NaN)),
    list(label = "finite terms whose sum overflows",
         m = list(theta = c(-300, -109.2), y = c(0.5, 0.5),
                  X = matrix(1, 2, 1), Z = matrix(1, 2, 1)))
  )
  for (case in cases) {
    m <- case$m
    expect_identical(loglik_simplex(m$theta, m$y, m$X, m$Z), -1e15, label = case$label)
    expect_identical(model_ref_loglik(m$theta, m$y, m$X, m$Z), -1e15, label = case$label)
  }
  # Finite values stay, however large, and so do predictors just short of
  # the limits above.
  finite <- list(
    list(theta = c(-300, -109.2), y = 0.5, X = one, Z = one),
    list(theta = c(0, 0), y = 1 - 1e-12, X = matrix(36), Z = one),
    list(theta = c(0, 0), y = 1e-100, X = matrix(-230), Z = one),
    list(theta = c(0, 0), y = 0.5, X = one, Z = matrix(708))
  )
  for (m in finite) {
    ll <- loglik_simplex(m$theta, m$y, m$X, m$Z)
    expect_true(is.finite(ll) && ll != -1e15)
    expect_bitwise(ll, model_ref_loglik(m$theta, m$y, m$X, m$Z))
  }
})

test_that("loglik_simplex of empty data is -0", {
  for (pq in list(c(1, 1), c(3, 2))) {
    ll <- loglik_simplex(numeric(sum(pq)), numeric(0), matrix(0, 0, pq[1]), matrix(0, 0, pq[2]))
    expect_bitwise(ll, -0)
  }
})

test_that("loglik_simplex reports bad shapes in order, with their messages and classes", {
  for (case in model_failure_cases()) expect_model_failure(loglik_simplex, case)
})
