# Summed scores: the distribution of the summed score under the model (the
# Lord-Wingersky recursion over the fit's grid), the EAP trait and its SD
# for each summed score, and the expected score curve with its inverse.
# Every probability comes from item_probabilities(), the core's kinds.

summed_scores <- function(fit, group = NULL) {
  check_fit_argument(fit, "fit", groups = TRUE)
  if (fit$dims != 1L)
    stop_input("summed_scores() is for fits in one dimension; this fit has %d", fit$dims)
  views <- group_views(fit, "summed_scores()")
  levels <- fit$group_info$levels
  if (!is.null(group)) {
    if (is.null(levels)) stop_input("group is for fits with groups; this fit has none")
    if (!is.character(group) || length(group) != 1L || !group %in% levels)
      stop_input("group must be one of the fit's groups: %s", paste0("\"", levels, "\"", collapse = ", "))
  }
  chosen <- if (is.null(group)) seq_along(views) else match(group, levels)
  tables <- lapply(chosen, function(k) summed_score_table(views[[k]], levels[k]))
  out <- do.call(rbind, tables)
  rownames(out) <- NULL
  class(out) <- c("quenmire_summed_scores", class(out))
  out
}

# One group's table: per summed score its model probability, the expected
# and observed numbers of examinees with complete responses, and the EAP
# trait and posterior SD of that summed score.
summed_score_table <- function(view, level = NULL) {
  nodes <- view$grid$nodes[, 1]
  density <- node_weights(view)
  likelihood <- summed_score_likelihood(item_probabilities(view, view$grid$nodes), length(nodes))
  joint <- likelihood * density
  probability <- colSums(joint)
  eap <- colSums(joint * nodes) / probability
  sd <- sqrt(pmax(colSums(joint * nodes^2) / probability - eap^2, 0))
  scores <- seq_along(probability) - 1L
  x <- view$data
  complete <- rowSums(is.na(x)) == 0L
  w <- if (is.null(view$weights)) rep(1, nrow(x)) else view$weights
  observed <- if (any(complete)) {
    sums <- rowSums(response_scores(view, x[complete, , drop = FALSE]))
    vapply(scores, function(s) sum(w[complete][sums == s]), numeric(1))
  } else rep(NA_real_, length(scores))
  out <- data.frame(score = scores, probability = probability,
                    expected = probability * sum(w[complete]), observed = observed,
                    eap = eap, sd = sd)
  if (!is.null(level)) out <- cbind(group = level, out, stringsAsFactors = FALSE)
  out
}

print.quenmire_summed_scores <- function(x, digits = 4, ...) {
  refuse_unused(..., call = "print() of summed scores")
  cat("Summed scores: model probability, expected and observed examinees (complete responses), EAP and SD\n")
  print(format(as.data.frame(x), digits = digits), row.names = FALSE)
  invisible(x)
}

# The expected summed score at each trait value (one dimension), of all
# items or of those given by number or name.
expected_score <- function(fit, theta, items = NULL) {
  check_fit_argument(fit, "fit")
  if (fit$dims != 1L)
    stop_input("expected_score() is for fits in one dimension; this fit has %d", fit$dims)
  if (!is.numeric(theta) || !length(theta) || !all(is.finite(theta)))
    stop_input("theta must be finite numbers")
  chosen <- choose_items(fit, items)
  moments <- score_moments(item_probabilities(fit, matrix(as.double(theta), ncol = 1), chosen))
  rowSums(moments$mean)
}

# The trait at which the expected summed score equals each given score:
# the inverse of expected_score(). Scores at or beyond the curve's limits
# (0 and the maximum, or the lower asymptote of guessing items) have no
# finite trait and give NA with a warning.
expected_score_inverse <- function(fit, score, items = NULL, range = c(-10, 10)) {
  check_fit_argument(fit, "fit")
  if (!is.numeric(score) || !length(score) || anyNA(score))
    stop_input("score must be numbers without NA")
  if (!is.numeric(range) || length(range) != 2L || !all(is.finite(range)) || range[1] >= range[2])
    stop_input("range must be two finite numbers, the lower first")
  curve <- function(t) expected_score(fit, t, items)
  ends <- curve(range)
  inside <- score > ends[1] & score < ends[2]
  if (any(!inside))
    warning(sprintf("score(s) %s lie at or beyond the expected score's range (%s, %s) over theta in [%g, %g]; their trait is NA",
                    paste(format(score[!inside]), collapse = ", "), format(ends[1], digits = 4),
                    format(ends[2], digits = 4), range[1], range[2]), call. = FALSE)
  vapply(seq_along(score), function(j) {
    if (!inside[j]) return(NA_real_)
    stats::uniroot(function(t) curve(t) - score[j], range, tol = 1e-10)$root
  }, numeric(1))
}

# Items of a fit by number or name (all when NULL), as numbers.
choose_items <- function(fit, items) {
  names <- colnames(fit$data) %||% rownames(coef(fit))
  if (is.null(items)) return(seq_len(nrow(fit$core$zetas)))
  if (is.character(items)) {
    unknown <- setdiff(items, names)
    if (length(unknown)) stop_input("items names unknown item(s): %s", paste(unknown, collapse = ", "))
    return(match(items, names))
  }
  if (!is.numeric(items) || anyNA(items) || any(items != round(items)) || any(items < 1) ||
      any(items > length(names)))
    stop_input("items must be item numbers in 1 ... %d or item names", length(names))
  as.integer(items)
}
