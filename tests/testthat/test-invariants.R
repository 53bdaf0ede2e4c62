# Properties every registered routine keeps, on success and on failure: the
# caller's objects are left as they were, R's generator state is stored back,
# and the routine table survives a reload of the package.

tagged <- function(x, ...) structure(x, tag = "kept", ...)

mat_arg <- function(values, nrow) {
  m <- matrix(values, nrow)
  dimnames(m) <- list(paste0("r", seq_len(nrow(m))), paste0("c", seq_len(ncol(m))))
  tagged(m)
}

# Per routine: arguments that succeed, and arguments that fail inside the
# routine after the earlier ones have been viewed in place. Double objects
# are viewed in place; the integer and logical ones are coerced copies.
invariant_cases <- list(
  deviance_simplex = list(
    ok = list(tagged(c(a = 0.2, b = 0.7)), tagged(c(0.3, 0.6))),
    fail = list(tagged(c(0.2, 0.7)), tagged(c(0.3, 0.6, 0.5)))),
  u1_vec = list(
    ok = list(tagged(0.1), tagged(c(0.3, 0.6)), tagged(c(1, 2))),
    fail = list(tagged(0.1), tagged(c(0.3, 0.6)), tagged(c(1, 2, 3)))),
  build_delta = list(
    ok = c(list(mat_arg(1:6 / 7, 3), mat_arg(c(2, 3, 5), 3), tagged(c(1L, 2L, 3L))),
           rep(list(tagged(c(0.5, 2, 4))), 5)),
    fail = c(list(mat_arg(1:6 / 7, 3), mat_arg(c(2, 3), 2)),
             rep(list(tagged(c(0.5, 2, 4))), 6))),
  compute_kvec = list(
    ok = c(list(mat_arg(1:6 / 3, 3), mat_arg(diag(3), 3), mat_arg(1:6, 3),
                mat_arg(diag(3) / 2, 3), tagged(c(1, -1, 2)),
                mat_arg(c(1, 2, 3, 4), 2), mat_arg(c(TRUE, FALSE), 2)),
           rep(list(tagged(c(0.25, 4))), 6)),
    fail = c(list(mat_arg(1:6 / 3, 3), mat_arg(diag(3), 3), mat_arg(1:6, 3),
                  mat_arg(diag(3) / 2, 3), tagged(c(1, -1)),
                  mat_arg(c(1, 2, 3, 4), 2), mat_arg(c(1, 0), 2)),
             rep(list(tagged(c(0.25, 4))), 6))),
  rinvgauss_cpp = list(
    ok = list(tagged(5), tagged(c(mu = 1.5)), tagged(2)),
    fail = list(tagged(-1L), tagged(1.5), tagged(2))),
  rsimplex_cpp = list(
    ok = list(tagged(c(0.3, 0.6)), tagged(c(0.5, 0.5))),
    fail = list(tagged(c(0.3, 0.6)), tagged(0.5))),
  loglik_simplex_cpp = list(
    ok = list(tagged(c(0.1, -0.2, 0.3)), tagged(c(0.2, 0.5, 0.7)),
              mat_arg(c(1, 1, 1, 0, 1, 2), 3), mat_arg(1, 3)),
    fail = list(tagged(c(0.1, -0.2, 0.3)), tagged(c(0.2, 0.5, 0.7, 0.9)),
                mat_arg(c(1, 1, 1, 0, 1, 2), 3), mat_arg(1, 3))),
  score_simplex_cpp = list(
    ok = list(tagged(c(0.1, -0.2, 0.3)), tagged(c(0.2, 0.5, 0.7)),
              mat_arg(c(1, 1, 1, 0, 1, 2), 3), mat_arg(1, 3)),
    fail = list(tagged(c(0.1, -0.2, 0.3)), tagged(c(0.2, 0.5, 0.7, 0.9)),
                mat_arg(c(1, 1, 1, 0, 1, 2), 3), mat_arg(1, 3)))
)
drawing_routines <- c("rinvgauss_cpp", "rsimplex_cpp")
# What each failing call reports (the linear algebra library's own words).
fail_messages <- c(
  deviance_simplex = "subtraction: incompatible matrix dimensions: 2x1 and 3x1",
  u1_vec = "addition: incompatible matrix dimensions: 3x1 and 2x1",
  build_delta = "Mat::row(): index out of bounds",
  compute_kvec = "dot(): objects must have the same number of elements",
  rinvgauss_cpp = "number of variates must be a non-negative count, not -1",
  rsimplex_cpp = "Mat::operator(): index out of bounds",
  loglik_simplex_cpp = "subtraction: incompatible matrix dimensions: 4x1 and 3x1",
  score_simplex_cpp = "subtraction: incompatible matrix dimensions: 4x1 and 3x1")

call_routine <- function(routine, args) {
  do.call(.Call, c(list(get(paste0("_vornakelto_", routine))), args))
}

# Runs code and then puts the user's generator state back as it was.
with_seed_restored <- function(code) {
  had_seed <- exists(".Random.seed", globalenv(), inherits = FALSE)
  saved <- if (had_seed) get(".Random.seed", globalenv())
  on.exit({
    if (had_seed) {
      assign(".Random.seed", saved, globalenv())
    } else if (exists(".Random.seed", globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  })
  force(code)
}

# How many uniforms R's generator must draw to go from one state to another
# (NA if not reachable within `limit` draws).
uniforms_between <- function(from, to, limit = 5000) {
  assign(".Random.seed", from, globalenv())
  for (k in 0:limit) {
    if (identical(get(".Random.seed", globalenv()), to)) return(k)
    stats::runif(1)
  }
  NA_integer_
}

test_that("arguments come back unchanged, with their attributes, after success and failure", {
  with_seed_restored(for (routine in names(invariant_cases)) {
    for (outcome in c("ok", "fail")) {
      args <- invariant_cases[[routine]][[outcome]]
      snapshot <- unserialize(serialize(args, NULL))
      label <- paste(routine, outcome)
      if (outcome == "ok") {
        expect_type(call_routine(routine, args), "double")
      } else {
        expect_error(call_routine(routine, args), fail_messages[[routine]], fixed = TRUE,
                     class = "C++Error", label = label)
      }
      expect_identical(args, snapshot, label = label)
    }
  })
})

test_that("one object given for several arguments is read, not changed", {
  x <- tagged(c(0.2, 0.4, 0.8))
  snapshot <- unserialize(serialize(x, NULL))
  out <- deviance_simplex(x, x)
  expect_bitwise(out, matrix(0, 3, 1))
  expect_identical(x, snapshot)
})

test_that("routines that draw nothing leave the generator state as it was", {
  with_seed_restored({
    for (routine in setdiff(names(invariant_cases), drawing_routines)) {
      for (outcome in c("ok", "fail")) {
        set.seed(42)
        before <- .Random.seed
        try(call_routine(routine, invariant_cases[[routine]][[outcome]]), silent = TRUE)
        expect_identical(.Random.seed, before, label = paste(routine, outcome))
      }
    }
  })
})

test_that("every routine creates the generator state when there is none", {
  with_seed_restored({
    for (routine in names(invariant_cases)) {
      for (outcome in c("ok", "fail")) {
        if (exists(".Random.seed", globalenv(), inherits = FALSE)) {
          rm(".Random.seed", envir = globalenv())
        }
        try(call_routine(routine, invariant_cases[[routine]][[outcome]]), silent = TRUE)
        expect_true(exists(".Random.seed", globalenv(), inherits = FALSE),
                    label = paste(routine, outcome))
      }
    }
  })
})

test_that("the generators store back exactly the uniforms they drew", {
  with_seed_restored({
    for (routine in drawing_routines) {
      set.seed(7)
      start <- .Random.seed
      call_routine(routine, invariant_cases[[routine]]$ok)
      after <- .Random.seed
      used <- uniforms_between(start, after)
      expect_true(!is.na(used) && used > 0, label = paste(routine, "draws stored back"))
    }
    # A negative count is refused before anything is drawn.
    set.seed(7)
    start <- .Random.seed
    expect_error(rinvgauss_draws(-1, 1, 1), "number of variates must be a non-negative count, not -1",
                 class = "C++Error")
    expect_identical(.Random.seed, start)
  })
})

test_that("draws made before a failure are kept, not repeated by the next call", {
  with_seed_restored({
    mu <- c(0.3, 0.6, 0.8)
    sigma2 <- c(0.5, 2, 1)
    set.seed(11)
    whole <- rsimplex_draws(mu, sigma2)
    set.seed(11)
    # sigma2 is one short: the first two variates are drawn, then the call fails.
    expect_error(rsimplex_draws(mu, sigma2[1:2]), "Mat::operator(): index out of bounds",
                 fixed = TRUE, class = "C++Error")
    after_failure <- .Random.seed
    set.seed(11)
    rsimplex_draws(mu[1:2], sigma2[1:2])
    expect_identical(after_failure, .Random.seed)
    assign(".Random.seed", after_failure, globalenv())
    expect_bitwise(rsimplex_draws(mu[3], sigma2[3]), whole[3, , drop = FALSE])
  })
})

test_that("the routine table holds the eight routines and nothing else is callable", {
  routines <- getDLLRegisteredRoutines("vornakelto")
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  table_now <- vapply(routines$.Call, function(r) r$numParameters, 1L)
  expected <- c(deviance_simplex = 2L, u1_vec = 3L, build_delta = 8L, compute_kvec = 13L,
                rinvgauss_cpp = 3L, rsimplex_cpp = 2L, loglik_simplex_cpp = 4L,
                score_simplex_cpp = 4L)
  names(expected) <- paste0("_vornakelto_", names(expected))
  expect_identical(table_now, expected)
  for (symbol in c("deviance_simplex", "R_init_vornakelto"))
    expect_error(getNativeSymbolInfo(symbol, "vornakelto"),
                 sprintf("no such symbol %s in package vornakelto", symbol))
})

test_that("unloading and loading the package again leaves the routine table intact", {
  skip_on_cran()
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "describe <- function() {",
    "  r <- getDLLRegisteredRoutines('vornakelto')$.Call",
    "  c(paste(names(r), vapply(r, function(x) x$numParameters, 1L)),",
    "    inherits(try(getNativeSymbolInfo('deviance_simplex', 'vornakelto'), silent = TRUE),",
    "             'try-error'),",
    "    as.character(vornakelto::deviance_simplex(0.25, 0.5)))",
    "}",
    "invisible(loadNamespace('vornakelto'))",
    "first <- describe()",
    # Unloading the namespace unloads the library too, so loading it again
    # runs the library's initialisation a second time.
    "unloadNamespace('vornakelto')",
    "stopifnot(!'vornakelto' %in% names(getLoadedDLLs()))",
    "invisible(loadNamespace('vornakelto'))",
    "reloaded <- describe()",
    "unloadNamespace('vornakelto'); invisible(loadNamespace('vornakelto'))",
    "reloaded_again <- describe()",
    "writeLines(c(first, '--', reloaded, '--', reloaded_again))"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE))
  expect_null(attr(out, "status"))
  blocks <- split(out[out != "--"], cumsum(out == "--")[out != "--"])
  expected <- c(paste0("_vornakelto_", c("deviance_simplex 2", "u1_vec 3", "build_delta 8",
                                         "compute_kvec 13", "rinvgauss_cpp 3",
                                         "rsimplex_cpp 2", "loglik_simplex_cpp 4",
                                         "score_simplex_cpp 4")),
                "TRUE", as.character(deviance_simplex(0.25, 0.5)))
  expect_length(blocks, 3)
  for (b in blocks) expect_identical(b, expected)
})
