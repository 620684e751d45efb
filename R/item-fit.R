# item_fit(): S-X2 of Orlando and Thissen per item (summed-score groups,
# Lord-Wingersky recursion over the fit's grid, sparse groups merged), and
# the infit and outfit mean squares from EAP scores.

item_fit <- function(fit, min_expected = 1) {
  check_fit_argument(fit)
  min_expected <- check_non_negative(min_expected, "min_expected")
  cases <- complete_cases(fit, "item_fit")
  scores <- cases$scores
  w <- cases$weights
  items <- colnames(fit$data)
  free <- rowSums(free_parameter_mask(fit))

  probs <- item_probabilities(fit, fit$grid$nodes)
  tables <- lapply(seq_along(items), function(i) {
    t <- sx2_table(probs, i, scores, w, node_weights(fit), min_expected)
    t$df <- sum(t$possible) - nrow(t$possible) - free[[i]]
    t
  })
  names(tables) <- items
  sx2 <- vapply(tables, function(t) sum((t$observed - t$expected)^2 / t$expected, na.rm = TRUE), numeric(1))
  df <- vapply(tables, `[[`, numeric(1), "df")
  p <- ifelse(df >= 1, stats::pchisq(sx2, pmax(df, 1), lower.tail = FALSE), NA_real_)
  sx2[df < 1] <- NA_real_

  theta <- eap_scores(fit, cases$rows)
  m <- plugin_moments(fit, theta, scores)
  square <- (scores - m$expected)^2
  n <- sum(w)
  outfit <- colSums(w * square / m$variance) / n
  infit <- colSums(w * square) / colSums(w * m$variance)
  q_out <- sqrt(pmax(colSums(w * (m$kurtosis / m$variance^2)) / n^2 - 1 / n, 0))
  q_in <- sqrt(pmax(colSums(w * (m$kurtosis - m$variance^2)), 0)) / colSums(w * m$variance)

  out <- data.frame(item = items, S_X2 = unname(sx2), df = as.integer(df), p = unname(p),
                    groups = vapply(tables, function(t) nrow(t$possible), integer(1)),
                    outfit = unname(outfit), z_outfit = unname(wilson_hilferty(outfit, q_out)),
                    infit = unname(infit), z_infit = unname(wilson_hilferty(infit, q_in)),
                    stringsAsFactors = FALSE)
  attr(out, "tables") <- tables
  out
}

check_non_negative <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < 0)
    stop_input("%s must be a number of at least 0", name)
  as.double(x)
}

# Lord-Wingersky recursion: the likelihood of every summed score (columns
# 0 ... max) at every node (rows), for the items whose probabilities are given.
summed_score_likelihood <- function(probs, nodes) {
  l <- matrix(1, nodes, 1)
  for (p in probs) {
    k <- ncol(p)
    grown <- matrix(0, nodes, ncol(l) + k - 1L)
    for (c in seq_len(k)) {
      at <- c - 1L + seq_len(ncol(l))
      grown[, at] <- grown[, at] + l * p[, c]
    }
    l <- grown
  }
  l
}

# Observed and expected counts of item i's categories (columns) per summed
# score group (rows) after merging sparse groups. The summed score includes
# the item; the expected proportion of category k at total score s is
# sum_g w_g P_ik(g) L_rest(s - k | g) / sum_g w_g L(s | g), with L_rest the
# summed-score likelihood of the other items. Scores at which the item's
# response is determined (one possible category) are left out. Cells of a
# category that cannot occur at a score are NA and count neither in the
# statistic nor in the df.
sx2_table <- function(probs, i, scores, w, density, min_expected) {
  p <- probs[[i]]
  k <- ncol(p)
  rest <- summed_score_likelihood(probs[-i], nrow(p))
  top <- ncol(rest) + k - 2L              # highest total score
  joint <- matrix(0, top + 1L, k)
  possible <- matrix(FALSE, top + 1L, k)
  for (c in seq_len(k)) {
    at <- c - 1L + seq_len(ncol(rest))
    joint[at, c] <- colSums(density * p[, c] * rest)
    possible[at, c] <- TRUE
  }
  total <- rowSums(scores)
  observed <- matrix(0, top + 1L, k)
  cell <- cbind(total + 1L, scores[, i] + 1L)
  observed <- matrix(tabulate_weighted(cell, w, dim(observed)), top + 1L, k)
  size <- rowSums(observed)
  expected <- size * joint / rowSums(joint)

  keep <- rowSums(possible) >= 2L
  merged <- merge_sparse_groups(observed[keep, , drop = FALSE], expected[keep, , drop = FALSE],
                                possible[keep, , drop = FALSE], which(keep) - 1L, min_expected)
  merged$observed[!merged$possible] <- NA
  merged$expected[!merged$possible] <- NA
  merged
}

tabulate_weighted <- function(cell, w, dims) {
  index <- (cell[, 2] - 1L) * dims[1] + cell[, 1]
  out <- numeric(prod(dims))
  sums <- rowsum(w, index, reorder = FALSE)
  out[as.integer(rownames(sums))] <- sums[, 1]
  out
}

# Merges adjacent summed-score groups until every possible cell has an
# expected count of at least min_expected: first the lowest group into the
# next while it falls short, then the highest into the one below, then any
# group left short in between into the neighbour with fewer examinees (the
# lower on a tie). `scores` labels the groups with their summed scores.
merge_sparse_groups <- function(observed, expected, possible, scores, min_expected) {
  groups <- as.list(scores)
  short <- function(r) any(expected[r, possible[r, ]] < min_expected)
  join <- function(from, into) {
    observed[into, ] <<- observed[into, ] + observed[from, ]
    expected[into, ] <<- expected[into, ] + expected[from, ]
    possible[into, ] <<- possible[into, ] | possible[from, ]
    groups[[into]] <<- sort(c(groups[[into]], groups[[from]]))
    observed <<- observed[-from, , drop = FALSE]
    expected <<- expected[-from, , drop = FALSE]
    possible <<- possible[-from, , drop = FALSE]
    groups[[from]] <<- NULL
  }
  while (nrow(observed) > 1L && short(1L)) join(1L, 2L)
  while (nrow(observed) > 1L && short(nrow(observed))) join(nrow(observed), nrow(observed) - 1L)
  repeat {
    n <- nrow(observed)
    if (n < 2L) break
    bad <- Filter(short, seq_len(n))
    if (!length(bad)) break
    r <- bad[1]
    into <- if (r == 1L) 2L else if (r == n) n - 1L
            else if (sum(observed[r + 1L, ]) < sum(observed[r - 1L, ])) r + 1L else r - 1L
    join(r, into)
  }
  list(observed = observed, expected = expected, possible = possible,
       scores = vapply(groups, function(g) if (length(g) == 1L) format(g) else paste(range(g), collapse = "-"),
                      character(1)))
}
