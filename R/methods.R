# Methods for quenmire_fit objects: printing, the item table, coefficients,
# the log-likelihood for AIC() and BIC(), and the item parameters as a data
# frame (plots are in plots.R).

print.quenmire_fit <- function(x, digits = 4, items = 10, ...) {
  refuse_unused(..., call = "print() of a fit")
  items <- check_count(items, "items", min = 0)
  cat(fit_header(x), sep = "\n")
  coefs <- shown_coefficients(x)
  shown <- utils::head(coefs, items)
  if (nrow(shown)) {
    cat(sprintf("\nCoefficients (slope-intercept form)%s:\n",
                if (nrow(shown) < nrow(coefs)) sprintf(", the first %d of %d items", nrow(shown), nrow(coefs)) else ""))
    # Columns that none of the shown items has are left out.
    shown <- shown[, colSums(!is.na(shown)) > 0, drop = FALSE]
    print(round(shown, digits), na.print = "")
  }
  cat("\nsummary(fit) for every item with standard errors and the IRT form; coef(fit, parameterisation = \"irt\") for difficulties\n")
  invisible(x)
}

# The coefficient columns that belong to the model: the guessing column of
# the 1PL, 2PL and the Rasch and common-slope models (all zeros) is left out.
shown_coefficients <- function(x) {
  coefs <- x$coefficients
  no_guessing <- x$model %in% c("1PL", "2PL") ||
    (x$identification == "standard" && !any(x$kinds %in% c("guessing", "four_parameter")))
  if (x$type == "dichotomous" && no_guessing) coefs <- coefs[, colnames(coefs) != "g", drop = FALSE]
  coefs
}

fit_header <- function(x) {
  models <- unique(x$item_models)
  name <- if (!x$families) sprintf("%s %s", x$model, if (x$type == "dichotomous") "dichotomous" else "graded")
          else if (length(models) > 1L) sprintf("Mixed (%s)", paste(models, collapse = ", "))
          else models
  lines <- c(
    sprintf("%s item response model in %d dimension%s%s", name, x$dims,
            if (x$dims > 1) "s" else "", if (x$prior) ", Bayesian calibration (normal priors)" else ""),
    sprintf("%d examinees, %d items, %s", x$nobs, ncol(x$data), grid_description(x)))
  if (length(x$omitted))
    lines <- c(lines, sprintf("%d row(s) with missing responses left out", length(x$omitted)))
  lines <- c(lines, if (x$prior) {
    sprintf("Log-likelihood %.4f (%d parameters)", x$loglik, x$df)
  } else {
    sprintf("Log-likelihood %.4f   AIC %.4f   BIC %.4f   (%d parameters)", x$loglik, x$aic, x$bic, x$df)
  })
  lines <- c(lines, sprintf("EM iterations: %d%s", x$iterations,
                            if (x$converged) ", converged" else sprintf(" (stopped: %s, before the change fell below tol = %g)", if (is.null(x$core$stop_reason)) "iteration limit" else x$core$stop_reason, x$tol)))
  lines <- c(lines, latent_lines(x), regression_lines(x))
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

summary.quenmire_fit <- function(object, parameterisation = c("both", "slope-intercept", "irt"),
                                 IRTpars = NULL, ...) {
  refuse_unused(..., call = "summary() of a fit", pointers = summary_pointers)
  form <- check_parameterisation(parameterisation, IRTpars, c("both", parameterisations),
                                 given = !missing(parameterisation))
  dims <- object$dims
  se <- object$se
  header <- fit_header(object)
  if (!is.null(se)) {
    header <- c(header, se_description(se, object))
  } else if (!is.null(object$cluster)) {
    header <- c(header, "Standard errors not computed (se = FALSE); a fit over a cluster computes them during irt_fit()")
  } else {
    header <- c(header, "Standard errors not computed (se = FALSE); vcov(fit) computes them")
  }
  bound <- bound_names(object)
  if (length(bound))
    header <- c(header, paste0("Estimates at a bound (within 1e-6 of 0 or 1; kept, standard errors NA): ",
                               paste(bound, collapse = ", ")))
  slope_intercept <- shown_coefficients(object)
  irt <- irt_parameters(object, se)
  # The guessing column of the 1PL and 2PL (all zeros) is left out here too.
  dropped <- setdiff(colnames(object$coefficients), colnames(slope_intercept))
  irt_shown <- irt$estimates[, setdiff(colnames(irt$estimates), dropped), drop = FALSE]
  estimates <- switch(form, "slope-intercept" = slope_intercept, irt = irt_shown,
                      both = cbind(slope_intercept, irt_shown[, setdiff(colnames(irt_shown), colnames(slope_intercept)), drop = FALSE]))
  errors <- if (!is.null(se)) {
    si_errors <- se_matrix(object, se)
    out <- sapply(colnames(estimates), function(n)
      if (n %in% colnames(slope_intercept) && form != "irt") si_errors[, n] else irt$se[, n])
    matrix(out, nrow(estimates), dimnames = dimnames(estimates))
  }
  table <- as.data.frame(estimates)
  bounds <- list()
  if (!is.null(errors)) {
    for (n in colnames(estimates)) table[[paste0("se_", n)]] <- errors[, n]
    table <- table[as.vector(rbind(colnames(estimates), paste0("se_", colnames(estimates))))]
    # A probability estimated at its bound has no meaningful standard error.
    for (n in intersect(colnames(estimates), probability_columns)) {
      at <- !is.na(estimates[, n]) & (estimates[, n] < boundary_distance | estimates[, n] > 1 - boundary_distance)
      if (any(at)) bounds[[paste0("se_", n)]] <- unname(at)
    }
  }
  if (length(object$fixed_items)) table$fixed <- seq_len(nrow(table)) %in% object$fixed_items
  structure(list(header = header, items = table, parameterisation = form, bounds = bounds,
                 irt_description = if (form != "slope-intercept") irt_description(object$layout$kinds, dims),
                 latent = latent_se_table(se),
                 loadings = if (dims > 1L) standardised_loadings(object$coefficients[, seq_len(dims), drop = FALSE]),
                 # The reliability reads the grid as a product grid.
                 reliability = if (!is_bifactor(object)) irt_reliability(object)),
            class = "summary.quenmire_fit")
}

# A guessing parameter or upper asymptote this close to 0 or 1 is at its
# bound: the logit it is estimated on has run off to where the likelihood is
# flat, and the delta method's SE (near 0) means nothing.
boundary_distance <- 1e-6

summary_pointers <- c(
  rotate = "summary() shows the unrotated solution; use irt_rotate(fit, method = ) for a rotated one",
  Target = "use irt_rotate(fit, method = )",
  printCI = "use confint(fit)", printSE = "standard errors are shown when the fit kept them (irt_fit(se = TRUE))",
  suppress = "summary() shows every loading", verbose = "summary() has no verbose mode")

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
  refuse_unused(..., call = "print() of a fit's summary")
  cat(x$header, sep = "\n")
  table <- x$items
  what <- if (identical(x$parameterisation, "irt")) {
    sprintf("IRT form: slopes a%s%s", if ("g" %in% names(table)) ", guessing g" else "",
            if (nzchar(x$irt_description %||% "")) paste0("; ", x$irt_description) else "")
  } else {
    paste0("slopes a, intercepts d", if ("g" %in% names(table)) ", guessing g" else "",
           if (identical(x$parameterisation, "both") && nzchar(x$irt_description %||% "")) paste0("; IRT form: ", x$irt_description) else "")
  }
  cat("\nItem parameters (", what, if (any(grepl("^se_", names(table)))) "; se_: standard errors" else "",
      if (length(x$bounds)) "; \"at bound\": a probability estimated at 0 or 1, without a standard error" else "",
      "):\n", sep = "")
  numeric <- vapply(table, is.numeric, logical(1))
  raw <- table
  table[numeric] <- lapply(table[numeric], function(v) format(round(v, digits)))
  for (n in names(x$bounds)) table[[n]][x$bounds[[n]]] <- "at bound"
  # Cells of parameters an item does not have (mixed tests) are left blank;
  # NA stays for a standard error that could not be computed.
  for (n in names(table)[numeric & !grepl("^se_", names(table))]) {
    absent <- is.na(raw[[n]])
    table[[n]][absent] <- ""
    if (!is.null(table[[paste0("se_", n)]])) table[[paste0("se_", n)]][absent] <- ""
  }
  print(table)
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

coef.quenmire_fit <- function(object, se = FALSE, parameterisation = c("slope-intercept", "irt"),
                              IRTpars = NULL, ...) {
  refuse_unused(..., call = "coef() of a fit", pointers = coef_pointers)
  se <- check_flag(se, "se")
  form <- check_parameterisation(parameterisation, IRTpars, given = !missing(parameterisation))
  if (form == "slope-intercept") {
    if (!se) return(object$coefficients)
    return(with_se_columns(object$coefficients, se_matrix(object, fit_se(object))))
  }
  irt <- irt_parameters(object, if (se) fit_se(object))
  if (!se) return(irt$estimates)
  with_se_columns(irt$estimates, irt$se)
}

coef_pointers <- c(
  printSE = "use se = TRUE", simplify = "coef() gives one matrix of the items; as.data.frame(fit) gives the long form",
  rotate = "use irt_rotate(fit, method = ) for rotated loadings", as.data.frame = "use as.data.frame(fit)")

# Item parameters in long form: one row per item and parameter of the model.
# data.frame() passes stringsAsFactors on to the list columns it converts;
# the table has no strings to convert (its item column is a factor).
as.data.frame.quenmire_fit <- function(x, row.names = NULL, optional = FALSE, stringsAsFactors = FALSE, ...) {
  refuse_unused(..., call = "as.data.frame() of a fit")
  coefs <- shown_coefficients(x)
  dims <- x$dims
  held <- !x$free[, colnames(coefs), drop = FALSE]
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

logLik.quenmire_fit <- function(object, ...) {
  refuse_unused(..., call = "logLik() of a fit")
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")
}

# use.fallback is the default method's; a fit always knows its count.
nobs.quenmire_fit <- function(object, use.fallback = FALSE, ...) {
  refuse_unused(..., call = "nobs() of a fit")
  object$nobs
}
