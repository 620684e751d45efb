# The IRT form of the item parameters against a conversion written here from
# the model formulas, and its standard errors against the delta method with
# the Jacobian taken by finite differences.

# Every family of one dimension on a small sample (three categories for the
# polytomous items, so that the rating scale has thresholds to centre).
parameterisation_fits <- local({
  fits <- NULL
  function() {
    if (!is.null(fits)) return(fits)
    set.seed(11)
    n <- 2000
    theta <- rnorm(n)
    # Items with and without guessing and upper asymptotes below 1, so that
    # the 4PL has estimates at the bounds 0 and 1.
    g <- c(0.2, 0, 0.25, 0, 0.15, 0)
    u <- c(1, 0.9, 1, 0.92, 1, 1)
    binary <- sapply(1:6, function(j) rbinom(n, 1, g[j] + (u[j] - g[j]) * plogis(1.8 * theta - 1 + 0.4 * j)))
    colnames(binary) <- paste0("i", 1:6)
    theta <- theta[1:500]
    n <- 500
    poly <- sapply(1:4, function(j) findInterval(1.2 * theta + rnorm(n), c(-0.8, 0.4) + 0.2 * j))
    colnames(poly) <- paste0("p", 1:4)
    fits <<- list(
      "2PL" = irt_fit(binary, model = "2PL"),
      "3PL" = irt_fit(binary, model = "3PL"),
      "4PL" = irt_fit(binary, model = "4PL"),
      graded = irt_fit(poly, model = "graded"),
      gpcm = irt_fit(poly, model = "gpcm"),
      pcm = irt_fit(poly, model = "pcm"),
      rsm = irt_fit(poly, model = "rsm"),
      nominal = irt_fit(poly, model = "nominal"),
      mixed = irt_fit(cbind(binary[1:500, 1:4], poly), model = rep(c("2PL", "graded"), each = 4)),
      "common slope" = irt_fit(binary, model = "common-slope"))
    fits
  }
})

# The IRT parameters of one item from its slope-intercept row, written from
# the formulas: P(X >= k) = logistic(a (theta - b_k)) for graded items, the
# steps a (theta - b_k) of the partial credit models, the rating scale's
# steps a theta + d + t_k as a (theta - (b + tau_k)) with the tau summing to
# 0, and the nominal model's category slopes and intercepts relative to
# category 0 centred over the categories.
reference_irt <- function(row, model) {
  row <- row[!is.na(row)]
  a <- row["a1"][[1]]
  switch(model,
    "2PL" = , "3PL" = , "4PL" = , "common slope" = {
      out <- c(a1 = a, b = -row[["d"]] / a)
      if ("g" %in% names(row) && model %in% c("3PL", "4PL")) out <- c(out, g = row[["g"]])
      if (model == "4PL") out <- c(out, u = row[["u"]])
      out
    },
    graded = , gpcm = , pcm = {
      d <- row[grepl("^d[0-9]", names(row))]
      c(a1 = a, stats::setNames(-d / a, sub("d", "b", names(d))))
    },
    rsm = {
      steps <- -(row[["d"]] + row[grepl("^t", names(row))]) / a
      c(a1 = a, b = mean(steps), stats::setNames(steps - mean(steps), paste0("tau", seq_along(steps))))
    },
    nominal = {
      slopes <- c(0, row[grepl("^a1\\.", names(row))])
      intercepts <- c(0, row[grepl("^d", names(row))])
      k <- seq_along(slopes) - 1
      c(stats::setNames(slopes - mean(slopes), paste0("alpha1.", k)),
        stats::setNames(intercepts - mean(intercepts), paste0("gamma", k)))
    })
}

item_model <- function(fit, name, i) if (name == "mixed") c(rep("2PL", 4), rep("graded", 4))[i] else name

reference_irt_table <- function(fit, name, coefs = fit$coefficients) {
  rows <- lapply(seq_len(nrow(coefs)), function(i) reference_irt(coefs[i, ], item_model(fit, name, i)))
  columns <- unique(unlist(lapply(rows, names)))
  out <- matrix(NA_real_, nrow(coefs), length(columns), dimnames = list(rownames(coefs), columns))
  for (i in seq_along(rows)) out[i, names(rows[[i]])] <- rows[[i]]
  out
}

# The coefficients with the estimated parameters `p` (named as in vcov())
# laid in; a parameter named after one item whose column no other item has
# in vcov() is shared by every item (the common slopes, the rating scale's
# thresholds).
coefficients_at <- function(fit, p) {
  coefs <- fit$coefficients
  names_v <- names(p)
  for (n in names_v) {
    if (grepl("^common_slope_", n)) {
      coefs[, "a1"] <- p[[n]]
      next
    }
    parts <- strsplit(n, ":", fixed = TRUE)[[1]]
    column <- parts[2]
    others <- grepl(paste0(":", column, "$"), names_v)
    if (sum(others) == 1L && nrow(coefs) > 1L) coefs[, column] <- p[[n]] else coefs[parts[1], column] <- p[[n]]
  }
  coefs
}

# Delta-method SEs with the Jacobian of the conversion by central differences.
finite_difference_se <- function(fit, name, columns) {
  v <- vcov(fit)
  at <- fit$coefficients
  p0 <- stats::setNames(vapply(rownames(v), function(n) {
    if (grepl("^common_slope_", n)) return(at[1, "a1"])
    parts <- strsplit(n, ":", fixed = TRUE)[[1]]
    at[parts[1], parts[2]]
  }, numeric(1)), rownames(v))
  # Latent parameters, and asymptotes at a bound (whose SEs are NA, and on
  # which the columns checked do not depend), stay where they are.
  keep <- !grepl("^(sd|mean|cor)_", names(p0)) & !is.na(diag(v))
  convert <- function(p) {
    full <- p0
    full[keep] <- p
    reference_irt_table(fit, name, coefficients_at(fit, full))[, columns, drop = FALSE]
  }
  h <- 1e-5
  base <- p0[keep]
  jacobian <- sapply(seq_along(base), function(j) {
    e <- replace(numeric(length(base)), j, h)
    c(convert(base + e) - convert(base - e)) / (2 * h)
  })
  sigma <- v[keep, keep, drop = FALSE]
  matrix(sqrt(diag(jacobian %*% sigma %*% t(jacobian))), nrow(at), length(columns),
         dimnames = list(rownames(at), columns))
}

test_that("the IRT form of every family matches a conversion from the formulas, SEs by the delta method", {
  for (name in names(parameterisation_fits())) {
    fit <- parameterisation_fits()[[name]]
    irt <- coef(fit, parameterisation = "irt")
    reference <- reference_irt_table(fit, name)
    expect_setequal(colnames(reference), setdiff(colnames(irt), if (name %in% c("2PL", "common slope")) "g"))
    expect_equal(irt[, colnames(reference)], reference, tolerance = 1e-10, info = name)

    with_se <- coef(fit, parameterisation = "irt", se = TRUE)
    # Guessing and upper asymptotes at their bounds have SEs near 0; the
    # delta method through them is not what is checked here.
    columns <- setdiff(colnames(reference), c("g", "u"))
    expected <- finite_difference_se(fit, name, columns)
    expect_equal(with_se[, paste0("se_", columns)], `colnames<-`(expected, paste0("se_", columns)),
                 tolerance = 1e-5, info = name)
  }
})

test_that("the difficulty has its SE in summary, and IRTpars = TRUE is the IRT form", {
  fit <- parameterisation_fits()[["graded"]]
  irt <- coef(fit, parameterisation = "irt", se = TRUE)
  expect_identical(coef(fit, IRTpars = TRUE, se = TRUE), irt)
  expect_identical(coef(fit, IRTpars = FALSE), coef(fit))
  both <- summary(fit)$items
  expect_equal(both$se_b2, unname(irt[, "se_b2"]))
  expect_equal(both$se_d2, unname(coef(fit, se = TRUE)[, "se_d2"]))
  only <- summary(fit, parameterisation = "irt")$items
  expect_false(any(grepl("^d", names(only))))
  expect_false(any(grepl("^b", names(summary(fit, IRTpars = FALSE)$items))))
  # The fixed column appears only when some item is held fixed.
  expect_null(both$fixed)
  # Models without guessing show no guessing column, in either form.
  rasch <- parameterisation_fits()[["common slope"]]
  expect_false(any(c("g", "se_g") %in% names(summary(rasch)$items)))
  expect_false("g" %in% as.data.frame(rasch)$parameter)
  # In a mixed test, the parameters an item does not have print blank.
  mixed <- capture.output(print(summary(parameterisation_fits()[["mixed"]], parameterisation = "irt")))
  expect_false(any(grepl("NA", mixed[grepl("^(i|p)[1-4] ", mixed)])))
})

test_that("several dimensions give MDISC and the multidimensional difficulty", {
  set.seed(3)
  n <- 500
  theta <- matrix(rnorm(2 * n), n)
  A <- cbind(c(1.2, 0.8, 1, 0.5, 1.4), c(0, 0.6, 0.9, 1.3, 0.4))
  x <- (matrix(runif(n * 5), n) < plogis(theta %*% t(A) + rep(c(0.4, -0.2, 0.1, 0.6, -0.5), each = n))) * 1L
  colnames(x) <- paste0("i", 1:5)
  fit <- irt_fit(x, dims = 2, grid = quadrature_grid(2, points = 11))
  irt <- coef(fit, parameterisation = "irt", se = TRUE)
  coefs <- coef(fit)
  mdisc <- sqrt(coefs[, "a1"]^2 + coefs[, "a2"]^2)
  expect_equal(irt[, "MDISC"], mdisc)
  expect_equal(irt[, "b"], -coefs[, "d"] / mdisc)
  # SE of MDISC and MDIFF by finite differences of the same formulas.
  v <- vcov(fit)
  for (item in rownames(coefs)) {
    names_i <- grep(paste0("^", item, ":"), rownames(v), value = TRUE)
    p <- coefs[item, sub(".*:", "", names_i)]
    f <- function(p) {
      a <- c(if ("a1" %in% names(p)) p[["a1"]] else coefs[item, "a1"], if ("a2" %in% names(p)) p[["a2"]] else 0)
      c(sqrt(sum(a^2)), -p[["d"]] / sqrt(sum(a^2)))
    }
    J <- sapply(seq_along(p), function(j) {
      e <- replace(numeric(length(p)), j, 1e-5)
      (f(p + e) - f(p - e)) / 2e-5
    })
    expected <- sqrt(diag(J %*% v[names_i, names_i] %*% t(J)))
    expect_equal(unname(irt[item, c("se_MDISC", "se_b")]), expected, tolerance = 1e-6, info = item)
  }
})

test_that("a probability estimated at its bound prints as such, not as an SE of 0", {
  fit <- parameterisation_fits()[["4PL"]]
  at <- coef(fit)[, "g"] < 1e-6 | coef(fit)[, "u"] > 1 - 1e-6
  expect_true(any(at) && !all(at))
  s <- summary(fit)
  expect_identical(s$bounds$se_g | s$bounds$se_u, unname(at))
  printed <- capture.output(print(s))
  rows <- printed[grepl(paste0("^(", paste(rownames(coef(fit))[at], collapse = "|"), ") "), printed)]
  expect_true(all(grepl("at bound", rows)))
  expect_false(any(grepl("at bound", printed[grepl(paste0("^(", paste(rownames(coef(fit))[!at], collapse = "|"), ") "), printed)])))
})

test_that("the parameterisation arguments are checked", {
  fit <- parameterisation_fits()[["2PL"]]
  expect_error(coef(fit, parameterisation = "difficulties"), "parameterisation must be one of")
  expect_error(coef(fit, IRTpars = NA), "IRTpars must be TRUE or FALSE")
  expect_error(coef(fit, parameterisation = "slope-intercept", IRTpars = TRUE),
               "IRTpars = TRUE asks for parameterisation = \"irt\"")
  expect_error(summary(fit, parameterisation = "irt", IRTpars = FALSE), "give one of them")
})
