# Long calls must give way to a user interrupt. A child R process starts such
# a call, this process sends it SIGINT, and the child must report an
# interrupt condition (not a finished call) and then go on working.

interrupt_cases <- list(
  compute_kvec = c(
    "n <- 1e5; p <- 40; m <- 2 * p",
    "X <- matrix(0.5, n, p); w <- rep(0.25, n); S <- diag(m)",
    "run <- function() compute_kvec(matrix(0.1, m, n), S, S, S, rep(1, m), X, X,",
    "                               w, w, w, w, w, w)"),
  rinvgauss_cpp = c(
    "run <- function() vornakelto:::rinvgauss_draws(3e7, 1, 2)"),
  rsimplex_cpp = c(
    "mu <- rep(0.4, 2e7); sigma2 <- rep(2, 2e7)",
    "run <- function() vornakelto:::rsimplex_draws(mu, sigma2)")
)

wait_for_file <- function(path, limit) {
  deadline <- Sys.time() + limit
  while (!file.exists(path) && Sys.time() < deadline) Sys.sleep(0.05)
  file.exists(path)
}

test_that("long calls end with an interrupt condition and leave R usable", {
  skip_on_cran()
  skip_on_os("windows")
  rscript <- file.path(R.home("bin"), "Rscript")
  for (routine in names(interrupt_cases)) {
    ready <- tempfile()
    done <- tempfile()
    script <- tempfile(fileext = ".R")
    writeLines(c(
      sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
      "suppressPackageStartupMessages(library(vornakelto))",
      interrupt_cases[[routine]],
      sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(ready)),
      "outcome <- tryCatch({ run(); 'completed' }, interrupt = function(e) 'interrupted')",
      sprintf("writeLines(c(outcome, as.character(deviance_simplex(0.25, 0.5))), %s)",
              deparse(paste0(done, ".part"))),
      sprintf("invisible(file.rename(%s, %s))", deparse(paste0(done, ".part")), deparse(done))
    ), script)
    system2(rscript, c("--vanilla", shQuote(script)), wait = FALSE,
            stdout = FALSE, stderr = FALSE)
    expect_true(wait_for_file(ready, 60), label = paste(routine, "child started"))
    pid <- as.integer(readLines(ready))
    Sys.sleep(0.5)  # let the call get going
    tools::pskill(pid, tools::SIGINT)
    # A guard against a call that ignores the interrupt; what shows that the
    # interrupt stopped the call is the outcome below, "interrupted" rather
    # than "completed", since every call runs for seconds.
    finished <- wait_for_file(done, 15)
    if (!finished) tools::pskill(pid, tools::SIGKILL)
    expect_true(finished, label = paste(routine, "ended soon after the interrupt"))
    if (finished) {
      expect_identical(readLines(done),
                       c("interrupted", as.character(deviance_simplex(0.25, 0.5))),
                       label = routine)
    }
  }
})

test_that("a time limit inside a long call is an ordinary error, as in R code", {
  # Each call runs for seconds unless stopped; the limit is long past when the
  # routine makes its first check, which then raises R's time-limit error.
  n <- 2e6
  X <- matrix(0.5, n, 1)
  w <- rep(0.25, n)
  calls <- list(
    rinvgauss = quote(rinvgauss(3e7, 1, 2)),
    rsimplex = quote(rsimplex(2e7, 0.4, 2)),
    compute_kvec = quote(compute_kvec(matrix(0.1, 2, n), diag(2), diag(2), diag(2), c(1, 1),
                                      X, X, w, w, w, w, w, w)))
  for (name in names(calls)) {
    outcome <- local({
      on.exit(setTimeLimit(elapsed = Inf))
      setTimeLimit(elapsed = 1e-3, transient = TRUE)
      tryCatch(eval(calls[[name]]), error = conditionMessage,
               interrupt = function(e) "interrupt")
    })
    expect_match(outcome, "reached elapsed time limit", fixed = TRUE, label = name)
  }
  # R stays usable, the generator included
  expect_length(rsimplex(3, 0.4, 2), 3L)
})
