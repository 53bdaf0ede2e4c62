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

  formula <- read_model_formula(formula, "remote")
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
  theta <- opt$par
  observed <- opt$information
  expected <- function() pass(theta, "expected")$information
  loglik_ml <- opt$loglik
  if (type == "BC") {
    adjusted <- remote_bias_correct(source, plan, theta)
    theta <- adjusted$par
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
  est <- estimate_on_columns(theta, opt$score, cov, all_scales, mean_names, disp_names)
  if (!opt$converged)
    warning("the fit did not converge: ", opt$message, call. = FALSE)
  if (!is.null(cov$message)) warning(cov$message, call. = FALSE)

  fit <- list(coefficients = est$coefficients,
              par = est$par, loglik = opt$loglik, loglik_ml = loglik_ml, vcov = est$vcov,
              information = est$information,
              information_type = cov$type, covariance_message = cov$message,
              scaled_vcov = if (any(all_scales != 1)) list(vcov = cov$vcov, scales = all_scales),
              score = est$score, converged = opt$converged,
              convergence_message = if (opt$converged) NULL else opt$message,
              iterations = c(optim = opt$optim_iterations, newton = opt$newton_iterations),
              pseudo.r.squared = pseudo_r2, n = gram$rows, nobs = gram$nobs, df = p + q,
              weights = NULL, offset = NULL,
              link = list(mean = mean_link, dispersion = disp_link), type = type)
  # the terms of the first rows, the levels of the whole table; no model
  # frame, design matrices or response are kept
  frame <- list(formula = formula, terms = list(mean = mtX, dispersion = mtZ, full = mt),
                levels = list(mean = remote_part_levels(plan$levels, mtX),
                              dispersion = remote_part_levels(plan$levels, mtZ),
                              full = plan$levels),
                contrasts = gram$contrasts, na.action = NULL)
  fit <- stamp_fit(fit, frame, call, c("simplex_reg_remote", "simplex_reg"))
  fit$control <- control
  fit$df.residual <- gram$nobs - (p + q)
  fit$remote <- list(kind = source$kind, table = source$label,
                     rows = scan$rows, omitted = scan$omitted,
                     chunk_size = source$chunk_size,
                     weights = if (is.null(extras$weights)) NULL else
                       paste(deparse(extras$weights), collapse = ""),
                     sum_weights = gram$sum_weights,
                     passes = source$passes, seconds = source$seconds)
  fit
}

# The passes that see a chunk only through its model (remote_chunk_model()).
remote_model_passes <- c("deviance", "target", "loglik", "all", "expected",
                         "bias_information", "bias_adjustment")

# Chunk models kept on a worker during a fit, by fit and first row.
remote_chunk_cache <- new.env(parent = emptyenv())

remote_fit_count$n <- 0L

remote_fit_count$calls <- 0L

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

remote_scan_errors <- function(scan, source, na_fail) {
  if (scan$rows == 0) stop(sprintf("table '%s' has no rows", source$label), call. = FALSE)
  if (scan$omitted > 0 && na_fail)
    stop(sprintf("missing values in %s of the %s rows of table '%s'",
                 format(scan$omitted, big.mark = ","), format(scan$rows, big.mark = ","),
                 source$label), call. = FALSE)
  if (scan$omitted == scan$rows)
    stop(sprintf("every row of table '%s' has a missing value in a variable of the model",
                 source$label), call. = FALSE)
  if (scan$bad_response > 0) response_range_error(scan$bad_response, scan$bad_values)
  if (scan$bad_weights > 0) stop("'weights' must be finite and non-negative", call. = FALSE)
}

# ---- Bias correction --------------------------------------------------

# type = "BC" over the source: the expected information F in one pass, the
# adjustment A (whose leverages need F) in a second, theta - b with
# b = -F^-1 A, and F at the corrected estimate in a third.
remote_bias_correct <- function(source, plan, theta) {
  fail <- function(message) list(par = theta, information = info, converged = FALSE,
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
  list(par = corrected, information = info_c, converged = TRUE, message = NULL)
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
