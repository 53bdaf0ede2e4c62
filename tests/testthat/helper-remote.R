# Rows for the fits over a database table or a cluster: a factor whose levels
# are not in sorted order of appearance, weights with zeros, an offset.
remote_rows <- function(n = 50000L) {
  set.seed(24)
  d <- data.frame(x = runif(n), g = sample(c("b", "a", "c"), n, TRUE), z = rnorm(n),
                  o = rnorm(n, sd = 0.1), w = sample(0:3, n, TRUE))
  d$y <- rsimplex(n, plogis(-0.5 + d$x + 0.3 * (d$g == "b") + d$o), exp(0.3 + 0.2 * d$z))
  d
}

remote_db <- function(d, name = "obs") {
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbWriteTable(con, name, d)
  con
}

relative_gap <- function(a, b) max(abs(a / b - 1))

# A cluster of local workers that hold `d` split into shards of the given
# sizes as data frames called `table`, stopped when the calling test ends.
# Skips the test where the workers cannot load the installed package.
shard_cluster <- function(d, sizes, table = "obs", env = parent.frame()) {
  cl <- parallel::makePSOCKcluster(length(sizes))
  withr::defer(try(parallel::stopCluster(cl), silent = TRUE), envir = env)
  load_package_on_workers(cl)
  place_shards(cl, split(d, rep(seq_along(sizes), sizes)), table)
  cl
}

# Makes the workers of `cl` search this process's libraries and load
# vornakelto, and checks that they load the copy this process runs, not
# another one installed elsewhere. Skips the test where they cannot, or
# where this process runs the package from its sources.
load_package_on_workers <- function(cl) {
  here <- normalizePath(find.package("vornakelto"))
  if (!dirname(here) %in% normalizePath(.libPaths()))
    skip("vornakelto runs from its sources here, which workers cannot load")
  # .libPaths itself, sent to a worker, would set the paths kept in its own
  # copy of the function's environment and leave the worker's as they were;
  # and a function made here would take this package's namespace along
  # (test environments descend from it), which the worker would load, from
  # its own paths, before running it.
  set_paths <- function(paths) .libPaths(paths)
  environment(set_paths) <- baseenv()
  loaded_from <- tryCatch({
    parallel::clusterCall(cl, set_paths, .libPaths())
    unlist(parallel::clusterEvalQ(cl, {
      library(vornakelto)
      find.package("vornakelto")
    }))
  }, error = function(e) NULL)
  if (is.null(loaded_from)) skip("the workers cannot load vornakelto")
  expect_identical(normalizePath(loaded_from), rep(here, length(cl)),
                   label = "the library the workers load vornakelto from")
  invisible(cl)
}

# Puts one data frame on each worker under `table`.
place_shards <- function(cl, shards, table = "obs") {
  parallel::clusterApply(cl, unname(shards), function(s, name) {
    assign(name, s, envir = globalenv())
    NULL
  }, table)
  invisible(cl)
}
