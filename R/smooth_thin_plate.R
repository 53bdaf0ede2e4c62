# mgcv's default basis for s(x), a thin plate regression spline, on more
# distinct values than its knots (2000 by default), built in time linear in
# the rows.
#
# mgcv draws the knots kappa_1..kappa_nk from the distinct centred values,
# takes the k eigenpairs of largest magnitude of the radial matrix
# E[i, j] = |kappa_i - kappa_j|^3 / 12 (E ~ U D U', ordered by value), the
# null space Z of T'U with T = (1, kappa) from Householder reflections, and
# gives each row the columns
#   X[i, ] = sum_j |x_i - kappa_j|^3 / 12 UZ[j, ] + (1, x_i) UZ[nk + 1:2, ],
# UZ = [[U Z, 0], [0, I]], with the penalty Z'DZ; then every column is
# scaled to a root mean square of one over the rows. mgcv does this on the
# dense nk x nk matrix (a Lanczos iteration) and sums over all knots for
# every row (rows x knots x k). Here both steps use that the radial part is
# piecewise cubic between sorted knots, so sums over the knots are prefix
# sums: E times a block of vectors costs nk x block, the eigenpairs come
# from block Lanczos on that product, and the rows cost rows x k.
#
# The signs of the eigenvectors are this code's own (mgcv's come out of its
# Lanczos run). Z follows them (see null_space_reflections()), and so do
# smoothCon()'s sum-to-zero constraint and its penalty scaling, so the
# basis is mgcv's up to the signs of its columns: the same fits, smoothing
# parameters and tests, and coefficients that may differ from gam()'s in
# sign.
#
# A term qualifies when it is mgcv's default basis in one variable
# (second-order penalty, no `by`, no knots given, no shrinkage); it is
# tagged with a class of its own, whose constructor (below) goes through
# smoothCon() like any other, so that constraints, penalty scaling and
# PredictMat() (mgcv's thin plate prediction from Xu, UZ and shift) stay
# mgcv's.
thin_plate_rows_class <- "vornakelto_tp_rows"

tag_thin_plate_rows <- function(term, knots) {
  # the class mgcv gives s() with its default basis (s() reads the name of
  # its variable without evaluating it)
  default_class <- class(do.call(mgcv::s, list(as.name("x"))))
  default_tp <- identical(class(term), default_class) && isTRUE(term$dim == 1) &&
    is.null(attr(term, "shrink")) && length(term$p.order) == 1L &&
    (is.na(term$p.order) || term$p.order %in% c(0, 2)) &&
    identical(term$by, "NA") && is.null(knots[[term$term]]) && is.null(term$id)
  if (default_tp) class(term) <- c(thin_plate_rows_class, class(term))
  term
}

#' @exportS3Method mgcv::smooth.construct vornakelto_tp_rows
smooth.construct.vornakelto_tp_rows <- function(object, data, knots) {
  class(object) <- setdiff(class(object), thin_plate_rows_class)
  if (!length(class(object))) stop("this smooth class is for internal use")
  fast <- thin_plate_from_knots(object, data)
  if (is.null(fast)) mgcv::smooth.construct(object, data, knots) else fast
}

# The thin plate smooth object ("tprs.smooth", as mgcv's constructor
# returns it) for one variable with knots drawn as mgcv draws them (a sample
# of the distinct centred values under the smooth's seed); NULL when there
# are no more distinct values than knots (mgcv then uses them all), or when
# the eigenpairs or the rows' columns fail their checks, and mgcv builds
# the basis itself.
thin_plate_from_knots <- function(object, data) {
  max_knots <- if (is.null(object$xt$max.knots)) 2000 else object$xt$max.knots
  seed <- if (is.null(object$xt$seed)) 1 else object$xt$seed
  values <- data[[object$term]]
  n <- length(values)
  if (!is.numeric(values) || n <= max_knots) return(NULL)
  shift <- mean(values)
  x <- values - shift
  if (!all(is.finite(x))) return(NULL)
  # the distinct values in increasing order, as mgcv's
  # uniquecombs(, ordered = TRUE) gives them (without its index of rows)
  distinct <- sort(unique(x))
  if (length(distinct) <= max_knots) return(NULL)
  chosen <- with_seed(seed, sample(seq_along(distinct), max_knots, replace = FALSE))
  knots <- sort(distinct[chosen])
  null_dim <- 2
  k <- if (object$bs.dim[1L] < 0) null_dim + 8 else object$bs.dim
  raised <- k < null_dim + 1
  if (raised) k <- null_dim + 1
  eig <- thin_plate_eigen(knots, k)
  if (is.null(eig)) return(NULL)
  # mgcv orders the eigenpairs by value, largest first, and takes the null
  # space Z of T'U (the radial coefficients orthogonal to (1, kappa), which
  # keep every column of finite penalty) from Householder reflections
  by_value <- order(eig$values, decreasing = TRUE)
  U <- eig$vectors[, by_value, drop = FALSE]
  d <- eig$values[by_value]
  Z <- null_space_reflections(crossprod(cbind(1, knots), U))
  UZ <- rbind(cbind(U %*% Z, matrix(0, max_knots, null_dim)),
              cbind(matrix(0, null_dim, k - null_dim), diag(null_dim)))
  X <- thin_plate_columns(x, knots, UZ)
  # The prefix sums lose digits to cancellation where |x| is large against
  # the spacing of the knots: sums written out at rows spread over the range
  # of the values must agree to 1e-9 of each column's scale, or the basis
  # is left to mgcv.
  ranks <- order(x)[unique(round(seq(1, n, length.out = 256L)))]
  direct <- radial_sums(x[ranks], knots, UZ[seq_len(max_knots), , drop = FALSE]) +
    cbind(1, x[ranks]) %*% UZ[max_knots + seq_len(null_dim), , drop = FALSE]
  scale <- pmax(apply(abs(direct), 2L, max), .Machine$double.xmin)
  if (!all(abs(X[ranks, , drop = FALSE] - direct) <= 1e-9 * rep(scale, each = length(ranks))))
    return(NULL)
  # mgcv scales each column to a root mean square of one over the rows
  # (the penalty with it)
  rms <- sqrt(colSums(X * X) / n)
  if (!all(is.finite(rms) & rms > 0)) return(NULL)
  penalty <- matrix(0, k, k)
  range_cols <- seq_len(k - null_dim)
  penalty[range_cols, range_cols] <- crossprod(Z, d * Z)
  penalty <- (penalty + t(penalty)) / 2
  if (raised) warning("basis dimension, k, increased to minimum possible\n")
  object$p.order[is.na(object$p.order)] <- 0
  object$bs.dim <- k
  object$drop.null <- 0
  object$X <- X / rep(rms, each = n)
  object$S <- if (isTRUE(object$fixed)) list() else list(penalty / outer(rms, rms))
  object$UZ <- UZ / rep(rms, each = nrow(UZ))
  object$Xu <- matrix(knots, ncol = 1L)
  object$df <- k
  object$shift <- array(shift, 1L)
  object$rank <- k - null_dim
  object$null.space.dim <- null_dim
  class(object) <- "tprs.smooth"
  object
}

# The k eigenpairs of largest magnitude of E[i, j] = |kappa_i - kappa_j|^3 / 12
# on sorted knots, by block Lanczos with full reorthogonalisation: the
# Krylov space of a block of `block` cosines is grown one block at a time
# (E times the newest block, by prefix sums in radial_product()), and the
# Ritz pairs of E on it (Rayleigh-Ritz, from E times the whole basis, kept
# as it is built) converge fast at both ends of the range of eigenvalues, where the
# largest magnitudes are (the eigenvalues fall off like j^-4). It stops
# when every residual |E u - d u| is below `tol` times the largest
# magnitude; NULL when that does not happen before the space reaches half
# the knots, or when the eigen equation written out on rows spread over the
# knots does not hold.
thin_plate_eigen <- function(knots, k, block = 4L, tol = 1e-13) {
  nk <- length(knots)
  # start from cosines over the ranks of the knots, which the leading
  # eigenvectors (smooth, then oscillating faster and faster) resemble
  basis <- qr.Q(qr(cos(pi * outer(seq_len(nk) - 0.5, seq_len(block) - 1L) / nk)))
  image <- radial_product(knots, basis)
  # the projection basis' E basis, grown a block at a time
  projected <- crossprod(basis, image)
  wanted <- seq_len(k)
  repeat {
    if (ncol(basis) + block > nk / 2) return(NULL)
    newest <- ncol(basis) - block + seq_len(block)
    # E times the newest block, orthogonalised against the basis (its
    # coefficients on the basis are columns of the projection; a second
    # pass restores orthogonality to working precision)
    fresh <- image[, newest, drop = FALSE] - basis %*% projected[, newest, drop = FALSE]
    fresh <- fresh - basis %*% crossprod(basis, fresh)
    qf <- qr(fresh)
    if (qf$rank < block) return(NULL)
    if (ncol(basis) >= 2 * k) {
      ritz <- eigen((projected + t(projected)) / 2, symmetric = TRUE)
      by_size <- order(abs(ritz$values), decreasing = TRUE)[wanted]
      d <- ritz$values[by_size]
      Y <- ritz$vectors[, by_size, drop = FALSE]
      # E u - d u for a Ritz pair lies in the span of `fresh` (E maps the
      # Krylov space into itself plus that block), which gives its length
      # without products with the basis; the full residual confirms it.
      estimate <- sqrt(colSums((qr.R(qf) %*% Y[newest, , drop = FALSE])^2))
      if (all(is.finite(estimate)) && all(estimate <= tol * abs(d[1L]))) {
        U <- basis %*% Y
        resid <- sqrt(colSums((image %*% Y - U * rep(d, each = nk))^2))
        if (!all(is.finite(resid))) return(NULL)
        if (all(resid <= tol * abs(d[1L]))) break
      }
    }
    fresh <- qr.Q(qf)
    fresh_image <- radial_product(knots, fresh)
    basis <- cbind(basis, fresh)
    image <- cbind(image, fresh_image)
    across <- crossprod(basis, fresh_image)
    projected <- cbind(rbind(projected, t(across[seq_len(nrow(projected)), , drop = FALSE])),
                       across)
  }
  # signs: the entry of largest magnitude of each vector positive
  largest <- cbind(apply(abs(U), 2L, which.max), wanted)
  U <- U * rep(sign(U[largest]), each = nk)
  # the eigen equation with E written out on rows spread over the knots
  rows <- unique(round(seq(1, nk, length.out = 64L)))
  gap <- radial_sums(knots[rows], knots, U) - U[rows, , drop = FALSE] * rep(d, each = length(rows))
  if (!all(is.finite(gap)) || max(abs(gap)) > 1e-10 * abs(d[1L])) return(NULL)
  list(values = d, vectors = U, dimension = ncol(basis))
}

# An orthonormal basis of the null space of the m x k matrix A (m < k):
# the first k - m columns of the product Q of the Householder reflections
# that take A to [0, R], R reverse triangular, row i reflected onto
# coordinate k - i + 1 (the construction mgcv uses). Flipping the sign of a
# column of A flips the same row of the basis and, for the first k - m
# columns, the same column, so the thin plate columns U Z follow the signs
# of the eigenvectors one by one.
null_space_reflections <- function(A) {
  k <- ncol(A)
  Q <- diag(k)
  for (i in seq_len(nrow(A))) {
    active <- seq_len(k - i + 1L)
    v <- A[i, active]
    last <- length(active)
    v[last] <- v[last] + (if (v[last] < 0) -1 else 1) * sqrt(sum(v * v))
    v <- v * sqrt(2 / sum(v * v))
    A[, active] <- A[, active, drop = FALSE] - outer(drop(A[, active, drop = FALSE] %*% v), v)
    Q[, active] <- Q[, active, drop = FALSE] - outer(drop(Q[, active, drop = FALSE] %*% v), v)
  }
  Q[, seq_len(k - nrow(A)), drop = FALSE]
}

# sum_j |x_i - kappa_j|^3 / 12 A[j, ] written out (rows x knots x columns),
# a group of knots at a time to keep the temporaries small.
radial_sums <- function(x, knots, A, group = 256L) {
  out <- matrix(0, length(x), ncol(A))
  for (first in seq.int(1L, length(knots), by = group)) {
    at <- first:min(length(knots), first + group - 1L)
    r <- abs(outer(x, knots[at], "-"))
    out <- out + (r * r * r) %*% A[at, , drop = FALSE]
  }
  out / 12
}

# E V for E[i, j] = |kappa_i - kappa_j|^3 / 12 on sorted knots: row i is
# sum_j s_ij (kappa_i^3 - 3 kappa_i^2 kappa_j + 3 kappa_i kappa_j^2 - kappa_j^3) V[j, ] / 12,
# s_ij = +1 for j <= i and -1 above (the j = i term is zero), so twice the
# prefix sums of kappa^p V minus their totals.
radial_product <- function(kappa, V) {
  nk <- length(kappa)
  m <- ncol(V)
  moments <- cbind(V, kappa * V, (kappa * kappa) * V, (kappa * kappa * kappa) * V)
  P <- vapply(seq_len(ncol(moments)), function(j) cumsum(moments[, j]), numeric(nk))
  P <- 2 * P - rep(P[nk, ], each = nk)
  power <- function(p) P[, p * m + seq_len(m), drop = FALSE]
  (kappa * (kappa * (kappa * power(0) - 3 * power(1)) + 3 * power(2)) - power(3)) / 12
}

# The basis columns of a one-variable thin plate spline (second-order
# penalty, mgcv's radial function |r|^3 / 12 and null space (1, x)) at
# the centred values x, from its knots and the matrix UZ mapping knots'
# radial functions and null space to columns. Between consecutive sorted
# knots the radial part is a cubic in x whose coefficients are prefix
# sums over the knots (accumulated in long double by cumsum()).
thin_plate_columns <- function(x, knots, UZ, block = 65536L) {
  nk <- length(knots)
  k <- ncol(UZ)
  o <- order(knots)
  kappa <- knots[o]
  A <- UZ[o, , drop = FALSE]
  # sum_j a_j |x - kappa_j|^3 = sum_j s_j a_j (x^3 - 3 x^2 kappa_j + 3 x kappa_j^2 - kappa_j^3),
  # s_j = +1 for knots at or below x, -1 above: twice the prefix sum
  # minus the total; the null space part (1, x) joins the constant and
  # linear coefficients, so that a row costs one cubic per column
  coef <- lapply(0:3, function(power) {
    P <- rbind(0, apply(A * kappa^power, 2L, cumsum))
    (2 * P - rep(P[nk + 1L, ], each = nk + 1L)) / 12
  })
  null_part <- UZ[nk + 1:2, , drop = FALSE]
  cubic <- coef[[1L]]
  quadratic <- -3 * coef[[2L]]
  linear <- 3 * coef[[3L]] + rep(null_part[2L, ], each = nk + 1L)
  constant <- rep(null_part[1L, ], each = nk + 1L) - coef[[4L]]
  out <- matrix(0, length(x), k)
  for (first in seq.int(1L, max(length(x), 1L), by = block)) {
    if (!length(x)) break
    rows <- first:min(length(x), first + block - 1L)
    xb <- x[rows]
    at <- findInterval(xb, kappa) + 1L
    out[rows, ] <- xb * (xb * (xb * cubic[at, , drop = FALSE] + quadratic[at, , drop = FALSE]) +
                           linear[at, , drop = FALSE]) + constant[at, , drop = FALSE]
  }
  out
}

# Evaluates `expr` under set.seed(seed) with R's default generators, and
# puts the caller's random number state back, as mgcv does around its knot
# sampling.
with_seed <- function(seed, expr) {
  old_seed <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    get(".Random.seed", envir = globalenv(), inherits = FALSE)
  old_kind <- RNGkind()
  on.exit({
    do.call(RNGkind, as.list(old_kind))
    if (is.null(old_seed)) {
      if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
        rm(".Random.seed", envir = globalenv())
    } else assign(".Random.seed", old_seed, envir = globalenv())
  })
  RNGkind("default", "default")
  set.seed(seed)
  expr
}
