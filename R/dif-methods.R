# DIF beyond the likelihood ratio: the Mantel-Haenszel test of dichotomous
# items with its ETS classification (optionally with the matching score
# purified of flagged items), and the differential test function of a
# multiple-group fit with its standard errors.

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
# distribution (or equally over the points `theta`) (signed), and its
# absolute value so averaged (unsigned). Items held equal across groups
# add nothing; the fit's free items carry the DIF. Standard errors by the
# delta method (central differences of the DTF in the estimated
# parameters, on the scale of vcov(fit)) or from `draws` imputations of
# the parameters from their estimated sampling distribution.
irt_dtf <- function(fit, theta = NULL, se = c("delta", "imputation", "none"), draws = 1000, level = 0.95) {
  if (!inherits(fit, "quenmire_fit") || is.null(fit$group_info))
    stop_input("fit must be a multiple-group fit of irt_fit(group = ...)")
  if (fit$dims != 1L) stop_input("irt_dtf() is for fits in one dimension")
  refuse_long_fit(fit, "irt_dtf()")
  se <- match_name(se, c("delta", "imputation", "none"), "se")
  if (!is.null(theta) && (!is.numeric(theta) || !length(theta) || anyNA(theta) || any(!is.finite(theta))))
    stop_input("theta must be NULL or a vector of finite trait values")
  draws <- check_count(draws, "draws")
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop_input("level must be one number between 0 and 1")
  levels <- fit$group_info$levels
  estimate <- dtf_values(fit, theta)
  out <- data.frame(focal = levels[-1], signed = estimate$signed, signed_se = NA_real_,
                    signed_lower = NA_real_, signed_upper = NA_real_, signed_p = NA_real_,
                    unsigned = estimate$unsigned, unsigned_se = NA_real_, unsigned_lower = NA_real_,
                    unsigned_upper = NA_real_, largest = estimate$largest, stringsAsFactors = FALSE)
  if (se != "none") {
    covariance <- dtf_covariance(fit)
    z <- stats::qnorm(1 - (1 - level) / 2)
    values <- covariance$values
    at <- function(v) { e <- dtf_values(dtf_moved(fit, covariance, v), theta); c(e$signed, e$unsigned) }
    k <- length(levels) - 1L
    if (se == "delta") {
      gradient <- vapply(seq_along(values), function(r) {
        h <- 1e-5 * max(1, abs(values[r]))
        up <- values
        down <- values
        up[r] <- up[r] + h
        down[r] <- down[r] - h
        (at(up) - at(down)) / (2 * h)
      }, numeric(2L * k))
      spread <- sqrt(pmax(rowSums((matrix(gradient, 2L * k) %*% covariance$vcov) * matrix(gradient, 2L * k)), 0))
      lower <- c(out$signed, out$unsigned) - z * spread
      upper <- c(out$signed, out$unsigned) + z * spread
    } else {
      decomposition <- eigen(covariance$vcov, symmetric = TRUE)
      root <- decomposition$vectors %*% diag(sqrt(pmax(decomposition$values, 0)), length(values))
      sample <- vapply(seq_len(draws), function(r) at(values + drop(root %*% stats::rnorm(length(values)))),
                       numeric(2L * k))
      sample <- matrix(sample, 2L * k)
      spread <- apply(sample, 1, stats::sd)
      lower <- apply(sample, 1, stats::quantile, probs = (1 - level) / 2, names = FALSE)
      upper <- apply(sample, 1, stats::quantile, probs = 1 - (1 - level) / 2, names = FALSE)
    }
    signed <- seq_len(k)
    out$signed_se <- spread[signed]
    out$signed_lower <- lower[signed]
    out$signed_upper <- upper[signed]
    out$signed_p <- 2 * stats::pnorm(-abs(out$signed / out$signed_se))
    out$unsigned_se <- spread[k + signed]
    out$unsigned_lower <- lower[k + signed]
    out$unsigned_upper <- upper[k + signed]
  }
  structure(out, reference = levels[1], theta = theta, se = se, draws = if (se == "imputation") draws,
            level = level, class = c("quenmire_dtf", "data.frame"))
}

# Signed and unsigned DTF and the largest difference, per focal group.
dtf_values <- function(fit, theta) {
  nodes <- if (is.null(theta)) fit$grid$nodes else matrix(as.double(theta), ncol = 1)
  curve <- function(k) rowSums(score_moments(item_probabilities(fit, nodes, group_columns(fit, k)))$mean)
  reference <- curve(1L)
  rows <- lapply(seq_along(fit$group_info$levels)[-1], function(k) {
    w <- if (is.null(theta)) {
      w <- group_weights(fit, k)
      w / sum(w)
    } else rep(1 / length(theta), length(theta))
    difference <- curve(k) - reference
    c(signed = sum(w * difference), unsigned = sum(w * abs(difference)),
      largest = max(abs(difference[w > 1e-6 * max(w)])))
  })
  as.data.frame(do.call(rbind, rows))
}

# The estimates the DTF depends on, on the scale of vcov(fit), with their
# covariance (that of the fit, computed now for a fit of se = FALSE) and
# where each sits in the fit: the item parameters (a parameter shared by
# cells is one) and the latent means and SDs.
dtf_covariance <- function(fit) {
  se <- fit_se(fit)
  items <- length(se$item)
  latent <- NULL
  if (!is.null(se$latent)) {
    if (!all(se$latent$kinds %in% c("mean", "sd")))
      stop_input("irt_dtf() takes standard errors of the latent means and SDs; fit has other latent parameters (%s)",
                 paste(names(se$latent$values)[!se$latent$kinds %in% c("mean", "sd")], collapse = ", "))
    latent <- latent_reported(fit, fit$latent$parameters)
    latent$cells <- latent$cells[match(names(se$latent$values), names(latent$values)), , drop = FALSE]
  }
  cells <- cbind(se$members$item, se$members$column)
  values <- numeric(nrow(se$vcov))
  values[se$members$group] <- fit$core$zetas[cells]
  if (!is.null(latent)) values[items + seq_along(latent$values)] <- se$latent$values
  list(vcov = se$vcov, values = values, cells = cells, members = se$members$group, items = items,
       latent = latent)
}

# The fit with its estimates replaced by v (in the order of dtf_covariance()).
dtf_moved <- function(fit, covariance, v) {
  fit$core$zetas[covariance$cells] <- v[covariance$members]
  lat <- covariance$latent
  if (!is.null(lat)) {
    for (r in seq_along(lat$kinds)) {
      k <- lat$cells[r, 1]
      value <- v[covariance$items + r]
      if (lat$kinds[r] == "mean") fit$latent$means[k, 1] <- value
      else fit$latent$covariances[[k]][1, 1] <- value^2
    }
  }
  fit
}

print.quenmire_dtf <- function(x, digits = 4, ...) {
  refuse_unused(..., call = "print() of the differential test function")
  over <- if (is.null(attr(x, "theta"))) "the focal trait distribution"
          else sprintf("%d equally weighted trait values from %s to %s", length(attr(x, "theta")),
                       format(min(attr(x, "theta"))), format(max(attr(x, "theta"))))
  notes <- c(sprintf("Differential test function against the reference group '%s': focal minus reference expected summed score, averaged over %s (signed, unsigned), and its largest size where the average has weight",
                     attr(x, "reference"), over),
             switch(attr(x, "se"),
                    delta = sprintf("Standard errors by the delta method; %g%% Wald intervals; signed_p is the p-value of no signed DTF", 100 * attr(x, "level")),
                    imputation = sprintf("Standard errors and %g%% percentile intervals from %d imputations of the estimates; signed_p is the p-value of no signed DTF",
                                         100 * attr(x, "level"), attr(x, "draws")),
                    none = character(0)))
  cat(strwrap(notes, width = getOption("width"), exdent = 2), sep = "\n")
  table <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  if (attr(x, "se") == "none") table <- table[c("focal", "signed", "unsigned", "largest")]
  numeric <- vapply(table, is.numeric, logical(1))
  table[numeric] <- lapply(table[numeric], signif, digits)
  print(table, row.names = FALSE)
  invisible(x)
}
