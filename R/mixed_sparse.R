# The sparse curvature of the Laplace approximation with several grouping
# factors (nested or crossed).
#
# H = I + A' D A is assembled on a pattern fixed once per problem (every
# pair of effects that share a row, whatever the current values, so that
# the symbolic analysis of the sparse Cholesky factor, with its
# fill-reducing permutation, is done once and reused). The log-likelihood
# needs log det H and solves; its gradient and the conditional variances
# need only the entries of H^-1 at pairs of effects sharing a row, all of
# which lie on the pattern of the factor. Those come from the selected
# inverse: the entries of H^-1 on the pattern of the factor L, by the
# Takahashi recursions
#   Z[k, j] = -(1 / L[j, j]) sum_{i in S_j} Z[k, i] L[i, j],  k in S_j,
#   Z[j, j] = 1 / L[j, j]^2 - (1 / L[j, j]) sum_{k in S_j} L[k, j] Z[k, j],
# S_j the rows below the diagonal of column j. Column j needs only columns
# of S_j, its ancestors in the elimination tree, so all columns at the same
# depth of the tree are done at once. The cost is the sum over the columns
# of |S_j|^2: with nested factors, or crossed factors all but one of which
# have a bounded number of levels, linear in the number of levels. No
# dense inverse and no solves against many right-hand sides.

# The fixed structure of A (n x N) and of the upper triangle of H, built
# once per problem and kept in its cache.
sparse_structure <- function(prob) {
  cache <- prob$cache
  if (!is.null(cache$structure)) return(cache$structure)
  ci <- prob$column_index
  n <- prob$n
  N <- prob$n_effects
  S <- ncol(ci)
  # A column by column, each column's rows in order
  col_of <- as.vector(ci)
  row_of <- rep.int(seq_len(n), S)
  a_order <- order(col_of, row_of)
  A <- methods::new("dgCMatrix", Dim = c(n, N), i = row_of[a_order] - 1L,
                    p = c(0L, cumsum(tabulate(col_of, N))), x = numeric(n * S))
  # H: one entry for every pair of effects that share a row, and the diagonal
  pairs <- which(upper.tri(diag(S), diag = TRUE), arr.ind = TRUE)
  lo <- pmin(ci[, pairs[, 1L], drop = FALSE], ci[, pairs[, 2L], drop = FALSE])
  hi <- pmax(ci[, pairs[, 1L], drop = FALSE], ci[, pairs[, 2L], drop = FALSE])
  key <- (as.vector(hi) - 1) * N + as.vector(lo)
  keys <- sort(unique(c(key, (seq_len(N) - 1) * N + seq_len(N))))
  rows <- (keys - 1) %% N + 1
  cols <- (keys - 1) %/% N + 1
  H <- methods::new("dsCMatrix", Dim = c(N, N), uplo = "U", i = as.integer(rows - 1),
                    p = c(0L, cumsum(tabulate(cols, N))), x = numeric(length(keys)))
  # the sums of d a_js a_jt over the rows onto the entries of H
  add_pairs <- Matrix::sparseMatrix(i = match(key, keys), j = seq_along(key), x = 1,
                                    dims = c(length(keys), length(key)))
  cache$structure <- list(A = A, a_order = a_order, H = H, pairs = pairs,
                          add_pairs = add_pairs, unit_diagonal = as.numeric(rows == cols))
  cache$structure
}

# A = Z Lambda as a sparse matrix, from the entries of its rows.
sparse_effects_matrix <- function(prob, values) {
  st <- sparse_structure(prob)
  A <- st$A
  A@x <- as.vector(values)[st$a_order]
  A
}

# The factor of H = I + A' diag(d) A (class "curvature_sparse": the
# CHOLMOD factor and its lower triangle L), or NULL when H is not positive
# definite.
sparse_curvature_factor <- function(prob, values, d) {
  st <- sparse_structure(prob)
  prods <- values[, st$pairs[, 1L], drop = FALSE] * values[, st$pairs[, 2L], drop = FALSE] * d
  H <- st$H
  H@x <- as.vector(st$add_pairs %*% as.vector(prods)) + st$unit_diagonal
  if (!all(is.finite(H@x))) return(NULL)
  cache <- prob$cache
  fac <- tryCatch({
    if (is.null(cache$symbolic)) {
      cache$symbolic <- Matrix::Cholesky(H, perm = TRUE, LDL = FALSE, super = FALSE)
      cache$symbolic
    } else {
      Matrix::update(cache$symbolic, H)
    }
  }, error = failed_evaluation, warning = function(w) NULL)
  if (is.null(fac)) return(NULL)
  L <- methods::as(fac, "CsparseMatrix")
  N <- L@Dim[1L]
  diagonal <- L@x[L@p[-(N + 1L)] + 1L]
  if (!all(is.finite(L@x)) || any(diagonal <= 0)) return(NULL)
  structure(list(factor = fac, L = L, log_det = 2 * sum(log(diagonal)), prob = prob),
            class = "curvature_sparse")
}

# The plan of the selected inverse for the pattern of L (a lower triangular
# dtCMatrix, diagonal first in each column) and the permutation of the
# factor (perm, 1-based: L L' = H[perm, perm]): the columns by depth in the
# elimination tree with the positions each needs, and locate(a, b), the
# position in L@x of the entry at rows a, b of the permuted matrix. Kept in
# `cache` while the pattern stays the same (it does: the symbolic analysis
# is reused).
selected_inverse_plan <- function(L, perm, cache = NULL, budget = 2^24) {
  plan <- cache$plan
  if (!is.null(plan) && identical(plan$p, L@p) && identical(plan$i, L@i)) return(plan)
  N <- L@Dim[1L]
  p <- L@p
  nnz <- length(L@i)
  pad <- nnz + 1L
  row <- L@i + 1L
  first <- p[-(N + 1L)] + 1L
  count <- diff(p) - 1L
  parent <- integer(N)
  has <- count > 0L
  parent[has] <- row[first[has] + 1L]
  depth <- integer(N)
  for (j in rev(seq_len(N))) if (parent[j] > 0L) depth[j] <- depth[parent[j]] + 1L
  keys <- (rep.int(seq_len(N), diff(p)) - 1) * N + row
  # (the keys are sorted: a binary search, no hash table of the pattern)
  locate <- function(a, b) {
    key <- (pmin(a, b) - 1) * N + pmax(a, b)
    at <- rep.int(pad, length(key))
    valid <- which(!is.na(key))
    found <- findInterval(key[valid], keys)
    hit <- found > 0L
    hit[hit] <- keys[found[hit]] == key[valid][hit]
    at[valid[hit]] <- found[hit]
    at
  }
  # the columns of each depth in chunks of similar counts, so that padding
  # each chunk to its longest column wastes at most a factor of 4
  chunk <- paste(depth, ceiling(log2(count + 1)))
  chunk <- factor(chunk, levels = unique(chunk[order(depth, count)]))
  levels <- lapply(split(seq_len(N), chunk), function(J) {
    nc <- length(J)
    smax <- max(count[J])
    if (smax == 0L) return(list(diag = first[J], smax = 0L))
    k <- seq_len(smax)
    off <- outer(first[J], k, "+")
    off[outer(count[J], k, "<")] <- pad
    r <- c(row, NA_integer_)[off]
    dim(r) <- dim(off)
    list(diag = first[J], off = as.vector(off), off_t = as.vector(t(off)), rows = r,
         nc = nc, smax = smax)
  })
  # The positions each chunk reads are kept while they take fewer than
  # `budget` integers in all (a factor filled by factors that cross at
  # random can need far more); beyond that they are found at each use.
  sizes <- vapply(levels, function(lev) if (lev$smax) lev$nc * lev$smax^2 else 0, numeric(1))
  keep <- cumsum(sizes) <= budget
  for (m in which(keep & sizes > 0)) {
    levels[[m]]$src <- chunk_sources(levels[[m]], locate)
    levels[[m]]$rows <- NULL
  }
  inverse_perm <- integer(N)
  inverse_perm[perm] <- seq_len(N)
  plan <- list(p = p, i = L@i, levels = levels, inverse_perm = inverse_perm,
               locate = locate)
  if (!is.null(cache)) {
    cache$plan <- plan
    cache$row_pairs <- NULL
  }
  plan
}

# src[i, j, k]: the position of the entry (r[j, k], r[j, i]) of Z, for the
# rows r[j, ] below the diagonal of the chunk's columns j.
chunk_sources <- function(lev, locate) {
  r <- lev$rows
  locate(rep.int(as.vector(t(r)), lev$smax), rep(as.vector(r), each = lev$smax))
}

sparse_plan <- function(fac) {
  selected_inverse_plan(fac$L, fac$factor@perm + 1L, fac$prob$cache)
}

# The entries of H^-1 on the pattern of L (in the order of L@x; entry (k, j)
# of L holds H^-1 at effects perm[k], perm[j]).
selected_inverse <- function(L, plan) {
  x <- c(L@x, 0)
  pad <- length(x)
  z <- numeric(pad)
  for (lev in plan$levels) {
    ljj <- x[lev$diag]
    if (lev$smax == 0L) {
      z[lev$diag] <- 1 / ljj^2
      next
    }
    src <- if (is.null(lev$src)) chunk_sources(lev, plan$locate) else lev$src
    prods <- z[src] * x[lev$off_t]
    dim(prods) <- c(lev$smax, length(prods) %/% lev$smax)
    z[lev$off] <- -colSums(prods) / ljj
    z[pad] <- 0
    lz <- x[lev$off] * z[lev$off]
    dim(lz) <- c(lev$nc, lev$smax)
    z[lev$diag] <- (1 / ljj - rowSums(lz)) / ljj
  }
  z[-pad]
}

# For every row j and each of its effects s, (H^-1 a_j) at that effect:
# sum over the row's effects t of H^-1[c_js, c_jt] a_jt.
sparse_own_entries <- function(prob, values, fac) {
  plan <- sparse_plan(fac)
  z <- c(selected_inverse(fac$L, plan), 0)
  n <- prob$n
  S <- ncol(values)
  cache <- prob$cache
  if (is.null(cache$row_pairs)) {
    # row_pairs[j, s, t]: the position of the pair (c_js, c_jt) of effects
    pc <- matrix(plan$inverse_perm[prob$column_index], n)
    cache$row_pairs <- plan$locate(rep.int(as.vector(pc), S),
                                   as.vector(pc[, rep(seq_len(S), each = S), drop = FALSE]))
  }
  Zr <- z[cache$row_pairs]
  dim(Zr) <- c(n, S, S)
  E <- matrix(0, n, S)
  for (s in seq_len(S)) for (t in seq_len(S)) E[, s] <- E[, s] + Zr[, s, t] * values[, t]
  E
}

# The diagonal blocks of H^-1, per term a q x q x G array.
sparse_inverse_blocks <- function(prob, fac) {
  plan <- sparse_plan(fac)
  z <- c(selected_inverse(fac$L, plan), 0)
  lapply(prob$terms, function(tm) {
    q <- tm$q
    G <- tm$n_levels
    base <- tm$offset + (seq_len(G) - 1L) * q
    a <- plan$inverse_perm[rep(base, each = q * q) + rep.int(rep.int(seq_len(q), q), G)]
    b <- plan$inverse_perm[rep(base, each = q * q) + rep.int(rep(seq_len(q), each = q), G)]
    array(z[plan$locate(a, b)], c(q, q, G))
  })
}
