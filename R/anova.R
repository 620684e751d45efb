# anova() for quenmire_fit objects: information criteria of each model and
# likelihood-ratio tests between adjacent models, with warnings when a pair
# is not nested in an obvious way.

anova.quenmire_fit <- function(object, ...) {
  fits <- c(list(object), list(...))
  # Named arguments that are not fits are options of other packages' methods.
  given <- names(fits)
  if (!is.null(given)) {
    options <- nzchar(given) & !vapply(fits, inherits, logical(1), "quenmire_fit")
    if (any(options))
      stop_input("anova() of fits has no argument %s; it compares the fits given, with likelihood-ratio tests between neighbours",
                 paste0("'", given[options], "'", collapse = ", "))
  }
  labels <- vapply(as.list(substitute(list(object, ...)))[-1L],
                   function(e) paste(deparse(e, width.cutoff = 500L), collapse = " "), character(1))
  for (k in seq_along(fits))
    if (!inherits(fits[[k]], "quenmire_fit"))
      stop_input("every argument of anova() must be a fit from irt_fit(); '%s' is not", labels[k])

  loglik <- vapply(fits, `[[`, numeric(1), "loglik")
  q <- vapply(fits, function(f) as.numeric(f$df), numeric(1))
  n <- vapply(fits, function(f) as.numeric(f$nobs), numeric(1))
  table <- data.frame(
    logLik = loglik, npar = q,
    AIC = -2 * loglik + 2 * q,
    BIC = -2 * loglik + q * log(n),
    SABIC = -2 * loglik + q * log((n + 2) / 24),
    Chisq = NA_real_, Df = NA_real_, "Pr(>Chisq)" = NA_real_,
    check.names = FALSE, stringsAsFactors = FALSE, row.names = labels)

  for (k in seq_along(fits)[-1L]) {
    a <- fits[[k - 1L]]
    b <- fits[[k]]
    pair <- sprintf("'%s' and '%s'", labels[k - 1L], labels[k])
    problem <- nesting_problem(a, b)
    if (!is.null(problem)) {
      warning(sprintf("%s: %s, so the likelihood-ratio test between them is not valid", pair, problem),
              call. = FALSE)
      next
    }
    if (q[k] == q[k - 1L]) {
      warning(sprintf("%s have the same number of parameters, so they are not nested; compare them by AIC or BIC", pair),
              call. = FALSE)
      next
    }
    big <- if (q[k] > q[k - 1L]) k else k - 1L
    small <- if (big == k) k - 1L else k
    statistic <- 2 * (loglik[big] - loglik[small])
    table$Chisq[k] <- statistic
    table$Df[k] <- q[big] - q[small]
    if (statistic < -1e-6) {
      warning(sprintf("%s: the model with more parameters ('%s') has the lower log-likelihood, so they are not nested or one of them did not reach its maximum",
                      pair, labels[big]), call. = FALSE)
      next
    }
    table[["Pr(>Chisq)"]][k] <- stats::pchisq(max(statistic, 0), q[big] - q[small], lower.tail = FALSE)
  }
  heading <- c("Model comparison (SABIC: sample-size adjusted BIC)\n",
               paste0(sprintf("%s: %s", labels, vapply(fits, model_label, character(1))), collapse = "\n"))
  structure(table, heading = heading,
            class = c("anova", "data.frame"))
}

model_label <- function(fit)
  sprintf("%s %s, %d dimension%s%s", fit$model, fit$type, fit$dims, if (fit$dims > 1L) "s" else "",
          if (fit$prior) ", Bayesian" else "")

# Why two fits are not nested in an obvious way, or NULL.
nesting_problem <- function(a, b) {
  if (!identical(colnames(a$data), colnames(b$data)) || ncol(a$data) != ncol(b$data))
    return("they were fitted to different item sets")
  if (!identical(dim(a$data), dim(b$data)) || any(a$data != b$data, na.rm = TRUE) ||
      !identical(is.na(a$data), is.na(b$data)) || !identical(a$weights, b$weights))
    return("they were fitted to different data (or weights)")
  if (a$prior || b$prior)
    return("a Bayesian calibration does not maximise the likelihood")
  if ((a$type == "dichotomous") != (b$type == "dichotomous"))
    return("one treats the items as dichotomous, the other as graded")
  big <- if (b$df >= a$df) b else a
  small <- if (b$df >= a$df) a else b
  # Item by item, the larger model must be the smaller one or one that
  # extends it.
  # The Rasch (common-slope) model frees the trait variance of the 1PL and
  # is the 2PL with its slopes equal.
  chains <- list(c("1PL", "Rasch", "2PL", "3PL", "4PL"), c("rsm", "pcm", "gpcm", "nominal"),
                 c("graded 1PL", "graded Rasch", "graded"))
  place <- function(m) {
    m <- sub("common-slope", "Rasch", m, fixed = TRUE)
    chain <- which(vapply(chains, function(ch) m %in% ch, logical(1)))
    c(chain, match(m, chains[[chain]]))
  }
  big_items <- lapply(fit_item_models(big), place)
  small_items <- lapply(fit_item_models(small), place)
  extends <- all(mapply(function(u, v) u[1] == v[1] && u[2] >= v[2], big_items, small_items))
  if (!extends || big$dims < small$dims)
    return(sprintf("the model with more parameters (%s, %d dimension%s) is not an extension of the other (%s, %d dimension%s)",
                   big$model, big$dims, if (big$dims > 1L) "s" else "",
                   small$model, small$dims, if (small$dims > 1L) "s" else ""))
  NULL
}

# The item model of every item of a fit (graded items of the classic names:
# "graded" or "graded 1PL").
fit_item_models <- function(fit) {
  if (fit$families) return(unname(fit$item_models))
  items <- ncol(fit$data)
  if (fit$type == "graded")
    return(rep(if (fit$model == "1PL") "graded 1PL"
               else if (fit$model %in% c("Rasch", "common-slope")) "graded Rasch" else "graded", items))
  rep(fit$model, items)
}
