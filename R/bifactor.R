# Bifactor and two-tier models by dimension reduction. A loading pattern
# whose traits split into one or two general traits, which every item loads
# on, and specific traits, each item on one at most, is integrated as the
# general traits' product grid times one one-dimensional integral per
# specific trait (src/engine/bifactor.h): the work grows with the number of
# specific traits, not exponentially. The specific traits are uncorrelated
# with each other and with the general ones; two general traits have their
# correlation estimated.
#
# The reduced grid is a grid like any other for the core: node g * Q + t has
# general node g on the general traits and specific point t on every
# specific one, and the attribute "bifactor" of its node matrix tells the
# core how to integrate over it. Every routine that gets the fit's grid
# (the fit, scores, standard errors) therefore integrates the same way.

bifactor_structures <- c("auto", "bifactor", "testlet", "product")

# Points of the default grids: the general traits' product grid (one or two
# traits) and each specific trait's.
bifactor_general_points <- c(61L, 31L)
bifactor_specific_points <- 21L

# The general and specific traits of a loading pattern (items x traits,
# logical), or NULL when it has none: the fewest general traits (one or two)
# that every item loads on, with every item on at most one of the others;
# among several choices, the traits with the most loadings.
bifactor_layout <- function(pattern) {
  d <- ncol(pattern)
  for (n in 1:2) {
    if (d - n < 1L) break
    best <- NULL
    for (general in utils::combn(d, n, simplify = FALSE)) {
      specific <- setdiff(seq_len(d), general)
      on_general <- rowSums(pattern[, general, drop = FALSE]) > 0
      on_specific <- rowSums(pattern[, specific, drop = FALSE])
      if (!all(on_general) || any(on_specific > 1)) next
      loads <- sum(pattern[, general])
      if (is.null(best) || loads > best$loads)
        best <- list(general = general, specific = specific, loads = loads)
    }
    if (!is.null(best)) {
      specific_pattern <- pattern[, best$specific, drop = FALSE]
      item_specific <- ifelse(rowSums(specific_pattern) > 0, max.col(specific_pattern, ties.method = "first") - 1L, -1L)
      dimension_specific <- rep(-1L, d)
      dimension_specific[best$specific] <- seq_along(best$specific) - 1L
      return(list(general = best$general, specific = best$specific,
                  item_specific = as.integer(item_specific),
                  dimension_specific = as.integer(dimension_specific)))
    }
  }
  NULL
}

# Why a loading pattern is not a bifactor pattern, for the error of
# structure = "bifactor".
bifactor_refusal <- function(pattern) {
  traits <- colnames(pattern)
  if (ncol(pattern) < 2L)
    return("a bifactor model needs a general trait and at least one specific trait")
  # The trait with the most items as the general one: the first item off it,
  # or the first item on two of the others.
  general <- which.max(colSums(pattern))
  off <- which(!pattern[, general])
  if (length(off))
    return(sprintf("with '%s' (the trait with the most items) as the general trait, item '%s' does not load on it, and no one or two traits are loaded by every item with each item on one other trait at most",
                   traits[general], rownames(pattern)[off[1]]))
  others <- pattern[, -general, drop = FALSE]
  two <- which(rowSums(others) > 1)[1]
  sprintf("with '%s' as the general trait, item '%s' loads on %s, and no one or two general traits leave each item on one other trait at most",
          traits[general], rownames(pattern)[two],
          paste0("'", colnames(others)[others[two, ]], "'", collapse = " and "))
}

# The bifactor set-up of a fit, or NULL for the product grid: `structure`
# (checked) says whether the loading pattern is to be integrated by the
# reduction ("bifactor", or "testlet" for the testlet model), on the
# product grid ("product"), or by the reduction when the pattern is one
# with at least three traits and no grid of a single product was given
# ("auto"). `grid` is the user's grid (NULL: none given). Refuses what the
# reduction does not cover.
bifactor_setup <- function(structure, latent_structure, grid, dims, model, density) {
  pattern <- latent_structure$pattern
  if (structure == "product") return(NULL)
  asked <- sprintf("structure = \"%s\"", structure)
  parts <- is.list(grid) && !is.null(names(grid)) && any(c("general", "specific") %in% names(grid))
  if (is.null(pattern)) {
    if (structure != "auto")
      stop_input("%s needs a loading pattern: give loadings, for example loadings = list(G = 1:12, S1 = 1:6, S2 = 7:12)",
                 asked)
    return(NULL)
  }
  layout <- bifactor_layout(pattern)
  if (structure == "auto" && (is.null(layout) || dims < 3L || (!is.null(grid) && !parts))) return(NULL)
  if (is.null(layout))
    stop_input("%s: loadings do not form a bifactor pattern; %s", asked, bifactor_refusal(pattern))
  if (!is.null(grid) && !parts)
    stop_input("with %s give grid as list(general = , specific = ), for example list(general = quadrature_grid(%d, points = 41), specific = quadrature_grid(1, points = 21)), or leave it out",
               asked, length(layout$general))
  if (!is.null(density))
    stop_input("the bifactor reduction takes normal traits; leave density = \"normal\"")
  if (any(model %in% c("Rasch", "common-slope")))
    stop_input("the bifactor reduction holds every trait's variance at 1, which model = \"%s\" estimates; use model = \"1PL\" or \"2PL\"",
               model[model %in% c("Rasch", "common-slope")][1])
  if (structure == "testlet") {
    if (length(layout$general) > 1L)
      stop_input("structure = \"testlet\" takes one general trait, but loadings have two ('%s' and '%s'); use structure = \"bifactor\" for the two-tier model",
                 colnames(pattern)[layout$general[1]], colnames(pattern)[layout$general[2]])
    layout$testlet <- TRUE
  }
  list(layout = layout, grid = bifactor_grid(layout, grid, dims))
}

# The latent distribution of a bifactor fit for the core, in the layout of
# latent_description() (NULL: every trait N(0, 1) in one group). The
# specific traits keep mean 0 and stay uncorrelated with every other
# trait. In the groups after the reference group, where some item is held
# equal across groups, the general traits' means and SDs are free, and the
# SD of every specific trait that an item held equal loads on (the others
# have nothing that sets their scale against the reference group's). The
# testlet model frees every specific trait's SD in every group, and two
# general traits (two-tier) have their correlation free in every group.
bifactor_latent <- function(latent, structure, dims) {
  layout <- structure$bifactor
  testlet <- isTRUE(layout$testlet)
  general <- layout$general
  if (is.null(latent) && !testlet && length(general) < 2L) return(NULL)
  group <- structure$group
  count <- if (is.null(group)) 1L else nlevels(group)
  free <- matrix(FALSE, count, latent_length(dims))
  specific <- layout$specific
  invariant <- structure$invariant
  if (count > 1L && length(invariant)) {
    free[-1, c(general, dims + general)] <- TRUE
    anchored <- specific[sort(unique(layout$item_specific[invariant][layout$item_specific[invariant] >= 0L])) + 1L]
    free[-1, dims + anchored] <- TRUE
  }
  if (testlet) free[, dims + specific] <- TRUE
  # The entry of the pair (b, a), b > a, in the rows below the diagonal.
  if (length(general) == 2L)
    free[, 2L * dims + (general[2] - 1L) * (general[2] - 2L) %/% 2L + general[1]] <- TRUE
  list(start = matrix(0, count, latent_length(dims)), free = free,
       groups = if (!is.null(group)) as.integer(group) - 1L)
}

# The reduced grid of a fit whose items were split across groups (`item`,
# the original item of every column): the columns of an item keep its
# specific trait.
bifactor_split_grid <- function(grid, item) {
  reduction <- attr(grid$nodes, "bifactor")
  if (is.null(reduction)) return(grid)
  reduction$item_specific <- reduction$item_specific[item]
  attr(grid$nodes, "bifactor") <- reduction
  grid
}

# The testlet model's tie: every item on a specific trait has one slope,
# on the general trait and on its specific trait, so that the specific
# trait's SD is the spread of the testlet effect (the parameterisation of
# Bradlow, Wainer and Wang). `shared`, `held` (start and free mask) in the
# layout of coef(); `pattern` the loading pattern of its rows. Returns the
# shared ids and the start with each pair equal.
testlet_ties <- function(shared, held, pattern, layout) {
  general <- slope_names(ncol(pattern))[layout$general]
  next_id <- max(shared, 0L) + 1L
  for (i in seq_len(nrow(pattern))) {
    on <- setdiff(which(pattern[i, ]), layout$general)
    if (!length(on)) next
    pair <- c(general, slope_names(ncol(pattern))[on])
    if (!all(pair %in% colnames(held$free)))
      stop_input("structure = \"testlet\" ties each item's slope on the general trait to its slope on its specific trait, but item '%s' has slopes per category; use structure = \"bifactor\" for it",
                 rownames(pattern)[i])
    free <- held$free[i, pair]
    if (!any(free)) next
    if (!all(free))
      stop_input("structure = \"testlet\" ties the slopes %s of item '%s', but fixed holds one of them only; fix both or neither",
                 paste(pair, collapse = " and "), rownames(pattern)[i])
    shared[i, pair] <- next_id
    next_id <- next_id + 1L
    held$start[i, pair[2]] <- held$start[i, pair[1]]
  }
  list(shared = shared, held = held)
}

# The reduced grid of a bifactor layout from grid = list(general = ,
# specific = ) (either may be left out: the default grids).
bifactor_grid <- function(layout, grid, dims) {
  n_general <- length(layout$general)
  general <- if (!is.null(grid$general)) check_part_grid(grid$general, n_general, "grid$general")
             else quadrature_grid(n_general, points = bifactor_general_points[n_general])
  specific <- if (!is.null(grid$specific)) check_part_grid(grid$specific, 1L, "grid$specific")
              else quadrature_grid(1L, points = bifactor_specific_points)
  unknown <- setdiff(names(grid), c("general", "specific"))
  if (length(unknown))
    stop_input("grid for a bifactor model has the parts general and specific, not %s",
               paste(unknown, collapse = ", "))
  gg <- nrow(general$nodes)
  q <- nrow(specific$nodes)
  g_index <- rep(seq_len(gg), each = q)
  t_index <- rep(seq_len(q), times = gg)
  nodes <- matrix(0, gg * q, dims)
  nodes[, layout$general] <- general$nodes[g_index, , drop = FALSE]
  nodes[, layout$specific] <- specific$nodes[t_index, 1]
  attr(nodes, "bifactor") <- list(general_weights = as.double(general$weights),
                                  specific_weights = as.double(specific$weights),
                                  item_specific = layout$item_specific,
                                  dimension_specific = layout$dimension_specific,
                                  testlet = isTRUE(layout$testlet))
  list(nodes = nodes, weights = general$weights[g_index] * specific$weights[t_index])
}

check_part_grid <- function(grid, dims, name) {
  if (!is.list(grid) || !all(c("nodes", "weights") %in% names(grid)) || !is.matrix(grid$nodes) ||
      ncol(grid$nodes) != dims)
    stop_input("%s must be a grid of %d dimension(s), as quadrature_grid(%d) gives", name, dims, dims)
  grid <- tryCatch(check_grid(grid, dims), error = function(e)
    stop_input("%s: %s", name, conditionMessage(e)))
  if (any(grid$weights <= 0))
    stop_input("%s must have positive weights at every node", name)
  grid
}

# Whether a fit was integrated by the bifactor reduction.
is_bifactor <- function(fit) !is.null(attr(fit$grid$nodes, "bifactor"))

# The routines that integrate over the fit's grid in R read it as a product
# grid, which the reduced grid is not: they refuse a bifactor fit.
refuse_bifactor <- function(fit, name = "fit") {
  if (is_bifactor(fit))
    stop_input("%s is a bifactor fit (integrated by dimension reduction), which this function does not take yet; coef(), logLik(), vcov(), irt_scores() and model_fit() do",
               name)
}

# The grid of a fit in words, for its header.
grid_description <- function(fit) {
  reduction <- attr(fit$grid$nodes, "bifactor")
  if (is.null(reduction)) return(sprintf("%d quadrature nodes", nrow(fit$grid$nodes)))
  sprintf("%s reduction: %d general node(s) x %d points per specific trait (%d specific traits)",
          if (isTRUE(reduction$testlet)) "testlet" else "bifactor",
          length(reduction$general_weights), length(reduction$specific_weights), max(reduction$dimension_specific) + 1L)
}

# The message that a loading pattern was taken as a bifactor pattern.
bifactor_message <- function(layout, traits) {
  message(sprintf("loadings form a bifactor pattern: general trait%s %s, specific traits %s, uncorrelated%s; fitted by dimension reduction (structure = \"product\" integrates over the full grid instead)",
                  if (length(layout$general) > 1L) "s" else "",
                  paste0("'", traits[layout$general], "'", collapse = " and "),
                  paste0("'", traits[layout$specific], "'", collapse = ", "),
                  if (length(layout$general) > 1L) " (the general traits correlated)" else ""))
}
