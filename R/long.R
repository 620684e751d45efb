# Long-format data: one row per observed response (examinee, item, code).
# The responses go to the core as compressed rows (per examinee the items it
# answered and their categories), so memory and the E-step's work follow the
# number of responses; no examinee x item matrix is built.

# Checks the long-format data and orders its responses by examinee (in the
# order of their first row) and item. Returns the examinee ids, the item
# names, per examinee the offset of its first response (0-based, N + 1
# values), and per response its item number and code; with `group` (the
# name of a column) also the group of every examinee. Examinees whose
# responses are all missing stay, with none. An item without an observed
# response is refused when the data are the whole fit's (`whole`), and
# left out of a shard's.
prepare_long <- function(data, person, item, response, na_action, group = NULL, whole = FALSE) {
  if (!is.data.frame(data) && !(is.list(data) && !is.null(names(data))))
    stop_input("with person, item and response, data must be a data frame with one row per response, not %s",
               describe_value(data))
  columns <- c(person = person, item = item, response = response)
  for (arg in names(columns)) {
    name <- columns[[arg]]
    if (!is.character(name) || length(name) != 1L || is.na(name))
      stop_input("%s must be the name of a column of data", arg)
    if (!name %in% names(data))
      stop_input("%s = \"%s\" names no column of data; its columns are %s", arg, name,
                 paste0("'", names(data), "'", collapse = ", "))
  }
  if (anyDuplicated(unname(columns)))
    stop_input("person, item and response must name three different columns of data")
  if (!is.null(group)) {
    if (!is.character(group) || length(group) != 1L || is.na(group))
      stop_input("with long-format data, group must be the name of the column of data that holds each examinee's group, not %s",
                 describe_value(group))
    if (!group %in% names(data))
      stop_input("group = \"%s\" names no column of data; its columns are %s", group,
                 paste0("'", names(data), "'", collapse = ", "))
    if (group %in% columns)
      stop_input("group must name a column other than person, item and response")
  }
  who <- data[[person]]
  what <- data[[item]]
  code <- data[[response]]
  rows <- length(code)
  if (length(who) != rows || length(what) != rows)
    stop_input("the columns person, item and response of data must have the same length")
  if (!rows) stop_input("data has no rows")
  if (is.factor(code))
    stop_input("the response column '%s' is a factor; give integer codes instead (as.integer() turns an ordered factor into its level numbers 1, 2, ...)",
               response)
  if (!(is.numeric(code) || is.logical(code)) || is.object(code))
    stop_input("the response column '%s' must hold integer codes, not %s", response, describe_value(code))
  for (arg in c("person", "item")) {
    v <- data[[columns[[arg]]]]
    if (!is.atomic(v) || !is.null(dim(v)))
      stop_input("the %s column '%s' must be a vector of ids, not %s", arg, columns[[arg]], describe_value(v))
    if (anyNA(v))
      stop_input("the %s column '%s' has a missing value in row %d; every response needs its %s",
                 arg, columns[[arg]], which(is.na(v))[1], arg)
  }

  membership <- if (!is.null(group)) data[[group]]
  if (!is.null(membership)) {
    if (!is.atomic(membership) || !is.null(dim(membership)) || length(membership) != rows)
      stop_input("the group column '%s' must be a vector with one value per row of data", group)
    if (anyNA(membership))
      stop_input("the group column '%s' has a missing value in row %d; every examinee needs its group",
                 group, which(is.na(membership))[1])
  }
  if (is.double(code) && anyNA(code) && any(is.nan(code)))
    stop_input("the response column '%s' has NaN in row %d; NaN comes from a computation and is not a missing response: use NA for one (or drop the row)",
               response, which(is.nan(code))[1])
  # Every examinee and item of the data, also those whose responses are all
  # missing: examinees without a response are counted as in a matrix with
  # an all-NA row, and an item without one is refused as an empty column is.
  examinee <- first_numbers(who)
  ids <- who[examinee$first]
  if (!is.factor(what)) {
    # The items sorted, and each row's item number among them.
    numbered <- first_numbers(what)
    distinct <- what[numbered$first]
    sorted <- sort(distinct)
    item_number <- match(distinct, sorted)[numbered$number]
    rm(numbered)
  }
  items <- if (is.factor(what)) levels(what) else as.character(sorted)
  if (!is.null(membership)) membership <- examinee_groups(membership, examinee$number, ids, group, seq_len(rows))
  # Rows with a missing response (few, or none) are dropped here; the
  # grouping of the others by examinee and item, and the checks of their
  # codes, run in the core (Quenmire_sort_long).
  rows_kept <- NULL
  if (anyNA(code)) {
    absent <- is.na(code)
    if (na_action == "fail")
      stop_input("the response column '%s' has missing values (row %s); drop those rows, or use na_action = \"missing\", which leaves them out",
                 response, show_rows(which(absent)))
    # A long-format row is one response: "omit" leaves out that response,
    # not the examinee, as "missing" does.
    if (na_action == "omit" && whole)
      message(sprintf("na_action = \"omit\" with long-format data: the %d row(s) with a missing response were left out (row %s) and their examinees keep their other responses, as with \"missing\"; drop all rows of an examinee to leave the examinee out",
                      sum(absent), show_rows(which(absent))))
    rows_kept <- which(!absent)
    examinee$number <- examinee$number[rows_kept]
    if (is.factor(what)) what <- what[rows_kept] else item_number <- item_number[rows_kept]
    code <- code[rows_kept]
  }
  if (!length(code)) stop_input("the response column '%s' has no observed response", response)
  row_of <- function(j) if (is.null(rows_kept)) j else rows_kept[j]
  p <- examinee$number
  i <- if (is.factor(what)) as.integer(what) else item_number
  rm(examinee)
  grouped <- .Call("Quenmire_sort_long", p, i, code, length(ids), length(items), PACKAGE = "Quenmire")
  if (grouped$not_whole > 0) {
    j <- grouped$not_whole
    stop_input("the response column '%s' must hold whole-number codes; row %d has %s (round() codes that come from a computation)",
               response, row_of(j), show_number(code[j]))
  }
  if (grouped$out_of_range > 0) {
    j <- grouped$out_of_range
    stop_input("the response column '%s' has code %s in row %d; codes must lie in 0 ... 127, since the core keeps each response in one signed byte",
               response, format(code[j]), row_of(j))
  }
  if (anyNA(items) || any(!nzchar(items)))
    stop_input("the item column '%s' has an empty item name", item)
  tally <- grouped$tally
  empty <- which(rowSums(tally) == 0)
  if (length(empty) && whole)
    stop_input("item%s %s of the item column '%s' %s no observed response (%s); drop %s",
               if (length(empty) > 1L) "s" else "", show_items(items[empty]), item,
               if (length(empty) > 1L) "have" else "has",
               if (is.factor(what)) "an unused factor level, or every response missing" else "every response is missing",
               if (is.factor(what)) "the level (droplevels()) or its rows" else "its rows")
  if (length(grouped$twice)) {
    # Its first two rows, as the data give them.
    at <- which(p == grouped$twice[1] & i == grouped$twice[2])[1:2]
    stop_input("examinee '%s' has two responses to item '%s' (rows %d and %d); keep one response per examinee and item",
               format(ids[grouped$twice[1]]), items[grouped$twice[2]], row_of(at[1]), row_of(at[2]))
  }
  if (length(empty)) {
    # A shard need not have every item: its items are those it answers.
    renumber <- match(seq_along(items), setdiff(seq_along(items), empty))
    items <- items[-empty]
    grouped$item <- renumber[grouped$item]
    tally <- tally[-empty, , drop = FALSE]
  }
  out <- list(ids = ids, items = items, start = grouped$start, item = grouped$item, code = grouped$code,
              responses = length(grouped$code), tally = tally)
  if (!is.null(membership)) out$group <- membership
  out
}

# The distinct values of an id column in the order of their first rows:
# list(first: the first row of each, number: per row its value's number),
# the numbers of match(x, unique(x)); counted in the core where it can
# (integer, factor and ASCII character columns).
first_numbers <- function(x) {
  numbered <- .Call("Quenmire_first_numbers", x, PACKAGE = "Quenmire")
  if (!is.null(numbered)) return(numbered)
  distinct <- unique(x)
  number <- match(x, distinct)
  list(first = match(seq_along(distinct), number), number = number)
}

# The group of every examinee (in the order of `ids`) from the group of
# each row (`examinee`: the row's examinee number); an examinee whose rows
# name two groups is refused.
examinee_groups <- function(membership, examinee, ids, column, rows) {
  first <- match(seq_along(ids), examinee)
  own <- membership[first]
  differ <- which(membership != own[examinee])
  if (length(differ)) {
    r <- differ[1]
    n <- examinee[r]
    stop_input("group: examinee '%s' is in group '%s' in row %d but in group '%s' in row %d; the group column '%s' must be the same in every row of an examinee",
               format(ids[n]), format(own[n]), rows[first[n]], format(membership[r]), rows[r], column)
  }
  own
}

# Per item (rows) the number of responses with each code 0 ... 127.
long_code_tally <- function(item, code, items)
  matrix(tabulate(item + items * code, items * 128L), items, 128L)

# How the codes of long-format data are read, from their tally per item
# (long_code_tally()): the rules of the matrix path (1/2 coding, 0/1
# dichotomous items, graded categories from 1 up after a shift).
long_coding <- function(tally, items, type, families, models) {
  if (families && !all(vapply(models, function(m) item_models[[m]]$binary, logical(1)))) {
    if (type == "dichotomous")
      stop_input("type = \"dichotomous\" does not fit model %s, which has items with more than two categories; leave type = \"auto\"",
                 paste0("\"", unique(models[!vapply(models, function(m) item_models[[m]]$binary, logical(1))]), "\"", collapse = ", "))
    type <- "graded"
  }
  used <- which(colSums(tally) > 0) - 1L
  offset <- 0L
  if (type != "graded" && min(used) == 1L && max(used) == 2L) {
    offset <- 1L
    tally <- cbind(tally[, -1L, drop = FALSE], 0)
    used <- used - 1L
    message("data are coded 1 and 2 only: fitted as dichotomous items with 1 as the lower response (0) and 2 as the higher (1); use type = \"graded\" for two ordered categories")
  }
  binary <- max(used) <= 1L
  chosen <- type == "auto"
  if (type == "auto") type <- if (binary) "dichotomous" else "graded"
  if (type == "dichotomous" && !binary) {
    bad <- which(rowSums(tally[, -(1:2), drop = FALSE]) > 0)[1]
    stop_input("dichotomous items must be coded 0 and 1, but item '%s' has %d; use type = \"graded\" for ordered categories",
               items[bad], which(tally[bad, ] > 0)[3] - 1L)
  }
  seen <- lapply(seq_along(items), function(j) which(tally[j, ] > 0L) - 1L)
  check_seen_vary(seen, items)
  categories <- rep(2L, length(items))
  shift <- 0L
  if (type != "dichotomous") {
    graded <- graded_categories(NULL, seen, items)
    categories <- graded$categories
    shift <- graded$shift
    if (chosen) note_graded_choice(categories, items, function(j) seen[[j]] + offset)
  }
  list(type = if (families && type == "graded") "polytomous" else type, offset = offset,
       shift = shift, categories = categories)
}

# The core's categories 0 ... K - 1 of codes read by `coding`.
recode_long <- function(code, coding) {
  code <- code - coding$offset
  if (coding$type == "dichotomous") code else code + coding$shift - 1L
}

# The starting values' statistics of long-format responses in the core
# (categories 0 ... K - 1): with pass "correlations" each item's
# correlation with the mean scaled score and per item its category counts,
# the numbers dense_summaries() has of the response matrix with NA; the
# passes "first" and "second" (about `centres`) give the sums of a part of
# the examinees, which shard_summaries() adds up over the shards.
long_statistics <- function(long, categories, pass = "correlations", centres = NULL)
  .Call("Quenmire_long_statistics", as.integer(long$start), as.integer(long$item), as.integer(long$code),
        as.integer(categories), pass, centres, PACKAGE = "Quenmire")

# In several dimensions, sums from which long_summaries() computes the
# pairwise item correlations: per pair of items, over the examinees who
# answered both, the count and the sums of x, x^2 and x y (sparse
# cross-products). Sums of disjoint sets of examinees add up.
long_moments <- function(long, categories) {
  items <- length(categories)
  x <- as.double(long$code)
  examinee <- rep.int(seq_len(length(long$start) - 1L), diff(long$start))
  examinees <- length(long$start) - 1L
  sparse <- function(v) Matrix::sparseMatrix(i = examinee, j = long$item, x = v, dims = c(examinees, items))
  X <- sparse(x)
  M <- sparse(rep(1, length(x)))
  list(n = as.matrix(Matrix::crossprod(M)), x = as.matrix(Matrix::crossprod(X, M)),
       xx = as.matrix(Matrix::crossprod(sparse(x^2), M)), xy = as.matrix(Matrix::crossprod(X)))
}

# Starting loadings in several dimensions from the sums of long_moments():
# those of start_loadings() from the pairwise item correlations.
long_loadings <- function(m, dims) {
  variance <- m$xx - m$x^2 / m$n
  correlations <- suppressWarnings((m$xy - m$x * t(m$x) / m$n) / sqrt(variance * t(variance)))
  start_loadings(correlations, dims)
}

# The summaries of dense_summaries() (starting loadings and per item its
# category counts) from long-format responses; no examinee x item matrix
# is built. With a loading pattern the loadings are long_pattern_loadings().
long_summaries <- function(long, dims, categories, pattern = NULL) {
  if (dims == 1L && is.null(pattern)) {
    stats <- long_statistics(long, categories)
    return(list(loadings = start_loadings(stats$correlations, 1L), tallies = stats$counts))
  }
  tallies <- long_statistics(long, categories, "first")$counts
  loadings <- if (!is.null(pattern)) long_pattern_loadings(long, pattern)
              else long_loadings(long_moments(long, categories), dims)
  list(loadings = loadings, tallies = tallies)
}

# A shard's part of the starting values' sums (worker side): the passes of
# long_statistics() in one dimension, long_moments() and the counts in
# several.
block_moments <- function(long, arguments) {
  categories <- arguments$coding$categories
  if (arguments$dims == 1L) return(long_statistics(long, categories, arguments$pass, arguments$centres))
  c(long_moments(long, categories), list(counts = long_statistics(long, categories, "first")$counts))
}

# irt_fit() on long-format data: the responses checked and coded, in this
# process or over the shards of a cluster, then the calibration model
# and its fit (R/calibration.R), as for a response matrix.
fit_long_format <- function(data, person, item, response, model, type, dims, grid, start,
                            constrained_items, fixed, priors, tol, max_iterations, verbose,
                            na_action, weights, cluster, threads, call, shards = NULL,
                            loadings = NULL, group = NULL, invariance = "all", refit = NULL,
                            cluster_timeout = default_cluster_timeout, checkpoint = NULL,
                            resume = NULL, se = FALSE, se_method = "observed") {
  families <- names_item_families(model)
  models <- NULL
  rasch <- !families && model %in% c("Rasch", "common-slope")
  if (!is.null(shards) && (!is.null(loadings) || !is.null(group) || rasch))
    stop_input("loadings, group and the models \"Rasch\" and \"common-slope\" need the responses in this process (or sent with cluster =); shards loaded by the workers take the other models only")
  structure <- list()
  if (is.null(shards)) {
    long <- prepare_long(data, person, item, response, na_action, group, whole = TRUE)
    structure <- latent_arguments(loadings, long$group, invariance, long$items, dims,
                                  constrained_items, list(n_rows = length(long$ids), omitted = integer(0)),
                                  refit)
    split <- split_long_items(long, structure)
    long <- split$long
    items <- long$items
    tally <- if (!is.null(long$tally)) long$tally else long_code_tally(long$item, long$code, length(items))
    long$tally <- NULL
    examinees <- length(long$ids)
    responses <- long$responses
  } else {
    if (!is.null(weights))
      stop_input("weights are not available with shards (each worker loads its own responses); leave weights NULL")
    source <- load_shards(cluster, shards, person, item, response, na_action, cluster_timeout)
    items <- source$items
    split <- list(item = seq_along(items), original = items)
    tally <- source$tally
    examinees <- sum(source$examinees)
    responses <- sum(source$responses)
  }
  if (length(items) < 2L) stop_input("data must have at least two items (the item column '%s' has one)", item)
  if (families) models <- check_item_models(model, split$original)[split$item]
  coding <- long_coding(tally, items, type, families, models)
  type <- coding$type
  categories <- coding$categories
  shift <- coding$shift
  pattern <- split$pattern
  if (is.null(shards)) {
    long$code <- recode_long(long$code, coding)
    summaries <- function() long_summaries(long, dims, categories, pattern)
  } else {
    summaries <- function() shard_summaries(source, coding, dims)
    long <- list(ids = NULL, responses = responses, case_weights = numeric(0))
  }
  case_weights <- if (!is.null(weights))
    check_case_weights(long_weights(weights, long$ids), length(long$ids), integer(0))
  data <- list(format = if (!is.null(shards)) "shards" else "long", type = type, categories = categories,
               shift = shift, offset = coding$offset, long = long, source = if (!is.null(shards)) source,
               cluster = cluster, x = matrix(integer(0), 0L, length(items), dimnames = list(NULL, items)),
               case_weights = case_weights, na_action = na_action, examinees = examinees,
               response_count = responses,
               responses = list(row_names = NULL, omitted = integer(0), n_rows = examinees))
  split$names <- items
  cal <- calibration_model(if (!families) model, models, data, structure, split, dims,
                              constrained_items, fixed, start, priors, grid,
                              fit_controls(tol, max_iterations, verbose, se = se, se_method = se_method,
                                           threads = threads,
                                           cluster_timeout = cluster_timeout, checkpoint = checkpoint,
                                           resume = resume),
                              summaries)
  fit_calibration(cal, call)
}

# Long-format responses with the items free across groups split: an
# examinee's response to such an item goes to the item's copy for the
# examinee's group (named item.group, in the place of the item, as
# split_free_items() lays out the columns of a matrix). Returns the
# responses, per item of the result its original item, the original item
# names and the loading pattern by the new items.
split_long_items <- function(long, structure) {
  original <- long$items
  group <- structure$group
  free_items <- if (!is.null(group)) setdiff(seq_along(original), structure$invariant) else integer(0)
  source <- seq_along(original)
  if (length(free_items)) {
    levels <- levels(group)
    copies <- ifelse(source %in% free_items, length(levels), 1L)
    source <- rep(source, copies)
    # The first new item of every original item, and of its group copies.
    first <- cumsum(c(1L, copies))[seq_along(original)]
    examinee <- rep.int(seq_along(long$ids), diff(long$start))
    split_item <- long$item %in% free_items
    g <- as.integer(group)[examinee]
    item <- first[long$item] + ifelse(split_item, g - 1L, 0L)
    names <- ifelse(source %in% free_items, paste0(original[source], ".", levels[sequence(copies)]),
                    original[source])
    for (k in which(source %in% free_items)) {
      codes <- unique(long$code[item == k])
      if (length(codes) < 2L)
        stop_input("item '%s' has a single response in group '%s', so its parameters cannot be estimated separately there; hold it equal across groups (invariance)",
                   original[source[k]], levels[k - first[source[k]] + 1L])
    }
    long$item <- as.integer(item)
    long$items <- names
    long$tally <- NULL
  }
  pattern <- structure$pattern
  if (!is.null(pattern)) {
    pattern <- pattern[source, , drop = FALSE]
    dimnames(pattern) <- list(long$items, colnames(structure$pattern))
  }
  list(long = long, item = source, original = original, pattern = pattern)
}

# Starting loadings of a loading pattern from long-format responses: those
# of pattern_loadings() on the response matrix, each item's correlation
# with the mean scaled score of each trait's items, over the examinees who
# answered the item.
long_pattern_loadings <- function(long, pattern) {
  items <- nrow(pattern)
  x <- as.double(long$code)
  examinee <- rep.int(seq_along(long$ids), diff(long$start))
  highest <- rep(-Inf, items)
  top <- tapply(x, long$item, max)
  highest[as.integer(names(top))] <- top
  scale <- x / pmax(highest, 1)[long$item]
  correlations <- matrix(0, items, ncol(pattern))
  for (k in seq_len(ncol(pattern))) {
    on <- pattern[long$item, k]
    by_examinee <- rowsum(cbind(scale[on], 1), examinee[on])
    at <- as.integer(rownames(by_examinee))
    total <- (by_examinee[, 1] / by_examinee[, 2])[match(examinee[on], at)]
    item <- long$item[on]
    for (i in which(pattern[, k])) {
      own <- item == i
      correlations[i, k] <- suppressWarnings(stats::cor(x[on][own], total[own]))
    }
  }
  bounded_pattern_loadings(correlations, pattern)
}

# Case weights of long-format data: one per examinee, named by the
# examinee ids (in any order) or unnamed in the order of the examinees'
# first rows.
long_weights <- function(weights, ids) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || is.object(weights) || !is.null(dim(weights)))
    stop_input("weights must be a plain numeric vector with one value per examinee, not %s",
               describe_value(weights))
  if (!is.null(names(weights))) {
    at <- match(as.character(ids), names(weights))
    if (anyNA(at))
      stop_input("weights are named by examinee, but have no weight for examinee '%s'; give one weight per examinee of the person column",
                 format(ids[which(is.na(at))[1]]))
    if (anyDuplicated(names(weights)) || length(weights) != length(ids))
      stop_input("weights are named by examinee, so they must name each of the %d examinees once, not %d names",
                 length(ids), length(weights))
    return(unname(weights[at]))
  }
  if (length(weights) != length(ids))
    stop_input("weights must have one value per examinee (%d, in the order of their first rows in data, or named by examinee), not %d values",
               length(ids), length(weights))
  weights
}

# Examinees per chunk of the exact expected counts: at most 16384, and 64
# chunks or more where there are that many examinees, so that the examinees
# can be spread over up to 64 workers. The shards of a cluster are cut at
# multiples of it, so that they add the same chunks as one process. Large
# chunks keep the conversions to fixed point, one per table entry and
# chunk, few beside the additions.
count_chunk <- function(examinees) as.integer(min(16384, max(1, ceiling(examinees / 64))))

# The core's long-format fit: the E-step here, or gathered from the shards.
fit_long_core <- function(long, model_core, free, start, shared, prior, tol, max_iterations,
                          verbose, shards, latent = NULL, checkpoint = NULL, resume = NULL) {
  local <- is.null(shards)
  exchange <- if (!local) function(parameters, latent) shard_counts(shards, parameters, latent)
  model <- core_description(NULL, model_core$kinds, model_core$categories,
                            list(nodes = model_core$nodes, weights = model_core$weights), start, free,
                            if (local) long$case_weights, prior, shared,
                            if (local) latent_groups(latent) else integer(0),
                            if (is.null(latent)) matrix(0, 0, 0) else latent$start,
                            if (is.null(latent)) matrix(FALSE, 0, 0) else latent$free)
  model$start_offsets <- if (local) as.integer(long$start) else 0L
  model$items <- if (local) long$item else integer(0)
  model$codes <- if (local) long$code else integer(0)
  controls <- c(fit_core_controls(tol, max_iterations, verbose),
                list(exchange = exchange, count_chunk = model_core$count_chunk, resume = resume,
                     checkpoint = checkpoint))
  core <- .Call("Quenmire_fit_long", model, controls, PACKAGE = "Quenmire")
  if (!local) {
    core$loglik <- shard_loglik(shards, core$raw_parameters,
                                if (is.null(core$latent)) matrix(0, 0, 0) else core$latent$parameters)
    core$patterns <- sum(shards$examinees)
  }
  core
}

# Memory of a long-format fit in one process: per examinee its frequency,
# log-likelihood and offsets (about 32 bytes), per response its table
# offset, count row, item and category (17 bytes), the tables, and the
# E-step's tile of posteriors and its sums per block of nodes (doubles and
# 128-bit integers).
long_estimation_bytes <- function(examinees, responses, nodes, categories) {
  rows <- sum(categories)
  32 * as.double(examinees) + 17 * as.double(responses) + 8 * 4 * rows * nodes +
    8 * max(nodes, min(as.double(examinees) * nodes, 2^21)) + 24 * rows * 8 * ceiling(nodes / 8)
}

check_long_memory <- function(examinees, responses, nodes, categories, cluster,
                              available = available_bytes()) {
  if (is.na(available) || !is.null(cluster)) return(invisible())
  need <- long_estimation_bytes(examinees, responses, nodes, categories)
  if (need > available)
    stop_input("irt_fit() would need about %s of memory for %s examinees, %s responses and a grid of %d nodes, but about %s are available%s; use a grid with fewer nodes (quadrature_grid(points = )) or spread the fit over a cluster (cluster = )",
               format_bytes(need), format(examinees, big.mark = ","),
               format(responses, big.mark = ","), nodes, format_bytes(available), bound_named(available))
  invisible()
}

# Scores of a long-format fit, one row per examinee in the order of their
# first response, named by the examinee ids.
long_scores <- function(fit, method, cluster) {
  p <- unname(fit$core$raw_parameters)
  if (!is.null(fit$cluster)) {
    if (is.null(cluster))
      stop_input("this fit's responses are on the shards of a cluster; give that cluster as cluster = to score them there")
    result <- shard_scores(cluster, fit$cluster, p, method,
                           if (is.null(fit$latent)) matrix(0, 0, 0) else fit$latent$parameters)
    if (isTRUE(fit$cluster$loaded)) return(lapply(result, name_scores, dims = fit$dims))
  } else {
    d <- fit$long$data
    # Under an estimated latent distribution each examinee is scored under
    # its group's.
    lat <- fit$latent
    handle <- .Call("Quenmire_open_shard", as.integer(d$start), d$item, d$code, numeric(0),
                    fit$long$kinds,
                    as.integer(fit$categories), as.integer(fit$dims), fit$grid$nodes,
                    fit$grid$weights, 1L,
                    if (is.null(fit$group_info)) integer(0) else as.integer(fit$group_info$codes),
                    if (is.null(lat)) matrix(0, 0, 0) else lat$parameters, matrix(FALSE, 0, 0),
                    PACKAGE = "Quenmire")
    result <- .Call("Quenmire_shard_step", handle, p, method, matrix(0, 0, 0), PACKAGE = "Quenmire")
  }
  rownames(result$traits) <- as.character(fit$long$ids)
  if (!is.null(result$sd)) rownames(result$sd) <- as.character(fit$long$ids)
  name_scores(result, fit$dims, if (!is.null(fit$pattern)) colnames(fit$pattern))
}

# Scores with the examinees' ids as row names (and posterior SDs as
# attribute "sd"), with the traits' names as column names.
name_scores <- function(result, dims, names = NULL) {
  if (is.null(names)) names <- trait_names(dims)
  scores <- result$traits
  colnames(scores) <- names
  if (!is.null(result$sd)) {
    sd <- result$sd
    colnames(sd) <- names
    attr(scores, "sd") <- sd
  }
  scores
}
