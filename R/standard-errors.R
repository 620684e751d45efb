# Standard errors of the item parameters, from the core's information
# routines (src/inference): the observed information of
# the marginal log-likelihood by Louis' identity or by differences of the
# Fisher gradient, the cross products of the per-pattern scores, or the
# sandwich of the two. The guessing parameter is estimated on the logit
# scale; its SE is turned to the probability scale by the delta method.
# Fits that estimate the latent distribution have its free parameters in
# the same information, after the items', on the core's scale (means, log
# standard deviations, atanh of canonical partial correlations), and their
# SEs are turned to means, standard deviations and correlations (the common
# slope, and means and SDs in its units, for the common-slope model) by the
# delta method. Under a latent regression the latent entries are those of
# the residual covariances, and the free coefficients follow them.

se_methods <- c("observed", "numerical", "crossprod", "sandwich")

# Parameters that are probabilities, estimated on the logit scale: the
# guessing parameter and the upper asymptote.
probability_columns <- c("g", "u")

check_se_method <- function(se_method, name = "se_method") match_name(se_method, se_methods, name)

# Louis' identity counts pairs of responses at every node: 8 bytes for each
# pair of categories of two items with free parameters and each node.
pair_bytes <- function(fit) {
  k <- fit$categories
  k[fit$fixed_items] <- 0
  8 * nrow(fit$grid$nodes) * (sum(k)^2 - sum(k^2)) / 2
}

# The memory of the information by `method`: four P x P matrices over the
# P parameters (one item vector's length each), and Louis' pair counts.
se_bytes <- function(fit, method) {
  p <- sum(!is.na(fit$coefficients)) + length(fit$latent$parameters)
  4 * 8 * as.double(p)^2 + if (method %in% c("observed", "sandwich")) pair_bytes(fit) else 0
}

check_pair_memory <- function(fit, available = available_bytes()) {
  if (is.na(available)) return(invisible())
  need <- pair_bytes(fit)
  if (need > available / 2)
    stop_input("the observed information would need about %s of memory for counts of response pairs at %s nodes, but about %s are available%s; use se_method = \"numerical\" or \"crossprod\", or a grid with fewer nodes",
               format_bytes(need), format(nrow(fit$grid$nodes), big.mark = ","), format_bytes(available),
               bound_named(available))
  invisible()
}

# The core's description of a standard model, in the core's layout, and
# its responses as categories 0 ... K - 1.
core_model <- function(fit) {
  # Long-format responses go to the core as the fit kept them (already in
  # categories 0 ... K - 1); no response matrix is built.
  scores <- if (fit$format != "matrix") NULL
            else if (fit$type == "dichotomous") fit$data else fit$data + fit$code_shift - 1L
  if (!is.null(scores)) {
    storage.mode(scores) <- "integer"
    dimnames(scores) <- NULL
  }
  core <- function(m) unname(to_core_layout(m, fit$layout))
  list(x = scores, kinds = fit$kinds, categories = as.integer(fit$categories),
       free = core(fit$free), parameters = core(fit$coefficients),
       weights = if (is.null(fit$core_weights)) numeric(0) else fit$core_weights,
       prior = fit$prior_matrices)
}

# One call of the information routine at the fit's estimates; `weights`
# replaces the case weights given to the core (one per row). The standard
# models go to the core as their description; the classic routines' fits
# are set up again as the classic routine set them up.
information_call <- function(fit, route, cross_products, weights = NULL, cluster = NULL) {
  if (!identical(fit$identification, "standard")) {
    p <- unname(fit$coefficients)
    p[!is.finite(p)] <- 0
    x <- fit$data
    storage.mode(x) <- "integer"
    dimnames(x) <- NULL
    if (is.null(weights)) weights <- fit$core_weights
    return(.Call("Quenmire_classic_information", x, as.integer(fit$dims), model_codes[[fit$model]],
                 fit$grid$nodes, fit$grid$weights, if (is.null(weights)) numeric(0) else 1 / weights,
                 fit$type == "dichotomous", isTRUE(fit$prior), isTRUE(fit$fixed_guessing),
                 if (fit$dims > 1L) as.integer(fit$fixed_items) else integer(0),
                 as.integer(fit$fixed_items) - 1L, p, route, cross_products, PACKAGE = "Quenmire"))
  }
  m <- core_model(fit)
  if (!is.null(weights)) m$weights <- weights
  m$parameters[!is.finite(m$parameters)] <- 0
  # The common-slope model is estimated as the Rasch model (slopes 1).
  if (!is.null(fit$common_slope)) m$parameters[, seq_len(fit$dims)] <- 1
  latent <- latent_core(fit, information = TRUE)
  model <- core_description(m$x, m$kinds, m$categories, fit$grid, m$parameters, m$free, m$weights,
                            m$prior, groups = latent$groups, latent = latent$start,
                            latent_free = latent$free, kept = fit$core_model)
  if (is.null(m$x) && is.null(fit$cluster)) {
    long <- fit$long$data
    model$start_offsets <- as.integer(long$start)
    model$items <- long$item
    model$codes <- long$code
  }
  # An MH-RM fit has its observed information accumulated over its cycles;
  # a fit over a cluster adds up its shards' parts.
  core <- if (!is.null(fit$core$mhrm$information) && route == "louis" && !cross_products && is.null(weights))
    fit$core$mhrm$information
  else if (!is.null(fit$cluster))
    cluster_information(fit, model, route, cross_products, cluster)
  else
    .Call("Quenmire_model_information", model,
          list(route = route, cross_products = cross_products), PACKAGE = "Quenmire")
  # The core's columns are the entries of each item's vector.
  if (any(!is.na(core$item))) {
    items <- !is.na(core$item)
    core$column[items] <- mapply(function(i, k) fit$layout$map[[i]][k], core$item[items], core$column[items])
  }
  core
}

# The latent distribution as the core estimated it: the group of every row
# (0-based; none for one group), each group's parameter vector (rows) and
# its free entries. Empty for a fit without one. For the information
# (`information`), a latent regression's free coefficients and the free
# entries of its residual covariances are marked free.
latent_core <- function(fit, information = FALSE) {
  lat <- fit$latent
  if (is.null(lat))
    return(list(groups = integer(0), start = matrix(0, 0, 0), free = matrix(FALSE, 0, 0)))
  start <- if (!is.null(lat$rasch_parameters)) lat$rasch_parameters else lat$parameters
  storage.mode(start) <- "double"
  free <- unname(latent_free_entries(fit))
  storage.mode(free) <- "logical"
  regression <- scoring_regression(fit, NULL, 0L, NULL, FALSE)
  # A histogram density enters as known (its weights fixed).
  start <- with_point_density(latent_matrix(list(start = start, histogram = lat$histogram,
                                                 regression = regression),
                                            estimate = FALSE), fit$grid)
  if (information && !is.null(regression)) attr(start, "coefficient_free") <- unname(regression$free)
  else if (!is.null(regression)) free[] <- FALSE
  list(groups = if (length(lat$groups) > 1L) as.integer(fit$group_info$codes) else integer(0),
       start = start, free = free)
}

# The free entries of the latent distribution's vectors that the standard
# errors cover: under a latent regression those of the residual
# covariances.
latent_free_entries <- function(fit) {
  lat <- fit$latent
  reg <- lat$regression
  if (!is.null(reg) && !is.null(reg$residual_free)) return(reg$residual_free)
  lat$free
}

# Moments of one group's latent parameter vector p (d dimensions; layout of
# engine/latent_distribution.h): means, standard deviations and the
# correlation matrix from the canonical partial correlations.
latent_vector_moments <- function(p, d) {
  factor <- diag(0, d)
  at <- 2L * d
  for (i in seq_len(d)) {
    rest <- 1
    for (j in seq_len(i - 1L)) {
      at <- at + 1L
      factor[i, j] <- tanh(p[at]) * sqrt(rest)
      rest <- rest - factor[i, j]^2
    }
    factor[i, i] <- sqrt(max(rest, 0))
  }
  list(means = p[seq_len(d)], sds = exp(p[d + seq_len(d)]), correlations = tcrossprod(factor))
}

# The latent parameters on the scale the fit reports them: per free entry
# of the core's vectors (groups x entries, `parameters`), its mean,
# standard deviation or correlation; for the common-slope model the
# reference group's standard deviations are the common slopes and the other
# groups' means and SDs are in their units. Returns the values, named, and
# the kind of each (mean, sd, cor, slope).
latent_reported <- function(fit, parameters) {
  lat <- fit$latent
  d <- fit$dims
  traits <- colnames(lat$means)
  several <- length(lat$groups) > 1L
  moments <- lapply(seq_len(nrow(parameters)), function(k) latent_vector_moments(parameters[k, ], d))
  unit <- if (!is.null(fit$common_slope)) moments[[1]]$sds else rep(1, d)
  pairs <- which(lower.tri(diag(d)), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
  cells <- which(latent_free_entries(fit), arr.ind = TRUE)
  prefix <- if (!is.null(lat$regression)) "residual_" else ""
  cells <- cells[order(cells[, 1], cells[, 2]), , drop = FALSE]
  values <- numeric(nrow(cells))
  kinds <- character(nrow(cells))
  labels <- character(nrow(cells))
  for (r in seq_len(nrow(cells))) {
    k <- cells[r, 1]
    e <- cells[r, 2]
    m <- moments[[k]]
    suffix <- if (several) paste0(".", lat$groups[k]) else ""
    if (e <= d) {
      values[r] <- m$means[e] / unit[e]
      kinds[r] <- "mean"
      labels[r] <- paste0("mean_", traits[e], suffix)
    } else if (e <= 2L * d) {
      t <- e - d
      slope <- !is.null(fit$common_slope) && k == 1L
      values[r] <- if (slope) m$sds[t] else m$sds[t] / unit[t]
      kinds[r] <- if (slope) "slope" else "sd"
      labels[r] <- if (slope) paste0("common_slope_", traits[t]) else paste0(prefix, "sd_", traits[t], suffix)
    } else {
      pair <- pairs[e - 2L * d, ]
      values[r] <- m$correlations[pair[1], pair[2]]
      kinds[r] <- "cor"
      labels[r] <- paste0(prefix, "cor_", traits[pair[2]], "_", traits[pair[1]], suffix)
    }
  }
  list(values = stats::setNames(values, labels), kinds = kinds, cells = cells)
}

# The Jacobian of latent_reported() over the free entries of the core's
# latent vectors, at the estimates, by central differences with one
# Richardson step (the map is smooth and cheap).
latent_jacobian <- function(fit) {
  start <- latent_core(fit)$start
  reported <- latent_reported(fit, start)
  cells <- reported$cells
  at <- function(v) {
    p <- start
    p[cells] <- v
    latent_reported(fit, p)$values
  }
  x <- start[cells]
  h <- 1e-4
  columns <- lapply(seq_along(x), function(j) {
    e <- replace(numeric(length(x)), j, 1)
    wide <- (at(x + 2 * h * e) - at(x - 2 * h * e)) / (4 * h)
    narrow <- (at(x + h * e) - at(x - h * e)) / (2 * h)
    (4 * narrow - wide) / 3
  })
  list(jacobian = matrix(unlist(columns), length(x)), reported = reported)
}

# Parameters shared by items are one parameter: the core's per-item entries
# are combined, J' H J with J mapping entries to parameters. Returns the
# parameter of every entry (1 ... Q).
parameter_groups <- function(fit, item, column) {
  if (!length(item)) return(seq_along(item))
  id <- fit$shared[cbind(item, column)]
  key <- ifelse(id > 0, paste0("shared", id), paste0("own", seq_along(item)))
  match(key, unique(key))
}

# The standard errors of a fit by `method`: the covariance matrix
# on the scale of coef() (the guessing parameter as a probability) and of
# the reported latent parameters, the information on the core's scale
# (guessing as a logit), the parameter names, the places of the item
# parameters in coef() and the reported latent parameters (`latent`: their
# values and kinds; NULL without them).
compute_se <- function(fit, method, cluster = NULL) {
  spread <- !is.null(fit$cluster)
  if (spread && is.null(cluster)) {
    if (is.null(fit$se))
      stop_input("this fit's responses are on the shards of a cluster, whose workers compute its standard errors during irt_fit(); it was fitted with se = FALSE: fit it again with se = TRUE, se_method = \"%s\"",
                 method)
    stop_input("this fit's responses are on the shards of a cluster, whose workers compute its standard errors during irt_fit(); it kept those of se_method = \"%s\": fit it again with se_method = \"%s\" for these",
               fit$se$method, method)
  }
  if (spread && method == "numerical")
    stop_input("se_method = \"numerical\" needs E-steps at other parameters, which a fit over a cluster does not run; use \"observed\", \"crossprod\" or \"sandwich\"")
  if (spread && method == "sandwich" && identical(fit$weights_kind, "sampling"))
    stop_input("se_method = \"sandwich\" with sampling weights is not available for a fit over a cluster; use \"observed\" or \"crossprod\"")
  rows <- if (fit$format == "matrix") nrow(fit$data) else if (spread) sum(fit$cluster$examinees)
          else length(fit$long$ids)
  # Under the bifactor reduction the observed information comes from
  # differences of the reduced gradient (R/bifactor.R).
  louis <- if (is_bifactor(fit)) "gradient_differences" else "louis"
  route <- switch(method, observed = , sandwich = louis, numerical = "gradient_differences",
                  crossprod = "none")
  if (fit$format == "matrix")
    check_memory(fit$data, nrow(fit$grid$nodes), fit$categories, fit$type == "dichotomous",
                 "the standard errors", regression = scoring_regression(fit, NULL, 0L, NULL, FALSE))
  else if (!spread)
    check_long_memory(rows, length(fit$long$data$code), nrow(fit$grid$nodes), fit$categories, NULL)
  if (route == "louis") check_pair_memory(fit)
  core <- information_call(fit, route, method %in% c("crossprod", "sandwich"), cluster = cluster)
  # Item parameters come first, the latent entries after them, a latent
  # regression's coefficients last.
  items <- !is.na(core$item)
  coefficient <- !is.na(core$covariate)
  group <- parameter_groups(fit, core$item[items], core$column[items])
  members <- list(item = core$item[items], column = core$column[items], group = group)
  group <- c(group, max(c(group, 0L)) + seq_len(sum(!items)))
  combined <- max(c(group, 0L)) < length(group)
  if (combined) {
    J <- outer(group, seq_len(max(group)), "==") * 1
    combine <- function(m) if (!is.null(m)) crossprod(J, m %*% J)
    core$hessian <- combine(core$hessian)
    core$cross_products <- combine(core$cross_products)
    core$prior_hessian <- combine(core$prior_hessian)
    core$gradient <- drop(crossprod(J, core$gradient))
  }
  first <- match(seq_len(max(c(group, 0L))), group)
  item <- core$item[first][seq_len(max(c(members$group, 0L)))]
  column <- core$column[first][seq_len(max(c(members$group, 0L)))]
  # The core's log-likelihood has the case weights scaled to mean 1; that
  # of frequency weights is scaled back (see check_case_weights).
  scale <- if (identical(fit$weights_kind, "frequency")) fit$nobs / rows else 1
  prior <- core$prior_hessian
  hessian <- if (!is.null(core$hessian)) scale * (core$hessian - prior) + prior
  products <- core$cross_products
  if (!is.null(products)) {
    if (identical(fit$weights_kind, "sampling") && method == "sandwich") {
      products <- information_call(fit, "none", TRUE, weights = fit$core_weights^2)$cross_products
      if (combined) products <- crossprod(J, products %*% J)
    }
    else
      products <- scale * products
  }
  information <- switch(method, observed = , numerical = -hessian, crossprod = products - prior,
                        sandwich = -hessian)
  names <- paste(rownames(fit$coefficients)[item], colnames(fit$coefficients)[column], sep = ":")
  owners <- sprintf("'%s'", rownames(fit$coefficients)[item])
  # The delta method: d g / d logit(g) = g (1 - g).
  jacobian <- rep(1, length(names))
  guessing <- colnames(fit$coefficients)[column] %in% probability_columns
  g <- fit$coefficients[cbind(item, column)]
  jacobian[guessing] <- g[guessing] * (1 - g[guessing])
  latent <- NULL
  if (any(!items & !coefficient)) {
    delta <- latent_jacobian(fit)
    latent <- list(values = delta$reported$values, kinds = delta$reported$kinds)
    names <- c(names, names(latent$values))
    owners <- c(owners, sprintf("the latent distribution (%s)", names(latent$values)))
    jacobian <- c(jacobian, rep(1, length(latent$values)))
  }
  regression <- NULL
  if (any(coefficient)) {
    b <- fit$latent$regression$coefficients
    covariate <- core$covariate[coefficient]
    trait <- core$trait[coefficient]
    labels <- coefficient_labels(b, covariate, trait)
    regression <- list(values = stats::setNames(b[cbind(covariate, trait)], labels), labels = labels,
                       covariate = covariate, trait = trait)
    names <- c(names, labels)
    owners <- c(owners, sprintf("the latent regression (%s)", labels))
    jacobian <- c(jacobian, rep(1, length(labels)))
  }
  # Estimates at a bound are held where they are: the others' covariance
  # comes from their own block of the information, theirs is NA.
  bound <- c(at_bound_entries(fit, item, column), logical(length(names) - length(item)))
  if (any(bound))
    warning(sprintf("the estimates of %s are at a bound of their range (within 1e-6 of 0 or 1) and are kept there; their standard errors are NA, and the other standard errors are computed with them held at their estimates",
                    paste(names[bound], collapse = ", ")), call. = FALSE)
  keep <- !bound
  inverse <- invert_information(information[keep, keep, drop = FALSE], owners[keep])
  vcov <- matrix(NA_real_, length(names), length(names))
  vcov[keep, keep] <- if (method == "sandwich") inverse %*% products[keep, keep, drop = FALSE] %*% inverse else inverse
  vcov <- vcov * outer(jacobian, jacobian)
  if (!is.null(latent)) {
    # The latent block's Jacobian is not diagonal (the common-slope units,
    # the correlations of several traits).
    rows <- length(item) + seq_along(latent$values)
    vcov[rows, ] <- delta$jacobian %*% vcov[rows, , drop = FALSE]
    vcov[, rows] <- vcov[, rows, drop = FALSE] %*% t(delta$jacobian)
  }
  dimnames(vcov) <- list(names, names)
  dimnames(information) <- list(names, names)
  list(method = method, vcov = vcov, information = information, item = item,
       column = column, members = members, latent = latent, regression = regression,
       gradient = stats::setNames(core$gradient, names), posterior = isTRUE(fit$prior))
}

# Whether each item parameter (row `item`, column `column` of coef()) is an
# estimate at a bound (fit$at_bound).
at_bound_entries <- function(fit, item, column) {
  if (!length(item)) return(logical(length(item)))
  fit$at_bound[cbind(item, column)]
}

# The parameters at a bound, as item:column.
bound_names <- function(fit) {
  if (!any(fit$at_bound)) return(character(0))
  at <- which(fit$at_bound, arr.ind = TRUE)
  at <- at[order(at[, 1], at[, 2]), , drop = FALSE]
  paste(rownames(fit$coefficients)[at[, 1]], colnames(fit$coefficients)[at[, 2]], sep = ":")
}

# The inverse of the information. Where it is not positive definite (the
# Hessian of the log-likelihood is not negative definite), a warning names
# the owners (items, or the latent distribution; one per parameter) of the
# parameters in the offending directions; their variances are NA and the
# rest come from the positive eigenvalues.
invert_information <- function(information, owners) {
  p <- nrow(information)
  if (p == 0L) return(matrix(0, 0, 0))
  if (all(is.finite(information))) {
    factor <- tryCatch(chol(information), error = function(e) NULL)
    if (!is.null(factor)) return(chol2inv(factor))
    e <- eigen(information, symmetric = TRUE)
    bad <- e$values <= max(abs(e$values)) * 1e-10
    directions <- e$vectors[, bad, drop = FALSE]
    involved <- rowSums(directions^2) > 0.01
    inverse <- e$vectors[, !bad, drop = FALSE] %*% (t(e$vectors[, !bad, drop = FALSE]) / e$values[!bad])
  } else {
    involved <- rowSums(!is.finite(information)) > 0
    inverse <- matrix(NA_real_, p, p)
  }
  named <- unique(owners[involved])
  involved <- owners %in% named
  inverse[involved, ] <- NA
  inverse[, involved] <- NA
  warning(sprintf("the information matrix is not positive definite (the log-likelihood is not at a strict maximum) in the parameters of %s: their standard errors are NA; the model may not be identified by the data, or the fit may not have converged",
                  paste(named, collapse = ", ")),
          call. = FALSE)
  inverse
}

# The standard errors of a fit by `method` (NULL: those computed at the fit,
# else the fit's default), computed now if the fit has not kept them.
fit_se <- function(fit, method = NULL) {
  if (!is.null(method)) method <- check_se_method(method, "method")
  kept <- fit$se
  if (!is.null(kept) && (is.null(method) || identical(kept$method, method))) return(kept)
  compute_se(fit, if (is.null(method)) "observed" else method)
}

# The SEs in the layout of coef(): NA for fixed parameters and unused cells.
se_matrix <- function(fit, se) {
  out <- matrix(NA_real_, nrow(fit$coefficients), ncol(fit$coefficients),
                dimnames = dimnames(fit$coefficients))
  out[cbind(se$members$item, se$members$column)] <- sqrt(diag(se$vcov))[se$members$group]
  # The common-slope model's slopes are its common slopes.
  slopes <- which(se$latent$kinds == "slope")
  for (k in seq_along(slopes))
    out[, k] <- sqrt(se$vcov[length(se$item) + slopes[k], length(se$item) + slopes[k]])
  out
}

# The estimated latent parameters as reported, with their SEs (NULL for a
# fit without them).
latent_se_table <- function(se) {
  if (is.null(se$latent)) return(NULL)
  rows <- length(se$item) + seq_along(se$latent$values)
  data.frame(estimate = unname(se$latent$values), se = sqrt(diag(se$vcov))[rows],
             row.names = names(se$latent$values))
}

# Estimates and SEs side by side: a1, se_a1, d, se_d, ...
with_se_columns <- function(estimates, se) {
  out <- cbind(estimates, se)[, as.vector(rbind(seq_len(ncol(estimates)), ncol(estimates) + seq_len(ncol(estimates)))), drop = FALSE]
  colnames(out) <- as.vector(rbind(colnames(estimates), paste0("se_", colnames(estimates))))
  out
}

# How the SEs were computed, for printing.
se_description <- function(se, fit) {
  what <- switch(se$method,
                 observed = "observed information (Louis' identity)",
                 numerical = "observed information (differences of the gradient)",
                 crossprod = "cross products of the per-pattern scores",
                 sandwich = "sandwich (observed information and score cross products)")
  paste0("Standard errors: ", what,
         if (se$posterior) "; with the priors: the curvature of the log posterior" else "",
         if (any(colnames(fit$coefficients)[se$column] %in% probability_columns))
           "; g and u on the probability scale (delta method)" else "",
         if (!is.null(se$latent)) "; latent parameters from the joint information, SDs and correlations by the delta method" else "",
         if (!is.null(se$regression)) "; the latent regression's coefficients from the same information (latent_regression(fit))" else "",
         if (!is.null(fit$latent$histogram))
           sprintf("; the latent density (density = \"%s\") taken as known", fit$latent$density) else "")
}

vcov.quenmire_fit <- function(object, method = NULL, ...) {
  refuse_unused(..., call = "vcov() of a fit")
  fit_se(object, method)$vcov
}

confint.quenmire_fit <- function(object, parm, level = 0.95, method = NULL, ...) {
  refuse_unused(..., call = "confint() of a fit")
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop_input("level must be one number between 0 and 1")
  se <- fit_se(object, method)
  names <- rownames(se$vcov)
  if (!missing(parm)) {
    if (is.numeric(parm)) parm <- names[parm]
    unknown <- setdiff(parm, names)
    if (length(unknown) || anyNA(parm))
      stop_input("parm names no estimated parameter: %s (they are named item:column, e.g. '%s', and the latent parameters as in rownames(vcov(fit)))",
                 paste(unknown, collapse = ", "), names[1])
  } else {
    parm <- names
  }
  z <- stats::qnorm((1 + level) / 2)
  keep <- match(parm, names)
  estimate <- c(object$coefficients[cbind(se$item, se$column)], se$latent$values, se$regression$values)[keep]
  kind <- c(ifelse(colnames(object$coefficients)[se$column] %in% probability_columns, "probability", "value"),
            se$latent$kinds, rep("value", length(se$regression$values)))[keep]
  s <- sqrt(diag(se$vcov))[keep]
  lower <- estimate - z * s
  upper <- estimate + z * s
  # Probabilities (guessing), standard deviations and slopes, and
  # correlations: the interval on the logit, log and atanh scale, back on
  # the reported one, so that it stays inside (0, 1), above 0 or inside
  # (-1, 1).
  scales <- list(probability = list(stats::qlogis, stats::plogis, function(x) x * (1 - x)),
                 sd = list(log, exp, identity), slope = list(log, exp, identity),
                 cor = list(atanh, tanh, function(x) 1 - x^2))
  for (k in names(scales)) {
    at <- kind == k
    if (!any(at)) next
    f <- scales[[k]]
    half <- z * s[at] / f[[3]](estimate[at])
    lower[at] <- f[[2]](f[[1]](estimate[at]) - half)
    upper[at] <- f[[2]](f[[1]](estimate[at]) + half)
  }
  out <- cbind(lower, upper)
  dimnames(out) <- list(parm, sprintf("%s %%", format(100 * c(1 - level, 1 + level) / 2, trim = TRUE)))
  out
}

# The standard errors of a new fit. A fit whose standard errors are
# interrupted (Ctrl-C) is kept without them.
# `lenient`: a design whose information would not fit in memory keeps the
# fit without SEs, with a warning (long-format data, which can be far wider
# than a response matrix).
fit_with_se <- function(fit, method, cluster = NULL, lenient = FALSE) {
  if (lenient) {
    need <- se_bytes(fit, method)
    available <- available_bytes()
    if (!is.na(available) && need > available / 2) {
      warning(sprintf("the standard errors (se_method = \"%s\") would need about %s of memory, but about %s are available; the fit is kept without them",
                      method, format_bytes(need), format_bytes(available)), call. = FALSE)
      return(fit)
    }
  }
  fit$se <- tryCatch(compute_se(fit, method, cluster), interrupt = function(e) {
    warning("the computation of the standard errors was interrupted; the fit is kept without them (vcov(fit) computes them)",
            call. = FALSE)
    NULL
  })
  fit
}

# The information of a fit over a cluster (`model`: its core description
# without responses): every shard's part (its counts and pattern terms at
# the estimates) computed where its responses are and added in block order,
# then the rest from their sums in this process.
cluster_information <- function(fit, model, route, cross_products, cluster) {
  what <- if (route == "louis") "information" else "products"
  parameters <- unname(fit$core$raw_parameters)
  latent <- if (is.null(fit$latent)) matrix(0, 0, 0) else fit$latent$parameters
  values <- exchange_blocks(shard_pool(cluster, fit$cluster), what,
                            list(parameters = parameters, latent = latent), "computing the information")
  model$parameters <- parameters
  .Call("Quenmire_parts_information", model,
        list(route = route, cross_products = cross_products,
             counts = .Call("Quenmire_add_limbs", lapply(values, function(v) v$counts), PACKAGE = "Quenmire"),
             products = Reduce(`+`, lapply(values, function(v) v$products)),
             complete = if (what == "information") Reduce(`+`, lapply(values, function(v) v$complete))),
        PACKAGE = "Quenmire")
}
