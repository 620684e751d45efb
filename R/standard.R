# The pieces of the standard models that the calibration model
# (R/calibration.R) is built from: every item free under a standard
# normal trait (with the minimal rotational constraints in several
# dimensions), parameters fixed where the user says, and missing responses
# left out of the likelihood; the starting values' summaries, the user's
# parameter tables matched by name, priors, and the calls of the core on a
# described model.

# Kind of every item for the core's description.
item_kinds <- function(model, dichotomous, items) {
  rep(if (!dichotomous) "graded" else if (model == "3PL") "guessing" else "logistic", items)
}

# Items that carry the rotational constraints of an exploratory model with d
# dimensions: the k-th of them has zero slopes on dimensions k + 1 ... d.
check_constrained_items <- function(constrained, dims, items) {
  if (dims < 2L) return(integer(0))
  if (is.null(constrained)) return(seq_len(dims - 1L))
  if (is.character(constrained)) {
    unknown <- setdiff(constrained, items)
    if (length(unknown))
      stop_input("constrained_items names unknown item(s): %s", paste(unknown, collapse = ", "))
    constrained <- match(constrained, items)
  }
  if (!is.numeric(constrained) || anyNA(constrained) || any(constrained != round(constrained)) ||
      any(constrained < 1) || any(constrained > length(items)) || anyDuplicated(constrained))
    stop_input("constrained_items must be distinct item numbers in 1 ... %d or item names",
               length(items))
  if (length(constrained) != dims - 1L)
    stop_input("constrained_items must name dims - 1 = %d item(s), not %d", dims - 1L,
               length(constrained))
  as.integer(constrained)
}

# Starting values in the layout of coef(), from classical item statistics
# of the observed responses: slopes from the item-total correlation (one
# dimension) or from the leading principal components of the item
# correlations (several), intercepts from the proportions above each
# category boundary, corrected for the spread of the trait.
# The logistic slope of a normal-ogive loading scale: logistic(1.702 z) is
# within 0.01 of the normal distribution function.
logistic_scale <- 1.702
# Starting loadings are kept inside [0.05, 0.9] (one dimension) or below
# 0.9 in length (several), so that the slopes they give stay finite and
# positive, and tiny eigenvalues count as 0.01.
loading_floor <- 0.05
loading_ceiling <- 0.9
eigenvalue_floor <- 0.01

# The per-item summaries the starting values need, from a response matrix
# (categories 0 ... K - 1, NA where missing): the starting loadings and per
# item the number of responses in each category. The long-format path
# computes the same summaries from its sparse responses (long_summaries()).
# With a loading pattern, the loadings are those of pattern_loadings().
dense_summaries <- function(x, dims, categories, pattern = NULL) {
  # One dimension: each item's correlation with the mean scaled score
  # (codes over K - 1), computed in the core with the arithmetic of
  # rowMeans() and cor(..., use = "pairwise.complete.obs"). The counts of
  # every category come from the same routine.
  divisors <- pmax(as.integer(categories) - 1L, 1L)
  one <- is.null(pattern) && dims == 1L
  if (!is.integer(x)) storage.mode(x) <- "integer"
  stats <- .Call("Quenmire_start_statistics", x, as.integer(categories), divisors, one,
                 PACKAGE = "Quenmire")
  correlations <- if (one) stats$correlations
                  else if (is.null(pattern)) suppressWarnings(stats::cor(x, use = "pairwise.complete.obs"))
  list(loadings = if (!is.null(pattern)) pattern_loadings(x, pattern) else start_loadings(correlations, dims),
       tallies = stats$counts)
}

# Starting loadings: in one dimension each item's correlation with the
# mean scaled score, kept inside [0.05, 0.9]; in several the leading
# principal components of the item correlations (missing correlations
# count as 0), shrunk to length 0.9 at most.
start_loadings <- function(correlations, dims) {
  if (dims == 1L) {
    r <- correlations
    r[!is.finite(r)] <- 0.5
    r <- pmin(pmax(r, loading_floor), loading_ceiling)
    return(matrix(r, length(r), 1))
  }
  R <- correlations
  R[!is.finite(R)] <- 0
  diag(R) <- 1
  e <- eigen(R, symmetric = TRUE)
  loadings <- e$vectors[, seq_len(dims), drop = FALSE] %*%
    diag(sqrt(pmax(e$values[seq_len(dims)], eigenvalue_floor)), dims)
  signs <- ifelse(colSums(loadings) < 0, -1, 1)
  loadings <- loadings %*% diag(signs, dims)
  shrink <- pmax(1, sqrt(rowSums(loadings^2)) / loading_ceiling)
  loadings / shrink
}

# The spread of each item's latent predictor, sqrt(1 + |a / 1.702|^2), by
# which the kinds stretch the logits of observed proportions.
start_spread <- function(slopes) sqrt(1 + rowSums((slopes / logistic_scale)^2))

# Each item's starting vector from its kind (in the kind's order, NA
# padded): the slopes (I x d), the category counts per item and the spreads.
kind_start <- function(kinds, categories, slopes, tallies, spread) {
  .Call("Quenmire_kind_start", kinds, as.integer(categories), unname(slopes) + 0,
        lapply(tallies, as.double), as.double(spread), PACKAGE = "Quenmire")
}

# Applies `fixed` (the layout of coef(), NA where free; matched to the
# items and parameters by name, see match_parameter_table()) to a start and
# mask. `has` marks the parameters each item has: a value for one it does
# not have is refused, unless it is the value that stands for its absence
# (a 0 guessing parameter), and guessing and upper asymptotes must be
# probabilities.
apply_fixed <- function(fixed, start, free, items, has = !is.na(start), original = items,
                        source = seq_along(items)) {
  if (is.null(fixed)) return(list(start = start, free = free))
  template <- start
  dimnames(template) <- list(items, colnames(start))
  fixed <- match_parameter_table(fixed, template, "fixed", original, source)
  given <- !is.na(fixed)
  if (any(given & !is.finite(fixed)))
    stop_input("fixed must hold finite values (NA where a parameter is free)")
  columns <- colnames(start)
  absent <- given & !has
  if (any(absent)) {
    implied <- absent_parameter_values[columns]
    meant <- absent & !(matrix(!is.na(implied), nrow(fixed), ncol(fixed), byrow = TRUE) &
                          fixed == matrix(implied, nrow(fixed), ncol(fixed), byrow = TRUE))
    if (any(meant)) {
      bad <- which(meant, arr.ind = TRUE)[1, ]
      stop_input("fixed['%s', '%s'] is %s, but item '%s' has no parameter '%s' in this model; leave it NA",
                 items[bad[1]], columns[bad[2]], format(fixed[bad[1], bad[2]]), items[bad[1]], columns[bad[2]])
    }
    given <- given & has
  }
  probability <- given & matrix(columns %in% c("g", "u"), nrow(fixed), ncol(fixed), byrow = TRUE)
  outside <- probability & !(fixed > 0 & fixed < 1)
  if (any(outside)) {
    bad <- which(outside, arr.ind = TRUE)[1, ]
    stop_input("fixed['%s', '%s'] is %s; %s must lie strictly between 0 and 1",
               items[bad[1]], columns[bad[2]], format(fixed[bad[1], bad[2]]),
               if (columns[bad[2]] == "g") "a guessing parameter" else "an upper asymptote")
  }
  if (all(c("g", "u") %in% columns)) {
    inverted <- which(given[, "g"] & given[, "u"] & fixed[, "g"] >= fixed[, "u"])
    if (length(inverted))
      stop_input("fixed['%s', 'g'] is %s, not below its upper asymptote fixed['%s', 'u'] = %s; the guessing parameter must be the smaller",
                 items[inverted[1]], format(fixed[inverted[1], "g"]), items[inverted[1]],
                 format(fixed[inverted[1], "u"]))
  }
  start[given] <- fixed[given]
  free[given] <- FALSE
  list(start = start, free = free)
}

# Values that a parameter an item does not have stands for in a table of
# coef()'s layout: no guessing (0) and no upper asymptote below 1. A table
# may give these (coef() of a 2PL fit has g = 0) without meaning a value.
absent_parameter_values <- c(g = 0, u = 1)

# A user's parameter table (`fixed` or `start`: a matrix in the layout of
# coef(), or a fit) laid on the rows and columns of the model's table
# `template` (items x parameters, with names): rows are matched by item
# name and columns by parameter name. A table without row names is taken
# by position when it has one row per item (or per item of the data, when
# items are split across groups); columns without names are taken by
# position. A row named by an item that is split across groups (into
# item.group copies, `source` giving each copy's original item) fills every
# copy. Entries the table does not give are NA. A column the model does not
# have is refused unless it holds only NA or the value of an absent
# parameter (absent_parameter_values).
match_parameter_table <- function(table, template, arg, original = rownames(template),
                                  source = seq_len(nrow(template))) {
  if (inherits(table, "quenmire_fit")) table <- coef(table)
  if (is.data.frame(table)) table <- as.matrix(table)
  if (!is.matrix(table) || !(is.numeric(table) || is.logical(table)))
    stop_input("%s must be a numeric matrix in the layout of coef() (one row per item, named by item, one column per parameter), or a fit, not %s",
               arg, describe_value(table))
  items <- rownames(template)
  columns <- colnames(template)
  rows <- table_rows(rownames(table), nrow(table), items, original, source, arg)
  cols <- table_columns(colnames(table), ncol(table), columns, arg)
  out <- matrix(NA_real_, length(items), length(columns), dimnames = list(items, columns))
  if (any(is.na(cols))) {
    extra <- table[, is.na(cols), drop = FALSE]
    implied <- absent_parameter_values[colnames(extra)]
    meant <- !is.na(extra) & !(matrix(!is.na(implied), nrow(extra), ncol(extra), byrow = TRUE) &
                                 extra == matrix(implied, nrow(extra), ncol(extra), byrow = TRUE))
    if (any(meant)) {
      bad <- which(meant, arr.ind = TRUE)[1, ]
      stop_input("%s has column '%s', which is not a parameter of this model (its parameters are %s), with value %s for item '%s'; drop that column",
                 arg, colnames(extra)[bad[2]], paste(columns, collapse = ", "),
                 format(extra[bad[1], bad[2]]), rownames(table)[bad[1]] %||% as.character(bad[1]))
    }
  }
  keep <- which(!is.na(cols))
  for (i in seq_along(items)) {
    r <- rows[i]
    if (!is.na(r)) out[i, cols[keep]] <- table[r, keep]
  }
  out
}

# Row of `table` for every item (NA where the table has none).
table_rows <- function(names, n, items, original, source, arg) {
  if (is.null(names) || all(is.na(names) | !nzchar(names))) {
    if (n == length(items)) return(seq_along(items))
    if (n == length(original)) return(source)
    stop_input("%s has %d row(s) and no row names; give one row per item (%d), in the order of the items of data, or name the rows by item",
               arg, n, length(items))
  }
  blank <- which(is.na(names) | !nzchar(names))
  if (length(blank))
    stop_input("%s has row(s) without a name (row %s); name every row by its item, or give one row per item and no row names",
               arg, show_rows(blank))
  repeated <- unique(names[duplicated(names)])
  if (length(repeated))
    stop_input("%s names item '%s' in more than one row (rows %s); give each item one row",
               arg, repeated[1], show_rows(which(names == repeated[1])))
  unknown <- setdiff(names, c(items, original))
  if (length(unknown))
    stop_input("%s has row(s) named %s, which name no item of data (its items are %s)",
               arg, paste0("'", unknown, "'", collapse = ", "), show_items(items))
  # A row of an original item fills all its copies; a copy's own row wins.
  rows <- match(original[source], names)
  own <- match(items, names)
  ifelse(is.na(own), rows, own)
}

# Column of the model's table for every column of `table` (NA for one the
# model does not have).
table_columns <- function(names, n, columns, arg) {
  named <- !is.null(names) && all(!is.na(names) & nzchar(names))
  if (!named) {
    if (n > length(columns))
      stop_input("%s has %d columns without names, but the model has %d parameters per item (%s); name the columns, or give at most %d",
                 arg, n, length(columns), paste(columns, collapse = ", "), length(columns))
    # Partly named columns are taken by position, so those named must be
    # where their names say.
    if (!is.null(names)) {
      given <- which(!is.na(names) & nzchar(names))
      wrong <- given[names[given] != columns[given]]
      if (length(wrong))
        stop_input("%s has column %d named '%s' where the model has '%s'; name every column (they are then matched by name) or none",
                   arg, wrong[1], names[wrong[1]], columns[wrong[1]])
    }
    return(seq_len(n))
  }
  repeated <- unique(names[duplicated(names)])
  if (length(repeated))
    stop_input("%s has more than one column named '%s'", arg, repeated[1])
  match(names, columns)
}

# Item names for a message: the first few.
show_items <- function(items, limit = 6L) {
  shown <- paste0("'", items[seq_len(min(length(items), limit))], "'", collapse = ", ")
  if (length(items) > limit) paste0(shown, ", ...") else shown
}

# Prior means and SDs for the core (NA where a parameter has no prior): the
# slope prior on every free slope, the intercept prior on every free
# intercept, the guessing prior (logit scale) on free guessing parameters.
prior_matrices <- function(priors, free, dims, dichotomous) {
  if (is.null(priors)) return(NULL)
  mean <- matrix(NA_real_, nrow(free), ncol(free))
  sd <- mean
  columns <- colnames(free)
  kind <- ifelse(seq_along(columns) <= dims | grepl("^a[0-9]+\\.", columns), "slope",
                 ifelse(columns == "g", "guessing", ifelse(columns == "u", "upper", "intercept")))
  for (name in names(priors)) {
    cells <- free & matrix(kind == name, nrow(free), ncol(free), byrow = TRUE)
    mean[cells] <- priors[[name]][1]
    sd[cells] <- priors[[name]][2]
  }
  list(mean = mean, sd = sd)
}

# Calls the core on a described model. `x` holds categories 0 ... K - 1
# with NA for a missing response.
# `latent` (optional): the groups of the rows (0-based integers, or NULL
# for one group), the latent start (one parameter vector per group, rows)
# and its free flags.
# `mhrm` (optional): the control list of an MH-RM fit (mhrm_control()),
# which then takes the place of the EM.
# `keep`: whether the result holds the core's model of the fit
# ("core_model", for fit$core_model).
fit_described <- function(x, kinds, categories, free, start, grid, case_weights, tol,
                          max_iterations, verbose, prior = NULL, shared = NULL, latent = NULL,
                          mhrm = NULL, keep = FALSE) {
  model <- core_description(x, kinds, categories, grid, start, free, case_weights, prior, shared,
                            latent_groups(latent), with_point_density(latent_matrix(latent), grid),
                            if (is.null(latent)) matrix(FALSE, 0, 0) else latent$free)
  # An exploratory model on a point set: the core moves its items to the
  # trait's posterior moments every cycle, where that keeps the model
  # (src/standard/trait_expansion.h).
  controls <- c(fit_core_controls(tol, max_iterations, verbose,
                                  expand_trait = is_point_set(grid) && is.null(latent)),
                list(keep = isTRUE(keep)))
  if (is.null(mhrm)) .Call("Quenmire_fit_model", model, controls, PACKAGE = "Quenmire")
  else .Call("Quenmire_fit_mhrm", model, controls, mhrm, PACKAGE = "Quenmire")
}

latent_groups <- function(latent) {
  if (is.null(latent) || is.null(latent$groups)) integer(0) else as.integer(latent$groups)
}

# Whether long fits show a progress line: in interactive sessions, unless
# options(quenmire.progress = FALSE).
show_progress <- function() interactive() && !isFALSE(getOption("quenmire.progress"))

# Latent traits for a described model from given parameters; `x` as in
# fit_described. Returns the scores (N x d) and their posterior SDs (EAP,
# "sd") or standard errors ("se"); for ML and WLE how each row's estimate
# came out ("status"), for PV the draws (N x d x draws). `kept`: the core's
# model of the fit whose own responses `x` are (fit$core_model), or NULL.
score_described <- function(x, kinds, categories, parameters, grid, method, draws = 1L,
                            latent = NULL, kept = NULL) {
  dimnames(x) <- NULL
  model <- core_description(x, kinds, categories, grid, parameters, groups = latent_groups(latent),
                            latent = with_point_density(latent_matrix(latent, estimate = FALSE), grid),
                            kept = kept)
  .Call("Quenmire_score_model", model,
        list(method = method, draws = as.integer(draws),
             seed = if (method == "PV") floor(stats::runif(1) * 2^31) else 0),
        PACKAGE = "Quenmire")
}

# The latent distribution's free parts for the core (NULL when it stays
# N(0, I)), with the histograms of density = "EH", given what `held` leaves
# free; a model with nothing at all to estimate is refused.
estimated_distribution <- function(held, dims, structure, pattern, rasch, grid) {
  latent <- latent_description(dims, structure$group, rasch = rasch,
                        confirmatory = !is.null(pattern) && dims > 1L && is.null(structure$bifactor),
                        anchored = length(structure$invariant) > 0L)
  if (!is.null(structure$bifactor)) latent <- bifactor_latent(latent, structure, dims)
  if (!is.null(structure$density)) latent <- histogram_description(latent, structure$density, grid)
  if (!is.null(structure$regression))
    latent <- regression_description(latent, structure$regression, dims, structure$group)
  if (!any(held$free) && is.null(latent))
    stop_input("every parameter of the model is fixed, so there is nothing to estimate; leave some entries of fixed NA")
  latent
}

# The quenmire_fit of a standard model from the core's result, with a
# warning when the EM stopped early. `...` adds fields to the fit.
standard_fit <- function(call, core, parameters, free_mask, priors, model, type, dims, tol, grid, x,
                         case_weights, categories, shift, offset, responses, na_action, se = FALSE,
                         se_method = "observed", ...) {
  if (!core$converged && !is.null(core$mhrm))
    warning(sprintf("MH-RM stopped (%s) after %d cycles (%d in its last stage) before the largest change fell below tol = %g in %d successive cycles; the estimates may not be at the maximum: raise max_iterations",
                    core$stop_reason, core$iterations, core$mhrm$final_cycles, core$mhrm$tol, mhrm_window),
            call. = FALSE)
  else if (!core$converged)
    warning(sprintf("the EM stopped (%s) after %d iterations before the largest change fell below tol = %g; the estimates may not be at the maximum: continue with start = fit, or raise max_iterations",
                    core$stop_reason, core$iterations, tol), call. = FALSE)
  fit <- new_fit(call, core, parameters, core$loglik, as.integer(core$parameter_count),
                 at_bound = bound_estimates(core, list(...)$layout, free_mask),
                 bayesian = !is.null(priors), model = model, type = type, dims = dims,
                 fixed_guessing = FALSE, tol = tol, grid = grid, x = x, case_weights = case_weights,
                 categories = categories, shift = shift, offset = offset, responses = responses,
                 na_action = na_action, fixed_items = which(rowSums(free_mask) == 0),
                 identification = "standard", free = free_mask, priors = priors,
                 core_weights = if (!is.null(case_weights)) case_weights$core, ...)
  if (se) fit <- fit_with_se(fit, se_method)
  fit
}

# The start of the free guessing parameters and upper asymptotes: the EM
# first fits the other parameters with these held at their starting values
# (to within asymptote_phase_tol), and the full EM starts from there.
# Started at once, from slopes and intercepts that the classical statistics
# give for a curve from 0 to 1, the EM can settle on a lesser maximum (an
# asymptote at its bound where a steeper curve between inner asymptotes
# fits better). `run(free, start, tol)` fits the model with the free/fixed
# mask `free` from `start` (both in the layout of coef()) and returns the
# core's parameters in that layout. A start given by the user is used as
# it is.
asymptote_start <- function(held, user_start, tol, run) {
  asymptotes <- held$free & matrix(colnames(held$free) %in% probability_columns,
                                   nrow(held$free), ncol(held$free), byrow = TRUE)
  if (!is.null(user_start) || !any(asymptotes)) return(held)
  first <- held$free & !asymptotes
  if (!any(first)) return(held)
  fitted <- run(first, held$start, max(tol, asymptote_phase_tol))
  held$start[first] <- fitted[first]
  held
}

# The first phase of asymptote_start() stops when the largest change is
# below this: its estimates are a start, and they move again once the
# asymptotes are free.
asymptote_phase_tol <- 1e-2

# The free guessing and upper asymptotes whose estimates the core found at
# their bounds (within 1e-6 of 0 or 1), in the layout of coef(); the core's
# layout is turned to coef()'s with the families' `layout`.
bound_estimates <- function(core, layout, free_mask) {
  at <- core$at_bound
  if (is.null(at)) at <- array(FALSE, dim(free_mask))
  else if (!is.null(layout)) at <- from_core_layout(at, layout)
  dimnames(at) <- dimnames(free_mask)
  at
}
