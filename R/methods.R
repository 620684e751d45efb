# Methods for quenmire_fit objects: printing, the item table, coefficients,
# the log-likelihood for AIC() and BIC(), and base-graphics plots.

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

plot.quenmire_fit <- function(x, which = c("curves", "information"), items = NULL, dim = 1,
                              theta = seq(-4, 4, length.out = 201), ...) {
  which <- match.arg(which, several.ok = TRUE)
  names <- colnames(x$data)
  if (is.null(items)) items <- seq_along(names)
  if (is.character(items)) items <- match(items, names)
  if (anyNA(items) || any(items < 1) || any(items > length(names)))
    stop_input("items must be item numbers in 1 ... %d or item names", length(names))
  dim <- check_count(dim, "dim")
  if (dim > x$dims) stop_input("dim must be a dimension of the fit, 1 ... %d", x$dims)
  if (!is.numeric(theta) || length(theta) < 2L || !all(is.finite(theta)))
    stop_input("theta must be at least two finite values")

  curves <- trait_curves(x, theta, dim)
  information <- vapply(curves, function(curve) rowSums(curve$dp^2 / curve$p), numeric(length(theta)))
  information <- matrix(information, length(theta), dimnames = list(NULL, names))
  axis <- if (x$dims == 1L) "theta" else paste0("theta", dim, " (other dimensions at 0)")
  graded <- x$type == "graded"

  panels <- ("information" %in% which) + if ("curves" %in% which) (if (graded) length(items) else 1L) else 0L
  if (panels > 1L) {
    columns <- ceiling(sqrt(panels))
    old <- par(mfrow = c(ceiling(panels / columns), columns))
    on.exit(par(old))
  }
  if ("curves" %in% which) {
    if (graded) {
      for (i in items)
        matplot(theta, curves[[i]]$p, type = "l", lty = 1, ylim = c(0, 1), xlab = axis,
                ylab = "P(category)", main = names[i], ...)
    } else {
      correct <- vapply(curves[items], function(curve) curve$p[, 2], numeric(length(theta)))
      matplot(theta, correct, type = "l", lty = 1, col = seq_along(items), ylim = c(0, 1),
              xlab = axis, ylab = "P(correct)", main = "Item characteristic curves", ...)
      legend("bottomright", legend = names[items], col = seq_along(items), lty = 1, bty = "n",
             cex = 0.8)
    }
  }
  if ("information" %in% which)
    plot(theta, rowSums(information[, items, drop = FALSE]), type = "l", xlab = axis,
         ylab = "Information", main = "Test information", ...)
  invisible(list(theta = theta, probabilities = stats::setNames(lapply(curves, `[[`, "p"), names),
                 information = information))
}

# Category probabilities of every item along dimension `dim` (the other
# coordinates at 0) and their derivatives along it.
trait_curves <- function(fit, theta, dim) {
  points <- matrix(0, length(theta), fit$dims)
  points[, dim] <- theta
  direction <- replace(numeric(fit$dims), dim, 1)
  lapply(item_probabilities(fit, points, direction = direction),
         function(p) list(p = unname(p[, , drop = FALSE]), dp = attr(p, "derivative")))
}
