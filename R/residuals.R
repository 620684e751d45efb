# fitted() and residuals() of a quenmire_fit: expected item scores at the
# EAP estimates and the raw residuals; residuals(type = "LD") gives the LD
# chi-square of Chen and Thissen for every item pair.

fitted.quenmire_fit <- function(object, per = c("examinee", "pattern"), ...) {
  refuse_unused(..., call = "fitted() of a fit", pointers = fitted_pointers)
  per <- match.arg(per)
  expected_codes(object, per)$expected
}

residuals.quenmire_fit <- function(object, type = c("raw", "LD"), per = c("examinee", "pattern"), ...) {
  refuse_unused(..., call = "residuals() of a fit", pointers = fitted_pointers)
  type <- match.arg(type)
  per <- match.arg(per)
  if (type == "LD") return(ld_statistics(object))
  e <- expected_codes(object, per)
  out <- e$observed - e$expected
  attributes(out) <- attributes(e$expected)
  out
}

fitted_pointers <- c(
  Theta = "fitted() and residuals() use the EAP estimates; predict(fit, newdata = theta, type = \"expected\") gives the expected scores at other traits",
  theta = "fitted() and residuals() use the EAP estimates; predict(fit, newdata = theta, type = \"expected\") gives the expected scores at other traits",
  df.p = "residuals(type = \"LD\") gives the df and p-value of every pair",
  tables = "residuals(type = \"LD\") gives the statistics of every pair")

# Expected item scores at the EAP estimates, in the codes of the data (for
# graded items the category codes, from 0 or 1 as in the data), with the
# observed codes beside them.
expected_codes <- function(fit, per) {
  check_fit_argument(fit, "object")
  refuse_long_fit(fit, "fitted() or residuals()")
  offset <- if (fit$type == "dichotomous") 0 else 1 - fit$code_shift
  items <- colnames(fit$data)
  if (per == "pattern") {
    table <- irt_scores(fit, method = "EAP", per = "pattern", format = "matrix")
    theta <- table[, -seq_len(ncol(fit$data) + 1L), drop = FALSE]
    observed <- table[, items, drop = FALSE]
    expected <- plugin_moments(fit, theta, response_scores(fit, observed))$expected + offset
    attr(expected, "patterns") <- table
    return(list(expected = expected, observed = observed))
  }
  cases <- complete_cases(fit, "fitted")
  theta <- eap_scores(fit, cases$rows)
  expected <- plugin_moments(fit, theta, cases$scores)$expected + offset
  list(expected = original_rows(fit, expected, cases$rows),
       observed = original_rows(fit, cases$scores + offset, cases$rows))
}

# LD chi-square for every item pair: the Pearson statistic of the pair's
# table of observed against expected counts, N sum_g w_g P_ik(g) P_jl(g),
# with df = (K_i - 1)(K_j - 1), standardised as (X2 - df) / sqrt(2 df). The
# direction is the observed minus the model-implied correlation of the two
# item scores: positive when the pair is more alike than the model says.
ld_statistics <- function(fit) {
  check_fit_argument(fit, "object")
  cases <- complete_cases(fit, "residuals(type = \"LD\")")
  y <- cases$scores
  w <- cases$weights
  n <- sum(w)
  density <- node_weights(fit)
  probs <- item_probabilities(fit, fit$grid$nodes)
  moments <- score_moments(probs)
  pairs <- item_pairs(ncol(y))
  cross <- crossprod(y * w, y) / n
  mu <- moments$mean
  residual_cor <- score_correlations(list(means = colSums(w * y) / n, second = diag(cross), cross = cross)) -
    score_correlations(list(means = colSums(density * mu), second = colSums(density * moments$second),
                            cross = crossprod(mu * density, mu)))
  x2 <- vapply(seq_len(nrow(pairs)), function(r) {
    i <- pairs[r, 1]
    j <- pairs[r, 2]
    expected <- n * crossprod(probs[[i]] * density, probs[[j]])
    observed <- tabulate_weighted(cbind(y[, i] + 1L, y[, j] + 1L), w, dim(expected))
    sum((observed - expected)^2 / expected)
  }, numeric(1))
  df <- (fit$categories[pairs[, 1]] - 1L) * (fit$categories[pairs[, 2]] - 1L)
  items <- colnames(fit$data)
  data.frame(item1 = items[pairs[, 1]], item2 = items[pairs[, 2]], X2 = x2, df = df,
             p = stats::pchisq(x2, df, lower.tail = FALSE), z = (x2 - df) / sqrt(2 * df),
             cor_residual = residual_cor[pairs], stringsAsFactors = FALSE)
}
