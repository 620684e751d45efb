# Simulated responses from given or fitted item parameters, through
# item_probabilities(), so that they follow the model the core fits
# (including its capped boundaries for out-of-order graded intercepts).

simulate_responses <- function(parameters, n = NULL, model = "2PL",
                               type = c("dichotomous", "graded"), dims = NULL, theta = NULL) {
  if (names_item_families(model)) return(simulate_family_responses(parameters, n, model, dims, theta))
  type <- match.arg(type)
  if (!is.character(model) || length(model) != 1L || !model %in% names(model_codes))
    stop_input("model must be one of \"1PL\", \"2PL\" or \"3PL\"")
  if (model == "3PL" && type == "graded")
    stop_input("model = \"3PL\" is for dichotomous items only; graded items take \"1PL\" or \"2PL\"")
  if (is.data.frame(parameters)) parameters <- as.matrix(parameters)
  if (!is.matrix(parameters) || !is.numeric(parameters) || !nrow(parameters))
    stop_input("parameters must be a numeric matrix with one row per item, in the layout of coef()")
  if (is.null(dims)) {
    named <- grepl("^a[0-9]+$", colnames(parameters) %||% character(0))
    dims <- if (any(named)) sum(named) else 1L
  }
  dims <- check_count(dims, "dims")
  zetas <- simulation_parameters(parameters, model, type, dims)
  items <- rownames(parameters) %||% paste0("item", seq_len(nrow(parameters)))

  if (is.null(theta)) {
    if (is.null(n)) stop_input("give n, the number of examinees, or theta")
    n <- check_count(n, "n")
    theta <- matrix(stats::rnorm(n * dims), n, dims)
  } else {
    theta <- check_theta(theta, dims, n)
  }
  x <- draw_responses(zetas$fit, theta)
  if (type == "graded") x <- x - 1L
  dimnames(x) <- list(NULL, items)
  colnames(theta) <- trait_names(dims)
  attr(x, "theta") <- theta
  x
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Checks a parameter matrix in the layout of coef() and returns the
# minimal fit description that item_probabilities() reads.
simulation_parameters <- function(parameters, model, type, dims) {
  p <- unname(parameters)
  storage.mode(p) <- "double"
  slopes <- p[, seq_len(min(dims, ncol(p))), drop = FALSE]
  if (type == "dichotomous") {
    if (!ncol(p) %in% (dims + 1:2))
      stop_input("parameters for dichotomous items need %d slope column(s), the intercept d and (for the 3PL) the guessing g: %d or %d columns, not %d",
                 dims, dims + 1L, dims + 2L, ncol(p))
    g <- if (ncol(p) == dims + 2L) p[, dims + 2L] else rep(0, nrow(p))
    if (!all(is.finite(p[, seq_len(dims + 1L)])) || !all(is.finite(g)))
      stop_input("parameters has missing or infinite slopes, intercepts or guessing values")
    if (model == "3PL") {
      if (ncol(p) != dims + 2L) stop_input("model = \"3PL\" needs the guessing column g in parameters")
      if (any(g < 0 | g >= 1)) stop_input("the guessing column of parameters must lie in [0, 1)")
    } else if (any(g != 0)) {
      stop_input("parameters has guessing values other than 0, but model = \"%s\"; use model = \"3PL\"", model)
    }
    zetas <- cbind(p[, seq_len(dims + 1L), drop = FALSE], g)
    categories <- rep(2L, nrow(p))
  } else {
    if (ncol(p) <= dims)
      stop_input("parameters for graded items need %d slope column(s) and at least one intercept column", dims)
    intercepts <- p[, -seq_len(dims), drop = FALSE]
    given <- !is.na(intercepts)
    categories <- rowSums(given) + 1L
    # Intercepts fill each row from the left; NA pads items with fewer categories.
    leading <- outer(categories, seq_len(ncol(given)), ">")
    if (any(categories < 2L) || any(given != leading))
      stop_input("each item of parameters needs its intercepts in the first columns after the slopes, padded with NA on the right")
    if (!all(is.finite(slopes)) || !all(is.finite(intercepts[given])))
      stop_input("parameters has missing or infinite slopes or intercepts")
    zetas <- p
  }
  if (model == "1PL" && any(slopes != 1))
    stop_input("model = \"1PL\" has all slopes 1, but parameters has other slopes; use model = \"2PL\"")
  list(fit = list(core = list(zetas = zetas), dims = dims, type = type, categories = categories,
                  layout = classic_layout(dims, type == "dichotomous", categories)))
}

# One response per examinee (row of theta) and item: codes 0/1 for
# dichotomous items, 1 ... K for graded ones.
draw_responses <- function(fit, theta) {
  probabilities <- item_probabilities(fit, theta)
  n <- nrow(theta)
  vapply(probabilities, function(p) {
    u <- stats::runif(n)
    if (fit$type == "dichotomous") return(as.integer(u < p[, 2]))
    k <- ncol(p)
    cumulative <- t(apply(p, 1, cumsum))[, -k, drop = FALSE]
    1L + as.integer(rowSums(u > matrix(cumulative, n)))
  }, integer(n))
}

simulate.quenmire_fit <- function(object, nsim = 1, seed = NULL, n = NULL, theta = NULL, ...) {
  refuse_unused(..., call = "simulate() of a fit",
                pointers = c(Theta = "use theta =", N = "use n =", use = "give the traits as theta ="))
  nsim <- check_count(nsim, "nsim")
  # Seed handling as in stats' simulate methods: the state before the call
  # is restored when a seed is given, and returned as attribute "seed".
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    saved <- get(".Random.seed", envir = .GlobalEnv)
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", saved, envir = .GlobalEnv))
  }
  refuse_groups(object, "object")
  if (is.null(theta) && is.null(n)) n <- object$nobs
  fit <- list(core = object$core, dims = object$dims, type = object$type,
              categories = object$categories, layout = object$layout)
  items <- colnames(object$data)
  sims <- lapply(seq_len(nsim), function(s) {
    traits <- if (is.null(theta)) latent_draws(object, check_count(n, "n"))
              else check_theta(theta, object$dims, n)
    x <- draw_responses(fit, traits)
    # Graded codes as in the fitted data (from 0 when those started at 0).
    if (object$type != "dichotomous") x <- x - object$code_shift
    dimnames(x) <- list(NULL, items)
    colnames(traits) <- trait_names(object$dims)
    attr(x, "theta") <- traits
    x
  })
  names(sims) <- paste0("sim_", seq_len(nsim))
  attr(sims, "seed") <- rng_state
  sims
}

# Traits from the fit's latent distribution: N(0, I), or the estimated one.
latent_draws <- function(fit, n) {
  z <- matrix(stats::rnorm(n * fit$dims), ncol = fit$dims)
  if (is.null(fit$latent)) return(z)
  reg <- fit$latent$regression
  if (!is.null(reg)) {
    # A latent regression: the fit's own examinees around their regression
    # means; any other number of examinees from the traits' marginal normal.
    if (n == nrow(reg$x)) return(reg$x %*% reg$coefficients + z %*% chol(reg$residual[[1]]))
    return(sweep(z %*% chol(reg$marginal_covariance), 2, reg$marginal_mean, "+"))
  }
  if (!is.null(fit$latent$histogram)) {
    # A histogram density: nodes drawn by their weights, spread uniformly
    # over their cells.
    x <- fit$grid$nodes[, 1]
    at <- sample.int(length(x), n, replace = TRUE, prob = fit$latent$histogram[, 1])
    return(matrix(x[at] + (stats::runif(n) - 0.5) * (x[2] - x[1]), n, 1))
  }
  sweep(z %*% chol(fit$latent$covariances[[1]]), 2, fit$latent$means[1, ], "+")
}

check_theta <- function(theta, dims, n) {
  if (is.data.frame(theta)) theta <- as.matrix(theta)
  if (is.null(dim(theta))) theta <- matrix(theta, ncol = 1L)
  if (!is.numeric(theta) || ncol(theta) != dims || !nrow(theta) || !all(is.finite(theta)))
    stop_input("theta must be finite latent trait values, a matrix with one row per examinee and %d column(s)", dims)
  if (!is.null(n) && check_count(n, "n") != nrow(theta))
    stop_input("n is %d but theta has %d rows; give one of them", n, nrow(theta))
  theta
}

# Responses to items of the families (R/kinds.R) from a parameter matrix
# with the column names of coef(): scores from 0 for polytomous items.
simulate_family_responses <- function(parameters, n, model, dims, theta) {
  if (is.data.frame(parameters)) parameters <- as.matrix(parameters)
  columns <- colnames(parameters)
  if (!is.matrix(parameters) || !is.numeric(parameters) || !nrow(parameters) || is.null(columns))
    stop_input("parameters must be a numeric matrix with one row per item and the column names of coef()")
  items <- rownames(parameters) %||% paste0("item", seq_len(nrow(parameters)))
  models <- check_item_models(model, items)
  if (is.null(dims)) {
    slope_dims <- as.integer(sub("^a([0-9]+).*$", "\\1", grep("^a[0-9]+(\\.[0-9]+)?$", columns, value = TRUE)))
    dims <- if (length(slope_dims)) max(slope_dims) else 1L
  }
  dims <- check_count(dims, "dims")
  given <- function(i, pattern) sum(grepl(pattern, columns) & !is.na(parameters[i, ]))
  categories <- vapply(seq_along(models), function(i) switch(models[i],
    "1PL" = , "2PL" = , "3PL" = , "4PL" = 2L,
    rsm = given(i, "^t[0-9]+$") + 1L,
    given(i, "^d[0-9]+$") + 1L), integer(1))
  if (any(categories < 2L))
    stop_input("parameters gives item(s) %s no steps or thresholds", paste(items[categories < 2L], collapse = ", "))
  kinds <- vapply(models, function(m) item_models[[m]]$kind, character(1), USE.NAMES = FALSE)
  layout <- item_layout(kinds, dims, categories)
  missing_columns <- setdiff(layout$columns, columns)
  if (length(missing_columns))
    stop_input("parameters needs the column(s) %s for model %s", paste(missing_columns, collapse = ", "),
               paste(unique(models), collapse = ", "))
  zetas <- unname(parameters[, layout$columns, drop = FALSE])
  used <- matrix(FALSE, nrow(zetas), ncol(zetas))
  for (i in seq_along(models)) used[i, layout$map[[i]]] <- TRUE
  if (!all(is.finite(zetas[used])))
    stop_input("parameters has missing or infinite values where the items' models need them")
  probability <- layout$columns %in% c("g", "u")
  if (any(zetas[, probability][used[, probability]] < 0 | zetas[, probability][used[, probability]] > 1))
    stop_input("the guessing and upper asymptote columns of parameters must lie in [0, 1]")
  if (is.null(theta)) {
    if (is.null(n)) stop_input("give n, the number of examinees, or theta")
    theta <- matrix(stats::rnorm(check_count(n, "n") * dims), ncol = dims)
  } else {
    theta <- check_theta(theta, dims, n)
  }
  binary <- all(categories == 2L) && all(vapply(models, function(m) item_models[[m]]$binary, logical(1)))
  fit <- list(core = list(zetas = zetas), dims = dims, type = if (binary) "dichotomous" else "polytomous",
              categories = categories, layout = layout)
  x <- draw_responses(fit, theta)
  if (!binary) x <- x - 1L
  dimnames(x) <- list(NULL, items)
  colnames(theta) <- trait_names(dims)
  attr(x, "theta") <- theta
  x
}
