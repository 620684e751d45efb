# Latent structure: confirmatory loading patterns, the latent distribution
# (means, standard deviations, correlations) as model parameters, groups of
# examinees, the Rasch and common-slope parameterisations, rotation of
# exploratory solutions and likelihood-ratio DIF tests.
#
# The core estimates the latent distribution in its EM loop (see
# src/engine/latent_distribution.h): one parameter vector per group, with
# the means, the logarithms of the standard deviations and atanh of the
# canonical partial correlations; the front end says which entries are free.

# Length of one group's latent parameter vector in d dimensions.
latent_length <- function(dims) 2L * dims + (dims * (dims - 1L)) %/% 2L

# Fewest examinees a group may have.
min_group_size <- 10L

# The loading pattern: TRUE where an item has a slope on a trait. From a
# logical or 0/1 matrix (items x traits) or a list of item numbers or names
# per trait, such as list(F1 = 1:5, F2 = 6:10).
check_loadings <- function(loadings, items) {
  n <- length(items)
  if (is.list(loadings) && !is.data.frame(loadings)) {
    if (!length(loadings)) stop_input("loadings must name at least one trait")
    pattern <- matrix(FALSE, n, length(loadings))
    for (k in seq_along(loadings)) {
      v <- loadings[[k]]
      if (is.character(v)) {
        unknown <- setdiff(v, items)
        if (length(unknown))
          stop_input("loadings[[%d]] names unknown item(s): %s", k, paste(unknown, collapse = ", "))
        v <- match(v, items)
      }
      if (!is.numeric(v) || anyNA(v) || any(v != round(v)) || any(v < 1) || any(v > n))
        stop_input("loadings[[%d]] must hold item numbers in 1 ... %d or item names", k, n)
      pattern[v, k] <- TRUE
    }
    traits <- names(loadings)
  } else if (is.matrix(loadings) || is.data.frame(loadings)) {
    loadings <- as.matrix(loadings)
    # Rows named by item are matched by name, every item once.
    if (!is.null(rownames(loadings)) && (is.logical(loadings) || is.numeric(loadings))) {
      rows <- table_rows(rownames(loadings), nrow(loadings), items, items, seq_len(n), "loadings")
      if (anyNA(rows))
        stop_input("loadings has no row for item(s) %s; name every item once (or give one row per item and no row names)",
                   show_items(items[is.na(rows)]))
      loadings <- loadings[rows, , drop = FALSE]
    }
    if (!(is.logical(loadings) || is.numeric(loadings)) || nrow(loadings) != n || anyNA(loadings))
      stop_input("loadings as a matrix must have one row per item (%d) and one column per trait, TRUE (or 1) where the item loads on the trait",
                 n)
    pattern <- loadings != 0
    traits <- colnames(loadings)
  } else {
    stop_input("loadings must be a matrix (items x traits) or a list of items per trait, such as list(F1 = 1:5, F2 = 6:10)")
  }
  if (is.null(traits) || any(!nzchar(traits))) traits <- paste0("F", seq_len(ncol(pattern)))
  empty <- which(colSums(pattern) == 0)
  if (length(empty))
    stop_input("loadings: trait '%s' has no item; give every trait at least one item", traits[empty[1]])
  unloaded <- which(rowSums(pattern) == 0)
  if (length(unloaded))
    stop_input("loadings: item '%s' loads on no trait; give every item at least one trait",
               items[unloaded[1]])
  dimnames(pattern) <- list(items, traits)
  pattern
}

# The loading pattern, the groups and the items held equal across them,
# checked; with groups also what a refit with other items held equal takes
# (`refit`, the arguments of irt_fit(); DIF tests).
latent_arguments <- function(loadings, group, invariance, items, dims, constrained_items,
                             responses, refit) {
  pattern <- if (!is.null(loadings)) check_loadings(loadings, items)
  if (!is.null(pattern) && ncol(pattern) != dims)
    stop_input("loadings has %d trait(s), but dims = %d; leave dims out to take it from loadings",
               ncol(pattern), dims)
  if (!is.null(pattern) && !is.null(constrained_items))
    stop_input("constrained_items are for exploratory models; a loading pattern (loadings) identifies the model itself")
  groups <- check_group(group, responses$n_rows, responses$omitted)
  list(pattern = pattern, group = groups,
       invariant = if (!is.null(groups)) check_invariance(invariance, items),
       group_args = if (!is.null(groups)) refit)
}

# The groups of the rows (after rows were omitted): a factor whose first
# level is the reference group.
check_group <- function(group, n_rows, omitted) {
  if (is.null(group)) return(NULL)
  if (!is.null(dim(group)) || !(is.factor(group) || is.character(group) || is.numeric(group) || is.logical(group)))
    stop_input("group must be a vector (one group per row of data), not %s", describe_value(group))
  if (length(group) != n_rows)
    stop_input("group must have one value per row of data (%d), not %d values", n_rows, length(group))
  if (anyNA(group)) stop_input("group has missing values (row %d first)", which(is.na(group))[1])
  group <- if (is.factor(group)) group else factor(group)
  if (length(omitted)) group <- group[-omitted, drop = FALSE]
  counts <- table(group)
  if (length(counts) < 2L) stop_input("group must have at least two groups; it has one")
  if (length(counts) > 127L) stop_input("group may have at most 127 groups, not %d", length(counts))
  small <- counts[counts < min_group_size]
  if (length(small))
    stop_input("group '%s' has %d examinee(s) with responses; every group needs at least %d",
               names(small)[1], small[[1]], min_group_size)
  group
}

# The items whose parameters are the same in every group: "all" (or NULL),
# "none", or item numbers or names.
check_invariance <- function(invariance, items) {
  if (is.null(invariance) || identical(invariance, "all")) return(seq_along(items))
  if (identical(invariance, "none")) return(integer(0))
  if (is.character(invariance)) {
    unknown <- setdiff(invariance, items)
    if (length(unknown))
      stop_input("invariance names unknown item(s): %s (give \"all\", \"none\" or the items held equal across groups)",
                 paste(unknown, collapse = ", "))
    invariance <- match(invariance, items)
  }
  if (!is.numeric(invariance) || anyNA(invariance) || any(invariance != round(invariance)) ||
      any(invariance < 1) || any(invariance > length(items)))
    stop_input("invariance must be \"all\", \"none\" or the items held equal across groups, as numbers in 1 ... %d or names",
               length(items))
  sort(unique(as.integer(invariance)))
}

# Items free across groups get one column per group, missing outside it; the
# missing-response likelihood then estimates their parameters per group.
# Returns the data and, per column, the original item.
split_free_items <- function(x, group, free_items) {
  source <- seq_len(ncol(x))
  if (!length(free_items)) return(list(x = x, item = source))
  columns <- list()
  names <- character(0)
  item <- integer(0)
  for (j in seq_len(ncol(x))) {
    if (!j %in% free_items) {
      columns[[length(columns) + 1L]] <- x[, j]
      names <- c(names, colnames(x)[j])
      item <- c(item, j)
      next
    }
    for (g in levels(group)) {
      v <- x[, j]
      v[group != g] <- NA
      if (length(unique(v[!is.na(v)])) < 2L)
        stop_input("item '%s' has a single response in group '%s', so its parameters cannot be estimated separately there; hold it equal across groups (invariance)",
                   colnames(x)[j], g)
      columns[[length(columns) + 1L]] <- v
      names <- c(names, paste0(colnames(x)[j], ".", g))
      item <- c(item, j)
    }
  }
  out <- do.call(cbind, columns)
  dimnames(out) <- list(rownames(x), names)
  list(x = out, item = item)
}

# Which latent parameters are free: the standard deviations of the
# reference group when the slopes are fixed (Rasch), its correlations under
# a confirmatory pattern, and every mean, standard deviation and
# correlation of the other groups when some items are held equal across
# groups. NULL when the model has no latent parameter (one standard normal
# group).
latent_description <- function(dims, group, rasch, confirmatory, anchored) {
  L <- latent_length(dims)
  count <- if (is.null(group)) 1L else nlevels(group)
  free <- matrix(FALSE, count, L)
  sds <- dims + seq_len(dims)
  correlations <- if (dims > 1L) (2L * dims + 1L):L else integer(0)
  if (rasch) free[1, sds] <- TRUE
  if (confirmatory) free[1, correlations] <- TRUE
  if (count > 1L) {
    if (anchored) free[-1, ] <- TRUE else free[-1, ] <- rep(free[1, ], each = count - 1L)
  }
  if (count == 1L && !any(free)) return(NULL)
  list(start = matrix(0, count, L), free = free,
       groups = if (is.null(group)) NULL else as.integer(group) - 1L)
}

# The latent density asked of irt_fit(): "normal"; "EH", an empirical
# histogram on the grid (one dimension, equally spaced nodes), estimated per
# group with `smooth` passes of a [1, 2, 1] / 4 kernel per EM cycle; or
# "davidian", a Davidian curve of degree `degree` (NULL: not given).
check_density <- function(density, density_smooth, density_degree, dims, model) {
  density <- match_name(density, c("normal", "EH", "davidian"), "density", c(histogram = "EH"))
  smooth <- check_count(density_smooth, "density_smooth", min = 0, max = 1000)
  if (smooth > 0L && density != "EH")
    stop_input("density_smooth smooths the histogram of density = \"EH\"; leave it 0 for density = \"%s\"", density)
  if (!is.null(density_degree) && density != "davidian")
    stop_input("density_degree is the degree of the curve of density = \"davidian\"; leave it out for density = \"%s\"", density)
  if (density == "normal") return(NULL)
  degree <- if (density == "davidian") check_count(if (is.null(density_degree)) 4 else density_degree,
                                                   "density_degree", min = 1, max = 10)
  if (dims != 1L)
    stop_input("density = \"%s\" estimates the density of one trait; use dims = 1 (or density = \"normal\")", density)
  if (identical(model, "Rasch"))
    stop_input("density = \"%s\" fixes the trait's mean and SD, which the Rasch model estimates; use model = \"1PL\" (a common slope) with it", density)
  list(kind = density, smooth = smooth, degree = degree)
}

# The grid of an EH or Davidian fit: one column of nodes that increase in
# equal steps.
check_density_grid <- function(density, grid) {
  if (is.null(density)) return(invisible())
  x <- grid$nodes[, 1]
  steps <- diff(x)
  if (length(x) < 5L || any(steps <= 0) || diff(range(steps)) > 1e-8 * max(1, abs(steps[1])))
    stop_input("density = \"%s\" needs a grid of at least 5 nodes that increase in equal steps, as quadrature_grid(1) gives",
               density$kind)
  invisible()
}

# The histogram of an EH or Davidian fit for the core: every group's density
# starts at the grid's (normal) weights. EH: a group whose normal mean and
# SD would be fixed (the reference group, or every group when no item is
# held equal) is moved back to mean 0 and SD 1 each cycle, the others keep
# their location and scale; the normal entries are then unused and none is
# free. Davidian: the curve is standardised, and moved by the group's
# normal mean and SD, free as for the normal density.
histogram_description <- function(latent, density, grid) {
  if (is.null(latent))
    latent <- list(start = matrix(0, 1L, latent_length(1L)), free = matrix(FALSE, 1L, latent_length(1L)),
                   groups = NULL)
  count <- nrow(latent$start)
  latent$histogram <- matrix(grid$weights / sum(grid$weights), length(grid$weights), count)
  latent$smooth <- density$smooth
  if (density$kind == "davidian") {
    # Every group's curve is estimated, with the free mean and SD of a
    # group that has them.
    latent$histogram_step <- rep(1L, count)
    latent$davidian <- density$degree
    return(latent)
  }
  latent$histogram_step <- ifelse(latent$free[, 1], 1L, 2L)
  latent$free[] <- FALSE
  latent
}

# Free parameters of the histograms: G - 1 weights, less the mean and SD of
# a standardised one; of Davidian curves, the degree per group and the free
# means and SDs.
histogram_count <- function(latent) {
  if (!is.null(latent$davidian)) return(sum(latent$free) + nrow(latent$start) * latent$davidian)
  sum(nrow(latent$histogram) - 1L - ifelse(latent$histogram_step == 2L, 2L, 0L))
}

# The latent matrix for the core, with the histograms (fixed, unless
# `estimate`) as its attributes (see add_histograms in
# src/standard_routines.cpp).
latent_matrix <- function(latent, estimate = TRUE) {
  if (is.null(latent)) return(matrix(0, 0, 0))
  out <- unname(latent$start)
  storage.mode(out) <- "double"
  out <- regression_attributes(out, latent$regression, estimate)
  if (!is.null(latent$histogram)) {
    attr(out, "histogram") <- unname(latent$histogram)
    if (estimate) {
      attr(out, "histogram_step") <- as.integer(latent$histogram_step)
      attr(out, "smoothing") <- as.double(latent$smooth)
      if (!is.null(latent$davidian)) attr(out, "davidian") <- as.double(latent$davidian)
    }
  }
  out
}

# More items than dimensions, unless a loading pattern identifies the model.
check_item_count <- function(dims, items, pattern) {
  if (dims >= items && is.null(pattern))
    stop_input("dims = %d needs more items than dimensions, but data have %d items; use dims of at most %d",
               dims, items, items - 1L)
}

# The responses with the items free across groups as one column per group,
# per column its original item, and the loading pattern by column.
split_structure <- function(x, structure) {
  split <- if (!is.null(structure$group))
    split_free_items(x, structure$group, setdiff(seq_len(ncol(x)), structure$invariant))
  else list(x = x, item = seq_len(ncol(x)))
  pattern <- structure$pattern
  if (!is.null(pattern)) {
    pattern <- pattern[split$item, , drop = FALSE]
    dimnames(pattern) <- list(colnames(split$x), colnames(pattern))
  }
  c(split, list(original = colnames(x), pattern = pattern))
}

# The latent distribution of a fit from the core's result, its parameters
# counted, and the grid weighted by the reference group's estimated
# distribution for the methods that integrate over the trait.
estimated_latent <- function(core, latent, structure, dims, grid) {
  if (is.null(latent)) return(list(core = core, latent = NULL, grid = grid))
  pattern <- structure$pattern
  traits <- if (is.null(pattern)) trait_names(dims) else colnames(pattern)
  summary <- latent_summary(core, latent, structure$group, traits)
  if (!is.null(latent$regression)) {
    # The methods treat the residual covariances as known; the regression
    # reports its own coefficients.
    described <- latent
    described$regression <- c(latent$regression, structure$regression[c("formula", "terms", "xlevels")])
    summary$regression <- regression_summary(core, described, traits, summary, structure$regression$weights,
                                             levels(structure$group))
    summary$estimated <- summary$estimated + summary$regression$count
    summary$free[] <- FALSE
  }
  core$parameter_count <- core$parameter_count + summary$estimated
  # A reduced grid's nodes are no product grid: its weights stay the
  # reduction's (the core weighs it from the latent parameters).
  grid$weights <- if (!is.null(attr(grid$nodes, "bifactor"))) grid$weights
                  else if (!is.null(summary$histogram)) summary$histogram[, 1]
                  else if (!is.null(summary$regression))
                    latent_weights(grid$nodes, summary$regression$marginal_mean, summary$regression$marginal_covariance)
                  else latent_weights(grid$nodes, summary$means[1, ], summary$covariances[[1]])
  list(core = core, latent = summary, grid = grid)
}

# What a fit of several groups keeps about them.
group_info <- function(structure, split) {
  group <- structure$group
  if (is.null(group)) return(NULL)
  list(levels = levels(group), codes = as.integer(group) - 1L, items = split$original,
       invariant = structure$invariant, item_of_column = split$item, call_args = structure$group_args)
}

# The node weights of group k of a fit with an estimated latent
# distribution: its histogram, or its normal density on the grid.
group_weights <- function(fit, k) {
  lat <- fit$latent
  if (!is.null(lat$histogram)) return(lat$histogram[, k])
  latent_weights(fit$grid$nodes, lat$means[k, ], lat$covariances[[k]])
}

# Normal density of the nodes, normalised to sum 1: the node weights of a
# trait N(mean, covariance) on the grid.
latent_weights <- function(nodes, mean, covariance) {
  centred <- sweep(nodes, 2, mean)
  q <- rowSums((centred %*% solve(covariance)) * centred)
  density <- attr(nodes, "point_density")
  # On a point set: the density over the points' own (importance weights).
  if (!is.null(density)) q <- q + 2 * density
  w <- exp(-0.5 * (q - min(q)))
  w / sum(w)
}

# The latent distribution of a fit from the core's result.
latent_summary <- function(core, described, group, traits) {
  out <- core$latent
  count <- nrow(out$means)
  names <- if (is.null(group)) "all" else levels(group)
  means <- out$means
  dimnames(means) <- list(names, traits)
  covariances <- lapply(seq_len(count), function(k) {
    m <- matrix(out$covariances[, , k], length(traits))
    dimnames(m) <- list(traits, traits)
    m
  })
  names(covariances) <- names
  sds <- t(vapply(covariances, function(m) sqrt(diag(m)), numeric(length(traits))))
  if (length(traits) == 1L) sds <- matrix(sds, ncol = 1)
  dimnames(sds) <- list(names, traits)
  summary <- list(groups = names, means = means, sds = sds, covariances = covariances,
                  correlations = lapply(covariances, stats::cov2cor), parameters = out$parameters,
                  free = described$free, estimated = sum(described$free))
  if (!is.null(out$histogram)) {
    histogram <- out$histogram
    dimnames(histogram) <- list(NULL, names)
    summary$density <- if (is.null(described$davidian)) "EH" else "davidian"
    summary$histogram <- histogram
    summary$histogram_step <- described$histogram_step
    summary$smooth <- described$smooth
    summary$estimated <- histogram_count(described)
    if (!is.null(described$davidian)) {
      summary$davidian <- out$davidian
      dimnames(summary$davidian) <- list(names, paste0("m", seq_len(ncol(out$davidian)) - 1L))
      # The methods treat the curve, with its location and scale, as known.
      summary$free[] <- FALSE
    }
  }
  summary
}

# The common-slope 2PL from a fit of the Rasch model: the trait rescaled to
# unit variance in the reference group, so that each dimension's slope is
# that group's standard deviation and the other groups' means and standard
# deviations are in its units. The intercepts do not change.
common_slope_form <- function(fit) {
  lat <- fit$latent
  d <- fit$dims
  s <- lat$sds[1, ]
  slopes <- fit$coefficients[, seq_len(d), drop = FALSE]
  fit$coefficients[, seq_len(d)] <- sweep(slopes, 2, s, "*")
  fit$core$zetas[, seq_len(d)] <- fit$coefficients[, seq_len(d)]
  # Long-format fits score from the core's own parameter matrix.
  if (!is.null(fit$core$raw_parameters)) fit$core$raw_parameters[, seq_len(d)] <- fit$coefficients[, seq_len(d)]
  scale <- diag(1 / s, d)
  lat$means <- lat$means %*% scale
  dimnames(lat$means) <- dimnames(fit$latent$means)
  lat$covariances <- lapply(lat$covariances, function(m) {
    out <- scale %*% m %*% scale
    dimnames(out) <- dimnames(m)
    out
  })
  lat$sds <- sweep(lat$sds, 2, s, "/")
  # The core's parameters: means and log standard deviations in the new units.
  lat$parameters[, seq_len(d)] <- lat$parameters[, seq_len(d), drop = FALSE] %*% scale
  lat$parameters[, d + seq_len(d)] <- sweep(lat$parameters[, d + seq_len(d), drop = FALSE], 2, log(s))
  # The common slope is the estimated parameter in place of the reference
  # group's standard deviation; the standard errors take the Rasch form's.
  lat$rasch_parameters <- fit$latent$parameters
  fit$latent <- lat
  fit$common_slope <- stats::setNames(s, colnames(lat$means))
  fit
}

# Starting slopes for a confirmatory pattern: each item's correlation with
# the mean score of each trait's items, kept inside the starting bounds.
pattern_loadings <- function(x, pattern) {
  scale <- x / rep(pmax(apply(x, 2, max, na.rm = TRUE), 1), each = nrow(x))
  correlations <- matrix(0, nrow(pattern), ncol(pattern))
  for (k in seq_len(ncol(pattern))) {
    total <- rowMeans(scale[, pattern[, k], drop = FALSE], na.rm = TRUE)
    for (i in which(pattern[, k]))
      correlations[i, k] <- suppressWarnings(stats::cor(x[, i], total, use = "pairwise.complete.obs"))
  }
  bounded_pattern_loadings(correlations, pattern)
}

# Starting loadings from the item-trait correlations of a pattern: 0.5
# where a correlation is missing, kept inside the starting bounds.
bounded_pattern_loadings <- function(correlations, pattern) {
  loadings <- correlations
  loadings[!is.finite(loadings)] <- 0.5
  loadings <- pmin(pmax(loadings, loading_floor), loading_ceiling) * pattern
  shrink <- pmax(1, sqrt(rowSums(loadings^2)) / loading_ceiling)
  loadings / shrink
}

# Rotation of the standardised loadings of an exploratory fit; the
# unrotated loadings stay in the result.
irt_rotate <- function(fit, method = c("oblimin", "varimax", "quartimin", "geomin", "promax")) {
  if (!inherits(fit, "quenmire_fit")) stop_input("fit must be the result of irt_fit()")
  method <- match_name(method, c("oblimin", "varimax", "quartimin", "geomin", "promax"), "method")
  if (fit$dims < 2L) stop_input("rotation needs a fit with dims of 2 or more; this one has %d", fit$dims)
  if (!is.null(fit$pattern))
    stop_input("the fit has a confirmatory loading pattern, which fixes its orientation; rotate exploratory fits only")
  unrotated <- standardised_loadings(fit$coefficients[, seq_len(fit$dims), drop = FALSE])
  unrotated <- unrotated[, seq_len(fit$dims), drop = FALSE]
  rotated <- rotate_loadings(unrotated, method)
  structure(c(list(method = method), rotated, list(unrotated = unrotated)),
            class = "quenmire_rotation")
}

# Rotation methods that need GPArotation; varimax and promax come from
# stats.
gpa_rotations <- c("oblimin", "quartimin", "geomin")

# stats::varimax() stops when its criterion grows by less than this
# fraction; the loadings then err by about its square root. Its default,
# 1e-5, can stop far from the maximum (a start near a saddle of the
# criterion).
varimax_tolerance <- 1e-14

# Promax (power 4): the Kaiser-normalised varimax solution, then the least
# squares transformation towards its loadings raised to the power (signs
# kept), with columns scaled to unit-variance factors. Returns the loadings
# L T, the factor correlations (T'T)^-1 and T.
promax_rotation <- function(unrotated, power = 4) {
  v <- stats::varimax(unrotated, normalize = TRUE, eps = varimax_tolerance)
  L <- unclass(v$loadings)
  U <- qr.solve(L, L * abs(L)^(power - 1))
  U <- U %*% diag(sqrt(diag(solve(crossprod(U)))), ncol(U))
  rotation <- v$rotmat %*% U
  list(loadings = unrotated %*% rotation, Phi = solve(crossprod(rotation)), Th = rotation)
}

# Rotates loadings (items x factors, with names) by `method`: varimax
# (raw, without Kaiser's row normalisation) and promax from stats, the
# others from GPArotation (`gpa`: whether it can be used). Each rotated
# factor is then reflected so that its loadings sum to a positive number,
# with its rows and columns of the factor correlations and its column of
# the rotation matrix. Returns the loadings, the factor correlations and
# the rotation matrix T (loadings = unrotated %*% T for varimax and
# promax, unrotated %*% solve(t(T)) for GPArotation's oblique methods).
rotate_loadings <- function(unrotated, method,
                            gpa = requireNamespace("GPArotation", quietly = TRUE)) {
  if (method %in% gpa_rotations && !gpa)
    stop_input("method = \"%s\" needs the package GPArotation; install it with install.packages(\"GPArotation\"), or use method = \"varimax\" or \"promax\", which need no other package",
               method)
  rotated <- switch(method,
    varimax = {
      r <- stats::varimax(unrotated, normalize = FALSE, eps = varimax_tolerance)
      list(loadings = r$loadings, Phi = NULL, Th = r$rotmat)
    },
    promax = promax_rotation(unrotated),
    quartimin = GPArotation::quartimin(unrotated),
    geomin = GPArotation::geominQ(unrotated),
    oblimin = GPArotation::oblimin(unrotated))
  k <- ncol(unrotated)
  loadings <- matrix(unclass(rotated$loadings), nrow(unrotated), k, dimnames = dimnames(unrotated))
  phi <- if (is.null(rotated$Phi)) diag(k) else rotated$Phi
  signs <- ifelse(colSums(loadings) < 0, -1, 1)
  loadings <- sweep(loadings, 2, signs, "*")
  phi <- phi * outer(signs, signs)
  dimnames(phi) <- list(colnames(loadings), colnames(loadings))
  rotation <- sweep(unclass(rotated$Th), 2, signs, "*")
  list(loadings = loadings, correlations = phi, rotation = rotation)
}

print.quenmire_rotation <- function(x, digits = 3, ...) {
  refuse_unused(..., call = "print() of a rotation")
  cat(sprintf("Standardised loadings after %s rotation:\n", x$method))
  print(round(x$loadings, digits))
  cat("\nFactor correlations:\n")
  print(round(x$correlations, digits))
  invisible(x)
}

# Likelihood-ratio DIF tests item by item: each tested item freed across
# groups in turn, every other item held equal as an anchor, against the
# model that holds every item equal.
irt_dif <- function(fit, items = NULL, threads = NULL, method = c("LR", "Wald", "MH"), purify = FALSE) {
  if (!inherits(fit, "quenmire_fit") || is.null(fit$group_info))
    stop_input("fit must be a multiple-group fit of irt_fit(group = ...)")
  method <- match_name(method, c("LR", "Wald", "MH"), "method",
                       c("likelihood-ratio" = "LR", mantel_haenszel = "MH", "mantel-haenszel" = "MH"))
  purify <- check_flag(purify, "purify")
  info <- fit$group_info
  names <- info$items
  tested <- if (is.null(items)) seq_along(names) else check_invariance(items, names)
  if (length(info$invariant) != length(names))
    stop_input("fit must hold every item equal across groups (invariance = \"all\"): the tests free one item at a time against it")
  if (method == "MH") return(dif_mantel_haenszel(fit, items, purify))
  base_args <- info$call_args
  refit <- function(invariance, se = FALSE) {
    args <- base_args
    args$invariance <- if (length(invariance)) invariance else "none"
    args$threads <- threads
    args$se <- se
    suppressMessages(do.call(irt_fit, args))
  }
  # The model with the anchors and the tested item equal across groups, the
  # others free: the fit itself while every item is an anchor.
  equal_fits <- list()
  equal_fit <- function(held) {
    if (length(held) == length(names)) return(fit)
    key <- paste(sort(held), collapse = ",")
    if (is.null(equal_fits[[key]])) equal_fits[[key]] <<- refit(held)
    equal_fits[[key]]
  }
  test_items <- function(anchors) {
    rows <- lapply(tested, function(j) {
      held <- setdiff(anchors, j)
      free_fit <- refit(held, se = method == "Wald")
      test <- if (method == "LR") {
        statistic <- max(2 * (free_fit$loglik - equal_fit(union(held, j))$loglik), 0)
        list(statistic = statistic, df = free_fit$df - equal_fit(union(held, j))$df)
      } else wald_dif(free_fit, names[j], info$levels)
      effect <- dif_effect(free_fit, names[j])
      data.frame(item = names[j], statistic = test$statistic, df = test$df,
                 p = stats::pchisq(test$statistic, test$df, lower.tail = FALSE),
                 signed_difference = effect$signed, unsigned_difference = effect$unsigned,
                 stringsAsFactors = FALSE)
    })
    table <- do.call(rbind, rows)
    table$p_adjusted <- stats::p.adjust(table$p, "BH")
    table
  }
  anchors <- seq_along(names)
  table <- test_items(anchors)
  rounds <- 1L
  # Purification: items flagged at 0.05 (adjusted) leave the anchors, and
  # every item is tested again against the rest, until the anchors settle.
  while (purify && rounds < 10L) {
    flagged <- match(table$item[table$p_adjusted < 0.05], names)
    next_anchors <- setdiff(seq_along(names), flagged)
    if (setequal(next_anchors, anchors) || !length(next_anchors)) break
    anchors <- next_anchors
    table <- test_items(anchors)
    rounds <- rounds + 1L
  }
  table$flag <- ifelse(table$p_adjusted < 0.001, "***", ifelse(table$p_adjusted < 0.01, "**",
                       ifelse(table$p_adjusted < 0.05, "*", "")))
  rownames(table) <- NULL
  structure(table, groups = info$levels, method = method, purified = purify, rounds = rounds,
            anchors = names[anchors], class = c("quenmire_dif", "data.frame"))
}

# The Wald test of an item's parameters across groups in a fit where they
# are free per group: every focal group's free parameters minus the
# reference group's, against their covariance from the fit's information.
wald_dif <- function(fit, item, levels) {
  v <- stats::vcov(fit)
  own <- function(level) {
    prefix <- paste0(item, ".", level, ":")
    found <- rownames(v)[startsWith(rownames(v), prefix)]
    stats::setNames(found, substring(found, nchar(prefix) + 1L))
  }
  reference <- own(levels[1])
  contrasts <- list()
  for (level in levels[-1]) {
    focal <- own(level)
    for (column in intersect(names(reference), names(focal))) {
      row <- stats::setNames(numeric(nrow(v)), rownames(v))
      row[focal[[column]]] <- 1
      row[reference[[column]]] <- -1
      contrasts[[length(contrasts) + 1L]] <- row
    }
  }
  C <- do.call(rbind, contrasts)
  used <- colSums(C != 0) > 0
  difference <- drop(C[, used, drop = FALSE] %*% coef_vector(fit, rownames(v)[used]))
  statistic <- drop(crossprod(difference, solve(C %*% v %*% t(C), difference)))
  list(statistic = statistic, df = nrow(C))
}

# The estimates named as in vcov(fit) ("item:column").
coef_vector <- function(fit, names) {
  p <- coef(fit)
  out <- rep(NA_real_, length(names))
  cells <- grepl(":", names, fixed = TRUE)
  out[cells] <- p[cbind(sub(":[^:]*$", "", names[cells]), sub("^.*:", "", names[cells]))]
  out
}

# Effect size of DIF in an item whose parameters are free per group: the
# difference between the expected item scores of each focal group and the
# reference group, averaged over the focal group's estimated trait
# distribution (signed, and its absolute value averaged).
dif_effect <- function(fit, item) {
  info <- fit$group_info
  lat <- fit$latent
  nodes <- fit$grid$nodes
  coefs <- fit$coefficients
  layout <- fit$layout
  rows <- match(paste0(item, ".", info$levels), rownames(coefs))
  # The item's expected score at the nodes, by its kind.
  expected <- function(row) {
    k <- fit$categories[row]
    z <- coefs[row, ]
    if (!is.null(layout$columns)) z <- z[layout$map[[row]]]
    drop(kind_probabilities(layout$kinds[row], nodes, z, k) %*% (seq_len(k) - 1L))
  }
  reference <- expected(rows[1])
  signed <- 0
  unsigned <- 0
  for (k in seq_along(rows)[-1]) {
    w <- latent_weights(nodes, lat$means[k, ], lat$covariances[[k]])
    diff <- expected(rows[k]) - reference
    signed <- signed + sum(w * diff) / (length(rows) - 1L)
    unsigned <- unsigned + sum(w * abs(diff)) / (length(rows) - 1L)
  }
  list(signed = signed, unsigned = unsigned)
}

# The table with short column names and rounded numbers, so that a row fits
# on one line of an 80-column console; the notes above it say what the
# columns hold.
print.quenmire_dif <- function(x, digits = 4, ...) {
  refuse_unused(..., call = "print() of DIF tests")
  width <- getOption("width")
  test <- if (identical(attr(x, "method"), "Wald")) "Wald" else "Likelihood-ratio"
  anchors <- if (isTRUE(attr(x, "purified")))
    sprintf("; anchors purified in %d round(s): %s", attr(x, "rounds"), paste(attr(x, "anchors"), collapse = ", ")) else ""
  notes <- c(sprintf("%s DIF tests (each item freed in turn, the anchors held equal); groups %s (reference first)%s",
                     test, paste(attr(x, "groups"), collapse = ", "), anchors),
             "signed, unsigned: the focal group's expected item score minus the reference group's (and its absolute value), over the focal trait distribution",
             "p_adj: Benjamini-Hochberg adjusted; flag: p_adj < .05 *, < .01 **, < .001 ***")
  cat(strwrap(notes, width = width, exdent = 2), sep = "\n")
  p_value <- function(p) ifelse(p < 0.001, "<0.001", formatC(p, format = "f", digits = 3))
  decimals <- function(v, places = max(digits - 1L, 1L)) formatC(v, format = "f", digits = places)
  table <- data.frame(item = x$item, statistic = decimals(x$statistic, 2L), df = x$df,
                      p = p_value(x$p), p_adj = p_value(x$p_adjusted),
                      signed = decimals(x$signed_difference), unsigned = decimals(x$unsigned_difference),
                      flag = x$flag, stringsAsFactors = FALSE)
  print(table, row.names = FALSE, right = TRUE)
  invisible(x)
}

# Header lines of a fit with an estimated latent distribution.
latent_lines <- function(fit) {
  lat <- fit$latent
  if (is.null(lat)) return(character(0))
  out <- character(0)
  if (!is.null(fit$common_slope))
    out <- c(out, sprintf("Common slope: %s", paste(sprintf("%s %.4f", names(fit$common_slope), fit$common_slope), collapse = ", ")))
  for (k in seq_along(lat$groups)) {
    label <- if (length(lat$groups) > 1L) sprintf("Group '%s'%s: ", lat$groups[k], if (k == 1L) " (reference)" else "") else if (!is.null(lat$regression)) "Residual distribution around the regression means: " else "Latent distribution: "
    r <- lat$correlations[[k]]
    cors <- if (ncol(r) > 1L) {
      pairs <- which(lower.tri(r), arr.ind = TRUE)
      sprintf(", correlations %s", paste(sprintf("%s-%s %.4f", colnames(r)[pairs[, 2]], colnames(r)[pairs[, 1]], r[pairs]), collapse = ", "))
    } else ""
    if (!is.null(lat$davidian) && k == 1L)
      out <- c(out, sprintf("Latent density: Davidian curve of degree %d (%d free parameter(s))",
                            ncol(lat$davidian) - 1L, lat$estimated))
    else if (!is.null(lat$histogram) && k == 1L)
      out <- c(out, sprintf("Latent density: empirical histogram on %d nodes (%d free weight(s)%s)",
                            nrow(lat$histogram), lat$estimated,
                            if (lat$smooth > 0) sprintf(", %d smoothing pass(es) per cycle", lat$smooth) else ""))
    out <- c(out, sprintf("%smeans %s, SDs %s%s", label, paste(sprintf("%.4f", lat$means[k, ]), collapse = " "),
                          paste(sprintf("%.4f", lat$sds[k, ]), collapse = " "), cors))
  }
  out
}
