# Item models on the R side: for every item model a user can name, the kind
# of the core that fits it. Everything else about a kind (its parameter
# names, probabilities, derivatives and starting values) the core says;
# adding a kind means its core file and an entry in item_models.

# Item model names of irt_fit(model = ): the core kind and whether the
# model is for two categories only.
item_models <- list(
  "1PL" = list(kind = "logistic", binary = TRUE),
  "2PL" = list(kind = "logistic", binary = TRUE),
  "3PL" = list(kind = "guessing", binary = TRUE),
  "4PL" = list(kind = "four_parameter", binary = TRUE),
  graded = list(kind = "graded", binary = FALSE),
  sequential = list(kind = "sequential", binary = FALSE),
  gpcm = list(kind = "partial_credit", binary = FALSE),
  pcm = list(kind = "partial_credit", binary = FALSE),
  rsm = list(kind = "rating_scale", binary = FALSE),
  nominal = list(kind = "nominal", binary = FALSE)
)
item_model_aliases <- c(grm = "graded", partial_credit = "pcm", generalized_partial_credit = "gpcm",
                        rating_scale = "rsm", continuation_ratio = "sequential")

# One model name per item from irt_fit(model = ): a single name for every
# item, or one per item (by position, or named by item).
check_item_models <- function(model, items) {
  known <- names(item_models)
  normalise <- function(m) {
    key <- trimws(m)
    upper <- toupper(key)
    if (upper %in% c("1PL", "2PL", "3PL", "4PL")) return(upper)
    lower <- tolower(key)
    if (lower %in% names(item_model_aliases)) return(unname(item_model_aliases[lower]))
    if (lower %in% known) return(lower)
    NA_character_
  }
  if (!is.character(model) || !length(model) || anyNA(model))
    stop_input("model must be a model name or one name per item")
  out <- vapply(model, normalise, character(1), USE.NAMES = FALSE)
  if (anyNA(out))
    stop_input("model has unknown name(s) %s; item models are %s (in any case; \"grm\" for \"graded\")",
               paste0("\"", unique(model[is.na(out)]), "\"", collapse = ", "),
               paste0("\"", known, "\"", collapse = ", "))
  if (length(out) == 1L) return(rep(out, length(items)))
  if (!is.null(names(model)) && all(nzchar(names(model)))) {
    if (!setequal(names(model), items) || anyDuplicated(names(model)))
      stop_input("model is named by item, so it must name every item of data once (%s)",
                 paste(items, collapse = ", "))
    return(out[match(items, names(model))])
  }
  if (length(out) != length(items))
    stop_input("model must be one name, or one name per item (%d), not %d names", length(items), length(out))
  out
}

# Whether `model` asks for the item families of R/kinds.R rather than the
# classic names alone: a vector of names, or one of the newer names.
names_item_families <- function(model) {
  classic <- c(names(model_codes), "RASCH", "COMMON-SLOPE", "COMMON_SLOPE")
  is.character(model) && (length(model) > 1L ||
    (length(model) == 1L && !is.na(model) && !toupper(trimws(model)) %in% classic))
}

slope_names <- function(dims) paste0("a", seq_len(dims))

# Parameter names of one item in the core's order, as its kind names them;
# remembered per kind, dimensions and categories.
kind_columns <- function(kind, dims, categories) {
  key <- paste(kind, dims, categories)
  known <- kind_cache[[key]]
  if (!is.null(known)) return(known)
  names <- .Call("Quenmire_kind_info", kind, as.integer(dims), as.integer(categories),
                 PACKAGE = "Quenmire")$names
  assign(key, names, envir = kind_cache)
  names
}
kind_cache <- new.env(parent = emptyenv())

# Columns of a test's parameter matrix: every item's names, ordered as
# slopes, category slopes, intercepts, thresholds, guessing, upper asymptote.
layout_columns <- function(names) {
  names <- unique(names)
  group <- ifelse(grepl("^a[0-9]+$", names), 1,
           ifelse(grepl("^a[0-9]+\\.", names), 2,
           ifelse(names == "d", 3, ifelse(grepl("^d[0-9]", names), 4,
           ifelse(grepl("^t", names), 5, ifelse(names == "g", 6, 7))))))
  number <- function(pattern) suppressWarnings(as.numeric(sub(pattern, "\\1", names)))
  first <- ifelse(group == 2, number("^a[0-9]+\\.([0-9]+)$"), number("^[a-z]([0-9]+).*$"))
  second <- ifelse(group == 2, number("^a([0-9]+)\\..*$"), 0)
  first[is.na(first)] <- 0
  names[order(group, first, second)]
}

# The layout of a test: per item its kind and the columns of the parameter
# matrix that hold its vector, in the core's order.
item_layout <- function(kinds, dims, categories) {
  per_item <- lapply(seq_along(kinds), function(i) kind_columns(kinds[i], dims, categories[i]))
  columns <- layout_columns(unlist(per_item))
  list(kinds = kinds, columns = columns, map = lapply(per_item, match, columns))
}

# Parameter matrices between the layout of coef() and the core's (each
# item's vector from column 1, NA padded).
to_core_layout <- function(m, layout) {
  width <- max(lengths(layout$map))
  out <- matrix(if (is.logical(m)) FALSE else if (is.integer(m)) 0L else NA_real_, nrow(m), width)
  at <- layout_cells(layout, nrow(m))
  out[at$core] <- m[at$table]
  out
}
from_core_layout <- function(p, layout, fill = NA) {
  out <- matrix(fill, nrow(p), length(layout$columns))
  storage.mode(out) <- storage.mode(p)
  if (is.logical(p)) out[] <- FALSE
  at <- layout_cells(layout, nrow(p))
  out[at$table] <- p[at$core]
  out
}

# The cells of every item's vector in the core's layout (row, entry) and
# in the layout of coef() (row, column), for the first `rows` items.
layout_cells <- function(layout, rows) {
  map <- layout$map[seq_len(rows)]
  n <- lengths(map)
  item <- rep.int(seq_len(rows), n)
  list(core = cbind(item, sequence(n)), table = cbind(item, unlist(map, use.names = FALSE)))
}

# Category probabilities of one item at the points theta (n x d) for its
# vector z in the core's order (probability entries as probabilities),
# computed by the core's kind; with `direction` (one value per dimension)
# the derivative along that direction as attribute "derivative".
kind_probabilities <- function(kind, theta, z, categories, direction = NULL) {
  kinds_probabilities(kind, categories, matrix(z, 1L), theta, direction)[[1]]
}

# The same for several items at once: `parameters` one row per item in the
# core's order, NA padded. Returns one matrix per item, points x categories.
kinds_probabilities <- function(kinds, categories, parameters, theta, direction = NULL) {
  theta <- as.matrix(theta)
  storage.mode(theta) <- "double"
  storage.mode(parameters) <- "double"
  .Call("Quenmire_item_probabilities", kinds, as.integer(categories), parameters, theta,
        if (is.null(direction)) numeric(0) else as.double(direction), PACKAGE = "Quenmire")
}
