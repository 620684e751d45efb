# Methods for quenmire_fit objects: printing, the item table, coefficients,
# the log-likelihood for AIC() and BIC() (plots are in plots.R).

print.quenmire_fit <- function(x, digits = 4, ...) {
  cat(fit_header(x), sep = "\n")
  cat("\nCoefficients:\n")
  print(round(x$coefficients, digits), na.print = "")
  invisible(x)
}

fit_header <- function(x) {
  family <- if (x$type == "dichotomous") "dichotomous" else "graded"
  lines <- c(
    sprintf("%s %s item response model in %d dimension%s%s", x$model, family, x$dims,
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
                            if (x$converged) "" else sprintf(" (stopped at the limit before the change fell below tol = %g)", x$tol)))
  if (length(x$fixed_items))
    lines <- c(lines, sprintf("Held at their starting values: %s",
                              paste(colnames(x$data)[x$fixed_items], collapse = ", ")))
  lines
}

summary.quenmire_fit <- function(object, ...) {
  coefs <- object$coefficients
  dims <- object$dims
  table <- as.data.frame(coefs)
  if (object$type == "dichotomous" && object$model != "3PL") table$g <- NULL
  if (dims == 1L) {
    intercepts <- coefs[, -seq_len(dims), drop = FALSE]
    if (object$type == "dichotomous") intercepts <- intercepts[, "d", drop = FALSE]
    difficulty <- -intercepts / coefs[, 1]
    colnames(difficulty) <- sub("^d", "b", colnames(intercepts))
    table <- cbind(table, difficulty)
  }
  table$fixed <- seq_len(nrow(table)) %in% object$fixed_items
  structure(list(header = fit_header(object), items = table), class = "summary.quenmire_fit")
}

print.summary.quenmire_fit <- function(x, digits = 4, ...) {
  cat(x$header, sep = "\n")
  cat("\nItem parameters (slopes a, intercepts d",
      if ("g" %in% names(x$items)) ", guessing g" else "",
      if (any(grepl("^b", names(x$items)))) ", difficulties b = -d/a" else "", "):\n", sep = "")
  table <- x$items
  numeric <- vapply(table, is.numeric, logical(1))
  table[numeric] <- lapply(table[numeric], round, digits)
  print(table, na.print = "")
  invisible(x)
}

coef.quenmire_fit <- function(object, ...) object$coefficients

logLik.quenmire_fit <- function(object, ...)
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")

nobs.quenmire_fit <- function(object, ...) object$nobs
