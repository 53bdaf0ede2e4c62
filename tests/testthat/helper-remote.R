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
