# Methods for the generics package's tidy(), glance() and augment(), so
# that fits work in tidy pipelines: the parameters one row each, the fit in
# one row, and the data with the latent trait estimates.

tidy.quenmire_fit <- function(x, parameterisation = c("slope-intercept", "irt"), conf.int = FALSE,
                              conf.level = 0.95, ...) {
  refuse_unused(..., call = "tidy() of a fit", pointers = c(exponentiate = "the parameters have no exponentiated form"))
  form <- check_parameterisation(parameterisation, NULL)
  conf.int <- check_flag(conf.int, "conf.int")
  if (!is.numeric(conf.level) || length(conf.level) != 1L || !(conf.level > 0 && conf.level < 1))
    stop_input("conf.level must be one number between 0 and 1")
  # A fit over a cluster has the SEs its workers computed at the fit.
  se <- if (is.null(x$cluster)) fit_se(x) else x$se
  coefs <- shown_coefficients(x)
  if (form == "slope-intercept") {
    estimates <- coefs
    errors <- if (!is.null(se)) se_matrix(x, se)[, colnames(coefs), drop = FALSE]
  } else {
    irt <- irt_parameters(x, se)
    keep <- setdiff(colnames(irt$estimates), setdiff(colnames(x$coefficients), colnames(coefs)))
    estimates <- irt$estimates[, keep, drop = FALSE]
    errors <- if (!is.null(se)) irt$se[, keep, drop = FALSE]
  }
  cells <- which(!is.na(estimates), arr.ind = TRUE)
  cells <- cells[order(cells[, 1], cells[, 2]), , drop = FALSE]
  items <- rownames(estimates)[cells[, 1]]
  parameters <- colnames(estimates)[cells[, 2]]
  out <- data.frame(term = paste(items, parameters, sep = ":"), item = items, parameter = parameters,
                    estimate = estimates[cells], std.error = if (is.null(errors)) NA_real_ else errors[cells],
                    stringsAsFactors = FALSE)
  # A histogram or Davidian density has no latent parameter of its own here.
  if (!is.null(x$latent) && any(x$latent$free)) {
    values <- latent_reported(x, latent_core(x)$start)$values
    table <- latent_se_table(se)
    out <- rbind(out, data.frame(term = names(values), item = NA_character_, parameter = names(values),
                                 estimate = unname(values),
                                 std.error = if (is.null(table)) NA_real_ else table[names(values), "se"],
                                 stringsAsFactors = FALSE))
  }
  if (conf.int) {
    z <- stats::qnorm((1 + conf.level) / 2)
    out$conf.low <- out$estimate - z * out$std.error
    out$conf.high <- out$estimate + z * out$std.error
    # Parameters that are as estimated take confint()'s intervals (on the
    # logit, log or atanh scale for probabilities, SDs and correlations).
    if (!is.null(se)) {
      names <- vcov_cell_names(x, se)
      same <- form == "slope-intercept" | out$parameter %in% c(slope_names(x$dims), probability_columns)
      at <- ifelse(is.na(out$item), out$term, names[cbind(match(out$item, rownames(names)),
                                                         match(out$parameter, colnames(names)))])
      use <- same & !is.na(at) & !is.na(out$std.error)
      if (any(use)) {
        intervals <- stats::confint(x, level = conf.level)
        out$conf.low[use] <- intervals[at[use], 1]
        out$conf.high[use] <- intervals[at[use], 2]
      }
    }
  }
  rownames(out) <- NULL
  out
}

glance.quenmire_fit <- function(x, ...) {
  refuse_unused(..., call = "glance() of a fit")
  data.frame(model = fit_model_name(x), items = ncol(x$data), dims = x$dims,
             groups = if (is.null(x$latent)) 1L else length(x$latent$groups),
             logLik = x$loglik, AIC = if (x$prior) NA_real_ else x$aic,
             BIC = if (x$prior) NA_real_ else x$bic, nobs = x$nobs, df = x$df,
             iterations = x$iterations, converged = x$converged, stringsAsFactors = FALSE)
}

# The data (by default the fit's responses, in the codes of the data) with
# the EAP estimates of the traits, .theta or .theta1 ..., and their
# standard errors .se_theta ... when irt_scores() gives them.
augment.quenmire_fit <- function(x, data = NULL, ...) {
  refuse_unused(..., call = "augment() of a fit", pointers = c(newdata = "use data =", type.predict = "augment() adds the EAP estimates"))
  if (x$format != "matrix")
    stop_input("augment() takes a fit of a response matrix; for a fit of long-format data, irt_scores(fit) gives the scores per person")
  scores <- irt_scores(x, method = "EAP")
  traits <- trait_names(x$dims)
  if (is.null(data)) {
    responses <- matrix(NA_real_, x$n_rows, ncol(x$data), dimnames = list(x$row_names, colnames(x$data)))
    kept <- setdiff(seq_len(x$n_rows), x$omitted)
    responses[kept, ] <- if (x$type == "dichotomous") x$data + code_offset(x) else x$data
    data <- as.data.frame(responses)
  } else {
    if (!is.data.frame(data) && !is.matrix(data)) stop_input("data must be a data frame or a matrix with one row per row of the fit's data")
    if (NROW(data) != NROW(scores))
      stop_input("data must have one row per row of the fit's data (%d), not %d", NROW(scores), NROW(data))
    data <- as.data.frame(data)
  }
  for (t in traits) {
    data[[paste0(".", t)]] <- unname(scores[, t])
    se_column <- intersect(c(paste0("se_", t), if (x$dims == 1L) "se"), colnames(scores))
    if (length(se_column)) data[[paste0(".se_", t)]] <- unname(scores[, se_column[1]])
  }
  data
}

# The model's name as the header gives it.
fit_model_name <- function(fit) {
  models <- unique(fit$item_models)
  if (is.null(models)) fit$model else paste(models, collapse = ", ")
}
