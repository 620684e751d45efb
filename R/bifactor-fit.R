# model_fit() under the bifactor reduction (R/bifactor.R): the margins'
# model moments on the reduced grid. Given the general traits the specific
# traits are independent, so a margin's mean given general node g is the
# product, over the specific traits its items load on, of each one's sum
# over its points (the items of one specific trait multiplied within the
# sum); its model mean and derivatives are the general weights' average of
# these, and the cross moments of two margins come from the core
# (src/engine/bifactor_margins.h). Each is the sum that the product grid of
# the same points gives, so M2 is the same, at the cost of the reduction.

# The node weights of group k of a bifactor fit: the general traits'
# weights on the general nodes (Gg) and every specific trait's on its
# points (Q x S), each the normal density of the group's distribution
# normalised over its nodes, as the core weighs them.
bifactor_weights <- function(fit, group = 1L) {
  reduction <- attr(fit$grid$nodes, "bifactor")
  nodes <- fit$grid$nodes
  q <- length(reduction$specific_weights)
  gg <- length(reduction$general_weights)
  specifics <- max(reduction$dimension_specific) + 1L
  lat <- fit$latent
  if (is.null(lat))
    return(list(general = reduction$general_weights,
                specific = matrix(reduction$specific_weights, q, specifics)))
  general <- which(reduction$dimension_specific < 0L)
  mean <- lat$means[group, ]
  covariance <- lat$covariances[[group]]
  specific <- vapply(seq_len(specifics), function(s) {
    k <- which(reduction$dimension_specific == s - 1L)
    latent_weights(nodes[seq_len(q), k, drop = FALSE], mean[k], covariance[k, k, drop = FALSE])
  }, numeric(q))
  list(general = latent_weights(nodes[(seq_len(gg) - 1L) * q + 1L, general, drop = FALSE], mean[general],
                                covariance[general, general, drop = FALSE]),
       specific = matrix(specific, q))
}

# The sums over the specific points of values at the reduced nodes (G x
# columns, node g * Q + t in row g * Q + t + 1) for the items of specific
# trait `s` (0-based; -1: general-only items, whose values do not depend on
# the specific points): Gg x columns.
specific_sums <- function(values, s, weights) {
  q <- nrow(weights$specific)
  gg <- length(weights$general)
  if (s < 0L) return(values[(seq_len(gg) - 1L) * q + 1L, , drop = FALSE])
  matrix(crossprod(weights$specific[, s + 1L], matrix(values, q)), gg)
}

# Every margin's mean given each general node (Gg x margins), from the
# items' means of their functions at the nodes (mf, mg: G x columns, as
# node_margins() forms them); `moved` (optional) is list(item, df, dg), the
# derivatives of one item's columns, which then take their place in the
# margins of that item (the others' margins are 0).
conditional_margins <- function(mf, mg, design, weights, item_specific, moved = NULL) {
  s <- design$stats
  f_offset <- c(0L, cumsum(vapply(design$F, ncol, integer(1))))
  uni <- s[, "item2"] == 0L
  out <- matrix(0, length(weights$general), nrow(s))
  item1 <- s[, "item1"]
  item2 <- s[, "item2"]
  columns_f <- f_offset[item1] + s[, "f1"]
  columns_1 <- design$g_offset[item1] + s[, "f1"]
  columns_2 <- ifelse(uni, 0L, design$g_offset[pmax(item2, 1L)] + s[, "f2"])
  block1 <- item_specific[item1]
  block2 <- ifelse(uni, -1L, item_specific[pmax(item2, 1L)])
  if (!is.null(moved)) {
    i <- moved$item
    keep <- item1 == i | (!uni & item2 == i)
    # The moved item first in each of its pairs.
    swap <- !uni & item2 == i
    columns_1[swap] <- columns_2[swap]
    columns_2[swap] <- design$g_offset[item1[swap]] + s[swap, "f1"]
    block2[swap] <- block1[swap]
    block1[keep] <- item_specific[i]
    df <- mf
    df[, f_offset[i] + seq_len(ncol(moved$df))] <- moved$df
    dg <- mg
    dg[, design$g_offset[i] + seq_len(ncol(moved$dg))] <- moved$dg
  } else {
    keep <- rep(TRUE, nrow(s))
    df <- mf
    dg <- mg
  }
  for (b in unique(block1[uni & keep]))
    out[, uni & keep & block1 == b] <- specific_sums(df[, columns_f[uni & keep & block1 == b], drop = FALSE], b, weights)
  pairs <- !uni & keep
  same <- pairs & block1 == block2 & block1 >= 0L
  for (b in unique(block1[same])) {
    at <- same & block1 == b
    out[, at] <- specific_sums(dg[, columns_1[at], drop = FALSE] * mg[, columns_2[at], drop = FALSE], b, weights)
  }
  apart <- which(pairs & !same)
  if (length(apart)) {
    first <- matrix(0, length(weights$general), length(apart))
    second <- first
    for (b in unique(block1[apart])) {
      at <- block1[apart] == b
      first[, at] <- specific_sums(dg[, columns_1[apart][at], drop = FALSE], b, weights)
    }
    for (b in unique(block2[apart])) {
      at <- block2[apart] == b
      second[, at] <- specific_sums(mg[, columns_2[apart][at], drop = FALSE], b, weights)
    }
    out[, apart] <- first * second
  }
  out
}

# The model side of one group's margins under the reduction, in the fields
# of view_margins(): the implied margins, their covariance for one
# examinee and the model moments of the item scores; the observed side is
# view_margins()'s on a grid of one node, whose model fields are replaced.
# `fit` is the whole fit, for the group's latent distribution.
reduced_view_margins <- function(view, design, fit) {
  reduction <- attr(view$grid$nodes, "bifactor")
  single <- view
  single$grid <- list(nodes = matrix(0, 1L, view$dims), weights = 1)
  part <- view_margins(single, design)
  group <- if (is.null(view$view)) 1L else view$view$group
  weights <- bifactor_weights(fit, group)
  item_specific <- reduction$item_specific[if (is.null(view$view)) seq_len(ncol(view$data)) else view$view$columns]
  probs <- item_probabilities(view, view$grid$nodes)
  mf <- do.call(cbind, Map(`%*%`, probs, design$F))
  mg <- do.call(cbind, Map(`%*%`, probs, design$G))
  conditional <- conditional_margins(mf, mg, design, weights, item_specific)
  implied <- colSums(weights$general * conditional)
  s <- design$stats
  margins <- cbind(s[, "item1"], s[, "f1"] + ifelse(s[, "item2"] == 0L, 0L, vapply(design$F, ncol, integer(1))[s[, "item1"]]),
                   s[, "item2"], s[, "f2"] + vapply(design$F, ncol, integer(1))[pmax(s[, "item2"], 1L)]) - 1L
  moments <- function(margins, functions)
    .Call("Quenmire_bifactor_margin_moments", unname(probs), functions, margins,
          list(general = weights$general, specific = weights$specific, item_specific = as.integer(item_specific)),
          PACKAGE = "Quenmire")
  tables <- Map(function(f, g) unname(cbind(f, g)), design$F, design$G)
  storage.mode(margins) <- "integer"
  part$implied <- implied
  part$xi <- moments(margins, tables) - tcrossprod(implied)
  # The item scores' means, second moments and cross moments.
  items <- length(probs)
  scores <- lapply(probs, function(p) matrix(seq_len(ncol(p)) - 1, ncol(p), 1))
  score_margins <- cbind(seq_len(items) - 1L, 0L, -1L, 0L)
  storage.mode(score_margins) <- "integer"
  second <- moments(score_margins, scores)
  means <- vapply(seq_len(items), function(i)
    sum(weights$general * specific_sums(probs[[i]] %*% scores[[i]], item_specific[i], weights)), numeric(1))
  part$model_moments <- list(means = means, second = diag(second), cross = second)
  part$weights <- weights
  part$item_specific <- item_specific
  part$mf <- mf
  part$mg <- mg
  part
}

# Derivatives of the margins with respect to the free item parameters of a
# view (as margin_jacobian()), under the reduction.
reduced_margin_jacobian <- function(view, mask, part, design)
  free_parameter_jacobian(view, mask, nrow(design$stats), function(i, slope) {
    moved <- list(item = i, df = slope %*% design$F[[i]], dg = slope %*% design$G[[i]])
    colSums(part$weights$general *
              conditional_margins(part$mf, part$mg, design, part$weights, part$item_specific, moved))
  })

# Derivatives of a group's implied margins with respect to entry `entry`
# of its latent parameter vector, under the reduction (as
# margin_latent_jacobian()).
reduced_margin_latent_jacobian <- function(fit, group, entry, part, design) {
  p <- fit$latent$parameters[group, ]
  at <- function(value) {
    p[entry] <- value
    moved <- fit
    m <- latent_vector_moments(p, fit$dims)
    moved$latent$means[group, ] <- m$means
    moved$latent$covariances[[group]] <- m$correlations * tcrossprod(m$sds)
    weights <- bifactor_weights(moved, group)
    colSums(weights$general * conditional_margins(part$mf, part$mg, design, weights, part$item_specific))
  }
  h <- 1e-5 * max(1, abs(p[entry]))
  (at(p[entry] + h) - at(p[entry] - h)) / (2 * h)
}
