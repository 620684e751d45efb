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
  layout <- fit_layout(fit)
  lapply(items, function(i)
    kind_probabilities(layout$kinds[i], theta, z[i, layout$map[[i]]], fit$categories[i], direction))
}

clamp_probability <- function(p) pmin(pmax(p, probability_floor), 1 - probability_floor)
