# Argument checks of the R interface. The core trusts its arguments beyond
# their types and shapes, so everything a user can get wrong is refused here,
# with a message that says what to change.

stop_input <- function(fmt, ...) stop(sprintf(fmt, ...), call. = FALSE)

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    stop_input("%s must be TRUE or FALSE", name)
  x
}

# A whole number in min ... max (at most the largest integer).
check_count <- function(x, name, min = 1, max = .Machine$integer.max) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < min || (is.finite(x) && x != round(x)))
    stop_input("%s must be a whole number of at least %d", name, min)
  if (x > max)
    stop_input("%s = %s is too large: it must be at most %s", name, format(x),
               format(max, big.mark = ",", scientific = FALSE))
  as.integer(x)
}

# A quenmire_fit with the parts that scoring and the methods read; an object
# that has the class but not these parts was not made by irt_fit().
check_fit <- function(fit, name = "fit") {
  parts <- c("core", "data", "grid", "dims", "model", "type", "categories", "code_shift",
             "fixed_items", "na_action", "omitted", "n_rows")
  missing <- setdiff(parts, names(fit))
  if (!inherits(fit, "quenmire_fit") || length(missing) || !is.matrix(fit$data) ||
      !is.matrix(fit$core$zetas) || !is.list(fit$grid))
    stop_input("%s must be the result of irt_fit()%s", name,
               if (inherits(fit, "quenmire_fit"))
                 "; this object has the class quenmire_fit but not the parts of a fit (was it changed or built by hand?)"
               else "")
  invisible(fit)
}

check_positive <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0)
    stop_input("%s must be a positive number", name)
  as.double(x)
}

# One of `choices`, matched without regard to case or surrounding blanks,
# by a unique prefix or through `aliases` (a named vector: alias = choice);
# the default (the whole vector of choices) gives the first.
match_name <- function(x, choices, name, aliases = character(0)) {
  if (identical(x, choices)) return(choices[1])
  if (is.character(x) && length(x) == 1L && !is.na(x)) {
    key <- tolower(trimws(x))
    if (key %in% tolower(names(aliases))) return(unname(aliases[match(key, tolower(names(aliases)))]))
    hit <- pmatch(key, tolower(choices))
    if (!is.na(hit)) return(choices[hit])
  }
  stop_input("%s must be one of %s (in any case)", name,
             paste0("\"", c(choices, names(aliases)), "\"", collapse = ", "))
}

# Shows at most a few row numbers in a message.
show_rows <- function(rows, limit = 5L) {
  shown <- paste(rows[seq_len(min(length(rows), limit))], collapse = ", ")
  if (length(rows) > limit) paste0(shown, ", ...") else shown
}

# Turns `data` into an integer response matrix (rows = examinees) and applies
# the missing-value policy: "missing" keeps missing responses (NA), which the
# standard models leave out of the likelihood; "fail" refuses them; "omit"
# drops the rows that have any. Returns the matrix, the item names, the numbers of
# the rows dropped and of those kept, the original number of rows and the
# smallest and largest code (span).
prepare_responses <- function(data, na_action, what = "data",
                              na_hint = "use na_action = \"omit\" to drop them",
                              allow_empty = FALSE) {
  row_names <- given_row_names(data)
  if (is.data.frame(data)) {
    for (j in seq_along(data)) {
      column <- data[[j]]
      if (is.factor(column))
        stop_input("%s column '%s' is a factor; give integer codes instead (as.integer() turns an ordered factor into its level numbers 1, 2, ...)",
                   what, names(data)[j])
      if (inherits(column, c("Date", "POSIXt", "difftime")))
        stop_input("%s column '%s' holds dates or times (class %s), not response codes; drop that column or convert it to whole-number codes",
                   what, names(data)[j], class(column)[1])
      if (!(is.numeric(column) || is.logical(column)))
        stop_input("%s column '%s' is of type %s; responses must be integer codes",
                   what, names(data)[j], typeof(column))
    }
    data <- as.matrix(data)
  }
  if (!is.matrix(data))
    stop_input("%s must be a matrix or a data frame with one row per examinee and one column per item, not %s (matrix(%s, nrow = 1) holds the responses of one examinee)",
               what, describe_value(data), what)
  if (!(is.numeric(data) || is.logical(data)))
    stop_input("%s must hold integer response codes, not values of type %s", what, typeof(data))
  if (nrow(data) == 0L) stop_input("%s has no rows", what)
  if (ncol(data) == 0L) stop_input("%s has no columns", what)
  items <- colnames(data)
  if (is.null(items)) items <- paste0("item", seq_len(ncol(data)))
  # Columns without a name are named by their position, so that messages
  # and tables can name them.
  unnamed <- is.na(items) | items == ""
  items[unnamed] <- paste0("item", which(unnamed))
  n_rows <- nrow(data)

  # Without any missing value no column is empty and no row incomplete.
  # Integer and logical codes: one pass gives every column's range and
  # number of missing values; otherwise anyNA() answers without a matrix
  # of flags.
  ranges <- if (is.integer(data) || is.logical(data)) column_ranges(data)
  any_missing <- if (is.null(ranges)) anyNA(data) else any(ranges[3, ] > 0L)
  # NaN is what a computation gives, not a missing response.
  if (any_missing && is.double(data) && any(is.nan(data))) {
    first <- which(is.nan(data), arr.ind = TRUE)[1, ]
    stop_input("%s has NaN in item '%s', row %d; NaN comes from a computation and is not a missing response: use NA for one (x[is.nan(x)] <- NA)",
               what, items[first[2]], first[1])
  }
  empty <- if (allow_empty || !any_missing) integer(0)
           else if (is.null(ranges)) which(colSums(!is.na(data)) == 0)
           else which(ranges[3, ] == n_rows)
  if (length(empty))
    stop_input("item%s %s of %s %s no responses (every value is missing); drop %s",
               if (length(empty) > 1) "s" else "", paste0("'", items[empty], "'", collapse = ", "),
               what, if (length(empty) > 1) "have" else "has",
               if (length(empty) > 1) "those columns" else "that column")
  missing <- if (na_action == "missing" || !any_missing) integer(0) else which(rowSums(is.na(data)) > 0)
  if (length(missing)) {
    if (na_action == "fail")
      stop_input("%s has missing responses in %d row(s) (row %s); the core has no code for a missing response, so remove those rows or %s",
                 what, length(missing), show_rows(missing), na_hint)
    if (length(missing) == n_rows) stop_input("every row of %s has a missing response", what)
    data <- data[-missing, , drop = FALSE]
  }
  rows <- setdiff(seq_len(n_rows), missing)

  # The cells are located only when there is one to report: which() with
  # arr.ind over millions of cells costs seconds. Integer and logical
  # values are whole and finite wherever they are not NA.
  if (is.double(data)) {
    wrong <- (!is.finite(data) | data != round(data)) & !is.na(data)
    bad <- if (any(wrong)) which(wrong, arr.ind = TRUE) else matrix(0L, 0, 2)
    if (nrow(bad)) {
      first <- bad[1, ]
      stop_input("%s must hold whole-number codes; item '%s' has %s in row %d (round() codes that come from a computation)",
                 what, items[first[2]], show_number(data[first[1], first[2]]), rows[first[1]])
    }
  }
  # The range settles the codes without a matrix of flags, unless some code
  # is outside it and has to be located.
  span <- if (is.null(ranges) || length(missing)) code_range(data)
          else suppressWarnings(c(min(ranges[1, ], na.rm = TRUE), max(ranges[2, ], na.rm = TRUE)))
  if (span[1] < 0 || span[2] > 127) {
    wrong <- (data < 0 | data > 127) & !is.na(data)
    first <- which(wrong, arr.ind = TRUE)[1, ]
    stop_input("item '%s' has code %s in row %d; codes must lie in 0 ... 127, since the core keeps each response in one signed byte",
               items[first[2]], format(data[first[1], first[2]]), rows[first[1]])
  }
  # An integer matrix with the item names and no other attribute, copied
  # once.
  x <- data
  attributes(x) <- list(dim = dim(data), dimnames = list(NULL, items))
  if (!is.integer(x)) storage.mode(x) <- "integer"
  list(x = x, items = items, omitted = missing, rows = rows, n_rows = n_rows,
       row_names = row_names, span = span)
}

# Per column of an integer or logical matrix: its smallest and largest
# value (NA for a column without any) and its number of missing values, as
# the rows of a 3-row matrix.
column_ranges <- function(x) .Call("Quenmire_column_ranges", x, PACKAGE = "Quenmire")

# Smallest and largest value, NA left out (Inf and -Inf when every value is
# NA); min() and max() read the values in place, where range() would first
# copy the ones that are not NA.
code_range <- function(x) {
  suppressWarnings(c(min(x, na.rm = TRUE), max(x, na.rm = TRUE)))
}

# Row names that the user gave (not a data frame's automatic 1, 2, ...).
given_row_names <- function(data) {
  if (is.data.frame(data)) return(if (.row_names_info(data) > 0L) row.names(data))
  if (is.matrix(data)) rownames(data)
}

# A number as printed, with all its digits when the short form would hide
# that it is not whole (1 + 4e-15 shows as 1).
show_number <- function(v) {
  short <- format(v)
  if (is.finite(v) && v != round(v) && short == format(round(v))) sprintf("%.17g", v) else short
}

# Names used to match columns must be present, non-empty and distinct.
# `what` says whose names they are; `instead` what to do otherwise.
check_item_names <- function(names, what, instead) {
  bad <- which(is.na(names) | !nzchar(names))
  if (length(bad))
    stop_input("%s include %s (column %s), so columns cannot be matched by name; %s",
               what, if (is.na(names[bad[1]])) "NA" else "an empty name", show_rows(bad), instead)
  repeated <- unique(names[duplicated(names)])
  if (length(repeated))
    stop_input("%s repeat '%s' (columns %s), so columns cannot be matched by name; %s",
               what, repeated[1], show_rows(which(names == repeated[1])), instead)
}

# Checks that every item of a calibration sample (an integer matrix) shows
# at least two responses: its smallest and largest observed codes differ.
check_items_vary <- function(x) {
  span <- column_ranges(x)
  same <- which(is.na(span[1, ]) | span[1, ] == span[2, ])
  if (length(same)) refuse_constant_item(colnames(x)[same[1]], span[1, same[1]])
}

# The same from the distinct codes of every item (long-format data).
check_seen_vary <- function(seen, items) {
  same <- which(lengths(seen) < 2L)
  if (length(same)) refuse_constant_item(items[same[1]], seen[[same[1]]][1])
}

refuse_constant_item <- function(item, value)
  stop_input("item '%s' has the same response (%d) in every row; an item needs at least two different responses to be calibrated, so drop it",
             item, value)

# The distinct codes of every column of x, in increasing order.
seen_codes <- function(x) lapply(seq_len(ncol(x)), function(j) sort(unique(x[!is.na(x[, j]), j])))

# Graded items: the core counts categories from 1 to each item's highest
# code, after shifting the whole matrix up by one when any code is 0. Checks
# that every category in that range occurs and that the shifted codes still
# fit a signed byte; returns the shift and the category counts.
graded_categories <- function(x, seen = seen_codes(x), items = colnames(x)) {
  shift <- as.integer(any(vapply(seen, function(v) any(v == 0L), logical(1))))
  lowest <- if (shift) 0L else 1L
  if (shift && any(vapply(seen, function(v) any(v == 127L), logical(1)))) {
    j <- which(vapply(seen, function(v) any(v == 127L), logical(1)))[1]
    stop_input("item '%s' has code 127 and the codes start at 0, so it would be category 128; at most 127 categories fit the core's byte codes",
               items[j])
  }
  categories <- integer(length(seen))
  for (j in seq_along(seen)) {
    seen_j <- seen[[j]]
    expected <- seq(lowest, max(seen_j))
    absent <- setdiff(expected, seen_j)
    if (length(absent))
      stop_input("item '%s' has no response coded %s (it has %s); the categories of an item run from the lowest code in the data (%d) to its highest code, so recode it without gaps",
                 items[j], paste(absent, collapse = ", "), paste(seen_j, collapse = ", "), lowest)
    categories[j] <- max(seen_j) + shift
  }
  list(shift = shift, categories = categories)
}

# A vector with one value per row of matrix data (weights, group): when
# both it and the data have names, put in the order of the data's rows by
# name, every row named once; otherwise taken by position.
match_row_vector <- function(v, row_names, arg) {
  if (is.null(v) || is.null(names(v)) || is.null(row_names) || !is.null(dim(v))) return(v)
  if (anyNA(row_names) || anyDuplicated(row_names))
    stop_input("%s is named, but the row names of data %s, so it cannot be matched to the rows by name; give it without names (unname()) to take it by position",
               arg, if (anyNA(row_names)) "include NA" else sprintf("repeat '%s'", row_names[duplicated(row_names)][1]))
  given <- names(v)
  repeated <- unique(given[duplicated(given)])
  if (length(repeated))
    stop_input("%s names row '%s' of data more than once", arg, repeated[1])
  unknown <- setdiff(given, row_names)
  if (length(unknown))
    stop_input("%s has name(s) %s, which are not row names of data; name the values by the rows of data, or give them without names in the order of the rows",
               arg, show_items(unknown))
  absent <- setdiff(row_names, given)
  if (length(absent))
    stop_input("%s has no value for row(s) %s of data; give one value per row, named by the row names of data",
               arg, show_items(absent))
  v[match(row_names, given)]
}

# Case weights: one positive finite value per row. Whole numbers (with a
# total below 2^53) are frequency weights: a row of weight w stands for w
# examinees, and N is their total. Any other weights are sampling weights,
# scaled to sum to the number of rows, which is then N. Either way the core
# gets the weights scaled to a mean of 1, so that the estimates do not
# depend on the scale of the weights, and `loglik_scale` turns the core's
# log-likelihood back into the one of the weights as given (the total over
# N examinees). The scaled weights keep 30 significant bits (round_bits):
# enough for any weight, and few enough that weights differing only in
# their last bits, as w and c * w do once scaled, round to the same values.
check_case_weights <- function(weights, n_rows, omitted) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || is.object(weights) || !is.null(dim(weights)))
    stop_input("weights must be a plain numeric vector (one value per row of data), not %s",
               describe_value(weights))
  if (length(weights) != n_rows)
    stop_input("weights must have one value per row of data (%d), not %d values",
               n_rows, length(weights))
  bad <- which(!is.finite(weights) | weights <= 0)
  if (length(bad))
    stop_input("weights must be positive and finite; weights[%d] is %s", bad[1], format(weights[bad[1]]))
  if (length(omitted)) weights <- weights[-omitted]
  weights <- as.double(weights)
  scaled <- weights / max(weights)
  core <- round_bits(scaled / mean(scaled))
  if (!all(is.finite(core) & core > 0))
    stop_input("weights range from %s to %s, too far apart to be represented together; give weights within about 300 orders of magnitude",
               format(min(weights)), format(max(weights)))
  frequency <- all(weights == round(weights)) && sum(weights) < 2^53
  list(weights = weights, core = core,
       kind = if (frequency) "frequency" else "sampling",
       n = if (frequency) sum(weights) else length(weights),
       loglik_scale = if (frequency) sum(weights) / length(weights) else 1)
}

# x rounded to `bits` significant binary digits. Weights that differ only
# in their last bits (w and c * w, scaled back) become identical, so that
# the core's EM, which can take another iteration for a difference in the
# last bit, follows the same path.
round_bits <- function(x, bits = 30) {
  scale <- 2^(bits - floor(log2(x)))
  round(x * scale) / scale
}

# A short description of an R value for messages: its class or type and length.
describe_value <- function(x) {
  article <- function(word) if (grepl("^[aeiou]", word)) "an" else "a"
  what <- if (is.object(x)) paste0("an object of class ", class(x)[1])
          else if (is.matrix(x)) paste(article(typeof(x)), typeof(x), "matrix")
          else paste(article(typeof(x)), typeof(x), "vector")
  sprintf("%s of length %d", what, length(x))
}

# Memory. The core keeps, for the whole estimation, tables of every item
# (and category) at every node, the distinct response patterns (their
# responses, count rows and a few numbers each) and the node posteriors of
# the E-step's tiles: all patterns' when they fit in 2^22 values, else two
# tiles of at most 2^21 values (or of one pattern's nodes). Counted in
# bytes; graded tables also hold a small block per item and node.
estimation_bytes <- function(patterns, nodes, categories, dichotomous) {
  items <- length(categories)
  tables <- if (dichotomous) 6 * items * nodes else 4 * sum(categories) * nodes + 6 * items * nodes
  posteriors <- as.double(patterns) * nodes
  tiles <- if (posteriors <= 2^22) posteriors else 2 * max(nodes, 2^21)
  8 * (tables + tiles) + as.double(patterns) * (64 + 6 * items)
}

# Memory this process can still be given: the least of what the system has
# free without swapping (MemAvailable) and the headroom under the limits
# that apply to the process: its address-space and data-size limits
# (getrlimit's RLIMIT_AS and RLIMIT_DATA, as /proc/self/limits shows them,
# less the sizes in use) and its memory cgroup's (v2 memory.max, v1
# memory.limit_in_bytes, less the usage, at its level and every level
# above). The value says which bound it is ("limit"); NA where the system
# says nothing.
available_bytes <- function(proc = "/proc", cgroup = "/sys/fs/cgroup") {
  bounds <- memory_bounds(proc, cgroup)
  bounds <- bounds[!is.na(bounds)]
  if (!length(bounds)) return(NA_real_)
  k <- which.min(bounds)
  structure(max(0, bounds[[k]]), limit = names(bounds)[k])
}

# Each bound of available_bytes(), named as the error message puts it.
memory_bounds <- function(proc = "/proc", cgroup = "/sys/fs/cgroup") {
  info <- read_kb_fields(file.path(proc, "meminfo"))
  status <- read_kb_fields(file.path(proc, "self", "status"))
  limits <- process_limits(file.path(proc, "self", "limits"))
  c("in the system's free memory" = info[["MemAvailable"]],
    "under this process's address-space limit (ulimit -v)" = limits[["address space"]] - status[["VmSize"]],
    "under this process's data-size limit (ulimit -d)" = limits[["data size"]] - status[["VmData"]],
    "under the memory limit of this process's cgroup" =
      cgroup_headroom(file.path(proc, "self", "cgroup"), cgroup))
}

# The "Name:   123 kB" lines of /proc/meminfo or /proc/self/status, in
# bytes, with NA for the fields asked for that the file lacks.
read_kb_fields <- function(file) {
  lines <- if (file.exists(file)) readLines(file, warn = FALSE) else character(0)
  lines <- grep("^[A-Za-z]+:[[:space:]]+[0-9]+ kB$", lines, value = TRUE)
  values <- 1024 * as.numeric(sub("^[^:]*:[[:space:]]+([0-9]+) kB$", "\\1", lines))
  names(values) <- sub(":.*", "", lines)
  absent <- c(MemAvailable = NA_real_, VmSize = NA_real_, VmData = NA_real_)
  c(values, absent[setdiff(names(absent), names(values))])
}

# The soft address-space and data-size limits in bytes (NA: unlimited or
# not shown).
process_limits <- function(file) {
  lines <- if (file.exists(file)) readLines(file, warn = FALSE) else character(0)
  soft <- function(name) {
    line <- grep(sprintf("^Max %s[[:space:]]", name), lines, value = TRUE)
    if (!length(line)) return(NA_real_)
    value <- strsplit(trimws(sub(sprintf("^Max %s", name), "", line[1])), "[[:space:]]+")[[1]][1]
    if (identical(value, "unlimited")) NA_real_ else as.numeric(value)
  }
  c("address space" = soft("address space"), "data size" = soft("data size"))
}

# The least headroom (limit less usage) of the memory cgroup of this
# process and of the cgroups above it, v2 or v1; NA when none is limited.
cgroup_headroom <- function(membership, root) {
  lines <- if (file.exists(membership)) readLines(membership, warn = FALSE) else character(0)
  fields <- strsplit(lines, ":", fixed = TRUE)
  headroom <- Inf
  level <- function(dir, limit_file, usage_file) {
    limit <- read_number(file.path(dir, limit_file))
    # v1 shows "no limit" as a huge number (near 2^63).
    if (is.na(limit) || limit >= 2^60) return(NA_real_)
    limit - max(0, read_number(file.path(dir, usage_file)), na.rm = TRUE)
  }
  for (f in fields) {
    if (length(f) < 3) next
    path <- paste(f[-(1:2)], collapse = ":")
    v2 <- f[1] == "0" && f[2] == ""
    if (!v2 && !"memory" %in% strsplit(f[2], ",", fixed = TRUE)[[1]]) next
    base <- if (v2) root else file.path(root, "memory")
    # The cgroup's own level, then each one above it up to the root.
    parts <- strsplit(path, "/", fixed = TRUE)[[1]]
    parts <- parts[nzchar(parts)]
    for (depth in rev(seq_len(length(parts) + 1L) - 1L)) {
      dir <- do.call(file.path, as.list(c(base, parts[seq_len(depth)])))
      room <- if (v2) level(dir, "memory.max", "memory.current")
              else level(dir, "memory.limit_in_bytes", "memory.usage_in_bytes")
      if (!is.na(room)) headroom <- min(headroom, room)
    }
  }
  if (is.infinite(headroom)) NA_real_ else headroom
}

# Which bound an available_bytes() value is, for the messages (" under
# this process's address-space limit (ulimit -v)"), or "" when unnamed.
bound_named <- function(available) {
  limit <- attr(available, "limit")
  if (is.null(limit)) "" else paste0(" ", limit)
}

# The first number of a one-line file ("max" and a missing file: NA).
read_number <- function(file) {
  if (!file.exists(file)) return(NA_real_)
  line <- tryCatch(readLines(file, n = 1L, warn = FALSE), error = function(e) character(0))
  if (!length(line) || !grepl("^[0-9]+$", line)) return(NA_real_)
  as.numeric(line)
}

# Distinct rows of an integer matrix, through two numeric keys per row
# (equal rows give equal keys; different rows collide only by chance of
# the order of 1e-16 per key).
distinct_patterns <- function(x) {
  k <- seq_len(ncol(x))
  keys <- complex(real = x %*% sqrt(k + 1), imaginary = x %*% log(k + 2))
  sum(!duplicated(keys))
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  power <- max(0, min(length(units) - 1, floor(log(bytes, 1000))))
  sprintf("%.1f %s", bytes / 1000^power, units[power + 1])
}

# Refuses an estimation that needs more memory than this process can be
# given (available_bytes()). `regression` (the design x and the start of a
# latent regression) counts what every examinee then holds of its own.
check_memory <- function(x, nodes, categories, dichotomous, caller, available = available_bytes(),
                         regression = NULL) {
  if (is.na(available)) return(invisible())
  if (!is.null(regression)) {
    # Under a latent regression every examinee is a pattern of its own, with
    # its prior's weights at every node, its posterior and prior moments and
    # its covariates.
    d <- ncol(regression$start)
    n <- as.double(nrow(x))
    need <- estimation_bytes(n, nodes, categories, dichotomous) +
      8 * n * (nodes + 2 * (d + d^2) + d + ncol(regression$x))
    if (need > available)
      stop_input("%s would need about %s of memory for a latent regression of %s examinees on a grid of %s nodes (every examinee's prior weights at every node, and the tables of every item at every node), but about %s are available%s; use a grid with fewer nodes (quadrature_grid(points = ))",
                 caller, format_bytes(need), format(nrow(x), big.mark = ","), format(nodes, big.mark = ","),
                 format_bytes(available), bound_named(available))
    return(invisible())
  }
  bound <- min(nrow(x), prod(as.double(categories)))
  if (estimation_bytes(bound, nodes, categories, dichotomous) <= available) return(invisible())
  patterns <- distinct_patterns(x)
  need <- estimation_bytes(patterns, nodes, categories, dichotomous)
  if (need > available)
    stop_input("%s would need about %s of memory for a grid of %s nodes and %s distinct response patterns (tables of every item at every node, and of the patterns), but about %s are available%s; use a grid with fewer nodes (quadrature_grid(points = )) or data with fewer distinct patterns",
               caller, format_bytes(need), format(nodes, big.mark = ","),
               format(patterns, big.mark = ","), format_bytes(available), bound_named(available))
  invisible()
}
