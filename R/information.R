# Item and test information, and the reliability computed from them. The
# information of every item kind comes from its category probabilities
# (item_probabilities()) and their derivatives in theta,
#   I_i(theta) = sum_k grad P_ik grad P_ik' / P_ik,
# so that a kind whose probabilities are known has its information too.

item_information <- function(fit, theta, items = NULL, direction = NULL) {
  check_fit(fit)
  theta <- check_points(theta, fit$dims)
  items <- check_plot_items(items, colnames(fit$data))
  direction <- check_direction(direction, fit$dims)
  info <- information_array(fit, theta, items)
  if (is.null(direction) && fit$dims == 1L) return(as_points(info[, , 1, 1], theta, fit, items))
  if (is.null(direction)) return(info)
  along <- apply(info, c(1, 2), function(m) drop(direction %*% m %*% direction))
  as_points(along, theta, fit, items)
}

test_information <- function(fit, theta, items = NULL, direction = NULL) {
  check_fit(fit)
  theta <- check_points(theta, fit$dims)
  items <- check_plot_items(items, colnames(fit$data))
  direction <- check_direction(direction, fit$dims)
  total <- apply(information_array(fit, theta, items), c(1, 3, 4), sum)
  if (!is.null(direction) || fit$dims == 1L) {
    u <- if (is.null(direction)) 1 else direction
    out <- apply(total, 1, function(m) drop(u %*% m %*% u))
    return(structure(out, se = 1 / sqrt(out)))
  }
  dimnames(total) <- list(NULL, trait_names(fit$dims), trait_names(fit$dims))
  structure(total, se = information_se(total))
}

# Square roots of the diagonal of the inverse of each points' information
# matrix (points x d); NA where it is singular.
information_se <- function(total) {
  d <- dim(total)[2]
  se <- t(apply(total, 1, function(m) {
    inverse <- tryCatch(solve(m), error = function(e) matrix(NA_real_, d, d))
    v <- diag(inverse)
    ifelse(is.finite(v) & v > 0, sqrt(v), NA_real_)
  }))
  if (d == 1L) se <- t(se)
  colnames(se) <- trait_names(d)
  se
}

# Points x items, named by the items.
as_points <- function(values, theta, fit, items) {
  matrix(values, nrow(theta), length(items), dimnames = list(NULL, colnames(fit$data)[items]))
}

# points x items x d x d: every item's information matrix at every point.
information_array <- function(fit, theta, items) {
  d <- fit$dims
  gradients <- probability_gradients(fit, theta, items)
  out <- array(0, c(nrow(theta), length(items), d, d),
               dimnames = list(NULL, colnames(fit$data)[items], trait_names(d), trait_names(d)))
  for (j in seq_along(items)) {
    p <- gradients$p[[j]]
    for (r in seq_len(d))
      for (s in seq_len(r)) {
        v <- rowSums(gradients$dp[[r]][[j]] * gradients$dp[[s]][[j]] / p)
        out[, j, r, s] <- v
        out[, j, s, r] <- v
      }
  }
  out
}

# Category probabilities of the items at theta and their derivatives along
# every coordinate: the kind's own derivative where item_probabilities()
# gives one, else central differences with one Richardson step.
information_step <- 1e-3
probability_gradients <- function(fit, theta, items) {
  d <- fit$dims
  p <- item_probabilities(fit, theta, items)
  dp <- lapply(seq_len(d), function(r) {
    unit <- replace(numeric(d), r, 1)
    exact <- item_probabilities(fit, theta, items, direction = unit)
    lapply(seq_along(items), function(j) {
      derivative <- attr(exact[[j]], "derivative")
      if (!is.null(derivative)) return(unname(derivative))
      shifted <- function(h) item_probabilities(fit, sweep(theta, 2, unit * h, "+"), items[j])[[1]]
      h <- information_step
      wide <- (shifted(h) - shifted(-h)) / (2 * h)
      narrow <- (shifted(h / 2) - shifted(-h / 2)) / h
      unname((4 * narrow - wide) / 3)
    })
  })
  list(p = lapply(p, unname), dp = dp)
}

# theta as a points x d matrix: a vector for one dimension (or one point in
# several), a matrix with one column per dimension.
check_points <- function(theta, dims) {
  if (is.data.frame(theta)) theta <- as.matrix(theta)
  if (!is.numeric(theta) || !length(theta) || !all(is.finite(theta)))
    stop_input("theta must be finite numbers: a vector of points (one dimension) or a matrix with one row per point and one column per dimension")
  if (is.null(dim(theta))) {
    theta <- if (dims == 1L) matrix(theta, ncol = 1L) else if (length(theta) == dims) matrix(theta, 1L) else
      stop_input("theta must be a matrix with %d columns, one per dimension (a vector of %d values is one point), not a vector of %d values",
                 dims, dims, length(theta))
  }
  if (length(dim(theta)) != 2L || ncol(theta) != dims)
    stop_input("theta must be a matrix with %d column(s), one per dimension, not %d", dims,
               if (length(dim(theta)) == 2L) ncol(theta) else length(dim(theta)))
  unname(theta + 0)
}

# A direction in the latent space, scaled to length 1 (NULL: none).
check_direction <- function(direction, dims) {
  if (is.null(direction)) return(NULL)
  if (!is.numeric(direction) || length(direction) != dims || !all(is.finite(direction)) ||
      all(direction == 0))
    stop_input("direction must be %d finite number(s), one per dimension, not all 0", dims)
  direction / sqrt(sum(direction^2))
}

irt_reliability <- function(fit) {
  check_fit(fit)
  refuse_bifactor(fit)
  nodes <- fit$grid$nodes
  weights <- node_weights(fit)
  total <- apply(information_array(fit, nodes, seq_len(ncol(fit$data))), c(1, 3, 4), sum)
  error <- information_se(total)^2
  error[is.na(error)] <- Inf
  # The reliability at theta, var / (var + SE(theta)^2) with the latent
  # variance of the grid (1 for the standard normal), averaged over the grid.
  centre <- colSums(weights * nodes)
  spread <- colSums(weights * sweep(nodes, 2, centre)^2)
  marginal <- colSums(weights / (1 + sweep(error, 2, spread, "/")))

  scores <- reliability_scores(fit)
  empirical <- rep(NA_real_, fit$dims)
  if (!is.null(scores)) {
    sd <- attr(scores, "sd")
    w <- if (length(fit$weights) == nrow(scores)) fit$weights else rep(1, nrow(scores))
    w <- w / sum(w)
    mean <- colSums(w * scores)
    variance <- colSums(w * sweep(scores, 2, mean)^2)
    empirical <- variance / (variance + colSums(w * sd^2))
  }
  out <- rbind(marginal = marginal, empirical = empirical)
  colnames(out) <- trait_names(fit$dims)
  out
}

# EAP scores, with their posterior SDs, of the examinees a fit was made
# from; NULL for a fit whose responses stay on the workers of a cluster.
reliability_scores <- function(fit) {
  if (fit$format != "matrix") return(if (is.null(fit$cluster)) irt_scores(fit, format = "matrix"))
  x <- fit$data
  suppressMessages(standard_scores(fit, x, "EAP", "examinee", integer(0), nrow(x), NULL,
                                   row_groups = fit$group_info$codes))
}
