# The front end every kind of model shares: the same formula checks, the
# same words for a response out of range, and the same rows, weights and
# offsets, whichever class is fitted.

frontend_data <- local({
  set.seed(7)
  n <- 60
  d <- data.frame(x = runif(n), z = runif(n), id = factor(rep(1:12, each = 5)),
                  w = rep(1:3, 20), o = rnorm(n, sd = 0.2))
  d$y <- rsimplex(n, plogis(-0.4 + d$x + rnorm(12, sd = 0.4)[d$id]), exp(0.5 - d$z))
  d
})
# with exact 0s and 1s, for the inflated classes
frontend_boundary_data <- within(frontend_data, y[c(2, 9, 14, 23, 31, 40, 47, 55)] <- c(0, 1))

# Each class: its data, the right-hand side of its formula, the function
# that fits it and its own arguments.
frontend_classes <- list(
  plain = list(data = frontend_data, rhs = "x | z", boundary = FALSE, fun = "simplex_reg"),
  # replicated rows move a smooth's basis and its centring constraint:
  # weights are not replicates there
  smooth = list(data = frontend_data, rhs = "x + s(z, k = 4)", boundary = FALSE,
                fun = "simplex_reg", replicates = FALSE),
  mixed = list(data = frontend_data, rhs = "x + (1 | id)", boundary = FALSE,
               fun = "simplex_mixed", args = list(nAGQ = 1)),
  inflated = list(data = frontend_boundary_data, rhs = "x | z", boundary = TRUE,
                  fun = "simplex_reg", args = list(inflation = ~ 1)),
  inflated_mixed = list(data = frontend_boundary_data, rhs = "x + (1 | id)", boundary = TRUE,
                        fun = "simplex_mixed", args = list(inflation = ~ 1, nAGQ = 1)),
  database = list(data = frontend_data, rhs = "x | z", boundary = FALSE, fun = "simplex_reg",
                  remote = TRUE, args = list(table = "obs", trace = FALSE))
)

frontend_formula <- function(case, lhs = "y", rhs = case$rhs) {
  stats::as.formula(paste(lhs, "~", rhs), env = globalenv())
}

# The class's fit as a user's call makes it: further arguments such as
# subset = z > 0.2 are given unevaluated; a database class reads the data
# from an in-memory table.
frontend_fit <- function(case, data = case$data, ..., formula = frontend_formula(case)) {
  if (isTRUE(case$remote)) skip_if_not_installed("RSQLite")
  where <- new.env(parent = globalenv())
  if (isTRUE(case$remote)) {
    where$data <- remote_db(data)
    on.exit(DBI::dbDisconnect(where$data))
  } else {
    where$data <- data
  }
  call <- as.call(c(as.name(case$fun), list(formula, data = quote(data)), case$args,
                    as.list(substitute(list(...)))[-1L]))
  suppressWarnings(eval(call, where))
}

test_that("every class refuses a response of several terms and one outside its range alike", {
  for (name in names(frontend_classes)) {
    case <- frontend_classes[[name]]
    expect_error(frontend_fit(case, formula = frontend_formula(case, "y + x")),
                 "the response must be a single term, not 'y \\+ x'; write I\\(y \\+ x\\)",
                 label = name)
    bad <- case$data
    bad$y[c(3, 8)] <- c(1.2, -0.5)
    where <- if (isTRUE(case$remote)) "" else c(" \\(row 3\\)", " \\(row 8\\)")
    expect_error(frontend_fit(case, bad),
                 sprintf("^2 response values are outside the %s: 1\\.2%s, -0\\.5%s$",
                         if (case$boundary) "closed interval \\[0, 1\\]" else
                           "open interval \\(0, 1\\)", where[1L], where[length(where)]),
                 label = name)
    if (!case$boundary && !isTRUE(case$remote)) {
      bad <- case$data
      bad$y[5] <- 1
      expect_error(frontend_fit(case, bad),
                   paste0("^1 response value is outside the open interval \\(0, 1\\): 1 ",
                          "\\(row 5\\); exact 0s and 1s are modelled with inflation = ~ 1"),
                   label = name)
    }
    expect_error(frontend_fit(case, formula = frontend_formula(case, rhs = paste(case$rhs,
                                                                                 "+ nowhere"))),
                 "nowhere", label = name)
  }
})

test_that("random-effect terms and smooth terms are refused where a class cannot fit them", {
  d <- frontend_data
  expect_error(simplex_reg(y ~ x + (1 | id), data = d),
               "random-effect terms such as \\(1 \\| id\\) are fitted by simplex_mixed\\(\\)")
  expect_error(simplex_reg(y ~ x, data = frontend_boundary_data, inflation = ~ (1 | id)),
               "random-effect terms such as \\(1 \\| id\\) are fitted by simplex_mixed\\(\\)")
  expect_error(simplex_mixed(y ~ s(x) + (1 | id), data = d),
               "simplex_mixed\\(\\) is not available for models with smooth terms \\(s\\(x\\)\\)")
  expect_error(simplex_mixed(y ~ x + (1 | id), data = frontend_boundary_data,
                             inflation = ~ s(z)),
               "simplex_mixed\\(\\) is not available for models with smooth terms \\(s\\(z\\)\\)")
})

test_that("every class keeps the same rows for a subset and for missing values", {
  d <- frontend_data
  d$x[c(4, 10, 33)] <- NA
  kept <- which(!is.na(d$x) & d$z > 0.2)
  for (name in names(frontend_classes)) {
    case <- frontend_classes[[name]]
    data <- d
    data$y <- case$data$y
    if (isTRUE(case$remote)) {
      # over a database: no subset, and missing values are left out
      fit <- frontend_fit(case, data)
      expect_identical(fit$nobs, sum(!is.na(d$x)), label = name)
      next
    }
    fit <- frontend_fit(case, data, subset = z > 0.2, na.action = na.exclude)
    expect_identical(names(fit$na.action), c("4", "10", "33"), label = name)
    expect_s3_class(fit$na.action, "exclude")
    expect_identical(rownames(fit$model), as.character(kept), label = name)
    # na.exclude pads the residuals of every kept row back to the subset's rows
    expect_identical(unname(which(is.na(stats::residuals(fit)))),
                     match(c(4L, 10L, 33L), which(d$z > 0.2)), label = name)
  }
})

test_that("every class weighs rows as replicates and adds the offset to the mean", {
  for (name in names(frontend_classes)) {
    case <- frontend_classes[[name]]
    d <- case$data
    if (!isFALSE(case$replicates)) {
      weighted <- frontend_fit(case, d, weights = w)
      replicated <- frontend_fit(case, d[rep(seq_len(nrow(d)), d$w), ])
      expect_equal(weighted$coefficients$mean, replicated$coefficients$mean, tolerance = 1e-5,
                   label = name)
      expect_equal(weighted$loglik, replicated$loglik, tolerance = 1e-6, label = name)
    }
    # an offset c * x moves the coefficient of x by -c and nothing else
    d$shift <- 0.7 * d$x
    plain <- frontend_fit(case, d)
    shifted <- frontend_fit(case, d, offset = shift)
    expect_equal(shifted$coefficients$mean[["x"]], plain$coefficients$mean[["x"]] - 0.7,
                 tolerance = 1e-5, label = name)
    expect_equal(shifted$loglik, plain$loglik, tolerance = 1e-6, label = name)
  }
})

test_that("every class stamps its fit alike and ends its class in simplex_model", {
  expected <- list(plain = "simplex_reg", smooth = c("simplex_smooth", "simplex_reg"),
                   mixed = "simplex_mixed", inflated = "simplex_inflated",
                   inflated_mixed = "simplex_inflated_mixed",
                   database = c("simplex_reg_remote", "simplex_reg"))
  for (name in names(frontend_classes)) {
    case <- frontend_classes[[name]]
    fit <- frontend_fit(case)
    expect_identical(class(fit), c(expected[[name]], "simplex_model"), label = name)
    expect_identical(fit$call[[1L]], if (grepl("mixed", name)) quote(simplex_mixed) else
      quote(simplex_reg), label = name)
    expect_true(all(c("mean", "dispersion", "full") %in% names(fit$terms)), label = name)
    expect_true(all(c("mean", "dispersion") %in% names(fit$levels)), label = name)
  }
})
