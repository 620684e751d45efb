# Local dependence between item pairs: Yen's Q3 (the correlation of two
# items' residuals at the examinees' EAP traits), its adjusted form (Q3 less
# the mean of all pairs' Q3, which is about -1/(I - 1) under the model), and
# the standardised LD chi-square of residuals(type = "LD"), as item x item
# matrices with a picture.

local_dependence <- function(fit, statistic = c("Q3", "aQ3", "LD")) {
  check_fit_argument(fit, "fit")
  refuse_long_fit(fit, "local_dependence()")
  statistic <- match_name(statistic, c("Q3", "aQ3", "LD"), "statistic")
  items <- colnames(fit$data)
  out <- matrix(NA_real_, length(items), length(items), dimnames = list(items, items))
  if (statistic == "LD") {
    ld <- ld_statistics(fit)
    at <- cbind(match(ld$item1, items), match(ld$item2, items))
    out[at] <- ld$z
    out[at[, 2:1, drop = FALSE]] <- ld$z
    label <- "standardised LD chi-square, (X2 - df) / sqrt(2 df)"
  } else {
    q3 <- q3_matrix(fit)
    out[] <- q3
    if (statistic == "aQ3") out <- out - mean(q3[upper.tri(q3)], na.rm = TRUE)
    label <- if (statistic == "Q3") "Q3, the correlation of the residuals at the EAP traits"
             else "adjusted Q3, Q3 less its mean over the item pairs"
  }
  diag(out) <- NA
  structure(out, class = "quenmire_ld", statistic = statistic, label = label)
}

# Q3 for every item pair: residuals y - E(y | EAP) of all rows, each pair
# correlated over the rows that answered both items.
q3_matrix <- function(fit) {
  rows <- seq_len(nrow(fit$data))
  theta <- eap_scores(fit, rows)
  scores <- response_scores(fit, fit$data)
  residual <- scores - plugin_moments(fit, theta, scores)$expected
  suppressWarnings(stats::cor(residual, use = "pairwise.complete.obs"))
}

print.quenmire_ld <- function(x, digits = 3, ...) {
  refuse_unused(..., call = "print() of local dependence")
  cat(attr(x, "label"), "\n", sep = "")
  m <- unclass(x)
  attr(m, "statistic") <- NULL
  attr(m, "label") <- NULL
  print(round(m, digits), na.print = "")
  invisible(x)
}

# The matrix as a picture: one cell per item pair, coloured from blue
# (below 0) to red (above 0), symmetric around 0.
plot.quenmire_ld <- function(x, main = attr(x, "label"), ...) {
  m <- unclass(x)
  attr(m, "statistic") <- NULL
  attr(m, "label") <- NULL
  items <- rownames(m)
  n <- length(items)
  top <- max(abs(m), na.rm = TRUE)
  if (!is.finite(top) || top == 0) top <- 1
  colours <- grDevices::hcl.colors(21, "Blue-Red 3")
  old <- graphics::par(mar = c(6, 6, 3, 6))
  on.exit(graphics::par(old))
  graphics::image(seq_len(n), seq_len(n), m[, rev(seq_len(n)), drop = FALSE], col = colours,
                  zlim = c(-top, top), axes = FALSE, xlab = "", ylab = "", main = main, ...)
  graphics::axis(1, seq_len(n), items, las = 2, cex.axis = 0.8)
  graphics::axis(2, seq_len(n), rev(items), las = 2, cex.axis = 0.8)
  graphics::box()
  legend_values <- signif(seq(-top, top, length.out = 5), 2)
  graphics::legend("topright", inset = c(-0.2, 0), xpd = TRUE, bty = "n", cex = 0.8,
                   fill = colours[c(1, 6, 11, 16, 21)], legend = legend_values)
  invisible(x)
}
