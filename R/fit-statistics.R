# Pieces shared by the model-checking functions (item_fit, person_fit,
# model_fit, the LD residuals, fitted and residuals): item scores, complete
# cases, the free parameters and the score moments at quadrature nodes.
# Every category probability comes from item_probabilities().

check_fit_argument <- function(fit, name = "fit", groups = FALSE, bifactor = FALSE) {
  if (!inherits(fit, "quenmire_fit")) stop_input("%s must be the result of irt_fit()", name)
  if (!groups) refuse_groups(fit, name)
  if (!bifactor) refuse_bifactor(fit, name)
  invisible(fit)
}

# A fit seen by one group of examinees: per group, a fit of that group's
# rows of the data and the fit's items as the group has them (an item free
# across groups in its group's copy, under its original name), with the
# group's latent distribution as the grid's weights and no latent
# parameters of its own. `columns` are the group's columns of the fit's
# items. One view (all rows) for a fit without groups; a fit whose latent
# distribution is estimated gets its estimated weights. `what` names the
# statistic for the refusal of long-format fits, which keep no rows.
group_views <- function(fit, what) {
  refuse_long_fit(fit, what)
  info <- fit$group_info
  lat <- fit$latent
  if (is.null(info)) {
    if (is.null(lat)) return(list(fit))
    view <- fit
    view$grid$weights <- group_weights(fit, 1L)
    view["latent"] <- list(NULL)
    view$df <- fit$df - lat$estimated
    view$view <- list(group = 1L, columns = seq_len(ncol(fit$data)), rows = seq_len(nrow(fit$data)))
    return(list(view))
  }
  lapply(seq_along(info$levels), function(k)
    group_view(fit, k, group_columns(fit, k), which(info$codes == k - 1L)))
}

# The columns of fit$data that group k answers, in the order of the original
# items: the items shared by all groups and the group's own columns of the
# items free across groups.
group_columns <- function(fit, k) {
  info <- fit$group_info
  names <- colnames(fit$data)
  own <- names == info$items[info$item_of_column] | names == paste0(info$items[info$item_of_column], ".", info$levels[k])
  which(own)[order(info$item_of_column[own])]
}

group_view <- function(fit, k, columns, rows) {
  info <- fit$group_info
  lat <- fit$latent
  view <- fit
  original <- info$items[info$item_of_column[columns]]
  pick <- function(m) {
    if (is.null(m)) return(NULL)
    m <- m[columns, , drop = FALSE]
    if (!is.null(rownames(m))) rownames(m) <- original
    m
  }
  view$core$zetas <- fit$core$zetas[columns, , drop = FALSE]
  view$coefficients <- pick(fit$coefficients)
  view$free <- pick(fit$free)
  view$shared <- pick(fit$shared)
  view$pattern <- pick(fit$pattern)
  view$categories <- fit$categories[columns]
  view$kinds <- fit$kinds[columns]
  view$item_models <- stats::setNames(fit$item_models[columns], original)
  view$layout$kinds <- fit$layout$kinds[columns]
  view$layout$map <- fit$layout$map[columns]
  view$data <- fit$data[rows, columns, drop = FALSE]
  colnames(view$data) <- original
  # The fit's core model is of its own responses, not of these.
  view["core_model"] <- list(NULL)
  if (!is.null(fit$weights)) view$weights <- fit$weights[rows]
  view["row_names"] <- list(fit$row_names[rows])
  view$omitted <- integer(0)
  view$n_rows <- length(rows)
  view$nobs <- if (is.null(fit$weights)) length(rows) else sum(fit$weights[rows])
  view$grid$weights <- group_weights(fit, k)
  view["latent"] <- list(NULL)
  view["group_info"] <- list(NULL)
  # Its own free item parameters, shared ones once.
  mask <- view$free
  ids <- view$shared[mask & view$shared > 0]
  count <- sum(mask) - (length(ids) - length(unique(ids)))
  view$df <- as.integer(count)
  view$view <- list(group = k, level = info$levels[k], columns = columns, rows = rows)
  view
}

# The residuals and simulations integrate over one trait distribution; a
# fit of several groups has one per group (item_fit(), person_fit() and
# model_fit() take each group's).
refuse_groups <- function(fit, name = "fit") {
  if (!is.null(fit$group_info))
    stop_input("%s is a fit of several groups (irt_fit(group = )), which the residuals and simulations do not take (item_fit(), person_fit() and model_fit() do); fit a group alone for them",
               name)
}

# Free item parameters: a logical matrix in the layout of coef(fit), TRUE
# where the calibration estimated the entry. Items held fixed have none, the
# 1PL has no free slopes, and the 3PL guessing parameter is free unless the
# Bayesian mode held it. The count must agree with the fit's df, the number
# of parameters the core reports; when the core one day returns its own mask,
# this is the one place to take it from (the standard models' fits carry it).
free_parameter_mask <- function(fit) {
  mask <- fit$free
  # A parameter shared by items is free in each of their rows but one
  # parameter of the model.
  ids <- fit$shared[mask & fit$shared > 0]
  count <- sum(mask) - (length(ids) - length(unique(ids)))
  # df also counts the estimated parameters of the latent distribution.
  if (count != fit$df - (if (is.null(fit$latent)) 0L else fit$latent$estimated))
    stop_input("fit reports %d estimated parameters, but its model, items held fixed and categories give %d; refit it with irt_fit()",
               fit$df, count)
  mask
}

# The free parameters of a fit of the classic routines, from their rules.
classic_free_mask <- function(fit) {
  z <- fit$core$zetas
  d <- fit$dims
  mask <- matrix(FALSE, nrow(z), ncol(z), dimnames = dimnames(fit$coefficients))
  for (i in seq_len(nrow(z))) {
    if (fit$model != "1PL") mask[i, seq_len(d)] <- TRUE
    if (fit$type == "dichotomous") {
      mask[i, d + 1L] <- TRUE
      if (fit$model == "3PL" && !fit$prior) mask[i, d + 2L] <- TRUE
    } else {
      mask[i, d + seq_len(fit$categories[i] - 1L)] <- TRUE
    }
  }
  mask[fit$fixed_items, ] <- FALSE
  mask
}

# Responses as item scores 0 ... K_i - 1 (dichotomous: 0 and 1).
response_scores <- function(fit, x = fit$data) {
  if (fit$type == "dichotomous") return(x)
  x + fit$code_shift - 1L
}

# The rows of fit$data with every response present, their scores and case
# weights. Statistics that need whole response vectors use these rows only;
# a message says how many rows were left out.
complete_cases <- function(fit, what) {
  refuse_long_fit(fit, what)
  x <- fit$data
  keep <- which(rowSums(is.na(x)) == 0L)
  if (!length(keep)) stop_input("fit has no row without missing responses, so %s cannot be computed", what)
  if (length(keep) < nrow(x))
    message(sprintf("%s: computed on the %d rows without missing responses (%d rows with missing responses left out)",
                    what, length(keep), nrow(x) - length(keep)))
  w <- if (is.null(fit$weights)) rep(1, length(keep)) else fit$weights[keep]
  list(scores = response_scores(fit, x[keep, , drop = FALSE]), weights = w, rows = keep)
}

# The rows of fit$data with at least one response, their scores (NA where
# missing) and case weights: person fit and the mean squares sum over the
# responses given. A message says how many rows had no response at all.
answered_cases <- function(fit, what) {
  refuse_long_fit(fit, what)
  x <- fit$data
  keep <- if (anyNA(x)) which(rowSums(!is.na(x)) > 0L) else seq_len(nrow(x))
  if (!length(keep)) stop_input("fit has no row with a response, so %s cannot be computed", what)
  if (length(keep) < nrow(x)) {
    message(sprintf("%s: %d rows without any response left out", what, nrow(x) - length(keep)))
    x <- x[keep, , drop = FALSE]
  }
  w <- if (is.null(fit$weights)) rep(1, length(keep)) else fit$weights[keep]
  list(scores = response_scores(fit, x), weights = w, rows = keep)
}

# plugin_moments() over the responses given: every quantity 0 where the
# response is missing, so that sums run over the answered items, with the
# squared residuals and the mask of answered cells. Ratios to the variance
# are 0/0 = NaN in those cells: sum them with na.rm = TRUE.
answered_moments <- function(m, scores) {
  answered <- !is.na(scores)
  for (k in c("expected", "variance", "kurtosis", "logp", "logp_mean", "logp_variance")) m[[k]][!answered] <- 0
  m$square <- (scores - m$expected)^2
  m$square[!answered] <- 0
  m$answered <- answered
  m
}

# The statistics that need the response matrix are not computed for fits of
# long-format data, which keep the responses by examinee only.
refuse_long_fit <- function(fit, what) {
  if (fit$format != "matrix")
    stop_input("%s needs the response matrix, which a fit of long-format data (person, item, response) does not keep; fit the responses as a matrix to compute it",
               what)
}

# Latent density at the nodes, normalised to sum to 1.
node_weights <- function(fit) fit$grid$weights / sum(fit$grid$weights)

# Mean, second moment and variance of every item score at each row of theta
# (points x items), from the category probabilities.
score_moments <- function(probs) {
  mean <- vapply(probs, function(p) drop(p %*% (seq_len(ncol(p)) - 1)), numeric(nrow(probs[[1]])))
  second <- vapply(probs, function(p) drop(p %*% (seq_len(ncol(p)) - 1)^2), numeric(nrow(probs[[1]])))
  mean <- matrix(mean, nrow(probs[[1]]))
  second <- matrix(second, nrow(probs[[1]]))
  list(mean = mean, second = second, variance = pmax(second - mean^2, 0))
}

# EAP scores (rows x dims) of the given rows of fit$data.
eap_scores <- function(fit, rows) {
  if (length(rows) == nrow(fit$data)) {
    theta <- irt_scores(fit, method = "EAP", format = "matrix")
    kept <- setdiff(seq_len(fit$n_rows), fit$omitted)
    return(theta[kept, , drop = FALSE])
  }
  irt_scores(fit, data = fit$data[rows, , drop = FALSE], method = "EAP", format = "matrix")
}

# Rows of fit$data spread back over the rows of the original data, with NA
# for the rows left out of the fit (the layout of irt_scores(fit)).
original_rows <- function(fit, values, rows = seq_len(nrow(fit$data))) {
  out <- matrix(NA_real_, fit$n_rows, ncol(values), dimnames = list(NULL, colnames(values)))
  kept <- setdiff(seq_len(fit$n_rows), fit$omitted)
  out[kept[rows], ] <- values
  out
}

# Plug-in quantities at one latent point per examinee (rows of theta) for
# scores (examinees x items): expected score, variance and fourth central
# moment of each item score, and for Zh the log-probability of the response
# given, its expectation and its variance.
plugin_moments <- function(fit, theta, scores) {
  theta <- as.matrix(theta)
  storage.mode(theta) <- "double"
  layout <- fit$layout
  parameters <- to_core_layout(fit$core$zetas, layout)
  storage.mode(parameters) <- "double"
  y <- scores
  storage.mode(y) <- "integer"
  out <- .Call("Quenmire_score_moments", layout$kinds, as.integer(fit$categories), parameters, theta,
               unname(y), PACKAGE = "Quenmire")
  names <- list(NULL, colnames(fit$data))
  lapply(out, function(m) `dimnames<-`(m, names))
}

# Wilson-Hilferty cube-root transformation of a mean square with standard
# deviation q into an approximately standard normal value.
wilson_hilferty <- function(ms, q) (ms^(1 / 3) - 1) * (3 / q) + q / 3
