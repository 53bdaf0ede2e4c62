# The sums each pass of a fit over a database or a cluster computes on one
# chunk of rows (model frame, design columns, engine derivatives), and how
# the sums of two chunks are added.

# Sums are added, except the largest values (kept as maxima), the levels
# (united) and the first rows' contrasts and examples (kept).
remote_add <- function(a, b) {
  if (is.null(a)) return(b)
  for (nm in names(b)) {
    a[[nm]] <- if (is.null(a[[nm]])) b[[nm]] else if (startsWith(nm, "max_")) {
      pmax(a[[nm]], b[[nm]])
    } else if (nm == "levels") {
      remote_unite_levels(a[[nm]], b[[nm]])
    } else if (nm == "comoments") {
      remote_merge_comoments(a[[nm]], b[[nm]])
    } else if (nm == "moments") {
      Map(remote_merge_moments, a[[nm]], b[[nm]])
    } else if (nm == "contrasts") {
      a[[nm]]
    } else if (startsWith(nm, "infinite_")) {
      union(a[[nm]], b[[nm]])
    } else if (nm == "bad_values") {
      utils::head(c(a[[nm]], b[[nm]]), 5L)
    } else {
      a[[nm]] + b[[nm]]
    }
  }
  a
}

remote_add_all <- function(sums) Reduce(remote_add, sums, NULL)

# ---- Chunks -----------------------------------------------------------

# One chunk's sums. `chunk` is NULL for an empty source; then the sums are
# the zeros of their kind.
remote_chunk_sums <- function(chunk, what, args) {
  switch(what,
         scan = remote_scan_chunk(chunk, args$plan),
         poly = remote_poly_chunk(chunk, args),
         gram = remote_gram_chunk(chunk, args$plan),
         deviance = remote_deviance_chunk(chunk, args),
         target = remote_target_chunk(chunk, args),
         loglik = remote_newton_chunk(chunk, args, derivatives = FALSE),
         all = remote_newton_chunk(chunk, args, derivatives = TRUE),
         expected = remote_expected_chunk(chunk, args),
         bias_information = remote_bias_chunk(chunk, args, "information"),
         bias_adjustment = remote_bias_chunk(chunk, args, "adjustment"),
         stop("unknown pass ", what))
}

# The model frame of a chunk, all rows kept (missing values included).
remote_frame <- function(chunk, formula, extras, env, xlev = NULL) {
  mf <- list(quote(stats::model.frame), formula = formula, data = chunk,
             na.action = quote(stats::na.pass), drop.unused.levels = FALSE)
  if (!is.null(xlev)) mf$xlev <- xlev
  if (!is.null(extras$weights)) mf$weights <- extras$weights
  if (!is.null(extras$offset)) mf$offset <- extras$offset
  eval(as.call(mf), list(), env)
}

# A chunk's response, design matrices (divided by the columns' scales once
# they are known), weights and offsets, without the rows that have missing
# values or zero weight; and how many rows were read and kept.
remote_chunk_model <- function(chunk, plan, scaled = TRUE) {
  key <- attr(chunk, "cache_key")
  if (!is.null(key)) {
    # built once (in the gram pass), divided by the scales once they are known
    m <- remote_chunk_cache[[key]]
    if (is.null(m)) {
      attr(chunk, "cache_key") <- NULL
      m <- remote_chunk_model(chunk, plan, scaled = FALSE)
      m$scaled <- FALSE
    }
    if (scaled && !is.null(plan$scales) && !m$scaled) {
      m <- remote_scale_model(m, plan$scales)
      m$scaled <- TRUE
    }
    assign(key, m, envir = remote_chunk_cache)
    return(m)
  }
  tt <- plan$terms
  mf <- remote_frame(chunk, tt$full, plan$extras, environment(tt$full), plan$levels)
  rows <- nrow(mf)
  complete <- stats::complete.cases(mf)
  if (!all(complete)) {
    mt <- attr(mf, "terms")
    mf <- mf[complete, , drop = FALSE]
    attr(mf, "terms") <- mt
  }
  X <- stats::model.matrix(tt$mean, mf)
  Z <- stats::model.matrix(tt$dispersion, mf)
  contrasts <- list(mean = attr(X, "contrasts"), dispersion = attr(Z, "contrasts"))
  dimnames(X) <- list(NULL, colnames(X))
  dimnames(Z) <- list(NULL, colnames(Z))
  y <- as.vector(mf[[1L]])
  w <- stats::model.weights(mf)
  offset <- list(mean = formula_offset(tt$mean, mf, mf[["(offset)"]]),
                 dispersion = formula_offset(tt$dispersion, mf))
  used <- nrow(mf)
  # what the first pass checks, for the fits that need no first pass
  bad <- !is.numeric(y) | y <= 0 | y >= 1
  checks <- list(read = rows, omitted = rows - used, bad_response = sum(bad),
                 bad_values = utils::head(y[bad], 5L),
                 bad_weights = if (is.null(w)) 0L else sum(!is.finite(w) | w < 0))
  if (!is.null(w) && any(w <= 0)) {
    pos <- w > 0
    X <- X[pos, , drop = FALSE]
    Z <- Z[pos, , drop = FALSE]
    y <- y[pos]
    w <- w[pos]
    offset <- lapply(offset, function(o) if (!is.null(o)) o[pos])
  }
  m <- list(y = y, X = X, Z = Z, weights = w, offset = offset, rows = used,
            contrasts = contrasts, checks = checks,
            desc = simplex_model_description(plan$link, plan$dispersion_link, w, offset))
  if (scaled && !is.null(plan$scales)) remote_scale_model(m, plan$scales) else m
}

# The design matrices divided by the columns' scales (powers of two, so
# exactly), as simplex_reg_fit() divides them.
remote_scale_model <- function(m, scales) {
  if (any(scales$mean != 1)) m$X <- m$X * rep(1 / scales$mean, each = nrow(m$X))
  if (any(scales$dispersion != 1)) m$Z <- m$Z * rep(1 / scales$dispersion, each = nrow(m$Z))
  m
}

# Rows read, missing values, levels, the response's range and the
# statistics of data-dependent terms. Those statistics use every row with
# a value of the term's variable, as model.frame() computes its bases
# before it drops incomplete rows.
remote_scan_chunk <- function(chunk, plan) {
  if (is.null(chunk)) return(list(rows = 0, omitted = 0, bad_response = 0,
                                  bad_weights = 0))
  values <- lapply(seq_along(plan$variables), function(k) {
    v <- plan$variables[[k]]
    eval(if (k %in% plan$dependent) v[[2L]] else v, chunk, plan$env)
  })
  names(values) <- vapply(plan$variables, deparse_one, character(1))
  extras <- lapply(plan$extras[!vapply(plan$extras, is.null, logical(1))],
                   function(e) eval(e, chunk, plan$env))
  out <- list(rows = nrow(chunk))
  out$moments <- lapply(values[plan$dependent], function(x) remote_moments(as.numeric(x)))
  missing_row <- logical(nrow(chunk))
  for (v in c(values, extras)) {
    miss <- is.na(v)
    if (!is.null(dim(miss))) miss <- rowSums(miss) > 0
    missing_row <- missing_row | rep_len(miss, nrow(chunk))
  }
  out$omitted <- sum(missing_row)
  factors <- vapply(values, function(v) is.factor(v) || is.character(v), logical(1))
  if (plan$response) factors[1L] <- FALSE
  out$levels <- lapply(values[factors], function(v) {
    v <- v[!missing_row]
    if (is.factor(v)) list(all = levels(v), present = levels(droplevels(v))) else
      list(all = NULL, present = sort(unique(as.character(v))))
  })
  out$bad_response <- 0
  if (plan$response) {
    y <- values[[1L]][!missing_row]
    if (!is.numeric(y)) stop("the response must be a numeric vector, not ", class(y)[1L],
                             call. = FALSE)
    bad <- y <= 0 | y >= 1
    out$bad_response <- sum(bad)
    out$bad_values <- utils::head(y[bad], 5L)
  }
  out$bad_weights <- 0
  if (!is.null(extras$weights)) {
    w <- extras$weights[!missing_row]
    out$bad_weights <- sum(!is.finite(w) | w < 0)
  }
  out
}

deparse_one <- function(v) paste(deparse(v, width.cutoff = 500L), collapse = " ")

# Count, mean and sum of squared deviations of the non-missing values,
# merged across chunks as pairwise (Chan et al.) updates.
remote_moments <- function(x) {
  x <- x[!is.na(x)]
  n <- length(x)
  m <- if (n) sum(x) / n else 0
  c(n = n, mean = m, m2 = sum((x - m)^2))
}

remote_merge_moments <- function(a, b) {
  n <- a[["n"]] + b[["n"]]
  if (n == 0) return(a)
  delta <- b[["mean"]] - a[["mean"]]
  c(n = n, mean = a[["mean"]] + delta * b[["n"]] / n,
    m2 = a[["m2"]] + b[["m2"]] + delta^2 * a[["n"]] * b[["n"]] / n)
}

remote_gram_chunk <- function(chunk, plan) {
  if (is.null(chunk)) return(list(rows = 0, nobs = 0))
  m <- remote_chunk_model(chunk, plan, scaled = FALSE)
  if (!is.null(plan$scales)) {
    # a copy: the kept chunk model is divided by the scales later, once
    m <- remote_scale_model(m, plan$scales)
  }
  desc <- m$desc
  # responses outside (0, 1) stop the fit after this pass
  target <- if (m$checks$bad_response > 0) numeric(length(m$y)) else desc$link$linkfun(m$y)
  if (!is.null(desc$offset$mean)) target <- target - desc$offset$mean
  gx <- design_gram(m$X, desc$weights, target)
  gz <- design_gram(m$Z, desc$weights)
  dimnames(gx$gram) <- list(colnames(m$X), colnames(m$X))
  dimnames(gz$gram) <- list(colnames(m$Z), colnames(m$Z))
  max_abs <- function(M) if (nrow(M)) apply(abs(M), 2L, max) else numeric(ncol(M))
  infinite <- function(M) colnames(M)[colSums(!is.finite(M)) > 0]
  c(list(rows = m$rows, nobs = length(m$y),
         sum_weights = if (is.null(m$weights)) length(m$y) else sum(m$weights),
         gram_mean = gx$gram, rhs_mean = gx$rhs, gram_dispersion = gz$gram,
         max_mean = max_abs(m$X), max_dispersion = max_abs(m$Z), contrasts = m$contrasts,
         infinite_mean = infinite(m$X), infinite_dispersion = infinite(m$Z)),
    m$checks)
}

# The mean unit deviance at the least-squares start of the mean (over the
# observations with positive weight; weighted for the dispersion links other
# than log).
remote_deviance_chunk <- function(chunk, args) {
  if (is.null(chunk)) return(list(rows = 0, count = 0, sum = 0, weighted = 0, weight = 0))
  m <- remote_chunk_model(chunk, args$plan)
  dev <- remote_start_deviance(m, args$beta)
  w <- if (is.null(m$weights)) rep(1, length(dev)) else m$weights
  list(rows = m$rows, count = length(dev), sum = sum(dev), weighted = sum(w * dev),
       weight = sum(w))
}

remote_start_deviance <- function(m, beta) {
  eta <- drop(m$X %*% beta)
  if (!is.null(m$desc$offset$mean)) eta <- eta + m$desc$offset$mean
  drop(deviance_simplex(m$y, m$desc$link$linkinv(eta)))
}

# The right-hand side of the dispersion start's normal equations, with the
# same target as the in-memory start (simplex_start()).
remote_target_chunk <- function(chunk, args) {
  q <- length(args$plan$scales$dispersion)
  if (is.null(chunk)) return(list(rows = 0, rhs = numeric(q)))
  m <- remote_chunk_model(chunk, args$plan)
  dev <- remote_start_deviance(m, args$beta)
  d <- args$deviance
  if (identical(m$desc$dispersion_link$name, "log")) {
    floor_dev <- max(1e-4 * (d$sum / d$count), .Machine$double.xmin)
    target <- log(pmax(dev, floor_dev)) - (digamma(0.5) + log(2))
  } else {
    target <- rep(m$desc$dispersion_link$linkfun(d$weighted / d$weight), length(dev))
  }
  if (!is.null(m$desc$offset$dispersion)) target <- target - m$desc$offset$dispersion
  list(rows = m$rows, rhs = design_gram(m$Z, m$desc$weights, target)$rhs)
}

# The log-likelihood and, with `derivatives`, the score and the observed
# information from the engine's derivative pass. A chunk outside the
# parameter space marks the whole log-likelihood undefined.
remote_newton_chunk <- function(chunk, args, derivatives) {
  m_par <- length(args$theta)
  zero <- list(rows = 0, loglik = 0, undefined = 0)
  if (derivatives) {
    zero$score <- numeric(m_par)
    zero$information <- matrix(0, m_par, m_par)
  }
  if (is.null(chunk)) return(zero)
  m <- remote_chunk_model(chunk, args$plan)
  out <- zero
  out$rows <- m$rows
  if (!length(m$y)) return(out)
  ll <- simplex_loglik(args$theta, m$y, m$X, m$Z, m$desc)
  if (!(ll > -1e15)) {
    out$undefined <- 1
    return(out)
  }
  out$loglik <- ll
  if (derivatives) {
    si <- simplex_score_information(args$theta, m$y, m$X, m$Z, m$desc)
    out$score <- si$score
    out$information <- si$information
    out$comoments <- remote_comoments(args$theta, m)
  }
  out
}

# Weighted means and centred cross-products of the mean linear predictor and
# the response on the link scale, for the pseudo R-squared; merged across
# chunks by the pairwise updates of remote_merge_comoments().
remote_comoments <- function(theta, m) {
  eta <- drop(m$X %*% theta[seq_len(ncol(m$X))])
  if (!is.null(m$desc$offset$mean)) eta <- eta + m$desc$offset$mean
  ystar <- m$desc$link$linkfun(m$y)
  w <- if (is.null(m$desc$weights)) rep(1, length(eta)) else m$desc$weights
  total <- sum(w)
  me <- sum(w * eta) / total
  my <- sum(w * ystar) / total
  eta <- eta - me
  ystar <- ystar - my
  c(w = total, eta = me, y = my, ee = sum(w * eta * eta), yy = sum(w * ystar * ystar),
    ey = sum(w * eta * ystar))
}

remote_merge_comoments <- function(a, b) {
  w <- a[["w"]] + b[["w"]]
  if (b[["w"]] == 0) return(a)
  if (a[["w"]] == 0) return(b)
  de <- b[["eta"]] - a[["eta"]]
  dy <- b[["y"]] - a[["y"]]
  f <- a[["w"]] * b[["w"]] / w
  c(w = w, eta = a[["eta"]] + de * b[["w"]] / w, y = a[["y"]] + dy * b[["w"]] / w,
    ee = a[["ee"]] + b[["ee"]] + de * de * f, yy = a[["yy"]] + b[["yy"]] + dy * dy * f,
    ey = a[["ey"]] + b[["ey"]] + de * dy * f)
}

# The squared weighted correlation of the mean linear predictor and the
# response on the link scale, from the merged cross-products.
remote_pseudo_r_squared <- function(cm) {
  if (is.null(cm)) return(NA_real_)
  scale <- 1e-20 * max(1, cm[["w"]])
  if (!is.finite(cm[["ee"]] * cm[["yy"]]) || cm[["ee"]] <= scale * max(1, abs(cm[["eta"]]))^2 ||
      cm[["yy"]] <= scale * max(1, abs(cm[["y"]]))^2) return(NA_real_)
  cm[["ey"]]^2 / (cm[["ee"]] * cm[["yy"]])
}

remote_expected_chunk <- function(chunk, args) {
  m_par <- length(args$theta)
  if (is.null(chunk)) return(list(rows = 0, information = matrix(0, m_par, m_par)))
  m <- remote_chunk_model(chunk, args$plan)
  list(rows = m$rows,
       information = simplex_expected_information(args$theta, m$X, m$Z, m$desc))
}

# Sums of P_k(x)^2 and x P_k(x)^2, k = length(alpha), for the recurrence.
remote_poly_chunk <- function(chunk, args) {
  if (is.null(chunk)) return(list(rows = 0, p2 = 0, xp2 = 0))
  x <- as.numeric(eval(args$x, chunk, args$env))
  x <- x[!is.na(x)]
  alpha <- args$alpha
  norm2 <- args$norm2
  prev <- rep(1, length(x))
  cur <- x - alpha[1L]
  for (k in seq_along(alpha)[-1L]) {
    nxt <- (x - alpha[k]) * cur - (norm2[k + 1L] / norm2[k]) * prev
    prev <- cur
    cur <- nxt
  }
  list(rows = nrow(chunk), p2 = sum(cur^2), xp2 = sum(x * cur^2))
}

# A chunk's share of the expected information, or of the adjustment A given
# the Cholesky factors of F's two blocks; the per-observation terms are the
# engine's simplex_expected_cumulants().
remote_bias_chunk <- function(chunk, args, part) {
  m_par <- length(args$theta)
  if (is.null(chunk))
    return(if (part == "information") list(rows = 0, information = matrix(0, m_par, m_par)) else
      list(rows = 0, adjustment = numeric(m_par)))
  m <- remote_chunk_model(chunk, args$plan)
  if (part == "information")
    return(list(rows = m$rows,
                information = simplex_expected_information(args$theta, m$X, m$Z, m$desc)))
  ec <- simplex_expected_cumulants(args$theta, m$X, m$Z, m$desc)
  w <- if (is.null(m$desc$weights)) 1 else m$desc$weights
  leverage <- function(M, R) colSums(forwardsolve(t(R), t(M))^2)
  h_eta <- leverage(m$X, args$r_beta)
  h_zeta <- leverage(m$Z, args$r_gamma)
  a_beta <- crossprod(m$X, 0.5 * w * (h_eta * ec$eta_eta_eta + h_zeta * ec$zeta_zeta_eta))
  a_gamma <- crossprod(m$Z, 0.5 * w * (h_eta * ec$eta_eta_zeta + h_zeta * ec$zeta_zeta_zeta))
  list(rows = m$rows, adjustment = unname(c(drop(a_beta), drop(a_gamma))))
}
