# Whether the data can identify a model, checked before the core fits it,
# so that the user hears at once, not after the EM has wandered to its
# iteration limit. An exploratory model with more traits than its items
# can carry is refused: its only content is its slopes, and they have no
# solution (as in factor analysis, where such a model is refused too); a
# loading pattern is the way to fit a constrained structure. A model with
# more free parameters than the response patterns have probabilities gets a
# warning: its parameters are not identified, but its fitted pattern
# probabilities and log-likelihood still are, for comparisons of models.

# `free` is the mask of free item parameters (layout of coef()), `shared`
# the ids of parameters shared by items (or NULL), `latent` the latent
# distribution's free parts (latent_description(), or NULL), `item_of` the
# original item of each column (items free across groups have one column
# per group), `categories` per column, `pattern` the confirmatory loading
# pattern (or NULL). Models with priors are not checked: the prior
# identifies what the data leave open.
check_identifiable <- function(free, shared, latent, item_of, categories, dims, pattern, priors) {
  if (!is.null(priors)) return(invisible())
  items <- length(unique(item_of))
  # An exploratory factor model in d traits has I d - d (d - 1) / 2
  # loadings for the I (I - 1) / 2 correlations of I items; it is
  # identified only while (I - d)^2 >= I + d (the bound of Ledermann). With
  # more traits the slopes rest on nothing the responses can fix.
  if (dims > 1L && is.null(pattern) && (items - dims)^2 < items + dims) {
    most <- max(which(vapply(seq_len(dims), function(d) (items - d)^2 >= items + d, logical(1))), 1L)
    stop_input("dims = %d exploratory traits are too many for %d items: an exploratory model in d traits is identified only when (items - d)^2 >= items + d, here (%d - %d)^2 = %d < %d; use dims of at most %d, or give loadings = a confirmatory pattern",
               dims, items, items, dims, (items - dims)^2, items + dims, most)
  }
  # A model cannot have more free parameters than the response patterns
  # have free probabilities: per group of examinees, the number of
  # possible patterns less one.
  count <- sum(free)
  if (!is.null(shared)) {
    ids <- shared[free & shared > 0]
    count <- count - (length(ids) - length(unique(ids)))
  }
  groups <- 1L
  if (!is.null(latent)) {
    count <- count + sum(latent$free)
    groups <- nrow(latent$free)
  }
  cells <- groups * (prod(as.double(categories[!duplicated(item_of)])) - 1)
  if (count > cells)
    warning(sprintf("the model has %d free parameters, but %d items with these categories have %s possible response patterns%s, which determine at most %s probabilities: no data can identify its parameters, so the estimates are arbitrary (the log-likelihood is not); use a model with fewer parameters, or fix some (fixed =)",
                    count, items, format(prod(as.double(categories[!duplicated(item_of)]))),
                    if (groups > 1L) sprintf(" in each of %d groups", groups) else "", format(cells)),
            call. = FALSE, immediate. = TRUE)
  invisible()
}
