# model_fit(): the limited-information statistic M2 of Maydeu-Olivares and
# Joe (M2* on the means and cross-products of the item scores when some item
# has more than two categories), with RMSEA and SRMSR; and the LD chi-square
# of Chen and Thissen for every item pair, residuals(fit, type = "LD").

model_fit <- function(fit) {
  check_fit_argument(fit, groups = TRUE)
  views <- group_views(fit, "model_fit")
  parts <- lapply(views, view_margins)
  items <- ncol(parts[[1]]$mu)
  pairs <- parts[[1]]$pairs
  margins <- items + nrow(pairs)

  # The free parameters of the model: the item parameters (a parameter
  # shared by items is one column, the sum of its places') and the free
  # entries of the latent distribution.
  mask <- free_parameter_mask(fit)
  places <- which(mask, arr.ind = TRUE)
  parameter <- seq_len(nrow(places))
  if (!is.null(fit$shared)) {
    id <- fit$shared[places]
    parameter <- ifelse(id > 0, match(id, id), parameter)
    parameter <- match(parameter, unique(parameter))
  }
  latent_free <- if (!is.null(fit$latent)) which(fit$latent$free, arr.ind = TRUE) else matrix(0L, 0, 2)
  item_count <- max(parameter, 0L)
  q <- item_count + nrow(latent_free)
  # Margins that no row observed (an item or a pair nobody answered) are
  # left out.
  keep <- unlist(lapply(parts, `[[`, "present"))
  total <- sum(keep)
  if (any(vapply(views, function(v) anyNA(v$data), logical(1))))
    message(sprintf("model_fit: with missing responses each margin is taken from the rows that answered its item or both items of its pair%s",
                    if (total < length(keep)) sprintf("; %d margins that no row observed (pairs never answered together) are left out, and df counts the %d used",
                                                      length(keep) - total, total) else ""))
  what <- if (nrow(latent_free)) "parameters (of the items and the latent distribution)" else "item parameters"
  if (total - q < 1)
    stop_input("M2 needs more univariate and bivariate margins than free parameters, but fit has %d margins and %d free %s (df = %d); use more items or a model with fewer parameters",
               total, q, what, total - q)

  # Per group its margins' residuals, covariance and Jacobian; the
  # statistic is the quadratic form of the stacked residuals, whose
  # covariance is block-diagonal (the groups are independent samples).
  delta <- matrix(0, margins * length(views), q)
  residual <- numeric(margins * length(views))
  blocks <- vector("list", length(views))
  for (g in seq_along(views)) {
    view <- views[[g]]
    part <- parts[[g]]
    at <- (g - 1L) * margins + seq_len(margins)
    residual[at] <- part$observed - part$implied
    blocks[[g]] <- part$xi * part$overlap
    view_mask <- free_parameter_mask(view)
    view_places <- which(view_mask, arr.ind = TRUE)
    if (nrow(view_places)) {
      columns <- if (is.null(view$view)) view_places[, 1] else view$view$columns[view_places[, 1]]
      joint <- parameter[match(paste(columns, view_places[, 2]), paste(places[, 1], places[, 2]))]
      d <- margin_jacobian(view, view_mask, part$mu, part$density, pairs)
      sums <- rowsum(t(d), joint)
      delta[at, as.integer(rownames(sums))] <- t(sums)
    }
    group <- if (is.null(view$view)) 1L else view$view$group
    for (r in which(latent_free[, 1] == group))
      delta[at, item_count + r] <- margin_latent_jacobian(fit, group, latent_free[r, 2], part$mu, pairs)
  }
  xi <- block_diagonal(blocks)[keep, keep, drop = FALSE]
  delta <- delta[keep, , drop = FALSE]
  residual <- residual[keep]
  # df counts the parameters the margins determine: the rank of the
  # derivatives on the scale the core estimates (see counted_parameters()).
  labels <- c(paste(rownames(mask)[places[match(seq_len(item_count), parameter), 1]],
                    colnames(mask)[places[match(seq_len(item_count), parameter), 2]]),
              if (nrow(latent_free)) sprintf("latent parameter %d of group %d", latent_free[, 2], latent_free[, 1]))
  values <- fit$core$zetas[places[match(seq_len(item_count), parameter), , drop = FALSE]]
  probability <- colnames(mask)[places[match(seq_len(item_count), parameter), 2]] %in% probability_columns
  counted <- counted_parameters(delta, c(ifelse(probability, values * (1 - values), 1), rep(1, nrow(latent_free))))
  rank <- length(counted)
  df <- total - rank
  if (df < 1)
    stop_input("M2 needs more univariate and bivariate margins than the free %s they determine, but fit has %d margins and the margins determine %d of its %d free parameters (df = %d); use more items or a model with fewer parameters",
               what, total, rank, q, df)
  left_out <- labels[setdiff(seq_len(q), counted)]
  if (length(left_out))
    message(sprintf("model_fit: the margins do not determine %d of the %d free parameters (%s), at or next to a boundary of their range; M2 treats them as fixed and its df does not count them (df = %d margins - %d parameters = %d)",
                    length(left_out), q, paste(left_out, collapse = ", "), total, rank, df))
  m2 <- quadratic_form(delta[, counted, drop = FALSE], xi, residual, rank, paste("free", what))
  n <- sum(vapply(parts, function(p) p$n, numeric(1)))
  rmsea <- sqrt(max(m2 - df, 0) / (n * df))
  interval <- rmsea_interval(m2, df, n)
  baseline <- null_m2(parts)
  srmsr <- vapply(parts, function(p) srmsr(p$observed_correlations, p$model_moments, pairs), numeric(1))
  out <- data.frame(statistic = if (all(fit$categories == 2L)) "M2" else "M2*", M2 = m2, df = as.integer(df),
                    parameters = as.integer(rank), p = stats::pchisq(m2, df, lower.tail = FALSE), RMSEA = rmsea,
                    RMSEA_lower = interval[1], RMSEA_upper = interval[2], stringsAsFactors = FALSE)
  if (length(views) == 1L) out$SRMSR <- srmsr
  else for (g in seq_along(views)) out[[paste0("SRMSR.", views[[g]]$view$level)]] <- srmsr[g]
  out$CFI <- comparative_fit(m2, df, baseline[["M2"]], baseline[["df"]])
  out$TLI <- tucker_lewis(m2, df, baseline[["M2"]], baseline[["df"]])
  out$n <- n
  attr(out, "not_counted") <- left_out
  out
}

# The columns of the Jacobian delta (margins x parameters) that count in
# M2's df: its rank and a basis, by QR with column pivoting of the
# derivatives with respect to the parameters as the core estimates them
# (`scale`: d parameter / d estimated parameter, p (1 - p) for the
# probabilities, guessing and upper asymptote, which it estimates as
# logits). A column whose part not spanned by the columns before it is
# below 1e-6 of the largest column does not count: a unit change of the
# parameter then moves the margins by nothing the data could show. This is
# where a guessing parameter (or 1 - upper asymptote) has been driven to 0:
# its logit runs off to minus infinity and its derivatives vanish, so the
# estimate is the one with the parameter held at the boundary, and it is
# tested as such. The projection, and so M2, does not depend on the scale
# of the columns kept.
counted_parameters <- function(delta, scale, tolerance = 1e-6) {
  if (!ncol(delta)) return(integer(0))
  decomposition <- qr(sweep(delta, 2, scale, `*`), LAPACK = TRUE)
  r <- abs(diag(qr.R(decomposition)))
  rank <- sum(r > tolerance * r[1])
  sort(decomposition$pivot[seq_len(rank)])
}

# One group's margins: the observed and model-implied item score means and
# cross-products, their covariance for one examinee (margin_covariance) and
# the pieces the Jacobians need. Each observed margin is the mean over the
# rows that answered its item, or both items of its pair; `overlap` turns
# the covariance for one examinee into that of the observed margins: the
# (weighted) number of rows that count in both margins over the product of
# their numbers of rows (1 / N everywhere for complete data). `present`
# marks the margins some row observed.
view_margins <- function(view) {
  refuse_long_fit(view, "model_fit")
  x <- view$data
  rows <- which(rowSums(!is.na(x)) > 0L)
  if (!length(rows)) stop_input("fit has no row with a response, so model_fit cannot be computed")
  y <- response_scores(view, x[rows, , drop = FALSE])
  w <- if (is.null(view$weights)) rep(1, length(rows)) else view$weights[rows]
  answered <- !is.na(y)
  y[!answered] <- 0L
  n <- sum(w)
  pairs <- item_pairs(ncol(y))
  density <- node_weights(view)
  moments <- score_moments(item_probabilities(view, view$grid$nodes))
  counts <- crossprod(w * answered, answered)
  cross <- crossprod(y * w, y) / counts
  means <- colSums(w * y) / diag(counts)
  mu <- moments$mean
  model_cross <- crossprod(mu * density, mu)
  present <- c(diag(counts), counts[pairs]) > 0
  list(n = n, pairs = pairs, mu = mu, density = density, present = present,
       observed = c(means, cross[pairs]), implied = c(colSums(density * mu), model_cross[pairs]),
       xi = margin_covariance(moments, density, pairs),
       overlap = if (all(answered)) matrix(1 / n, length(present), length(present))
                 else margin_overlap(answered, w, pairs),
       observed_correlations = pairwise_correlations(y, answered, w),
       model_moments = list(means = colSums(density * mu), second = colSums(density * moments$second),
                            cross = model_cross),
       # The null model's items: every category probability as observed.
       proportions = lapply(seq_len(ncol(y)), function(i)
         tabulate_weighted(cbind(y[answered[, i], i] + 1L, 1L), w[answered[, i]], c(view$categories[i], 1L)) /
           sum(w[answered[, i]])))
}

# For margins observed on different rows: entry (a, b) is the weighted
# number of rows that count in both margins a and b (those that answered
# every item of the two) over the product of the numbers of rows of each;
# the rows are grouped by their pattern of answered items first, of which a
# booklet design has few.
margin_overlap <- function(answered, w, pairs) {
  key <- apply(answered, 1, function(r) paste(which(r), collapse = ","))
  first <- !duplicated(key)
  patterns <- answered[first, , drop = FALSE]
  weight <- rowsum(w, factor(key, levels = key[first]))[, 1]
  m <- cbind(patterns, patterns[, pairs[, 1], drop = FALSE] & patterns[, pairs[, 2], drop = FALSE]) * 1
  both <- crossprod(m * weight, m)
  size <- diag(both)
  both / tcrossprod(pmax(size, 1e-300))
}

# Correlations of the item scores, each pair's from the rows that answered
# both (y is 0 where a response is missing).
pairwise_correlations <- function(y, answered, w) {
  n <- crossprod(w * answered, answered)
  sum1 <- crossprod(w * y, answered) / n            # mean of item i on the rows with j
  sum2 <- crossprod(w * y^2, answered) / n
  covariance <- crossprod(w * y, y) / n - sum1 * t(sum1)
  covariance / sqrt((sum2 - sum1^2) * t(sum2 - sum1^2))
}

# M2 = e' C2 e for residuals e with covariance xi and Jacobian delta of rank
# q: C2 = Xi^-1 - Xi^-1 D (D' Xi^-1 D)^-1 D' Xi^-1 equals
# Dc (Dc' Xi Dc)^-1 Dc' for an orthogonal complement Dc of D.
quadratic_form <- function(delta, xi, residual, q, what) {
  decomposition <- qr(delta)
  if (decomposition$rank < q)
    stop_input("M2 cannot be computed for fit: the margins do not determine its %d %s (the Jacobian has rank %d)",
               q, what, decomposition$rank)
  complement <- qr.Q(decomposition, complete = TRUE)[, q + seq_len(nrow(delta) - q), drop = FALSE]
  e <- crossprod(complement, residual)
  sum(e * solve(crossprod(complement, xi %*% complement), e))
}

block_diagonal <- function(blocks) {
  sizes <- vapply(blocks, nrow, integer(1))
  out <- matrix(0, sum(sizes), sum(sizes))
  end <- cumsum(sizes)
  for (g in seq_along(blocks)) {
    at <- end[g] - sizes[g] + seq_len(sizes[g])
    out[at, at] <- blocks[[g]]
  }
  out
}

# Derivatives of a group's implied margins with respect to entry `entry` of
# its latent parameter vector (see latent_length()), by central
# differences of the node weights.
margin_latent_jacobian <- function(fit, group, entry, mu, pairs) {
  p <- fit$latent$parameters[group, ]
  nodes <- fit$grid$nodes
  at <- function(value) {
    p[entry] <- value
    m <- latent_vector_moments(p, fit$dims)
    density <- latent_weights(nodes, m$means, m$correlations * tcrossprod(m$sds))
    c(colSums(density * mu), crossprod(mu * density, mu)[pairs])
  }
  h <- 1e-5 * max(1, abs(p[entry]))
  (at(p[entry] + h) - at(p[entry] - h)) / (2 * h)
}

# M2 of the null model: within each group the items are independent, with
# every category probability as observed there. Its margins depend on the
# item score means alone, so it has one free parameter per item and group,
# and the groups' statistics add up.
null_m2 <- function(parts) {
  pairs <- parts[[1]]$pairs
  one <- lapply(parts, function(part) {
    items <- length(part$proportions)
    moments <- score_moments(lapply(part$proportions, function(p) matrix(p, 1)))
    m <- drop(moments$mean)
    delta <- matrix(0, items + nrow(pairs), items)
    for (i in seq_len(items)) {
      delta[i, i] <- 1
      first <- which(pairs[, 1] == i)
      second <- which(pairs[, 2] == i)
      delta[items + first, i] <- m[pairs[first, 2]]
      delta[items + second, i] <- m[pairs[second, 1]]
    }
    residual <- part$observed - c(m, m[pairs[, 1]] * m[pairs[, 2]])
    keep <- part$present
    xi <- (margin_covariance(moments, 1, pairs) * part$overlap)[keep, keep, drop = FALSE]
    c(M2 = quadratic_form(delta[keep, , drop = FALSE], xi, residual[keep], items, "null model parameters"),
      df = sum(keep) - items)
  })
  colSums(do.call(rbind, one))
}

# The comparative fit index and the Tucker-Lewis index of a statistic x2
# on df against the null model's.
comparative_fit <- function(x2, df, null, null_df) {
  worst <- max(null - null_df, x2 - df, 0)
  if (worst == 0) 1 else 1 - max(x2 - df, 0) / worst
}
tucker_lewis <- function(x2, df, null, null_df) (null / null_df - x2 / df) / (null / null_df - 1)

# Item pairs (i, j), i < j, in the order (1, 2), (1, 3), ..., (2, 3), ...
item_pairs <- function(items) {
  below <- which(lower.tri(diag(items)), arr.ind = TRUE)
  unname(below[, 2:1, drop = FALSE])
}

# Covariance matrix of the margins (the item score means, then the
# cross-products of the pairs) for one examinee under the model: the
# covariance of the node means plus the mean of the covariances within a
# node, where the items are independent. Within a node, with m, s and v the
# mean, second moment and variance of an item score:
#   (i, i)         v_i
#   (i, ik)        v_i m_k
#   (ij, ij)       s_i s_j - m_i^2 m_j^2
#   (ij, ik)       v_i m_j m_k
# and 0 between margins without a common item.
margin_covariance <- function(moments, density, pairs) {
  mu <- moments$mean
  items <- ncol(mu)
  node_margins <- cbind(mu, mu[, pairs[, 1], drop = FALSE] * mu[, pairs[, 2], drop = FALSE])
  centred <- sweep(node_margins, 2, colSums(density * node_margins))
  xi <- crossprod(centred * sqrt(density))

  within <- matrix(0, ncol(xi), ncol(xi))
  v <- moments$variance
  for (s in seq_len(items)) {
    at <- which(pairs[, 1] == s | pairs[, 2] == s)
    other <- ifelse(pairs[at, 1] == s, pairs[at, 2], pairs[at, 1])
    spread <- crossprod(mu, density * v[, s] * mu)
    within[items + at, items + at] <- within[items + at, items + at] + spread[other, other]
    mean_v <- drop(crossprod(density * v[, s], mu))
    within[s, items + at] <- within[items + at, s] <- mean_v[other]
    within[s, s] <- sum(density * v[, s])
  }
  second <- moments$second
  same <- items + seq_len(nrow(pairs))
  within[cbind(same, same)] <- colSums(density * (second[, pairs[, 1], drop = FALSE] * second[, pairs[, 2], drop = FALSE] -
                                                    (mu[, pairs[, 1], drop = FALSE] * mu[, pairs[, 2], drop = FALSE])^2))
  xi + within
}

# Derivatives of the margins with respect to the free item parameters, by
# central differences of the quadrature-computed item score means.
margin_jacobian <- function(fit, mask, mu, density, pairs) {
  free <- which(mask, arr.ind = TRUE)
  items <- ncol(mu)
  delta <- matrix(0, items + nrow(pairs), nrow(free))
  for (r in seq_len(nrow(free))) {
    i <- free[r, 1]
    value <- fit$core$zetas[i, free[r, 2]]
    h <- 1e-5 * max(1, abs(value))
    mean_at <- function(x) {
      moved <- fit
      moved$core$zetas[i, free[r, 2]] <- x
      score_moments(item_probabilities(moved, fit$grid$nodes, items = i))$mean[, 1]
    }
    # A guessing or upper asymptote at or near its bound is moved inside
    # [0, 1] only, where its probabilities are defined (they are linear in it).
    low <- value - h
    high <- value + h
    if (colnames(fit$coefficients)[free[r, 2]] %in% c("g", "u")) {
      low <- max(low, 0)
      high <- min(high, 1)
    }
    slope <- (mean_at(high) - mean_at(low)) / (high - low)
    delta[i, r] <- sum(density * slope)
    at <- which(pairs[, 1] == i | pairs[, 2] == i)
    other <- ifelse(pairs[at, 1] == i, pairs[at, 2], pairs[at, 1])
    delta[items + at, r] <- drop(crossprod(density * slope, mu[, other, drop = FALSE]))
  }
  delta
}

# RMSEA interval from the noncentral chi-square: the noncentralities at which
# the statistic is the 95th and the 5th percentile.
rmsea_interval <- function(x2, df, n, level = 0.90) {
  noncentrality <- function(prob) {
    gap <- function(ncp) stats::pchisq(x2, df, ncp = ncp) - prob
    if (gap(0) <= 0) return(0)
    high <- max(x2, df, 1)
    while (gap(high) > 0) high <- 2 * high
    stats::uniroot(gap, c(0, high), tol = 1e-10)$root
  }
  tail <- (1 - level) / 2
  sqrt(c(noncentrality(1 - tail), noncentrality(tail)) / (n * df))
}

# Root mean square of the differences between the observed and the
# model-implied correlations of the item scores, over the item pairs that
# some row answered together.
srmsr <- function(observed, model, pairs) {
  difference <- observed - score_correlations(model)
  sqrt(mean(difference[pairs]^2, na.rm = TRUE))
}

# Correlations of the item scores from their means, second moments and
# cross-products E[y_i y_j] (the off-diagonal entries of cross).
score_correlations <- function(m) {
  covariance <- m$cross - tcrossprod(m$means)
  diag(covariance) <- m$second - m$means^2
  scale <- 1 / sqrt(diag(covariance))
  covariance * tcrossprod(scale)
}
