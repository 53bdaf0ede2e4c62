# The methods every fit shares: coef(), vcov(), confint(), terms(),
# formula(), update(), nobs(), logLik(), AIC(), BIC(), tidy() and glance(),
# checked on one small fit of each class against computations done here.

model_method_data <- function() {
  set.seed(41)
  n <- 120
  d <- data.frame(x = runif(n), z = runif(n), g = gl(12, 10))
  d$y <- rsimplex(n, plogis(-0.3 + d$x + rnorm(12, sd = 0.4)[d$g]), exp(0.2 - d$z))
  d$w <- rep(c(1, 2, 3), length.out = n)
  di <- d
  di$y[1:10] <- 0
  di$y[11:15] <- 1
  list(plain = d, inflated = di)
}

model_method_fits <- local({
  cache <- NULL
  function() {
    if (!is.null(cache)) return(cache)
    data <- model_method_data()
    d <- data$plain
    di <- data$inflated
    set.seed(24)
    dr <- data.frame(x = runif(300), z = rnorm(300))
    dr$y <- rsimplex(300, plogis(-0.5 + dr$x), exp(0.3 + 0.2 * dr$z))
    con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    DBI::dbWriteTable(con, "obs", dr)
    cache <<- list(
      plain = simplex_reg(y ~ x | z, data = d),
      smooth = simplex_reg(y ~ s(x, k = 5) | z, data = d),
      mixed = simplex_mixed(y ~ x + (1 | g) | z, data = d),
      inflated = simplex_reg(y ~ x | z, data = di, inflation = ~ x | 1),
      inflated_mixed = simplex_mixed(y ~ x + (1 | g) | z, data = di, inflation = ~ x | 1),
      remote = simplex_reg(y ~ x | z, data = con, table = "obs", trace = FALSE)
    )
    cache
  }
})

# Variables of each part's terms, as the fixtures were written.
model_method_variables <- list(
  plain = list(mean = "x", dispersion = "z"),
  smooth = list(dispersion = "z"),
  mixed = list(mean = "x", dispersion = "z"),
  inflated = list(mean = "x", dispersion = "z", zoi = "x", coi = character(0)),
  inflated_mixed = list(mean = "x", dispersion = "z", zoi = "x", coi = character(0)),
  remote = list(mean = "x", dispersion = "z")
)

test_that("model_parts() lays the coefficient blocks end to end, with links and formulas", {
  fits <- model_method_fits()
  for (cls in names(fits)) {
    fit <- fits[[cls]]
    parts <- model_parts(fit)
    # every front end stamps the table, and it is the one the fields give
    expect_identical(fit$parts, parts, info = cls)
    fit_unstamped <- fit
    fit_unstamped$parts <- NULL
    expect_identical(model_parts(fit_unstamped), parts, info = cls)
    expected <- if (grepl("inflated", cls)) c("mean", "dispersion", "zoi", "coi") else
      c("mean", "dispersion")
    expect_identical(parts$part, expected, info = cls)
    expect_named(parts, c("part", "first", "last", "link", "formula", "label"))
    sizes <- lengths(fit$coefficients[expected])
    expect_equal(parts$last - parts$first + 1L, unname(sizes), info = cls)
    expect_identical(parts$first[-1L], parts$last[-nrow(parts)] + 1L, info = cls)
    expect_identical(parts$link[1:2], c("logit", "log"), info = cls)
    expect_identical(parts$formula[2L], "~z", info = cls)
    # a fit that carries its table is read, not derived again
    fit$parts <- parts[1L, ]
    expect_identical(model_parts(fit), parts[1L, ])
  }
  expect_identical(model_parts(fits$mixed)$formula[1L], "~x + (1 | g)")
  expect_identical(model_parts(fits$inflated)$formula[3:4], c("~x", "~1"))
})

test_that("coef(), vcov() and confint() agree part by part with the full vector", {
  fits <- model_method_fits()
  for (cls in names(fits)) {
    fit <- fits[[cls]]
    full <- coef(fit)
    V <- vcov(fit)
    expect_identical(dim(V), c(length(full), length(full)), info = cls)
    parts <- model_parts(fit)
    for (i in seq_len(nrow(parts))) {
      part <- parts$part[i]
      idx <- seq.int(parts$first[i], length.out = parts$last[i] - parts$first[i] + 1L)
      b <- coef(fit, model = part)
      info <- paste(cls, part)
      expect_equal(unname(b), unname(full[idx]), info = info)
      expect_identical(names(b), names(fit$coefficients[[part]]), info = info)
      Vp <- vcov(fit, model = part)
      expect_equal(unname(Vp), unname(V[idx, idx, drop = FALSE]), info = info)
      expect_identical(dimnames(Vp), list(names(b), names(b)), info = info)
      if (!length(b)) next
      # Wald limits written out
      for (level in c(0.9, 0.99)) {
        ci <- confint(fit, model = part, level = level)
        half <- qnorm(1 - (1 - level) / 2) * sqrt(diag(Vp))
        expect_equal(unname(ci[, 1L]), unname(b - half), tolerance = 1e-12, info = info)
        expect_equal(unname(ci[, 2L]), unname(b + half), tolerance = 1e-12, info = info)
        expect_identical(rownames(ci), names(b), info = info)
      }
      expect_identical(rownames(confint(fit, parm = 1L, model = part)), names(b)[1L])
    }
    # the full vector names every part after the mean with its prefix
    prefixed <- unlist(lapply(parts$part[-1L], function(p)
      if (length(fit$coefficients[[p]])) paste0("(", p, ")_", names(fit$coefficients[[p]]))))
    expect_identical(names(full), c(names(fit$coefficients$mean), prefixed), info = cls)
    ci <- confint(fit, parm = c(2L, length(full)))
    expect_identical(rownames(ci), names(full)[c(2L, length(full))], info = cls)
  }
})

test_that("terms(model =) gives each part's terms in every class", {
  fits <- model_method_fits()
  for (cls in names(fits)) {
    for (part in names(model_method_variables[[cls]])) {
      tt <- terms(fits[[cls]], model = part)
      expect_s3_class(tt, "terms")
      expect_identical(all.vars(stats::delete.response(tt)),
                       model_method_variables[[cls]][[part]], info = paste(cls, part))
    }
    expect_identical(all.vars(stats::delete.response(terms(fits[[cls]]))),
                     all.vars(stats::delete.response(terms(fits[[cls]], model = "mean"))))
    expect_true(all(c("x", "z") %in% all.vars(terms(fits[[cls]], model = "full"))), info = cls)
    expect_error(terms(fits[[cls]], model = "zz"), "should be one of")
  }
})

test_that("logLik(), nobs(), AIC() and BIC() hold together, at the maximum for BC fits", {
  fits <- model_method_fits()
  variance_parameters <- list(mixed = function(f) f$theta,
                              inflated_mixed = function(f) f$varpar)
  for (cls in names(fits)) {
    fit <- fits[[cls]]
    ll <- logLik(fit)
    n <- if (cls == "remote") 300 else 120
    expect_equal(nobs(fit), n, info = cls)
    expect_equal(attr(ll, "nobs"), n, info = cls)
    varpar <- variance_parameters[[cls]]
    df <- if (cls == "smooth") sum(unlist(fit$parametric)) + sum(fit$smooth_edf) else
      length(coef(fit)) + if (is.null(varpar)) 0L else length(varpar(fit))
    expect_equal(attr(ll, "df"), df, tolerance = 1e-8, info = cls)
    expect_equal(AIC(fit), -2 * as.numeric(ll) + 2 * df, tolerance = 1e-8, info = cls)
    expect_equal(BIC(fit), -2 * as.numeric(ll) + log(n) * df, tolerance = 1e-8, info = cls)
    expect_equal(unname(extractAIC(fit, k = 3)), c(df, -2 * as.numeric(ll) + 3 * df),
                 tolerance = 1e-8, info = cls)
    g <- as.data.frame(generics::glance(fit))
    expect_equal(c(g$AIC, g$BIC), c(AIC(fit), BIC(fit)), info = cls)
  }
  two <- AIC(fits$plain, fits$mixed)
  expect_identical(dim(two), c(2L, 2L))
  expect_equal(two$AIC, c(AIC(fits$plain), AIC(fits$mixed)))
})

test_that("AIC() of bias-corrected fits uses the log-likelihood of the maximum", {
  data <- model_method_data()
  cases <- list(plain = list(data = data$plain, inflation = NULL),
                inflated = list(data = data$inflated, inflation = ~ x | 1))
  for (cls in names(cases)) {
    args <- list(y ~ x | z, data = cases[[cls]]$data, inflation = cases[[cls]]$inflation)
    ml <- do.call(simplex_reg, args)
    bc <- do.call(simplex_reg, c(args, type = "BC"))
    df <- length(coef(ml))
    expect_false(isTRUE(all.equal(as.numeric(logLik(bc)), as.numeric(logLik(ml)))))
    expect_equal(AIC(bc), -2 * as.numeric(logLik(ml)) + 2 * df, tolerance = 1e-8, info = cls)
    expect_equal(BIC(bc), -2 * as.numeric(logLik(ml)) + log(nobs(ml)) * df,
                 tolerance = 1e-8, info = cls)
    expect_equal(generics::glance(bc)$AIC, AIC(bc), info = cls)
    expect_equal(summary(bc)$aic, AIC(bc), info = cls)
  }
})

test_that("update() merges changed arguments into the call in every class", {
  fits <- model_method_fits()
  data <- model_method_data()
  for (cls in names(fits)) {
    fit <- fits[[cls]]
    cl <- update(fit, weights = w, evaluate = FALSE)
    expect_identical(cl$weights, quote(w), info = cls)
    expect_identical(cl$data, fit$call$data, info = cls)
    smaller <- update(fit, . ~ . | 1, evaluate = FALSE)
    expect_identical(all.vars(stats::formula(Formula::as.Formula(smaller$formula),
                                             lhs = 0L, rhs = 2L)), character(0), info = cls)
    # stats::step() writes the change as a string
    expect_identical(update(fit, "~ . | 1", evaluate = FALSE), smaller, info = cls)
  }
  # doubling every weight doubles the log-likelihood and keeps the estimates
  d <- data$inflated
  d$w2 <- 2
  fit <- simplex_reg(y ~ x | z, data = d, inflation = ~ x | 1)
  twice <- update(fit, weights = w2)
  expect_equal(coef(twice), coef(fit), tolerance = 1e-6)
  expect_equal(as.numeric(logLik(twice)), 2 * as.numeric(logLik(fit)), tolerance = 1e-6)
  expect_identical(twice$call$weights, quote(w2))
  expect_identical(update(twice, weights = NULL, evaluate = FALSE)$weights, NULL)
})

test_that("formula() gives the model formula", {
  fits <- model_method_fits()
  written <- c(plain = "y ~ x | z", smooth = "y ~ s(x, k = 5) | z",
               mixed = "y ~ x + (1 | g) | z", inflated = "y ~ x | z",
               inflated_mixed = "y ~ x + (1 | g) | z", remote = "y ~ x | z")
  for (cls in names(fits))
    expect_identical(paste(deparse(stats::formula(formula(fits[[cls]]))), collapse = " "),
                     written[[cls]], info = cls)
})

test_that("tidy() has one row per parametric coefficient, part by part", {
  fits <- model_method_fits()
  for (cls in names(fits)) {
    fit <- fits[[cls]]
    td <- as.data.frame(if (cls == "smooth") generics::tidy(fit, parametric = TRUE) else
      if (grepl("mixed", cls)) generics::tidy(fit, effects = "fixed", conf.int = TRUE) else
        generics::tidy(fit, conf.int = TRUE))
    parts <- model_parts(fit)$part
    for (part in parts) {
      rows <- td[td$component == part, ]
      b <- coef(fit, model = part)
      if (cls == "smooth") b <- b[seq_len(fit$parametric[[part]])]
      info <- paste(cls, part)
      expect_identical(rows$term, names(b), info = info)
      expect_equal(rows$estimate, unname(b), info = info)
      expect_equal(rows$std.error, unname(sqrt(diag(vcov(fit, model = part)))[seq_along(b)]),
                   info = info)
      if (!is.null(rows$conf.low) && length(b))
        expect_equal(rows$conf.low, unname(confint(fit, model = part)[, 1L]), info = info)
    }
    expect_identical(nrow(td), sum(td$component %in% parts), info = cls)
  }
  # the random-effect rows of the mixed classes come with the fixed ones
  expect_identical(unique(generics::tidy(fits$mixed)$effect), c("fixed", "ran_pars"))
  expect_true("ran_pars" %in% generics::tidy(fits$inflated_mixed)$effect)
  expect_equal(generics::tidy(fits$plain, exponentiate = TRUE)$estimate[1:2],
               exp(unname(coef(fits$plain, model = "mean"))))
})

test_that("every shared method refuses an argument it does not use", {
  fits <- model_method_fits()
  calls <- list(coef = function(f) coef(f, foo = 1), vcov = function(f) vcov(f, foo = 1),
                confint = function(f) confint(f, foo = 1),
                terms = function(f) terms(f, foo = 1), formula = function(f) formula(f, foo = 1),
                nobs = function(f) nobs(f, foo = 1), logLik = function(f) logLik(f, foo = 1),
                tidy = function(f) generics::tidy(f, foo = 1),
                glance = function(f) generics::glance(f, foo = 1))
  for (cls in names(fits)) {
    for (what in names(calls)) {
      expect_error(calls[[what]](fits[[cls]]),
                   sprintf("unknown argument to %s\\(\\): 'foo'", what), info = paste(cls, what))
    }
  }
  expect_error(vcov(fits$mixed, theta = TRUE, bar = 2, baz = 3),
               "unknown arguments to vcov\\(\\): 'bar', 'baz'")
  expect_error(coef(fits$plain, "mean", TRUE, 3), "unknown argument to coef\\(\\): '<unnamed>'")
  expect_error(vcov(fits$smooth, freq = TRUE, foo = 1), "'foo'")
})

test_that("aliased columns are NA in coef() and absent from the parts and vcov()", {
  d <- model_method_data()$plain
  d$x2 <- 2 * d$x
  fit <- simplex_reg(y ~ x + x2 | z, data = d, singular.ok = TRUE)
  parts <- model_parts(fit)
  expect_identical(parts$last, c(2L, 4L))
  expect_identical(names(coef(fit)), c("(Intercept)", "x", "x2", "(dispersion)_(Intercept)",
                                       "(dispersion)_z"))
  expect_identical(unname(is.na(coef(fit))), c(FALSE, FALSE, TRUE, FALSE, FALSE))
  expect_identical(names(coef(fit, complete = FALSE)), rownames(vcov(fit)))
  expect_identical(rownames(confint(fit, model = "mean")), c("(Intercept)", "x"))
  expect_equal(unname(coef(fit, model = "mean")[1:2]),
               unname(coef(simplex_reg(y ~ x | z, data = d))[1:2]), tolerance = 1e-8)
})

test_that("fitted values are named by row and line up with residuals and predict()", {
  fits <- model_method_fits()
  data <- model_method_data()
  for (cls in setdiff(names(fits), "remote")) {
    f <- fits[[cls]]
    d <- if (grepl("inflated", cls)) data$inflated else data$plain
    mu <- fitted(f)
    expect_identical(names(mu), rownames(d), info = cls)
    expect_identical(names(f$fitted.values), rownames(d), info = cls)
    expect_null(attributes(unname(f$fitted.values)), info = cls)
    expect_equal(residuals(f, type = "response"), d$y - mu, tolerance = 1e-12, info = cls)
    expect_identical(names(predict(f)), rownames(d), info = cls)
  }
  # rows dropped by na.exclude come back as NA under their own names
  d <- data$plain
  d$x[c(4, 30)] <- NA
  f <- simplex_mixed(y ~ x + (1 | g), data = d, na.action = na.exclude)
  mu <- fitted(f)
  expect_identical(names(mu), rownames(d))
  expect_identical(which(is.na(mu)), c(`4` = 4L, `30` = 30L))
  expect_identical(names(residuals(f)), rownames(d))
})

test_that("print() shows each part's parametric coefficients under its own heading", {
  fits <- model_method_fits()
  for (cls in names(fits)) {
    f <- fits[[cls]]
    out <- capture.output(print(f))
    parts <- model_parts(f)
    pos <- 0L
    # the blocks come in the parts' order, each right under a heading with
    # the part's link; smooth terms' basis coefficients are not listed
    for (i in seq_len(nrow(parts))) {
      nm <- names(coef(f, model = parts$part[i]))
      nm <- nm[!grepl("^s\\(", nm)]
      if (!length(nm)) next
      at <- grep(paste0("^\\s*", paste(sprintf("\\Q%s\\E", nm), collapse = "\\s+"), "\\s*$"),
                 out, perl = TRUE)
      at <- at[at > pos][1L]
      expect_false(is.na(at), label = paste(cls, parts$part[i]))
      expect_match(out[at - 1L], sprintf("(%s link):", parts$link[i]), fixed = TRUE,
                   label = paste(cls, parts$part[i]))
      pos <- at
    }
  }
  expect_error(AIC(fits$plain, 3), "AIC\\(\\): '3' is not a fitted model")
  expect_error(BIC(fits$plain, fits$smooth, k = 3, foo = "a"),
               "BIC\\(\\): 'k', 'foo' are not fitted models")
})
