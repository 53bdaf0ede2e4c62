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
  loaded <- tryCatch({
    parallel::clusterCall(cl, .libPaths, .libPaths())
    parallel::clusterEvalQ(cl, library(vornakelto))
    TRUE
  }, error = function(e) FALSE)
  if (!loaded) skip("the workers cannot load vornakelto")
  place_shards(cl, split(d, rep(seq_along(sizes), sizes)), table)
  cl
}

# Puts one data frame on each worker under `table`.
place_shards <- function(cl, shards, table = "obs") {
  parallel::clusterApply(cl, unname(shards), function(s, name) {
    assign(name, s, envir = globalenv())
    NULL
  }, table)
  invisible(cl)
}
