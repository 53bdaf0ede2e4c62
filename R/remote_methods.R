# Methods for fits over a database table or a cluster ("simplex_reg_remote",
# which inherits from "simplex_reg"): the fit holds no per-row vectors, so
# what needs the rows says so.

#' Simplex regression where the data live: a database table or a cluster
#'
#' `simplex_reg(formula, data = con, table = "name")`, with `con` a DBI
#' connection, fits the model to a table without ever holding it whole: each
#' pass over the data reads the columns the model uses in chunks of
#' `chunk_size` rows and keeps only sums. `simplex_reg(formula, data = cl,
#' table = "name")`, with `cl` a cluster from the `parallel` package, fits
#' the rows the workers hold: each worker has a data frame called `name` in
#' its global environment (or a DBI connection called `name`, whose table
#' `name` holds its shard), and every pass sends the coefficients out and
#' brings back each shard's log-likelihood, score and information. The
#' workers need vornakelto installed (`parallel::clusterEvalQ(cl,
#' library(vornakelto))`); they evaluate the formula's functions in their
#' own global environment.
#'
#' The log-likelihood, score and information are sums over rows, and the
#' same engine and Newton iterations as for data in memory compute them, so
#' the estimates, their covariance (the inverse observed information, or the
#' expected one with `information = "expected"`) and the pseudo R-squared
#' equal those of the in-memory fit of the same rows up to rounding.
#'
#' The passes: a first one gathers the levels of factor and character
#' columns (levels of characters sorted, as [factor()] sorts them; levels
#' absent from the rows used are dropped) and the bases of `scale(x)` and
#' `poly(x, degree)` terms (centre, scale and orthogonal polynomials from the
#' whole table; `poly()` with one more short pass per degree); other
#' data-dependent terms (such as `splines::ns()`) are refused. A model of
#' numeric columns only needs no such pass. The next finds the columns'
#' scales and the least-squares start of the mean, two more the start of
#' the dispersion, then each Newton step takes one pass (more when the step
#' is halved). Rows with missing values in the variables of the model are
#' left out, as [stats::na.omit()] leaves them out, and counted (`print()`
#' and `summary()` report them); `na.action = na.fail` makes them an error.
#' Each pass prints one line with its time, unless `trace = FALSE` (by
#' default, lines are printed in interactive sessions).
#'
#' Case weights (`weights = w`, a column), offsets (`offset()` terms in
#' either part, or `offset = o`) and every link work as in memory. `type =
#' "BC"` is available (three more passes: its bias terms are sums over rows
#' once the expected information is known); `type = "BR"` needs the data in
#' memory, and so does `subset` (select the rows in a view, or in the
#' shards). Should Newton fail, the quasi-Newton fallback of
#' [simplex_control()] runs as in memory, each of its evaluations a pass.
#'
#' The fit holds no per-row vectors. `coef()`, `vcov()`, `summary()`
#' (without residual quantiles), `confint()`, `logLik()`, `AIC()`, `nobs()`,
#' `lmtest::coeftest()`,
#' `predict(newdata = )`, `anova()` between fits to the same table, `update()`
#' and the `broom` `tidy()` and `glance()` work as for other fits. Methods
#' that need the rows (`residuals()`, `fitted()`, `plot()`, `gof_test()`,
#' `model.frame()`, `model.matrix()`, `hatvalues()`, `cooks.distance()`,
#' `simulate()`, `sandwich::estfun()`, `augment()`) stop and say so; for
#' fitted values or residuals of a chunk of rows, use `predict(fit, newdata =
#' chunk)` and [psimplex()].
#'
#' An interrupted or failed pass clears its result set (or, on a cluster,
#' reads and drops the workers' pending results), so the connection and the
#' cluster stay usable.
#'
#' What the fit refuses, with an error that names the column, the table or
#' the worker: a table that changes while it is read (every pass counts its
#' rows and sums the used columns, and must read what the first pass read);
#' text among the numbers of a column the model needs as numbers; a
#' connection with an open result set of the user's (a driver such as
#' RSQLite would have to close it); `chunk_size` other than a whole number
#' from 1 to `.Machine$integer.max`; infinite values in a design matrix (as
#' in memory); on a cluster, shards that lack a column the others have or
#' hold numbers in a column where others hold text, and a worker whose R
#' process has ended. The default chunk takes about 16 MB of working memory
#' (the columns read, the model frame, both design matrices and the
#' derivative pass), so that memory grows with neither the table's rows nor
#' its width. A database stores factors as text, whose levels come back
#' sorted: `xlev = list(g = levels(d$g))` gives them in their order (and so
#' the reference level the fit in memory has).
#'
#' @name simplex_reg-remote
#' @param object,x,formula,model A fit from `simplex_reg()` over a database
#'   or a cluster.
#' @param digits Number of significant digits to print.
#' @param newdata A data frame of rows to predict (required).
#' @param ... Further arguments, as for the methods of [simplex_reg()] fits.
#' @return The methods return what the [simplex_reg-methods] return; the
#'   fit is of class `c("simplex_reg_remote", "simplex_reg")` and has an
#'   element `remote` (`kind`, `table`, `rows` read, `omitted` rows with
#'   missing values, `chunk_size`, `passes`, `seconds`).
#' @seealso [simplex_reg()].
#' @examples
#' if (requireNamespace("RSQLite", quietly = TRUE)) {
#'   set.seed(1)
#'   n <- 5000
#'   d <- data.frame(x = runif(n), g = sample(c("a", "b", "c"), n, TRUE))
#'   d$y <- rsimplex(n, plogis(-0.5 + d$x + (d$g == "b")), 2)
#'   con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
#'   DBI::dbWriteTable(con, "obs", d)
#'   fit <- simplex_reg(y ~ x + g, data = con, table = "obs", chunk_size = 1000,
#'                      trace = FALSE)
#'   summary(fit)
#'   predict(fit, newdata = data.frame(x = 0.5, g = c("a", "b")))
#'   DBI::dbDisconnect(con)
#' }
#' \donttest{
#' # the same rows over a cluster of two workers, each holding a shard
#' cl <- parallel::makePSOCKcluster(2)
#' ok <- tryCatch({
#'   parallel::clusterCall(cl, .libPaths, .libPaths())
#'   parallel::clusterEvalQ(cl, library(vornakelto))
#'   TRUE
#' }, error = function(e) FALSE)
#' if (ok) {
#'   set.seed(1)
#'   d <- data.frame(x = runif(4000))
#'   d$y <- rsimplex(4000, plogis(-0.5 + d$x), 2)
#'   shards <- split(d, rep(1:2, each = 2000))
#'   parallel::clusterApply(cl, shards, function(s) assign("obs", s, envir = globalenv()))
#'   coef(simplex_reg(y ~ x, data = cl, table = "obs", trace = FALSE))
#' }
#' parallel::stopCluster(cl)
#' }
NULL

#' @rdname simplex_reg-remote
#' @export
print.simplex_reg_remote <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  NextMethod()
  cat(remote_rows_line(x), "\n\n", sep = "")
  invisible(x)
}

remote_rows_line <- function(x) {
  r <- x$remote
  where <- if (r$kind == "database") sprintf("table '%s'", r$table) else
    sprintf("the shards '%s' of a cluster", r$table)
  sprintf("Fitted over %s: %s rows%s, %d passes in %.1f s",
          where, format(r$rows, big.mark = ",", scientific = FALSE),
          if (r$omitted > 0)
            sprintf(" (%s omitted for missing values)",
                    format(r$omitted, big.mark = ",", scientific = FALSE)) else "",
          as.integer(r$passes), r$seconds)
}

#' @rdname simplex_reg-remote
#' @export
summary.simplex_reg_remote <- function(object, ...) {
  refuse_dots("summary()", ...)
  structure(list(call = object$call, coefficients = coefficient_tables(object),
                 residuals = NULL,
                 loglik = object$loglik, df = object$df,
                 aic = stats::AIC(object), bic = stats::BIC(object), n = simplex_nobs(object),
                 link = c(mean = link_label(object, "mean"),
                          dispersion = link_label(object, "dispersion")),
                 type = object$type, pseudo.r.squared = object$pseudo.r.squared,
                 information = object$information_type,
                 converged = object$converged, iterations = object$iterations,
                 rows = remote_rows_line(object)),
            class = c("summary.simplex_reg_remote", "summary.simplex_reg"))
}

#' @rdname simplex_reg-remote
#' @export
print.summary.simplex_reg_remote <- function(x, ...) {
  NextMethod()
  cat(x$rows, "\n\n", sep = "")
  invisible(x)
}

#' @rdname simplex_reg-remote
#' @export
predict.simplex_reg_remote <- function(object, newdata = NULL, ...) {
  if (is.null(newdata))
    stop("a fit over a database or a cluster keeps no fitted values: ",
         "give the rows to predict in 'newdata'", call. = FALSE)
  NextMethod()
}

needs_rows <- function(what) {
  stop(what, " needs the rows in memory, and a fit over a database or a cluster keeps ",
       "none: fit the rows in memory, or use predict(fit, newdata = <rows>) chunk by chunk",
       call. = FALSE)
}

#' @rdname simplex_reg-remote
#' @export
residuals.simplex_reg_remote <- function(object, ...) needs_rows("residuals()")

#' @rdname simplex_reg-remote
#' @export
fitted.simplex_reg_remote <- function(object, ...) needs_rows("fitted()")

#' @rdname simplex_reg-remote
#' @export
plot.simplex_reg_remote <- function(x, ...) needs_rows("plot()")

#' @rdname simplex_reg-remote
#' @export
model.frame.simplex_reg_remote <- function(formula, ...) needs_rows("model.frame()")

#' @rdname simplex_reg-remote
#' @export
model.matrix.simplex_reg_remote <- function(object, ...) needs_rows("model.matrix()")

#' @rdname simplex_reg-remote
#' @export
hatvalues.simplex_reg_remote <- function(model, ...) needs_rows("hatvalues()")

#' @rdname simplex_reg-remote
#' @export
cooks.distance.simplex_reg_remote <- function(model, ...) needs_rows("cooks.distance()")

