# Latent regression: the trait means linear in person covariates,
# mean_i = x_i'B (one column of B per dimension), around the residual
# covariance that the model estimates today as its latent covariance. The
# core gives every examinee the normal density at the grid's nodes around
# its own mean (src/engine/latent_regression.h); the intercept (the
# reference group's mean) is held at 0 as the trait mean is without
# covariates, and with groups every other group has an intercept of its
# own, free where the group's mean would be.

# The covariates of irt_fit(): the model matrix of formula `covariates` on
# `covariate_data` (one row per row of data), with the rows that the
# missing-value policy omitted dropped. A missing covariate value is an
# error naming the column and the first row: no examinee is dropped for
# it. Returns the matrix (intercept first), its terms and factor levels
# (to build the same columns for new data) and its column names.
check_covariates <- function(covariates, covariate_data, n_rows, omitted, row_names = NULL, fitting = TRUE) {
  if (is.null(covariates)) {
    if (!is.null(covariate_data))
      stop_input("covariate_data holds the covariates of a latent regression: give the formula as covariates too, such as covariates = ~ age + sex")
    return(NULL)
  }
  if (!inherits(covariates, "formula") || length(covariates) != 2L)
    stop_input("covariates must be a one-sided formula, such as ~ age + sex + ses, not %s",
               describe_value(covariates))
  if (is.null(covariate_data))
    stop_input("covariates = %s needs covariate_data, a data frame with one row per row of data holding its variables",
               deparse1(covariates))
  if (!is.data.frame(covariate_data))
    stop_input("covariate_data must be a data frame with one row per row of data, not %s",
               describe_value(covariate_data))
  if (nrow(covariate_data) != n_rows)
    stop_input("covariate_data must have one row per row of data (%d), not %d rows", n_rows,
               nrow(covariate_data))
  if (!is.null(row_names) && !is.null(attr(covariate_data, "row.names")) &&
      is.character(attr(covariate_data, "row.names")) && !anyDuplicated(row_names) &&
      setequal(rownames(covariate_data), row_names) && !identical(rownames(covariate_data), row_names))
    covariate_data <- covariate_data[match(row_names, rownames(covariate_data)), , drop = FALSE]
  covariate_terms <- stats::terms(covariates)
  if (attr(covariate_terms, "intercept") == 0L)
    stop_input("covariates must keep the intercept (leave out 0 and -1): it is the trait mean at covariates 0, held at 0 as without covariates, and the factor levels are contrasts to it")
  variables <- all.vars(covariates)
  unknown <- setdiff(variables, names(covariate_data))
  if (length(unknown))
    stop_input("covariates names %s, which %s no column of covariate_data (its columns are %s)",
               paste0("'", unknown, "'", collapse = ", "), if (length(unknown) > 1L) "are" else "is",
               show_items(names(covariate_data)))
  used <- rep(TRUE, n_rows)
  used[omitted] <- FALSE
  for (v in variables) {
    column <- covariate_data[[v]]
    missing_rows <- which(is.na(column) & used)
    if (length(missing_rows))
      stop_input("covariate '%s' is missing for %d examinee(s) (row %s); a latent regression needs every covariate of every examinee: impute them, or add a missing-value indicator (with the values set to a constant)",
                 v, length(missing_rows), show_rows(missing_rows))
    if (!(is.numeric(column) || is.factor(column) || is.character(column) || is.logical(column)))
      stop_input("covariate '%s' must be numeric, logical, a factor or character, not %s", v,
                 describe_value(column))
    if (is.numeric(column)) {
      bad <- which(!is.finite(column) & used)
      if (length(bad))
        stop_input("covariate '%s' is %s in row %d; covariates must be finite", v, format(column[bad[1]]), bad[1])
    }
  }
  kept <- if (length(omitted)) covariate_data[-omitted, , drop = FALSE] else covariate_data
  frame <- stats::model.frame(covariate_terms, kept, na.action = stats::na.pass)
  x <- stats::model.matrix(covariate_terms, frame)
  spans <- vapply(seq_len(ncol(x))[-1L], function(j) max(x[, j]) - min(x[, j]), numeric(1))
  # New rows to score may well share a value; a fit cannot estimate it.
  constant <- if (fitting) which(spans == 0) else integer(0)
  if (length(constant))
    stop_input("covariate column '%s' takes one value for every examinee, which the intercept already is; drop it",
               colnames(x)[-1L][constant[1]])
  # Linearly dependent columns are refused by the core, which forms their
  # cross-products anyway.
  list(x = unname(x), names = colnames(x), terms = stats::delete.response(covariate_terms),
       xlevels = stats::.getXlevels(covariate_terms, frame), formula = covariates)
}

# The columns of the regression for new rows of covariate data, with the
# calibration's terms and factor levels (the intercept one column; with
# `groups` groups the fit's names hold one intercept per group first).
new_covariates <- function(regression, covariate_data, n_rows, groups = 1L) {
  if (is.null(covariate_data))
    stop_input("the fit has a latent regression on %s: give the covariates of the new rows as covariate_data",
               deparse1(regression$formula))
  check_covariates(regression$formula, covariate_data, n_rows, integer(0), fitting = FALSE)
  frame <- stats::model.frame(regression$terms, covariate_data, xlev = regression$xlevels,
                              na.action = stats::na.pass)
  x <- stats::model.matrix(regression$terms, frame)
  expected <- if (groups > 1L) c("(Intercept)", regression$names[-seq_len(groups)]) else regression$names
  if (!identical(colnames(x), expected))
    stop_input("covariate_data gives the covariate columns %s, but the fit has %s", show_items(colnames(x)),
               show_items(expected))
  unname(x)
}

# The regression's design for the core: with groups, the intercept becomes
# one column per group (indicator of membership); the reference group's is
# held at 0, the others' are free where their means were. The groups'
# means leave the latent distribution.
regression_description <- function(latent, regression, dims, group) {
  if (is.null(latent))
    latent <- list(start = matrix(0, 1L, latent_length(dims)), free = matrix(FALSE, 1L, latent_length(dims)),
                   groups = NULL)
  x <- regression$x
  names <- regression$names
  count <- nrow(latent$start)
  free_means <- latent$free[, seq_len(dims), drop = FALSE]
  if (count > 1L) {
    indicators <- outer(as.integer(group), seq_len(count), "==") + 0
    x <- cbind(indicators, x[, -1L, drop = FALSE])
    names <- c(paste0("(Intercept)", ":", levels(group)), names[-1L])
  }
  free <- matrix(TRUE, ncol(x), dims)
  free[seq_len(count), ] <- free_means
  latent$free[, seq_len(dims)] <- FALSE
  latent$regression <- list(x = x, names = names, free = free,
                            start = matrix(0, ncol(x), dims))
  latent
}

# The attributes of the latent matrix that carry the regression to the
# core (see add_regression in src/standard_routines.cpp).
regression_attributes <- function(out, regression, estimate) {
  if (is.null(regression)) return(out)
  x <- regression$x
  storage.mode(x) <- "double"
  attr(out, "covariates") <- x
  b <- unname(regression$start)
  storage.mode(b) <- "double"
  attr(out, "coefficients") <- b
  attr(out, "coefficient_free") <- if (estimate) unname(regression$free) else
    matrix(FALSE, nrow(b), ncol(b))
  attr(out, "covariate_names") <- as.character(regression$names)
  out
}

# The fit's regression from the core's result: coefficients named by
# covariate and trait, the residual covariances and each trait's R^2. Their
# standard errors come with the item parameters' (vcov(fit)).
regression_summary <- function(core, described, traits, summary, weights, group_levels) {
  reg <- described$regression
  b <- core$regression$coefficients
  dimnames(b) <- list(reg$names, traits)
  free <- reg$free
  means <- reg$x %*% b
  w <- if (is.null(weights)) rep(1, nrow(means)) else weights
  w <- w / sum(w)
  explained <- colSums(w * sweep(means, 2, colSums(w * means))^2)
  codes <- if (length(group_levels) > 1L) attr(reg, "codes") else NULL
  residual <- Reduce(`+`, lapply(seq_along(summary$covariances), function(k) {
    share <- if (length(summary$covariances) > 1L) sum(w[described$groups == k - 1L]) else 1
    share * diag(summary$covariances[[k]])
  }))
  r2 <- explained / (explained + residual)
  # The trait distribution over all examinees, as a normal with its mean
  # and covariance: the grid's weights for the methods that integrate over
  # the population (item fit, reliability, summed scores).
  centre <- colSums(w * means)
  spread <- crossprod(sqrt(w) * sweep(means, 2, centre))
  pooled <- Reduce(`+`, lapply(seq_along(summary$covariances), function(k) {
    share <- if (length(summary$covariances) > 1L) sum(w[described$groups == k - 1L]) else 1
    share * summary$covariances[[k]]
  }))
  names(r2) <- traits
  list(coefficients = b, free = free, formula = reg$formula, terms = reg$terms,
       xlevels = reg$xlevels, names = reg$names, covariate_names = reg$covariate_names,
       x = reg$x, residual = summary$covariances, residual_free = unname(summary$free),
       r2 = r2, explained = explained, count = sum(free), marginal_mean = centre,
       marginal_covariance = unname(spread + pooled))
}

# The labels of coefficients (covariate row, trait column of the
# coefficient matrix b) in vcov(fit): term:trait.
coefficient_labels <- function(b, rows, cols) sprintf("%s:%s", rownames(b)[rows], colnames(b)[cols])

# The latent regression of a fit: coefficients, standard errors, the
# residual covariance and R^2. The standard errors are those of vcov(fit),
# from the information of the item parameters, the residual covariances and
# the coefficients together (computed now if the fit has not kept them).
latent_regression <- function(fit) {
  if (!inherits(fit, "quenmire_fit"))
    stop_input("fit must be the result of irt_fit()")
  reg <- fit$latent$regression
  if (is.null(reg))
    stop_input("the fit has no latent regression; fit one with irt_fit(covariates = ~ ..., covariate_data = ...)")
  b <- reg$coefficients
  rows <- expand.grid(term = rownames(b), trait = colnames(b), stringsAsFactors = FALSE)
  labels <- coefficient_labels(b, match(rows$term, rownames(b)), match(rows$trait, colnames(b)))
  estimate <- as.vector(b)
  se <- fit_se(fit)
  at <- match(labels, rownames(se$vcov))
  standard_error <- rep(NA_real_, length(estimate))
  standard_error[!is.na(at)] <- sqrt(pmax(diag(se$vcov), 0))[at[!is.na(at)]]
  kept <- at[!is.na(at)]
  table <- data.frame(term = rows$term, trait = rows$trait, estimate = estimate, se = standard_error,
                      z = estimate / standard_error, p = 2 * stats::pnorm(-abs(estimate / standard_error)),
                      fixed = !as.vector(reg$free), stringsAsFactors = FALSE)
  structure(list(coefficients = table, residual = reg$residual, r2 = reg$r2,
                 formula = reg$formula, vcov = se$vcov[kept, kept, drop = FALSE],
                 se_method = se$method),
            class = "quenmire_regression")
}

print.quenmire_regression <- function(x, digits = 4, ...) {
  refuse_unused(..., call = "print() of a latent regression")
  cat(sprintf("Latent regression on %s\n", deparse1(x$formula)))
  cat(sprintf("Standard errors from the %s of the item parameters, residual covariances and coefficients together\n",
              switch(x$se_method, observed = "observed information (Louis' identity)",
                     numerical = "observed information (differences of the gradient)",
                     crossprod = "cross products of the per-examinee scores",
                     sandwich = "sandwich of the observed information and the score cross products")))
  table <- x$coefficients
  shown <- data.frame(term = table$term, trait = table$trait,
                      estimate = formatC(table$estimate, format = "f", digits = digits),
                      se = ifelse(table$fixed, "(fixed)", formatC(table$se, format = "f", digits = digits)),
                      z = ifelse(table$fixed, "", formatC(table$z, format = "f", digits = 2)),
                      p = ifelse(table$fixed, "", formatC(table$p, format = "f", digits = 4)),
                      stringsAsFactors = FALSE)
  print(shown, row.names = FALSE, right = TRUE)
  for (k in seq_along(x$residual)) {
    label <- if (length(x$residual) > 1L) sprintf(" (group '%s')", names(x$residual)[k]) else ""
    cat(sprintf("Residual covariance%s:\n", label))
    print(round(x$residual[[k]], digits))
  }
  cat(sprintf("R^2: %s\n", paste(sprintf("%s %.4f", names(x$r2), x$r2), collapse = ", ")))
  invisible(x)
}

# Header lines of a fit with a latent regression.
regression_lines <- function(fit) {
  reg <- fit$latent$regression
  if (is.null(reg)) return(character(0))
  sprintf("Latent regression on %s: %d free coefficient(s), R^2 %s (latent_regression(fit) for the table)",
          deparse1(reg$formula), reg$count, paste(sprintf("%.4f", reg$r2), collapse = " "))
}

# The regression for scoring rows `kept` of the fit's data, or new rows
# of covariates; with groups, `row_groups` (0-based, one per kept row)
# give the new rows' intercept columns, as regression_description() does.
scoring_regression <- function(fit, covariate_data, n_rows, kept, new_data, row_groups = NULL) {
  reg <- fit$latent$regression
  if (is.null(reg)) {
    if (!is.null(covariate_data))
      stop_input("covariate_data goes with a fit that has a latent regression (irt_fit(covariates = ...))")
    return(NULL)
  }
  x <- if (!new_data) reg$x else {
    count <- length(fit$group_info$levels)
    cov <- new_covariates(reg, covariate_data, n_rows, count)[kept, , drop = FALSE]
    if (count > 1L)
      cov <- cbind(outer(row_groups, seq_len(count) - 1L, "==") + 0, cov[, -1L, drop = FALSE])
    cov
  }
  list(x = x, start = unname(reg$coefficients), free = reg$free)
}

# Plausible values drawn after item parameters (and regression
# coefficients) drawn from their estimated sampling distribution: one
# draw of the parameters per plausible value, the items and coefficients
# together from the joint covariance of vcov(fit).
parameter_draw_fit <- function(fit) {
  se <- fit_se(fit)
  v <- se$vcov
  n_items <- length(se$item)
  # Slopes and intercepts are drawn; guessing and upper asymptotes (whose
  # sampling distribution is not normal on their scale) stay at their
  # estimates, and so do the latent distribution's entries.
  item_rows <- seq_len(n_items)
  use_item <- !colnames(fit$coefficients)[se$column] %in% c("g", "u")
  reg <- fit$latent$regression
  coefficient_rows <- if (!is.null(reg)) match(se$regression$labels, rownames(v)) else integer(0)
  rows <- c(item_rows[use_item], coefficient_rows)
  out <- fit
  if (!length(rows)) return(out)
  sub <- v[rows, rows, drop = FALSE]
  sub[!is.finite(sub)] <- 0
  centre <- c(fit$coefficients[cbind(se$item, se$column)][use_item], se$regression$values)
  draw <- centre + drop(t(chol_or_eigen(sub)) %*% stats::rnorm(length(rows)))
  drawn_items <- draw[seq_len(sum(use_item))]
  # Parameters shared by items are one row of vcov(): every member moves.
  members <- se$members
  group_draw <- rep(NA_real_, n_items)
  group_draw[use_item] <- drawn_items
  for (m in seq_along(members$item)) {
    value <- group_draw[members$group[m]]
    if (!is.na(value)) out$core$zetas[members$item[m], members$column[m]] <- value
  }
  if (length(coefficient_rows)) {
    b <- reg$coefficients
    b[cbind(se$regression$covariate, se$regression$trait)] <- draw[sum(use_item) + seq_along(coefficient_rows)]
    out$latent$regression$coefficients <- b
  }
  out
}

# A square root R of a covariance (R'R = v), through its eigenvalues when
# it is only semi-definite.
chol_or_eigen <- function(v) {
  r <- tryCatch(chol(v), error = function(e) NULL)
  if (!is.null(r)) return(r)
  e <- eigen((v + t(v)) / 2, symmetric = TRUE)
  t(e$vectors %*% diag(sqrt(pmax(e$values, 0)), nrow(v)))
}

# Plausible values in the shape asked for: a list of M matrices ("list"),
# one data frame with M columns per trait ("wide": PV1.theta, ...), or one
# row per examinee and draw ("long": row, draw, traits).
pv_shape <- function(draws, shape) {
  if (shape == "list") return(draws)
  traits <- colnames(draws[[1]])
  rows <- rownames(draws[[1]])
  if (is.null(rows)) rows <- as.character(seq_len(nrow(draws[[1]])))
  if (shape == "wide") {
    columns <- lapply(seq_along(draws), function(m) {
      part <- as.data.frame(draws[[m]])
      names(part) <- sprintf("PV%d.%s", m, traits)
      part
    })
    out <- do.call(cbind, c(list(data.frame(row = rows, stringsAsFactors = FALSE)), columns))
    rownames(out) <- NULL
    return(out)
  }
  out <- do.call(rbind, lapply(seq_along(draws), function(m)
    data.frame(row = rows, draw = m, as.data.frame(unname(draws[[m]]), col.names = traits),
               stringsAsFactors = FALSE)))
  names(out) <- c("row", "draw", traits)
  rownames(out) <- NULL
  out
}

# Rubin's rules over an analysis repeated on M plausible values.
pool_pv <- function(estimates, variances = NULL, df_complete = Inf) {
  if (is.list(estimates) && !is.data.frame(estimates)) {
    if (!is.null(variances))
      stop_input("with estimates as a list of fitted analyses, leave variances out: they come from vcov()")
    if (length(estimates) < 2L)
      stop_input("estimates must hold the analyses of at least two plausible values, not %d", length(estimates))
    fits <- estimates
    estimates <- do.call(rbind, lapply(fits, stats::coef))
    variances <- lapply(fits, stats::vcov)
  }
  if (is.data.frame(estimates)) estimates <- as.matrix(estimates)
  if (is.null(dim(estimates))) estimates <- matrix(estimates, ncol = 1L)
  if (!is.numeric(estimates) || nrow(estimates) < 2L || anyNA(estimates))
    stop_input("estimates must be a numeric matrix with one row per plausible value (at least 2) and one column per estimate, without NA, or a list of fitted analyses")
  m <- nrow(estimates)
  k <- ncol(estimates)
  if (is.null(variances))
    stop_input("variances must give each analysis' sampling variances: a matrix like estimates, or a list of M covariance matrices")
  if (is.list(variances) && !is.data.frame(variances)) {
    if (length(variances) != m)
      stop_input("variances must hold one covariance matrix per plausible value (%d), not %d", m, length(variances))
    within_matrix <- Reduce(`+`, lapply(variances, as.matrix)) / m
    if (!all(dim(within_matrix) == c(k, k)))
      stop_input("each covariance matrix of variances must be %d x %d, one row and column per estimate", k, k)
    within <- diag(within_matrix)
  } else {
    variances <- as.matrix(variances)
    if (is.null(dim(variances)) || !all(dim(variances) == dim(estimates)))
      stop_input("variances must have the shape of estimates (%d x %d)", m, k)
    within <- colMeans(variances)
  }
  if (any(!is.finite(within)) || any(within < 0))
    stop_input("variances must be finite and not negative")
  if (!is.numeric(df_complete) || length(df_complete) != 1L || is.na(df_complete) || df_complete <= 0)
    stop_input("df_complete must be a positive number (Inf for the classic degrees of freedom)")
  estimate <- colMeans(estimates)
  between <- apply(estimates, 2, stats::var)
  total <- within + (1 + 1 / m) * between
  # The classic degrees of freedom; with a finite complete-data df,
  # Barnard and Rubin's small-sample form.
  lambda <- (1 + 1 / m) * between / total
  df_classic <- (m - 1) / lambda^2
  df <- if (is.finite(df_complete)) {
    observed <- (df_complete + 1) / (df_complete + 3) * df_complete * (1 - lambda)
    1 / (1 / df_classic + 1 / observed)
  } else df_classic
  relative <- (1 + 1 / m) * between / within
  se <- sqrt(total)
  statistic <- estimate / se
  names <- colnames(estimates)
  if (is.null(names)) names <- paste0("estimate", seq_len(k))
  out <- data.frame(term = names, estimate = estimate, within = within, between = between,
                    total = total, se = se, df = df, riv = relative, lambda = lambda,
                    statistic = statistic, p = 2 * stats::pt(-abs(statistic), df),
                    stringsAsFactors = FALSE)
  rownames(out) <- NULL
  attr(out, "draws") <- m
  out
}

# Long-format data with covariates: the responses as a matrix (one row per
# person id, in the order of their first row; one column per item, in the
# order of their first row) and the covariates per person, from columns of
# the long data (one value per person) or from `covariate_data` keyed by
# the person column. The fit then takes the matrix route.
long_regression_data <- function(data, person, item, response, covariates, covariate_data) {
  if (!is.data.frame(data))
    stop_input("long-format data with covariates must be a data frame with columns '%s', '%s' and '%s'",
               person, item, response)
  absent <- setdiff(c(person, item, response), names(data))
  if (length(absent))
    stop_input("data has no column %s", paste0("'", absent, "'", collapse = ", "))
  ids <- data[[person]]
  if (anyNA(ids)) stop_input("the person column '%s' has missing ids (row %d first)", person, which(is.na(ids))[1])
  people <- unique(ids)
  items <- unique(as.character(data[[item]]))
  rows <- match(ids, people)
  cols <- match(as.character(data[[item]]), items)
  twice <- which(duplicated(cbind(rows, cols)))
  if (length(twice))
    stop_input("person '%s' answers item '%s' in more than one row of data (row %d)", format(ids[twice[1]]),
               data[[item]][twice[1]], twice[1])
  x <- matrix(NA_real_, length(people), length(items), dimnames = list(as.character(people), items))
  x[cbind(rows, cols)] <- data[[response]]
  if (!inherits(covariates, "formula"))
    stop_input("covariates must be a one-sided formula, such as ~ age + sex + ses, not %s",
               describe_value(covariates))
  variables <- all.vars(covariates)
  if (is.null(covariate_data)) {
    unknown <- setdiff(variables, names(data))
    if (length(unknown))
      stop_input("covariates names %s, which %s no column of the long data; give them as columns of data (one value per person) or as covariate_data with a column '%s'",
                 paste0("'", unknown, "'", collapse = ", "), if (length(unknown) > 1L) "are" else "is", person)
    first <- match(people, ids)
    covariate_data <- data[first, variables, drop = FALSE]
    for (v in variables) {
      column <- data[[v]]
      own <- covariate_data[[v]][rows]
      varies <- which(!(column == own | (is.na(column) & is.na(own))) | xor(is.na(column), is.na(own)))
      if (length(varies))
        stop_input("covariate '%s' takes more than one value for person '%s' (rows %d and %d of data); a covariate has one value per person",
                   v, format(ids[varies[1]]), first[rows[varies[1]]], varies[1])
    }
  } else {
    if (!is.data.frame(covariate_data) || !person %in% names(covariate_data))
      stop_input("with long-format data, covariate_data must be a data frame keyed by the person column '%s'", person)
    keys <- covariate_data[[person]]
    repeated <- keys[duplicated(keys)]
    if (length(repeated))
      stop_input("covariate_data has more than one row for person '%s'", format(repeated[1]))
    at <- match(people, keys)
    if (anyNA(at))
      stop_input("covariate_data has no row for person '%s' (and %d more); give every person of the long data a row",
                 format(people[which(is.na(at))[1]]), sum(is.na(at)) - 1L)
    covariate_data <- covariate_data[at, , drop = FALSE]
  }
  rownames(covariate_data) <- NULL
  list(x = x, covariate_data = covariate_data)
}

# New long data for a fit of long data with covariates
# (fit$long_regression: its person, item and response columns), as the
# fit's matrix: one row per person, the fit's items as columns (NA where
# not answered), and the covariates per person.
new_long_regression_data <- function(fit, data, covariate_data) {
  cols <- fit$long_regression
  wide <- long_regression_data(data, cols$person, cols$item, cols$response, fit$latent$regression$formula,
                               covariate_data)
  items <- colnames(fit$data)
  unknown <- setdiff(colnames(wide$x), items)
  if (length(unknown))
    stop_input("data names item %s, which the fit does not have (its items are %s)",
               paste0("'", unknown, "'", collapse = ", "), show_items(items))
  x <- matrix(NA_real_, nrow(wide$x), length(items), dimnames = list(rownames(wide$x), items))
  x[, colnames(wide$x)] <- wide$x
  list(x = x, covariate_data = wide$covariate_data)
}
