not_compatible <- function(type) {
  sprintf("Not compatible with requested type: [type=%s; target=double].", type)
}

test_that("integer, logical and matrix arguments are read as double vectors", {
  expect_bitwise(deviance_simplex(c(1L, 2L), c(2L, 2L)),
                 deviance_simplex(c(1, 2), c(2, 2)))
  expect_bitwise(u1_vec(TRUE, c(TRUE, FALSE), c(FALSE, TRUE)),
                 u1_vec(1, c(1, 0), c(0, 1)))
  # A matrix given for a vector is read column-major; its dim is ignored.
  y <- matrix(c(0.1, 0.2, 0.3, 0.4), 2)
  expect_bitwise(deviance_simplex(y, rep(0.5, 4)),
                 deviance_simplex(c(0.1, 0.2, 0.3, 0.4), rep(0.5, 4)))
  # An integer matrix keeps its dim through the coercion.
  X <- matrix(1L, 2, 1)
  expect_bitwise(loglik_simplex(c(0, 0), c(0.25, 0.5), X, X),
                 loglik_simplex(c(0, 0), c(0.25, 0.5), matrix(1, 2, 1), matrix(1, 2, 1)))
})

test_that("arguments of other types fail with the conversion messages", {
  ok_matrix <- matrix(1, 2, 1)
  cases <- list(
    list(call = quote(deviance_simplex(c("a", "b"), c(1, 2))), class = "Rcpp::not_compatible",
         message = not_compatible("character")),
    list(call = quote(deviance_simplex(list(1, 2), c(1, 2))), class = "Rcpp::not_compatible",
         message = not_compatible("list")),
    list(call = quote(deviance_simplex(data.frame(a = 1:2), c(1, 2))),
         class = "Rcpp::not_compatible", message = not_compatible("list")),
    list(call = quote(deviance_simplex(c(1, 2), NULL)), class = "Rcpp::not_compatible",
         message = not_compatible("NULL")),
    list(call = quote(deviance_simplex(c(1, 2), sum)), class = "Rcpp::not_compatible",
         message = not_compatible("builtin")),
    list(call = quote(loglik_simplex(c(0, 0), c(0.1, 0.2), c(1, 1), ok_matrix)),
         class = "Rcpp::not_a_matrix", message = "Not a matrix."),
    # The type test comes before the matrix test.
    list(call = quote(loglik_simplex(c(0, 0), c(0.1, 0.2), matrix("a", 2, 1), ok_matrix)),
         class = "Rcpp::not_compatible", message = not_compatible("character")),
    # Arguments are converted first to last: the first bad one is reported.
    list(call = quote(loglik_simplex("a", c(0.1, 0.2), 1, ok_matrix)),
         class = "Rcpp::not_compatible", message = not_compatible("character"))
  )
  for (case in cases) {
    label <- deparse(case$call)
    err <- expect_error(eval(case$call), case$message, fixed = TRUE, class = case$class,
                        label = label)
    expect_identical(conditionMessage(err), case$message, label = label)
  }
})

test_that("a failure reaches R as a condition with Rcpp's classes and fields", {
  caller <- function(y, mu) deviance_simplex(y, mu)
  err <- tryCatch(caller(c(0.1, 0.2, 0.3), c(0.1, 0.2, 0.3, 0.4)), `C++Error` = identity)
  expect_identical(class(err), c("std::logic_error", "C++Error", "error", "condition"))
  expect_identical(names(err), c("message", "call", "cppstack"))
  expect_identical(err$message, "subtraction: incompatible matrix dimensions: 3x1 and 4x1")
  # The call is that of the R function which invoked .Call.
  expect_identical(err$call, quote(deviance_simplex(y, mu)))
  expect_null(err$cppstack)

  err <- tryCatch(loglik_simplex(c(0, 0), 0.5, matrix(1, 1, 2), matrix(1)), error = identity)
  expect_identical(class(err)[1], "std::out_of_range")
  expect_identical(err$call, quote(loglik_simplex(c(0, 0), 0.5, matrix(1, 1, 2), matrix(1))))
})

test_that("a .Call made at the top level attributes the error to no call", {
  # Only a fresh R session has no function frames around the .Call.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "library(vornakelto)",
    "globalCallingHandlers(error = function(e) cat('call:', deparse(conditionCall(e)), '\\n'))",
    ".Call('_vornakelto_deviance_simplex', 1, c(1, 2), PACKAGE = 'vornakelto')"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  output <- suppressWarnings(system2(
    rscript, c("--vanilla", shQuote(script)), stdout = TRUE, stderr = TRUE,
    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  ))
  expect_true("call: NULL " %in% output, label = paste(output, collapse = "\n"))
})

test_that("the error is raised by base::stop even when a global stop exists", {
  assign("stop", function(...) "not an error", envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  expect_error(deviance_simplex(1, c(1, 2)), "incompatible matrix dimensions: 1x1 and 2x1",
               class = "C++Error")
})

test_that("every call reads and stores back the generator state, failed ones too", {
  had_seed <- exists(".Random.seed", envir = globalenv())
  old_seed <- if (had_seed) get(".Random.seed", envir = globalenv())
  on.exit(if (had_seed) assign(".Random.seed", old_seed, envir = globalenv()))

  calls <- list(
    success = function() deviance_simplex(0.5, 0.25),
    failure = function() try(deviance_simplex(0.5, c(0.25, 0.5)), silent = TRUE)
  )
  for (case in names(calls)) {
    if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
    calls[[case]]()
    expect_true(exists(".Random.seed", envir = globalenv()), label = case)
    # Nothing is drawn, so the stream continues where it stood.
    set.seed(7)
    calls[[case]]()
    expect_identical(runif(3), {set.seed(7); runif(3)}, label = case)
  }
})

test_that("the caller's objects are never modified", {
  y <- c(0.2, 0.4, 0.6)
  mu <- matrix(c(0.3, 0.5, 0.7), 3, dimnames = list(NULL, "m"))
  X <- matrix(c(1, 1, 1, 0.5, -1, 2), 3)
  Z <- matrix(1L, 3, 1)
  theta <- c(0.1, 0.2, 0.3)
  snapshot <- lapply(list(y = y, mu = mu, X = X, Z = Z, theta = theta),
                     function(v) unserialize(serialize(v, NULL)))
  deviance_simplex(y, mu)
  u1_vec(y, mu, y)
  loglik_simplex(theta, y, X, Z)
  score_simplex(theta, y, X, Z)
  try(score_simplex(theta, y[-1], X, Z), silent = TRUE)
  expect_identical(list(y = y, mu = mu, X = X, Z = Z, theta = theta), snapshot)
})

test_that("factors and raw vectors are refused by name, not read as their codes", {
  f <- factor(c("0.3", "0.4"))
  r <- as.raw(c(1, 2))
  m <- matrix(1, 2, 1)
  cases <- list(
    list(call = quote(deviance_simplex(f, c(0.5, 0.5))), message = "'y' must be numeric, not a factor"),
    list(call = quote(deviance_simplex(c(0.3, 0.4), r)), message = "'mu' must be numeric, not a raw vector"),
    list(call = quote(u1_vec(0.3, 0.5, f)), message = "'dev' must be numeric, not a factor"),
    list(call = quote(loglik_simplex(c(0, 0), f, m, m)), message = "'y' must be numeric, not a factor"),
    list(call = quote(score_simplex(r, c(0.3, 0.4), m, m)), message = "'theta' must be numeric, not a raw vector"),
    list(call = quote(build_delta(m, m, 1, 1, 1, 1, 1, f)), message = "'w_x4' must be numeric, not a factor"),
    list(call = quote(compute_kvec(matrix(1, 2), diag(2), diag(2), diag(2), c(0, 0), m, m,
                                   1, 1, 1, 1, 1, r)),
         message = "'w_zz' must be numeric, not a raw vector"),
    list(call = quote(vornakelto:::rsimplex_draws(c(0.3, 0.4), f)),
         message = "'sigma2' must be numeric, not a factor"),
    list(call = quote(vornakelto:::rinvgauss_draws(2, r, 1)), message = "'mu' must be numeric, not a raw vector")
  )
  for (case in cases) {
    label <- deparse(case$call)[1]
    err <- expect_error(eval(case$call), case$message, fixed = TRUE, label = label)
    # attributed to the function the user called
    expect_identical(err$call[[1]], case$call[[1]], label = label)
  }
})
