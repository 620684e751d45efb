# irt_scores(): latent trait estimates for the data of a fit or for new
# response data, through the core's latent trait entry point.

score_methods <- c("EAP", "MAP", "ML", "WLE", "PV")

irt_scores <- function(fit, data = NULL, method = c("EAP", "MAP", "ML", "WLE", "PV"),
                       per = c("examinee", "pattern"), threads = NULL, parameters = NULL,
                       grid = NULL, draws = 5, cluster = NULL, group = NULL,
                       format = c("data.frame", "matrix"), covariate_data = NULL,
                       parameter_draws = FALSE, shape = c("wide", "long")) {
  format <- match_name(format, c("data.frame", "matrix"), "format")
  shape_given <- !missing(shape)
  shape <- match_name(shape, c("wide", "long"), "shape")
  parameter_draws <- check_flag(parameter_draws, "parameter_draws")
  if (!is.null(parameters)) {
    if (!missing(fit)) stop_input("give either fit or parameters, not both")
    if (is.null(data)) stop_input("with parameters, give the responses to score as data")
    fit <- parameter_fit(parameters, grid)
  } else if (!is.null(grid)) {
    stop_input("grid goes with parameters; a fit scores on its own grid")
  }
  check_fit(fit)
  method <- match_name(method, score_methods, "method")
  per <- match_name(per, c("examinee", "pattern"), "per")
  finish <- function(scores) {
    if (format == "matrix") return(scores)
    if (is.list(scores) && method != "PV") return(lapply(scores, score_frame, method = method, per = per))
    if (method == "PV" && shape == "long") return(pv_shape(scores, "long"))
    score_frame(scores, method, per)
  }
  if (method == "PV") {
    draws <- check_count(draws, "draws")
    if (per == "pattern")
      stop_input("plausible values are drawn for every examinee, not per pattern; use per = \"examinee\" with method = \"PV\"")
  } else if (!missing(draws)) {
    stop_input("draws goes with method = \"PV\" (plausible values), not method = \"%s\"", method)
  }
  if (method != "PV" && (parameter_draws || shape_given))
    stop_input("%s goes with method = \"PV\" (plausible values), not method = \"%s\"",
               if (parameter_draws) "parameter_draws" else "shape", method)
  if (!is.null(fit$latent$regression) && per == "pattern")
    stop_input("the fit has a latent regression, under which every examinee has a prior of their own: use per = \"examinee\"")
  threads <- resolve_threads(threads)
  if (fit$format != "matrix") {
    if (!is.null(data))
      stop_input("a fit of long-format data scores its own examinees; to score other responses, give parameters = coef(fit) with data")
    if (per != "examinee") stop_input("a fit of long-format data scores per examinee only")
    if (!is.null(group))
      stop_input("group goes with new data; a fit of long-format data scores its own examinees, each under its own group")
    if (!method %in% c("EAP", "MAP"))
      stop_input("a fit of long-format data gives EAP and MAP scores; for method = \"%s\", give parameters = coef(fit) with the responses as a matrix, one row per examinee", method)
    old_threads <- set_threads(threads)
    on.exit(set_threads(old_threads), add = TRUE)
    return(finish(long_scores(fit, method, cluster)))
  }
  if (!is.null(cluster)) stop_input("cluster is for the scores of a fit made over a cluster")
  if (!is.null(fit$long_regression) && is.data.frame(data)) {
    # New long data of a fit of long data with covariates: one row per
    # person, the items it does not answer missing, and their covariates
    # from their columns or from covariate_data keyed by person.
    wide <- new_long_regression_data(fit, data, covariate_data)
    data <- wide$x
    covariate_data <- wide$covariate_data
  }
  dichotomous <- fit$type == "dichotomous"
  items <- colnames(fit$data)
  if (!is.null(data) && is.null(dim(data)) && !is.data.frame(data))
    stop_input("data must be a matrix or a data frame with one row per examinee and one column per item, not %s (matrix(data, nrow = 1) holds the responses of one examinee to the %d items)",
               describe_value(data), length(items))
  # New data for a fit of several groups: the group of each row, and the
  # items free across groups split into their per-group columns.
  row_groups <- NULL
  if (!is.null(fit$group_info)) {
    info <- fit$group_info
    if (is.null(data)) {
      if (!is.null(group)) stop_input("group goes with new data; the fit's own data keep their groups")
      row_groups <- info$codes
    } else {
      if (is.null(group)) stop_input("the fit has groups (%s): give the group of every row of data as group",
                                     paste(info$levels, collapse = ", "))
      if (length(group) != NROW(data))
        stop_input("group must have one value per row of data (%d), not %d values", NROW(data), length(group))
      unknown <- setdiff(as.character(unique(group)), info$levels)
      if (anyNA(group) || length(unknown))
        stop_input("group must hold the fit's groups (%s) only", paste(info$levels, collapse = ", "))
      g <- factor(as.character(group), levels = info$levels)
      if (NCOL(data) == length(info$items) && length(info$items) != length(items)) {
        data <- as.matrix(data)
        if (is.null(colnames(data))) colnames(data) <- info$items
        split_columns <- lapply(seq_along(info$item_of_column), function(k) {
          v <- data[, info$item_of_column[k]]
          own <- sub(paste0("^", info$items[info$item_of_column[k]], "\\."), "", items[k])
          if (items[k] != info$items[info$item_of_column[k]]) v[g != own] <- NA
          v
        })
        data <- do.call(cbind, split_columns)
        colnames(data) <- items
      }
      row_groups <- as.integer(g) - 1L
    }
  } else if (!is.null(group)) {
    stop_input("group is for fits of several groups (irt_fit(group = ...))")
  }
  if (is.null(data)) {
    x <- fit$data
    omitted <- fit$omitted
    n_rows <- fit$n_rows
    row_names <- fit$row_names
  } else {
    responses <- prepare_responses(
      data, fit$na_action,
      na_hint = "fit the model with irt_fit(na_action = \"omit\") to get missing scores for such rows",
      allow_empty = identical(fit$identification, "standard"))
    x <- responses$x
    if (ncol(x) != length(items))
      stop_input("data has %d columns, but the fit has %d items", ncol(x), length(items))
    given <- colnames(data)
    if (!is.null(given)) {
      check_item_names(given, "the column names of data",
                       "name every column after an item of the fit, or remove the names (unname(data)) to match the items by position")
      check_item_names(items, "the item names of the fit",
                       "remove the column names of data (unname(data)) to match the items by position")
      if (!setequal(given, items))
        stop_input("the column names of data are not the items of the fit (%s); remove the names (unname(data)) to match the items by position",
                   paste(items, collapse = ", "))
      if (!identical(given, items)) x <- x[, match(items, given), drop = FALSE]
    }
    colnames(x) <- items
    omitted <- responses$omitted
    n_rows <- responses$n_rows
    row_names <- responses$row_names
    if (code_offset(fit) != 0L) x <- x - code_offset(fit)
    check_new_codes(x, fit, responses$rows)
  }

  # ML, WLE and plausible values of every fit, and every score of the
  # standard models, come from the described-model routine.
  if (identical(fit$identification, "standard") || method %in% c("ML", "WLE", "PV")) {
    old_threads <- set_threads(threads)
    on.exit(set_threads(old_threads), add = TRUE)
    if (!is.null(data) && !is.null(row_groups) && length(omitted)) row_groups <- row_groups[-omitted]
    kept <- setdiff(seq_len(n_rows), omitted)
    regression <- function(f) scoring_regression(f, covariate_data, n_rows, kept, !is.null(data), row_groups)
    # The fit's own responses are scored on its core model.
    own <- if (is.null(data)) fit$core_model
    if (parameter_draws) {
      # One draw of the parameters per plausible value.
      scores <- lapply(seq_len(draws), function(k) {
        f <- parameter_draw_fit(fit)
        standard_scores(f, x, method, per, omitted, n_rows, row_names, 1L, row_groups, regression(f), own)[[1]]
      })
      return(finish(scores))
    }
    return(finish(standard_scores(fit, x, method, per, omitted, n_rows, row_names, draws, row_groups,
                                  regression(fit), own)))
  }

  # The core sees categories 1 ... K_i, so that it never shifts the codes of
  # new data differently from those of the calibration sample.
  core_x <- if (dichotomous) x else x + fit$code_shift
  lowest <- if (dichotomous) 0L else 1L
  highest <- if (dichotomous) rep(1L, ncol(x)) else fit$categories
  # The core derives each item's categories from the data it is given and
  # builds throw-away starting values from it. Two extra rows, each item's
  # lowest and highest category, keep both in line with the fit; they are
  # removed from the result.
  padded <- any(apply(core_x, 2, min) > lowest) || any(apply(core_x, 2, max) < highest)
  if (padded) core_x <- rbind(core_x, rep(lowest, ncol(x)), highest)
  # With several dimensions the core ties the anchor constraint to the default
  # anchor positions; the columns are arranged so that the fit's anchors sit there.
  columns <- scoring_order(fit)
  core_x <- core_x[, columns, drop = FALSE]
  dimnames(core_x) <- NULL
  zetas <- fit$core$zetas[columns, , drop = FALSE]

  latent <- function(how, by_individuals, initial)
    .Call("Quenmire_personfitcpp", core_x, fit$dims, model_codes[[fit$model]], zetas,
          fit$grid$nodes, fit$grid$weights, how, by_individuals, dichotomous, initial,
          PACKAGE = "Quenmire")
  check_memory(core_x, nrow(fit$grid$nodes), fit$categories, dichotomous, "irt_scores()")
  old_threads <- set_threads(threads)
  on.exit(set_threads(old_threads), add = TRUE)
  initial <- matrix(0, 0, 0)
  # Dichotomous MAP searches start at each pattern's EAP estimate.
  if (method == "MAP" && dichotomous) initial <- latent("EAP", FALSE, initial)$latent_traits
  result <- latent(method, per == "examinee", initial)
  traits <- result$latent_traits
  colnames(traits) <- trait_names(fit$dims)
  # The classic routine gives the estimates only; their posterior SDs (EAP)
  # and standard errors (MAP) come from the described-model routine, whose
  # estimates for these fits are the same.
  spread <- if (method == "EAP") "sd" else "se"
  described <- standard_scores(fit, x, method, per, omitted, n_rows, row_names)

  if (per == "examinee") {
    if (padded) traits <- traits[seq_len(nrow(x)), , drop = FALSE]
    scores <- matrix(NA_real_, n_rows, fit$dims, dimnames = list(NULL, colnames(traits)))
    scores[setdiff(seq_len(n_rows), omitted), ] <- traits
    rownames(scores) <- row_names
    attr(scores, spread) <- attr(described, spread)
    return(finish(scores))
  }

  patterns <- result$patterns[, order(columns), drop = FALSE]
  freq <- as.double(result$freqs)
  if (padded) {
    for (row in list(rep(lowest, ncol(x)), highest)) {
      hit <- which(colSums(t(patterns) == row) == ncol(x))
      freq[hit] <- freq[hit] - 1
    }
  }
  patterns <- if (dichotomous) patterns + code_offset(fit) else patterns - fit$code_shift
  colnames(patterns) <- items
  table <- cbind(patterns, freq = freq, traits)[freq > 0, , drop = FALSE]
  table <- table[do.call(order, unname(as.data.frame(table[, items, drop = FALSE]))), , drop = FALSE]
  key <- function(t) do.call(paste, c(as.data.frame(t[, items, drop = FALSE]), sep = "\r"))
  attr(table, spread) <- attr(described, spread)[match(key(table), key(described)), , drop = FALSE]
  finish(table)
}

# The data frame form of scores (format = "matrix" is the form below, as
# the routines return it). Per examinee: the estimates, one column per
# dimension, then their standard errors se_<dimension> (EAP: posterior
# SDs), and for ML and WLE the status of each estimate; the row names of
# the data. Per pattern the item columns and freq come first. Plausible
# values: one column per draw and dimension, pv<k>_<dimension>.
score_frame <- function(scores, method, per) {
  if (method == "PV") {
    names <- colnames(scores[[1]])
    values <- do.call(cbind, scores)
    colnames(values) <- paste0("pv", rep(seq_along(scores), each = length(names)), "_", names)
    return(frame_rows(as.data.frame(values, row.names = NULL), rownames(scores[[1]])))
  }
  spread <- if (!is.null(attr(scores, "sd"))) attr(scores, "sd") else attr(scores, "se")
  # The trait columns are the last ones (per pattern after the items and freq).
  dims <- if (is.null(spread)) ncol(scores) else ncol(spread)
  trait_columns <- seq.int(ncol(scores) - dims + 1L, length.out = dims)
  names <- colnames(scores)[trait_columns]
  # Long-format MAP scores come without standard errors.
  if (is.null(spread)) spread <- matrix(NA_real_, nrow(scores), dims)
  traits <- unname(scores[, trait_columns, drop = FALSE])
  colnames(traits) <- names
  errors <- unname(spread)
  colnames(errors) <- paste0("se_", names)
  leading <- scores[, -trait_columns, drop = FALSE]
  out <- cbind(as.data.frame(unname(leading)), as.data.frame(traits), as.data.frame(errors))
  names(out)[seq_len(ncol(leading))] <- colnames(leading)
  if (method %in% c("ML", "WLE")) out$status <- attr(scores, "status")
  frame_rows(out, if (per == "examinee") rownames(scores))
}

# Row names of a score frame: those of the data where given (made unique as
# data.frame() does), else 1, 2, ...
frame_rows <- function(out, names) {
  row.names(out) <- if (is.null(names)) NULL else make.unique(names)
  out
}

trait_names <- function(dims) if (dims == 1L) "theta" else paste0("theta", seq_len(dims))

# What the fit subtracted from dichotomous codes (1 for data coded 1 and 2).
code_offset <- function(fit) fit$code_offset

# New response data must use the codes of the calibration sample (x has the
# dichotomous code offset already subtracted).
check_new_codes <- function(x, fit, rows) {
  # Each column's range settles the codes in one pass; the cells are
  # located only when some code is out of range.
  span <- .Call("Quenmire_column_ranges", x, PACKAGE = "Quenmire")
  low <- if (fit$type == "dichotomous") 0L else 1L - fit$code_shift
  high <- if (fit$type == "dichotomous") 1L else fit$categories - fit$code_shift
  if (!any(span[1, ] < low | span[2, ] > high, na.rm = TRUE)) return(invisible())
  if (fit$type == "dichotomous") {
    offset <- code_offset(fit)
    bad <- which(x > 1L | x < 0L, arr.ind = TRUE)
    if (nrow(bad))
      stop_input("item '%s' has code %d in row %d, but the fit's items are dichotomous (coded %d and %d)",
                 colnames(x)[bad[1, 2]], x[bad[1, 1], bad[1, 2]] + offset, rows[bad[1, 1]],
                 offset, offset + 1L)
    return(invisible())
  }
  category <- x + fit$code_shift
  top <- matrix(fit$categories, nrow(x), ncol(x), byrow = TRUE)
  bad <- which(category < 1L | category > top, arr.ind = TRUE)
  if (nrow(bad)) {
    j <- bad[1, 2]
    stop_input("item '%s' has code %d in row %d, but its codes in the fit run from %d to %d",
               colnames(x)[j], x[bad[1, 1], j], rows[bad[1, 1]], 1L - fit$code_shift,
               fit$categories[j] - fit$code_shift)
  }
}

# Column order for the latent trait entry point: identity unless the fit used
# anchors other than the defaults; then the k-th anchor of the fit goes to the
# position of the k-th default anchor.
scoring_order <- function(fit) {
  items <- ncol(fit$data)
  order <- seq_len(items)
  if (fit$dims < 2L) return(order)
  defaults <- default_anchors(items, fit$dims)
  anchors <- fit$fixed_items
  if (identical(anchors, defaults)) return(order)
  moved <- anchors[seq_along(defaults)]
  order[defaults] <- moved
  order[-defaults] <- setdiff(seq_len(items), moved)
  order
}

# Scores of a fit through the described-model routine, from the responses
# observed. An examinee with no observed response gets the prior's answer
# (EAP: the prior mean) or, for ML and WLE, NA. EAP scores carry their
# posterior standard deviations as attribute "sd", MAP, ML and WLE scores
# their standard errors as attribute "se" (ML and WLE also how each estimate
# came out, attribute "status"); plausible values are a list of `draws`
# score matrices.
standard_scores <- function(fit, x, method, per, omitted, n_rows, row_names, draws = 1L,
                            row_groups = NULL, regression = NULL, kept = NULL) {
  scores_x <- if (fit$type == "dichotomous") x else x + fit$code_shift - 1L
  none <- if (anyNA(scores_x)) which(rowSums(!is.na(scores_x)) == 0) else integer(0)
  if (length(none))
    message(sprintf("%d row(s) have no observed response (row %s); %s", length(none), show_rows(none),
                    if (method %in% c("ML", "WLE")) sprintf("their %s estimates are NA", method)
                    else "their scores are those of the prior"))
  parameters <- to_core_layout(fit$core$zetas, fit$layout)
  check_memory(scores_x, nrow(fit$grid$nodes), fit$categories, fit$type == "dichotomous", "irt_scores()",
               regression = regression)
  # Under an estimated latent distribution (normal or histogram) each row is
  # scored under its group's.
  latent <- if (!is.null(fit$latent))
    list(start = fit$latent$parameters, groups = row_groups, histogram = fit$latent$histogram,
         regression = regression)
  result <- score_described(scores_x, fit$kinds, fit$categories, parameters, fit$grid, method, draws, latent,
                            kept)
  if (method %in% c("ML", "WLE")) {
    note_unestimated(result$status, method, none)
    status <- replace(result$status, none, "no response")
  }
  for (part in c("traits", "se")) result[[part]][is.nan(result[[part]])] <- NA_real_
  names <- if (!is.null(fit$pattern)) colnames(fit$pattern) else trait_names(fit$dims)
  kept <- setdiff(seq_len(n_rows), omitted)
  spread <- if (method == "EAP") "sd" else "se"
  if (per == "pattern") {
    key <- do.call(paste, c(as.data.frame(x), sep = "\r"))
    first <- !duplicated(key)
    freq <- as.double(table(factor(key, levels = key[first])))
    table <- cbind(x[first, , drop = FALSE] + code_offset(fit), freq = freq,
                   result$traits[first, , drop = FALSE])
    colnames(table) <- c(colnames(x), "freq", names)
    order <- do.call(order, unname(as.data.frame(x[first, , drop = FALSE])))
    errors <- result[[spread]][first, , drop = FALSE][order, , drop = FALSE]
    colnames(errors) <- names
    table <- table[order, , drop = FALSE]
    attr(table, spread) <- errors
    if (method %in% c("ML", "WLE")) attr(table, "status") <- status[first][order]
    return(table)
  }
  spread_out <- function(values) {
    out <- matrix(NA_real_, n_rows, fit$dims, dimnames = list(row_names, names))
    out[kept, ] <- values
    out
  }
  if (method == "PV")
    return(lapply(seq_len(draws), function(k) spread_out(result$draws[, , k])))
  scores <- spread_out(result$traits)
  attr(scores, spread) <- spread_out(result[[spread]])
  if (method %in% c("ML", "WLE")) {
    attr(scores, "status") <- rep(NA_character_, n_rows)
    attr(scores, "status")[kept] <- status
  }
  scores
}

# The kind of every item of a fit, for the described-model routine: a
# dichotomous item of the classic routines with guessing 0 is logistic.
fit_item_kinds <- function(fit) {
  kinds <- item_kinds(fit$model, fit$type == "dichotomous", nrow(fit$core$zetas))
  if (fit$type == "dichotomous" && fit$model == "3PL")
    kinds[fit$core$zetas[, fit$dims + 2L] <= 0] <- "logistic"
  kinds
}

# Notes on the ML and WLE estimates that have no finite value (rows with
# no response at all have had their own note).
note_unestimated <- function(status, method, none) {
  extreme <- which(status %in% c("lowest", "highest"))
  if (length(extreme))
    message(sprintf("%d row(s) have every response in the lowest or every response in the highest category (row %s): the likelihood has no maximum, so their ML estimates are -Inf or Inf and their standard errors NA",
                    length(extreme), show_rows(extreme)))
  lost <- setdiff(which(status == "unidentified"), none)
  if (length(lost))
    message(sprintf("%d row(s) have no finite %s estimate (row %s); their estimates and standard errors are NA",
                    length(lost), method, show_rows(lost)))
}

# A fit-like description of given item parameters, for scoring without a
# fit: a matrix in the layout of coef(), with column names a1 ... ad, then d
# and g (dichotomous items: the 1PL and 2PL have g = 0) or d1, d2, ...
# (graded items, codes 0 ... K - 1, intercepts NA beyond an item's
# categories).
parameter_fit <- function(parameters, grid) {
  if (is.data.frame(parameters)) parameters <- as.matrix(parameters)
  columns <- colnames(parameters)
  if (!is.matrix(parameters) || !is.numeric(parameters) || is.null(columns) || nrow(parameters) < 1)
    stop_input("parameters must be a numeric matrix in the layout of coef(), with its column names (a1 ... ad, then d and g, or d1, d2, ... for graded items)")
  dims <- sum(grepl("^a[0-9]+$", columns))
  rest <- columns[-seq_len(dims)]
  if (dims < 1 || !identical(columns[seq_len(dims)], paste0("a", seq_len(dims))))
    stop_input("the columns of parameters must start with the slopes a1 ... ad")
  dichotomous <- identical(rest, c("d", "g"))
  if (!dichotomous && !identical(rest, paste0("d", seq_along(rest))))
    stop_input("after the slopes, parameters must have columns d and g (dichotomous items) or d1, d2, ... (graded items), not %s",
               paste(rest, collapse = ", "))
  p <- parameters
  used <- if (dichotomous) matrix(TRUE, nrow(p), ncol(p)) else cbind(matrix(TRUE, nrow(p), dims), !is.na(p[, -seq_len(dims), drop = FALSE]))
  if (!all(is.finite(p[used])))
    stop_input("parameters must be finite (NA only for the intercepts beyond a graded item's categories)")
  categories <- if (dichotomous) rep(2L, nrow(p)) else as.integer(rowSums(used[, -seq_len(dims), drop = FALSE]) + 1L)
  model <- "2PL"
  if (dichotomous) {
    if (any(p[, "g"] < 0 | p[, "g"] >= 1)) stop_input("the guessing column g of parameters must lie in [0, 1)")
    if (any(p[, "g"] > 0)) {
      if (any(p[, "g"] == 0)) stop_input("the guessing column g of parameters must be above 0 for every item of a 3PL, or 0 for all")
      model <- "3PL"
    }
  }
  if (is.null(grid)) grid <- quadrature_grid(dims)
  grid <- check_grid(grid, dims)
  items <- rownames(p)
  if (is.null(items)) items <- paste0("item", seq_len(nrow(p)))
  dimnames(p) <- list(items, columns)
  fit <- structure(list(
    core = list(zetas = unname(p)), coefficients = p,
    data = matrix(0L, 0, nrow(p), dimnames = list(NULL, items)),
    grid = grid, dims = dims, model = model, type = if (dichotomous) "dichotomous" else "graded",
    prior = FALSE, categories = categories, code_shift = 1L, code_offset = 0L, fixed_items = integer(0),
    identification = "standard", na_action = "missing", omitted = integer(0), n_rows = 0L
  ), class = "quenmire_fit")
  with_model_fields(fit, classic_fields(fit))
}
