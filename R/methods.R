# Methods for quenmire_fit objects: printing, the item table, coefficients,
# the log-likelihood for AIC() and BIC(), and the item parameters as a data
# frame (plots are in plots.R).

print.quenmire_fit <- function(x, digits = 4, ...) {
  cat(fit_header(x), sep = "\n")
  cat("\nCoefficients:\n")
  print(round(shown_coefficients(x), digits), na.print = "")
  invisible(x)
}

# The coefficient columns that belong to the model: the guessing column of
# the 1PL and 2PL (all zeros) is left out.
shown_coefficients <- function(x) {
  coefs <- x$coefficients
  if (x$type == "dichotomous" && x$model %in% c("1PL", "2PL")) coefs <- coefs[, colnames(coefs) != "g", drop = FALSE]
  coefs
}

fit_header <- function(x) {
  models <- unique(x$item_models)
  name <- if (is.null(models)) sprintf("%s %s", x$model, if (x$type == "dichotomous") "dichotomous" else "graded")
          else if (length(models) > 1L) sprintf("Mixed (%s)", paste(models, collapse = ", "))
          else models
  lines <- c(
    sprintf("%s item response model in %d dimension%s%s", name, x$dims,
            if (x$dims > 1) "s" else "", if (x$prior) ", Bayesian calibration (normal priors)" else ""),
    sprintf("%d examinees, %d items, %d quadrature nodes", x$nobs, ncol(x$data), nrow(x$grid$nodes)))
  if (length(x$omitted))
    lines <- c(lines, sprintf("%d row(s) with missing responses left out", length(x$omitted)))
  lines <- c(lines, if (x$prior) {
    sprintf("Log-likelihood %.4f (%d parameters)", x$loglik, x$df)
  } else {
    sprintf("Log-likelihood %.4f   AIC %.4f   BIC %.4f   (%d parameters)", x$loglik, x$aic, x$bic, x$df)
  })
  lines <- c(lines, sprintf("EM iterations: %d%s", x$iterations,
                            if (x$converged) "" else sprintf(" (stopped: %s, before the change fell below tol = %g)", if (is.null(x$core$stop_reason)) "iteration limit" else x$core$stop_reason, x$tol)))
  lines <- c(lines, latent_lines(x))
  if (identical(x$identification, "standard")) {
    k <- x$constrained_items
    if (length(k))
      lines <- c(lines, sprintf("Rotational constraints: %s",
                                paste(sprintf("%s has no slope beyond dimension %d",
                                              colnames(x$data)[k], seq_along(k)), collapse = "; ")))
    if (length(x$fixed_items))
      lines <- c(lines, sprintf("Every parameter fixed: %s",
                                paste(colnames(x$data)[x$fixed_items], collapse = ", ")))
  } else if (length(x$fixed_items)) {
    lines <- c(lines, sprintf("Held at their starting values: %s",
                              paste(colnames(x$data)[x$fixed_items], collapse = ", ")))
  }
  lines
}

summary.quenmire_fit <- function(object, ...) {
  coefs <- object$coefficients
  dims <- object$dims
  table <- as.data.frame(coefs)
  if (object$type == "dichotomous" && object$model %in% c("1PL", "2PL")) table$g <- NULL
  if (dims == 1L && is.null(object$layout)) {
    intercepts <- coefs[, -seq_len(dims), drop = FALSE]
    if (object$type == "dichotomous") intercepts <- intercepts[, "d", drop = FALSE]
    difficulty <- -intercepts / coefs[, 1]
    colnames(difficulty) <- sub("^d", "b", colnames(intercepts))
    table <- cbind(table, difficulty)
  }
  header <- fit_header(object)
  se <- object$se
  if (!is.null(se)) {
    errors <- se_matrix(object, se)
    shown <- intersect(colnames(errors), names(table))
    order <- unlist(lapply(names(table), function(n) if (n %in% shown) c(n, paste0("se_", n)) else n))
    for (n in shown) table[[paste0("se_", n)]] <- errors[, n]
    table <- table[order]
    header <- c(header, se_description(se, object))
  } else if (!is.null(object$long)) {
    header <- c(header, "Standard errors: not available for long-format data")
  } else {
    header <- c(header, "Standard errors not computed (se = FALSE); vcov(fit) computes them")
  }
  table$fixed <- seq_len(nrow(table)) %in% object$fixed_items
  structure(list(header = header, items = table, latent = latent_se_table(se),
                 loadings = if (dims > 1L) standardised_loadings(coefs[, seq_len(dims), drop = FALSE]),
                 reliability = irt_reliability(object)),
            class = "summary.quenmire_fit")
}

# Standardised loadings of the normal-ogive factor model that the logistic
# slopes approximate: with a* = a / 1.702, loading_k = a*_k / sqrt(1 + sum a*^2);
# the communality is the sum of the squared loadings.
standardised_loadings <- function(slopes) {
  scaled <- slopes / 1.702
  loadings <- scaled / sqrt(1 + rowSums(scaled^2))
  colnames(loadings) <- paste0("F", seq_len(ncol(slopes)))
  cbind(loadings, h2 = rowSums(loadings^2))
}

print.summary.quenmire_fit <- function(x, digits = 4, ...) {
  cat(x$header, sep = "\n")
  cat("\nItem parameters (slopes a, intercepts d",
      if ("g" %in% names(x$items)) ", guessing g" else "",
      if (any(grepl("^b", names(x$items)))) ", difficulties b = -d/a" else "",
      if (any(grepl("^se_", names(x$items)))) "; se_: standard errors" else "", "):\n", sep = "")
  table <- x$items
  numeric <- vapply(table, is.numeric, logical(1))
  table[numeric] <- lapply(table[numeric], round, digits)
  print(table, na.print = "")
  if (!is.null(x$latent)) {
    cat("\nLatent distribution parameters (means, standard deviations sd, correlations cor; se: standard errors):\n")
    print(round(x$latent, digits))
  }
  if (!is.null(x$loadings)) {
    cat("\nStandardised loadings F (normal-ogive metric, a / 1.702) and communalities h2:\n")
    print(round(x$loadings, digits))
  }
  if (!is.null(x$reliability)) {
    cat("\nReliability (marginal: from the test information over the latent distribution; empirical: of the EAP scores):\n")
    print(round(x$reliability, digits))
  }
  invisible(x)
}

coef.quenmire_fit <- function(object, se = FALSE, ...) {
  se <- check_flag(se, "se")
  if (!se) return(object$coefficients)
  with_se_columns(object$coefficients, se_matrix(object, fit_se(object)))
}

# Item parameters in long form: one row per item and parameter of the model.
as.data.frame.quenmire_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  coefs <- shown_coefficients(x)
  dims <- x$dims
  held <- if (!is.null(x$free)) !x$free[, colnames(coefs), drop = FALSE]
          else matrix(seq_len(nrow(coefs)) %in% x$fixed_items, nrow(coefs), ncol(coefs))
  # The 1PL's slopes are 1 by definition, and the Bayesian 3PL keeps the
  # guessing parameter at its starting value.
  if (x$model == "1PL") held[, seq_len(dims)] <- TRUE
  if (x$prior && x$model == "3PL") held[, colnames(coefs) == "g"] <- TRUE
  keep <- !is.na(coefs)
  out <- data.frame(item = factor(rownames(coefs)[row(coefs)[keep]], levels = rownames(coefs)),
                    parameter = colnames(coefs)[col(coefs)[keep]],
                    value = coefs[keep], estimated = !held[keep],
                    stringsAsFactors = FALSE)
  out <- out[order(out$item), , drop = FALSE]
  rownames(out) <- row.names
  out
}

logLik.quenmire_fit <- function(object, ...)
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")

nobs.quenmire_fit <- function(object, ...) object$nobs
