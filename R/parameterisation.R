# The item parameters in the IRT (difficulty) form, with standard errors by
# the delta method. Each reported parameter is one rule over the entries of
# an item's vector (named as in kind_columns()), so that the values and
# their gradients come from one place:
#   entry:  an entry as it is (slopes, g, u);
#   linear: w'z (the centred category slopes and intercepts of the nominal
#           model);
#   ratio:  -w'z / m, with m the slope (one dimension) or the
#           multidimensional discrimination sqrt(sum a^2) (several);
#   norm:   m itself (MDISC, several dimensions only).

parameterisations <- c("slope-intercept", "irt")

# The parameterisation asked of coef() or summary(); IRTpars = TRUE, as
# users bring it from elsewhere, is the IRT form.
check_parameterisation <- function(parameterisation, IRTpars, choices = parameterisations,
                                   given = TRUE) {
  aliases <- c(irtpars = "irt", difficulty = "irt", intercept = "slope-intercept",
               slope_intercept = "slope-intercept")
  aliases <- aliases[aliases %in% choices]
  form <- match_name(parameterisation, choices, "parameterisation", aliases)
  if (is.null(IRTpars)) return(form)
  IRTpars <- check_flag(IRTpars, "IRTpars")
  asked <- if (IRTpars) "irt" else "slope-intercept"
  if (given && form != asked)
    stop_input("IRTpars = %s asks for parameterisation = \"%s\", but parameterisation = \"%s\" was given; give one of them",
               IRTpars, asked, form)
  asked
}

# The rules of one item's IRT parameters, given its kind, the number of
# dimensions and of categories.
irt_rules <- function(kind, dims, categories) {
  slopes <- slope_names(dims)
  k <- categories
  steps <- seq_len(k - 1L)
  rule <- function(name, type, weights = NULL) list(name = name, type = type, weights = weights)
  one <- function(entry) stats::setNames(1, entry)
  slope_rules <- if (kind == "nominal") list() else c(
    lapply(slopes, function(s) rule(s, "entry", one(s))),
    if (dims > 1L) list(rule("MDISC", "norm")))
  switch(kind,
    logistic = , guessing = , four_parameter = c(
      slope_rules, list(rule("b", "ratio", one("d"))),
      if (kind != "logistic") list(rule("g", "entry", one("g"))),
      if (kind == "four_parameter") list(rule("u", "entry", one("u")))),
    graded = , partial_credit = c(
      slope_rules, lapply(steps, function(j) rule(paste0("b", j), "ratio", one(paste0("d", j))))),
    rating_scale = {
      # The step of category j is a theta + d + t_j: the location is the mean
      # step difficulty and the thresholds its offsets, which sum to zero.
      thresholds <- paste0("t", steps)
      mean_weights <- stats::setNames(rep(1 / (k - 1L), k - 1L), thresholds)
      c(slope_rules, list(rule("b", "ratio", c(d = 1, mean_weights))),
        lapply(steps, function(j) rule(paste0("tau", j), "ratio",
                                       replace(-mean_weights, j, 1 - 1 / (k - 1L)))))
    },
    nominal = {
      # Category 0 has slope and intercept 0; the reported ones are centred
      # over all k categories.
      centred <- function(entries, prefix) lapply(0:(k - 1L), function(c)
        rule(paste0(prefix, c), "linear", stats::setNames((steps == c) - 1 / k, entries)))
      c(unlist(lapply(seq_len(dims), function(j)
          centred(paste0("a", j, ".", steps), paste0("alpha", j, "."))), recursive = FALSE),
        centred(paste0("d", steps), "gamma"))
    })
}

# The value of a rule at the item's entries z (named) and its gradient over
# the entries (named; only those it depends on).
apply_irt_rule <- function(rule, z, slopes) {
  w <- rule$weights
  if (rule$type %in% c("entry", "linear")) return(list(value = sum(w * z[names(w)]), gradient = w))
  a <- z[slopes]
  m <- sqrt(sum(a^2))
  if (rule$type == "norm") return(list(value = m, gradient = a / m))
  s <- sum(w * z[names(w)])
  list(value = -s / m, gradient = c(-w / m, s * a / m^3))
}

# The order of the IRT columns over a test: slopes, MDISC, difficulties and
# locations, thresholds, nominal category slopes and intercepts, g, u.
irt_column_order <- function(names) {
  names <- unique(names)
  group <- ifelse(grepl("^a[0-9]+$", names), 1, ifelse(names == "MDISC", 2,
           ifelse(names == "b", 3, ifelse(grepl("^b[0-9]", names), 4,
           ifelse(grepl("^tau", names), 5, ifelse(grepl("^alpha", names), 6,
           ifelse(grepl("^gamma", names), 7, ifelse(names == "g", 8, 9))))))))
  number <- suppressWarnings(as.numeric(sub("^[A-Za-z]+([0-9]+).*$", "\\1", names)))
  second <- suppressWarnings(as.numeric(sub("^alpha[0-9]+\\.([0-9]+)$", "\\1", names)))
  number[is.na(number)] <- 0
  second[is.na(second)] <- 0
  names[order(group, ifelse(group == 6, second, number), number)]
}

# For every cell of coef(), the name of its parameter in vcov() (NA for the
# fixed ones and unused cells): shared entries are one parameter, named
# after their first item, and the common-slope model's slopes are its
# latent common slopes.
vcov_cell_names <- function(fit, se) {
  coefs <- fit$coefficients
  out <- matrix(NA_character_, nrow(coefs), ncol(coefs), dimnames = dimnames(coefs))
  m <- se$members
  out[cbind(m$item, m$column)] <- rownames(se$vcov)[m$group]
  if (!is.null(fit$common_slope)) {
    traits <- names(fit$common_slope)
    for (k in seq_along(traits)) {
      name <- paste0("common_slope_", traits[k])
      if (name %in% rownames(se$vcov)) out[, paste0("a", k)] <- name
    }
  }
  out
}

# The IRT parameters of a fit: a matrix of estimates (items x columns, NA
# where an item has no such parameter) and, when `se` (the fit's standard
# errors) is given, one of their delta-method standard errors.
irt_parameters <- function(fit, se = NULL) {
  coefs <- fit$coefficients
  layout <- fit$layout
  d <- fit$dims
  slopes <- slope_names(d)
  cells <- if (!is.null(se)) vcov_cell_names(fit, se)
  per_item <- lapply(seq_len(nrow(coefs)), function(i) {
    entries <- kind_columns(layout$kinds[i], d, fit$categories[i])
    z <- coefs[i, entries]
    rules <- irt_rules(layout$kinds[i], d, fit$categories[i])
    out <- lapply(rules, function(r) {
      v <- apply_irt_rule(r, z, slopes)
      s <- NA_real_
      if (!is.null(se)) {
        g <- v$gradient[v$gradient != 0]
        names_g <- cells[i, names(g)]
        keep <- !is.na(names_g)
        if (any(keep)) {
          # Entries that share one parameter add their gradients.
          g <- tapply(g[keep], names_g[keep], sum)
          s <- sqrt(drop(crossprod(g, se$vcov[names(g), names(g), drop = FALSE] %*% g)))
        }
      }
      list(value = unname(v$value), se = unname(s))
    })
    names(out) <- vapply(rules, `[[`, character(1), "name")
    out
  })
  columns <- irt_column_order(unlist(lapply(per_item, names)))
  estimates <- matrix(NA_real_, nrow(coefs), length(columns), dimnames = list(rownames(coefs), columns))
  errors <- estimates
  for (i in seq_along(per_item)) for (n in names(per_item[[i]])) {
    estimates[i, n] <- per_item[[i]][[n]][["value"]]
    errors[i, n] <- per_item[[i]][[n]][["se"]]
  }
  list(estimates = estimates, se = if (!is.null(se)) errors)
}

# What the IRT columns of a fit with items of these kinds are, for printing.
irt_description <- function(kinds, dims) {
  m <- if (dims > 1L) "MDISC" else "a"
  has <- function(...) any(kinds %in% c(...))
  parts <- c(
    if (dims > 1L) "MDISC = sqrt(sum a^2), the multidimensional discrimination",
    if (has("logistic", "guessing", "four_parameter")) sprintf("b = -d/%s", m),
    if (has("graded")) sprintf("graded items: b_k = -d_k/%s, the category boundaries", m),
    if (has("partial_credit")) sprintf("partial credit items: b_k = -d_k/%s, the step difficulties", m),
    if (has("rating_scale")) sprintf("rating scale items: location b = -(d + mean t)/%s and thresholds tau_k = -(t_k - mean t)/%s, summing to 0", m, m),
    if (has("nominal")) "nominal items: category slopes alpha and intercepts gamma centred over all categories (category 0 included)")
  paste(parts, collapse = "; ")
}
