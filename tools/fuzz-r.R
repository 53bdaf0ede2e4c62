# Fuzzes the R functions users call: simplex_reg() on random formulas and
# data frames, predict() on random new data, the distribution functions on
# random vectors, and gof_test() on small fits. Every call must return a
# result of its documented shape or stop with an error whose message names
# what was wrong; no crash, no hang, no wrong result that only warns.
#
#   Rscript tools/fuzz-r.R [--calls N] [--seed S] [--batch B] [--timeout SECS]
#                          [--jobs J] [--shrink SECS] [--out DIR] [--selftest]
#   Rscript tools/fuzz-r.R --show SEED I     (prints the script of call I)
#
# Call i of a run is drawn from the seed and i alone, so any call can be
# replayed. Each call is a small R script (data, perhaps a fit, the call);
# the script is what runs, and what a failing call prints, after shrinking.
# Calls run in batches in child R processes (at most --jobs at a time); the
# parent watches their progress, kills a child whose call outruns the time
# limit, and keeps the whole output of a child that dies.
# Outcomes: ok; error (a clean error that names what was wrong);
# suspicious (an error from R's internals, such as "subscript out of
# bounds", or one that names nothing); bad (a result of the wrong shape or
# with wrong values, such as a fit with non-finite coefficients that only
# warns); crash; timeout. The summary shows a table of them, and one shrunk
# reproduction per distinct non-ok finding (also written to DIR, with the
# whole output of every crashed child).
# Needs the package installed (R_LIBS may point at a private library).

# ---- rendering values as R source ------------------------------------------

# Source text kept verbatim (a symbol, a call).
code <- function(text) structure(text, class = "fuzz_code")

render_vector <- function(v) {
  if (is.factor(v)) {
    return(sprintf("factor(%s, levels = %s)", render_vector(as.character(v)),
                   render_vector(levels(v))))
  }
  if (is.null(v)) return("NULL")
  if (!length(v) && is.null(attributes(v))) return(sprintf("%s(0)", typeof(v)))
  # Fifteen significant digits where they give the value back exactly (they
  # read better), seventeen where they do not.
  control <- c("keepNA", "keepInteger", "niceNames", "showAttributes")
  text <- paste(deparse(v, control = control), collapse = "")
  if (!identical(eval(str2lang(text), baseenv()), v))
    text <- paste(deparse(v, control = c(control, "digits17")), collapse = "")
  text
}

render_data <- function(d) {
  if (!ncol(d)) return(sprintf("data.frame(row.names = seq_len(%d))", nrow(d)))
  cols <- vapply(names(d), function(nm) sprintf("%s = %s", nm, render_vector(d[[nm]])), "")
  sprintf("data.frame(%s, stringsAsFactors = FALSE)", paste(cols, collapse = ",\n    "))
}

render <- function(v) {
  if (inherits(v, "fuzz_code")) return(unclass(v))
  if (is.data.frame(v)) return(render_data(v))
  render_vector(v)
}

render_call <- function(fn, args) {
  parts <- vapply(seq_along(args), function(k) {
    nm <- names(args)[k]
    val <- render(args[[k]])
    if (is.null(nm) || !nzchar(nm)) val else sprintf("%s = %s", nm, val)
  }, "")
  sprintf("%s(%s)", fn, paste(parts, collapse = ", "))
}

# A case: data frames (`frames`), an optional fit (`fit`: simplex_reg()
# arguments), and the call under test (`fn`, `args`). Its script:
case_source <- function(case) {
  lines <- character(0)
  for (nm in names(case$frames)) {
    lines <- c(lines, sprintf("%s <- %s", nm, render_data(case$frames[[nm]])))
  }
  if (!is.null(case$fit)) {
    lines <- c(lines, sprintf("fit <- %s", render_call("simplex_reg", case$fit)))
  }
  c(lines, render_call(case$fn, case$args))
}

# ---- random data frames and formulas ---------------------------------------

pick <- function(x, prob = NULL) x[[sample(length(x), 1, prob = prob)]]
chance <- function(p) runif(1) < p

boundary_values <- c(0, 1, 1e-12, 1 - 1e-12, -0.5, 1.5, NA, NaN, Inf, -Inf)

draw_frame <- function() {
  n <- if (chance(0.2)) sample(0:5, 1) else sample(6:40, 1)
  d <- data.frame(x1 = round(rnorm(n), 3), row.names = NULL)
  d$x2 <- round(runif(n, -2, 2), 3)
  if (chance(0.2)) d$x2 <- d$x2 * pick(list(1e-8, 1e8, 1e200))
  d$g <- factor(sample(letters[1:3], n, replace = TRUE))
  if (chance(0.3)) d$g1 <- factor(rep("a", n))                     # one level
  if (chance(0.2)) d$g50 <- factor(sprintf("l%02d", sample(50, n, replace = TRUE)),
                                  levels = sprintf("l%02d", 1:50))
  if (chance(0.3)) d$k <- rep(pick(list(0, 1, 2.5)), n)              # constant
  if (chance(0.3)) d$xc <- 2 * d$x1                                  # collinear
  if (chance(0.15)) d$s <- sample(c("u", "v"), n, replace = TRUE)    # character
  if (chance(0.15)) d$b <- sample(c(TRUE, FALSE), n, replace = TRUE) # logical
  # The response depends on x1 now and then, so that fits have something to find.
  y <- plogis(0.3 + (if (chance(0.5)) 0.8 * d$x1 else 0) + rnorm(n, sd = 0.8))
  d$y <- signif(y, 8)
  if (n && chance(0.2)) {
    k <- sample(n, sample(1:min(n, 3), 1))
    d$y[k] <- sample(boundary_values, length(k), replace = TRUE)
  }
  d$w <- pick(list(rep(1, n), sample(0:3, n, replace = TRUE), round(runif(n, 0, 2), 2)))
  if (n && chance(0.15)) d$w[sample(n, 1)] <- pick(list(-1, NA, Inf, 0))
  d$o <- round(rnorm(n, sd = 0.3), 3)
  if (n && chance(0.3)) {                                # missing covariate values
    col <- pick(c("x1", "x2", "g", "w", "o"))
    d[[col]][sample(n, 1)] <- NA
  }
  d
}

mean_terms <- function(d) {
  base <- c("x1", "x2", "g")
  extra <- intersect(c("g1", "g50", "k", "xc", "s", "b"), names(d))
  specials <- c("x1:g", "poly(x1, 2)", "I(x1^2)", "log(x2)", "offset(o)", "missing_var",
                "scale(x2)")
  terms <- c(sample(c(base, extra), sample(0:3, 1)),
             if (chance(0.25)) pick(specials))
  terms
}

draw_formula <- function(d) {
  lhs <- if (chance(0.95)) "y" else pick(c("g", "cbind(y, y)", "s", "x1"))
  mt <- mean_terms(d)
  if (chance(0.05)) mt <- c(mt, "-1")
  mean_part <- if (length(mt)) paste(mt, collapse = " + ") else "1"
  f <- paste(lhs, "~", mean_part)
  if (chance(0.6)) {
    dt <- sample(c("x1", "x2", "g", intersect(c("g1", "k", "b"), names(d))), sample(0:2, 1))
    if (chance(0.1)) dt <- c(dt, pick(c("offset(o)", "-1", "0")))
    f <- paste(f, "|", if (length(dt)) paste(dt, collapse = " + ") else "1")
  }
  if (chance(0.02)) f <- paste(f, "| x1")
  f
}

mean_links <- c("logit", "probit", "cloglog", "cauchit", "loglog")
dispersion_links <- c("log", "sqrt", "identity")

# Arguments of simplex_reg() besides formula and data, drawn at random,
# misspelled ones included.
draw_fit_options <- function(d, n_coef_guess) {
  a <- list()
  if (chance(0.5)) a$link <- if (chance(0.95)) pick(mean_links) else pick(list("logt", 1, NA, c("logit", "probit")))
  if (chance(0.4)) a$dispersion_link <- if (chance(0.95)) pick(dispersion_links) else pick(list("inverse", "logit"))
  if (chance(0.3)) a$na.action <- code(pick(c("na.omit", "na.exclude", "na.pass", "na.fail")))
  if (chance(0.25)) a$weights <- code("w")
  if (chance(0.1)) a$weights <- pick(list(-1, c(1, 2), NA))
  if (chance(0.15)) a$offset <- code("o")
  if (chance(0.05)) a$subset <- code(pick(c("x1 > 0", "1:3", "g != 'a'")))
  if (chance(0.1)) a$type <- pick(list("BC", "BR", "ML", "XY"))
  if (chance(0.08)) a$start <- pick(list(0, c(0, 0), rep(0, n_coef_guess), NA, "a"))
  if (chance(0.06)) a$maxit <- pick(list(0, 3, -1, NA))
  if (chance(0.04)) a$tol <- pick(list(1e-2, 0, -1))
  if (chance(0.05)) a$x <- TRUE
  if (chance(0.05)) a$y <- FALSE
  if (chance(0.03)) a$model <- FALSE
  if (chance(0.08)) {  # a misspelled or foreign argument
    nm <- pick(c("weigths", "lnik", "dispersion.link", "contorl", "family", "method",
                 "parscale", "offest", "nboot"))
    a[[nm]] <- pick(list(1, "logit", code("w"), "BFGS"))
  }
  if (chance(0.03)) a$control <- code(pick(c("simplex_control(maxit = 0)", "list(maxit = 5)")))
  a
}

draw_fit_case <- function() {
  d <- draw_frame()
  f <- draw_formula(d)
  args <- c(list(code(f), data = code("d")), draw_fit_options(d, 3))
  if (chance(0.03)) args$data <- NULL
  list(kind = "fit", frames = list(d = d), fit = NULL, fn = "simplex_reg", args = args)
}

# A fit that mostly succeeds, for predict() and gof_test().
draw_good_fit <- function() {
  d <- draw_frame()
  n <- max(nrow(d), 12L)
  if (nrow(d) < n) d <- d[rep_len(seq_len(max(1L, nrow(d))), n), , drop = FALSE]
  if (!nrow(d) || chance(0.5)) d <- data.frame(x1 = round(rnorm(n), 3),
                                               g = factor(sample(letters[1:3], n, TRUE)),
                                               x2 = round(runif(n), 3))
  rownames(d) <- NULL
  d$y <- signif(plogis(0.2 + 0.5 * d$x1 + rnorm(n, sd = 0.7)), 8)
  d$w <- sample(1:3, n, replace = TRUE)
  d$o <- round(rnorm(n, sd = 0.2), 3)
  terms <- sample(c("x1", "g", "x2", "poly(x1, 2)"), sample(0:2, 1))
  f <- paste("y ~", if (length(terms)) paste(terms, collapse = " + ") else "1")
  if (chance(0.5)) f <- paste(f, "|", pick(c("1", "x1", "x2", "g")))
  args <- list(code(f), data = code("d"))
  if (chance(0.4)) args$link <- pick(mean_links)
  if (chance(0.3)) args$dispersion_link <- pick(dispersion_links)
  if (chance(0.2)) args$weights <- code("w")
  if (chance(0.2)) args$na.action <- code(pick(c("na.omit", "na.exclude")))
  if (chance(0.1)) args$offset <- code("o")
  if (chance(0.1)) args$x <- TRUE
  if (chance(0.05)) args$y <- FALSE
  if (chance(0.05)) args$model <- FALSE
  list(d = d, args = args)
}

predict_types <- c("response", "link", "dispersion", "variance", "quantile", "density",
                   "probability")

draw_newdata <- function(d) {
  m <- pick(list(0L, 1L, 3L, sample(1:10, 1)))
  nd <- d[rep_len(seq_len(nrow(d)), m), , drop = FALSE]
  rownames(nd) <- NULL
  if (m && chance(0.2)) nd$x1[sample(m, 1)] <- pick(list(NA, NaN, Inf, 1e300))
  if (m && chance(0.15) && "g" %in% names(nd)) {
    nd$g <- factor(as.character(nd$g), levels = c(levels(nd$g), "zz"))
    nd$g[sample(m, 1)] <- "zz"                                 # a level the fit never saw
  }
  if (m && chance(0.1) && "g" %in% names(nd)) nd$g[1] <- NA
  if (chance(0.1)) nd[[pick(names(nd))]] <- NULL                # a missing column
  if (chance(0.05)) nd$y <- NULL
  nd
}

draw_at <- function() {
  pick(list(0.5, c(0.1, 0.9), numeric(0), NA, c(0.2, NA), -0.1, 1.5, 0, 1,
            c(0, 0.5, 1), "a", NULL, runif(3), 1e-300))
}

draw_predict_case <- function() {
  g <- draw_good_fit()
  frames <- list(d = g$d)
  args <- list(code("fit"))
  if (chance(0.7)) {
    frames$nd <- draw_newdata(g$d)
    args$newdata <- code("nd")
  }
  if (chance(0.9)) args$type <- if (chance(0.95)) pick(predict_types) else "respnse"
  if (chance(0.6)) args["at"] <- list(draw_at())
  if (chance(0.2)) args$se.fit <- pick(list(TRUE, FALSE, NA))
  if (chance(0.1)) args$na.action <- code(pick(c("na.omit", "na.exclude", "na.pass")))
  if (chance(0.05)) args[[pick(c("typ", "new.data", "newdata2", "se"))]] <- pick(list("link", TRUE))
  list(kind = "predict", frames = frames, fit = g$args, fn = "predict", args = args)
}

draw_gof_case <- function() {
  g <- draw_good_fit()
  g$d <- g$d[seq_len(min(nrow(g$d), 25L)), , drop = FALSE]
  args <- list(code("fit"), nboot = if (chance(0.9)) sample(0:3, 1) else pick(list(-1, NA, "a", 2.5)))
  if (chance(0.8)) args$progress <- FALSE
  if (chance(0.1)) args$control <- list(tol = pick(list(1e-8, 0)))
  if (chance(0.05)) args$typo <- 1
  list(kind = "gof", frames = list(d = g$d), fit = g$args, fn = "gof_test", args = args)
}

special_numbers <- c(NA, NaN, Inf, -Inf, 0, 1, -1, 0.5, 1e308, -1e308, 1e-300, 1 - 1e-16, 2)

draw_numbers <- function(inside = TRUE) {
  u <- runif(1)
  if (u < 0.06) return(NULL)
  if (u < 0.12) return(numeric(0))
  if (u < 0.15) return(pick(list("a", c("0.5", "x"), list(0.5), TRUE, NA, 1:3, 0.5 + 0i,
                                 factor("a"))))
  k <- if (chance(0.9)) sample(1:6, 1) else sample(7:40, 1)
  x <- if (inside) runif(k) else rexp(k)
  x <- signif(x, 6)
  if (chance(0.5)) {
    j <- sample(k, sample(1:k, 1))
    x[j] <- sample(special_numbers, length(j), replace = TRUE)
  }
  if (chance(0.08) && k >= 2) x <- matrix(x[seq_len(2 * (k %/% 2))], 2)
  if (chance(0.05)) names(x) <- paste0("n", seq_along(x))
  x
}

draw_flag <- function() if (chance(0.9)) pick(list(TRUE, FALSE)) else pick(list(NA, "yes", c(TRUE, FALSE), 1, NULL))

draw_distribution_case <- function() {
  fn <- pick(c("dsimplex", "psimplex", "qsimplex", "rsimplex", "rinvgauss"))
  first <- switch(fn, dsimplex = "x", psimplex = "q", qsimplex = "p", "n")
  params <- if (fn == "rinvgauss") c("mean", "shape") else c("mu", "sigma2")
  args <- list()
  if (first == "n") {
    args$n <- if (chance(0.7)) sample(0:10, 1) else
      pick(list(-1, NA, Inf, 2.5, c(1, 2, 3), numeric(0), "3", 1e10, NULL, 0L))
  } else {
    args[first] <- list(draw_numbers(inside = TRUE))
  }
  args[params[1]] <- list(draw_numbers(inside = fn != "rinvgauss"))
  args[params[2]] <- list(draw_numbers(inside = FALSE))
  if (fn == "dsimplex" && chance(0.4)) args["log"] <- list(draw_flag())
  if (fn %in% c("psimplex", "qsimplex")) {
    if (chance(0.4)) args["lower.tail"] <- list(draw_flag())
    if (chance(0.4)) args["log.p"] <- list(draw_flag())
    if (isTRUE(args$log.p) && is.numeric(args[[first]])) args[[first]] <- log(args[[first]])
  }
  # Missing arguments, positional arguments, and misspelled ones.
  if (chance(0.05)) args <- args[-sample(length(args), 1)]
  if (chance(0.1)) names(args)[seq_len(min(length(args), sample(1:3, 1)))] <- ""
  if (chance(0.03)) args$sigma <- 1
  list(kind = "dist", frames = list(), fit = NULL, fn = fn, args = args)
}

draw_case <- function(seed, i) {
  # --selftest: calls 3, 5 and 7 crash the child, hang in R code and hang
  # outside it, so that the watching, resuming and reporting can be seen.
  if (nzchar(Sys.getenv("FUZZ_R_SELFTEST")) && i %in% c(3, 5, 7)) {
    return(list(kind = "selftest", frames = list(), fit = NULL,
                fn = switch(as.character(i), `3` = "tools::pskill", `5` = "Sys.sleep",
                            `7` = "system"),
                args = switch(as.character(i), `3` = list(code("Sys.getpid()"), code("11L")),
                              `5` = list(1e4), `7` = list("sleep 1000"))))
  }
  set.seed((seed * 100003 + i) %% .Machine$integer.max, kind = "Mersenne-Twister",
           normal.kind = "Inversion", sample.kind = "Rejection")
  kind <- sample(c("fit", "predict", "dist", "gof"), 1, prob = c(40, 25, 28, 7))
  switch(kind, fit = draw_fit_case(), predict = draw_predict_case(),
         dist = draw_distribution_case(), gof = draw_gof_case())
}

# ---- one call and its verdict ----------------------------------------------

# Error messages of R's internals that surface when a function lets a bad
# argument through to code that does not expect it.
internal_messages <- c(
  "NA/NaN/Inf in foreign function call", "subscript out of bounds",
  "missing value where TRUE/FALSE needed", "argument of length 0",
  "argument is of length zero", "non-conformable", "incorrect number of dimensions",
  "replacement has", "arguments imply differing number of rows",
  "non-numeric argument to", "invalid 'type'", "object of type 'closure'",
  "Lapack routine", "error in evaluating the argument", "infinite or missing values in 'x'",
  "the condition has length > 1", "invalid argument to unary operator",
  "undefined columns selected", "cannot be coerced to type", "dims [product",
  "attempt to select less than one element", "values must be length",
  "incorrect number of subscripts", "NAs are not allowed in subscripted assignments",
  "reached elapsed time limit")

# Words that name what was wrong: the arguments of the call, the variables
# of its data, and the parts of a model.
naming_words <- function(case) {
  words <- c(names(case$args), names(case$fit), unlist(lapply(case$frames, names)),
             "response", "formula", "design matrix", "submodel", "weights", "offset", "link",
             "observations", "newdata", "start", "control", "nboot", "'arg'")
  unique(words[nzchar(words)])
}

names_something <- function(msg, case) {
  escape <- function(w) gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", w)
  whole_word <- function(w) grepl(sprintf("(^|[^[:alnum:]_.])%s($|[^[:alnum:]_])", escape(w)), msg)
  any(vapply(naming_words(case), whole_word, TRUE)) ||
    grepl("['\"`\u2018]", msg)
}

normalise <- function(msg) {
  msg <- gsub("[0-9.eE+-]*[0-9]", "#", msg)
  substr(gsub("\\s+", " ", msg), 1, 70)
}

# Checks the shape and values of a result; NULL when fine, else the reason.
check_fit <- function(fit, env, case, deep = TRUE) {
  if (!inherits(fit, "simplex_reg")) return("result is not a simplex_reg object")
  # With at least as many mean coefficients as observations the mean can
  # fit every response exactly and the likelihood grows without bound as the
  # dispersion shrinks: there is no estimate to return.
  if (fit$nobs <= length(fit$coefficients$mean))
    return(sprintf("a fit returned for %d observation(s) and %d mean coefficient(s)",
                   fit$nobs, length(fit$coefficients$mean)))
  if (fit$nobs < fit$df)
    return(sprintf("a fit returned for fewer observations (%d) than coefficients (%d)",
                   fit$nobs, fit$df))
  why <- check_fit_values(fit, env, case, deep)
  if (!is.null(why) && !fit$converged) why <- paste("non-converged fit:", why)
  why
}

check_fit_values <- function(fit, env, case, deep) {
  th <- fit$par
  if (!length(th) || any(!is.finite(th))) return("non-finite coefficients")
  if (length(th) != length(fit$coefficients$mean) + length(fit$coefficients$dispersion))
    return("par and coefficients disagree in length")
  mu <- fit$fitted.values
  if (any(!is.finite(mu)) || any(mu <= 0 | mu >= 1)) return("fitted means not inside (0, 1)")
  if (any(!is.finite(fit$sigma2)) || any(fit$sigma2 <= 0)) return("fitted dispersions not positive")
  if (!is.finite(fit$loglik)) return("non-finite log-likelihood")
  if (fit$converged && any(!is.finite(fit$vcov))) return("converged fit with non-finite vcov")
  mf <- fit$model
  if (!is.null(mf) && length(mu) != nrow(mf)) return("fitted values and model frame differ in length")
  # The methods users reach for next must work on any fit that was returned.
  for (m in c("summary", "vcov", "residuals", "logLik", "print", "predict")) {
    r <- tryCatch({ utils::capture.output(v <- get(m)(fit)); v }, error = function(e) e)
    if (inherits(r, "error")) return(sprintf("%s() fails on the fit: %s", m, conditionMessage(r)))
  }
  if (!deep) return(NULL)
  # The mean as predicted on the fitted data agrees with the fitted values.
  if (is.null(case$args[["subset"]]) && identical(case$args[["na.action"]], NULL) &&
      !is.null(mf) && nrow(mf) == nrow(env$d)) {
    p <- tryCatch(suppressWarnings(predict(fit, newdata = env$d, type = "response")),
                  error = function(e) NULL)
    if (!is.null(p) && length(p) == length(mu) && max(abs(p - mu)) > 1e-8)
      return("predict(fit, newdata = <the fitted data>) differs from fitted(fit)")
  }
  # With na.exclude, residuals and predictions are padded to the data's rows.
  if (identical(unclass(case$args[["na.action"]]), "na.exclude") && is.null(case$args[["subset"]]) &&
      inherits(fit$na.action, "exclude")) {
    n_all <- nrow(env$d)
    for (m in c("residuals", "fitted", "predict")) {
      r <- get(m)(fit)
      if (length(r) != n_all)
        return(sprintf("with na.exclude %s() has %d values for %d rows", m, length(r), n_all))
    }
  }
  NULL
}

check_predict <- function(res, env, case) {
  a <- case$args
  type <- if (is.null(a[["type"]])) "response" else a[["type"]]
  n <- if (is.null(a[["newdata"]])) length(env$fit$fitted.values) else nrow(env$nd)
  if (!is.null(a[["na.action"]]) && !identical(unclass(a[["na.action"]]), "na.pass")) n <- NA
  if (is.null(a[["newdata"]]) && inherits(env$fit$na.action, "exclude")) n <- NA
  if (isTRUE(a[["se.fit"]])) {
    if (!is.list(res) || is.null(res$fit) || is.null(res$se.fit))
      return("se.fit = TRUE gives no standard errors")
    res <- res$fit
  }
  at <- if ("at" %in% names(a)) a[["at"]] else 0.5
  if (type %in% c("quantile", "density", "probability") && length(at) != 1L) {
    if (!is.matrix(res)) return(sprintf("type %s with %d values of 'at' gives no matrix", type, length(at)))
    if (ncol(res) != length(at)) return("one column per value of 'at' expected")
    rows <- nrow(res)
  } else {
    if (!is.null(dim(res)) || !is.numeric(res)) return("result is not a plain numeric vector")
    rows <- length(res)
  }
  if (!is.na(n) && rows != n) return(sprintf("%d predictions for %d rows", rows, n))
  v <- as.vector(res)
  bad <- switch(type,
    response = v < 0 | v > 1,         # 0 and 1 where a covariate is huge
    dispersion = v <= 0,
    variance = v < 0 | v >= 0.25,
    quantile = v < 0 | v > 1,
    probability = v < 0 | v > 1,
    density = v < 0,
    FALSE)
  if (any(bad, na.rm = TRUE)) return(sprintf("%s predictions out of range", type))
  # NA only where the new data or 'at' has missing values.
  if (anyNA(v) && !is.null(a[["newdata"]]) && !anyNA(env$nd) && !anyNA(at) &&
      !any(!is.finite(unlist(Filter(is.numeric, env$nd)))) &&
      all(at >= 0 & at <= 1))
    return("NA predictions from complete new data")
  # Without new data the predictions are the fitted ones.
  fitted_as <- list(response = env$fit$fitted.values, dispersion = env$fit$sigma2,
                    link = env$fit$linear.predictors$mean)[[type]]
  if (!is.null(fitted_as) && is.null(a[["newdata"]]) && length(v) == length(fitted_as) &&
      max(abs(v - fitted_as) / pmax(1, abs(fitted_as))) > 1e-8)
    return(sprintf("predict(type = \"%s\") differs from the fit's own values", type))
  # A misspelled argument must not vanish into '...'.
  known <- setdiff(names(formals(utils::getS3method("predict", "simplex_reg"))), "...")
  unknown <- setdiff(names(a)[nzchar(names(a))], known)
  if (length(unknown))
    return(sprintf("argument(s) %s silently ignored", paste(unknown, collapse = ", ")))
  NULL
}

check_distribution <- function(res, env, case) {
  a <- case$args
  fn <- case$fn
  main <- switch(fn, dsimplex = "x", psimplex = "q", qsimplex = "p", "n")
  params <- if (fn == "rinvgauss") c("mean", "shape") else c("mu", "sigma2")
  if (!all(c(main, params) %in% names(a))) return(NULL)  # an argument was left out
  if (!is.double(res)) return(paste("result of type", typeof(res)))
  if (startsWith(fn, "r")) {
    n_arg <- a[["n"]]
    want <- if (length(n_arg) != 1L) length(n_arg) else suppressWarnings(as.integer(n_arg))
    if (!identical(length(res), want)) return(sprintf("%d variates for n = %s", length(res), render(n_arg)))
    # 0 and 1 can come from underflow at extreme parameters.
    bad <- if (fn == "rsimplex") res < 0 | res > 1 else res < 0
    if (any(bad, na.rm = TRUE)) return("variates out of range")
    return(NULL)
  }
  a <- a[c(main, params, setdiff(names(a), c(main, params)))]
  lens <- lengths(a[1:3])
  want <- if (any(lens == 0L)) 0L else max(lens)
  if (length(res) != want) return(sprintf("length %d, expected %d", length(res), want))
  logged <- isTRUE(a[["log"]]) || isTRUE(a[["log.p"]])
  bad <- switch(fn,
    dsimplex = if (logged) res == Inf else res < 0,
    psimplex = if (logged) res > 0 else res < 0 | res > 1,
    qsimplex = res < 0 | res > 1)
  if (any(bad, na.rm = TRUE)) return("values out of range")
  # NA or NaN only where an argument has one or is outside the domain.
  vals <- lapply(a[1:3], function(v) rep_len(as.double(v), want))
  clean <- Reduce(`&`, lapply(vals, function(v) !is.na(v)))
  if (fn != "qsimplex" || !logged) {
    domain <- vals[[2]] > 0 & vals[[2]] < 1 & vals[[3]] > 0
    if (fn == "qsimplex") domain <- domain & vals[[1]] >= 0 & vals[[1]] <= 1
    if (any(is.na(res) & clean & domain)) return("NaN inside the domain")
  }
  NULL
}

check_gof <- function(res, env, case) {
  if (!inherits(res, "htest")) return("result is not an htest")
  if (length(res$statistic) != 1L || !is.finite(res$statistic)) return("statistic not finite")
  p <- res$p.value
  if (length(p) != 1L || (!is.na(p) && (p < 0 || p > 1))) return("p-value outside [0, 1]")
  if (is.na(p) && !isTRUE(res$nboot.failed == res$nboot && res$nboot > 0))
    return("NA p-value with refits that succeeded")
  NULL
}

checks <- list(fit = check_fit, predict = check_predict, dist = check_distribution,
               gof = check_gof, selftest = function(...) NULL)

# Runs a case in a fresh environment; returns list(class, detail).
run_case <- function(case, time_limit) {
  env <- new.env(parent = globalenv())
  src <- case_source(case)
  setup <- src[-length(src)]
  warnings <- character(0)
  collect <- function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  }
  for (line in setup) {
    r <- tryCatch(withCallingHandlers(eval(str2lang(line), env), warning = collect),
                  error = function(e) e)
    if (inherits(r, "error")) {
      # The fit a predict() or gof_test() case needs failed: judged as a fit.
      if (startsWith(line, "fit <-")) return(judge_error(r, case, "fit: "))
      return(list(class = "setup", detail = conditionMessage(r)))
    }
  }
  if (!is.null(env$fit) && inherits(env$fit, "simplex_reg")) {
    # Only the basics here: the fit cases check fits in depth.
    why <- check_fit(env$fit, env, list(args = case$fit, frames = case$frames), deep = FALSE)
    if (!is.null(why)) return(list(class = "bad", detail = paste("fit:", why)))
  }
  warnings <- character(0)
  setTimeLimit(elapsed = time_limit, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  res <- tryCatch(withCallingHandlers(list(value = eval(str2lang(src[length(src)]), env)),
                                      warning = collect),
                  error = function(e) list(error = e))
  setTimeLimit(elapsed = Inf)
  if (!is.null(res$error)) return(judge_error(res$error, case))
  why <- tryCatch(checks[[case$kind]](res$value, env, matched_case(case)),
                  error = function(e) paste("checking the result failed:", conditionMessage(e)))
  if (!is.null(why)) {
    if (length(warnings)) why <- paste0(why, " (warned: ", warnings[1], ")")
    return(list(class = "bad", detail = why))
  }
  list(class = "ok", detail = if (length(warnings)) paste("warned:", normalise(warnings[1])) else "")
}

# The case with its arguments named as the function sees them (positional
# and partially matched names resolved), for the checks.
matched_case <- function(case) {
  f <- switch(case$fn, predict = utils::getS3method("predict", "simplex_reg"),
              tryCatch(eval(str2lang(case$fn)), error = function(e) NULL))
  if (!is.function(f)) return(case)
  m <- tryCatch(match.call(f, as.call(c(list(as.name("f")), case$args))),
                error = function(e) NULL)
  if (is.null(m)) return(case)
  case$args <- as.list(m)[-1L]
  case$roles <- NULL
  case
}

judge_error <- function(e, case, prefix = "") {
  msg <- tryCatch(conditionMessage(e), error = function(err) NULL)
  if (!is.character(msg) || length(msg) != 1L)
    return(list(class = "suspicious", detail = paste0(prefix, "non-character condition message")))
  if (grepl("reached elapsed time limit", msg, fixed = TRUE))
    return(list(class = "timeout", detail = paste0(prefix, "time limit")))
  internal <- internal_messages[vapply(internal_messages, grepl, TRUE, x = msg, fixed = TRUE)]
  if (length(internal))
    return(list(class = "suspicious", detail = paste0(prefix, normalise(msg))))
  if (!names_something(msg, case))
    return(list(class = "suspicious", detail = paste0(prefix, "names nothing: ", normalise(msg))))
  list(class = "error", detail = paste0(prefix, normalise(msg)))
}

# ---- child side --------------------------------------------------------------

flatten <- function(s) gsub("[\t\n]", " ", s)

child_batch <- function(seed, from, to, out, time_limit) {
  suppressPackageStartupMessages(library(vornakelto))
  con <- file(out, "w")
  cat("pid\t", Sys.getpid(), "\n", sep = "", file = con)
  flush(con)
  for (i in from:to) {
    case <- draw_case(seed, i)
    cat("start\t", i, "\t", case$fn, "\n", sep = "", file = con)
    flush(con)
    v <- run_case(case, time_limit)
    cat("done\t", i, "\t", case$fn, "\t", v$class, "\t", flatten(v$detail), "\n", sep = "",
        file = con)
    flush(con)
  }
  close(con)
}

child_replay <- function(file, time_limit) {
  suppressPackageStartupMessages(library(vornakelto))
  v <- run_case(readRDS(file), time_limit)
  cat("verdict\t", v$class, "\t", flatten(v$detail), "\n", sep = "")
}

# ---- parent side -------------------------------------------------------------

rscript <- file.path(R.home("bin"), "Rscript")
this_file <- function() {
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  normalizePath(f[1])
}

# Starts a child in the background; its exit status lands in `status`.
start_child <- function(args, log, status) {
  cmd <- sprintf("%s --vanilla %s %s >%s 2>&1; echo $? >%s", shQuote(rscript),
                 shQuote(this_file()), paste(shQuote(args), collapse = " "),
                 shQuote(log), shQuote(status))
  system2("sh", c("-c", shQuote(cmd)), wait = FALSE)
}

read_lines <- function(f) if (file.exists(f)) readLines(f, warn = FALSE) else character(0)

# One call replayed in a child: list(class, detail), crashes and hangs included.
replay <- function(case, time_limit) {
  f <- tempfile(fileext = ".rds")
  saveRDS(case, f)
  out <- tempfile()
  status <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(this_file()), "--replay",
                                                shQuote(f), time_limit),
                                     stdout = out, stderr = out, timeout = time_limit + 10))
  lines <- read_lines(out)
  if (status == 124) return(list(class = "timeout", detail = "killed", output = lines))
  v <- grep("^verdict\t", lines, value = TRUE)
  if (status != 0 || !length(v)) return(list(class = "crash", detail = paste("exit status", status),
                                             output = lines))
  parts <- strsplit(v[length(v)], "\t", fixed = TRUE)[[1]]
  list(class = parts[2], detail = if (length(parts) > 2) parts[3] else "")
}

finding_key <- function(detail) substr(gsub("[0-9]+", "#", detail), 1, 50)

same_verdict <- function(a, b) {
  a$class == b$class && (a$class %in% c("crash", "timeout") ||
                           identical(finding_key(a$detail), finding_key(b$detail)))
}

# Smaller variants of a case: fewer rows and columns, fewer arguments,
# shorter vectors, fewer formula terms.
shrink_candidates <- function(case) {
  out <- list()
  add <- function(c) out[[length(out) + 1L]] <<- c
  for (nm in names(case$frames)) {
    d <- case$frames[[nm]]
    n <- nrow(d)
    with_rows <- function(rows) {
      c2 <- case
      c2$frames[[nm]] <- d[rows, , drop = FALSE]
      c2
    }
    if (n > 1) {
      add(with_rows(seq_len(n %/% 2)))
      add(with_rows(-seq_len(n %/% 2)))
      if (n <= 16) for (r in seq_len(n)) add(with_rows(-r))
    }
    for (col in names(d)) {
      c2 <- case
      c2$frames[[nm]][[col]] <- NULL
      add(c2)
    }
  }
  for (part in c("fit", "args")) {
    a <- case[[part]]
    for (k in rev(seq_along(a))) {
      if (k > 1 || part == "args" && case$kind == "dist") {
        c2 <- case
        c2[[part]] <- a[-k]
        add(c2)
      }
      v <- a[[k]]
      if (!inherits(v, "fuzz_code") && is.atomic(v) && length(v) > 1) {
        c2 <- case
        c2[[part]][[k]] <- v[seq_len(length(v) %/% 2)]
        add(c2)
        c2[[part]][[k]] <- v[1]
        add(c2)
      }
    }
    # Formula terms, one at a time.
    if (length(a) && inherits(a[[1]], "fuzz_code") && grepl("~", a[[1]])) {
      f <- unclass(a[[1]])
      sides <- strsplit(f, "~", fixed = TRUE)[[1]]
      parts <- trimws(strsplit(sides[2], "|", fixed = TRUE)[[1]])
      for (p in seq_along(parts)) {
        terms <- trimws(strsplit(parts[p], "+", fixed = TRUE)[[1]])
        if (length(terms) > 1) for (t in seq_along(terms)) {
          p2 <- parts
          p2[p] <- paste(terms[-t], collapse = " + ")
          c2 <- case
          c2[[part]][[1]] <- code(paste(trimws(sides[1]), "~", paste(p2, collapse = " | ")))
          add(c2)
        }
        if (p > 1) {
          c2 <- case
          c2[[part]][[1]] <- code(paste(trimws(sides[1]), "~", paste(parts[-p], collapse = " | ")))
          add(c2)
        }
      }
    }
  }
  out
}

case_size <- function(case) {
  nchar(paste(case_source(case), collapse = "\n"))
}

shrink <- function(case, verdict, time_limit, budget) {
  deadline <- Sys.time() + budget
  repeat {
    improved <- FALSE
    size <- case_size(case)
    for (cand in shrink_candidates(case)) {
      if (Sys.time() > deadline) return(list(case = case, verdict = verdict))
      if (case_size(cand) >= size) next
      v <- replay(cand, time_limit)
      if (same_verdict(v, verdict)) {
        case <- cand
        verdict <- v
        improved <- TRUE
        break
      }
    }
    if (!improved) return(list(case = case, verdict = verdict))
  }
}

# Parses a batch's progress file.
read_progress <- function(f) {
  lines <- read_lines(f)
  parts <- strsplit(lines, "\t", fixed = TRUE)
  kinds <- vapply(parts, `[`, "", 1)
  pid <- if (any(kinds == "pid")) as.integer(parts[[which(kinds == "pid")[1]]][2]) else NA
  done <- parts[kinds == "done"]
  df <- data.frame(i = as.integer(vapply(done, `[`, "", 2)),
                   fn = vapply(done, `[`, "", 3),
                   class = vapply(done, `[`, "", 4),
                   detail = vapply(done, function(p) if (length(p) > 4) p[5] else "", ""))
  started <- parts[kinds == "start"]
  last <- if (length(started)) started[[length(started)]] else NULL
  list(pid = pid, done = df,
       current = if (!is.null(last) && !(as.integer(last[2]) %in% df$i))
         list(i = as.integer(last[2]), fn = last[3]) else NULL)
}

parent <- function(calls, seed, batch, time_limit, jobs, outdir, shrink_budget) {
  dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
  work <- tempfile("fuzz-r")
  dir.create(work)
  results <- list()
  crash_reports <- list()
  next_from <- 1L
  running <- list()
  n_children <- 0L
  launch <- function(from, to = min(from + batch - 1L, calls)) {
    n_children <<- n_children + 1L
    tag <- sprintf("%s/child-%04d", work, n_children)
    b <- list(from = from, to = to, progress = paste0(tag, ".txt"), log = paste0(tag, ".log"),
              status = paste0(tag, ".status"), seen = -1L, since = Sys.time(), killed = FALSE)
    start_child(c("--child", seed, from, to, b$progress, time_limit), b$log, b$status)
    b
  }
  t0 <- Sys.time()
  repeat {
    while (length(running) < jobs && next_from <= calls) {
      b <- launch(next_from)
      next_from <- b$to + 1L
      running[[length(running) + 1L]] <- b
    }
    if (!length(running)) break
    Sys.sleep(0.2)
    keep <- list()
    for (b in running) {
      pr <- read_progress(b$progress)
      if (file.exists(b$status) && length(read_lines(b$status))) {
        status <- as.integer(read_lines(b$status)[1])
        results[[length(results) + 1L]] <- pr$done
        if (!is.null(pr$current) || (status != 0 && !b$killed)) {
          # The child died (or was killed) inside a call: record it and its
          # whole output, and carry on after it.
          at <- if (is.null(pr$current)) NA else pr$current$i
          class <- if (b$killed) "timeout" else "crash"
          log <- read_lines(b$log)
          if (!is.na(at)) {
            results[[length(results) + 1L]] <- data.frame(
              i = at, fn = pr$current$fn, class = class,
              detail = sprintf("child exit status %d", status))
            crash_reports[[as.character(at)]] <- log
            writeLines(c(sprintf("call %d (%s), child exit status %d", at, class, status), log),
                       file.path(outdir, sprintf("%s-call-%d.log", class, at)))
          }
          if (is.na(at)) {
            if (!nrow(pr$done)) stop("a child failed before its first call:\n",
                                     paste(log, collapse = "\n"), call. = FALSE)
            at <- max(pr$done$i)
          }
          if (at < b$to) keep[[length(keep) + 1L]] <- launch(at + 1L, b$to)
        }
        next
      }
      # Still running: watch the call in progress.
      cur <- if (is.null(pr$current)) -1L else pr$current$i
      if (cur != b$seen) {
        b$seen <- cur
        b$since <- Sys.time()
      } else if (!b$killed && cur > 0 && !is.na(pr$pid) &&
                 as.numeric(Sys.time() - b$since, units = "secs") > time_limit + 5) {
        tools::pskill(pr$pid, tools::SIGKILL)
        b$killed <- TRUE
      }
      keep[[length(keep) + 1L]] <- b
    }
    running <- keep
  }
  all <- do.call(rbind, results)
  all <- all[order(all$i), ]
  elapsed <- as.numeric(Sys.time() - t0, units = "secs")
  cat(sprintf("fuzz-r: seed %d, %d calls in %d child processes, %.0f s\n\n", seed, nrow(all),
              n_children, elapsed))
  classes <- c("ok", "error", "suspicious", "bad", "crash", "timeout", "setup")
  tab <- table(fn = all$fn, outcome = factor(all$class, levels = classes))
  print(tab[, colSums(tab) > 0 | colnames(tab) %in% c("ok", "error"), drop = FALSE])
  saveRDS(all, file.path(outdir, "results.rds"))

  cat("\nclean errors (most frequent messages):\n")
  err <- all[all$class == "error", ]
  print(utils::head(sort(table(paste(err$fn, err$detail, sep = ": ")), decreasing = TRUE), 15))

  failing <- all[all$class %in% c("suspicious", "bad", "crash", "timeout"), ]
  if (!nrow(failing)) {
    cat("\nno crash, no hang, no suspicious error, no result of the wrong shape\n")
    return(0L)
  }
  # One reproducer per distinct finding: class, function and the message's
  # head; the smallest of each after shrinking.
  key <- paste(failing$class, failing$fn, finding_key(failing$detail))
  groups <- split(failing, factor(key, levels = unique(key)))
  cat(sprintf("\n%d non-ok call(s) in %d group(s):\n", nrow(failing), length(groups)))
  print(sort(table(key), decreasing = TRUE))
  repro <- character(0)
  for (g in groups) {
    # The smallest of the first few calls of the group, then shrunk.
    cands <- lapply(utils::head(g$i, 5), function(i) draw_case(seed, i))
    sizes <- vapply(cands, case_size, 1)
    k <- which.min(sizes)
    case <- cands[[k]]
    verdict <- list(class = g$class[k], detail = g$detail[k])
    if (g$class[k] %in% c("crash", "timeout")) {
      v <- replay(case, time_limit)
      if (same_verdict(v, verdict)) verdict <- v
    }
    small <- shrink(case, verdict, time_limit, budget = shrink_budget)
    text <- c(sprintf("### %s in %s (%d call(s); e.g. call %d): %s", g$class[1], g$fn[1],
                      nrow(g), g$i[k], small$verdict$detail),
              "```r", "library(vornakelto)", case_source(small$case), "```")
    if (g$class[1] == "crash") {
      log <- crash_reports[[as.character(g$i[k])]]
      if (is.null(log)) log <- small$verdict$output
      text <- c(text, "Output of the child:", "```", log, "```")
    }
    cat("\n", paste(text, collapse = "\n"), "\n", sep = "")
    repro <- c(repro, text, "")
  }
  writeLines(repro, file.path(outdir, "reproductions.md"))
  cat(sprintf("\nreproductions written to %s\n", file.path(outdir, "reproductions.md")))
  1L
}

main <- function(argv) {
  if (length(argv) && argv[1] == "--child") {
    return(child_batch(as.integer(argv[2]), as.integer(argv[3]), as.integer(argv[4]), argv[5],
                       as.numeric(argv[6])))
  }
  if (length(argv) && argv[1] == "--replay") return(child_replay(argv[2], as.numeric(argv[3])))
  if (length(argv) && argv[1] == "--show") {
    # Prints the script of one call: --show SEED I
    return(writeLines(case_source(draw_case(as.integer(argv[2]), as.integer(argv[3])))))
  }
  opt <- list(calls = 2000, seed = 1, batch = 250, timeout = 30, jobs = 2, shrink = 20)
  for (name in names(opt)) {
    k <- match(paste0("--", name), argv)
    if (!is.na(k)) opt[[name]] <- as.numeric(argv[k + 1])
  }
  if ("--selftest" %in% argv) Sys.setenv(FUZZ_R_SELFTEST = "1")
  k <- match("--out", argv)
  outdir <- if (is.na(k)) file.path(tempdir(), "fuzz-r") else argv[k + 1]
  status <- parent(as.integer(opt$calls), as.integer(opt$seed), as.integer(opt$batch),
                   opt$timeout, min(2L, as.integer(opt$jobs)), outdir, opt$shrink)
  quit(status = status)
}

# Sourcing the file (to use its pieces) does not start a run.
if (sys.nframe() == 0L) main(commandArgs(trailingOnly = TRUE))
