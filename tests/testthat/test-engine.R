# The fitting engine: links, weights, offsets, the two computation paths,
# rescaling, and fits on hard data.

engine_data <- local({
  set.seed(42)
  n <- 150
  d <- data.frame(x = rnorm(n), u = runif(n), g = gl(3, 50), z = runif(n))
  d$y <- rsimplex(n, plogis(-0.3 + 0.6 * d$x + 0.4 * (d$g == "2")), exp(0.4 - 0.8 * d$z))
  d
})
engine_X <- model.matrix(~ x + g, engine_data)
engine_Z <- model.matrix(~ z, engine_data)

test_that("the general path reproduces the compiled fast path on the default model", {
  fast <- simplex_model_description()
  general <- fast
  general$fast <- FALSE
  y <- engine_data$y
  set.seed(3)
  for (k in 1:3) {
    th <- c(rnorm(ncol(engine_X), sd = 0.5), rnorm(ncol(engine_Z), sd = 0.5))
    expect_equal(simplex_loglik(th, y, engine_X, engine_Z, general),
                 loglik_simplex(th, y, engine_X, engine_Z), tolerance = 1e-12)
    d_general <- simplex_derivatives(th, y, engine_X, engine_Z, general)
    expect_equal(simplex_score(th, y, engine_X, engine_Z, general, deriv = d_general),
                 drop(score_simplex(th, y, engine_X, engine_Z)), tolerance = 1e-12)
    # the fast path's logit and log forms against the general path's link
    # objects
    d_fast <- simplex_derivatives(th, y, engine_X, engine_Z, fast)
    expect_equal(simplex_information(d_general, engine_X, engine_Z),
                 simplex_information(d_fast, engine_X, engine_Z), tolerance = 1e-12)
    # the information of the general path against central differences of the
    # compiled score
    num_info <- -t(central_differences(function(t) drop(score_simplex(t, y, engine_X, engine_Z)),
                                       th, relative = TRUE))
    expect_equal(unname(simplex_information(d_general, engine_X, engine_Z)), num_info,
                 tolerance = 1e-6)
  }
})

test_that("every link's score and information match numerical derivatives of its log-likelihood", {
  links <- expand.grid(mean = c("logit", "probit", "cloglog", "cauchit", "loglog"),
                       dispersion = c("log", "sqrt", "identity"), stringsAsFactors = FALSE)
  y <- engine_data$y
  w <- rep(c(1, 2, 0.5), 50)
  for (k in seq_len(nrow(links))) {
    desc <- simplex_model_description(links$mean[k], links$dispersion[k], weights = w,
                               offset = list(mean = 0.1 * engine_data$u, dispersion = NULL))
    # a point where sigma2 > 0 under every dispersion link
    th <- c(-0.2, 0.3, 0.1, -0.1, if (links$dispersion[k] == "log") c(0.2, -0.3) else c(1.2, -0.3))
    f <- function(t) simplex_loglik(t, y, engine_X, engine_Z, desc)
    label <- paste(links$mean[k], links$dispersion[k])
    deriv <- simplex_derivatives(th, y, engine_X, engine_Z, desc)
    score <- simplex_score(th, y, engine_X, engine_Z, desc, deriv = deriv)
    expect_equal(unname(score), central_differences(f, th, relative = TRUE), tolerance = 1e-6,
                 label = label)
    num_info <- -t(central_differences(function(t) simplex_score(t, y, engine_X, engine_Z, desc),
                                       th, relative = TRUE))
    expect_equal(unname(simplex_information(deriv, engine_X, engine_Z, w)), num_info,
                 tolerance = 1e-6, label = label)
  }
})

test_that("the blocked derivative pass gives the score, information and score outer products", {
  y <- engine_data$y
  w <- rep(c(1, 2, 0.5), 50)
  th <- c(-0.2, 0.3, 0.1, -0.1, 0.2, -0.3)
  cases <- list(
    list(desc = simplex_model_description(), weights = NULL, label = "logit/log"),
    list(desc = simplex_model_description("probit", "sqrt", weights = w,
                                          offset = list(mean = 0.1 * engine_data$u)),
         weights = w, label = "probit/sqrt, weights, offset"))
  for (cs in cases) {
    wt <- if (is.null(cs$weights)) rep(1, length(y)) else cs$weights
    th_k <- if (cs$label == "logit/log") th else replace(th, 5, 1.2)
    d <- simplex_derivatives(th_k, y, engine_X, engine_Z, cs$desc)
    scores <- cbind(engine_X * d$score_eta, engine_Z * d$score_zeta)
    for (block in c(150L, 64L, 7L)) {
      pass <- simplex_score_information(th_k, y, engine_X, engine_Z, cs$desc, outer = TRUE,
                                        block = block)
      label <- paste(cs$label, "block", block)
      expect_equal(pass$score, unname(colSums(scores * wt)), tolerance = 1e-12, label = label)
      expect_equal(unname(pass$information),
                   unname(simplex_information(d, engine_X, engine_Z, cs$weights)),
                   tolerance = 1e-12, label = label)
      expect_equal(unname(pass$outer), unname(crossprod(scores, scores * wt)),
                   tolerance = 1e-12, label = label)
    }
  }
})

test_that("a user's make.link object fits like the named link", {
  named <- simplex_reg(y ~ x | z, data = engine_data, link = "probit")
  user <- simplex_reg(y ~ x | z, data = engine_data, link = stats::make.link("probit"))
  expect_equal(coef(user), coef(named), tolerance = 1e-6)
  expect_equal(user$loglik, named$loglik, tolerance = 1e-10)
})

test_that("integer weights give the fit of the data with rows replicated", {
  d <- engine_data
  d$w <- rep(c(1, 3, 0, 2), length.out = nrow(d))
  rep_rows <- d[rep(seq_len(nrow(d)), d$w), ]
  for (lk in c("logit", "cloglog")) {
    weighted <- simplex_reg(y ~ x + g | z, data = d, weights = w, link = lk)
    replicated <- simplex_reg(y ~ x + g | z, data = rep_rows, link = lk)
    expect_equal(coef(weighted), coef(replicated), tolerance = 1e-7, label = lk)
    expect_equal(weighted$loglik, replicated$loglik, tolerance = 1e-10, label = lk)
    expect_equal(sqrt(diag(vcov(weighted))), sqrt(diag(vcov(replicated))), tolerance = 1e-6,
                 label = lk)
    expect_identical(weighted$nobs, sum(d$w > 0))
  }
  # zero-weight rows keep their fitted values
  expect_length(fitted(weighted), nrow(d))
  expect_false(anyNA(fitted(weighted)))
})

test_that("zero weights fit like dropping the rows; bad weights are refused", {
  d <- engine_data
  w <- rep(c(1, 0), length.out = nrow(d))
  dropped <- simplex_reg_fit(engine_X[w > 0, ], d$y[w > 0], engine_Z[w > 0, ])
  zeroed <- simplex_reg_fit(engine_X, d$y, engine_Z, weights = w)
  expect_equal(zeroed$par, dropped$par, tolerance = 1e-8)
  expect_equal(zeroed$loglik, dropped$loglik, tolerance = 1e-12)
  finite <- "'weights' must be finite and non-negative"
  one_each <- "'weights' must be a numeric vector with one value per observation \\(150\\)"
  bad <- list(list(-w, finite), list(replace(w, 3, NA), finite), list(replace(w, 4, Inf), finite),
              list(w[-1], one_each), list("a", one_each))
  for (b in bad)
    expect_error(simplex_reg_fit(engine_X, d$y, engine_Z, weights = b[[1]]), b[[2]],
                 label = toString(head(b[[1]])))
})

test_that("a plain offset vector is the mean offset; malformed offsets are refused", {
  d <- engine_data
  o <- 0.1 * d$u
  as_vector <- simplex_reg_fit(engine_X, d$y, engine_Z, offset = o)
  as_list <- simplex_reg_fit(engine_X, d$y, engine_Z, offset = list(mean = o))
  expect_identical(as_vector$par, as_list$par)
  expect_identical(as_vector$offset, list(mean = o, dispersion = NULL))
  mean_msg <- "the mean offset must be a finite numeric vector with one value per observation"
  bad <- list(list(o[-1], mean_msg), list("a", mean_msg), list(replace(o, 2, NA), mean_msg),
              list(list(dispersion = o[-1]),
                   "the dispersion offset must be a finite numeric vector"),
              list(list(mean = o, scale = o), "'offset' must be a vector or list\\(mean = , dispersion = \\)"),
              list(list(o), "'offset' must be a vector or list\\(mean = , dispersion = \\)"))
  for (b in bad)
    expect_error(simplex_reg_fit(engine_X, d$y, engine_Z, offset = b[[1]]), b[[2]],
                 label = b[[2]])
})

test_that("an offset fits like the model with that coefficient fixed", {
  d <- engine_data
  fixed <- 0.7
  with_offset <- simplex_reg(y ~ g + offset(fixed * x) | z, data = d)
  via_argument <- simplex_reg(y ~ g | z, data = d, offset = fixed * x)
  expect_equal(coef(via_argument), coef(with_offset), tolerance = 1e-10)
  # the full model's log-likelihood at the offset fit's estimate, with the x
  # coefficient set to the fixed value, is the offset fit's log-likelihood,
  # and no other free coefficient can raise it
  b <- coef(with_offset, model = "mean")
  theta_full <- unname(c(b[1], fixed, b[-1], coef(with_offset, model = "dispersion")))
  expect_equal(loglik_simplex(theta_full, d$y, engine_X, engine_Z), with_offset$loglik,
               tolerance = 1e-12)
  s <- drop(score_simplex(theta_full, d$y, engine_X, engine_Z))
  expect_lt(max(abs(s[-2])), 1e-5)
  expect_gt(abs(s[2]), 1e-3)
  # an offset in the dispersion part
  disp_offset <- simplex_reg(y ~ x + g | offset(-0.8 * z), data = d)
  expect_equal(disp_offset$loglik, loglik_simplex(
    unname(c(coef(disp_offset, "mean"), coef(disp_offset, "dispersion"), -0.8)),
    d$y, engine_X, engine_Z), tolerance = 1e-12)
})

test_that("badly scaled columns reach the optimum of rescaled ones", {
  set.seed(9)
  n <- 200
  d <- data.frame(a = runif(n), b = runif(n))
  d$y <- rsimplex(n, plogis(-0.5 + d$a - d$b), exp(0.3 + 0.5 * d$a))
  tiny <- transform(d, a = a * 1e-6, b = b * 1e6)
  fit_unit <- simplex_reg(y ~ a + b | a, data = d)
  fit_bad <- expect_silent(simplex_reg(y ~ a + b | a, data = tiny))
  expect_true(fit_bad$converged)
  expect_equal(fit_bad$loglik, fit_unit$loglik, tolerance = 1e-10)
  back <- coef(fit_bad) * c(1, 1e-6, 1e6, 1, 1e-6)
  expect_equal(unname(back), unname(coef(fit_unit)), tolerance = 1e-6)
  se_back <- sqrt(diag(vcov(fit_bad))) * c(1, 1e-6, 1e6, 1, 1e-6)
  expect_equal(unname(se_back), unname(sqrt(diag(vcov(fit_unit)))), tolerance = 1e-6)
})

test_that("hard data: boundary responses, near collinearity, many factor levels", {
  set.seed(11)
  n <- 300
  d <- data.frame(x = rnorm(n), f = gl(50, 6))
  d$x2 <- d$x + rnorm(n, sd = 1e-5)
  d$y <- rsimplex(n, plogis(0.2 + 0.5 * d$x), 1)
  d$y[1:3] <- c(1e-12, 1 - 1e-12, 0.5)
  # Responses 1e-12 from the boundaries and fifty factor levels of six
  # observations must converge. The columns x and x + 1e-5 noise leave the
  # information with a condition number near 1e13, where Newton steps cannot
  # fall below 'tol' in every coordinate; that fit need not converge, but it
  # must say so and reach at least the likelihood of the model without x2.
  cases <- list(list(formula = y ~ x, converges = TRUE),
                list(formula = y ~ x + x2, converges = FALSE),
                list(formula = y ~ x + f | x, converges = TRUE))
  fits <- lapply(cases, function(cs)
    withCallingHandlers(simplex_reg(cs$formula, data = d),
                        warning = function(w) invokeRestart("muffleWarning")))
  for (k in seq_along(cases)) {
    fit <- fits[[k]]
    label <- deparse(cases[[k]]$formula)
    if (cases[[k]]$converges) {
      expect_true(fit$converged, label = label)
      expect_lt(max(abs(fit$score)) / abs(fit$loglik), 1e-6, label = label)
    } else if (!fit$converged) {
      expect_true(nzchar(fit$convergence_message), label = label)
    }
    expect_true(is.finite(fit$loglik), label = label)
    # each larger model contains y ~ x
    expect_gte(fit$loglik, fits[[1]]$loglik - 1e-8 * abs(fits[[1]]$loglik), label = label)
  }
})

test_that("Fisher scoring steps in where the observed information is not positive definite", {
  # From this start the observed information is indefinite; with the
  # quasi-Newton fallback turned off, only the expected-information step
  # gets Newton going, and it reaches the maximum found from the default
  # start.
  set.seed(42)
  d <- data.frame(x = rnorm(60))
  d$y <- rsimplex(60, plogis(-0.3 + 0.6 * d$x), 2)
  start <- c(-1.44, 2.22, 5.347)
  X <- cbind(1, d$x)
  Z <- matrix(1, 60, 1)
  info <- simplex_score_information(start, d$y, X, Z, simplex_model_description())$information
  expect_lt(min(eigen(info, only.values = TRUE)$values), 0)
  fit <- simplex_reg_fit(X, d$y, Z, control = simplex_control(start = start, maxit = 0))
  expect_true(fit$converged)
  expect_identical(fit$iterations[["optim"]], 0L)
  expect_equal(fit$par, simplex_reg_fit(X, d$y, Z)$par, tolerance = 1e-8)
})

test_that("a fit that does not converge warns with the reason and prints it", {
  d <- engine_data
  expect_warning(fit <- simplex_reg(y ~ x | z, data = d, newton_maxit = 1, maxit = 0),
                 "did not converge: Newton steps did not fall below 'tol' within 1 iterations")
  expect_false(fit$converged)
  expect_output(print(fit), "did not converge")
})

test_that("the quasi-Newton fallback runs with each method and optim settings", {
  d <- engine_data
  best <- simplex_reg(y ~ x + g | z, data = d)
  start <- rep(0, 6)
  for (ctl in list(simplex_control(method = "BFGS", newton_maxit = 1),
                   simplex_control(method = "CG", newton_maxit = 1, maxit = 20000),
                   simplex_control(method = "L-BFGS-B", newton_maxit = 1),
                   simplex_control(newton_maxit = 1, parscale = c(1, 2, 1, 1, 1, 1)))) {
    fit <- suppressWarnings(simplex_reg(y ~ x + g | z, data = d, start = start, control = ctl))
    expect_gt(fit$iterations[["optim"]], 0, label = ctl$method)
    expect_equal(fit$loglik, best$loglik, tolerance = 1e-4, label = ctl$method)
  }
})

test_that("simplex_reg_fit gives clear errors for unusable input", {
  X <- cbind(1, c(0.1, 0.4))
  Z <- matrix(1, 2, 1)
  expect_error(simplex_reg_fit(X, c(0.2, 1.5), Z), "'y' must lie strictly inside \\(0, 1\\)")
  expect_error(simplex_reg_fit(X, c(0.2, NA), Z), "'y' must lie strictly inside \\(0, 1\\); 1 value does not \\(first at position 2: NA\\)")
  expect_error(simplex_reg_fit(cbind(1, c(NA, 1)), c(0.2, 0.3), Z), "'X' has missing or infinite values")
  expect_error(simplex_reg_fit(X, c(0.2, 0.3), Z, link = "identity"), "unknown mean link \"identity\"; use one of \"logit\"")
})

test_that("data that cannot identify the model give clear errors", {
  d <- data.frame(y = c(0.3, 0.6, 0.55, 0.4), x = c(0.1, 0.5, -0.3, 0.9),
                  one = factor(rep("a", 4)), s = c(-1, 1, -1, 1))
  expect_error(simplex_reg(y ~ 1, data = d[1, ]), "2 coefficients but only 1 observation;")
  expect_error(simplex_reg(y ~ x | x, data = d), "4 coefficients but only 4 observations")
  expect_error(simplex_reg(y ~ x | one, data = d),
               "dispersion submodel's factor 'one' has fewer than two levels")
  # no dispersion coefficient makes s * gamma positive in every row
  expect_error(simplex_reg(y ~ 1 | s - 1, data = d, dispersion_link = "identity"),
               "identity dispersion link needs a positive linear predictor")
})

test_that("an exactly fitted response does not derail the starting values", {
  # level b has one observation, which the mean fits exactly
  d <- data.frame(
    x1 = c(-0.116, -1.434, 0.603, 0.728, 0.61, -0.45, 0.714, -0.357, 0.772, -0.69, -1.557),
    g = factor(c("c", "a", "b", "a", "a", "a", "c", "c", "a", "c", "a")),
    x2 = c(0.648, 0.569, 0.183, 0.259, 0.181, 0.881, 0.874, 0.684, 0.002, 0.402, 0.064),
    y = c(0.1747, 0.6175, 0.5451, 0.6189, 0.6025, 0.4631, 0.7501, 0.3276, 0.6203, 0.4178, 0.1486))
  fit <- expect_silent(simplex_reg(y ~ x2 + g | x1, data = d))
  expect_true(fit$converged)
  from_zero <- simplex_reg(y ~ x2 + g | x1, data = d, start = rep(0, 6))
  expect_equal(fit$loglik, from_zero$loglik, tolerance = 1e-10)
})
