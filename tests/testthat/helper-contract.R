# Fixtures of the contract test: one small data set, and one row per model
# class saying how to fit it, what parts it has and which generics it
# refuses (with the message that must say why). Fits are made once, on
# first use, and kept for the whole run.

contract_data <- local({
  set.seed(38)
  n <- 120
  d <- data.frame(id = gl(20, 6), x = runif(n), z = runif(n))
  d$y <- rsimplex(n, plogis(-0.3 + 0.9 * sin(3 * d$x) + rnorm(20, sd = 0.5)[d$id]),
                  exp(0.2 - 0.4 * d$z))
  # the same responses with some at 0 and at 1, for the inflated classes
  d$yi <- d$y
  d$yi[c(3, 17, 40, 77, 101)] <- 0
  d$yi[c(8, 55, 90, 113)] <- 1
  d$w <- rep(c(1, 2, 1), n / 3)
  rownames(d) <- paste0("r", seq_len(n))
  d
})

# Other rows of the same variables, for update(data = ).
contract_data_alt <- contract_data[contract_data$x > 0.15, ]

# An in-memory database holding both, for the fits over a table.
contract_con <- local({
  if (!requireNamespace("RSQLite", quietly = TRUE) || !requireNamespace("DBI", quietly = TRUE))
    return(NULL)
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbWriteTable(con, "obs", contract_data)
  DBI::dbWriteTable(con, "obs_alt", contract_data_alt)
  con
})

# Messages of the generics a class refuses.
rows_refused <- "needs the rows in memory"
no_own <- function(what) sprintf("inflated fit .* has no %s of its own", what)

# One row per class. `fit` and `small` (a nested, smaller fit) are calls,
# evaluated where update() can evaluate them again; `bc` says whether the
# class has bias-corrected fits; `vars` the covariates of each part's terms
# (NA: not checked); `alt_data` the argument that moves the fit to other rows.
contract_classes <- list(
  simplex_reg = list(
    fit = quote(simplex_reg(y ~ x | z, data = contract_data)),
    small = quote(simplex_reg(y ~ 1 | z, data = contract_data)),
    bc = TRUE, response = "y", parts = c("mean", "dispersion"),
    vars = list(mean = "x", dispersion = "z"),
    alt_data = quote(list(data = contract_data_alt)),
    refuses = list(sigma = "the dispersion varies between observations")),
  simplex_smooth = list(
    fit = quote(simplex_reg(y ~ s(x, k = 5) | z, data = contract_data)),
    small = quote(simplex_reg(y ~ 1 | z, data = contract_data)),
    bc = FALSE, response = "y", parts = c("mean", "dispersion"),
    vars = list(mean = NA, dispersion = "z"), tidy_args = list(parametric = TRUE),
    alt_data = quote(list(data = contract_data_alt)),
    refuses = list(sigma = "the dispersion varies between observations")),
  simplex_reg_remote = list(
    fit = quote(simplex_reg(y ~ x | z, data = contract_con, table = "obs", trace = FALSE)),
    small = quote(simplex_reg(y ~ 1 | z, data = contract_con, table = "obs", trace = FALSE)),
    bc = TRUE, response = "y", parts = c("mean", "dispersion"),
    vars = list(mean = "x", dispersion = "z"), remote = TRUE,
    alt_data = quote(list(table = "obs_alt")),
    refuses = list(fitted = rows_refused, residuals = rows_refused, simulate = rows_refused,
                   model.frame = rows_refused, deviance = rows_refused,
                   sigma = "the dispersion varies between observations")),
  simplex_mixed = list(
    fit = quote(simplex_mixed(y ~ x + (1 | id) | z, data = contract_data)),
    small = quote(simplex_mixed(y ~ 1 + (1 | id) | z, data = contract_data)),
    bc = FALSE, response = "y", parts = c("mean", "dispersion"),
    vars = list(mean = "x", dispersion = "z"),
    alt_data = quote(list(data = contract_data_alt)),
    refuses = list()),
  simplex_inflated = list(
    fit = quote(simplex_reg(yi ~ x | z, data = contract_data, inflation = ~ x)),
    small = quote(simplex_reg(yi ~ 1 | z, data = contract_data, inflation = ~ 1)),
    bc = TRUE, response = "yi", parts = c("mean", "dispersion", "zoi", "coi"),
    vars = list(mean = "x", dispersion = "z", zoi = "x", coi = "x"),
    alt_data = quote(list(data = contract_data_alt)),
    refuses = list(family = no_own("family"), sigma = no_own("sigma"),
                   deviance = no_own("deviance"))),
  simplex_inflated_mixed = list(
    fit = quote(simplex_mixed(yi ~ x + (1 | id) | z, data = contract_data, inflation = ~ x)),
    small = quote(simplex_mixed(yi ~ 1 + (1 | id) | z, data = contract_data,
                                inflation = ~ 1)),
    bc = FALSE, response = "yi", parts = c("mean", "dispersion", "zoi", "coi"),
    vars = list(mean = "x", dispersion = "z", zoi = "x", coi = "x"),
    alt_data = quote(list(data = contract_data_alt)),
    refuses = list(family = no_own("family"), sigma = no_own("sigma"),
                   deviance = no_own("deviance"))))

contract_cache <- new.env()

# The fit of a class ("fit", "small", or either with "_bc": its
# bias-corrected version), made on first use.
contract_fit <- function(class, which = "fit") {
  key <- paste(class, which)
  if (is.null(contract_cache[[key]])) {
    row <- contract_classes[[class]]
    call <- row[[sub("_bc$", "", which)]]
    if (grepl("_bc$", which)) call$type <- "BC"
    contract_cache[[key]] <- suppressWarnings(eval(call))
  }
  contract_cache[[key]]
}

# Messages that come from R's internals rather than from a method that
# checked its input.
internal_messages <- paste(c("unused argument", "subscript out of bounds", "no applicable method",
                             "is not TRUE", "object '.*' not found", "argument \".*\" is missing",
                             "non-numeric argument", "\\$ operator is invalid"), collapse = "|")

# A call that must stop with a message matching `pattern`, and not with one
# of R's internal messages.
expect_clear_error <- function(expr, pattern, label) {
  err <- tryCatch({
    force(expr)
    NULL
  }, error = function(e) e)
  if (is.null(err)) {
    fail(sprintf("%s: expected an error matching '%s', got a result", label, pattern))
    return(invisible())
  }
  msg <- conditionMessage(err)
  expect(!grepl(internal_messages, msg),
         sprintf("%s: stops with R's internal message '%s'", label, msg))
  expect(grepl(pattern, msg), sprintf("%s: message '%s' does not match '%s'", label, msg, pattern))
}

# Variables on the right of a terms object.
rhs_vars <- function(tt) all.vars(stats::delete.response(tt))
