# Terms whose values depend on the whole table (factor levels, scale() and
# poly() bases), gathered over all chunks so that every chunk builds the
# same design columns.

# Levels of every factor or character variable over the whole table: a
# factor's levels in their order, those of characters sorted, as factor()
# sorts them; levels absent from the rows used are dropped, as
# model.frame(drop.unused.levels = TRUE) drops them.
remote_levels <- function(levels, xlev = NULL) {
  out <- lapply(stats::setNames(names(levels), names(levels)), function(nm) {
    l <- levels[[nm]]
    given <- xlev[[nm]]
    if (!is.null(given)) {
      unknown <- setdiff(l$present, given)
      if (length(unknown))
        stop(sprintf("'%s' has values that xlev$%s does not list: %s", nm, nm,
                     paste0("\"", utils::head(unknown, 5L), "\"", collapse = ", ")),
             call. = FALSE)
      return(given[given %in% l$present])
    }
    if (is.null(l$all)) sort(unique(l$present)) else l$all[l$all %in% l$present]
  })
  if (length(out)) out else NULL
}

# The levels a user gives for factors read from the table: a named list of
# character vectors, as model.frame()'s xlev.
check_xlev <- function(xlev) {
  if (is.null(xlev)) return(NULL)
  if (!is.list(xlev) || is.null(names(xlev)) || any(!nzchar(names(xlev))) ||
      !all(vapply(xlev, function(l) is.character(l) && !anyNA(l) && !anyDuplicated(l),
                  logical(1))))
    stop("'xlev' must be a named list of character vectors of distinct levels, such as ",
         "list(g = c(\"b\", \"a\"))", call. = FALSE)
  xlev
}

remote_unite_levels <- function(a, b) {
  for (nm in names(b)) {
    a[[nm]] <- if (is.null(a[[nm]])) b[[nm]] else
      list(all = union(a[[nm]]$all, b[[nm]]$all), present = union(a[[nm]]$present, b[[nm]]$present))
  }
  a
}

remote_part_levels <- function(levels, part_terms) {
  vars <- vapply(as.list(attr(part_terms, "variables"))[-1L], deparse_one, character(1))
  out <- levels[intersect(names(levels), vars)]
  if (length(out)) out else NULL
}

# Indices (among the terms' variables) of the terms whose values depend on
# all the data: scale() and poly() are computed from the whole table; others
# (splines::ns(), say) are refused.
remote_dependent_terms <- function(mt) {
  vars <- as.list(attr(mt, "variables"))[-1L]
  pred <- as.list(attr(mt, "predvars"))[-1L]
  if (!length(pred)) return(integer(0))
  differ <- which(!mapply(identical, vars, pred))
  for (k in differ) {
    v <- vars[[k]]
    fun <- if (is.call(v)) deparse_one(v[[1L]]) else ""
    args <- as.list(v)[-1L]
    arg_names <- if (is.null(names(args))) rep("", length(args)) else names(args)
    ok <- length(args) >= 1L && arg_names[1L] %in% c("", "x") &&
      (fun == "scale" && length(args) == 1L ||
         fun == "poly" && length(args) <= 2L && all(arg_names[-1L] %in% c("", "degree")))
    if (!ok)
      stop(sprintf("the term '%s' depends on all the data; over a database or a cluster only scale(x) and poly(x, degree) are computed from the whole table (compute other bases in the table)",
                   deparse_one(v)), call. = FALSE)
  }
  differ
}

# The variables with the whole table's bases: scale(x, center =, scale =)
# from the first pass's moments; poly(x, degree, coefs =) from one more
# short pass per degree.
remote_predvars <- function(source, plan, scan) {
  vars <- plan$variables
  for (j in seq_along(plan$dependent)) {
    k <- plan$dependent[j]
    v <- vars[[k]]
    mom <- scan$moments[[j]]
    fun <- deparse_one(v[[1L]])
    if (fun == "scale") {
      vars[[k]] <- call("scale", v[[2L]], center = mom[["mean"]],
                        scale = sqrt(mom[["m2"]] / (mom[["n"]] - 1)))
    } else {
      degree <- if (length(v) >= 3L) eval(v[[3L]], plan$env) else 1L
      vars[[k]] <- call("poly", v[[2L]], degree,
                        coefs = remote_poly_coefs(source, v[[2L]], degree, mom, plan$env))
    }
  }
  vars
}

# poly()'s recurrence coefficients over the whole table by the Stieltjes
# procedure: with P_0 = 1, P_1 = x - alpha_1 and
# P_{k+1} = (x - alpha_{k+1}) P_k - (norm2_{k+1} / norm2_k) P_{k-1},
# alpha_{k+1} = sum(x P_k^2) / sum(P_k^2) and norm2 the sums of P_k^2; each
# degree takes one pass over x.
remote_poly_coefs <- function(source, x_expr, degree, moments, env) {
  alpha <- numeric(0)
  norm2 <- c(1, moments[["n"]])
  alpha[1L] <- moments[["mean"]]
  for (k in seq_len(degree)) {
    sums <- remote_sweep(source, "poly", list(x = x_expr, env = env, alpha = alpha,
                                              norm2 = norm2))
    norm2 <- c(norm2, sums$p2)
    if (k < degree) alpha <- c(alpha, sums$xp2 / sums$p2)
  }
  list(alpha = alpha, norm2 = norm2)
}
