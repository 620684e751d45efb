# The model of a standard calibration, described once. irt_fit() checks its
# arguments and codes the data (R/fit.R, R/long.R), then builds the
# calibration model here; fit_calibration() takes it to the core and back,
# for every form of data (a response matrix, long-format responses in this
# process or on the shards of a cluster), one family or mixed families,
# one group or several. The model-level names are configurations of it:
# "1PL", "2PL", "3PL" are every item of that family (graded items for
# categories beyond two, their slopes held at 1 under the 1PL); "Rasch"
# and "common-slope" the 1PL with the trait's variance estimated, the
# latter reported in the common-slope form.
#
# A calibration model is a list with named parts, so that a new capability adds
# a part (or an element of one) without touching the others:
#   items       names, original (the data's item names before items were
#               split across groups), source (per item its original item),
#               models (item model names, R/kinds.R), kinds (the core's),
#               categories, unit_slopes (items whose slopes are held at 1).
#   form        model (the fit's model name: "2PL", "Rasch", ..., "mixed"),
#               families (whether model named item families), rasch
#               (trait variance estimated with unit slopes), common_slope
#               (reported in the common-slope form), type ("dichotomous",
#               "graded" or "polytomous"), absent (columns filled with the
#               value that stands for an absent parameter, e.g. g = 0).
#   layout      the columns of coef() and per item where its core vector
#               sits (item_layout()).
#   parameters  one table keyed by item and parameter name, as matrices in
#               the layout of coef(): value (start, fixed values in place),
#               free, equal (equality sets: positive ids, 0 where none),
#               prior (list(mean, sd), NULL without priors), priors (as
#               given), user_start (whether the user gave start).
#   latent      dims, pattern (loading pattern or NULL), constrained
#               (rotational constraints), structure (groups, invariance,
#               density as checked by latent_arguments()), distribution
#               (the core's latent parameters to estimate, NULL for one
#               N(0, I) group), grid.
#   data        format ("matrix", "long" or "shards"), the responses in that
#               form as categories 0 ... K - 1 (scores; long; source),
#               x (the matrix as coded, for the fit), shift and offset of
#               the codes, case_weights, responses (row names, omitted rows,
#               rows of data), examinees, cluster.
#   controls    tol, max_iterations, verbose, se, se_method, threads,
#               cluster_timeout.

# The items of a calibration model: from the model-level name (`model`, NULL
# when item families are named) or the item models named per item (`named`).
calibration_items <- function(model, named, type, categories, names, original, source) {
  if (is.null(model)) {
    models <- named
    unit <- models == "1PL"
  } else {
    rule <- slope_model(model)
    models <- rep(if (type == "dichotomous") rule else "graded", length(names))
    unit <- rep(rule == "1PL", length(names))
  }
  kinds <- vapply(models, function(m) item_models[[m]]$kind, character(1), USE.NAMES = FALSE)
  list(names = names, original = original, source = source, models = models, kinds = kinds,
       categories = as.integer(categories), unit_slopes = unit)
}

# The model of a standard calibration (see above). `model`
# is the model-level name, or NULL with `named` one item model per item of
# the (split) data; `data` the data part; `split` the items split across
# groups (split_structure(), split_long_items()); `summaries()` gives the
# per-item summaries the starting values need (dense_summaries(),
# long_summaries()).
calibration_model <- function(model, named, data, structure, split, dims, constrained_items,
                                fixed, start, priors, grid, controls, summaries) {
  families <- is.null(model)
  categories <- data$categories
  items <- calibration_items(model, named, data$type, categories, split$names,
                               split$original, split$item)
  if (!families && model == "3PL" && data$type != "dichotomous")
    stop_input("model = \"3PL\" is for dichotomous items only; graded items take \"1PL\" or \"2PL\"")
  pattern <- split$pattern
  setup <- family_setup(items, dims, constrained_items, pattern)
  layout <- setup$layout
  # The classic names keep the guessing column of coef() for dichotomous
  # items (0 outside the 3PL).
  absent <- if (!families && data$type == "dichotomous") c(g = 0) else numeric(0)
  if (length(absent) && !"g" %in% layout$columns) layout$columns <- c(layout$columns, "g")
  free <- widen(setup$free, layout, FALSE)
  shared <- widen(setup$shared, layout, 0L)
  initial <- family_start(summaries(), items, layout, dims, setup$constrained, pattern)
  initial <- overlay_family_start(start, initial, items)
  held <- apply_fixed(fixed, initial, free, items$names, original = items$original, source = items$source)
  if (isTRUE(structure$bifactor$testlet)) {
    tied <- testlet_ties(shared, held, pattern, structure$bifactor)
    shared <- tied$shared
    held <- tied$held
  }
  rasch <- !families && slope_model(model) == "1PL" && model != "1PL"
  latent <- estimated_distribution(held, dims, structure, pattern, rasch = rasch,
                                   grid = if (data$format == "matrix") grid)
  check_identifiable(held$free, shared, latent, items$source, categories, dims, pattern, priors)
  list(
    items = items,
    form = list(model = if (!families) model else if (length(unique(named)) == 1L) named[1] else "mixed",
                families = families, rasch = rasch, common_slope = identical(model, "common-slope"),
                type = data$type, absent = absent),
    layout = layout,
    parameters = list(value = held$start, free = held$free, equal = shared,
                      prior = prior_matrices(priors, held$free, dims, FALSE), priors = priors,
                      user_start = !is.null(start)),
    latent = list(dims = as.integer(dims), pattern = pattern, constrained = setup$constrained,
                  structure = structure, distribution = latent, grid = grid),
    data = data,
    controls = controls
  )
}

# A matrix in the layout of coef() with the columns of `layout` (which may
# add columns that no item has).
widen <- function(m, layout, fill) {
  if (identical(colnames(m), layout$columns)) return(m)
  out <- matrix(fill, nrow(m), length(layout$columns), dimnames = list(rownames(m), layout$columns))
  out[, colnames(m)] <- m
  out
}

# The parameter table of a calibration model, one row per parameter an item
# has: item, parameter, value, free, equality set (0 where none), prior
# mean and SD (NA where none).
parameter_table <- function(cal) {
  p <- cal$parameters
  has <- !is.na(p$value) | p$free
  at <- which(has, arr.ind = TRUE)
  at <- at[order(at[, 1], at[, 2]), , drop = FALSE]
  data.frame(item = cal$items$names[at[, 1]], parameter = cal$layout$columns[at[, 2]],
             value = p$value[at], free = p$free[at], equal = p$equal[at],
             prior_mean = if (is.null(p$prior)) NA_real_ else p$prior$mean[at],
             prior_sd = if (is.null(p$prior)) NA_real_ else p$prior$sd[at],
             stringsAsFactors = FALSE)
}

# The model of the families, checked against the items' categories: the
# rotational constraints, the layout, the free/fixed mask and the shared
# parameters.
family_setup <- function(items, dims, constrained_items, pattern = NULL) {
  models <- items$models
  categories <- items$categories
  names <- items$names
  for (j in seq_along(names)) {
    if (item_models[[models[j]]]$binary && categories[j] != 2L)
      stop_input("model \"%s\" is for items with two categories, but item '%s' has %d; use \"graded\", \"sequential\", \"gpcm\", \"pcm\", \"rsm\" or \"nominal\"",
                 models[j], names[j], categories[j])
  }
  if (dims > 1L && any(models %in% c("pcm", "rsm")))
    stop_input("model \"pcm\" and \"rsm\" share one slope across items and are for dims = 1; use \"gpcm\" in several dimensions")
  rating <- models == "rsm"
  if (any(rating) && length(unique(categories[rating])) > 1L)
    stop_input("model \"rsm\" shares one set of thresholds, so its items must have the same number of categories, but they have %s",
               paste(sort(unique(categories[rating])), collapse = ", "))
  check_item_count(dims, length(names), pattern)
  constrained <- if (is.null(pattern)) check_constrained_items(constrained_items, dims, names) else integer(0)
  layout <- item_layout(items$kinds, dims, categories)
  list(constrained = constrained, layout = layout,
       free = family_mask(items, layout, dims, constrained, pattern),
       shared = family_shared(models, layout, dims, names))
}

# The free/fixed mask of the families (I x columns of the layout): every
# entry an item has, except the slopes held at 1 (1PL), the first threshold
# of the rating scale (0: the item locations carry the level) and the
# slopes that the rotational constraints or the loading pattern hold at 0
# (for a nominal item, all its category slopes on that trait).
family_mask <- function(items, layout, dims, constrained, pattern = NULL) {
  models <- items$models
  free <- matrix(FALSE, length(models), length(layout$columns),
                 dimnames = list(items$names, layout$columns))
  for (i in seq_along(models)) {
    free[i, layout$map[[i]]] <- TRUE
    if (items$unit_slopes[i]) free[i, seq_len(dims)] <- FALSE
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

# Starting values in the layout of coef(), from the per-item summaries:
# slopes from the starting loadings (1 where held at 1, 0 where the loading
# pattern or the rotational constraints hold them), and each kind's own
# start from the category counts, corrected for the spread of the trait.
# Partial credit items start from their mean slope, rating scale items from
# their mean steps; nominal items start where a partial credit item would
# (category slopes k a, intercepts the summed steps).
family_start <- function(summaries, items, layout, dims, constrained, pattern = NULL) {
  models <- items$models
  slopes <- logistic_scale * summaries$loadings / sqrt(1 - rowSums(summaries$loadings^2))
  common <- function(rows) if (length(rows)) matrix(colMeans(slopes[rows, , drop = FALSE]), length(rows), dims, byrow = TRUE)
  slopes[models == "pcm", ] <- common(which(models == "pcm"))
  slopes[models == "rsm", ] <- common(which(models == "rsm"))
  slopes[items$unit_slopes, ] <- 1
  if (!is.null(pattern)) slopes <- slopes * pattern
  for (k in seq_along(constrained))
    if (k < dims) slopes[constrained[k], (k + 1L):dims] <- 0
  own <- kind_start(items$kinds, items$categories, slopes, summaries$tallies, start_spread(slopes))
  start <- from_core_layout(own, layout)
  dimnames(start) <- list(items$names, layout$columns)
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
# the model estimates and that are finite replace the defaults (slopes held
# at 1 stay); guessing and upper asymptotes outside (0, 1), such as the 0 of
# a 2PL fit, keep the defaults.
overlay_family_start <- function(start, default, items) {
  if (is.null(start)) return(default)
  template <- default
  dimnames(template) <- list(items$names, colnames(default))
  start <- match_parameter_table(start, template, "start", items$original, items$source)
  use <- is.finite(start) & !is.na(default)
  slopes <- grepl("^a[0-9]+$", colnames(default))
  use[items$unit_slopes, slopes] <- FALSE
  probability <- matrix(colnames(default) %in% c("g", "u"), nrow(use), ncol(use), byrow = TRUE)
  use <- use & (!probability | (start > 0 & start < 1))
  default[use] <- start[use]
  warn_absurd_start(default[, grepl("^a", colnames(default)), drop = FALSE])
  default
}

# ------------------------------------------------------------ to the core

# Fits a calibration model: the core's EM from its start (after a first phase
# with the free asymptotes held, see asymptote_start()), the latent
# distribution's estimates, and the quenmire_fit.
fit_calibration <- function(cal, call) {
  run <- calibration_runner(cal)
  p <- cal$parameters
  controls <- cal$controls
  held <- list(start = p$value, free = p$free)
  # A fit resumed from a checkpoint goes on from it, past the first phase.
  saved <- attr(run, "saved")
  if (is.null(saved)) held <- asymptote_start(held, if (p$user_start) TRUE, controls$tol, function(free, start, tol)
    from_core_layout(run(free, start, tol, FALSE)$parameters, cal$layout))
  if (cal$data$format == "matrix") {
    # On a point set the points follow the estimated trait distribution;
    # MH-RM takes the place of the EM (R/many-dimensions.R).
    mhrm <- cal$latent$structure$mhrm
    placed <- fit_on_points(function(start, grid, latent, tol, verbose)
      run(held$free, start, tol, verbose, TRUE, grid, latent, mhrm),
      function(core) from_core_layout(core$parameters, cal$layout), held$start, cal$latent$grid,
      cal$latent$distribution, controls$tol, controls$verbose, mhrm, function(core, grid, latent)
        run(held$free & FALSE, from_core_layout(core$parameters, cal$layout), controls$tol, FALSE, FALSE,
            grid, list(start = latent$start, free = latent$free & FALSE))$loglik)
    core <- placed$core
    cal$latent$grid <- placed$grid
  } else {
    core <- run(held$free, held$start, controls$tol, controls$verbose, final = TRUE)
  }
  cal$parameters$value <- held$start
  if (!is.null(attr(run, "latent"))) cal$latent$distribution <- attr(run, "latent")
  if (cal$data$format != "matrix") {
    # Long-format fits keep their responses (unless the shards hold them)
    # for scoring, and what the cluster's shards are.
    opened <- attr(run, "opened")
    long <- attr(run, "long")
    cal$data$long_info <- list(ids = long$ids, responses = cal$data$responses, kinds = cal$items$kinds,
                                data = if (is.null(opened)) long[c("start", "item", "code")])
    cal$data$cluster_info <- if (!is.null(opened)) shard_summary(opened, cal$data$format == "shards")
  }
  calibration_fit(cal, core, call)
}

# The core's EM for the calibration model's data: `run(free, start, tol,
# verbose)` with the free/fixed mask and start in the layout of coef().
calibration_runner <- function(cal) {
  layout <- cal$layout
  p <- cal$parameters
  items <- cal$items
  latent <- cal$latent$distribution
  controls <- cal$controls
  data <- cal$data
  prior <- if (!is.null(p$prior)) lapply(p$prior, to_core_layout, layout = layout)
  shared <- to_core_layout(p$equal, layout)
  grid <- cal$latent$grid
  if (data$format == "matrix") {
    check_memory(data$scores, nrow(grid$nodes), items$categories, cal$form$type == "dichotomous", "irt_fit()",
                 regression = latent$regression)
    core_weights <- if (is.null(data$case_weights)) NULL else data$case_weights$core
    # `on`, `latent_at` and `mhrm` for the point sets of QMCEM and MH-RM
    # (fit_on_points()). A final run keeps its core model for the fit
    # (fit$core_model); that of an earlier final run is freed first.
    kept <- NULL
    return(function(free, start, tol, verbose, final = FALSE, on = grid, latent_at = latent, mhrm = NULL) {
      if (final && !is.null(kept)) release_core_model(kept)
      core <- fit_described(data$scores, items$kinds, items$categories, to_core_layout(free, layout),
                            to_core_layout(start, layout), on, core_weights, tol,
                            controls$max_iterations, verbose, prior, shared, latent = latent_at, mhrm = mhrm,
                            keep = final)
      if (final) kept <<- core$core_model
      core
    })
  }
  # The starting values leave several doubles per response as garbage;
  # released here, they do not add to the memory the core's tables take.
  invisible(gc(verbose = FALSE))
  check_long_memory(data$examinees, data$response_count, nrow(grid$nodes), items$categories, data$cluster)
  long <- data$long
  model_core <- list(kinds = items$kinds, categories = items$categories, dims = cal$latent$dims,
                     nodes = grid$nodes, weights = grid$weights, threads = controls$threads,
                     count_chunk = count_chunk(data$examinees), latent = latent[c("start", "free")])
  if (!is.null(latent)) long$groups <- latent_groups(latent)
  long$case_weights <- if (is.null(data$case_weights)) numeric(0) else data$case_weights$core
  opened <- NULL
  # What a checkpoint must match for a fit to go on from it.
  signature <- list(items = items$names, kinds = items$kinds, categories = items$categories,
                    dims = cal$latent$dims, nodes = grid$nodes, weights = grid$weights,
                    free = unname(to_core_layout(p$free, layout)), latent_free = latent$free)
  saved <- if (!is.null(controls$resume)) read_checkpoint(controls$resume, signature)
  if (!is.null(saved$latent)) latent$start <- model_core$latent$start <- saved$latent
  if (!is.null(data$cluster))
    opened <- open_shards(data$cluster, if (data$format == "long") long, model_core,
                          if (data$format == "shards") data$source, controls$cluster_timeout)
  if (!is.null(opened) && !is.null(controls$checkpoint)) opened$checkpoint <- controls$checkpoint
  # The last run writes the checkpoints and goes on from a resumed one.
  run <- function(free, start, tol, verbose, final = FALSE)
    fit_long_core(long, model_core, to_core_layout(free, layout), to_core_layout(start, layout),
                  shared, prior, tol, controls$max_iterations, verbose, opened, latent,
                  checkpoint = if (final && !is.null(controls$checkpoint))
                                 checkpoint_writer(controls$checkpoint, signature),
                  resume = if (final && !is.null(saved)) saved[c("position", "parameters")])
  attr(run, "opened") <- opened
  attr(run, "long") <- long
  attr(run, "saved") <- saved
  attr(run, "latent") <- latent
  run
}

# The quenmire_fit of a calibration model from the core's result.
calibration_fit <- function(cal, core, call) {
  kept <- core$core_model
  core$core_model <- NULL
  layout <- cal$layout
  items <- cal$items
  data <- cal$data
  latent <- cal$latent
  estimated <- estimated_latent(core, latent$distribution, latent$structure, latent$dims, latent$grid)
  core <- estimated$core
  parameters <- from_core_layout(core$parameters, layout)
  dimnames(parameters) <- list(items$names, layout$columns)
  for (column in names(cal$form$absent)) {
    without <- is.na(parameters[, column])
    parameters[without, column] <- cal$form$absent[[column]]
  }
  free_mask <- from_core_layout(core$free, layout)
  dimnames(free_mask) <- dimnames(parameters)
  core$zetas <- unname(parameters)
  p <- cal$parameters
  controls <- cal$controls
  # The SEs of long-format data come after the fit (over a cluster from its
  # workers), and a design too large for them keeps the fit without them.
  long <- data$format != "matrix"
  common <- cal$form$common_slope
  fit <- standard_fit(call, core, parameters, free_mask, priors = p$priors, model = cal$form$model,
                      type = cal$form$type, dims = latent$dims, tol = controls$tol,
                      grid = estimated$grid, x = data$x, case_weights = data$case_weights,
                      categories = items$categories, shift = data$shift, offset = data$offset,
                      responses = data$responses, na_action = data$na_action,
                      se = controls$se && !common && !long, se_method = controls$se_method,
                      examinees = data$examinees, layout = layout,
                      item_models = stats::setNames(items$models, items$names),
                      families = cal$form$families, shared = p$equal, kinds = items$kinds,
                      constrained_items = latent$constrained,
                      prior_matrices = if (!is.null(p$prior)) lapply(p$prior, to_core_layout, layout = layout),
                      pattern = latent$pattern, latent = estimated$latent,
                      group_info = group_info(latent$structure, list(original = items$original, item = items$source)),
                      long = data$long_info, cluster = data$cluster_info, format = data$format,
                      core_model = kept)
  if (common) fit <- common_slope_form(fit)
  if (controls$se && (common || long)) fit <- fit_with_se(fit, controls$se_method, data$cluster, lenient = long)
  fit
}

# A standard calibration of a response matrix as irt_fit() coded it (`x`,
# the codes less `offset`; `named` the item models per item, or NULL with
# the model-level name `model`): the items split across groups, the
# calibration model, and its fit.
fit_response_matrix <- function(x, model, named, type, categories, shift, offset, case_weights,
                                structure, dims, grid, start, constrained_items, fixed, priors,
                                responses, na_action, controls, call) {
  check_item_count(dims, ncol(x), structure$pattern)
  split <- split_structure(x, structure)
  x <- split$x
  split$names <- colnames(x)
  grid <- bifactor_split_grid(grid, split$item)
  categories <- categories[split$item]
  if (!is.null(named)) named <- named[split$item]
  scores <- if (type == "dichotomous") x else x + shift - 1L
  data <- list(format = "matrix", type = type, categories = categories, shift = shift, offset = offset,
               scores = scores, x = x, case_weights = case_weights, responses = responses,
               na_action = na_action, examinees = nrow(x))
  cal <- calibration_model(model, named, data, structure, split, dims, constrained_items, fixed,
                              start, priors, grid, controls,
                              function() dense_summaries(scores, dims, categories, split$pattern))
  fit_calibration(cal, call)
}

# The controls of a standard calibration.
fit_controls <- function(tol, max_iterations, verbose, se = FALSE, se_method = "observed",
                         threads = NULL, cluster_timeout = NULL, checkpoint = NULL, resume = NULL) {
  list(tol = tol, max_iterations = max_iterations, verbose = verbose, se = se, se_method = se_method,
       threads = threads, cluster_timeout = cluster_timeout, checkpoint = checkpoint, resume = resume)
}

# ------------------------------------------------------ the core's surface

# The model as the core's routines read it, by element name: the
# responses (an integer matrix of categories 0 ... K - 1, NA where
# missing; the core reads the cells only, so names may stay), every item's
# kind and categories, the dimensions and the grid, the parameters (the
# start of a fit, or the estimates) and the free/fixed mask in the core's
# layout, the case weights as the core counts them (empty: none), the
# priors' means and SDs and the shared parameters (0 x 0: none), and the
# latent distribution: the 0-based group of every row (empty: one
# group), one parameter vector per group (rows; 0 x 0: N(0, I)) and its
# free flags; and the core's model kept on the fit whose own responses
# these are (fit$core_model), which the routines of scores and information
# compute on in place of building the pattern table again (NULL: none).
core_description <- function(responses, kinds, categories, grid, parameters, free = NULL,
                             case_weights = NULL, prior = NULL, shared = NULL,
                             groups = integer(0), latent = matrix(0, 0, 0),
                             latent_free = matrix(FALSE, 0, 0), kept = NULL) {
  if (!is.null(responses)) storage.mode(responses) <- "integer"
  p <- unname(parameters)
  p[!is.finite(p)] <- 0
  list(responses = responses, kinds = kinds, categories = as.integer(categories),
       dims = as.integer(ncol(grid$nodes)), nodes = grid$nodes, weights = grid$weights,
       parameters = p, free = if (is.null(free)) matrix(FALSE, 0, 0) else unname(free),
       case_weights = if (is.null(case_weights)) numeric(0) else as.double(case_weights),
       prior_mean = if (is.null(prior)) matrix(0, 0, 0) else prior$mean,
       prior_sd = if (is.null(prior)) matrix(0, 0, 0) else prior$sd,
       shared = if (is.null(shared)) matrix(0L, 0, 0) else unname(shared),
       groups = as.integer(groups), latent = latent, latent_free = latent_free, kept = kept)
}

# Frees the core's model of a fit now rather than when R collects it.
release_core_model <- function(kept) invisible(.Call("Quenmire_release_model", kept, PACKAGE = "Quenmire"))

# The controls of the core's EM: its stop rules and what it prints.
fit_core_controls <- function(tol, max_iterations, verbose, expand_trait = FALSE) {
  list(tol = as.double(tol), max_iterations = as.integer(max_iterations),
       verbose = isTRUE(verbose), progress = show_progress(), expand_trait = isTRUE(expand_trait))
}
