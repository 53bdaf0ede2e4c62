routine_table <- data.frame(
  name = c("_vornakelto_deviance_simplex", "_vornakelto_u1_vec",
           "_vornakelto_build_delta", "_vornakelto_compute_kvec",
           "_vornakelto_rinvgauss_cpp", "_vornakelto_rsimplex_cpp",
           "_vornakelto_loglik_simplex_cpp", "_vornakelto_score_simplex_cpp"),
  args = c(2L, 3L, 8L, 13L, 3L, 2L, 4L, 4L)
)

test_that("the library registers exactly the eight .Call routines, in table order", {
  routines <- getDLLRegisteredRoutines("vornakelto")
  calls <- routines$.Call
  expect_identical(names(calls), routine_table$name)
  expect_identical(unname(vapply(calls, `[[`, integer(1), "numParameters")),
                   routine_table$args)
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("dynamic symbol lookup is off: only registered names resolve", {
  dll <- getLoadedDLLs()[["vornakelto"]]
  expect_false(dll[["dynamicLookup"]])
  expect_s3_class(getNativeSymbolInfo("_vornakelto_u1_vec", dll), "CallRoutine")
  expect_error(getNativeSymbolInfo("deviance_simplex", dll), "no such symbol")
})

test_that("the host checks the argument count of every call against the table", {
  for (i in seq_len(nrow(routine_table))) {
    for (count in routine_table$args[i] + c(-1L, 1L)) {
      args <- c(list(routine_table$name[i]), rep(list(1), count), PACKAGE = "vornakelto")
      expect_error(do.call(.Call, args),
                   sprintf("Incorrect number of arguments \\(%d\\), expecting %d", count,
                           routine_table$args[i]),
                   label = routine_table$name[i])
    }
  }
})
