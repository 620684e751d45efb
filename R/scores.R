# irt_scores(): latent trait estimates for the data of a fit or for new
# response data, through the core's latent trait entry point.

irt_scores <- function(fit, data = NULL, method = c("EAP", "MAP"), per = c("examinee", "pattern"),
                       threads = NULL) {
  check_fit(fit)
  method <- match_name(method, c("EAP", "MAP"), "method")
  per <- match_name(per, c("examinee", "pattern"), "per")
  threads <- resolve_threads(threads)
  dichotomous <- fit$type == "dichotomous"
  items <- colnames(fit$data)
  if (!is.null(data) && is.null(dim(data)) && !is.data.frame(data))
    stop_input("data must be a matrix or a data frame with one row per examinee and one column per item, not %s (matrix(data, nrow = 1) holds the responses of one examinee to the %d items)",
               describe_value(data), length(items))
  if (is.null(data)) {
    x <- fit$data
    omitted <- fit$omitted
    n_rows <- fit$n_rows
    row_names <- fit$row_names
  } else {
    responses <- prepare_responses(
      data, fit$na_action,
      na_hint = "fit the model with irt_fit(na_action = \"omit\") to get missing scores for such rows")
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
      x <- x[, match(items, given), drop = FALSE]
    }
    colnames(x) <- items
    omitted <- responses$omitted
    n_rows <- responses$n_rows
    row_names <- responses$row_names
    x <- x - code_offset(fit)
    check_new_codes(x, fit, responses$rows)
  }

  if (identical(fit$identification, "standard")) {
    old_threads <- set_threads(threads)
    on.exit(set_threads(old_threads), add = TRUE)
    return(standard_scores(fit, x, method, per, omitted, n_rows, row_names))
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

  if (per == "examinee") {
    if (padded) traits <- traits[seq_len(nrow(x)), , drop = FALSE]
    scores <- matrix(NA_real_, n_rows, fit$dims, dimnames = list(NULL, colnames(traits)))
    scores[setdiff(seq_len(n_rows), omitted), ] <- traits
    rownames(scores) <- row_names
    return(scores)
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
  table[do.call(order, unname(as.data.frame(table[, items, drop = FALSE]))), , drop = FALSE]
}

trait_names <- function(dims) if (dims == 1L) "theta" else paste0("theta", seq_len(dims))

# What the fit subtracted from dichotomous codes (1 for data coded 1 and 2).
code_offset <- function(fit) if (is.null(fit$code_offset)) 0L else fit$code_offset

# New response data must use the codes of the calibration sample (x has the
# dichotomous code offset already subtracted).
check_new_codes <- function(x, fit, rows) {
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

# Scores of a standard fit from the responses observed; an examinee with no
# observed response gets the prior's answer (EAP: the prior mean). EAP
# scores carry their posterior standard deviations as attribute "sd".
standard_scores <- function(fit, x, method, per, omitted, n_rows, row_names) {
  scores_x <- if (fit$type == "dichotomous") x else x + fit$code_shift - 1L
  none <- which(rowSums(!is.na(scores_x)) == 0)
  if (length(none))
    message(sprintf("%d row(s) have no observed response (row %s); their scores are those of the prior",
                    length(none), show_rows(none)))
  kinds <- item_kinds(fit$model, fit$type == "dichotomous", ncol(x))
  check_memory(scores_x, nrow(fit$grid$nodes), fit$categories, fit$type == "dichotomous", "irt_scores()")
  result <- score_described(scores_x, kinds, fit$categories, fit$core$zetas, fit$grid, method)
  names <- trait_names(fit$dims)
  kept <- setdiff(seq_len(n_rows), omitted)
  if (per == "pattern") {
    key <- do.call(paste, c(as.data.frame(x), sep = "\r"))
    first <- !duplicated(key)
    freq <- as.double(table(factor(key, levels = key[first])))
    table <- cbind(x[first, , drop = FALSE] + code_offset(fit), freq = freq,
                   result$traits[first, , drop = FALSE])
    colnames(table) <- c(colnames(x), "freq", names)
    return(table[do.call(order, unname(as.data.frame(x[first, , drop = FALSE]))), , drop = FALSE])
  }
  scores <- matrix(NA_real_, n_rows, fit$dims, dimnames = list(row_names, names))
  scores[kept, ] <- result$traits
  if (!is.null(result$sd)) {
    sd <- matrix(NA_real_, n_rows, fit$dims, dimnames = list(row_names, names))
    sd[kept, ] <- result$sd
    attr(scores, "sd") <- sd
  }
  scores
}
