# Simplex mixed fits that say whether to believe them: the maximum reached
# from any start, singular and degenerate fits flagged, settings and inputs
# refused with a message, and exact rescaling of covariates.

checks_data <- local({
  set.seed(23)
  d <- data.frame(id = factor(rep(seq_len(12), each = 5)), x = runif(60), z = runif(60))
  d$y <- rsimplex(60, plogis(-0.4 + d$x + rnorm(12, sd = 0.7)[d$id]),
                  exp(0.3 - 0.5 * d$z))
  d
})

# all warnings of an expression, and its value
collect_warnings <- function(expr) {
  found <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    found <<- c(found, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = found)
}

test_that("fits from every start, including all variance parameters at zero, reach the default maximum", {
  cases <- list(
    list(formula = y ~ x + (1 | id) | z, starts = list(list(theta = 0), list(theta = 3),
                                                       list(theta = 0, mean = c(1, -1)))),
    list(formula = y ~ x + (1 + x | id) | z, starts = list(list(theta = c(0, 0, 0)),
                                                           list(theta = c(0, 0.5, 0)),
                                                           list(theta = c(2, 0, 2))))
  )
  no_random <- simplex_reg(y ~ x | z, data = checks_data)$loglik
  for (case in cases) {
    reference <- suppressWarnings(simplex_mixed(case$formula, data = checks_data))
    # the maximum lies well inside: far above the fit without random effects
    expect_gt(reference$loglik, no_random + 1)
    for (st in case$starts) {
      label <- paste(deparse(case$formula), deparse(st))
      fit <- suppressWarnings(simplex_mixed(case$formula, data = checks_data, start = st))
      expect_true(fit$converged, label = label)
      expect_equal(fit$loglik, reference$loglik, tolerance = 1e-7, label = label)
      expect_equal(VarCorr(fit)[[1L]], VarCorr(reference)[[1L]], tolerance = 1e-4,
                   ignore_attr = TRUE, label = label)
    }
  }
})

test_that("a zero standard deviation is kept only where the likelihood does not rise off it", {
  # the deviance near zero, by the objective itself, is no lower than at zero
  set.seed(5)
  d <- data.frame(id = gl(10, 6), x = runif(60))
  d$y <- rsimplex(60, plogis(0.2 + d$x), 1)
  fit <- suppressWarnings(simplex_mixed(y ~ x + (1 | id), data = d))
  expect_identical(unname(fit$theta), 0)
  reg <- simplex_reg(y ~ x, data = d)
  expect_equal(fit$loglik, reg$loglik, tolerance = 1e-8)
  # the profile in the sd, maximised over the other parameters, falls off 0
  deviance_at <- mixed_objective_of(fit)
  for (sd in c(0.01, 0.1, 0.5)) {
    prof <- optim(unname(fit$par[1:3]), function(b) as.numeric(deviance_at(c(b, sd), FALSE)),
                  method = "BFGS")
    expect_lte(-0.5 * prof$value, fit$loglik + 1e-8)
  }
})

test_that("singular random-effect covariances are flagged, with lme4's criterion", {
  skip_if_not_installed("nlme")
  g <- transform(nlme::Gasoline, y = yield / 100, ep = (endpoint - 300) / 100)
  res <- collect_warnings(simplex_mixed(y ~ ep + (1 + ep | Sample), data = g))
  fit <- res$value
  expect_true(any(grepl("boundary \\(singular\\) fit", res$warnings)))
  expect_true(fit$singular)
  expect_true(is_singular(fit))
  expect_identical(attr(is_singular(fit), "terms"), "Sample")
  expect_true(any(grepl("singular", capture.output(summary(fit)))))
  # correlation at -1: the Cholesky factor's second diagonal entry vanishes
  expect_equal(abs(attr(VarCorr(fit)$Sample, "correlation")[2, 1]), 1, tolerance = 1e-3)
  if (requireNamespace("lme4", quietly = TRUE)) expect_true(lme4::isSingular(fit))
  # a fit well inside is not singular and says nothing
  res <- collect_warnings(simplex_mixed(y ~ x + (1 | id) | z, data = checks_data))
  expect_false(res$value$singular)
  expect_false(is_singular(res$value))
  expect_false(any(grepl("singular", res$warnings)))
  # the criterion on Cholesky factors chosen by hand: sd, correlation, tolerance
  design <- cbind(`(Intercept)` = 1, x = seq(0, 2, length.out = 6))
  term <- list(list(group = "g", design = design))
  cases <- list(list(theta = c(0.5, 0.2, 0.4), singular = FALSE),
                list(theta = c(0.5, 0.2, 0), singular = TRUE),       # correlation 1
                list(theta = c(0.5, -0.2, 1e-6), singular = TRUE),   # correlation near -1
                list(theta = c(0, 0, 0.3), singular = TRUE),         # intercept sd 0
                list(theta = c(0.5, 0, 3e-5), singular = TRUE),      # slope reaches 6e-5
                list(theta = c(0.5, 0, 1e-3), singular = FALSE))
  for (case in cases)
    expect_identical(unname(singular_terms(term, case$theta, 1e-4)), case$singular,
                     label = paste(case$theta, collapse = ", "))
})

test_that("degenerate fits say so in the warning and the summary, without NaN warnings", {
  skip_if_not_installed("flexmix")
  data("betablocker", package = "flexmix", envir = environment())
  bb <- transform(betablocker, y = Deaths / Total)
  res <- collect_warnings(simplex_mixed(y ~ Treatment + (1 + Treatment | Center), data = bb))
  expect_true(any(grepl("degenerate fit: the dispersion runs to an extreme", res$warnings)))
  expect_false(any(grepl("NaN", res$warnings)))
  out <- collect_warnings(capture.output(summary(res$value)))
  expect_false(any(grepl("NaN", out$warnings)))
  expect_true(any(grepl("degenerate fit", out$value)))
  expect_length(out$warnings, 0L)
})

test_that("control settings are checked and a plain list works as the constructor's result", {
  expect_error(simplex_mixed_control(foo = 1), "unknown control setting: 'foo'")
  expect_error(simplex_mixed_control(iter.max = 0), "'iter.max' must be a single whole number")
  expect_error(simplex_mixed_control(singular_tol = 2), "'singular_tol' must be")
  expect_error(simplex_mixed_control(check_boundary = NA), "'check_boundary' must be TRUE or FALSE")
  expect_error(simplex_mixed(y ~ x + (1 | id), data = checks_data, control = "x"),
               "'control' must be a list of settings or come from simplex_mixed_control\\(\\)")
  expect_error(simplex_mixed(y ~ x + (1 | id), data = checks_data, control = list(1)),
               "control settings must be named")
  expect_error(simplex_mixed(y ~ x + (1 | id), data = checks_data, control = list(maxit = 5)),
               "unknown control setting: 'maxit'")
  a <- simplex_mixed(y ~ x + (1 | id), data = checks_data, control = list(rel.tol = 1e-9))
  b <- simplex_mixed(y ~ x + (1 | id), data = checks_data,
                     control = simplex_mixed_control(rel.tol = 1e-9))
  expect_identical(a$par, b$par)
})

test_that("inputs a mixed fit cannot use stop with a message naming the problem", {
  d <- checks_data
  expect_error(simplex_mixed(y ~ x + (1 | id) | (1 | id), data = d),
               "random effects in the dispersion submodel")
  expect_error(simplex_mixed(y ~ x + (1 | id) | z + (1 | id), data = d),
               "random effects in the dispersion submodel")
  expect_error(simplex_mixed(y ~ x + (1 | id), data = transform(d, y = 0.3)),
               "every response is the same value")
  expect_error(simplex_mixed(y ~ x + (1 | id), data = d, table = "milk"),
               "needs the data in memory")
  expect_error(simplex_mixed(y ~ x + (1 | id), data = d, foo = 1),
               "unknown argument to simplex_mixed\\(\\): foo")
  cl <- structure(list(), class = c("SOCKcluster", "cluster"))
  expect_error(simplex_mixed(y ~ x + (1 | id), data = cl), "needs the data in memory.*SOCKcluster")
  skip_if_not_installed("RSQLite")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  expect_error(simplex_mixed(y ~ x + (1 | id), data = con, table = "milk"),
               "needs the data in memory")
})

test_that("a scalar slope by quadrature with weights equals replicated rows", {
  d <- checks_data
  d$w <- rep(c(1, 2, 3), 20)
  fit_w <- simplex_mixed(y ~ x + (0 + x | id), data = d, nAGQ = 50, weights = w)
  rep_rows <- d[rep(seq_len(nrow(d)), d$w), ]
  fit_r <- simplex_mixed(y ~ x + (0 + x | id), data = rep_rows, nAGQ = 50)
  expect_equal(fit_w$loglik, fit_r$loglik, tolerance = 1e-8)
  expect_equal(fit_w$par, fit_r$par, tolerance = 1e-5)
})

test_that("covariates at 1e-8 and 1e8 give the fit of unscaled ones with coefficients transformed", {
  base <- simplex_mixed(y ~ x + (1 + x | id) | z, data = checks_data)
  for (k in c(1e-8, 1e8)) {
    d <- transform(checks_data, xs = x * k, zs = z * k)
    fit <- simplex_mixed(y ~ xs + (1 + xs | id) | zs, data = d)
    expect_true(fit$converged)
    expect_equal(fit$loglik, base$loglik, tolerance = 1e-8)
    # beta_x / k; the Cholesky row of the slope divided by k
    expect_equal(unname(fit$par), unname(base$par) / c(1, k, 1, k, 1, k, k), tolerance = 1e-5)
    se <- sqrt(diag(vcov(fit)))
    expect_equal(unname(se), unname(sqrt(diag(vcov(base)))) / c(1, k, 1, k), tolerance = 1e-4)
    expect_equal(ranef(fit)$id$xs * k, ranef(base)$id$x, tolerance = 1e-5)
  }
  # a scalar random slope by quadrature
  base <- simplex_mixed(y ~ x + (0 + x | id), data = checks_data, nAGQ = 9)
  fit <- simplex_mixed(y ~ xs + (0 + xs | id), data = transform(checks_data, xs = x * 1e8),
                       nAGQ = 9)
  expect_equal(fit$loglik, base$loglik, tolerance = 1e-8)
  expect_equal(unname(fit$theta) * 1e8, unname(base$theta), tolerance = 1e-5)
})

test_that("the block-by-block Laplace curvature equals the sparse factorisation", {
  skip_if_not_installed("Matrix")
  set.seed(31)
  d <- data.frame(id = gl(15, 6), x = runif(90), z = runif(90), w = rep(1:3, 30))
  d$y <- rsimplex(90, plogis(-0.3 + d$x + rnorm(15, sd = 0.6)[d$id] +
                               rnorm(15, sd = 0.4)[d$id] * d$x), exp(0.2 - 0.4 * d$z))
  d$x2 <- d$x^2
  for (form in list(y ~ x + (1 + x | id) | z, y ~ x + (1 + x + x2 | id))) {
    fit <- suppressWarnings(simplex_mixed(form, data = d, weights = w))
    block <- laplace_problem(fit$y, fit$x$mean, fit$x$dispersion, fit$random, fit$weights,
                             fit$offset, fit$link$mean, fit$link$dispersion)
    expect_true(block$blocks)
    sparse <- block
    sparse$blocks <- FALSE
    set.seed(2)
    par <- unname(fit$par) + runif(length(fit$par), -0.1, 0.1)
    s1 <- new.env()
    s2 <- new.env()
    a <- laplace_deviance(par, block, s1)
    b <- laplace_deviance(par, sparse, s2)
    expect_equal(as.numeric(a), as.numeric(b), tolerance = 1e-10)
    expect_equal(attr(a, "gradient"), attr(b, "gradient"), tolerance = 1e-8)
    m1 <- laplace_modes(block, par, s1, fit$random)
    m2 <- laplace_modes(sparse, par, s2, fit$random)
    expect_equal(m1$ranef, m2$ranef, tolerance = 1e-8)
  }
})

test_that("a time limit set by setTimeLimit() stops a mixed fit", {
  set.seed(8)
  n <- 4e4
  d <- data.frame(id = gl(400, n / 400), x = runif(n))
  d$y <- rsimplex(n, plogis(d$x + rnorm(400, sd = 0.5)[d$id]), 1)
  on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
  for (form in list(y ~ x + (1 | id), y ~ x + (1 + x | id))) {
    expect_error({
      setTimeLimit(elapsed = 0.3, transient = TRUE)
      simplex_mixed(form, data = d)
    }, "time limit")
    setTimeLimit(elapsed = Inf)
  }
})

test_that("the workhorse ignores levels of a grouping factor that have no rows", {
  d <- checks_data
  X <- model.matrix(~ x, d)
  Z <- model.matrix(~ z, d)
  for (design in list(matrix(1, 60, 1, dimnames = list(NULL, "(Intercept)")), X)) {
    used <- list(list(group = "id", factor = d$id, design = design))
    padded <- list(list(group = "id", factor = factor(d$id, levels = c("0", levels(d$id))),
                        design = design))
    a <- simplex_mixed_fit(X, d$y, Z, used)
    b <- simplex_mixed_fit(X, d$y, Z, padded)
    expect_equal(b$loglik, a$loglik, tolerance = 1e-10)
    expect_equal(b$par, a$par, tolerance = 1e-8)
  }
})
