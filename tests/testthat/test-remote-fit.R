# Fits over a database table read in chunks: the sums are those of the rows
# in memory, so the estimates must equal the in-memory fit of the same rows
# whatever the chunking.

test_that("a fit over a table equals the in-memory fit of its rows, for any chunking", {
  skip_if_not_installed("RSQLite")
  d <- remote_rows()
  con <- remote_db(d)
  on.exit(DBI::dbDisconnect(con))
  cases <- list(
    list(f = y ~ x + g + offset(o) | z, args = list(weights = quote(w))),
    list(f = y ~ x + g | z + offset(o / 2), args = list(offset = quote(o),
                                                        link = "probit",
                                                        dispersion_link = "sqrt")),
    list(f = y ~ x * g | g, args = list(link = "cloglog")),
    list(f = y ~ poly(x, 2) + g | scale(z), args = list(weights = quote(w))),
    list(f = y ~ x | z, args = list(type = "BC")),
    list(f = y ~ x | z, args = list(information = "expected")),
    list(f = y ~ x | z, args = list(type = "BC", information = "expected")))
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    label <- paste(deparse(case$f), deparse(case$args))
    memory <- do.call(simplex_reg, c(list(case$f, data = d), case$args))
    # chunks that do not divide the rows, that do, one chunk, more than the rows
    chunks <- if (k == 1L) c(7001L, 10000L, 50000L, 65536L) else c(7001L, 65536L)
    for (chunk in chunks) {
      remote <- do.call(simplex_reg, c(list(case$f, data = con, table = "obs",
                                            chunk_size = chunk, trace = FALSE), case$args))
      expect_lt(relative_gap(coef(remote), coef(memory)), 1e-10,
                label = paste(label, "chunks of", chunk))
      expect_lt(max(abs(vcov(remote) - vcov(memory))) / max(abs(vcov(memory))), 1e-8,
                label = label)
      expect_lt(relative_gap(logLik(remote), logLik(memory)), 1e-12, label = label)
    }
    expect_identical(nobs(remote), nobs(memory))
    expect_identical(remote$information_type, memory$information_type, label = label)
    expect_equal(predict(remote, newdata = d[1:5, ], type = "dispersion"),
                 predict(memory, newdata = d[1:5, ], type = "dispersion"), tolerance = 1e-10)
  }
})

test_that("rows with missing values are left out as na.omit leaves them, and counted", {
  skip_if_not_installed("RSQLite")
  d <- remote_rows(5000L)
  d$x[c(3, 50, 4000)] <- NA
  d$w[c(50, 77)] <- NA
  con <- remote_db(d)
  on.exit(DBI::dbDisconnect(con))
  memory <- simplex_reg(y ~ x + g | z, data = d, weights = w)
  remote <- simplex_reg(y ~ x + g | z, data = con, table = "obs", weights = w,
                        chunk_size = 999, trace = FALSE)
  expect_lt(relative_gap(coef(remote), coef(memory)), 1e-10)
  expect_identical(remote$remote$omitted, 4L)
  expect_output(print(summary(remote)), "4 omitted for missing values")
  expect_error(simplex_reg(y ~ x | z, data = con, table = "obs", na.action = na.fail,
                           trace = FALSE),
               "missing values in 3 of the 5,000 rows of table 'obs'")
})

test_that("methods on a fit over a table agree with those of the in-memory fit", {
  skip_if_not_installed("RSQLite")
  d <- remote_rows(5000L)
  con <- remote_db(d)
  on.exit(DBI::dbDisconnect(con))
  memory1 <- simplex_reg(y ~ x + g | z, data = d, weights = w)
  remote1 <- simplex_reg(y ~ x + g | z, data = con, table = "obs", weights = w,
                         chunk_size = 1234, trace = FALSE)
  remote0 <- update(remote1, . ~ . - g | .)
  memory0 <- update(memory1, . ~ . - g | .)
  expect_s3_class(remote0, "simplex_reg_remote")
  expect_equal(anova(remote0, remote1), anova(memory0, memory1), tolerance = 1e-8)
  expect_equal(AIC(remote0, remote1)$AIC, AIC(memory0, memory1)$AIC, tolerance = 1e-10)
  expect_equal(confint(remote1), confint(memory1), tolerance = 1e-8)
  expect_equal(summary(remote1)$coefficients, summary(memory1)$coefficients,
               tolerance = 1e-8)
  expect_equal(summary(remote1)$pseudo.r.squared, summary(memory1)$pseudo.r.squared,
               tolerance = 1e-10)
  expect_equal(predict(remote1, d[1:4, ], se.fit = TRUE), predict(memory1, d[1:4, ], se.fit = TRUE),
               tolerance = 1e-8)
  unweighted <- simplex_reg(y ~ x | z, data = con, table = "obs", trace = FALSE)
  expect_error(anova(unweighted, remote1), "different case weights")
  expect_error(predict(remote1), "give the rows to predict in 'newdata'")
  for (needs in list(residuals, fitted, plot, gof_test, stats::model.matrix))
    expect_error(needs(remote1), "needs the rows in memory")
  skip_if_not_installed("broom")
  expect_equal(broom::glance(remote1), broom::glance(memory1), tolerance = 1e-10)
})

test_that("a table that cannot be fitted gives a clear error and leaves the connection usable", {
  skip_if_not_installed("RSQLite")
  d <- remote_rows(2000L)
  con <- remote_db(d)
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "empty", d[0, ])
  bad <- d
  bad$y[c(10, 20)] <- c(0, 1.5)
  DBI::dbWriteTable(con, "bad", bad)
  cases <- list(
    list(f = y ~ x + x2 | z, table = "obs", error = "column 'x2' not found in table 'obs'"),
    list(f = y ~ x | z, table = "empty", error = "table 'empty' has no rows"),
    list(f = y ~ x | z, table = "none", error = "there is no table 'none'"),
    list(f = y ~ x | z, table = "bad", error = "2 response values are outside the open interval"),
    list(f = y ~ splines::ns(x, 3) | z, table = "obs", error = "depends on all the data"),
    list(f = y ~ x | z, table = "obs", type = "BR", error = "type = \"BR\" needs the data in memory"))
  for (case in cases) {
    expect_error(simplex_reg(case$f, data = con, table = case$table, trace = FALSE,
                             type = if (is.null(case$type)) "ML" else case$type),
                 case$error, fixed = TRUE)
    expect_identical(DBI::dbGetQuery(con, "SELECT COUNT(*) AS n FROM obs")$n, 2000L)
  }
  # Reading that fails in the middle of a pass (the view cannot produce its
  # rows past the 1500th), and a table that vanishes between two passes: the
  # error names the table and the pass, and the connection stays usable.
  DBI::dbExecute(con, paste("CREATE VIEW flaky AS SELECT y, z, CASE WHEN rowid <= 1500",
                            "THEN x ELSE json(x || '}') END AS x FROM obs"))
  expect_error(simplex_reg(y ~ x | z, data = con, table = "flaky", chunk_size = 500,
                           trace = FALSE),
               "reading table 'flaky' failed in pass 1: malformed JSON")
  expect_identical(DBI::dbGetQuery(con, "SELECT COUNT(*) AS n FROM obs")$n, 2000L)
  vanish_after_pass_4 <- function(m) {
    if (startsWith(conditionMessage(m), "pass 4 "))
      DBI::dbExecute(con, "ALTER TABLE obs RENAME TO obs_away")
    invokeRestart("muffleMessage")
  }
  expect_error(withCallingHandlers(
    simplex_reg(y ~ x | z, data = con, table = "obs", chunk_size = 500, trace = TRUE),
    message = vanish_after_pass_4),
    "reading table 'obs' failed in pass 5: no such table: obs")
  DBI::dbExecute(con, "ALTER TABLE obs_away RENAME TO obs")
  expect_true(simplex_reg(y ~ x | z, data = con, table = "obs", trace = FALSE)$converged)
})

test_that("an interrupt in the middle of a pass clears the result set it had open", {
  skip_if_not_installed("RSQLite")
  d <- remote_rows(2000L)
  con <- remote_db(d)
  on.exit(DBI::dbDisconnect(con))
  calls <- 0L
  # evaluated chunk by chunk: the interrupt comes in the third chunk of the
  # first pass, with the rows after it still to be read
  interrupt_third <- function(w) {
    calls <<- calls + 1L
    if (calls == 3L)
      stop(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
    w
  }
  outcome <- tryCatch(simplex_reg(y ~ x | z, data = con, table = "obs",
                                  weights = interrupt_third(w), chunk_size = 500,
                                  trace = FALSE),
                      interrupt = function(e) "interrupted")
  expect_identical(outcome, "interrupted")
  expect_silent(n <- DBI::dbGetQuery(con, "SELECT COUNT(*) AS n FROM obs")$n)
  expect_identical(n, 2000L)
})

test_that("each pass reports one line, and trace = FALSE silences them", {
  skip_if_not_installed("RSQLite")
  d <- remote_rows(2000L)
  con <- remote_db(d)
  on.exit(DBI::dbDisconnect(con))
  lines <- character(0)
  expect_silent(fit <- withCallingHandlers(
    simplex_reg(y ~ x | z, data = con, table = "obs", trace = TRUE),
    message = function(m) {
      lines <<- c(lines, conditionMessage(m))
      invokeRestart("muffleMessage")
    }))
  expect_length(lines, fit$remote$passes)
  expect_match(lines, "^pass [0-9]+ \\([a-z]+\\): 2,000 rows in [0-9.]+ s")
  expect_silent(simplex_reg(y ~ x | z, data = con, table = "obs", trace = FALSE))
})

test_that("a table that changes between passes stops the fit and leaves the connection usable", {
  skip_if_not_installed("RSQLite")
  d <- remote_rows(2000L)
  con <- remote_db(d)
  on.exit(DBI::dbDisconnect(con))
  extra <- remote_rows(500L)
  changed <- extra
  changed$x <- changed$x + 1
  # each change is made by a statement as another connection would make it,
  # after the named pass, and undone after the fit
  cases <- list(
    list(label = "rows inserted", after = 4L,
         change = function() DBI::dbWriteTable(con, "obs", extra, append = TRUE),
         error = "the first pass read 2,000 rows, pass [0-9]+ \\(all\\) read 2,500"),
    list(label = "rows deleted", after = 2L,
         change = function() DBI::dbExecute(con, "DELETE FROM obs WHERE rowid > 1800"),
         error = "the first pass read 2,000 rows, pass [0-9]+ \\([a-z]+\\) read 1,800"),
    list(label = "all rows deleted", after = 5L,
         change = function() DBI::dbExecute(con, "DELETE FROM obs"),
         error = "the first pass read 2,000 rows, pass [0-9]+ \\([a-z]+\\) read 0;"),
    list(label = "values changed in place", after = 1L,
         change = function() DBI::dbExecute(con, "UPDATE obs SET x = x + 1 WHERE rowid <= 10"),
         error = "pass [0-9]+ \\([a-z]+\\) read the same number of rows as the first, but other values of 'x'"),
    # small changes in a few of the 2,000 rows: a text value, a number by 1e-3
    list(label = "text changed in three rows", after = 2L, formulas = list(y ~ x + g | z),
         change = function() DBI::dbExecute(con, "UPDATE obs SET g = 'c' WHERE rowid IN (SELECT rowid FROM obs WHERE g = 'a' LIMIT 3)"),
         error = "pass [0-9]+ \\([a-z]+\\) read the same number of rows as the first, but other values of 'g'"),
    list(label = "a number changed slightly in three rows", after = 3L,
         change = function() DBI::dbExecute(con, "UPDATE obs SET z = z + 1e-3 WHERE rowid IN (5, 700, 1999)"),
         error = "pass [0-9]+ \\([a-z]+\\) read the same number of rows as the first, but other values of 'z'"))
  for (case in cases) {
    changer <- function(m) {
      if (startsWith(conditionMessage(m), sprintf("pass %d ", case$after))) case$change()
      invokeRestart("muffleMessage")
    }
    for (f in if (is.null(case$formulas)) list(y ~ x | z, y ~ x + g | z) else case$formulas) {
      expect_error(withCallingHandlers(
        simplex_reg(f, data = con, table = "obs", chunk_size = 700, trace = TRUE),
        message = changer),
        paste("table 'obs' changed during the fit:", case$error),
        label = paste(case$label, deparse(f)))
      DBI::dbExecute(con, "DELETE FROM obs")
      DBI::dbWriteTable(con, "obs", d, append = TRUE)
    }
  }
  # the connection answers, and the unchanged table fits as in memory
  remote <- simplex_reg(y ~ x | z, data = con, table = "obs", chunk_size = 700, trace = FALSE)
  expect_lt(relative_gap(coef(remote), coef(simplex_reg(y ~ x | z, data = d))), 1e-10)
})

test_that("values that are not numbers, bad chunk sizes and an open result set are refused", {
  skip_if_not_installed("RSQLite")
  d <- remote_rows(1500L)
  con <- remote_db(d)
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "text_late", d)
  # past the first rows, in a chunk that also holds numbers (the driver
  # coerces the text to 0) and in a chunk of text alone
  DBI::dbExecute(con, "UPDATE text_late SET x = 'abc' WHERE rowid = 1300")
  DBI::dbWriteTable(con, "text_chunk", d)
  DBI::dbExecute(con, "UPDATE text_chunk SET z = 'n/a' WHERE rowid > 1200")
  cases <- list(
    list(table = "text_late", chunk = 500, error = "column 'x' of table 'text_late' holds values of another type"),
    list(table = "text_chunk", chunk = 300,
         error = "column 'z' of table 'text_chunk' holds values of another type"))
  for (case in cases) {
    for (f in list(y ~ x | z, y ~ x + g | z))
      expect_error(simplex_reg(f, data = con, table = case$table, chunk_size = case$chunk,
                               trace = FALSE), case$error, fixed = TRUE,
                   label = paste(case$table, deparse(f)))
  }
  for (size in c(1e12, 2^31, 1.5, 0.5, -1, NA))
    expect_error(simplex_reg(y ~ x | z, data = con, table = "obs", chunk_size = size,
                             trace = FALSE),
                 "'chunk_size' must be a whole number of rows from 1 to 2147483647",
                 label = format(size))
  expect_identical(simplex_reg(y ~ x | z, data = con, table = "obs", trace = FALSE,
                               chunk_size = .Machine$integer.max)$remote$chunk_size,
                   .Machine$integer.max)
  # the user's result set is neither closed nor read from
  res <- DBI::dbSendQuery(con, "SELECT x FROM obs")
  first <- DBI::dbFetch(res, n = 10)
  expect_error(simplex_reg(y ~ x | z, data = con, table = "obs", trace = FALSE),
               "the connection has an open result set")
  expect_identical(DBI::dbFetch(res, n = 5)$x, d$x[11:15])
  expect_silent(DBI::dbClearResult(res))
})

test_that("a table gives the fit in memory for large values, infinite values and an unsorted factor", {
  skip_if_not_installed("RSQLite")
  d <- remote_rows(3000L)
  d$g <- factor(d$g, levels = c("b", "a", "c"))
  huge <- d
  huge$x[c(7, 2500)] <- c(1e300, -3e299)
  infinite <- d
  infinite$z[2222] <- Inf
  con <- remote_db(d)
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "huge", huge)
  DBI::dbWriteTable(con, "infinite", infinite)
  memory <- simplex_reg(y ~ x + g | z, data = huge)
  remote <- simplex_reg(y ~ x + g | z, data = con, table = "huge", chunk_size = 1000,
                        xlev = list(g = c("b", "a", "c")), trace = FALSE)
  expect_identical(names(coef(remote)), names(coef(memory)))
  expect_lt(relative_gap(coef(remote), coef(memory)), 1e-10)
  # without the levels, the text column's levels are sorted and "a" is the reference
  sorted <- simplex_reg(y ~ x + g | z, data = con, table = "obs", trace = FALSE)
  releveled <- simplex_reg(y ~ x + g | z, data = transform(d, g = factor(g, c("a", "b", "c"))))
  expect_lt(relative_gap(coef(sorted), coef(releveled)), 1e-10)
  for (where in list(infinite, con))
    expect_error(simplex_reg(y ~ x + g | z, data = where, table = if (!is.data.frame(where)) "infinite",
                             trace = FALSE),
                 "the dispersion design matrix has infinite values in column 'z'", fixed = TRUE)
  expect_error(simplex_reg(y ~ x + g | z, data = con, table = "obs", trace = FALSE,
                           xlev = list(g = c("a", "b"))),
               "'g' has values that xlev$g does not list: \"c\"", fixed = TRUE)
  expect_error(simplex_reg(y ~ x + g | z, data = con, table = "obs", trace = FALSE,
                           xlev = list(h = "a")), "'xlev' names 'h', not a factor", fixed = TRUE)
  expect_error(simplex_reg(y ~ x + g | z, data = d, xlev = list(g = "a")),
               "for data in memory, set them with factor")
})

test_that("rows with missing values count neither as observations nor as rows used", {
  skip_if_not_installed("RSQLite")
  d <- remote_rows(5000L)
  d$x[c(3, 50, 4000)] <- NA
  d$z[c(50, 60)] <- NA
  con <- remote_db(d)
  on.exit(DBI::dbDisconnect(con))
  for (chunk in c(999L, 5000L)) {
    remote <- simplex_reg(y ~ x | z, data = con, table = "obs", chunk_size = chunk,
                          trace = FALSE)
    # four rows have a missing value, by hand
    expect_identical(remote$n, 4996L, label = paste("chunks of", chunk))
    expect_identical(nobs(remote), 4996L)
    expect_identical(remote$df.residual, 4996L - 4L)
    expect_identical(remote$remote$omitted, 4L)
    expect_equal(BIC(remote), -2 * as.numeric(logLik(remote)) + 4 * log(4996), tolerance = 1e-12)
  }
})

test_that("responses outside (0, 1) are shown with the digits that put them outside", {
  skip_if_not_installed("RSQLite")
  d <- remote_rows(300L)
  d$y[c(2, 9)] <- c(1.0000001, -1e-9)
  con <- remote_db(d)
  on.exit(DBI::dbDisconnect(con))
  dd <- d
  dd$y[9] <- 0.5
  cases <- list(
    list(fit = quote(simplex_reg(y ~ x, data = d)), shown = "1.0000001 (row 2), -1e-09 (row 9)"),
    list(fit = quote(simplex_reg(y ~ x, data = con, table = "obs", trace = FALSE)),
         shown = "1.0000001, -1e-09"),
    list(fit = quote(simplex_reg(y ~ x, data = dd, inflation = ~ 1)),
         shown = "1.0000001 (row 2)"),
    list(fit = quote(simplex_mixed(y ~ x + (1 | g), data = transform(dd, g = gl(30, 10)),
                                   inflation = ~ 1)),
         shown = "1.0000001 (row 2)"))
  for (case in cases)
    expect_error(eval(case$fit), case$shown, fixed = TRUE, label = deparse(case$fit))
})
