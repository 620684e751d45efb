# Category probabilities of fitted items at arbitrary latent trait points,
# with the same formulas (clamp and capped boundary curves) as the core, so
# that plots, fit statistics and simulation see what the model computes.

# Probabilities are kept inside [probability_floor, 1 - probability_floor],
# as in the core, so that their logarithms stay finite.
probability_floor <- 1e-10

# theta: a matrix with one row per point and one column per dimension (a
# vector for one dimension). Returns one matrix per item, points x categories
# (dichotomous items: the columns are the wrong and the correct response).
# With `direction` (one value per dimension), each matrix carries the
# derivative along that direction as attribute "derivative".
item_probabilities <- function(fit, theta, items = seq_len(nrow(fit$core$zetas)),
                               direction = NULL) {
  theta <- as.matrix(theta)
  d <- fit$dims
  if (ncol(theta) != d) stop_input("theta must have %d column(s), one per dimension", d)
  z <- fit$core$zetas
  lapply(items, function(i) {
    slopes <- z[i, seq_len(d)]
    eta <- drop(theta %*% slopes)
    rate <- if (is.null(direction)) NULL else sum(slopes * direction)
    if (fit$type == "dichotomous") {
      g <- z[i, d + 2L]
      s <- stats::plogis(eta + z[i, d + 1L])
      p <- clamp_probability(g + (1 - g) * s)
      out <- cbind(1 - p, p)
      if (!is.null(rate)) {
        dp <- (1 - g) * rate * s * (1 - s)
        attr(out, "derivative") <- cbind(-dp, dp)
      }
      return(out)
    }
    k <- fit$categories[i]
    intercepts <- z[i, d + seq_len(k - 1L)]
    boundary <- stats::plogis(outer(eta, intercepts, "+"))
    # Each boundary curve is capped by the one before it, as in the core.
    if (k > 2L) boundary <- t(apply(boundary, 1, cummin))
    boundary <- matrix(boundary, length(eta))
    above <- cbind(1, boundary, 0)
    out <- clamp_probability(above[, -(k + 1L), drop = FALSE] - above[, -1L, drop = FALSE])
    if (!is.null(rate)) {
      slope <- rate * above * (1 - above)
      attr(out, "derivative") <- slope[, -(k + 1L), drop = FALSE] - slope[, -1L, drop = FALSE]
    }
    out
  })
}

clamp_probability <- function(p) pmin(pmax(p, probability_floor), 1 - probability_floor)
