# Category probabilities of fitted items at arbitrary latent trait points,
# computed by the core's item kinds (R/kinds.R), so that plots, fit
# statistics and simulation see what the model computes.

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
  layout <- fit$layout
  chosen <- list(kinds = layout$kinds[items], map = layout$map[items])
  parameters <- to_core_layout(fit$core$zetas[items, , drop = FALSE], chosen)
  kinds_probabilities(chosen$kinds, fit$categories[items], parameters, theta, direction)
}
