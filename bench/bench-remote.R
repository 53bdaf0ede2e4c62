# Fits where the data live, against baselines measured in the same run.
#   Rscript bench/bench-remote.R            (1e6 and 1e7 rows; about 10 minutes)
#   VK_BENCH_ROWS=1e5,1e6 Rscript bench/bench-remote.R   (a quick run)
#   VK_BENCH_PARTS=cluster Rscript bench/bench-remote.R  (only part 3; also
#     "table" for parts 1 and 2)
# The model has p = q = 5 (four covariates per part), so the fit uses nine
# columns of doubles: 72 bytes a row in memory. A narrow model of the same
# tables, y ~ x1 | z1, uses three: 24 bytes a row.
# 1. Memory: over SQLite tables of the two sizes, each fit (wide and narrow)
#    in a fresh R process that reads its peak resident size (VmHWM of
#    /proc/self/status, reset just before the fit); the peak above the
#    process's resident size before the fit, as a share of the used
#    columns' in-memory size, and its growth from the smaller to the larger
#    table.
# 2. Time: the fit over the larger table (the run of part 1) against
#    reading the same columns as many times as the fit makes passes, in
#    chunks of the same size with plain DBI result sets (dbSendQuery and
#    dbFetch), just before and just after it (the baseline is their mean):
#    the fit's cost over the reading it cannot avoid.
# 3. Cluster: four local PSOCK workers each holding a quarter of the larger
#    table's rows as a data frame, against the single-session fit of all
#    rows in memory.
# The tables go to a temporary directory and are deleted at the end.
library(vornakelto)
stopifnot(requireNamespace("RSQLite", quietly = TRUE))

rows <- as.numeric(strsplit(Sys.getenv("VK_BENCH_ROWS", "1e6,1e7"), ",")[[1]])
parts <- strsplit(Sys.getenv("VK_BENCH_PARTS", "table,cluster"), ",")[[1]]
big <- max(rows)
columns <- c("y", paste0("x", 1:4), paste0("z", 1:4))
model <- y ~ x1 + x2 + x3 + x4 | z1 + z2 + z3 + z4
# the same tables through three of their columns
narrow_model <- y ~ x1 | z1
dir <- tempfile("bench-remote-")
dir.create(dir)

# Rows first to first + n - 1 of the data, the same whoever makes them.
make_rows <- function(first, n) {
  set.seed(first)
  d <- as.data.frame(matrix(rnorm(n * 8), n, 8, dimnames = list(NULL, columns[-1])))
  d$y <- rsimplex(n, plogis(-0.3 + 0.4 * d$x1 - 0.3 * d$x2 + 0.1 * d$x3),
                  exp(0.2 + 0.3 * d$z1 - 0.2 * d$z2))
  d[columns]
}

write_table <- function(n, block = 1e6) {
  file <- file.path(dir, sprintf("rows-%g.sqlite", n))
  con <- DBI::dbConnect(RSQLite::SQLite(), file)
  on.exit(DBI::dbDisconnect(con))
  for (first in seq(1, n, by = block))
    DBI::dbWriteTable(con, "obs", make_rows(first, min(block, n - first + 1)),
                      append = TRUE)
  file
}

# The fit in a fresh process: its peak resident size above the resident size
# before the fit, its time and its passes.
child <- tempfile(fileext = ".R", tmpdir = dir)
writeLines(c(
  "suppressPackageStartupMessages(library(vornakelto))",
  "status <- function(key) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
  "  grep(paste0('^', key), readLines('/proc/self/status'), value = TRUE))) / 1024",
  "con <- DBI::dbConnect(RSQLite::SQLite(), commandArgs(TRUE)[1])",
  "model <- eval(parse(text = commandArgs(TRUE)[2]))",
  "invisible(gc())",
  "reset <- tryCatch({ writeLines('5', '/proc/self/clear_refs'); TRUE }, error = function(e) FALSE)",
  "before <- status('VmRSS')",
  "if (!reset) before <- status('VmHWM')",
  "t <- system.time(fit <- simplex_reg(model, data = con, table = 'obs', trace = FALSE))[['elapsed']]",
  "cat(status('VmHWM') - before, t, fit$remote$passes, fit$remote$chunk_size, fit$converged, '\\n')"),
  child)
# The peak of reading a model's columns once in chunks with plain DBI
# result sets, in a fresh process: the memory any chunked reading costs
# (the driver's buffers and R's garbage between collections), the baseline
# of the fit's peak.
reader <- tempfile(fileext = ".R", tmpdir = dir)
writeLines(c(
  "status <- function(key) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
  "  grep(paste0('^', key), readLines('/proc/self/status'), value = TRUE))) / 1024",
  "args <- commandArgs(TRUE)",
  "con <- DBI::dbConnect(RSQLite::SQLite(), args[1])",
  "invisible(gc())",
  "reset <- tryCatch({ writeLines('5', '/proc/self/clear_refs'); TRUE }, error = function(e) FALSE)",
  "before <- status('VmRSS')",
  "if (!reset) before <- status('VmHWM')",
  "res <- DBI::dbSendQuery(con, paste('SELECT', args[2], 'FROM obs'))",
  "n <- as.integer(args[3])",
  "repeat { chunk <- DBI::dbFetch(res, n = n); if (nrow(chunk) < n) break }",
  "DBI::dbClearResult(res)",
  "cat(status('VmHWM') - before, '\\n')"),
  reader)
read_peak_in_child <- function(file, fit_model, chunk_size) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(reader, file, paste(all.vars(fit_model), collapse = ","), chunk_size),
                 stdout = TRUE)
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]][1])
}

fit_in_child <- function(file, fit_model = model) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(child, file, shQuote(paste(deparse(fit_model), collapse = ""))), stdout = TRUE)
  v <- strsplit(trimws(out[length(out)]), " +")[[1]]
  list(peak_mb = as.numeric(v[1]), seconds = as.numeric(v[2]), passes = as.integer(v[3]),
       chunk_size = as.integer(v[4]), converged = v[5] == "TRUE")
}

# Reading the model's columns `passes` times in chunks, as the fit reads them.
default_chunk_size <- vornakelto:::default_chunk_size(length(columns), 10L)
read_passes <- function(file, passes, chunk_size) {
  con <- DBI::dbConnect(RSQLite::SQLite(), file)
  on.exit(DBI::dbDisconnect(con))
  sql <- paste("SELECT", paste(columns, collapse = ", "), "FROM obs")
  system.time(for (k in seq_len(passes)) {
    res <- DBI::dbSendQuery(con, sql)
    repeat {
      chunk <- DBI::dbFetch(res, n = chunk_size)
      if (nrow(chunk) < chunk_size) break
    }
    DBI::dbClearResult(res)
  })[["elapsed"]]
}

if ("table" %in% parts) {
  cat(sprintf("tables of %s rows: writing\n", paste(format(rows, scientific = TRUE), collapse = ", ")))
  files <- vapply(rows, write_table, character(1))

  cat("\n1. Peak memory of the fit above the session's (fresh process per fit)\n")
  # the reading of part 2 just before and just after the larger fit, so that
  # a change in the machine's load shows as a gap between the two
  memory <- narrow <- vector("list", length(files))
  for (i in seq_along(files)) {
    if (i == length(files)) read_before <- read_passes(files[i], 8L, default_chunk_size)
    memory[[i]] <- fit_in_child(files[i])
    memory[[i]]$read_mb <- read_peak_in_child(files[i], model, memory[[i]]$chunk_size)
    narrow[[i]] <- fit_in_child(files[i], narrow_model)
    narrow[[i]]$read_mb <- read_peak_in_child(files[i], narrow_model, narrow[[i]]$chunk_size)
  }
  report <- function(memory, bytes_per_row, label) {
    cat(sprintf("  %s\n", label))
    for (i in seq_along(rows)) {
      column_mb <- bytes_per_row * rows[i] / 2^20
      cat(sprintf("  %g rows: peak +%.0f MB = %.1f%% of the used columns' %.0f MB in memory (%d passes, chunks of %d rows, converged %s); reading the columns once in the same chunks: +%.0f MB\n",
                  rows[i], memory[[i]]$peak_mb, 100 * memory[[i]]$peak_mb / column_mb, column_mb,
                  memory[[i]]$passes, memory[[i]]$chunk_size, memory[[i]]$converged,
                  memory[[i]]$read_mb))
    }
    if (length(rows) > 1L)
      cat(sprintf("  growth of the peak from %g to %g rows: %+.0f MB\n", rows[1], big,
                  memory[[length(rows)]]$peak_mb - memory[[1L]]$peak_mb))
  }
  report(memory, 72, sprintf("wide: %s, nine columns", paste(deparse(model), collapse = "")))
  report(narrow, 24, sprintf("narrow: %s, three columns", paste(deparse(narrow_model), collapse = "")))

  cat(sprintf("\n2. Time over %g rows: the fit against reading its columns as often\n", big))
  fit_big <- memory[[length(rows)]]
  read_after <- read_passes(files[length(files)], fit_big$passes, fit_big$chunk_size)
  read_before <- read_before * fit_big$passes / 8
  read_s <- (read_before + read_after) / 2
  fit_s <- fit_big$seconds
  cat(sprintf("  fit %.1f s (%d passes); reading %d passes %.1f s before, %.1f s after; ratio %.2f\n",
              fit_s, fit_big$passes, fit_big$passes, read_before, read_after, fit_s / read_s))
  unlink(files)
}

if ("cluster" %in% parts) {
  cat(sprintf("\n3. Four local workers holding %g rows against the fit in one session\n", big))
  quarter <- big / 4
  cl <- parallel::makePSOCKcluster(4)
  invisible(parallel::clusterEvalQ(cl, suppressPackageStartupMessages(library(vornakelto))))
  # the workers make their own quarters, as make_rows() makes them here
  shard_rows <- make_rows
  environment(shard_rows) <- globalenv()
  invisible(parallel::clusterCall(cl, assign, "columns", columns, envir = globalenv()))
  invisible(parallel::clusterCall(cl, assign, "make_rows", shard_rows, envir = globalenv()))
  invisible(parallel::clusterApply(cl, (0:3) * quarter + 1, function(first, n) {
    assign("obs", make_rows(first, n), envir = globalenv())
    NULL
  }, n = quarter))
  cluster_s <- system.time(fit_cl <- simplex_reg(model, data = cl, table = "obs",
                                                 trace = FALSE))[["elapsed"]]
  parallel::stopCluster(cl)
  d <- do.call(rbind, lapply((0:3) * quarter + 1, make_rows, n = quarter))
  invisible(gc())
  memory_s <- system.time(fit_mem <- simplex_reg(model, data = d, model = FALSE,
                                                 y = FALSE))[["elapsed"]]
  cat(sprintf("  cluster %.1f s (%d passes), in memory %.1f s; ratio %.2f; largest relative coefficient gap %.1e\n",
              cluster_s, fit_cl$remote$passes, memory_s, cluster_s / memory_s,
              max(abs(coef(fit_cl) / coef(fit_mem) - 1))))
}
unlink(dir, recursive = TRUE)
