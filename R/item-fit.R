# item_fit(): S-X2 of Orlando and Thissen per item (summed-score groups,
# Lord-Wingersky recursion over the fit's grid, sparse groups merged), and
# the infit and outfit mean squares from EAP scores.

# The rules for merging sparse cells of the S-X2 tables (see ?item_fit).
merge_rules <- c("sequential", "tails")

item_fit <- function(fit, min_expected = 1, merge = "sequential", impute = 0) {
  check_fit_argument(fit, groups = TRUE)
  min_expected <- check_non_negative(min_expected, "min_expected")
  merge <- match_name(merge, merge_rules, "merge")
  impute <- check_count(impute, "impute", min = 0)
  views <- group_views(fit, "item_fit")
  if (is.null(fit$group_info)) return(view_item_fit(views[[1]], min_expected, merge, impute))
  # Several groups: each group's items under its own latent distribution,
  # one row per group and item.
  parts <- lapply(views, view_item_fit, min_expected = min_expected, merge = merge, impute = impute)
  levels <- fit$group_info$levels
  out <- do.call(rbind, lapply(seq_along(parts), function(g)
    cbind(group = levels[g], as.data.frame(parts[[g]]), stringsAsFactors = FALSE)))
  rownames(out) <- paste(out$group, out$item, sep = ".")
  attr(out, "tables") <- stats::setNames(lapply(parts, attr, "tables"), levels)
  out
}

# The item fit of one group's view of a fit (or of a fit of one group):
# infit and outfit over every response given, S-X2 as view_sx2() says.
view_item_fit <- function(fit, min_expected, merge, impute) {
  cases <- answered_cases(fit, "item_fit")
  sx2 <- view_sx2(fit, cases, min_expected, merge, impute)
  mean_squares <- item_mean_squares(fit, cases)
  out <- data.frame(item = colnames(fit$data), sx2$table, mean_squares, stringsAsFactors = FALSE,
                    row.names = colnames(fit$data))
  warn_references(out, mean_squares, if (is.null(fit$view$level)) "" else sprintf("group %s: ", fit$view$level))
  attr(out, "tables") <- sx2$tables
  out
}

# S-X2 groups examinees by their summed score over all items, which a row
# with a missing response does not have. With impute > 0 the missing
# responses are drawn from the model (imputed_sx2()); otherwise S-X2 uses
# the complete rows, and where there are none (a booklet design) it is NA
# with a warning.
view_sx2 <- function(fit, cases, min_expected, merge, impute) {
  holes <- is.na(cases$scores)
  if (!any(holes)) return(sx2_statistics(fit, cases, min_expected, merge))
  if (impute > 0) return(imputed_sx2(fit, cases, min_expected, merge, impute))
  complete <- which(rowSums(holes) == 0L)
  if (!length(complete)) {
    warning(sprintf("S-X2 needs every examinee's summed score over all %d items, but every row has a missing response (as in a booklet design), so S-X2 is NA; item_fit(fit, impute = 20) computes it with the missing responses drawn from the model, and infit and outfit use the responses given",
                    ncol(cases$scores)), call. = FALSE)
    items <- ncol(cases$scores)
    return(list(table = data.frame(S_X2 = rep(NA_real_, items), df = NA_integer_, p = NA_real_, groups = NA_integer_),
                tables = stats::setNames(vector("list", items), colnames(fit$data))))
  }
  message(sprintf("item_fit: S-X2 computed on the %d rows without missing responses (%d rows with missing responses left out; impute = draws them from the model instead); infit and outfit use every response given",
                  length(complete), nrow(cases$scores) - length(complete)))
  sx2_statistics(fit, list(scores = cases$scores[complete, , drop = FALSE], weights = cases$weights[complete],
                           rows = cases$rows[complete]), min_expected, merge)
}

# S-X2 with the missing responses imputed: for each of `impute` plausible
# values of every examinee (draws from the posterior of the trait given the
# responses), each missing response is drawn from the model at that value,
# and S-X2 is computed on the completed data. The statistic, its df and the
# number of groups are the means over the imputations (df and groups
# rounded), and the p-value is that of the mean statistic on the mean df;
# the tables are those of the first imputation.
imputed_sx2 <- function(fit, cases, min_expected, merge, impute) {
  draws <- pv_scores(fit, cases$rows, impute)
  holes <- which(is.na(cases$scores), arr.ind = TRUE)
  runs <- lapply(draws, function(theta) {
    scores <- cases$scores
    probs <- item_probabilities(fit, theta)
    for (i in unique(holes[, 2])) {
      rows <- holes[holes[, 2] == i, 1]
      cumulative <- t(apply(probs[[i]][rows, , drop = FALSE], 1, cumsum))
      scores[rows, i] <- rowSums(stats::runif(length(rows)) > cumulative[, -ncol(cumulative), drop = FALSE])
    }
    sx2_statistics(fit, list(scores = scores, weights = cases$weights, rows = cases$rows), min_expected, merge)
  })
  mean_of <- function(column) rowMeans(vapply(runs, function(r) as.double(r$table[[column]]), numeric(ncol(cases$scores))))
  sx2 <- mean_of("S_X2")
  df <- as.integer(round(mean_of("df")))
  table <- data.frame(S_X2 = sx2, df = df,
                      p = ifelse(!is.na(sx2) & df >= 1, stats::pchisq(sx2, pmax(df, 1), lower.tail = FALSE), NA_real_),
                      groups = as.integer(round(mean_of("groups"))))
  list(table = table, tables = runs[[1]]$tables)
}

# Plausible values (a list of `draws` matrices, rows x dims) of the given
# rows of fit$data.
pv_scores <- function(fit, rows, draws) {
  if (length(rows) == nrow(fit$data)) {
    kept <- setdiff(seq_len(fit$n_rows), fit$omitted)
    return(lapply(irt_scores(fit, method = "PV", draws = draws), function(t) t[kept, , drop = FALSE]))
  }
  irt_scores(fit, data = fit$data[rows, , drop = FALSE], method = "PV", draws = draws)
}

# S-X2, its df, p-value and number of score groups per item, and the merged
# tables of observed and expected counts behind them.
sx2_statistics <- function(fit, cases, min_expected, merge) {
  free <- rowSums(free_parameter_mask(fit))
  scores <- cases$scores
  storage.mode(scores) <- "integer"
  counts <- .Call("Quenmire_sx2_tables", item_probabilities(fit, fit$grid$nodes), as.double(node_weights(fit)),
                  scores, as.double(cases$weights), PACKAGE = "Quenmire")
  tables <- sx2_tables_merged(counts$joint, counts$observed, min_expected, merge)
  for (i in seq_along(tables)) tables[[i]]$df <- sum(tables[[i]]$possible) - nrow(tables[[i]]$possible) - free[[i]]
  names(tables) <- colnames(fit$data)
  sx2 <- vapply(tables, function(t) sum((t$observed - t$expected)^2 / t$expected, na.rm = TRUE), numeric(1))
  df <- vapply(tables, `[[`, numeric(1), "df")
  p <- ifelse(df >= 1, stats::pchisq(sx2, pmax(df, 1), lower.tail = FALSE), NA_real_)
  sx2[df < 1] <- NA_real_
  list(table = data.frame(S_X2 = unname(sx2), df = as.integer(df), p = unname(p),
                          groups = vapply(tables, function(t) nrow(t$possible), integer(1), USE.NAMES = FALSE)),
       tables = tables)
}

# Outfit (mean of the squared standardised residuals) and infit (squared
# residuals over their summed variances) per item at the EAP scores, with
# their Wilson-Hilferty standardised forms.
item_mean_squares <- function(fit, cases) {
  theta <- eap_scores(fit, cases$rows)
  storage.mode(theta) <- "double"
  parameters <- to_core_layout(fit$core$zetas, fit$layout)
  storage.mode(parameters) <- "double"
  y <- cases$scores
  storage.mode(y) <- "integer"
  # The sums over the responses given, per item, from the core.
  sums <- .Call("Quenmire_mean_square_sums", fit$layout$kinds, as.integer(fit$categories), parameters,
                theta, unname(y), as.double(cases$weights), PACKAGE = "Quenmire")
  n <- sums[, "n"]
  outfit <- sums[, "outfit"] / n
  infit <- sums[, "square"] / sums[, "variance"]
  q_out <- sqrt(pmax(sums[, "kurtosis"] / n^2 - 1 / n, 0))
  q_in <- sqrt(pmax(sums[, "excess"], 0)) / sums[, "variance"]
  out <- data.frame(outfit = unname(outfit), z_outfit = unname(wilson_hilferty(outfit, q_out)),
                    infit = unname(infit), z_infit = unname(wilson_hilferty(infit, q_in)))
  attr(out, "examinees") <- unname(n)
  attr(out, "variance") <- unname(sums[, "variance"])
  out
}

# Fewest responses to an item for the normal reference of its standardised
# mean squares: the Wilson-Hilferty form treats a mean square as a mean of
# many independent terms of comparable size.
min_mean_square_responses <- 30

# Warnings where the reference distribution of a statistic cannot hold:
# S-X2 left without df once sparse cells are merged, and standardised mean
# squares from too few responses or from responses that the model all but
# fixes at the trait estimates (their variances summing to less than one
# response's worth), where a residual divided by a vanishing variance makes
# z meaningless.
warn_references <- function(out, mean_squares, what = "") {
  items <- out$item
  empty <- which(!is.na(out$df) & out$df < 1L)
  if (length(empty))
    warning(sprintf("%sS-X2 is NA for %s: after merging cells to the minimum expected count, too few score groups are left for any df (too few examinees for the summed-score table)",
                    what, paste0("'", items[empty], "'", collapse = ", ")), call. = FALSE)
  few <- which(attr(mean_squares, "examinees") < min_mean_square_responses)
  fixed <- which(attr(mean_squares, "variance") < 1)
  if (length(few))
    warning(sprintf("%sz_outfit and z_infit of %s rest on fewer than %d responses each, too few for their normal reference: read the mean squares, not the z values",
                    what, paste0("'", items[few], "'", collapse = ", "), min_mean_square_responses), call. = FALSE)
  if (length(fixed))
    warning(sprintf("%sthe model all but fixes the responses to %s at the trait estimates (their variances sum to less than 1), so outfit, infit and their z values are not interpretable",
                    what, paste0("'", items[fixed], "'", collapse = ", ")), call. = FALSE)
}

check_non_negative <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < 0)
    stop_input("%s must be a number of at least 0", name)
  as.double(x)
}

# Lord-Wingersky recursion: the likelihood of every summed score (columns
# 0 ... max) at every node (rows), for the items whose probabilities are
# given (a list of nodes x categories matrices), in the core.
summed_score_likelihood <- function(probs, nodes) {
  if (!length(probs)) return(matrix(1, nodes, 1))
  .Call("Quenmire_summed_score_likelihood", probs, as.integer(nodes), PACKAGE = "Quenmire")
}

# Observed and expected counts of item i's categories (columns) per summed
# score group (rows) after merging sparse cells, in the core. The summed
# score includes the item; the expected proportion of category k at total
# score s is sum_g w_g P_ik(g) L_rest(s - k | g) / sum_g w_g L(s | g), with
# L_rest the summed-score likelihood of the other items. Scores at which
# the item's response is determined (one possible category) and scores no
# examinee obtained are left out; the sequential rule takes the scores
# nobody obtained along while it merges (they count as the neighbours with
# fewest examinees), as the established implementations do, and a group
# still empty afterwards is dropped. Within each group, categories are
# merged until every cell is large enough (see category_cells()). A cell
# that cannot occur, or was merged into a neighbouring category, is NA; a
# merged cell's counts sit in the column of its lowest category. `merge`
# names the rule for sparse groups (see merge_sparse_groups()). `joint` and
# `observed` are lists of every item's tables.
sx2_tables_merged <- function(joint, observed, min_expected, merge = "sequential") {
  lapply(.Call("Quenmire_sx2_merged", joint, observed, as.double(min_expected), merge == "tails",
               PACKAGE = "Quenmire"), score_groups)
}

# The core's score groups with their labels: a group's score, or the range
# of its scores.
score_groups <- function(g) {
  list(observed = g$observed, expected = g$expected, possible = g$possible,
       scores = ifelse(g$size == 1L, as.character(g$low), paste(g$low, g$high, sep = "-")))
}

tabulate_weighted <- function(cell, w, dims) {
  index <- (cell[, 2] - 1L) * dims[1] + cell[, 1]
  out <- numeric(prod(dims))
  sums <- rowsum(w, index, reorder = FALSE)
  out[as.integer(rownames(sums))] <- sums[, 1]
  out
}

# Adjacent categories of one score group merged into cells: while a cell's
# expected count is below min_expected, the smallest cell joins its smaller
# neighbour (the lower on a tie). Returns the cells as index vectors.
category_cells <- function(expected, min_expected) {
  .Call("Quenmire_category_cells", as.double(expected), as.double(min_expected), PACKAGE = "Quenmire")
}

# Merges adjacent summed-score groups until every group keeps at least two
# cells with an expected count of at least min_expected once its sparse
# categories are merged (for two categories: both expected counts reach
# min_expected). The sequential rule (tails = FALSE) takes the short group
# with the lowest scores, again and again: at an end it joins its only
# neighbour, elsewhere the neighbour with fewer examinees (the lower on a
# tie). The tails rule (tails = TRUE) first lets the lowest group join the
# next while it falls short, then the highest the one below, and then goes
# on as the sequential rule. `scores` labels the groups with their summed
# scores. The rules run in the core.
merge_sparse_groups <- function(observed, expected, possible, scores, min_expected, tails = TRUE) {
  as_double <- function(m) { storage.mode(m) <- "double"; m }
  storage.mode(possible) <- "logical"
  score_groups(.Call("Quenmire_merge_score_groups", as_double(observed), as_double(expected), possible,
                     as.integer(scores), as.double(min_expected), isTRUE(tails), PACKAGE = "Quenmire"))
}
