# Bootstrap refits run as futures must give the serial run's result bit for
# bit, whatever the plan and its number of workers, and a chunk that fails
# must stop the test with an error that names it.

parallel_fits <- local({
  set.seed(51)
  n <- 80
  d <- data.frame(x = rnorm(n), z = rnorm(n), w = runif(n))
  d$y <- rsimplex(n, plogis(0.3 + 0.7 * d$x), exp(0.2 + 0.4 * d$z))
  d$y_inflated <- rsimplex_inflated(n, plogis(-0.4 + d$x), exp(0.3 - 0.6 * d$z),
                                    plogis(-1.2 + 1.2 * d$w), 0.4)
  list(plain = simplex_reg(y ~ x | z, data = d),
       inflated = simplex_reg(y_inflated ~ x | z, data = d, inflation = ~ w),
       BC = simplex_reg(y ~ x | z, data = d, type = "BC"))
})

# Chunks are sized from the time a refit takes against what a future costs;
# with no cost at all every plan gets chunks however small the data, so the
# workers do run them.
chunks_at_no_cost <- list(gof_future_overhead = function(bytes) 0)

# gof_test() under the plan `plan_args` (a call's arguments to future::plan).
test_under_plan <- function(plan_args, fit, seed, ...) {
  old <- future::plan()
  on.exit(future::plan(old))
  do.call(future::plan, plan_args)
  with_package_bindings(chunks_at_no_cost, {
    set.seed(seed)
    gof_test(fit, progress = FALSE, parallel = "future", ...)
  })
}

test_that("refits as futures equal the forked and serial refits bit for bit, under any plan", {
  skip_if_not_installed("future")
  skip_on_os("windows")  # the reference runs forked processes
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  # (a PSOCK worker finds the package where this process does)
  load_package_on_workers(cl)
  plans <- list(sequential = list(future::sequential),
                multisession = list(future::multisession, workers = 2),
                "PSOCK cluster" = list(future::cluster, workers = cl))
  # nboot = 19: refit 1 here, then 8 chunks of 3, 3, 2, ..., 2 refits.
  # The forked run forks however short its refits are.
  always_fork <- local({
    original <- gof_bootstrap
    function(...) original(..., fork_seconds = 0)
  })
  forked <- lapply(parallel_fits, function(fit) {
    set.seed(7)
    with_package_bindings(list(gof_bootstrap = always_fork),
                          with_few_draws(gof_test(fit, nboot = 19, cores = 2, progress = FALSE)))
  })
  for (model in names(parallel_fits)) {
    set.seed(7)
    serial <- with_few_draws(gof_test(parallel_fits[[model]], nboot = 19, progress = FALSE))
    expect_identical(forked[[model]], serial, label = model)
    expect_length(serial$boot.statistic, 19 - serial$nboot.failed)
  }
  for (plan in names(plans)) {
    old <- future::plan()
    do.call(future::plan, plans[[plan]])
    for (model in names(parallel_fits)) {
      got <- with_package_bindings(chunks_at_no_cost, {
        set.seed(7)
        with_few_draws(gof_test(parallel_fits[[model]], nboot = 19, progress = FALSE,
                                parallel = "future"))
      })
      expect_identical(got, forked[[model]], label = paste(model, "under", plan))
    }
    future::plan(old)
  }
  # The normal approximation's 99 refit pairs, and the user's generator: of
  # its own kind, advanced by one draw.
  set.seed(8)
  serial <- gof_test(parallel_fits$plain, nboot = 0)
  expected_next <- runif(1)
  kind <- RNGkind()
  expect_identical(test_under_plan(plans$multisession, parallel_fits$plain, 8, nboot = 0),
                   serial)
  expect_identical(RNGkind(), kind)
  expect_identical(runif(1), expected_next)
})

test_that("a worker that dies stops the test with an error naming its chunk", {
  skip_if_not_installed("future")
  skip_on_os("windows")
  fit <- parallel_fits$plain
  # The first-level draw of refit 7, rebuilt here from its stream (the 7th
  # from one draw of the seed), marks the refit whose worker kills itself.
  old_kind <- RNGkind()
  set.seed(9)
  first <- sample.int(.Machine$integer.max, 1L)
  RNGkind("L'Ecuyer-CMRG")
  set.seed(first)
  stream <- .Random.seed
  for (b in 2:7) stream <- parallel::nextRNGStream(stream)
  assign(".Random.seed", stream, envir = globalenv())
  target <- mean(rsimplex_draws(fit$fitted.values, fit$sigma2))
  RNGkind(old_kind[1], old_kind[2], old_kind[3])
  this_process <- Sys.getpid()
  killing <- function(mu, sigma2, refit, failed) {
    list(mu = mu, sigma2 = sigma2, failed = failed, refit = function(y) {
      if (Sys.getpid() != this_process && identical(mean(y), target))
        tools::pskill(Sys.getpid(), tools::SIGKILL)
      refit(y)
    })
  }
  old <- future::plan()
  on.exit(future::plan(old))
  future::plan(future::multisession, workers = 2)
  set.seed(9)
  # nboot = 9: refit 1 here, then 8 chunks of one refit each
  expect_error(with_package_bindings(
    c(chunks_at_no_cost, gof_chunk_payload = killing),
    with_few_draws(gof_test(fit, nboot = 9, progress = FALSE, parallel = "future"))),
    "^1 of 8 chunks of bootstrap refits failed, so no p-value is computed from the others: chunk 6 of 8 \\(refit 7\\): .*setting the plan again")
})

test_that("an error in a chunk or an interrupt here names the chunks and gives no result", {
  skip_if_not_installed("future")
  old <- future::plan()
  on.exit(future::plan(old))
  future::plan(future::sequential)
  mu <- rep(0.4, 30)
  sigma2 <- rep(1.5, 30)
  set.seed(10)
  means <- gof_bootstrap(9L, mu, sigma2, function(y) c(mean(y), 0), 1L, FALSE)[, 1]
  # A time limit is no failed refit: it stops the chunk that meets it.
  limited_at <- function(b) function(y) {
    if (identical(mean(y), means[b]))
      stop(simpleError(gettext("reached elapsed time limit", domain = "R")))
    c(mean(y), 0)
  }
  interrupting <- function() stop(structure(class = c("interrupt", "condition"),
                                            list(message = "", call = NULL)))
  # Chunks of four refits that come back one row short.
  run_chunk <- gof_run_chunk
  short_chunks <- list(gof_run_chunk = function(count, stream, payload, progressor) {
    out <- run_chunk(count, stream, payload, progressor)
    if (count == 4L) out[-1L, , drop = FALSE] else out
  })
  # One worker: refit 1 here, then four chunks per worker (2, 2, 2, 2
  # refits of 9, or 5, 5, 4, 4 of 19).
  cases <- list(
    list(refit = limited_at(4), meanwhile = NULL, nboot = 9L,
         msg = "^1 of 4 chunks of bootstrap refits failed, so no p-value is computed from the others: chunk 2 of 4 \\(refits 4 to 5\\): reached elapsed time limit$"),
    list(refit = limited_at(6), meanwhile = NULL, nboot = 19L,
         msg = "^1 of 4 chunks .*: chunk 1 of 4 \\(refits 2 to 6\\): reached elapsed time limit$"),
    list(refit = function(y) c(mean(y), 0), meanwhile = interrupting, nboot = 19L,
         msg = "^the bootstrap was interrupted with 4 of 4 chunks of refits not collected \\(chunk 1 of 4 \\(refits 2 to 6\\), .*, chunk 4 of 4 \\(refits 16 to 19\\)\\)$"),
    # fewer rows than refits asked for is no result with fewer refits
    list(refit = function(y) c(mean(y), 0), meanwhile = NULL, nboot = 19L, bindings = short_chunks,
         msg = "^2 of 4 chunks .*: chunk 3 of 4 \\(refits 12 to 15\\): its worker returned something other than its refits; chunk 4 of 4 \\(refits 16 to 19\\): its worker returned something other than its refits$"))
  for (cs in cases) {
    set.seed(10)
    expect_error(with_package_bindings(c(chunks_at_no_cost, cs$bindings), gof_bootstrap(
      cs$nboot, mu, sigma2, cs$refit, 1L, FALSE, meanwhile = cs$meanwhile, parallel = "future")),
      cs$msg)
  }
})

test_that("chunks are long enough to pay for their future and a whole number per worker", {
  # by hand: the shortest worthwhile chunk takes overhead / 0.02 seconds
  cases <- list(
    # 39.6 s of refits, chunks of at least 3 s: 13 fit, 3 per worker
    list(nboot = 198, workers = 4, seconds = 0.2, overhead = 0.06,
         counts = c(rep(17, 6), rep(16, 6))),
    # 0.198 s of refits: not worth one chunk
    list(nboot = 198, workers = 4, seconds = 0.001, overhead = 0.06, counts = integer(0)),
    # 20 s, chunks of at least 5 s: 4 chunks for 8 workers
    list(nboot = 40, workers = 8, seconds = 0.5, overhead = 0.1, counts = rep(10, 4)),
    # a scheduler with no limit on its workers: 10 chunks of at least 5 s
    list(nboot = 50, workers = Inf, seconds = 1, overhead = 0.1, counts = rep(5, 10)),
    # no overhead: four chunks per worker, or one per refit when fewer
    list(nboot = 18, workers = 2, seconds = 1, overhead = 0, counts = c(3, 3, 2, 2, 2, 2, 2, 2)),
    list(nboot = 3, workers = 2, seconds = 0, overhead = 0, counts = c(1, 1, 1)),
    list(nboot = 0, workers = 2, seconds = 1, overhead = 0, counts = integer(0)))
  for (cs in cases)
    expect_identical(gof_chunk_counts(cs$nboot, cs$workers, cs$seconds, cs$overhead),
                     as.integer(cs$counts),
                     label = sprintf("%d refits of %g s on %g workers", cs$nboot, cs$seconds,
                                     cs$workers))
})

test_that("a chunk is sent the designs, means and dispersions, not the response or the fit", {
  # 8 bytes per number: designs n x (p + q), means and dispersions 2n; the
  # response, another copy of a design or the fit object would add at least
  # 8n more.
  set.seed(11)
  n <- 20000
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), z1 = rnorm(n))
  d$y <- rsimplex(n, plogis(0.2 + 0.5 * d$x1 - 0.3 * d$x2), exp(0.4 + 0.3 * d$z1))
  cases <- list(list(formula = y ~ x1 + x2 | z1, offset = NULL, columns = 3 + 2 + 2),
                list(formula = y ~ x1 + x2 + offset(x2 / 4) | z1, offset = NULL,
                     columns = 3 + 2 + 2 + 1))
  for (cs in cases) {
    fit <- simplex_reg(cs$formula, data = d)
    data <- gof_model_data(fit)
    refit <- gof_refitter(data$theta, data$y, data$X, data$Z, data$desc,
                          simplex_control(maxit = 0, tol = 1e-5), simplex_control(),
                          second_level = TRUE)
    bytes <- length(serialize(gof_chunk_payload(data$mu, data$sigma2, refit,
                                                c(NA_real_, 0, NA_real_)), NULL))
    label <- deparse(cs$formula)
    expect_gt(bytes, 8 * n * cs$columns, label = label)
    expect_lt(bytes, 8 * n * cs$columns + 2e5, label = label)
  }
})

test_that("parallel is \"fork\" or \"future\"; cores count forked processes only", {
  fit <- parallel_fits$plain
  cases <- list(list(args = list(parallel = "mpi"), msg = "'parallel' must be \"fork\" or \"future\""),
                list(args = list(parallel = NA), msg = "'parallel' must be \"fork\" or \"future\""),
                list(args = list(parallel = c("future", "fork")),
                     msg = "'parallel' must be \"fork\" or \"future\""))
  if (requireNamespace("future", quietly = TRUE))
    cases <- c(cases, list(list(args = list(parallel = "future", cores = 2),
                                msg = "'cores' counts forked processes; with parallel = \"future\"")))
  for (cs in cases)
    expect_error(do.call(gof_test, c(list(fit, nboot = 0), cs$args)), cs$msg,
                 label = paste(cs$args, collapse = " "))
})

test_that("progress from the workers reaches progressr, one step per refit", {
  skip_if_not_installed("future")
  skip_if_not_installed("progressr")
  old <- future::plan()
  on.exit(future::plan(old))
  future::plan(future::multisession, workers = 2)
  # (progressr reports only where it is enabled, by default in interactive use)
  old_options <- options(progressr.enable = TRUE)
  on.exit(options(old_options), add = TRUE)
  steps <- 0
  set.seed(12)
  got <- withCallingHandlers(
    with_package_bindings(chunks_at_no_cost, with_few_draws(
      gof_test(parallel_fits$plain, nboot = 9, progress = TRUE, parallel = "future"))),
    progression = function(p) if (identical(p$type, "update")) steps <<- steps + p$amount)
  expect_identical(steps, 9)
  set.seed(12)
  expect_identical(got, with_few_draws(gof_test(parallel_fits$plain, nboot = 9, progress = FALSE)))
})

test_that("without progressr the progress is a text bar that reaches every refit", {
  skip_if_not_installed("future")
  old <- future::plan()
  on.exit(future::plan(old))
  future::plan(future::sequential)
  set.seed(13)
  expect_output(got <- with_package_bindings(
    c(chunks_at_no_cost, gof_has_progressr = function() FALSE),
    with_few_draws(gof_test(parallel_fits$plain, nboot = 9, progress = TRUE,
                            parallel = "future"))),
    "\\|=+\\| 100%")
  set.seed(13)
  expect_identical(got, with_few_draws(gof_test(parallel_fits$plain, nboot = 9,
                                                progress = FALSE)))
})
