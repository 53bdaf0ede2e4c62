# Fuzzes the eight compiled routines with arguments of random kinds, types
# and shapes. Every call must either return a double result of its documented
# shape or signal an R error condition; arguments must come back unchanged.
#
#   Rscript tools/fuzz.R [--calls N] [--seed S] [--batch B] [--timeout SECS]
#
# The calls run in child R processes, in batches, so that a crash or a hang
# is observed rather than suffered. Call i of a run is generated from the seed
# and i alone, so any call can be replayed. A failing call is shrunk (shorter
# arguments, simpler values) and printed as a runnable R expression.
# Needs the package installed (R_LIBS may point at a private library).

routines <- list(
  deviance_simplex   = c("vec", "vec"),
  u1_vec             = c("vec", "vec", "vec"),
  build_delta        = c("mat", "mat", rep("vec", 6)),
  compute_kvec       = c(rep("mat", 4), "vec", "mat", "mat", rep("vec", 6)),
  rinvgauss_cpp      = c("count", "scalar", "scalar"),
  rsimplex_cpp       = c("vec", "vec"),
  loglik_simplex_cpp = c("vec", "vec", "mat", "mat"),
  score_simplex_cpp  = c("vec", "vec", "mat", "mat")
)

# ---- argument descriptions -------------------------------------------------
# An argument is described by a small list (kind, pattern, len, dim) from
# which both its value and its R source text are made; shrinking works on the
# description.

kinds <- c("double", "integer", "logical", "complex", "raw", "character",
           "list", "NULL", "function", "environment", "dataframe", "factor",
           "intseq")
# Numeric kinds dominate, so that most calls get past the conversion.
kind_weights <- c(40, 8, 5, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2)

special_doubles <- c(0, 1, -1, 0.5, NaN, NA, Inf, -Inf, 1e308, -1e308,
                     5e-324, 1e-300, 0.999999, 2, 3)
# Counts for the generator: bounded by 1e7 so memory stays within a few
# hundred MB; values at or beyond 2^31 and non-finite ones become NA when
# coerced to integer, which the routine refuses as a negative count.
count_values <- c(-1, 0, 1, 2, 3, 7, 100, 1000, 1e5, 1e7, NA, NaN, Inf, -Inf,
                  2.5, -2^31, 1e10, 2^31)

draw_pattern <- function(role) {
  k <- sample(1:8, 1)
  if (role == "count") {
    return(sample(count_values, k, replace = TRUE, prob = ifelse(count_values %in% 1e7, 0.1, 1)))
  }
  mix <- runif(1)
  x <- ifelse(runif(k) < mix, sample(special_doubles, k, replace = TRUE),
              signif(rnorm(k) * 10^sample(-2:2, k, replace = TRUE), 6))
  if (runif(1) < 0.5) x <- suppressWarnings(ifelse(is.finite(x), abs(x) %% 1, x))  # mostly in (0, 1)
  x
}

draw_length <- function() {
  u <- runif(1)
  if (u < 0.08) return(0L)
  if (u < 0.90) return(sample(1:6, 1))
  if (u < 0.97) return(sample(7:50, 1))
  # Long: long enough that an outer product of it cannot be allocated
  # (Armadillo refuses it by size), short enough to cost a few MB.
  sample(c(70000L, 100003L, 1000003L), 1)
}

draw_dim <- function(role, len) {
  if (role == "count" || role == "scalar") {
    return(if (runif(1) < 0.1) c(1L, 1L) else NULL)
  }
  u <- runif(1)
  if (role == "vec" && u < 0.7) return(NULL)
  if (role == "mat" && u < 0.08) return(NULL)
  if (u > 0.97 && len <= 50) {  # a three-way array
    return(c(len, 1L, 1L)[sample(3)])
  }
  if (len == 0L) return(sample(list(c(0L, 0L), c(0L, 3L), c(2L, 0L)), 1)[[1]])
  divs <- which(len %% seq_len(min(len, 50)) == 0)
  nc <- divs[sample(length(divs), 1)]
  if (runif(1) < 0.5) c(len %/% nc, nc) else c(nc, len %/% nc)
}

draw_arg <- function(role) {
  kind <- sample(kinds, 1, prob = kind_weights)
  len <- if (role %in% c("count", "scalar")) {
    if (runif(1) < 0.85) 1L else sample(c(0L, 2L, 3L), 1)
  } else {
    draw_length()
  }
  if (len >= 70000L && !kind %in% c("double", "integer", "logical", "raw")) {
    len <- 5L
  }
  dim <- draw_dim(role, len)
  if (!is.null(dim)) len <- as.integer(prod(dim))
  list(kind = kind, pattern = draw_pattern(role), len = len, dim = dim)
}

# R source text of a described argument.
arg_source <- function(a) {
  num <- function(x) paste(deparse(x, control = c("keepNA", "digits17")), collapse = "")
  pat <- a$pattern
  values <- function(conv) {
    body <- if (a$len <= length(pat)) num(pat[seq_len(a$len)])
            else sprintf("rep_len(%s, %d)", num(pat), a$len)
    if (a$len == 0) body <- "double(0)"
    if (is.null(conv)) body else sprintf("%s(%s)", conv, body)
  }
  shaped <- function(v) {
    if (is.null(a$dim)) v else sprintf("array(%s, %s)", v, num(as.integer(a$dim)))
  }
  switch(a$kind,
    double = shaped(values(NULL)),
    integer = shaped(sprintf("suppressWarnings(%s)", values("as.integer"))),
    logical = shaped(values("as.logical")),
    complex = shaped(sprintf("complex(real = %s, imaginary = 1)", values(NULL))),
    raw = shaped(sprintf("as.raw(pmin(abs(round(%s)), 255))", values(NULL))),
    character = shaped(values("as.character")),
    list = sprintf("as.list(%s)", values(NULL)),
    `NULL` = "NULL",
    `function` = "function(x) x",
    environment = "new.env()",
    dataframe = sprintf("data.frame(v = %s)", values(NULL)),
    factor = sprintf("factor(%s)", values(NULL)),
    intseq = shaped(sprintf("seq_len(%d)", a$len))
  )
}

numeric_kinds <- c("double", "integer", "logical", "complex", "raw", "intseq")

# An argument of a given shape: mostly double, sometimes another numeric kind.
sized_arg <- function(role, dim) {
  kind <- if (runif(1) < 0.8) "double" else sample(numeric_kinds, 1)
  len <- as.integer(prod(dim))
  if (role == "vec" && length(dim) == 2 && runif(1) < 0.8) {
    dim <- NULL  # a vector argument given as a plain vector, mostly
  }
  list(kind = kind, pattern = draw_pattern(role), len = len, dim = dim)
}

# Arguments whose sizes fit together, so that the routine can get to its
# arithmetic and its result shape can be checked.
coherent_args <- function(routine) {
  n <- if (runif(1) < 0.05) sample(c(70000L, 100003L), 1) else sample(0:6, 1)
  p <- sample(0:3, 1, prob = c(1, 4, 4, 2))
  q <- sample(0:3, 1, prob = c(1, 4, 4, 2))
  m <- p + q
  v <- function(len) sized_arg("vec", c(len, 1L))
  mt <- function(r, c) sized_arg("mat", c(r, c))
  if (n > 1000 && routine %in% c("build_delta", "compute_kvec")) n <- 2000L
  switch(routine,
    deviance_simplex = list(v(n), v(n)),
    u1_vec = list(v(sample(c(n, 0:3), 1)), v(n), v(n)),
    build_delta = c(list(mt(n, p), mt(n, q)), replicate(6, v(n), simplify = FALSE)),
    compute_kvec = c(list(mt(m, n), mt(m, m), mt(m, sample(1:3, 1)), mt(m, m), v(m),
                          mt(n, p), mt(n, q)), replicate(6, v(n), simplify = FALSE)),
    rinvgauss_cpp = list(draw_arg("count"), draw_arg("scalar"), draw_arg("scalar")),
    rsimplex_cpp = list(v(n), v(n)),
    loglik_simplex_cpp = list(v(m), v(n), mt(n, p), mt(n, q)),
    score_simplex_cpp = list(v(m), v(n), mt(n, p), mt(n, q))
  )
}

draw_call <- function(seed, i) {
  set.seed((seed * 100003 + i) %% .Machine$integer.max, kind = "Mersenne-Twister",
           normal.kind = "Inversion")
  routine <- sample(names(routines), 1)
  roles <- routines[[routine]]
  if (runif(1) < 0.5) {
    args <- coherent_args(routine)
    # Spoil one argument now and then.
    if (runif(1) < 0.3) {
      k <- sample(length(args), 1)
      args[[k]] <- draw_arg(roles[k])
    }
  } else {
    args <- lapply(roles, draw_arg)
  }
  # Now and then the same object twice, or a wrong number of arguments.
  if (length(args) > 1 && runif(1) < 0.05) args[[2]] <- args[[1]]
  u <- runif(1)
  if (u < 0.01) {
    args <- args[-length(args)]
  } else if (u < 0.02) {
    args <- c(args, args[1])
  }
  list(routine = routine, args = args)
}

call_source <- function(call) {
  srcs <- vapply(call$args, arg_source, "")
  sprintf(".Call(vornakelto:::`_vornakelto_%s`,\n      %s)", call$routine,
          paste(srcs, collapse = ",\n      "))
}

# ---- one call and its verdict ---------------------------------------------

expected_dim <- function(routine, vals) {
  len <- function(k) length(vals[[k]])
  switch(routine,
    deviance_simplex = c(len(1), 1L),
    u1_vec = c(len(2), 1L),
    build_delta = c(ncol(vals[[1]]) + ncol(vals[[2]]), nrow(vals[[1]])),
    compute_kvec = c(ncol(vals[[1]]), 1L),
    rinvgauss_cpp = c(suppressWarnings(as.integer(vals[[1]])), 1L),
    rsimplex_cpp = c(len(1), 1L),
    loglik_simplex_cpp = NULL,
    score_simplex_cpp = c(len(1), 1L)
  )
}

# Environments come back from serialize() as new ones; their identity is
# what matters, and the routines refuse them anyway.
same_arg <- function(a, b) {
  if (is.environment(a)) return(is.environment(b))
  if (is.function(a)) return(identical(a, b, ignore.environment = TRUE))
  identical(a, b)
}

# "ok", "error:<class>", or "bad: <reason>".
run_call <- function(call) {
  vals <- lapply(call$args, function(a) eval(str2lang(arg_source(a)), globalenv()))
  before <- unserialize(serialize(vals, NULL))
  # The namespace's symbol carries the registration, so .Call checks the
  # argument count (getNativeSymbolInfo()'s default address does not).
  fn <- get(paste0("_vornakelto_", call$routine), envir = asNamespace("vornakelto"))
  res <- tryCatch(
    withCallingHandlers(list(value = do.call(.Call, c(list(fn), vals))),
                        warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) list(error = e)
  )
  if (!all(mapply(same_arg, vals, before))) return("bad: an argument was modified")
  if (!is.null(res$error)) {
    e <- res$error
    if (inherits(e, "C++Error")) {
      if (length(class(e)) != 4 || !identical(class(e)[2:4], c("C++Error", "error", "condition")))
        return("bad: malformed class vector")
      if (!identical(names(e), c("message", "call", "cppstack")))
        return("bad: malformed condition fields")
      return(paste0("error:", class(e)[1]))
    }
    what <- gsub("[0-9]+", "#", substr(conditionMessage(e), 1, 30))
    return(paste0("error:", class(e)[1], " (", what, ")"))
  }
  v <- res$value
  if (length(vals) != length(routines[[call$routine]])) return("bad: ran with a wrong argument count")
  if (!is.double(v)) return(paste("bad: result of type", typeof(v)))
  if (call$routine == "loglik_simplex_cpp") {
    if (length(v) != 1L || !is.null(attributes(v))) return("bad: log-likelihood not a plain double of length 1")
    return("ok")
  }
  want <- expected_dim(call$routine, vals)
  if (!identical(attributes(v), list(dim = as.integer(want))))
    return(sprintf("bad: result attributes %s, expected dim %s",
                   paste(deparse(attributes(v)), collapse = ""), paste(want, collapse = "x")))
  "ok"
}

# ---- child side -----------------------------------------------------------

child_batch <- function(seed, from, to, out) {
  suppressPackageStartupMessages(library(vornakelto))
  # One line per call: its number and routine as soon as it is drawn, its
  # outcome when it returns. A crash leaves the finished calls and the culprit.
  con <- file(out, "w")
  for (i in from:to) {
    call <- draw_call(seed, i)
    cat(i, "\t", call$routine, "\t", sep = "", file = con)
    flush(con)
    cat(run_call(call), "\n", sep = "", file = con)
    flush(con)
  }
  close(con)
}

child_replay <- function(file) {
  suppressPackageStartupMessages(library(vornakelto))
  cat(run_call(readRDS(file)), "\n")
}

# ---- parent side ----------------------------------------------------------

rscript <- file.path(R.home("bin"), "Rscript")
this_file <- function() {
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  normalizePath(f[1])
}

# Runs a child; returns its exit status (124 on timeout) and its output.
run_child <- function(args, timeout) {
  out <- tempfile()
  status <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(this_file()), args),
                                     stdout = out, stderr = out, timeout = timeout))
  list(status = status, output = if (file.exists(out)) readLines(out, warn = FALSE) else "")
}

# Verdict of one call replayed in a child: "crash", "hang", or run_call's text.
replay <- function(call, timeout) {
  f <- tempfile(fileext = ".rds")
  saveRDS(call, f)
  r <- run_child(c("--replay", f), timeout)
  if (r$status == 124) return("hang")
  if (r$status != 0) return("crash")
  trimws(tail(r$output, 1))
}

failing <- function(verdict) verdict %in% c("crash", "hang") || startsWith(verdict, "bad")

# Smaller variants of a described argument: shorter, lower-dimensional,
# simpler values.
shrink_arg <- function(a) {
  out <- list()
  if (a$len > 1 && is.null(a$dim)) out <- c(out, list(modifyList(a, list(len = a$len %/% 2L))))
  if (!is.null(a$dim)) {
    for (k in seq_along(a$dim)) if (a$dim[k] > 1) {
      d <- a$dim; d[k] <- d[k] %/% 2L
      out <- c(out, list(modifyList(a, list(dim = d, len = as.integer(prod(d))))))
    }
  }
  if (length(a$pattern) > 1) out <- c(out, list(modifyList(a, list(pattern = a$pattern[1]))))
  if (!a$kind %in% c("double", "NULL")) out <- c(out, list(modifyList(a, list(kind = "double"))))
  simple <- ifelse(is.finite(a$pattern), 0.5, a$pattern)
  if (!identical(simple, a$pattern)) out <- c(out, list(modifyList(a, list(pattern = simple))))
  out
}

shrink <- function(call, verdict, timeout) {
  repeat {
    improved <- FALSE
    for (k in seq_along(call$args)) {
      for (smaller in shrink_arg(call$args[[k]])) {
        cand <- call
        cand$args[[k]] <- smaller
        v <- replay(cand, timeout)
        if (failing(v) && (v == verdict || startsWith(v, "bad") && startsWith(verdict, "bad"))) {
          call <- cand
          verdict <- v
          improved <- TRUE
          break
        }
      }
    }
    if (!improved) return(list(call = call, verdict = verdict))
  }
}

# Reads a batch's lines; the last call of a dead batch gets the given verdict.
read_batch <- function(out, dead) {
  lines <- readLines(out, warn = FALSE)
  parts <- strsplit(lines, "\t", fixed = TRUE)
  done <- lengths(parts) == 3
  df <- data.frame(i = as.integer(vapply(parts, `[`, "", 1)),
                   routine = vapply(parts, `[`, "", 2),
                   outcome = ifelse(done, vapply(parts, `[`, "", 3), dead))
  df[done | seq_along(done) == length(done), ]
}

parent <- function(calls, seed, batch, timeout) {
  work <- tempfile("fuzz")
  dir.create(work)
  results <- list()
  n_batches <- 0
  from <- 1
  while (from <= calls) {
    to <- min(from + batch - 1, calls)
    out <- file.path(work, sprintf("batch-%06d.txt", from))
    r <- run_child(c("--child", seed, from, to, shQuote(out)), timeout)
    n_batches <- n_batches + 1
    ok <- r$status == 0
    verdict <- if (r$status == 124) "hang" else "crash"
    df <- read_batch(out, if (ok) NA else verdict)
    results[[length(results) + 1]] <- df
    if (ok) {
      from <- to + 1
    } else {
      # Resume after the call the batch died on.
      at <- max(df$i)
      # All of the child's output: a sanitizer's or the C library's report
      # of a crash runs to many lines, and its first ones name the fault.
      cat(sprintf("batch %d-%d: %s at call %d (status %d); the child's output:\n", from, to,
                  verdict, at, r$status))
      cat(paste0("| ", r$output), sep = "\n")
      cat(sprintf("(end of the output of batch %d-%d)\n", from, to))
      from <- at + 1
    }
  }
  all <- do.call(rbind, results)
  cat(sprintf("fuzz: seed %d, %d calls in %d child processes\n", seed, nrow(all), n_batches))
  outcome <- ifelse(startsWith(all$outcome, "error:"), "error",
                    sub("^bad:.*", "bad", all$outcome))
  print(table(routine = all$routine, outcome = outcome))
  cat("\nerror classes:\n")
  errors <- sub("^error:", "", all$outcome[outcome == "error"])
  print(sort(table(errors), decreasing = TRUE))
  failures <- all[outcome %in% c("crash", "hang", "bad"), ]
  if (!nrow(failures)) {
    cat("\nno crash, no hang, no modified argument, no result of the wrong shape\n")
    return(0L)
  }
  cat(sprintf("\n%d failing call(s); the first ones, shrunk:\n", nrow(failures)))
  for (k in head(seq_len(nrow(failures)), 5)) {
    call <- draw_call(seed, failures$i[k])
    small <- shrink(call, failures$outcome[k], timeout)
    cat(sprintf("\ncall %d (%s); smallest reproducer (%s):\n%s\n", failures$i[k],
                failures$outcome[k], small$verdict, call_source(small$call)))
  }
  1L
}

main <- function(argv) {
  if (length(argv) && argv[1] == "--child") {
    return(child_batch(as.integer(argv[2]), as.integer(argv[3]), as.integer(argv[4]), argv[5]))
  }
  if (length(argv) && argv[1] == "--replay") return(child_replay(argv[2]))
  opt <- list(calls = 20000, seed = 1, batch = 2000, timeout = 600)
  for (name in names(opt)) {
    k <- match(paste0("--", name), argv)
    if (!is.na(k)) opt[[name]] <- as.numeric(argv[k + 1])
  }
  status <- parent(opt$calls, opt$seed, opt$batch, opt$timeout)
  quit(status = status)
}

main(commandArgs(trailingOnly = TRUE))
