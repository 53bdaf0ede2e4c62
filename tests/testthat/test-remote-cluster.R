# Fits over a cluster of R workers, each holding a shard of the rows: the
# shards' sums add up to those of all the rows, so the estimates must equal
# the in-memory fit however the rows are split and chunked.

test_that("a fit over the shards of a cluster equals the in-memory fit of all rows", {
  d <- remote_rows()
  # shards of unequal size: the first worker holds 20,000 rows, the second 30,000
  cl <- shard_cluster(d, c(20000, 30000))
  cases <- list(
    list(f = y ~ x + g + offset(o) | z, args = list(weights = quote(w))),
    list(f = y ~ x + g | z, args = list(offset = quote(o), link = "probit",
                                        dispersion_link = "sqrt")),
    list(f = y ~ poly(x, 2) + g | scale(z), args = list(type = "BC")))
  for (case in cases) {
    label <- paste(deparse(case$f), deparse(case$args))
    memory <- do.call(simplex_reg, c(list(case$f, data = d), case$args))
    for (chunk in c(7001L, 30000L)) {
      remote <- do.call(simplex_reg, c(list(case$f, data = cl, table = "obs",
                                            chunk_size = chunk, trace = FALSE), case$args))
      expect_lt(relative_gap(coef(remote), coef(memory)), 1e-10,
                label = paste(label, "chunks of", chunk))
      expect_lt(relative_gap(logLik(remote), logLik(memory)), 1e-12, label = label)
    }
  }

  # The workers may hold DBI connections instead, each to a table of its shard.
  skip_if_not_installed("RSQLite")
  parallel::clusterEvalQ(cl, {
    con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    DBI::dbWriteTable(con, "obs", obs)
    assign("obs", con, envir = globalenv())
    NULL
  })
  memory <- simplex_reg(y ~ x + g | z, data = d, weights = w)
  remote <- simplex_reg(y ~ x + g | z, data = cl, table = "obs", weights = w, trace = FALSE)
  expect_lt(relative_gap(coef(remote), coef(memory)), 1e-10)
  parallel::clusterEvalQ(cl, DBI::dbDisconnect(obs))
})

test_that("a worker that fails, at the start or mid-fit, gives a clear error and the cluster stays in step", {
  d <- remote_rows(4000L)
  cl <- shard_cluster(d, c(2000, 2000))
  expect_error(simplex_reg(y ~ x | z, data = cl, table = "other", trace = FALSE),
               "worker 1 of the cluster: this worker holds no data frame or DBI connection called 'other'")
  expect_error(simplex_reg(y ~ x + x2 | z, data = cl, table = "obs", trace = FALSE),
               "column 'x2' not found in table 'obs'")
  hide_after_pass_5 <- function(m) {
    if (startsWith(conditionMessage(m), "pass 5 "))
      parallel::clusterCall(cl[2], function() {
        assign("kept", get("obs", globalenv()), globalenv())
        rm("obs", envir = globalenv())
      })
    invokeRestart("muffleMessage")
  }
  expect_error(withCallingHandlers(
    simplex_reg(y ~ x | z, data = cl, table = "obs", trace = TRUE),
    message = hide_after_pass_5),
    "worker 2 of the cluster: this worker holds no data frame or DBI connection called 'obs'")
  parallel::clusterCall(cl[2], function() assign("obs", get("kept", globalenv()), globalenv()))
  # each worker answers the next call with that call's result
  expect_identical(unlist(parallel::clusterCall(cl, function() nrow(obs))), c(2000L, 2000L))
  memory <- simplex_reg(y ~ x | z, data = d)
  remote <- simplex_reg(y ~ x | z, data = cl, table = "obs", trace = FALSE)
  expect_lt(relative_gap(coef(remote), coef(memory)), 1e-10)
})

test_that("an interrupt while the workers' results come in leaves none of them behind", {
  d <- remote_rows(4000L)
  cl <- shard_cluster(d, c(2000, 2000))
  receive <- vornakelto:::cluster_receive
  received <- 0L
  # the interrupt comes while the fifth pass waits for its first result
  interrupted <- function(node) {
    received <<- received + 1L
    if (received == 11L)
      stop(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
    receive(node)
  }
  outcome <- with_package_bindings(list(cluster_receive = interrupted), tryCatch(
    simplex_reg(y ~ x | z, data = cl, table = "obs", trace = FALSE),
    interrupt = function(e) "interrupted"))
  expect_identical(outcome, "interrupted")
  # both workers' pending results were read and dropped
  expect_identical(parallel::clusterCall(cl, function(x) x, "next"), list("next", "next"))
  # a late result that no one read is recognised and dropped by the next fit
  parallel::clusterCall(cl[1], function() NULL)
  invisible(utils::getFromNamespace("sendCall", "parallel")(cl[[1]], function() "late", list()))
  memory <- simplex_reg(y ~ x | z, data = d)
  remote <- simplex_reg(y ~ x | z, data = cl, table = "obs", trace = FALSE)
  expect_lt(relative_gap(coef(remote), coef(memory)), 1e-10)
})

test_that("shards that disagree, and a worker that dies, give errors that name the worker", {
  d <- remote_rows(4000L)
  cl <- shard_cluster(d, c(2000, 2000))
  halves <- split(d, rep(1:2, each = 2000))
  text_x <- halves
  text_x[[2]]$x <- format(text_x[[2]]$x)
  no_z <- halves
  no_z[[1]]$z <- NULL
  cases <- list(
    list(label = "a column of text on one worker, numbers on the other", shards = text_x,
         error = "column 'x' holds numbers on worker 1 but text on worker 2"),
    list(label = "a column missing on one worker", shards = no_z,
         error = "worker 1 of the cluster: its shard 'obs' has no column 'z'"))
  for (case in cases) {
    place_shards(cl, case$shards)
    expect_error(simplex_reg(y ~ x | z, data = cl, table = "obs", trace = FALSE),
                 case$error, fixed = TRUE, label = case$label)
  }
  for (size in c(1e12, 2^31, 1.5, 0))
    expect_error(simplex_reg(y ~ x | z, data = cl, table = "obs", chunk_size = size,
                             trace = FALSE),
                 "'chunk_size' must be a whole number of rows from 1 to 2147483647",
                 label = format(size))
  # the shards agree again: the fit is the in-memory fit
  place_shards(cl, halves)
  remote <- simplex_reg(y ~ x | z, data = cl, table = "obs", trace = FALSE)
  expect_lt(relative_gap(coef(remote), coef(simplex_reg(y ~ x | z, data = d))), 1e-10)
  # the second worker's R process ends after the third pass
  end_worker_2 <- function(m) {
    if (startsWith(conditionMessage(m), "pass 3 "))
      parallel::clusterCall(cl[2], function() {
        tools::pskill(Sys.getpid())
        NULL
      })
    invokeRestart("muffleMessage")
  }
  expect_error(withCallingHandlers(
    simplex_reg(y ~ x | z, data = cl, table = "obs", trace = TRUE),
    message = function(m) tryCatch(end_worker_2(m), error = function(e) invokeRestart("muffleMessage"))),
    "worker 2 of the cluster failed: its R process no longer answers")
  # the dead worker's socket, which stopCluster() would write to
  try(close(cl[[2]]$con), silent = TRUE)
})
