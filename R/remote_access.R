# Reading rows where they are: a DBI table chunk by chunk, or the shards
# of a cluster's workers. What is computed on each chunk is in
# remote_sums.R; these functions only move rows, coefficients and sums,
# and check that the rows have not changed between passes.

# Where the rows are: a DBI connection and its table, or a cluster whose
# workers each hold the table as a data frame (or a connection of their
# own). An environment, so that the passes can be counted.
remote_source <- function(data, table, chunk_size, progress) {
  chunk_size <- check_chunk_size(chunk_size)
  source <- new.env(parent = emptyenv())
  source$chunk_size <- chunk_size
  source$progress <- progress
  source$passes <- 0L
  source$seconds <- 0
  if (inherits(data, "DBIConnection")) {
    source$kind <- "database"
    source$con <- data
    source$table <- table
    source$label <- table_label(data, table)
    check_no_open_results(data)
    if (!DBI::dbExistsTable(data, table))
      stop(sprintf("there is no table '%s' in the database", source$label), call. = FALSE)
    source$fields <- DBI::dbListFields(data, table)
  } else {
    source$kind <- "cluster"
    source$cluster <- data
    source$table <- table
    source$label <- table
    # the key of this fit's chunk models on the workers
    # (not from the random number generator, which a fit leaves alone)
    remote_fit_count$n <- remote_fit_count$n + 1L
    source$cache <- sprintf("fit-%d-%d-%s", Sys.getpid(), remote_fit_count$n,
                            format(as.numeric(Sys.time()), nsmall = 6))
    fields <- cluster_collect(data, remote_shard_fields, list(table))
    source$fields <- Reduce(intersect, fields)
    source$shard_fields <- fields
  }
  source
}

# The first rows of the table, for the terms and the names of the design
# columns.
remote_head <- function(source, n = 1000L) {
  if (source$kind == "database") return(db_head(source$con, source$table, n))
  heads <- cluster_collect(source$cluster, remote_shard_head, list(source$table, n))
  source$heads <- heads
  # the first worker with rows
  rows <- vapply(heads, nrow, integer(1))
  heads[[if (any(rows > 0L)) which(rows > 0L)[1L] else 1L]]
}

db_head <- function(con, table, n) {
  res <- NULL
  on.exit(if (!is.null(res)) try(DBI::dbClearResult(res), silent = TRUE))
  tryCatch({
    res <- DBI::dbSendQuery(con, paste("SELECT * FROM", DBI::dbQuoteIdentifier(con, table)))
    DBI::dbFetch(res, n = n)
  }, error = function(e) stop(sprintf("reading the first rows of table '%s' failed: %s",
                                      table_label(con, table), conditionMessage(e)),
                              call. = FALSE))
}

table_label <- function(con, table) {
  if (is.character(table)) table else
    paste(as.character(DBI::dbQuoteIdentifier(con, table)), collapse = "")
}

# The sums of `what` over all rows of the source, with a line of progress.
remote_sweep <- function(source, what, args) {
  started <- proc.time()[["elapsed"]]
  sums <- if (source$kind == "database") {
    db_sweep(source$con, source$table, source$columns, source$chunk_size, what, args,
             pass = source$passes + 1L, kinds = source$kinds)
  } else {
    args$cache <- source$cache
    remote_add_all(cluster_collect(source$cluster, remote_shard_sweep,
                                   list(source$table, source$columns, source$chunk_size,
                                        what, remote_for_workers(args), source$kinds)))
  }
  seconds <- proc.time()[["elapsed"]] - started
  source$passes <- source$passes + 1L
  check_same_rows(source, sums$fingerprint, what)
  source$seconds <- source$seconds + seconds
  if (source$progress) {
    detail <- if (!is.null(sums$loglik)) sprintf(", log-likelihood %.10g", sums$loglik) else ""
    message(sprintf("pass %d (%s): %s rows in %.2f s%s", source$passes, what,
                    format(sums$rows, big.mark = ",", scientific = FALSE), seconds, detail))
  }
  sums
}

# The sums of `what` over the chunks of a table; the result set is cleared
# however the pass ends (an error, an interrupt), so that the connection
# stays usable. Every pass also sums the rows and the used columns it read
# (its "fingerprint"), so that a table that changes between passes is
# noticed; and every chunk's columns must keep the kinds (numbers or text)
# that the first rows have.
db_sweep <- function(con, table, columns, chunk_size, what, args, pass = NA, kinds = NULL) {
  sql <- paste("SELECT", paste(DBI::dbQuoteIdentifier(con, columns), collapse = ", "),
               "FROM", DBI::dbQuoteIdentifier(con, table))
  label <- table_label(con, table)
  res <- NULL
  on.exit(if (!is.null(res)) try(DBI::dbClearResult(res), silent = TRUE), add = TRUE)
  total <- NULL
  fingerprint <- NULL
  read_failed <- function(e) {
    stop(sprintf("reading table '%s' failed in pass %s: %s", label,
                 pass, conditionMessage(e)), call. = FALSE)
  }
  res <- tryCatch(DBI::dbSendQuery(con, sql), error = read_failed)
  read <- 0
  repeat {
    chunk <- db_fetch_checked(res, chunk_size, label, read_failed)
    check_column_kinds(chunk, kinds, label, read)
    read <- read + nrow(chunk)
    if (nrow(chunk)) {
      fingerprint <- remote_fingerprint(chunk, fingerprint)
      total <- remote_add(total, remote_chunk_sums(chunk, what, args))
    }
    if (nrow(chunk) < chunk_size || DBI::dbHasCompleted(res)) break
  }
  if (is.null(total)) total <- remote_chunk_sums(NULL, what, args)
  total$fingerprint <- remote_fingerprint(NULL, fingerprint, columns)
  total
}

# dbFetch(), with a driver's warning that it coerced values of another type
# (RSQLite reads text in a column of numbers as 0) made an error that names
# the column.
db_fetch_checked <- function(res, n, label, read_failed) {
  coerced <- NULL
  chunk <- tryCatch(withCallingHandlers(
    DBI::dbFetch(res, n = n),
    warning = function(w) {
      msg <- conditionMessage(w)
      if (grepl("mixed type|coercing", msg)) {
        coerced <<- c(coerced, msg)
        invokeRestart("muffleWarning")
      }
    }), error = read_failed)
  if (length(coerced)) {
    column <- sub("^Column `?([^`:]*)`?:.*$", "\\1", coerced[1L])
    stop(sprintf("column '%s' of table '%s' holds values of another type among its numbers (the driver says: %s); the model needs numbers in every row",
                 column, label, coerced[1L]), call. = FALSE)
  }
  chunk
}

# Numbers or text: what a column's values are, for the checks between
# chunks and shards (a column with no values, all missing, is neither).
column_kind <- function(v) {
  if (all(is.na(v))) return(NA_character_)
  if (is.factor(v) || is.character(v)) "text" else if (is.numeric(v)) "numbers" else
    class(v)[1L]
}

check_column_kinds <- function(chunk, kinds, label, read) {
  if (is.null(kinds) || !nrow(chunk)) return(invisible())
  for (col in intersect(names(kinds), names(chunk))) {
    kind <- column_kind(chunk[[col]])
    if (is.na(kind) || is.na(kinds[[col]]) || kind == kinds[[col]]) next
    v <- chunk[[col]]
    row <- if (kinds[[col]] == "numbers")
      which(!is.na(v) & is.na(suppressWarnings(as.numeric(as.character(v)))))[1L] else
        which(!is.na(v))[1L]
    stop(sprintf("column '%s' of table '%s' holds %s from row %s on, where its first rows hold %s%s",
                 col, label, kind, format(read + if (is.na(row)) 1 else row, big.mark = ",",
                                          scientific = FALSE),
                 kinds[[col]], if (kinds[[col]] == "numbers")
                   "; the model needs numbers in every row" else ""),
         call. = FALSE)
  }
  invisible()
}

# Rows read and, per used column, the sum of its values (numbers; factor
# codes; for strings, their lengths plus their ranks among the chunk's
# distinct strings, so that a string replaced by another of the same length
# changes the sum too) and the count of missing ones, added chunk by chunk.
# With `chunk` NULL, the total so far (zeros if nothing was read), named by
# column.
remote_fingerprint <- function(chunk, so_far, columns = NULL) {
  if (is.null(chunk)) {
    if (!is.null(so_far)) return(so_far)
    return(c(rows = 0, stats::setNames(numeric(2L * length(columns)),
                                       c(paste0(columns, ":sum"), paste0(columns, ":missing")))))
  }
  value <- function(v) {
    if (is.factor(v)) v <- as.integer(v) else
      if (is.character(v)) v <- nchar(v) + match(v, sort(unique(v))) else
      if (!is.numeric(v)) v <- suppressWarnings(as.numeric(v))
    s <- sum(v[is.finite(v)])
    if (is.finite(s)) s else 0
  }
  sums <- vapply(chunk, value, numeric(1))
  missing <- vapply(chunk, function(v) as.numeric(sum(is.na(v))), numeric(1))
  fp <- c(rows = nrow(chunk), stats::setNames(sums, paste0(names(chunk), ":sum")),
          stats::setNames(missing, paste0(names(chunk), ":missing")))
  if (is.null(so_far)) fp else so_far + fp
}

# A pass that read other rows than the first pass stops the fit: sums of
# the same values in the same order agree to rounding; anything more is a
# table that changed under the fit.
check_same_rows <- function(source, fingerprint, what) {
  if (is.null(fingerprint)) return(invisible())
  first <- source$fingerprint
  if (is.null(first)) {
    source$fingerprint <- fingerprint
    return(invisible())
  }
  rows <- c(first[["rows"]], fingerprint[["rows"]])
  tol <- 1e-9 * pmax(1, abs(first))
  differ <- names(first)[abs(fingerprint[names(first)] - first) > tol]
  if (!length(differ)) return(invisible())
  where <- if (source$kind == "database") sprintf("table '%s'", source$label) else
    sprintf("the shards '%s'", source$label)
  detail <- if (rows[1L] != rows[2L])
    sprintf("the first pass read %s rows, pass %d (%s) read %s",
            format(rows[1L], big.mark = ",", scientific = FALSE), source$passes, what,
            format(rows[2L], big.mark = ",", scientific = FALSE)) else
    sprintf("pass %d (%s) read the same number of rows as the first, but other values of %s",
            source$passes, what,
            paste0("'", unique(sub(":(sum|missing)$", "", setdiff(differ, "rows"))), "'",
                   collapse = ", "))
  stop(sprintf("%s changed during the fit: %s; fit a table (or a snapshot of it) that does not change while it is read",
               where, detail), call. = FALSE)
}

# The fit reads the table with result sets of its own; a driver that allows
# one result set per connection (RSQLite) would close the user's. So an open
# result set on the connection is an error before the fit touches it.
check_no_open_results <- function(con) {
  open <- tryCatch(suppressWarnings(DBI::dbListResults(con)), error = function(e) list())
  open <- Filter(function(r) isTRUE(tryCatch(DBI::dbIsValid(r), error = function(e) FALSE)),
                 open)
  if (length(open))
    stop("the connection has an open result set (from dbSendQuery()); the fit would have ",
         "to close it: fetch its rows and call dbClearResult() first, or fit over another ",
         "connection", call. = FALSE)
  invisible()
}

# The sums of `what` over a data frame, chunk by chunk. A shard in a
# worker's memory keeps its chunks' design matrices for the rest of the fit
# (under args$cache, see remote_chunk_model()), as a fit in memory keeps
# its design matrices: the Newton passes then only run the engine.
frame_sweep <- function(data, columns, chunk_size, what, args) {
  n <- nrow(data)
  total <- NULL
  for (first in seq.int(1, max(n, 1), by = chunk_size)) {
    if (n == 0L) break
    key <- if (!is.null(args$cache)) paste(args$cache, first)
    # a chunk whose model is kept is not copied out of the shard again
    chunk <- if (!is.null(key) && what %in% remote_model_passes &&
                 exists(key, envir = remote_chunk_cache, inherits = FALSE)) {
      structure(list(), cache_key = key)
    } else {
      rows <- first:min(n, first + chunk_size - 1)
      # column by column: `[.data.frame` would also check n row names
      structure(lapply(data[columns], `[`, rows), names = columns, class = "data.frame",
                row.names = c(NA_integer_, -length(rows)), cache_key = key)
    }
    total <- remote_add(total, remote_chunk_sums(chunk, what, args))
  }
  if (is.null(total)) total <- remote_chunk_sums(NULL, what, args)
  total$fingerprint <- remote_fingerprint(if (n) data[columns],
                                          NULL, columns)
  total
}

remote_fit_count <- new.env(parent = emptyenv())

remote_forget <- function(cache) {
  keys <- ls(remote_chunk_cache, all.names = TRUE)
  rm(list = keys[startsWith(keys, paste0(cache, " "))], envir = remote_chunk_cache)
  NULL
}

# On a cluster: a column the model needs that some shards lack, and
# columns whose kinds (numbers or text) differ between shards, are errors
# that name the worker.
remote_check_shard_columns <- function(source, needed, env) {
  if (source$kind != "cluster") return(invisible())
  for (k in seq_along(source$shard_fields)) {
    lacking <- needed[!needed %in% source$shard_fields[[k]] &
                        vapply(needed, function(v) any(vapply(source$shard_fields,
                                                              `%in%`, logical(1), x = v)),
                               logical(1))]
    if (length(lacking))
      stop(sprintf("worker %d of the cluster: its shard '%s' has no %s %s (its columns: %s)",
                   k, source$label, if (length(lacking) > 1L) "columns" else "column",
                   paste0("'", lacking, "'", collapse = ", "),
                   paste(source$shard_fields[[k]], collapse = ", ")), call. = FALSE)
  }
  invisible()
}

remote_check_shard_kinds <- function(source) {
  for (col in source$columns) {
    kinds <- vapply(source$heads, function(h)
      if (col %in% names(h) && nrow(h)) column_kind(h[[col]]) else NA_character_, character(1))
    known <- which(!is.na(kinds))
    if (length(unique(kinds[known])) > 1L) {
      first <- known[1L]
      other <- known[kinds[known] != kinds[first]][1L]
      stop(sprintf("column '%s' holds %s on worker %d but %s on worker %d; the shards must have the same kinds of columns",
                   col, kinds[first], first, kinds[other], other), call. = FALSE)
    }
  }
  invisible()
}

# ---- Clusters ---------------------------------------------------------

# The pass's arguments as the workers get them: the terms' environment
# would carry whatever the formula's frame holds (the data themselves,
# perhaps), so the workers evaluate in their global environment.
remote_for_workers <- function(args) {
  strip <- function(x) {
    if (inherits(x, "terms") || inherits(x, "formula")) {
      environment(x) <- globalenv()
      return(x)
    }
    if (is.environment(x)) return(globalenv())
    if (is.list(x) && !is.function(x)) {
      at <- attributes(x)
      x <- lapply(x, strip)
      attributes(x) <- at
    }
    x
  }
  strip(args)
}

# Calls `fun` with `args` on every worker and returns the results. Each
# call carries a tag that its result returns with, so a late result of an
# earlier, interrupted call is recognised and dropped. The results are
# received node by node; if the call is interrupted (or fails) part-way,
# the results still to come are read and dropped as well, so that the
# cluster answers the next call, ours or anyone's, with that call's results.
cluster_collect <- function(cl, fun, args) {
  send_call <- utils::getFromNamespace("sendCall", "parallel")
  remote_fit_count$calls <- remote_fit_count$calls + 1L
  tag <- sprintf("%d-%d", Sys.getpid(), remote_fit_count$calls)
  # a worker whose R process has ended fails on the socket; say which
  worker_lost <- function(i, e) {
    stop(sprintf("worker %d of the cluster failed: its R process no longer answers (%s); restart the cluster",
                 i, trimws(conditionMessage(e))), call. = FALSE)
  }
  sent <- logical(length(cl))
  out <- vector("list", length(cl))
  pending <- seq_along(cl)
  on.exit(for (i in pending) if (sent[i] && is.null(out[[i]]))
    try(cluster_receive(cl[[i]]), silent = TRUE), add = TRUE)
  for (i in seq_along(cl)) {
    tryCatch(send_call(cl[[i]], remote_tagged_call, list(tag, fun, args)),
             error = function(e) worker_lost(i, e))
    sent[i] <- TRUE
  }
  for (i in seq_along(cl)) {
    repeat {
      received <- tryCatch(cluster_receive(cl[[i]]), error = function(e) {
        sent[i] <<- FALSE
        worker_lost(i, e)
      })
      # a failure of the worker's R process itself comes untagged
      if (inherits(received, "try-error") ||
          is.list(received) && identical(received$tag, tag)) break
    }
    out[i] <- list(received)
    pending <- pending[-1L]
  }
  failed <- vapply(out, function(r) inherits(r, "try-error") || !is.null(r$error), logical(1))
  if (any(failed)) {
    k <- which(failed)[1L]
    message <- if (inherits(out[[k]], "try-error")) as.character(out[[k]]) else out[[k]]$error
    stop(sprintf("worker %d of the cluster: %s", k, trimws(sub("^Error[^:]*: ", "", message))),
         call. = FALSE)
  }
  lapply(out, `[[`, "value")
}

# Runs on a worker: the result, or the error's message, with the call's tag.
remote_tagged_call <- function(tag, fun, args) {
  tryCatch(list(tag = tag, value = do.call(fun, args)),
           error = function(e) list(tag = tag, error = conditionMessage(e)))
}

# The next result a worker sends (parallel's own receiver, which
# clusterCall() uses too).
cluster_receive <- function(node) utils::getFromNamespace("recvResult", "parallel")(node)

# What each worker holds under `table`: a data frame, or a DBI connection
# whose table of that name holds the shard.
remote_shard_data <- function(table) {
  data <- get0(table, envir = globalenv(), inherits = FALSE)
  if (is.data.frame(data) || inherits(data, "DBIConnection")) return(data)
  stop(sprintf("this worker holds no data frame or DBI connection called '%s'", table),
       call. = FALSE)
}

remote_shard_fields <- function(table) {
  data <- remote_shard_data(table)
  if (is.data.frame(data)) names(data) else DBI::dbListFields(data, table)
}

remote_shard_head <- function(table, n) {
  data <- remote_shard_data(table)
  if (is.data.frame(data)) data[seq_len(min(n, nrow(data))), , drop = FALSE] else
    db_head(data, table, n)
}

remote_shard_sweep <- function(table, columns, chunk_size, what, args, kinds = NULL) {
  data <- remote_shard_data(table)
  if (is.data.frame(data)) frame_sweep(data, columns, chunk_size, what, args) else
    db_sweep(data, table, columns, chunk_size, what, args, kinds = kinds)
}
