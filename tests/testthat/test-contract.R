# The contract every model class keeps: each shared generic, with its main
# arguments, works (or stops with a message that says why) and gives a
# result of the same shape on every class, and each argument changes the
# result as it should. Classes are the rows of contract_classes
# (helper-contract.R); generics are the columns below. A new class is a new
# row, a new generic a new column.

nd <- contract_data[1:5, ]
nd_other <- contract_data[6:10, ]
wald_ratio <- qnorm(0.95) / qnorm(0.975)

contract_columns <- list(
  coef = function(f, row, lab) {
    cf <- coef(f)
    expect_true(is.numeric(cf) && is.null(dim(cf)), label = lab)
    expect_true(all(nzchar(names(cf))) && !anyDuplicated(names(cf)), label = lab)
    expect_identical(coef(f, model = "full"), cf, label = lab)
    # the parts, in order, make up the whole
    by_part <- lapply(row$parts, function(p) coef(f, model = p))
    expect_equal(unname(unlist(by_part)), unname(cf), label = lab)
    expect_true(all(lengths(by_part) > 0L), label = lab)
    expect_clear_error(coef(f, model = "bogus"), "bogus|should be one of", lab)
  },
  vcov = function(f, row, lab) {
    V <- vcov(f)
    cf <- coef(f)
    expect_identical(dimnames(V), list(names(cf), names(cf)), label = lab)
    expect_equal(V, t(V), label = lab)
    at <- 0L
    for (p in row$parts) {
      Vp <- vcov(f, model = p)
      k <- length(coef(f, model = p))
      expect_identical(dim(Vp), c(k, k), label = paste(lab, p))
      expect_identical(rownames(Vp), names(coef(f, model = p)), label = paste(lab, p))
      expect_equal(unname(Vp), unname(V[at + seq_len(k), at + seq_len(k)]),
                   label = paste(lab, p))
      at <- at + k
    }
  },
  confint = function(f, row, lab) {
    ci <- confint(f)
    expect_true(is.matrix(ci) && ncol(ci) == 2L, label = lab)
    expect_identical(rownames(ci), names(coef(f)), label = lab)
    expect_identical(colnames(ci), c("2.5 %", "97.5 %"), label = lab)
    # parm by position and by name; level changes the width as qnorm does
    nm <- names(coef(f))[2L]
    expect_identical(rownames(confint(f, parm = 2)), nm, label = lab)
    ci90 <- confint(f, parm = nm, level = 0.9)
    expect_identical(dim(ci90), c(1L, 2L), label = lab)
    expect_equal(unname(diff(ci90[1, ]) / diff(ci[nm, ])), wald_ratio, tolerance = 1e-8,
                 label = lab)
    for (p in row$parts) {
      cp <- confint(f, model = p)
      expect_identical(rownames(cp), names(coef(f, model = p)), label = paste(lab, p))
    }
  },
  terms = function(f, row, lab) {
    expect_s3_class(terms(f), "terms")
    for (p in row$parts) {
      tt <- terms(f, model = p)
      expect_s3_class(tt, "terms")
      if (!is.na(row$vars[[p]][1L]))
        expect_identical(rhs_vars(tt), row$vars[[p]], label = paste(lab, p))
    }
  },
  formula = function(f, row, lab) {
    fo <- formula(f)
    expect_true(inherits(fo, "formula"), label = lab)
    expect_identical(all.vars(fo[[2L]]), row$response, label = lab)
  },
  update = function(f, row, lab) {
    direct <- function(...) {
      call <- row$fit
      args <- list(...)
      for (a in names(args)) call[[a]] <- args[[a]]
      suppressWarnings(eval(call))
    }
    same <- function(a, b, what) expect_equal(coef(a), coef(b), tolerance = 1e-8,
                                              label = paste(lab, what))
    same(update(f), f, "no change")
    same(update(f, weights = w), direct(weights = quote(w)), "weights = w")
    # dropping an argument the call does not have changes nothing
    same(update(f, weights = NULL), f, "weights = NULL")
    moved <- eval(row$alt_data)
    same(do.call(update, c(list(f), moved)), do.call(direct, moved), "other rows")
    # a formula change, as an object and as step() gives it
    for (change in list(. ~ . - x, "~ . - x")) {
      smaller <- update(f, change)
      expect_false(any(grepl("^x$", names(coef(smaller, model = "mean")))), label = lab)
      expect_identical(names(coef(smaller, model = "dispersion")),
                       names(coef(f, model = "dispersion")), label = lab)
    }
    expect_true(is.call(update(f, weights = w, evaluate = FALSE)), label = lab)
  },
  nobs = function(f, row, lab) {
    expect_equal(nobs(f), nrow(contract_data), label = lab)
  },
  logLik = function(f, row, lab) {
    ll <- logLik(f)
    expect_s3_class(ll, "logLik")
    expect_equal(attr(ll, "nobs"), nobs(f), label = lab)
    expect_true(attr(ll, "df") > 0, label = lab)
  },
  AIC = function(f, row, lab) {
    ll <- logLik(f)
    df <- attr(ll, "df")
    expect_equal(AIC(f), -2 * as.numeric(ll) + 2 * df, tolerance = 1e-12, label = lab)
    expect_equal(AIC(f, k = 3), -2 * as.numeric(ll) + 3 * df, tolerance = 1e-12, label = lab)
    expect_equal(BIC(f), -2 * as.numeric(ll) + log(nobs(f)) * df, tolerance = 1e-12,
                 label = lab)
    small <- contract_fit(row$class, "small")
    both <- AIC(small, f)
    expect_identical(dim(both), c(2L, 2L), label = lab)
    expect_equal(both$AIC, c(AIC(small), AIC(f)), label = lab)
    if (!row$bc) return()
    # a bias-corrected estimate is not a maximum: AIC is that of the model's
    # maximum-likelihood fit
    bc <- contract_fit(row$class, "fit_bc")
    expect_equal(AIC(bc), AIC(f), tolerance = 1e-8, label = paste(lab, "BC"))
    expect_equal(BIC(bc), BIC(f), tolerance = 1e-8, label = paste(lab, "BC"))
  },
  print = function(f, row, lab) {
    out <- capture.output(res <- print(f))
    expect_identical(res, f, label = lab)
    expect_true(any(grepl(row$response, out)), label = lab)
  },
  summary = function(f, row, lab) {
    s <- summary(f)
    expect_true(length(capture.output(print(s))) > 3L, label = lab)
  },
  tidy = function(f, row, lab) {
    skip_if_not_installed("generics")
    td <- do.call(generics::tidy, c(list(f), row$tidy_args))
    expect_s3_class(td, "data.frame")
    expect_true(all(c("term", "estimate", "std.error", "statistic", "p.value", "component") %in%
                      names(td)), label = lab)
    for (p in row$parts) {
      cp <- coef(f, model = p)
      rows <- td[td$component == p & td$term %in% names(cp), ]
      expect_true(nrow(rows) > 0L, label = paste(lab, p))
      expect_equal(rows$estimate, unname(cp[rows$term]), tolerance = 1e-12,
                   label = paste(lab, p))
    }
  },
  glance = function(f, row, lab) {
    skip_if_not_installed("generics")
    g <- generics::glance(f)
    expect_identical(nrow(g), 1L, label = lab)
    expect_equal(c(g$logLik, g$AIC, g$BIC, g$nobs),
                 c(as.numeric(logLik(f)), AIC(f), BIC(f), nobs(f)), tolerance = 1e-12,
                 label = lab)
  },
  fitted = function(f, row, lab) {
    mu <- fitted(f)
    expect_identical(names(mu), rownames(contract_data), label = lab)
    expect_true(all(mu > 0 & mu < 1), label = lab)
  },
  residuals = function(f, row, lab) {
    y <- contract_data[[row$response]]
    res <- lapply(c(quantile = "quantile", pearson = "pearson", response = "response"),
                  function(type) residuals(f, type = type))
    for (r in res) expect_identical(names(r), rownames(contract_data), label = lab)
    expect_equal(unname(res$response), y - unname(fitted(f)), tolerance = 1e-12, label = lab)
    expect_false(isTRUE(all.equal(res$pearson, res$response)), label = lab)
    expect_clear_error(residuals(f, type = "bogus"), "bogus|should be one of", lab)
  },
  predict = function(f, row, lab) {
    p <- lapply(c(response = "response", link = "link", dispersion = "dispersion"),
                function(type) predict(f, newdata = nd, type = type))
    for (v in p) expect_identical(names(v), rownames(nd), label = lab)
    expect_true(all(p$response > 0 & p$response < 1), label = lab)
    expect_true(all(p$dispersion > 0), label = lab)
    expect_false(isTRUE(all.equal(p$response, p$link)), label = lab)
    other <- predict(f, newdata = nd_other)
    expect_identical(names(other), rownames(nd_other), label = lab)
    expect_false(isTRUE(all.equal(unname(other), unname(p$response))), label = lab)
    if (isTRUE(row$remote)) {
      expect_clear_error(predict(f), "newdata", lab)
    } else {
      expect_equal(p$response, fitted(f)[1:5], tolerance = 1e-10, label = lab)
    }
    expect_clear_error(predict(f, newdata = nd, type = "bogus"), "bogus|should be one of", lab)
  },
  simulate = function(f, row, lab) {
    s <- simulate(f, nsim = 2, seed = 1)
    expect_s3_class(s, "data.frame")
    expect_identical(dim(s), c(nrow(contract_data), 2L), label = lab)
    expect_true(all(s >= 0 & s <= 1), label = lab)
    expect_identical(simulate(f, nsim = 2, seed = 1), s, label = lab)
    expect_false(identical(simulate(f, nsim = 2, seed = 2), s), label = lab)
  },
  anova = function(f, row, lab) {
    small <- contract_fit(row$class, "small")
    lr <- function(tab) tab[[grep("^Chisq$", names(tab))]][2L]
    tab <- anova(small, f)
    expect_s3_class(tab, "anova")
    expect_identical(nrow(tab), 2L, label = lab)
    expect_equal(lr(tab), 2 * (as.numeric(logLik(f)) - as.numeric(logLik(small))),
                 tolerance = 1e-8, label = lab)
    expect_equal(lr(anova(f, small)), lr(tab), label = paste(lab, "either order"))
    if (row$bc) {
      # bias-corrected fits are compared by the maximised log-likelihoods
      # of their models, those of the maximum-likelihood fits
      tab_bc <- anova(contract_fit(row$class, "small_bc"), contract_fit(row$class, "fit_bc"))
      expect_equal(lr(tab_bc), lr(tab), tolerance = 1e-7, label = paste(lab, "BC"))
    }
    expect_clear_error(anova(small, f, foo = 1), "foo", lab)
  },
  model.frame = function(f, row, lab) {
    mf <- model.frame(f)
    expect_identical(nrow(mf), nrow(contract_data), label = lab)
    expect_true(all(c(row$response, "x", "z") %in% names(mf)), label = lab)
  },
  family = function(f, row, lab) {
    expect_identical(family(f)$family, "simplex", label = lab)
  },
  sigma = function(f, row, lab) {
    s <- sigma(f)
    expect_true(is.numeric(s) && length(s) == 1L && s > 0, label = lab)
  },
  deviance = function(f, row, lab) {
    dv <- deviance(f)
    expect_true(is.numeric(dv) && length(dv) == 1L && dv > 0, label = lab)
  })

for (class in names(contract_classes)) {
  row <- c(contract_classes[[class]], class = class)
  for (generic in names(contract_columns)) {
    test_that(sprintf("%s() on %s", generic, class), {
      if (isTRUE(row$remote)) skip_if(is.null(contract_con), "no RSQLite")
      f <- contract_fit(class)
      lab <- paste(generic, class)
      if (!is.null(row$refuses[[generic]])) {
        expect_clear_error(do.call(generic, list(f)), row$refuses[[generic]], lab)
      } else {
        contract_columns[[generic]](f, row, lab)
      }
    })
  }
}

# An argument a method does not take is refused with a message naming it,
# rather than ignored.
unknown_argument_calls <- list(
  coef = function(f) coef(f, foo = 1), vcov = function(f) vcov(f, foo = 1),
  confint = function(f) confint(f, foo = 1), terms = function(f) terms(f, foo = 1),
  formula = function(f) formula(f, foo = 1), update = function(f) update(f, foo = 1),
  nobs = function(f) nobs(f, foo = 1), logLik = function(f) logLik(f, foo = 1),
  AIC = function(f) AIC(f, foo = 1), BIC = function(f) BIC(f, foo = 1),
  print = function(f) capture.output(print(f, foo = 1)),
  summary = function(f) summary(f, foo = 1),
  tidy = function(f) generics::tidy(f, foo = 1), glance = function(f) generics::glance(f, foo = 1),
  fitted = function(f) fitted(f, foo = 1), residuals = function(f) residuals(f, foo = 1),
  predict = function(f) predict(f, newdata = nd, foo = 1),
  simulate = function(f) simulate(f, seed = 1, foo = 1),
  model.frame = function(f) model.frame(f, foo = 1), family = function(f) family(f, foo = 1),
  sigma = function(f) sigma(f, foo = 1), deviance = function(f) deviance(f, foo = 1))

for (class in names(contract_classes)) {
  row <- contract_classes[[class]]
  test_that(sprintf("generics on %s refuse an argument they do not take", class), {
    if (isTRUE(row$remote)) skip_if(is.null(contract_con), "no RSQLite")
    skip_if_not_installed("generics")
    f <- contract_fit(class)
    for (generic in setdiff(names(unknown_argument_calls), names(row$refuses)))
      expect_clear_error(unknown_argument_calls[[generic]](f), "foo",
                         paste(generic, class, "foo = 1"))
  })
}

test_that("every front end takes a single response term", {
  two_responses <- list(
    simplex_reg = quote(simplex_reg(y + x ~ z, data = contract_data)),
    simplex_smooth = quote(simplex_reg(y + x ~ s(z, k = 5), data = contract_data)),
    simplex_mixed = quote(simplex_mixed(y + x ~ z + (1 | id), data = contract_data)),
    simplex_inflated = quote(simplex_reg(yi + x ~ z, data = contract_data, inflation = ~ 1)),
    simplex_inflated_mixed = quote(simplex_mixed(yi + x ~ z + (1 | id), data = contract_data,
                                                 inflation = ~ 1)))
  if (!is.null(contract_con))
    two_responses$simplex_reg_remote <- quote(simplex_reg(y + x ~ z, data = contract_con,
                                                          table = "obs", trace = FALSE))
  for (class in names(two_responses))
    expect_clear_error(eval(two_responses[[class]]), "the response must be a single term", class)
})
