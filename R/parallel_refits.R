# Bootstrap refits as futures, under whatever future::plan() the user has
# set: one process, several on this machine, machines of a cluster, or jobs
# of a scheduler through future.batchtools.
#
# The refits are cut into chunks of consecutive refits. Each chunk carries
# the "L'Ecuyer-CMRG" stream of its first refit and builds the others'
# with parallel::nextRNGStream(), exactly as a single process would, so the
# result is identical to the serial run's whatever the plan and however
# many workers it has. A chunk is sent only what its refits use (the
# payload below), never the fit object or the caller's environment.

# Seconds that one future costs besides its refits, for a chunk whose inputs
# serialise to `bytes`: creating, sending and collecting a future on a local
# multisession worker took 0.025 s with no data, and 0.06 s with the 6.4 MB
# of a model with n = 1e5 and three coefficients in each part (R 4.2, future
# 1.31). A scheduler's job costs far more; there the plan's number of
# workers sets the number of jobs (see gof_test()).
gof_future_overhead <- function(bytes) 0.025 + bytes / 1.8e8

# A chunk is made long enough for its overhead to be at most this share of
# its refits' time.
gof_overhead_share <- 0.02

# At most this many chunks per worker: more of them balance workers that run
# at different speeds (other work on the machine), fewer cost less overhead.
gof_chunks_per_worker <- 4L

# The value of gof_test()'s 'parallel' argument, checked with 'cores'.
gof_check_parallel <- function(parallel, cores) {
  if (identical(parallel, c("fork", "future"))) parallel <- "fork"
  if (!is.character(parallel) || length(parallel) != 1L || !parallel %in% c("fork", "future"))
    stop("'parallel' must be \"fork\" or \"future\"", call. = FALSE)
  if (parallel == "future") {
    if (!requireNamespace("future", quietly = TRUE))
      stop("parallel = \"future\" needs the future package", call. = FALSE)
    if (cores != 1)
      stop("'cores' counts forked processes; with parallel = \"future\" the workers are ",
           "those of the plan set with future::plan()", call. = FALSE)
  }
  parallel
}

# Refits per chunk for `nboot` refits that take `refit_seconds` each, on
# `workers` workers (Inf for a scheduler without a limit), when a chunk
# costs `overhead` seconds besides its refits: none when the refits
# together are shorter than one worthwhile chunk (they run in this process);
# otherwise fewer chunks than workers when there is too little work for
# all, or else a whole number of chunks per worker, at most
# gof_chunks_per_worker, so that the workers finish together. Chunk sizes
# differ by one at most, the larger first.
gof_chunk_counts <- function(nboot, workers, refit_seconds, overhead) {
  shortest <- overhead / gof_overhead_share
  total <- nboot * refit_seconds
  if (nboot < 1L || total < shortest) return(integer(0))
  fits <- if (shortest > 0) floor(total / shortest) else Inf
  chunks <- if (is.infinite(workers) || fits < workers) fits else
    workers * min(gof_chunks_per_worker, floor(fits / workers))
  chunks <- max(1, min(chunks, nboot))
  counts <- rep(nboot %/% chunks, chunks)
  extra <- nboot %% chunks
  counts[seq_len(extra)] <- counts[seq_len(extra)] + 1L
  as.integer(counts)
}

# What every chunk is sent besides its count and its first stream: the
# means and dispersions to draw from, the refit function (whose environment
# holds the rescaled designs, the model description with any offsets, the
# fitted coefficients and the Cholesky factor of their information; see
# gof_refitter_at()) and the row of a failed refit.
gof_chunk_payload <- function(mu, sigma2, refit, failed) {
  list(mu = mu, sigma2 = sigma2, refit = refit, failed = failed)
}

# Runs on a worker: `count` refits from `stream` on, ticking `progressor`
# (a progressr progressor, or NULL) after each. The worker's own generator
# is left as it was, as the future framework expects of a future that is
# not given a seed.
gof_run_chunk <- function(count, stream, payload, progressor) {
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  saved <- if (had_seed) get(".Random.seed", envir = env)
  on.exit(if (had_seed) assign(".Random.seed", saved, envir = env) else
    rm(".Random.seed", envir = env))
  tick <- if (!is.null(progressor)) function(k) progressor()
  gof_run_refits(count, stream, payload$mu, payload$sigma2, payload$refit, tick = tick,
                 failed = payload$failed)
}

gof_has_progressr <- function() requireNamespace("progressr", quietly = TRUE)

# gof_bootstrap() with parallel = "future": the refits from `stream` (the
# first refit's) on, as a matrix with one row per refit. The first refit
# runs here and is timed, which sizes the chunks; when the others would
# take less than one worthwhile chunk they run here too. Otherwise the
# chunks go to the plan's workers, the first of them before this process
# calls meanwhile(). Progress goes to progressr where it is installed (the
# user's handlers show it), to a text bar otherwise.
gof_future_bootstrap <- function(nboot, stream, mu, sigma2, refit, progress, meanwhile,
                                 failed) {
  progressor <- NULL
  bar <- NULL
  if (progress && gof_has_progressr()) {
    progressor <- progressr::progressor(steps = nboot)
  } else if (progress) {
    bar <- utils::txtProgressBar(max = nboot, style = 3)
    on.exit(close(bar))
  }
  done_here <- 0L
  tick <- function(k) {
    if (!is.null(progressor)) progressor()
    if (!is.null(bar)) utils::setTxtProgressBar(bar, done_here + k)
  }
  started <- proc.time()[["elapsed"]]
  first <- gof_run_refits(1L, stream, mu, sigma2, refit, tick = tick, failed = failed)
  refit_seconds <- proc.time()[["elapsed"]] - started
  done_here <- 1L
  rest <- nboot - 1L
  if (rest == 0L)
    return(structure(first, meanwhile = if (!is.null(meanwhile)) meanwhile()))
  stream <- gof_next_stream(stream)
  payload <- gof_chunk_payload(mu, sigma2, refit, failed)
  counts <- gof_chunk_counts(rest, future::nbrOfWorkers(), refit_seconds,
                             gof_future_overhead(length(serialize(payload, NULL))))
  if (!length(counts)) {
    done <- if (!is.null(meanwhile)) meanwhile()
    out <- gof_run_refits(rest, stream, mu, sigma2, refit, tick = tick, failed = failed)
    return(structure(rbind(first, out), meanwhile = done))
  }
  chunk_done <- function(j) {
    done_here <<- done_here + counts[j]
    if (!is.null(bar)) utils::setTxtProgressBar(bar, done_here)
  }
  out <- gof_future_chunks(counts, stream, payload, progressor, meanwhile, chunk_done)
  structure(rbind(first, out), meanwhile = attr(out, "meanwhile"))
}

# The chunks of `counts` refits as futures, from `stream` on; the first
# chunk holds refit 2 (refit 1 ran in this process). As many chunks as the
# plan has workers start before meanwhile() runs here; the others start as
# workers come free. Every chunk is collected, and chunks that fail (an
# error, a worker that died) are named together in one error: no result
# rests on fewer refits than were asked for. `chunk_done(j)` is called as
# chunk j is collected.
gof_future_chunks <- function(counts, stream, payload, progressor, meanwhile, chunk_done) {
  n_chunks <- length(counts)
  last <- 1L + cumsum(counts)
  label <- function(j) {
    refits <- if (counts[j] == 1L) sprintf("refit %d", last[j]) else
      sprintf("refits %d to %d", last[j] - counts[j] + 1L, last[j])
    sprintf("chunk %d of %d (%s)", j, n_chunks, refits)
  }
  streams <- vector("list", n_chunks)
  for (j in seq_len(n_chunks)) {
    streams[[j]] <- stream
    if (j < n_chunks) for (k in seq_len(counts[j])) stream <- gof_next_stream(stream)
  }
  run_chunk <- gof_run_chunk
  launch <- function(j) future::future(
    quote(run_chunk(count, stream, payload, progressor)), substitute = FALSE,
    globals = list(run_chunk = run_chunk, count = counts[j], stream = streams[[j]],
                   payload = payload, progressor = progressor),
    seed = FALSE, lazy = FALSE, label = paste("bootstrap refits,", label(j)))
  futures <- vector("list", n_chunks)
  results <- vector("list", n_chunks)
  problems <- character(n_chunks)
  state <- rep("waiting", n_chunks)
  # A chunk that cannot be started (its worker is gone) is "unstarted";
  # the chunks after it are not tried.
  start_chunk <- function(j) {
    started <- tryCatch(launch(j), error = function(e) e)
    if (inherits(started, "error")) {
      problems[j] <<- paste("it could not be started:", gof_future_problem(started))
      state[j] <<- "unstarted"
    } else {
      futures[[j]] <<- started
      state[j] <<- "running"
    }
  }
  collect_chunk <- function(j) {
    value <- tryCatch(future::value(futures[[j]]), error = function(e) e)
    state[j] <<- "failed"
    if (inherits(value, "error")) {
      problems[j] <<- gof_future_problem(value)
    } else if (!is.matrix(value) || nrow(value) != counts[j] ||
               ncol(value) != length(payload$failed)) {
      problems[j] <<- "its worker returned something other than its refits"
    } else {
      results[[j]] <<- value
      state[j] <<- "collected"
      chunk_done(j)
    }
  }
  done <- NULL
  tryCatch({
    first_wave <- seq_len(min(n_chunks, future::nbrOfWorkers()))
    for (j in first_wave) start_chunk(j)
    if (!is.null(meanwhile)) done <- meanwhile()
    for (j in setdiff(seq_len(n_chunks), first_wave))
      if (!any(state == "unstarted")) start_chunk(j)
    for (j in which(state == "running")) collect_chunk(j)
  }, interrupt = function(e) {
    open <- which(state != "collected")
    stop(sprintf("the bootstrap was interrupted with %d of %d chunks of refits not collected (%s)",
                 length(open), n_chunks, paste(vapply(open, label, ""), collapse = ", ")),
         call. = FALSE)
  })
  failed <- which(state == "failed")
  # A chunk that could not be started is named only when no chunk failed
  # while running: the error that kept it from starting is that failure's.
  if (!length(failed)) failed <- which(state == "unstarted")
  if (length(failed)) {
    not_run <- setdiff(which(state %in% c("waiting", "unstarted")), failed)
    stop(sprintf("%d of %d chunks of bootstrap refits failed, so no p-value is computed from the others: %s%s",
                 length(failed), n_chunks,
                 paste(sprintf("%s: %s", vapply(failed, label, ""), problems[failed]),
                       collapse = "; "),
                 if (length(not_run)) sprintf(" (%d more chunk%s not run)", length(not_run),
                                             if (length(not_run) > 1L) "s were" else " was")
                 else ""),
         call. = FALSE)
  }
  structure(do.call(rbind, results), meanwhile = done)
}

# What went wrong with a chunk, from the error its future gave: a worker
# that died leaves the plan without it, which the message says how to mend.
gof_future_problem <- function(e) {
  paste0(conditionMessage(e), if (inherits(e, "FutureError"))
    " [a worker that died is replaced by setting the plan again with future::plan()]")
}
