# DIF beyond the likelihood ratio: the Mantel-Haenszel test of dichotomous
# items with its ETS classification (optionally with the matching score
# purified of flagged items), and the differential test function of a
# multiple-group fit.

# Mantel-Haenszel DIF of the dichotomous items of a multiple-group fit:
# each focal group against the reference group (the first), examinees
# matched on their summed score over the matching items and the studied
# item. With purify, items classed B or C leave the matching score and the
# tests are repeated until the flagged set no longer changes.
dif_mantel_haenszel <- function(fit, items = NULL, purify = FALSE) {
  info <- fit$group_info
  if (!all(fit$categories == 2L))
    stop_input("method = \"MH\" is for dichotomous items; the fit has items with more than two categories")
  names <- info$items
  tested <- if (is.null(items)) seq_along(names) else check_invariance(items, names)
  y <- response_scores(fit, fit$data)
  complete <- rowSums(is.na(y)) == 0L
  if (!any(complete)) stop_input("fit has no row without missing responses, so method = \"MH\" cannot match examinees")
  if (!all(complete))
    message(sprintf("Mantel-Haenszel DIF: %d rows with missing responses left out of the matching", sum(!complete)))
  w <- if (is.null(fit$weights)) rep(1, nrow(y)) else fit$weights
  group <- info$codes
  run <- function(matching) {
    rows <- lapply(tested, function(j) {
      score <- rowSums(y[, union(matching, j), drop = FALSE])
      do.call(rbind, lapply(seq_along(info$levels)[-1], function(k) {
        keep <- complete & group %in% c(0L, k - 1L)
        out <- mantel_haenszel(y[keep, j], group[keep] != 0L, score[keep], w[keep])
        data.frame(item = names[j], focal = info$levels[k], out, stringsAsFactors = FALSE)
      }))
    })
    do.call(rbind, rows)
  }
  matching <- seq_along(names)
  table <- run(matching)
  rounds <- 1L
  if (purify) {
    repeat {
      flagged <- unique(match(table$item[table$class != "A"], names))
      next_matching <- setdiff(seq_along(names), flagged)
      if (setequal(next_matching, matching) || rounds >= 10L || length(next_matching) < 2L) break
      matching <- next_matching
      table <- run(matching)
      rounds <- rounds + 1L
    }
  }
  rownames(table) <- NULL
  structure(table, groups = info$levels, purified = purify, rounds = rounds,
            anchors = names[matching], class = c("quenmire_mh_dif", "data.frame"))
}

# One item's Mantel-Haenszel statistics: correct (0/1), focal (logical),
# the matching score and case weights. The common odds ratio (reference
# over focal), its ETS delta -2.35 log(alpha) with the Robins-Breslow-
# Greenland standard error, the continuity-corrected chi-square on 1 df and
# the ETS class: A where |delta| < 1 or p >= 0.05, C where |delta| >= 1.5
# and |delta| exceeds 1 significantly (one-sided, 0.05), B otherwise.
mantel_haenszel <- function(correct, focal, score, w) {
  strata <- sort(unique(score))
  cell <- function(f, c) vapply(strata, function(s) sum(w[score == s & focal == f & correct == c]), numeric(1))
  A <- cell(FALSE, 1)
  B <- cell(FALSE, 0)
  C <- cell(TRUE, 1)
  D <- cell(TRUE, 0)
  N <- A + B + C + D
  use <- N > 1 & (A + B) > 0 & (C + D) > 0 & (A + C) > 0 & (B + D) > 0
  A <- A[use]; B <- B[use]; C <- C[use]; D <- D[use]; N <- N[use]
  na <- data.frame(alpha = NA_real_, delta = NA_real_, se_delta = NA_real_, statistic = NA_real_,
                   df = 1L, p = NA_real_, class = NA_character_, stringsAsFactors = FALSE)
  if (!length(N)) return(na)
  R <- A * D / N
  S <- B * C / N
  alpha <- sum(R) / sum(S)
  expected <- (A + B) * (A + C) / N
  variance <- (A + B) * (C + D) * (A + C) * (B + D) / (N^2 * (N - 1))
  statistic <- (abs(sum(A) - sum(expected)) - 0.5)^2 / sum(variance)
  P <- (A + D) / N
  Q <- (B + C) / N
  log_variance <- sum(P * R) / (2 * sum(R)^2) + sum(P * S + Q * R) / (2 * sum(R) * sum(S)) +
    sum(Q * S) / (2 * sum(S)^2)
  delta <- -2.35 * log(alpha)
  se <- 2.35 * sqrt(log_variance)
  p <- stats::pchisq(statistic, 1, lower.tail = FALSE)
  class <- if (!is.finite(delta)) NA_character_
           else if (abs(delta) < 1 || p >= 0.05) "A"
           else if (abs(delta) >= 1.5 && (abs(delta) - 1) / se > stats::qnorm(0.95)) "C"
           else "B"
  data.frame(alpha = alpha, delta = delta, se_delta = se, statistic = statistic, df = 1L, p = p,
             class = class, stringsAsFactors = FALSE)
}

print.quenmire_mh_dif <- function(x, digits = 4, ...) {
  refuse_unused(..., call = "print() of DIF tests")
  cat(sprintf("Mantel-Haenszel DIF, groups: %s (reference first); matched on the summed score%s\n",
              paste(attr(x, "groups"), collapse = ", "),
              if (isTRUE(attr(x, "purified"))) sprintf(" purified in %d round(s) (anchors: %s)", attr(x, "rounds"),
                                                       paste(attr(x, "anchors"), collapse = ", ")) else ""))
  cat("delta = -2.35 log(alpha), negative where the item favours the reference group; ETS classes A (negligible), B, C (large)\n")
  table <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  numeric <- vapply(table, is.numeric, logical(1))
  table[numeric] <- lapply(table[numeric], signif, digits)
  print(table, row.names = FALSE)
  invisible(x)
}

# The differential test function of a multiple-group fit: the difference
# between each focal group's expected summed score and the reference
# group's at the same trait, averaged over the focal group's trait
# distribution (signed), and its absolute value so averaged (unsigned).
# Items held equal across groups add nothing; the fit's free items carry
# the DIF.
irt_dtf <- function(fit) {
  if (!inherits(fit, "quenmire_fit") || is.null(fit$group_info))
    stop_input("fit must be a multiple-group fit of irt_fit(group = ...)")
  if (fit$dims != 1L) stop_input("irt_dtf() is for fits in one dimension")
  views <- group_views(fit, "irt_dtf()")
  nodes <- fit$grid$nodes
  curve <- function(view) rowSums(score_moments(item_probabilities(view, nodes))$mean)
  reference <- curve(views[[1]])
  levels <- fit$group_info$levels
  rows <- lapply(seq_along(views)[-1], function(k) {
    w <- node_weights(views[[k]])
    difference <- curve(views[[k]]) - reference
    data.frame(focal = levels[k], signed = sum(w * difference), unsigned = sum(w * abs(difference)),
               largest = max(abs(difference[w > 1e-6 * max(w)])), stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  structure(out, reference = levels[1], class = c("quenmire_dtf", "data.frame"))
}

print.quenmire_dtf <- function(x, digits = 4, ...) {
  refuse_unused(..., call = "print() of the differential test function")
  cat(sprintf("Differential test function against the reference group '%s': focal minus reference expected summed score,\naveraged over the focal trait distribution (signed, unsigned) and its largest size where that distribution has weight\n",
              attr(x, "reference")))
  table <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  numeric <- vapply(table, is.numeric, logical(1))
  table[numeric] <- lapply(table[numeric], signif, digits)
  print(table, row.names = FALSE)
  invisible(x)
}
