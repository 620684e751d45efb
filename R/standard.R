# The standard models: every item free under a standard normal trait (with
# the minimal rotational constraints in several dimensions), parameters fixed
# where the user says, and missing responses left out of the likelihood.
# The model goes to the core as a description: per item its kind, its
# categories and a free/fixed mask in the layout of coef().

# Kind of every item for the core's description.
item_kinds <- function(model, dichotomous, items) {
  rep(if (!dichotomous) "graded" else if (model == "3PL") "guessing" else "logistic", items)
}

# Columns of the parameter matrices: d slopes, then the intercepts (one for
# a dichotomous item, K - 1 for a graded one), then the guessing parameter
# of dichotomous items.
parameter_columns <- function(dims, dichotomous, categories) {
  slopes <- paste0("a", seq_len(dims))
  if (dichotomous) return(c(slopes, "d", "g"))
  c(slopes, paste0("d", seq_len(max(categories) - 1L)))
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

# The free/fixed mask of the standard model (I x columns, FALSE where a
# parameter is fixed or unused).
standard_mask <- function(model, dims, dichotomous, categories, constrained) {
  items <- length(categories)
  columns <- parameter_columns(dims, dichotomous, categories)
  free <- matrix(FALSE, items, length(columns), dimnames = list(NULL, columns))
  if (model != "1PL") free[, seq_len(dims)] <- TRUE
  if (dichotomous) {
    free[, dims + 1L] <- TRUE
    if (model == "3PL") free[, dims + 2L] <- TRUE
  } else {
    for (i in seq_len(items)) free[i, dims + seq_len(categories[i] - 1L)] <- TRUE
  }
  for (k in seq_along(constrained))
    if (k < dims) free[constrained[k], (k + 1L):dims] <- FALSE
  free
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

standard_start <- function(x, model, dims, dichotomous, categories, constrained, pattern = NULL) {
  start_from_summaries(dense_summaries(x, dims, categories, pattern), model, dims, dichotomous,
                       categories, constrained, pattern)
}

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

# Starting values from the summaries of dense_summaries() or
# long_summaries().
start_from_summaries <- function(summaries, model, dims, dichotomous, categories, constrained,
                                 pattern = NULL) {
  start_from_loadings(summaries$loadings, summaries$tallies, model, dims, dichotomous,
                      categories, constrained, pattern)
}

# Starting slopes from the loadings (I x d): logistic slopes of the normal
# ogive, 1 for the 1PL, 0 where the loading pattern or the rotational
# constraints hold them.
start_slopes <- function(loadings, model, dims, constrained, pattern = NULL) {
  slopes <- logistic_scale * loadings / sqrt(1 - rowSums(loadings^2))
  if (model == "1PL") slopes[] <- 1
  if (!is.null(pattern)) slopes <- slopes * pattern
  for (k in seq_along(constrained))
    if (k < dims) slopes[constrained[k], (k + 1L):dims] <- 0
  slopes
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

# Starting values in the layout of coef() from the loadings (I x d) and the
# category counts of every item.
start_from_loadings <- function(loadings, tallies, model, dims, dichotomous, categories,
                                constrained, pattern = NULL) {
  items <- nrow(loadings)
  columns <- parameter_columns(dims, dichotomous, categories)
  start <- matrix(NA_real_, items, length(columns), dimnames = list(NULL, columns))
  slopes <- start_slopes(loadings, model, dims, constrained, pattern)
  own <- kind_start(item_kinds(model, dichotomous, items), categories, slopes, tallies,
                    start_spread(slopes))
  start[, seq_len(ncol(own))] <- own
  if (dichotomous && model != "3PL") start[, dims + 2L] <- 0
  start
}

# The parameters each item of a standard model has: the entries of its
# start, but no guessing parameter outside the 3PL (the layout keeps the
# column, at 0).
standard_has <- function(start, model, dichotomous) {
  has <- !is.na(start)
  if (dichotomous && model != "3PL") has[, colnames(start) == "g"] <- FALSE
  has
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
fit_described <- function(x, kinds, categories, free, start, grid, case_weights, tol,
                          max_iterations, verbose, prior = NULL, shared = NULL, latent = NULL,
                          mhrm = NULL) {
  # The core reads the cells only: names stay, which saves a copy.
  storage.mode(x) <- "integer"
  free_core <- unname(free)
  start_core <- unname(start)
  start_core[!is.finite(start_core)] <- 0
  routine <- function(...)
    if (is.null(mhrm)) .Call("Quenmire_fit_model", ..., PACKAGE = "Quenmire")
    else .Call("Quenmire_fit_mhrm", ..., mhrm, PACKAGE = "Quenmire")
  routine(x, kinds, as.integer(categories), free_core, start_core,
        as.integer(ncol(grid$nodes)), grid$nodes, grid$weights,
        if (is.null(case_weights)) numeric(0) else as.double(case_weights), as.double(tol),
        as.integer(max_iterations), isTRUE(verbose), show_progress(),
        if (is.null(prior)) matrix(0, 0, 0) else prior$mean,
        if (is.null(prior)) matrix(0, 0, 0) else prior$sd,
        if (is.null(shared)) matrix(0L, 0, 0) else unname(shared), latent_groups(latent),
        with_point_density(latent_matrix(latent), grid),
        if (is.null(latent)) matrix(FALSE, 0, 0) else latent$free)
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
# came out ("status"), for PV the draws (N x d x draws).
score_described <- function(x, kinds, categories, parameters, grid, method, draws = 1L,
                            latent = NULL) {
  storage.mode(x) <- "integer"
  dimnames(x) <- NULL
  p <- unname(parameters)
  p[!is.finite(p)] <- 0
  .Call("Quenmire_score_model", x, kinds, as.integer(categories), p,
        as.integer(ncol(grid$nodes)), grid$nodes, grid$weights, method, as.integer(draws),
        if (method == "PV") floor(stats::runif(1) * 2^31) else 0, latent_groups(latent),
        with_point_density(latent_matrix(latent, estimate = FALSE), grid), PACKAGE = "Quenmire")
}

# Starting values given by the user (a coef()-style matrix or a fit, matched
# to the items and parameters by name, see match_parameter_table()) laid
# over the default ones: entries that the model uses and that are finite
# replace the defaults; a guessing value outside (0, 1), such as the 0 of a
# 2PL fit, keeps the default start of the 3PL.
overlay_start <- function(start, default, model, dims, items, original = items,
                          source = seq_along(items)) {
  if (is.null(start)) return(default)
  template <- default
  dimnames(template) <- list(items, colnames(default))
  start <- match_parameter_table(start, template, "start", original, source)
  given <- is.finite(start) & !is.na(default)
  if (model == "1PL") given[, seq_len(dims)] <- FALSE
  g <- match("g", colnames(default))
  if (!is.na(g)) given[, g] <- model == "3PL" & given[, g] & start[, g] > 0 & start[, g] < 1
  default[given] <- start[given]
  default
}

# The standard model: description, starting values, the core's fit, and the
# quenmire_fit that the methods read.
fit_standard <- function(x, model, type, dims, grid, categories, shift, offset, case_weights,
                         start, constrained_items, fixed, priors = NULL, tol, max_iterations,
                         verbose, responses, na_action, call, structure = list(),
                         se = FALSE, se_method = "observed") {
  dichotomous <- type == "dichotomous"
  pattern <- structure$pattern
  check_item_count(dims, ncol(x), pattern)
  split <- split_structure(x, structure)
  x <- split$x
  categories <- categories[split$item]
  pattern <- split$pattern
  items <- colnames(x)
  core_model <- slope_model(model)
  constrained <- if (is.null(pattern)) check_constrained_items(constrained_items, dims, items) else integer(0)
  scores <- if (dichotomous) x else x + shift - 1L
  free <- standard_mask(core_model, dims, dichotomous, categories, constrained)
  if (!is.null(pattern)) free[, seq_len(dims)] <- free[, seq_len(dims)] & pattern
  initial <- standard_start(scores, core_model, dims, dichotomous, categories, constrained, pattern)
  initial <- overlay_start(start, initial, core_model, dims, items, split$original, split$item)
  if (!is.null(start)) warn_absurd_start(initial[, seq_len(dims)])
  held <- apply_fixed(fixed, initial, free, items, standard_has(initial, model, dichotomous),
                      split$original, split$item)
  latent <- estimated_distribution(held, dims, structure, pattern, rasch = core_model == "1PL" && model != "1PL",
                                   grid = grid)
  check_identifiable(held$free, NULL, latent, split$item, categories, dims, pattern, priors)
  check_memory(scores, nrow(grid$nodes), categories, dichotomous, "irt_fit()")
  kinds <- item_kinds(model, dichotomous, ncol(x))
  prior <- prior_matrices(priors, held$free, dims, dichotomous)
  core_weights <- if (is.null(case_weights)) NULL else case_weights$core
  held <- asymptote_start(held, start, tol, function(free, start, tol)
    fit_described(scores, kinds, categories, free, start, grid, core_weights, tol, max_iterations,
                  FALSE, prior, latent = latent)$parameters)
  placed <- fit_on_points(function(start, grid, latent, tol, verbose)
    fit_described(scores, kinds, categories, held$free, start, grid, core_weights, tol,
                  max_iterations, verbose, prior, latent = latent, mhrm = structure$mhrm),
    function(core) core$parameters, held$start, grid, latent, tol, verbose, structure$mhrm,
    function(core, grid, latent) fit_described(scores, kinds, categories, held$free & FALSE, core$parameters,
                                               grid, core_weights, tol, 1L, FALSE, prior,
                                               latent = list(start = latent$start, free = latent$free & FALSE))$loglik)
  core <- placed$core
  grid <- placed$grid
  estimated <- estimated_latent(core, latent, structure, dims, grid)
  core <- estimated$core
  named <- name_standard_core(core, items, free, dichotomous, model, dims)
  # The common-slope model has its standard errors in its own form.
  common <- model == "common-slope"
  fit <- standard_fit(call, named$core, named$parameters, named$free, priors = priors, model = model,
                      type = type, dims = dims, tol = tol, grid = estimated$grid, x = x, case_weights = case_weights,
                      categories = categories, shift = shift, offset = offset, responses = responses,
                      na_action = na_action, se = se && !common, se_method = se_method, constrained_items = constrained,
                      kinds = kinds, prior_matrices = prior, pattern = pattern,
                      latent = estimated$latent, group_info = group_info(structure, split))
  if (common) {
    fit <- common_slope_form(fit)
    if (se) fit <- fit_with_se(fit, se_method)
  }
  fit
}

# The latent distribution's free parts for the core (NULL when it stays
# N(0, I)), with the histograms of density = "EH", given what `held` leaves
# free; a model with nothing at all to estimate is refused.
estimated_distribution <- function(held, dims, structure, pattern, rasch, grid) {
  latent <- latent_spec(dims, structure$group, rasch = rasch,
                        confirmatory = !is.null(pattern) && dims > 1L && is.null(structure$bifactor),
                        anchored = length(structure$invariant) > 0L)
  if (!is.null(structure$density)) latent <- histogram_spec(latent, structure$density, grid)
  if (!is.null(structure$regression))
    latent <- regression_spec(latent, structure$regression, dims, structure$group)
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

# ---------------------------------------------------------------- item families

# Items of the families named per item (R/kinds.R), in one standard model:
# the free/fixed mask and the shared parameters in the layout of coef(),
# starting values, the core's fit and the quenmire_fit.
fit_families <- function(x, models, type, dims, grid, categories, shift, offset, case_weights,
                         start, constrained_items, fixed, priors, tol, max_iterations, verbose,
                         responses, na_action, call, se = FALSE, se_method = "observed",
                         structure = list()) {
  pattern <- structure$pattern
  check_item_count(dims, ncol(x), pattern)
  split <- split_structure(x, structure)
  x <- split$x
  models <- models[split$item]
  categories <- categories[split$item]
  pattern <- split$pattern
  items <- colnames(x)
  setup <- family_setup(models, dims, categories, constrained_items, items, pattern)
  constrained <- setup$constrained
  layout <- setup$layout
  free <- setup$free
  shared <- setup$shared
  kinds <- layout$kinds
  scores <- if (type == "dichotomous") x else x + shift - 1L
  initial <- family_start(dense_summaries(scores, dims, categories, pattern), models, layout, dims,
                          categories, constrained, items, pattern)
  initial <- overlay_family_start(start, initial, layout, items, split$original, split$item)
  held <- apply_fixed(fixed, initial, free, items, original = split$original, source = split$item)
  latent <- estimated_distribution(held, dims, structure, pattern, rasch = FALSE, grid = grid)
  check_identifiable(held$free, shared, latent, split$item, categories, dims, pattern, priors)
  check_memory(scores, nrow(grid$nodes), categories, type == "dichotomous", "irt_fit()")
  prior <- prior_matrices(priors, held$free, dims, FALSE)
  if (!is.null(prior)) prior <- lapply(prior, to_core_layout, layout = layout)
  core_weights <- if (is.null(case_weights)) NULL else case_weights$core
  run <- function(free, start, tol, verbose = FALSE, on = grid, latent_at = latent, mhrm = NULL)
    fit_described(scores, kinds, categories, to_core_layout(free, layout), to_core_layout(start, layout),
                  on, core_weights, tol, max_iterations, verbose, prior, to_core_layout(shared, layout),
                  latent = latent_at, mhrm = mhrm)
  held <- asymptote_start(held, start, tol, function(free, start, tol)
    from_core_layout(run(free, start, tol)$parameters, layout))
  placed <- fit_on_points(function(start, grid, latent, tol, verbose)
    run(held$free, start, tol, verbose, grid, latent, structure$mhrm),
    function(core) from_core_layout(core$parameters, layout), held$start, grid, latent, tol, verbose,
    structure$mhrm, function(core, grid, latent)
      run(held$free & FALSE, from_core_layout(core$parameters, layout), tol, FALSE, grid,
          list(start = latent$start, free = latent$free & FALSE))$loglik)
  core <- placed$core
  grid <- placed$grid
  estimated <- estimated_latent(core, latent, structure, dims, grid)
  core <- estimated$core
  parameters <- from_core_layout(core$parameters, layout)
  dimnames(parameters) <- dimnames(free)
  free_mask <- from_core_layout(core$free, layout)
  dimnames(free_mask) <- dimnames(free)
  core$zetas <- unname(parameters)
  standard_fit(call, core, parameters, free_mask, priors = priors,
               model = if (length(unique(models)) == 1L) models[1] else "mixed", type = type,
               dims = dims, tol = tol, grid = estimated$grid, x = x, case_weights = case_weights,
               categories = categories, shift = shift, offset = offset, responses = responses,
               na_action = na_action, se = se, se_method = se_method,
               constrained_items = constrained, layout = layout,
               item_models = stats::setNames(models, items), shared = shared, kinds = kinds,
               prior_matrices = prior, pattern = pattern, latent = estimated$latent,
               group_info = group_info(structure, split))
}

# The model of the families named per item, checked against the items'
# categories: the rotational constraints, the layout, the free/fixed mask
# and the shared parameters.
family_setup <- function(models, dims, categories, constrained_items, items, pattern = NULL) {
  for (j in seq_along(items)) {
    if (item_models[[models[j]]]$binary && categories[j] != 2L)
      stop_input("model \"%s\" is for items with two categories, but item '%s' has %d; use \"graded\", \"sequential\", \"gpcm\", \"pcm\", \"rsm\" or \"nominal\"",
                 models[j], items[j], categories[j])
  }
  if (dims > 1L && any(models %in% c("pcm", "rsm")))
    stop_input("model \"pcm\" and \"rsm\" share one slope across items and are for dims = 1; use \"gpcm\" in several dimensions")
  rating <- models == "rsm"
  if (any(rating) && length(unique(categories[rating])) > 1L)
    stop_input("model \"rsm\" shares one set of thresholds, so its items must have the same number of categories, but they have %s",
               paste(sort(unique(categories[rating])), collapse = ", "))
  check_item_count(dims, length(items), pattern)
  constrained <- if (is.null(pattern)) check_constrained_items(constrained_items, dims, items) else integer(0)
  kinds <- vapply(models, function(m) item_models[[m]]$kind, character(1), USE.NAMES = FALSE)
  layout <- item_layout(kinds, dims, categories)
  list(constrained = constrained, layout = layout,
       free = family_mask(models, layout, dims, constrained, items, pattern),
       shared = family_shared(models, layout, dims, items))
}

# The free/fixed mask of the families (I x columns of the layout): every
# entry an item has, except the slopes of the 1PL (1), the first threshold
# of the rating scale (0: the item locations carry the level) and the
# slopes that the rotational constraints or the loading pattern hold at 0
# (for a nominal item, all its category slopes on that trait).
family_mask <- function(models, layout, dims, constrained, items, pattern = NULL) {
  free <- matrix(FALSE, length(models), length(layout$columns),
                 dimnames = list(items, layout$columns))
  for (i in seq_along(models)) {
    own <- layout$columns[layout$map[[i]]]
    free[i, layout$map[[i]]] <- TRUE
    if (models[i] == "1PL") free[i, seq_len(dims)] <- FALSE
    if (models[i] == "rsm") free[i, "t1"] <- FALSE
  }
  on_traits <- function(traits) grepl(sprintf("^a(%s)(\\.|$)", paste(traits, collapse = "|")), layout$columns)
  for (k in seq_along(constrained)) {
    if (k >= dims) next
    free[constrained[k], on_traits((k + 1L):dims)] <- FALSE
  }
  for (i in seq_len(NROW(pattern))) {
    off <- which(!pattern[i, ])
    if (length(off)) free[i, on_traits(off)] <- FALSE
  }
  free
}

# Parameters shared by items (positive numbers, 0 where none): the partial
# credit items share their slope, the rating scale items their slope and
# their thresholds.
family_shared <- function(models, layout, dims, items) {
  shared <- matrix(0L, length(models), length(layout$columns), dimnames = list(items, layout$columns))
  next_id <- 1L
  share <- function(rows, columns) {
    if (length(rows) < 2L) return()
    for (column in columns) {
      shared[rows, column] <<- next_id
      next_id <<- next_id + 1L
    }
  }
  share(which(models == "pcm"), slope_names(dims))
  rating <- which(models == "rsm")
  if (length(rating))
    share(rating, c(slope_names(dims), grep("^t", layout$columns, value = TRUE)))
  shared
}

# Starting values in the layout of coef(): the slopes and boundary
# intercepts of standard_start(), and for the divide-by-total kinds the
# adjacent-category log odds of the observed responses as step intercepts,
# corrected for the spread of the trait like the boundaries. Partial credit
# items start from their mean slope, rating scale items from their mean
# steps; nominal items start where a partial credit item would (category
# slopes k a, intercepts the summed steps).
family_start <- function(summaries, models, layout, dims, categories, constrained, items, pattern = NULL) {
  slopes <- start_slopes(summaries$loadings, "2PL", dims, constrained, pattern)
  common <- function(rows) if (length(rows)) matrix(colMeans(slopes[rows, , drop = FALSE]), length(rows), dims, byrow = TRUE)
  slopes[models == "pcm", ] <- common(which(models == "pcm"))
  slopes[models == "rsm", ] <- common(which(models == "rsm"))
  slopes[models == "1PL", ] <- 1
  if (!is.null(pattern)) slopes <- slopes * pattern
  own <- kind_start(layout$kinds, categories, slopes, summaries$tallies, start_spread(slopes))
  start <- from_core_layout(own, layout)
  dimnames(start) <- list(items, layout$columns)
  # Rating scale items share their thresholds: each starts from their mean
  # over the items, its location from its own steps less them.
  rating <- which(models == "rsm")
  if (length(rating)) {
    t_columns <- grep("^t", layout$columns, value = TRUE)
    own_t <- start[rating, t_columns, drop = FALSE]
    steps <- own_t + start[rating, "d"]
    thresholds <- colMeans(own_t)
    thresholds <- thresholds - thresholds[1]
    start[rating, t_columns] <- matrix(thresholds, length(rating), length(thresholds), byrow = TRUE)
    start[rating, "d"] <- rowMeans(steps - start[rating, t_columns, drop = FALSE])
  }
  start
}

# Starting values given by the user over the default ones (layout of
# coef(), or a fit, matched by name as in match_parameter_table()): entries
# the model uses and that are finite replace the defaults; guessing and
# upper asymptotes outside (0, 1) keep the defaults.
overlay_family_start <- function(start, default, layout, items, original = items,
                                 source = seq_along(items)) {
  if (is.null(start)) return(default)
  template <- default
  dimnames(template) <- list(items, colnames(default))
  start <- match_parameter_table(start, template, "start", original, source)
  use <- is.finite(start) & !is.na(default)
  probability <- matrix(colnames(default) %in% c("g", "u"), nrow(use), ncol(use), byrow = TRUE)
  use <- use & (!probability | (start > 0 & start < 1))
  default[use] <- start[use]
  warn_absurd_start(default[, grepl("^a", colnames(default)), drop = FALSE])
  default
}

# The core's result of a standard model with the parameters named and the 0
# guessing column of the 1PL and 2PL.
name_standard_core <- function(core, items, free, dichotomous, model, dims) {
  parameters <- core$parameters
  if (dichotomous && model != "3PL") parameters[, dims + 2L] <- 0
  dimnames(parameters) <- list(items, colnames(free))
  core$zetas <- unname(parameters)
  free_mask <- core$free
  dimnames(free_mask) <- dimnames(parameters)
  list(core = core, parameters = parameters, free = free_mask)
}
