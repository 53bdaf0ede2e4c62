# Fitting where the data live: a simplex regression over a table of a DBI
# connection, read chunk by chunk, or over a cluster of R workers that each
# hold a shard of the rows. The log-likelihood, its score and information
# are sums over rows, so each pass sends the coefficients to where the rows
# are, the engine computes each chunk's sums there, and only the sums come
# back. The Newton loop of simplex_newton() runs on these passes.
#
# The passes of a fit:
#   scan     factor levels, rows with missing values, the response's range,
#            the statistics of scale() and poly() terms (poly() adds one
#            short pass per degree); only for models with factors,
#            characters or such terms (the gram pass checks the others);
#   gram     the columns' largest absolute values (their scales) and the
#            normal equations of the least-squares start of the mean;
#   deviance the mean unit deviance at the start of the mean;
#   target   the normal equations of the start of the dispersion;
#   newton   the log-likelihood, score and observed information at theta
#            (one per Newton step, and per halving);
#   bias     for type = "BC": the expected information, then the bias terms.

is_remote_data <- function(data) {
  inherits(data, "DBIConnection") || inherits(data, "cluster")
}

# Rows per chunk by default: about 16 MB of working memory. A row costs
# more than the columns read: the model frame, both design matrices and the
# derivative pass hold several doubles per row whatever the table's width,
# so the chunk is sized by that cost (counted in doubles), not by the
# columns alone; a narrow table then takes as little memory per row read as
# a wide one.
default_chunk_size <- function(n_columns, n_coefficients = n_columns) {
  per_row <- 2 * n_columns + 3 * n_coefficients + 24
  as.integer(max(1000, 2^21 %/% per_row))
}

# A chunk size is a whole number of rows from 1 to the largest integer.
check_chunk_size <- function(chunk_size) {
  if (is.null(chunk_size)) return(NULL)
  if (!(is.numeric(chunk_size) && length(chunk_size) == 1L && !is.na(chunk_size) &&
        chunk_size >= 1 && chunk_size <= .Machine$integer.max &&
        chunk_size == round(chunk_size)))
    stop(sprintf("'chunk_size' must be a whole number of rows from 1 to %d",
                 .Machine$integer.max), call. = FALSE)
  as.integer(chunk_size)
}

# The front end behind simplex_reg(data = <connection or cluster>, table = ).
simplex_reg_remote <- function(call, env, formula, data, table, chunk_size, link,
                               dispersion_link, type, start, control, progress,
                               information = "observed", xlev = NULL) {
  xlev <- check_xlev(xlev)
  if (inherits(data, "DBIConnection") && !requireNamespace("DBI", quietly = TRUE))
    stop("fitting over a database connection needs the DBI package", call. = FALSE)
  if (is.null(table) || !(is.character(table) && length(table) == 1L && !is.na(table) &&
                          nzchar(table)) && !inherits(table, "Id"))
    stop("'table' must name the table (on a cluster: the data frame each worker holds)",
         call. = FALSE)
  if (type == "BR")
    stop("type = \"BR\" needs the data in memory; over a database or a cluster, ",
         "type = \"ML\" and \"BC\" are available", call. = FALSE)
  if (!is.null(call$subset))
    stop("'subset' is not available over a database or a cluster: select the rows in ",
         "the table (a view) or in the shards", call. = FALSE)
  na_fail <- FALSE
  if (!is.null(call$na.action)) {
    na_action <- eval(call$na.action, env)
    if (is.character(na_action)) na_action <- match.fun(na_action)
    if (identical(na_action, stats::na.fail)) na_fail <- TRUE else
      if (!identical(na_action, stats::na.omit) && !identical(na_action, stats::na.exclude))
        stop("over a database or a cluster, 'na.action' must be na.omit (the default) ",
             "or na.fail", call. = FALSE)
  }
  mean_link <- simplex_link(link, "mean")
  disp_link <- simplex_link(dispersion_link, "dispersion")

  formula <- Formula::as.Formula(formula)
  if (length(formula)[1L] != 1L) stop("the formula needs exactly one response")
  check_single_response(formula)
  if (length(formula)[2L] > 2L) stop("the formula has more than two right-hand parts")
  if (length(formula)[2L] < 2L) formula <- Formula::as.Formula(stats::formula(formula), ~ 1)
  formula_env <- environment(formula)
  extras <- list(weights = call$weights, offset = call$offset)

  source <- remote_source(data, table, chunk_size, progress)
  if (source$kind == "cluster")
    on.exit(try(cluster_collect(data, remote_forget, list(source$cache)), silent = TRUE),
            add = TRUE)
  head <- remote_head(source)
  needed <- unique(c(all.vars(stats::formula(formula)),
                     unlist(lapply(extras, all.vars))))
  if ("." %in% needed) needed <- union(setdiff(needed, "."), source$fields)
  remote_check_shard_columns(source, needed, formula_env)
  absent <- needed[!needed %in% source$fields &
                     !vapply(needed, exists, logical(1), envir = formula_env)]
  if (length(absent))
    stop(sprintf("%s %s not found in table '%s' (its columns: %s)",
                 if (length(absent) > 1L) "columns" else "column",
                 paste0("'", absent, "'", collapse = ", "), source$label,
                 paste(source$fields, collapse = ", ")), call. = FALSE)
  source$columns <- intersect(source$fields, needed)
  if (nrow(head) == 0L)
    stop(sprintf("table '%s' has no rows", source$label), call. = FALSE)
  head <- head[source$columns]
  source$kinds <- vapply(head, column_kind, character(1))
  if (source$kind == "cluster") remote_check_shard_kinds(source)

  # The terms as model.frame() builds them on the first rows; which of the
  # variables depend on all the data (their bases in `predvars`).
  mf_head <- remote_frame(head, formula, extras, formula_env)
  mt <- attr(mf_head, "terms")
  if (is.null(source$chunk_size))
    source$chunk_size <- default_chunk_size(length(source$columns),
                                            remote_head_coefficients(formula, mf_head))
  variables <- as.list(attr(mt, "variables"))[-1L]
  dependent <- remote_dependent_terms(mt)
  plan <- list(variables = variables, dependent = dependent, extras = extras,
               env = formula_env, response = attr(mt, "response") == 1L)

  # Without factors, characters or data-dependent terms the chunks agree on
  # their model matrices from the start, and the gram pass makes the first
  # pass's checks itself.
  needs_scan <- length(dependent) > 0L ||
    any(vapply(mf_head[-1L], function(v) is.factor(v) || is.character(v), logical(1)))
  if (needs_scan) {
    scan <- remote_sweep(source, "scan", list(plan = plan))
    remote_scan_errors(scan, source, na_fail)
    stray <- setdiff(names(xlev), names(scan$levels))
    if (length(stray))
      stop(sprintf("'xlev' names %s, not a factor or text variable of the model",
                   paste0("'", stray, "'", collapse = ", ")), call. = FALSE)
    predvars <- remote_predvars(source, plan, scan)
  } else {
    if (length(xlev))
      stop(sprintf("'xlev' names %s, not a factor or text variable of the model",
                   paste0("'", names(xlev), "'", collapse = ", ")), call. = FALSE)
    scan <- list(levels = NULL)
    predvars <- variables
  }
  attr(mt, "predvars") <- as.call(c(quote(list), predvars))
  mtX <- with_predvars(stats::terms(formula, data = head, rhs = 1L), mt)
  mtZ <- with_predvars(stats::delete.response(stats::terms(formula, data = head, rhs = 2L)), mt)
  plan <- list(terms = list(mean = mtX, dispersion = mtZ, full = mt),
               levels = remote_levels(scan$levels, xlev), extras = extras,
               link = mean_link, dispersion_link = disp_link)

  gram <- remote_sweep(source, "gram", list(plan = plan))
  if (!needs_scan) {
    scan <- list(rows = gram$read, omitted = gram$omitted, bad_response = gram$bad_response,
                 bad_values = gram$bad_values, bad_weights = gram$bad_weights)
    remote_scan_errors(scan, source, na_fail)
  }
  remote_infinite_errors(gram)
  if (gram$nobs == 0) stop("no observations with positive weight", call. = FALSE)
  mean_names <- colnames(gram$gram_mean)
  disp_names <- colnames(gram$gram_dispersion)
  p <- length(mean_names)
  q <- length(disp_names)
  for (part in c("mean", "dispersion")) {
    if (!length(if (part == "mean") mean_names else disp_names))
      stop(sprintf("the %s submodel has no coefficients; it needs at least an intercept", part),
           call. = FALSE)
  }
  if (gram$nobs <= p + q)
    stop(sprintf("the model has %d coefficients but only %d observations; it needs more observations than coefficients",
                 p + q, gram$nobs), call. = FALSE)
  big <- list(mean = gram$max_mean, dispersion = gram$max_dispersion)
  scales <- lapply(big, function(b) ifelse(b > 0 & (b > 2^10 | b < 2^-10), 2^round(log2(b)), 1))
  plan$scales <- scales
  gram_mean <- gram$gram_mean / tcrossprod(scales$mean)
  gram_disp <- gram$gram_dispersion / tcrossprod(scales$dispersion)
  rhs_mean <- gram$rhs_mean / scales$mean
  if (!all(is.finite(c(gram_mean, gram_disp, rhs_mean)))) {
    # columns so large that their cross-products overflow: the normal
    # equations again, from the design matrices divided by their scales
    # (as the fit in memory divides them before it forms them)
    scaled <- remote_sweep(source, "gram", list(plan = plan))
    gram_mean <- scaled$gram_mean
    gram_disp <- scaled$gram_dispersion
    rhs_mean <- scaled$rhs_mean
  }
  r_mean <- gram_cholesky(gram_mean, "mean", mean_names)
  r_disp <- gram_cholesky(gram_disp, "dispersion", disp_names)
  all_scales <- c(scales$mean, scales$dispersion)

  if (!is.null(start)) control$start <- start
  if (is.null(control$start)) {
    solve_r <- function(R, rhs) {
      b <- backsolve(R, forwardsolve(t(R), rhs))
      b[!is.finite(b)] <- 0
      b
    }
    beta <- solve_r(r_mean, rhs_mean)
    deviance <- remote_sweep(source, "deviance", list(plan = plan, beta = beta))
    disp_rhs <- remote_sweep(source, "target", list(plan = plan, beta = beta,
                                                    deviance = deviance))$rhs
    theta <- c(beta, solve_r(r_disp, disp_rhs / scales$dispersion))
  } else {
    theta <- as.vector(control$start)
    if (length(theta) != p + q)
      stop(sprintf("'start' has %d values; the model has %d coefficients",
                   length(theta), p + q), call. = FALSE)
    theta <- theta * all_scales
  }

  pass <- remote_pass(source, plan)
  # the passes' lines, with their log-likelihoods, are the trace
  quiet <- control
  quiet$trace <- FALSE
  opt <- simplex_maximise(theta, control = quiet, pass = pass)
  if (!(opt$loglik > -1e15))
    stop("no coefficients give a finite log-likelihood from these starting values",
         call. = FALSE)
  theta <- opt$theta
  observed <- opt$information
  expected <- function() pass(theta, "expected")$information
  loglik_ml <- opt$loglik
  if (type == "BC") {
    adjusted <- remote_bias_correct(source, plan, theta)
    theta <- adjusted$theta
    at <- pass(theta, "all")
    opt$loglik <- at$loglik
    opt$score <- at$score
    observed <- at$information
    expected <- adjusted$information
    opt$converged <- opt$converged && adjusted$converged
    if (!adjusted$converged) opt$message <- adjusted$message
  }
  cov <- simplex_covariance(information, observed, expected)
  if (!identical(source$last_all$theta, theta)) pass(theta, "all")
  pseudo_r2 <- remote_pseudo_r_squared(source$last_all$comoments)
  theta <- theta / all_scales
  score <- opt$score * all_scales
  info <- rescale_matrix(cov$information, 1 / all_scales)
  vcov <- rescale_matrix(cov$vcov, all_scales)
  theta_names <- c(mean_names, paste0("(dispersion)_", disp_names))
  names(theta) <- names(score) <- theta_names
  dimnames(vcov) <- dimnames(info) <- list(theta_names, theta_names)
  beta <- theta[seq_len(p)]
  gamma <- theta[p + seq_len(q)]
  names(beta) <- mean_names
  names(gamma) <- disp_names
  if (!opt$converged)
    warning("the fit did not converge: ", opt$message, call. = FALSE)
  if (!is.null(cov$message)) warning(cov$message, call. = FALSE)

  fit <- list(coefficients = list(mean = beta, dispersion = gamma),
              theta = theta, loglik = opt$loglik, loglik_ml = loglik_ml, vcov = vcov, information = info,
              information_type = cov$type, covariance_message = cov$message,
              scaled_vcov = if (any(all_scales != 1)) list(vcov = cov$vcov, scales = all_scales),
              score = score, converged = opt$converged,
              convergence_message = if (opt$converged) NULL else opt$message,
              iterations = c(optim = opt$optim_iterations, newton = opt$newton_iterations),
              pseudo.r.squared = pseudo_r2, n = gram$rows, nobs = gram$nobs, df = p + q,
              weights = NULL, offset = NULL,
              link = list(mean = mean_link, dispersion = disp_link), type = type,
              call = call, formula = formula,
              terms = list(mean = mtX, dispersion = mtZ, full = mt),
              levels = list(mean = remote_part_levels(plan$levels, mtX),
                            dispersion = remote_part_levels(plan$levels, mtZ),
                            full = plan$levels),
              contrasts = gram$contrasts, na.action = NULL, control = control,
              df.residual = gram$nobs - (p + q),
              remote = list(kind = source$kind, table = source$label,
                            rows = scan$rows, omitted = scan$omitted,
                            chunk_size = source$chunk_size,
                            weights = if (is.null(extras$weights)) NULL else
                              paste(deparse(extras$weights), collapse = ""),
                            sum_weights = gram$sum_weights,
                            passes = source$passes, seconds = source$seconds))
  class(fit) <- c("simplex_reg_remote", "simplex_reg")
  fit
}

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
# codes; the lengths of strings) and the count of missing ones, added
# chunk by chunk. With `chunk` NULL, the total so far (zeros if nothing was
# read), named by column.
remote_fingerprint <- function(chunk, so_far, columns = NULL) {
  if (is.null(chunk)) {
    if (!is.null(so_far)) return(so_far)
    return(c(rows = 0, stats::setNames(numeric(2L * length(columns)),
                                       c(paste0(columns, ":sum"), paste0(columns, ":missing")))))
  }
  value <- function(v) {
    if (is.factor(v)) v <- as.integer(v) else if (is.character(v)) v <- nchar(v) else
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

# The passes that see a chunk only through its model (remote_chunk_model()).
remote_model_passes <- c("deviance", "target", "loglik", "all", "expected",
                         "bias_information", "bias_adjustment")

# Chunk models kept on a worker during a fit, by fit and first row.
remote_chunk_cache <- new.env(parent = emptyenv())
remote_fit_count <- new.env(parent = emptyenv())
remote_fit_count$n <- 0L
remote_fit_count$calls <- 0L

remote_forget <- function(cache) {
  keys <- ls(remote_chunk_cache, all.names = TRUE)
  rm(list = keys[startsWith(keys, paste0(cache, " "))], envir = remote_chunk_cache)
  NULL
}

# Sums are added, except the largest values (kept as maxima), the levels
# (united) and the first rows' contrasts and examples (kept).
remote_add <- function(a, b) {
  if (is.null(a)) return(b)
  for (nm in names(b)) {
    a[[nm]] <- if (is.null(a[[nm]])) b[[nm]] else if (startsWith(nm, "max_")) {
      pmax(a[[nm]], b[[nm]])
    } else if (nm == "levels") {
      remote_unite_levels(a[[nm]], b[[nm]])
    } else if (nm == "comoments") {
      remote_merge_comoments(a[[nm]], b[[nm]])
    } else if (nm == "moments") {
      Map(remote_merge_moments, a[[nm]], b[[nm]])
    } else if (nm == "contrasts") {
      a[[nm]]
    } else if (startsWith(nm, "infinite_")) {
      union(a[[nm]], b[[nm]])
    } else if (nm == "bad_values") {
      utils::head(c(a[[nm]], b[[nm]]), 5L)
    } else {
      a[[nm]] + b[[nm]]
    }
  }
  a
}

remote_add_all <- function(sums) Reduce(remote_add, sums, NULL)

# ---- Chunks -----------------------------------------------------------

# One chunk's sums. `chunk` is NULL for an empty source; then the sums are
# the zeros of their kind.
remote_chunk_sums <- function(chunk, what, args) {
  switch(what,
         scan = remote_scan_chunk(chunk, args$plan),
         poly = remote_poly_chunk(chunk, args),
         gram = remote_gram_chunk(chunk, args$plan),
         deviance = remote_deviance_chunk(chunk, args),
         target = remote_target_chunk(chunk, args),
         loglik = remote_newton_chunk(chunk, args, derivatives = FALSE),
         all = remote_newton_chunk(chunk, args, derivatives = TRUE),
         expected = remote_expected_chunk(chunk, args),
         bias_information = remote_bias_chunk(chunk, args, "information"),
         bias_adjustment = remote_bias_chunk(chunk, args, "adjustment"),
         stop("unknown pass ", what))
}

# The model frame of a chunk, all rows kept (missing values included).
remote_frame <- function(chunk, formula, extras, env, xlev = NULL) {
  mf <- list(quote(stats::model.frame), formula = formula, data = chunk,
             na.action = quote(stats::na.pass), drop.unused.levels = FALSE)
  if (!is.null(xlev)) mf$xlev <- xlev
  if (!is.null(extras$weights)) mf$weights <- extras$weights
  if (!is.null(extras$offset)) mf$offset <- extras$offset
  eval(as.call(mf), list(), env)
}

# A chunk's response, design matrices (divided by the columns' scales once
# they are known), weights and offsets, without the rows that have missing
# values or zero weight; and how many rows were read and kept.
remote_chunk_model <- function(chunk, plan, scaled = TRUE) {
  key <- attr(chunk, "cache_key")
  if (!is.null(key)) {
    # built once (in the gram pass), divided by the scales once they are known
    m <- remote_chunk_cache[[key]]
    if (is.null(m)) {
      attr(chunk, "cache_key") <- NULL
      m <- remote_chunk_model(chunk, plan, scaled = FALSE)
      m$scaled <- FALSE
    }
    if (scaled && !is.null(plan$scales) && !m$scaled) {
      m <- remote_scale_model(m, plan$scales)
      m$scaled <- TRUE
    }
    assign(key, m, envir = remote_chunk_cache)
    return(m)
  }
  tt <- plan$terms
  mf <- remote_frame(chunk, tt$full, plan$extras, environment(tt$full), plan$levels)
  rows <- nrow(mf)
  complete <- stats::complete.cases(mf)
  if (!all(complete)) {
    mt <- attr(mf, "terms")
    mf <- mf[complete, , drop = FALSE]
    attr(mf, "terms") <- mt
  }
  X <- stats::model.matrix(tt$mean, mf)
  Z <- stats::model.matrix(tt$dispersion, mf)
  contrasts <- list(mean = attr(X, "contrasts"), dispersion = attr(Z, "contrasts"))
  dimnames(X) <- list(NULL, colnames(X))
  dimnames(Z) <- list(NULL, colnames(Z))
  y <- as.vector(mf[[1L]])
  w <- stats::model.weights(mf)
  offset <- list(mean = formula_offset(tt$mean, mf, mf[["(offset)"]]),
                 dispersion = formula_offset(tt$dispersion, mf))
  used <- nrow(mf)
  # what the first pass checks, for the fits that need no first pass
  bad <- !is.numeric(y) | y <= 0 | y >= 1
  checks <- list(read = rows, omitted = rows - used, bad_response = sum(bad),
                 bad_values = utils::head(y[bad], 5L),
                 bad_weights = if (is.null(w)) 0L else sum(!is.finite(w) | w < 0))
  if (!is.null(w) && any(w <= 0)) {
    pos <- w > 0
    X <- X[pos, , drop = FALSE]
    Z <- Z[pos, , drop = FALSE]
    y <- y[pos]
    w <- w[pos]
    offset <- lapply(offset, function(o) if (!is.null(o)) o[pos])
  }
  m <- list(y = y, X = X, Z = Z, weights = w, offset = offset, rows = used,
            contrasts = contrasts, checks = checks,
            desc = simplex_model_description(plan$link, plan$dispersion_link, w, offset))
  if (scaled && !is.null(plan$scales)) remote_scale_model(m, plan$scales) else m
}

# The design matrices divided by the columns' scales (powers of two, so
# exactly), as simplex_reg_fit() divides them.
remote_scale_model <- function(m, scales) {
  if (any(scales$mean != 1)) m$X <- m$X * rep(1 / scales$mean, each = nrow(m$X))
  if (any(scales$dispersion != 1)) m$Z <- m$Z * rep(1 / scales$dispersion, each = nrow(m$Z))
  m
}

# Rows read, missing values, levels, the response's range and the
# statistics of data-dependent terms. Those statistics use every row with
# a value of the term's variable, as model.frame() computes its bases
# before it drops incomplete rows.
remote_scan_chunk <- function(chunk, plan) {
  if (is.null(chunk)) return(list(rows = 0, omitted = 0, bad_response = 0,
                                  bad_weights = 0))
  values <- lapply(seq_along(plan$variables), function(k) {
    v <- plan$variables[[k]]
    eval(if (k %in% plan$dependent) v[[2L]] else v, chunk, plan$env)
  })
  names(values) <- vapply(plan$variables, deparse_one, character(1))
  extras <- lapply(plan$extras[!vapply(plan$extras, is.null, logical(1))],
                   function(e) eval(e, chunk, plan$env))
  out <- list(rows = nrow(chunk))
  out$moments <- lapply(values[plan$dependent], function(x) remote_moments(as.numeric(x)))
  missing_row <- logical(nrow(chunk))
  for (v in c(values, extras)) {
    miss <- is.na(v)
    if (!is.null(dim(miss))) miss <- rowSums(miss) > 0
    missing_row <- missing_row | rep_len(miss, nrow(chunk))
  }
  out$omitted <- sum(missing_row)
  factors <- vapply(values, function(v) is.factor(v) || is.character(v), logical(1))
  if (plan$response) factors[1L] <- FALSE
  out$levels <- lapply(values[factors], function(v) {
    v <- v[!missing_row]
    if (is.factor(v)) list(all = levels(v), present = levels(droplevels(v))) else
      list(all = NULL, present = sort(unique(as.character(v))))
  })
  out$bad_response <- 0
  if (plan$response) {
    y <- values[[1L]][!missing_row]
    if (!is.numeric(y)) stop("the response must be a numeric vector, not ", class(y)[1L],
                             call. = FALSE)
    bad <- y <= 0 | y >= 1
    out$bad_response <- sum(bad)
    out$bad_values <- utils::head(y[bad], 5L)
  }
  out$bad_weights <- 0
  if (!is.null(extras$weights)) {
    w <- extras$weights[!missing_row]
    out$bad_weights <- sum(!is.finite(w) | w < 0)
  }
  out
}

deparse_one <- function(v) paste(deparse(v, width.cutoff = 500L), collapse = " ")

# Count, mean and sum of squared deviations of the non-missing values,
# merged across chunks as pairwise (Chan et al.) updates.
remote_moments <- function(x) {
  x <- x[!is.na(x)]
  n <- length(x)
  m <- if (n) sum(x) / n else 0
  c(n = n, mean = m, m2 = sum((x - m)^2))
}

remote_merge_moments <- function(a, b) {
  n <- a[["n"]] + b[["n"]]
  if (n == 0) return(a)
  delta <- b[["mean"]] - a[["mean"]]
  c(n = n, mean = a[["mean"]] + delta * b[["n"]] / n,
    m2 = a[["m2"]] + b[["m2"]] + delta^2 * a[["n"]] * b[["n"]] / n)
}

remote_gram_chunk <- function(chunk, plan) {
  if (is.null(chunk)) return(list(rows = 0, nobs = 0))
  m <- remote_chunk_model(chunk, plan, scaled = FALSE)
  if (!is.null(plan$scales)) {
    # a copy: the kept chunk model is divided by the scales later, once
    m <- remote_scale_model(m, plan$scales)
  }
  desc <- m$desc
  # responses outside (0, 1) stop the fit after this pass
  target <- if (m$checks$bad_response > 0) numeric(length(m$y)) else desc$link$linkfun(m$y)
  if (!is.null(desc$offset$mean)) target <- target - desc$offset$mean
  gx <- design_gram(m$X, desc$weights, target)
  gz <- design_gram(m$Z, desc$weights)
  dimnames(gx$gram) <- list(colnames(m$X), colnames(m$X))
  dimnames(gz$gram) <- list(colnames(m$Z), colnames(m$Z))
  max_abs <- function(M) if (nrow(M)) apply(abs(M), 2L, max) else numeric(ncol(M))
  infinite <- function(M) colnames(M)[colSums(!is.finite(M)) > 0]
  c(list(rows = m$rows, nobs = length(m$y),
         sum_weights = if (is.null(m$weights)) length(m$y) else sum(m$weights),
         gram_mean = gx$gram, rhs_mean = gx$rhs, gram_dispersion = gz$gram,
         max_mean = max_abs(m$X), max_dispersion = max_abs(m$Z), contrasts = m$contrasts,
         infinite_mean = infinite(m$X), infinite_dispersion = infinite(m$Z)),
    m$checks)
}

# The mean unit deviance at the least-squares start of the mean (over the
# observations with positive weight; weighted for the dispersion links other
# than log).
remote_deviance_chunk <- function(chunk, args) {
  if (is.null(chunk)) return(list(rows = 0, count = 0, sum = 0, weighted = 0, weight = 0))
  m <- remote_chunk_model(chunk, args$plan)
  dev <- remote_start_deviance(m, args$beta)
  w <- if (is.null(m$weights)) rep(1, length(dev)) else m$weights
  list(rows = m$rows, count = length(dev), sum = sum(dev), weighted = sum(w * dev),
       weight = sum(w))
}

remote_start_deviance <- function(m, beta) {
  eta <- drop(m$X %*% beta)
  if (!is.null(m$desc$offset$mean)) eta <- eta + m$desc$offset$mean
  drop(deviance_simplex(m$y, m$desc$link$linkinv(eta)))
}

# The right-hand side of the dispersion start's normal equations, with the
# same target as the in-memory start (simplex_start()).
remote_target_chunk <- function(chunk, args) {
  q <- length(args$plan$scales$dispersion)
  if (is.null(chunk)) return(list(rows = 0, rhs = numeric(q)))
  m <- remote_chunk_model(chunk, args$plan)
  dev <- remote_start_deviance(m, args$beta)
  d <- args$deviance
  if (identical(m$desc$dispersion_link$name, "log")) {
    floor_dev <- max(1e-4 * (d$sum / d$count), .Machine$double.xmin)
    target <- log(pmax(dev, floor_dev)) - (digamma(0.5) + log(2))
  } else {
    target <- rep(m$desc$dispersion_link$linkfun(d$weighted / d$weight), length(dev))
  }
  if (!is.null(m$desc$offset$dispersion)) target <- target - m$desc$offset$dispersion
  list(rows = m$rows, rhs = design_gram(m$Z, m$desc$weights, target)$rhs)
}

# The log-likelihood and, with `derivatives`, the score and the observed
# information from the engine's derivative pass. A chunk outside the
# parameter space marks the whole log-likelihood undefined.
remote_newton_chunk <- function(chunk, args, derivatives) {
  m_par <- length(args$theta)
  zero <- list(rows = 0, loglik = 0, undefined = 0)
  if (derivatives) {
    zero$score <- numeric(m_par)
    zero$information <- matrix(0, m_par, m_par)
  }
  if (is.null(chunk)) return(zero)
  m <- remote_chunk_model(chunk, args$plan)
  out <- zero
  out$rows <- m$rows
  if (!length(m$y)) return(out)
  ll <- simplex_loglik(args$theta, m$y, m$X, m$Z, m$desc)
  if (!(ll > -1e15)) {
    out$undefined <- 1
    return(out)
  }
  out$loglik <- ll
  if (derivatives) {
    si <- simplex_score_information(args$theta, m$y, m$X, m$Z, m$desc)
    out$score <- si$score
    out$information <- si$information
    out$comoments <- remote_comoments(args$theta, m)
  }
  out
}

# Weighted means and centred cross-products of the mean linear predictor and
# the response on the link scale, for the pseudo R-squared; merged across
# chunks by the pairwise updates of remote_merge_comoments().
remote_comoments <- function(theta, m) {
  eta <- drop(m$X %*% theta[seq_len(ncol(m$X))])
  if (!is.null(m$desc$offset$mean)) eta <- eta + m$desc$offset$mean
  ystar <- m$desc$link$linkfun(m$y)
  w <- if (is.null(m$desc$weights)) rep(1, length(eta)) else m$desc$weights
  total <- sum(w)
  me <- sum(w * eta) / total
  my <- sum(w * ystar) / total
  eta <- eta - me
  ystar <- ystar - my
  c(w = total, eta = me, y = my, ee = sum(w * eta * eta), yy = sum(w * ystar * ystar),
    ey = sum(w * eta * ystar))
}

remote_merge_comoments <- function(a, b) {
  w <- a[["w"]] + b[["w"]]
  if (b[["w"]] == 0) return(a)
  if (a[["w"]] == 0) return(b)
  de <- b[["eta"]] - a[["eta"]]
  dy <- b[["y"]] - a[["y"]]
  f <- a[["w"]] * b[["w"]] / w
  c(w = w, eta = a[["eta"]] + de * b[["w"]] / w, y = a[["y"]] + dy * b[["w"]] / w,
    ee = a[["ee"]] + b[["ee"]] + de * de * f, yy = a[["yy"]] + b[["yy"]] + dy * dy * f,
    ey = a[["ey"]] + b[["ey"]] + de * dy * f)
}

# The squared weighted correlation of the mean linear predictor and the
# response on the link scale, from the merged cross-products.
remote_pseudo_r_squared <- function(cm) {
  if (is.null(cm)) return(NA_real_)
  scale <- 1e-20 * max(1, cm[["w"]])
  if (!is.finite(cm[["ee"]] * cm[["yy"]]) || cm[["ee"]] <= scale * max(1, abs(cm[["eta"]]))^2 ||
      cm[["yy"]] <= scale * max(1, abs(cm[["y"]]))^2) return(NA_real_)
  cm[["ey"]]^2 / (cm[["ee"]] * cm[["yy"]])
}

remote_expected_chunk <- function(chunk, args) {
  m_par <- length(args$theta)
  if (is.null(chunk)) return(list(rows = 0, information = matrix(0, m_par, m_par)))
  m <- remote_chunk_model(chunk, args$plan)
  list(rows = m$rows,
       information = simplex_expected_information(args$theta, m$X, m$Z, m$desc))
}

# ---- Passes -----------------------------------------------------------

# The source as a pass of simplex_newton(): one sweep gives the
# log-likelihood, the score and the observed information together.
remote_pass <- function(source, plan) {
  pass <- function(theta, what, outer = FALSE) {
    if (outer) stop("score outer products are not summed over a remote source")
    kind <- switch(what, loglik = "loglik", expected = "expected", "all")
    sums <- remote_sweep(source, kind, list(plan = plan, theta = theta))
    if (kind == "expected") return(list(information = sums$information))
    loglik <- if (sums$undefined > 0) -1e15 else sums$loglik
    out <- list(loglik = loglik)
    if (kind == "all") {
      out$score <- if (sums$undefined > 0) rep(NaN, length(theta)) else sums$score
      out$information <- sums$information
      source$last_all <- list(theta = theta, comoments = sums$comoments)
    }
    out
  }
  structure(pass, together = TRUE)
}

# ---- The first pass's findings ----------------------------------------

# Infinite values in a design matrix, named as the fit in memory names them.
remote_infinite_errors <- function(gram) {
  for (part in c("mean", "dispersion")) {
    bad <- gram[[paste0("infinite_", part)]]
    if (length(bad)) infinite_design_error(part, bad)
  }
}

# The number of coefficients the first rows give (for the default chunk
# size; a factor may have more levels further down).
remote_head_coefficients <- function(formula, mf_head) {
  count <- function(k) tryCatch(
    ncol(stats::model.matrix(stats::terms(formula, rhs = k), mf_head)),
    error = function(e) ncol(mf_head))
  count(1L) + count(2L)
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

remote_scan_errors <- function(scan, source, na_fail) {
  if (scan$rows == 0) stop(sprintf("table '%s' has no rows", source$label), call. = FALSE)
  if (scan$omitted > 0 && na_fail)
    stop(sprintf("missing values in %s of the %s rows of table '%s'",
                 format(scan$omitted, big.mark = ","), format(scan$rows, big.mark = ","),
                 source$label), call. = FALSE)
  if (scan$omitted == scan$rows)
    stop(sprintf("every row of table '%s' has a missing value in a variable of the model",
                 source$label), call. = FALSE)
  if (scan$bad_response > 0)
    stop(sprintf("%s response value%s outside the open interval (0, 1): %s%s",
                 format(scan$bad_response, big.mark = ","),
                 if (scan$bad_response > 1) "s are" else " is",
                 paste(value_label(scan$bad_values), collapse = ", "),
                 if (scan$bad_response > length(scan$bad_values)) ", ..." else ""),
         call. = FALSE)
  if (scan$bad_weights > 0) stop("'weights' must be finite and non-negative", call. = FALSE)
}

# Levels of every factor or character variable over the whole table: a
# factor's levels in their order, those of characters sorted, as factor()
# sorts them; levels absent from the rows used are dropped, as
# model.frame(drop.unused.levels = TRUE) drops them.
remote_levels <- function(levels, xlev = NULL) {
  out <- lapply(stats::setNames(names(levels), names(levels)), function(nm) {
    l <- levels[[nm]]
    given <- xlev[[nm]]
    if (!is.null(given)) {
      unknown <- setdiff(l$present, given)
      if (length(unknown))
        stop(sprintf("'%s' has values that xlev$%s does not list: %s", nm, nm,
                     paste0("\"", utils::head(unknown, 5L), "\"", collapse = ", ")),
             call. = FALSE)
      return(given[given %in% l$present])
    }
    if (is.null(l$all)) sort(unique(l$present)) else l$all[l$all %in% l$present]
  })
  if (length(out)) out else NULL
}

# The levels a user gives for factors read from the table: a named list of
# character vectors, as model.frame()'s xlev.
check_xlev <- function(xlev) {
  if (is.null(xlev)) return(NULL)
  if (!is.list(xlev) || is.null(names(xlev)) || any(!nzchar(names(xlev))) ||
      !all(vapply(xlev, function(l) is.character(l) && !anyNA(l) && !anyDuplicated(l),
                  logical(1))))
    stop("'xlev' must be a named list of character vectors of distinct levels, such as ",
         "list(g = c(\"b\", \"a\"))", call. = FALSE)
  xlev
}

remote_unite_levels <- function(a, b) {
  for (nm in names(b)) {
    a[[nm]] <- if (is.null(a[[nm]])) b[[nm]] else
      list(all = union(a[[nm]]$all, b[[nm]]$all), present = union(a[[nm]]$present, b[[nm]]$present))
  }
  a
}

remote_part_levels <- function(levels, part_terms) {
  vars <- vapply(as.list(attr(part_terms, "variables"))[-1L], deparse_one, character(1))
  out <- levels[intersect(names(levels), vars)]
  if (length(out)) out else NULL
}

# Indices (among the terms' variables) of the terms whose values depend on
# all the data: scale() and poly() are computed from the whole table; others
# (splines::ns(), say) are refused.
remote_dependent_terms <- function(mt) {
  vars <- as.list(attr(mt, "variables"))[-1L]
  pred <- as.list(attr(mt, "predvars"))[-1L]
  if (!length(pred)) return(integer(0))
  differ <- which(!mapply(identical, vars, pred))
  for (k in differ) {
    v <- vars[[k]]
    fun <- if (is.call(v)) deparse_one(v[[1L]]) else ""
    args <- as.list(v)[-1L]
    arg_names <- if (is.null(names(args))) rep("", length(args)) else names(args)
    ok <- length(args) >= 1L && arg_names[1L] %in% c("", "x") &&
      (fun == "scale" && length(args) == 1L ||
         fun == "poly" && length(args) <= 2L && all(arg_names[-1L] %in% c("", "degree")))
    if (!ok)
      stop(sprintf("the term '%s' depends on all the data; over a database or a cluster only scale(x) and poly(x, degree) are computed from the whole table (compute other bases in the table)",
                   deparse_one(v)), call. = FALSE)
  }
  differ
}

# The variables with the whole table's bases: scale(x, center =, scale =)
# from the first pass's moments; poly(x, degree, coefs =) from one more
# short pass per degree.
remote_predvars <- function(source, plan, scan) {
  vars <- plan$variables
  for (j in seq_along(plan$dependent)) {
    k <- plan$dependent[j]
    v <- vars[[k]]
    mom <- scan$moments[[j]]
    fun <- deparse_one(v[[1L]])
    if (fun == "scale") {
      vars[[k]] <- call("scale", v[[2L]], center = mom[["mean"]],
                        scale = sqrt(mom[["m2"]] / (mom[["n"]] - 1)))
    } else {
      degree <- if (length(v) >= 3L) eval(v[[3L]], plan$env) else 1L
      vars[[k]] <- call("poly", v[[2L]], degree,
                        coefs = remote_poly_coefs(source, v[[2L]], degree, mom, plan$env))
    }
  }
  vars
}

# poly()'s recurrence coefficients over the whole table by the Stieltjes
# procedure: with P_0 = 1, P_1 = x - alpha_1 and
# P_{k+1} = (x - alpha_{k+1}) P_k - (norm2_{k+1} / norm2_k) P_{k-1},
# alpha_{k+1} = sum(x P_k^2) / sum(P_k^2) and norm2 the sums of P_k^2; each
# degree takes one pass over x.
remote_poly_coefs <- function(source, x_expr, degree, moments, env) {
  alpha <- numeric(0)
  norm2 <- c(1, moments[["n"]])
  alpha[1L] <- moments[["mean"]]
  for (k in seq_len(degree)) {
    sums <- remote_sweep(source, "poly", list(x = x_expr, env = env, alpha = alpha,
                                              norm2 = norm2))
    norm2 <- c(norm2, sums$p2)
    if (k < degree) alpha <- c(alpha, sums$xp2 / sums$p2)
  }
  list(alpha = alpha, norm2 = norm2)
}

# Sums of P_k(x)^2 and x P_k(x)^2, k = length(alpha), for the recurrence.
remote_poly_chunk <- function(chunk, args) {
  if (is.null(chunk)) return(list(rows = 0, p2 = 0, xp2 = 0))
  x <- as.numeric(eval(args$x, chunk, args$env))
  x <- x[!is.na(x)]
  alpha <- args$alpha
  norm2 <- args$norm2
  prev <- rep(1, length(x))
  cur <- x - alpha[1L]
  for (k in seq_along(alpha)[-1L]) {
    nxt <- (x - alpha[k]) * cur - (norm2[k + 1L] / norm2[k]) * prev
    prev <- cur
    cur <- nxt
  }
  list(rows = nrow(chunk), p2 = sum(cur^2), xp2 = sum(x * cur^2))
}

# ---- Bias correction --------------------------------------------------

# type = "BC" over the source: the expected information F in one pass, the
# adjustment A (whose leverages need F) in a second, theta - b with
# b = -F^-1 A, and F at the corrected estimate in a third.
remote_bias_correct <- function(source, plan, theta) {
  fail <- function(message) list(theta = theta, information = info, converged = FALSE,
                                 message = message)
  info <- remote_sweep(source, "bias_information", list(plan = plan, theta = theta))$information
  terms <- remote_bias_terms(source, plan, theta, info)
  if (is.null(terms))
    return(fail("the bias could not be computed: the expected information is not positive definite at the maximum likelihood estimate"))
  corrected <- theta - terms$bias
  info_c <- remote_sweep(source, "bias_information",
                         list(plan = plan, theta = corrected))$information
  if (!all(is.finite(info_c)) ||
      is.null(tryCatch(chol(info_c), error = function(e) NULL)))
    return(fail("the bias-corrected estimate gives means outside (0, 1) or invalid dispersions; the maximum likelihood estimate is kept"))
  list(theta = corrected, information = info_c, converged = TRUE, message = NULL)
}

remote_bias_terms <- function(source, plan, theta, info) {
  p <- length(plan$scales$mean)
  mean_idx <- seq_len(p)
  disp_idx <- p + seq_along(plan$scales$dispersion)
  if (!all(is.finite(info))) return(NULL)
  r_beta <- tryCatch(chol(info[mean_idx, mean_idx, drop = FALSE]), error = function(e) NULL)
  r_gamma <- tryCatch(chol(info[disp_idx, disp_idx, drop = FALSE]), error = function(e) NULL)
  if (is.null(r_beta) || is.null(r_gamma)) return(NULL)
  adjustment <- remote_sweep(source, "bias_adjustment",
                             list(plan = plan, theta = theta, r_beta = r_beta,
                                  r_gamma = r_gamma))$adjustment
  solve_chol <- function(R, b) backsolve(R, forwardsolve(t(R), b))
  bias <- -c(solve_chol(r_beta, adjustment[mean_idx]), solve_chol(r_gamma, adjustment[disp_idx]))
  if (!all(is.finite(bias))) return(NULL)
  list(adjustment = adjustment, bias = bias)
}

# A chunk's share of the expected information, or of the adjustment A given
# the Cholesky factors of F's two blocks; the per-observation terms are the
# engine's simplex_expected_cumulants().
remote_bias_chunk <- function(chunk, args, part) {
  m_par <- length(args$theta)
  if (is.null(chunk))
    return(if (part == "information") list(rows = 0, information = matrix(0, m_par, m_par)) else
      list(rows = 0, adjustment = numeric(m_par)))
  m <- remote_chunk_model(chunk, args$plan)
  if (part == "information")
    return(list(rows = m$rows,
                information = simplex_expected_information(args$theta, m$X, m$Z, m$desc)))
  ec <- simplex_expected_cumulants(args$theta, m$X, m$Z, m$desc)
  w <- if (is.null(m$desc$weights)) 1 else m$desc$weights
  leverage <- function(M, R) colSums(forwardsolve(t(R), t(M))^2)
  h_eta <- leverage(m$X, args$r_beta)
  h_zeta <- leverage(m$Z, args$r_gamma)
  a_beta <- crossprod(m$X, 0.5 * w * (h_eta * ec$eta_eta_eta + h_zeta * ec$zeta_zeta_eta))
  a_gamma <- crossprod(m$Z, 0.5 * w * (h_eta * ec$eta_eta_zeta + h_zeta * ec$zeta_zeta_zeta))
  list(rows = m$rows, adjustment = unname(c(drop(a_beta), drop(a_gamma))))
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
