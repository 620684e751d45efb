# Item fit by fixed trait groups: the examinees ordered by their EAP trait
# and cut into groups of (nearly) equal size; per group and item the
# observed proportion of every category against the model's probability at
# the group's mean trait. Yen's Q1 is the Pearson statistic over 10 groups;
# X2 and G2 are the Pearson and likelihood-ratio statistics over any number
# of groups. The same groups give the empirical item plots.

item_fit_groups <- function(fit, statistic = c("X2", "G2", "Q1"), groups = 10, min_expected = 0) {
  check_fit_argument(fit, "fit")
  statistic <- match_name(statistic, c("X2", "G2", "Q1"), "statistic")
  if (statistic == "Q1") {
    statistic <- "X2"
    groups <- 10
  }
  if (fit$dims != 1L) stop_input("item_fit_groups() is for fits in one dimension")
  groups <- check_count(groups, "groups")
  if (groups < 2L) stop_input("groups must be at least 2")
  min_expected <- check_non_negative(min_expected, "min_expected")
  tables <- trait_group_tables(fit, groups)
  free <- fit$free
  rows <- lapply(seq_along(tables), function(i) {
    t <- tables[[i]]
    expected <- t$n * t$probability
    observed <- t$n * t$proportion
    keep <- expected >= min_expected
    value <- if (statistic == "X2") sum(((observed - expected)^2 / expected)[keep & expected > 0])
             else 2 * sum((observed * log(observed / expected))[keep & observed > 0])
    cells <- sum(rowSums(keep) > 0 & t$n > 0) * (ncol(t$probability) - 1L)
    parameters <- if (is.null(free)) NA_integer_ else sum(free[i, ])
    df <- cells - parameters
    data.frame(item = colnames(fit$data)[i], statistic = value, df = df,
               p = if (is.na(df) || df < 1) NA_real_ else stats::pchisq(value, df, lower.tail = FALSE),
               groups = nrow(t$probability), stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  names(out)[2] <- statistic
  out
}

# Per item: the group sizes (examinees who answered it), their observed
# category proportions and the model's probabilities at the group's mean
# EAP trait. Groups are cut at the quantiles of the EAP traits of all rows.
trait_group_tables <- function(fit, groups) {
  refuse_long_fit(fit, "item fit by trait groups")
  theta <- eap_scores(fit, seq_len(nrow(fit$data)))[, 1]
  order_in <- rank(theta, ties.method = "first")
  group <- ceiling(order_in * groups / length(theta))
  centres <- vapply(seq_len(groups), function(g) mean(theta[group == g]), numeric(1))
  scores <- response_scores(fit, fit$data)
  w <- if (is.null(fit$weights)) rep(1, nrow(scores)) else fit$weights
  probs <- item_probabilities(fit, matrix(centres, ncol = 1))
  lapply(seq_len(ncol(scores)), function(i) {
    k <- fit$categories[i]
    seen <- !is.na(scores[, i])
    counts <- vapply(seq_len(k) - 1L, function(c)
      vapply(seq_len(groups), function(g) sum(w[seen & group == g & scores[, i] == c]), numeric(1)),
      numeric(groups))
    counts <- matrix(counts, groups, k)
    n <- rowSums(counts)
    list(n = n, proportion = counts / pmax(n, 1e-300), probability = probs[[i]], centres = centres)
  })
}

# Observed proportions by trait group against the model curve, with 95 %
# intervals (Wilson), one panel per item; polytomous items show the
# expected item score instead, with its observed mean.
empirical_plot <- function(fit, items = NULL, groups = 10, theta = seq(-4, 4, length.out = 201), ...) {
  check_fit_argument(fit, "fit")
  if (fit$dims != 1L) stop_input("empirical_plot() is for fits in one dimension")
  chosen <- choose_items(fit, items)
  groups <- check_count(groups, "groups")
  tables <- trait_group_tables(fit, groups)
  curves <- item_probabilities(fit, matrix(theta, ncol = 1), chosen)
  names <- colnames(fit$data)
  panels <- length(chosen)
  side <- ceiling(sqrt(panels))
  old <- graphics::par(mfrow = c(ceiling(panels / side), side), mar = c(4, 4, 2.5, 1))
  on.exit(graphics::par(old))
  for (j in seq_along(chosen)) {
    i <- chosen[j]
    t <- tables[[i]]
    k <- ncol(t$probability)
    if (k == 2L) {
      model <- curves[[j]][, 2]
      p <- t$proportion[, 2]
      z <- stats::qnorm(0.975)
      centre <- (p + z^2 / (2 * t$n)) / (1 + z^2 / t$n)
      half <- z * sqrt(p * (1 - p) / t$n + z^2 / (4 * t$n^2)) / (1 + z^2 / t$n)
      low <- centre - half
      high <- centre + half
      ylab <- "P(correct)"
      ylim <- c(0, 1)
    } else {
      values <- seq_len(k) - 1
      model <- drop(curves[[j]] %*% values)
      p <- drop(t$proportion %*% values)
      spread <- sqrt(pmax(drop(t$proportion %*% values^2) - p^2, 0) / pmax(t$n, 1))
      low <- p - 1.96 * spread
      high <- p + 1.96 * spread
      ylab <- "expected score"
      ylim <- c(0, k - 1)
    }
    graphics::plot(theta, model, type = "l", ylim = ylim, xlab = expression(theta), ylab = ylab,
                   main = names[i], ...)
    graphics::arrows(t$centres, low, t$centres, high, angle = 90, code = 3, length = 0.03, col = "grey40")
    graphics::points(t$centres, p, pch = 19)
  }
  invisible(tables[chosen])
}
