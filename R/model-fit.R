# model_fit(): the limited-information statistic M2 of Maydeu-Olivares and
# Joe (M2* on the means and cross-products of the item scores when some item
# has more than two categories), with RMSEA and SRMSR; and the LD chi-square
# of Chen and Thissen for every item pair, residuals(fit, type = "LD").

model_fit <- function(fit) {
  check_fit_argument(fit)
  if (!is.null(fit$latent))
    stop_input("model_fit() takes fits whose latent distribution is fixed; this fit estimated %d latent parameter(s) (Rasch or common-slope model, or a loading pattern), which the M2 Jacobian does not cover",
               fit$latent$estimated)
  cases <- complete_cases(fit, "model_fit")
  y <- cases$scores
  w <- cases$weights
  n <- sum(w)
  items <- ncol(y)
  pairs <- item_pairs(items)
  density <- node_weights(fit)
  moments <- score_moments(item_probabilities(fit, fit$grid$nodes))
  margins <- items + nrow(pairs)

  mask <- free_parameter_mask(fit)
  # A parameter shared by items is one column: the sum of its places'.
  places <- which(mask, arr.ind = TRUE)
  parameter <- seq_len(nrow(places))
  if (!is.null(fit$shared)) {
    id <- fit$shared[places]
    parameter <- ifelse(id > 0, match(id, id), parameter)
    parameter <- match(parameter, unique(parameter))
  }
  q <- max(parameter, 0L)
  df <- margins - q
  if (df < 1)
    stop_input("M2 needs more univariate and bivariate margins than free parameters, but fit has %d margins and %d free item parameters (df = %d); use more items or a model with fewer parameters",
               margins, q, df)

  cross <- crossprod(y * w, y) / n
  means <- colSums(w * y) / n
  observed <- c(means, cross[pairs])
  mu <- moments$mean
  model_cross <- crossprod(mu * density, mu)
  implied <- c(colSums(density * mu), model_cross[pairs])
  xi <- margin_covariance(moments, density, pairs)
  delta <- margin_jacobian(fit, mask, mu, density, pairs)
  delta <- t(rowsum(t(delta), parameter, reorder = FALSE))

  # C2 = Xi^-1 - Xi^-1 D (D' Xi^-1 D)^-1 D' Xi^-1 equals
  # Dc (Dc' Xi Dc)^-1 Dc' for an orthogonal complement Dc of D.
  decomposition <- qr(delta)
  if (decomposition$rank < q)
    stop_input("M2 cannot be computed for fit: the margins do not determine its %d free item parameters (the Jacobian has rank %d)",
               q, decomposition$rank)
  complement <- qr.Q(decomposition, complete = TRUE)[, q + seq_len(df), drop = FALSE]
  e <- crossprod(complement, observed - implied)
  m2 <- n * sum(e * solve(crossprod(complement, xi %*% complement), e))

  rmsea <- sqrt(max(m2 - df, 0) / (n * df))
  interval <- rmsea_interval(m2, df, n)
  data.frame(statistic = if (all(fit$categories == 2L)) "M2" else "M2*", M2 = m2, df = as.integer(df),
             p = stats::pchisq(m2, df, lower.tail = FALSE), RMSEA = rmsea,
             RMSEA_lower = interval[1], RMSEA_upper = interval[2],
             SRMSR = srmsr(list(means = means, second = diag(cross), cross = cross),
                           list(means = colSums(density * mu), second = colSums(density * moments$second),
                                cross = model_cross), pairs),
             n = n, stringsAsFactors = FALSE)
}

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
    slope <- (mean_at(value + h) - mean_at(value - h)) / (2 * h)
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
# model-implied correlations of the item scores, over the item pairs.
srmsr <- function(observed, model, pairs) {
  difference <- score_correlations(observed) - score_correlations(model)
  sqrt(mean(difference[pairs]^2))
}

# Correlations of the item scores from their means, second moments and
# cross-products E[y_i y_j] (the off-diagonal entries of cross).
score_correlations <- function(m) {
  covariance <- m$cross - tcrossprod(m$means)
  diag(covariance) <- m$second - m$means^2
  scale <- 1 / sqrt(diag(covariance))
  covariance * tcrossprod(scale)
}
