# irt_fit(): checks and prepares the arguments of one calibration, calls the
# core and wraps its result list, unchanged, in a quenmire_fit. The standard
# models go to the core as a model description (R/standard.R); the classic
# model with anchors, and the Bayesian mode, through the classic routines.

model_codes <- c("1PL" = 1L, "2PL" = 2L, "3PL" = 3L)

irt_fit <- function(data, model = "2PL", dims = 1, grid = quadrature_grid(dims),
                    type = c("auto", "dichotomous", "graded"), weights = NULL,
                    anchors = NULL, start = NULL, prior = FALSE, fixed_guessing = TRUE,
                    tol = 1e-4, verbose = FALSE, na_action = c("missing", "fail", "omit"),
                    threads = NULL, identification = c("standard", "anchors"),
                    constrained_items = NULL, fixed = NULL, max_iterations = 500,
                    loadings = NULL, group = NULL, invariance = "all",
                    person = NULL, item = NULL, response = NULL, cluster = NULL, shards = NULL,
                    responses, se = TRUE, se_method = "observed",
                    cluster_timeout = 600, density = "normal",
                    density_smooth = 0, density_degree = NULL, structure = "auto",
                    checkpoint = NULL, resume = NULL, covariates = NULL, covariate_data = NULL,
                    method = "auto", seed = NULL) {
  call <- match.call()
  # MH-RM has defaults of its own for these.
  given <- c(tol = !missing(tol), max_iterations = !missing(max_iterations))
  if (!missing(responses)) {
    if (!missing(data)) stop_input("give the responses as data or as responses, not both")
    data <- responses
  }
  families <- names_item_families(model)
  if (!families) model <- check_model(model)
  # A loading pattern says how many traits there are.
  if (!is.null(loadings) && missing(dims))
    dims <- if (is.list(loadings) && !is.data.frame(loadings)) length(loadings) else NCOL(loadings)
  type <- match_name(type, c("auto", "dichotomous", "graded"), "type", c(grm = "graded"))
  na_action <- match_name(na_action, c("missing", "fail", "omit"), "na_action")
  # Anchors belong to the classic model, which they identify.
  if (missing(identification) && !is.null(anchors)) identification <- "anchors"
  identification <- match_name(identification, c("standard", "anchors"), "identification")
  dims <- check_count(dims, "dims")
  fixed_guessing <- check_flag(fixed_guessing, "fixed_guessing")
  verbose <- check_flag(verbose, "verbose")
  tol <- check_positive(tol, "tol")
  threads <- resolve_threads(threads)
  se <- check_flag(se, "se")
  se_method <- check_se_method(se_method)
  density <- check_density(density, density_smooth, density_degree, dims, if (!families) model)
  structure_kind <- match_name(structure, bifactor_structures, "structure")
  # The structures that insist on the bifactor reduction, as the messages name them.
  reduced_kind <- structure_kind %in% c("bifactor", "testlet")
  asked_structure <- sprintf("structure = \"%s\"", structure_kind)

  # A bifactor pattern brings its own grid (R/bifactor.R): without a grid
  # the choice of the product grid or QMCEM waits for it.
  grid_given <- !missing(grid)
  integration <- choose_method(method, dims, if (grid_given) grid,
                               defer = !grid_given && structure_kind != "product" && !is.null(loadings) &&
                                 is.null(person) && is.null(item) && is.null(response))
  if (!is.null(integration$grid)) grid <- integration$grid
  if (integration$method == "MHRM") {
    check_mhrm_model(group, density, model)
    if (reduced_kind || !is.null(covariates))
      stop_input("method = \"MHRM\" fits neither %s nor covariates; leave method out with them",
                 if (reduced_kind) asked_structure else "structure = \"bifactor\"")
    integration$mhrm <- mhrm_control(seed, if (given[["tol"]]) tol,
                                     if (given[["max_iterations"]]) max_iterations, information = se)
  } else if (!is.null(seed)) {
    stop_input("seed is for the random draws of method = \"MHRM\"; leave it out for method = \"%s\"",
               integration$method)
  }
  # A list of priors asks for the standard model with normal priors; TRUE for
  # the classic Bayesian mode.
  priors <- NULL
  if (is.list(prior)) {
    priors <- check_priors(prior, if (!families) model
                                  else if (any(toupper(trimws(model)) == "4PL")) "4PL"
                                  else if (any(toupper(trimws(model)) == "3PL")) "3PL" else "2PL")
    if (identification == "anchors")
      stop_input("prior as a list of normal priors is for the standard models; leave identification = \"standard\"")
    prior <- FALSE
  }
  prior <- check_flag(prior, "prior")
  # The classic routines read a missing response as 0, so their models
  # take complete rows only.
  classic <- identification == "anchors" || prior
  if (classic && na_action == "missing") na_action <- "fail"
  if (classic && !is.null(fixed))
    stop_input("fixed is for the standard models; leave identification = \"standard\" and prior = FALSE")
  if (!classic && !is.null(anchors))
    stop_input("anchors belong to identification = \"anchors\"; the standard models are identified by constrained_items")
  if (reduced_kind && (classic || !is.null(person) || !is.null(item) || !is.null(response)))
    stop_input("%s is for the standard models of a response matrix; leave identification = \"standard\" and prior = FALSE, and give the responses as a matrix",
               asked_structure)
  if (classic && (!is.null(loadings) || !is.null(group) || (!families && model %in% c("Rasch", "common-slope"))))
    stop_input("loadings, group and the models \"Rasch\" and \"common-slope\" belong to the standard models; leave identification = \"standard\" and prior = FALSE")
  if (integration$method == "QMCEM" && reduced_kind)
    stop_input("%s integrates on its reduced grid; leave method out (or \"grid\") with it", asked_structure)
  if (integration$method %in% c("QMCEM", "MHRM") && (classic || !is.null(person) || !is.null(item) || !is.null(response)))
    stop_input("method = \"%s\" is for the standard models of response matrices; leave identification = \"standard\" and prior = FALSE, and give data as a matrix",
               integration$method)
  if (classic && !is.null(density))
    stop_input("density = \"%s\" belongs to the standard models; leave identification = \"standard\" and prior = FALSE",
               density$kind)
  if (classic && families) {
    check_item_models(unname(model), as.character(seq_along(model)))
    stop_input("model = %s names item families of the standard models; leave identification = \"standard\" and prior = FALSE (normal priors go in as a list)",
               if (length(model) == 1L) sprintf("\"%s\"", model) else "a vector of names")
  }
  # The standard models' EM takes at most 1e7 iterations.
  max_iterations <- check_count(max_iterations, "max_iterations",
                                max = if (classic) .Machine$integer.max else 1e7)
  long_format <- !is.null(person) || !is.null(item) || !is.null(response)
  if (!is.null(covariates) && (classic || !is.null(density)))
    stop_input("covariates (a latent regression) are for the standard models with the normal density; %s",
               if (classic) "leave identification = \"standard\" and prior = FALSE"
               else "leave density = \"normal\"")
  if (!is.null(covariates) && long_format) {
    # Long-format responses with covariates are fitted as a response matrix.
    if (!is.null(cluster) || !is.null(shards) || !is.null(weights) || !is.null(group))
      stop_input("long-format data with covariates are fitted as a response matrix in this process: cluster, shards, weights and group are not available with them; give the responses as a matrix (one row per examinee) for weights and group")
    wide <- long_regression_data(data, person, item, response, covariates, covariate_data)
    message(sprintf("covariates with long-format data: fitted as a response matrix of %d persons and %d items (rows in the order of the persons' first rows)",
                    nrow(wide$x), ncol(wide$x)))
    again <- call
    again[[1L]] <- irt_fit
    again$data <- wide$x
    again$responses <- NULL
    again$person <- NULL
    again$item <- NULL
    again$response <- NULL
    again$covariate_data <- wide$covariate_data
    fit <- eval(again, parent.frame())
    # The fit keeps the call as given (not the matrix built here) and the
    # long data's columns, so that irt_scores() reads new long data alike.
    fit$call <- call
    fit$long_regression <- list(person = person, item = item, response = response)
    return(fit)
  }
  if (long_format) {
    if (is.null(person) || is.null(item) || is.null(response))
      stop_input("long-format data need all three of person, item and response (the names of their columns in data)")
    if (classic)
      stop_input("long-format data (person, item, response) are for the standard models; leave identification = \"standard\" and prior = FALSE or a list of normal priors")
    if (!is.null(density))
      stop_input("density = \"%s\" is for response matrices; long-format data (person, item, response) take the normal density",
                 density$kind)
    if (!is.null(cluster)) check_cluster(cluster)
    cluster_timeout <- check_cluster_timeout(cluster_timeout)
    checkpoint <- check_checkpoint_file(checkpoint, "checkpoint")
    resume <- check_checkpoint_file(resume, "resume")
    if (!is.null(shards)) {
      if (is.null(cluster))
        stop_input("shards are loaded by the workers of a cluster: give cluster as well")
      if (!missing(data) && !is.null(data))
        stop_input("with shards the workers load the responses: leave data out (or NULL)")
      data <- NULL
    }
    grid <- check_grid(grid, dims)
    old_threads <- set_threads(threads)
    on.exit(set_threads(old_threads), add = TRUE)
    return(fit_long_format(data, person, item, response, model = model, type = type, dims = dims,
                           grid = grid, start = start, constrained_items = constrained_items,
                           fixed = fixed, priors = priors, tol = tol,
                           max_iterations = max_iterations, verbose = verbose,
                           na_action = na_action, weights = weights, cluster = cluster,
                           threads = threads, call = call, shards = shards, loadings = loadings,
                           group = group, invariance = invariance, cluster_timeout = cluster_timeout,
                           checkpoint = checkpoint, resume = resume, se = se, se_method = se_method,
                           refit = list(data = data, person = person, item = item, response = response,
                                        model = model, dims = dims, grid = grid, type = type,
                                        weights = weights, tol = tol, na_action = na_action,
                                        loadings = loadings, group = group,
                                        max_iterations = max_iterations, fixed = fixed,
                                        prior = if (is.null(priors)) FALSE else priors,
                                        constrained_items = constrained_items)))
  }
  if (!is.null(shards))
    stop_input("shards are for long-format data: give person, item and response (the columns of the shards' data frames that hold them)")
  if (!is.null(cluster))
    stop_input("cluster is for long-format data: give person, item and response (the columns of data that hold them)")
  if (!is.null(checkpoint) || !is.null(resume))
    stop_input("checkpoint and resume are for long-format data: give person, item and response (the columns of data that hold them)")
  responses <- prepare_responses(data, na_action,
                                 na_hint = if (classic) "use na_action = \"omit\" to drop them, or the standard model (identification = \"standard\", prior = FALSE), which leaves missing responses out of the likelihood" else "use na_action = \"omit\" to drop them")
  x <- responses$x
  if (length(responses$omitted))
    message(sprintf("na_action = \"omit\": %d of %d rows of data have a missing response and were left out (row %s); na_action = \"missing\" keeps them%s",
                    length(responses$omitted), responses$n_rows, show_rows(responses$omitted),
                    if (classic) " in the standard models" else ""))
  weights <- match_row_vector(weights, responses$row_names, "weights")
  group <- match_row_vector(group, responses$row_names, "group")
  regression <- check_covariates(covariates, covariate_data, responses$n_rows, responses$omitted,
                                 responses$row_names)
  if (!is.null(regression) && is.numeric(weights) && length(weights) == responses$n_rows)
    regression$weights <- as.double(if (length(responses$omitted)) weights[-responses$omitted] else weights)
  # The smallest and largest code, from the checks' pass over the matrix.
  span <- responses$span
  if (ncol(x) < 2L) stop_input("data must have at least two items (columns)")
  if (!classic)
    latent_structure <- latent_arguments(loadings, group, invariance, colnames(x), dims, constrained_items,
                                  responses,
                                  list(data = data, model = model, dims = dims, grid = grid, type = type,
                                       weights = weights, tol = tol, na_action = na_action,
                                       loadings = loadings, group = group,
                                       max_iterations = max_iterations, fixed = fixed,
                                       prior = if (is.null(priors)) FALSE else priors,
                                       constrained_items = constrained_items,
                                       density = if (is.null(density)) "normal" else density$kind,
                                       density_smooth = if (is.null(density)) 0 else density$smooth,
                                       density_degree = if (!is.null(density)) density$degree,
                                       covariates = covariates, covariate_data = covariate_data))
  if (!classic) latent_structure$density <- density
  if (!classic) latent_structure$regression <- regression
  # The bifactor reduction integrates one prior shared by every examinee;
  # under a latent regression each has its own, so the full grid is used.
  if (!is.null(regression) && reduced_kind)
    stop_input("%s reduces the grid under one prior for every examinee, but covariates give each examinee a prior of their own; leave structure = \"auto\" (the full grid) with covariates",
               asked_structure)
  bifactor <- if (!classic && is.null(regression)) bifactor_setup(structure_kind, latent_structure, if (grid_given) grid, dims,
                                           model, density)
  if (!is.null(bifactor)) {
    if (structure_kind == "auto") bifactor_message(bifactor$layout, colnames(latent_structure$pattern))
    grid <- bifactor$grid
    latent_structure$bifactor <- bifactor$layout
  } else if (isTRUE(integration$deferred)) {
    integration <- choose_method(method, dims, NULL)
    grid <- integration$grid
  }
  if (!classic) latent_structure$mhrm <- integration$mhrm
  if (families) {
    models <- check_item_models(model, colnames(x))
    binary_models <- all(vapply(models, function(m) item_models[[m]]$binary, logical(1)))
    offset <- 0L
    if (binary_models && span[1] == 1L && span[2] == 2L) {
      offset <- 1L
      x <- x - 1L
      message("data are coded 1 and 2 only: fitted as dichotomous items with 1 as the lower response (0) and 2 as the higher (1)")
    }
    if (binary_models && type != "graded") {
      if (any(x > 1L, na.rm = TRUE)) {
        bad <- which(x > 1L, arr.ind = TRUE)[1, ]
        stop_input("model \"%s\" is for items coded 0 and 1, but item '%s' has %d; use \"graded\", \"sequential\", \"gpcm\", \"pcm\", \"rsm\" or \"nominal\" for it",
                   models[bad[2]], colnames(x)[bad[2]], x[bad[1], bad[2]])
      }
      if (type == "auto") type <- "dichotomous"
    } else {
      if (type == "dichotomous")
        stop_input("type = \"dichotomous\" does not fit model %s, which has items with more than two categories; leave type = \"auto\"",
                   paste0("\"", unique(models[!vapply(models, function(m) item_models[[m]]$binary, logical(1))]), "\"", collapse = ", "))
      type <- "polytomous"
    }
    check_items_vary(x)
    categories <- rep(2L, ncol(x))
    shift <- 0L
    if (type == "polytomous") {
      graded <- graded_categories(x)
      categories <- graded$categories
      shift <- graded$shift
    }
    grid <- check_grid(grid, dims)
    check_density_grid(density, grid)
    case_weights <- check_case_weights(weights, responses$n_rows, responses$omitted)
    old_threads <- set_threads(threads)
    on.exit(set_threads(old_threads), add = TRUE)
    return(fit_response_matrix(x, NULL, models, type, categories, shift, offset, case_weights,
                               latent_structure, dims, grid, start, constrained_items, fixed, priors,
                               responses, na_action,
                               fit_controls(tol, max_iterations, verbose, se, se_method, threads), call))
  }
  # Data coded 1 and 2 only are two responses of dichotomous items (unless
  # graded items are asked for): the core reads dichotomous codes 0 and 1.
  offset <- 0L
  if (type != "graded" && span[1] == 1L && span[2] == 2L) {
    offset <- 1L
    x <- x - 1L
    message("data are coded 1 and 2 only: fitted as dichotomous items with 1 as the lower response (0) and 2 as the higher (1); use type = \"graded\" for two ordered categories")
  }
  binary <- span[2] - offset <= 1L
  chosen <- type == "auto"
  if (type == "auto") type <- if (binary) "dichotomous" else "graded"
  if (type == "dichotomous" && !binary) {
    bad <- which(x > 1L, arr.ind = TRUE)[1, ]
    stop_input("dichotomous items must be coded 0 and 1, but item '%s' has %d; use type = \"graded\" for ordered categories",
               colnames(x)[bad[2]], x[bad[1], bad[2]])
  }
  dichotomous <- type == "dichotomous"
  if (model == "3PL" && !dichotomous)
    stop_input("model = \"3PL\" is for dichotomous items only; graded items take \"1PL\" or \"2PL\"")
  if (prior && !dichotomous)
    stop_input("prior = TRUE is available for dichotomous items only")
  # The core's Bayesian 3PL takes the last entry of an item's parameter vector
  # as its intercept; only with the guessing parameter kept out of that
  # vector (several dimensions and fixed_guessing) is that the intercept.
  if (prior && model == "3PL" && (dims < 2L || !fixed_guessing))
    stop_input("prior = TRUE with the 3PL needs dims of 2 or more and fixed_guessing = TRUE; otherwise the core's Bayesian model reads the guessing parameter as the intercept. Use the 2PL, or the 3PL without prior")
  check_items_vary(x)
  categories <- if (dichotomous) rep(2L, ncol(x)) else NULL
  shift <- 0L
  if (!dichotomous) {
    graded <- graded_categories(x)
    categories <- graded$categories
    shift <- graded$shift
    if (chosen) note_graded_choice(categories, colnames(x), function(j) sort(unique(x[, j])))
  }

  grid <- check_grid(grid, dims)
  check_density_grid(density, grid)
  case_weights <- check_case_weights(weights, responses$n_rows, responses$omitted)
  if (!classic) {
    old_threads <- set_threads(threads)
    on.exit(set_threads(old_threads), add = TRUE)
    return(fit_response_matrix(x, model, NULL, type, categories, shift, offset, case_weights,
                               latent_structure, dims, grid, start, constrained_items, fixed, priors,
                               responses, na_action,
                               fit_controls(tol, max_iterations, verbose, se, se_method, threads), call))
  }
  fixed_numbers <- check_anchors(anchors, dims, colnames(x))
  start_matrix <- check_start(start, model, dims, categories, dichotomous, prior, colnames(x))
  fixed <- fixed_item_set(dims, dichotomous, categories, fixed_numbers, nrow(start_matrix) >= 2L)
  lengths <- zeta_lengths(model, dims, categories, prior)
  if (length(setdiff(seq_along(lengths), fixed)) == 0L)
    stop_input("with dims = %d and %d items every item is an anchor held at its starting values (%s), so the model has no parameter to estimate; use fewer dimensions than items",
               dims, ncol(x), paste(colnames(x)[fixed], collapse = ", "))
  # The core divides: each row adds 1/w to the frequency of its pattern.
  row_weights <- if (is.null(case_weights)) numeric(0) else 1 / case_weights$core
  if (prior && length(row_weights)) {
    # The Bayesian core takes whole-number divisors only: the weights go in
    # as given.
    row_weights <- 1 / case_weights$weights
    if (any(abs(row_weights - round(row_weights)) > 1e-8))
      stop_input("with prior = TRUE the core takes whole-number divisors as row weights, so weights must be 1, 1/2, 1/3, ...")
    row_weights <- as.integer(round(row_weights))
    case_weights$kind <- "divisors"
    case_weights$n <- length(row_weights)
    case_weights$loglik_scale <- 1
  }

  check_memory(x, nrow(grid$nodes), categories, dichotomous, "irt_fit()")
  code <- model_codes[[model]]
  old_threads <- set_threads(threads)
  on.exit(set_threads(old_threads), add = TRUE)
  core <- if (prior) {
    .Call("Quenmire_itemfitcpp_bayesian", x, dims, code, tol, grid$nodes, grid$weights,
          if (length(row_weights)) row_weights else integer(0), TRUE, fixed_numbers,
          start_matrix, fixed_guessing, verbose, PACKAGE = "Quenmire")
  } else {
    .Call("Quenmire_itemfitcpp", x, dims, code, tol, grid$nodes, grid$weights, row_weights,
          dichotomous, fixed_numbers, start_matrix, verbose, PACKAGE = "Quenmire")
  }

  # The core's AIC counts the parameters it estimated; without AIC (prior =
  # TRUE) the slopes and intercepts of the items not held fixed are counted.
  df <- if (prior) sum(lengths[setdiff(seq_along(lengths), fixed)])
        else as.integer(round((core$aic + 2 * core$Loglik) / 2))
  coefficients <- name_zetas(core$zetas, colnames(x), dims, dichotomous)
  if (core$iterations >= max_em_iterations)
    warning(sprintf("the EM stopped at its limit of %d iterations before the largest change fell below tol = %g; the estimates may not be at the maximum: continue with start = fit, or use a larger tol",
                    max_em_iterations, tol), call. = FALSE)
  fit <- new_fit(call, core, coefficients, core$Loglik, df, bayesian = prior, model = model,
                 type = type, dims = dims, fixed_guessing = fixed_guessing, tol = tol, grid = grid,
                 x = x, case_weights = case_weights, categories = categories, shift = shift,
                 offset = offset, responses = responses, na_action = na_action,
                 fixed_items = fixed, identification = "anchors")
  fit["core_weights"] <- list(if (length(row_weights)) 1 / row_weights)
  if (se) fit <- fit_with_se(fit, se_method)
  fit
}

# Says why type = "auto" fitted graded items where some items have two
# codes only: another item has more (a stray code 2 in 0/1 data makes
# every item graded). `codes(j)` gives the distinct codes of item j.
note_graded_choice <- function(categories, items, codes) {
  if (!any(categories == 2L) || !any(categories > 2L)) return(invisible())
  more <- which(categories > 2L)
  two <- which(categories == 2L)
  message(sprintf("type = \"auto\": fitted as graded items (ordered categories), since %s (item '%s' has codes %s) while %d other item%s two; for dichotomous items, recode the codes beyond the lowest two (or set them NA) and use type = \"dichotomous\"; type = \"graded\" fits graded items without this message",
                  if (length(more) > 1L) paste("items", show_items(items[more]), "have more than two codes")
                  else sprintf("item '%s' has more than two codes", items[more]),
                  items[more[1]], paste(codes(more[1]), collapse = ", "), length(two),
                  if (length(two) > 1L) "s have" else " has"))
}

# The quenmire_fit of one calibration. `loglik` is the core's, for the
# weights it was given; the fit reports it for the weights as given, with N
# from them (see check_case_weights), and warns about estimates that the
# data do not identify. `...` gives the fields of the standard models
# (calibration_fit()); a fit of the classic routines gets them from the
# classic rules.
#
# Every fit has the same fields, whatever route made it:
#   call, core (the core's result list; core$zetas the parameters in the
#   layout of coef()), coefficients, loglik, aic, bic, iterations,
#   converged, df, nobs, model (the model's name, "mixed" for several item
#   models), type ("dichotomous", "graded" or "polytomous"), dims, prior
#   (whether priors were used), fixed_guessing, tol, grid (the nodes, and the
#   weights of the reference group's estimated distribution), data (the
#   coded response matrix; no rows for long-format data), weights,
#   weights_kind, core_weights (the weights the core took, per row),
#   categories, code_shift, code_offset, row_names, fixed_items (items with
#   no free parameter), at_bound, identification ("standard" or
#   "anchors"), na_action, omitted, n_rows;
#   free (the free/fixed mask, layout of coef()), shared (equality sets,
#   positive ids, 0 where none), layout (item_layout(): the columns of
#   coef() and where each item's core vector sits), kinds (the core's kind
#   of every item for scoring), item_models (the item model of every item),
#   families (whether model named item families), priors (the normal priors
#   as given, or NULL), prior_matrices (their means and SDs in the core's
#   layout, or NULL), constrained_items, format ("matrix", "long" or
#   "shards");
#   and, NULL where the model has none: pattern (loading pattern), latent
#   (the estimated latent distribution), group_info (the groups), long (the
#   long-format responses and examinee ids), cluster (the shards),
#   common_slope (the common slopes of the common-slope form), se (the
#   standard errors kept at the fit), view (a group's view of a fit of
#   several groups, group_views()).
new_fit <- function(call, core, coefficients, loglik, df, bayesian, model, type, dims,
                    fixed_guessing, tol, grid, x, case_weights, categories, shift, offset,
                    responses, na_action, fixed_items, identification, examinees = nrow(x),
                    at_bound = NULL, ...) {
  n_obs <- if (is.null(case_weights)) examinees else case_weights$n
  loglik <- loglik * (if (is.null(case_weights)) 1 else case_weights$loglik_scale)
  check_estimates(coefficients, dims, type == "dichotomous", fixed_items, df, n_obs)
  fit <- structure(list(
    call = call,
    core = core,
    coefficients = coefficients,
    loglik = loglik,
    aic = if (bayesian) NA_real_ else -2 * loglik + 2 * df,
    bic = if (bayesian) NA_real_ else -2 * loglik + df * log(n_obs),
    iterations = as.integer(core$iterations),
    converged = fit_converged(core, tol),
    df = df,
    nobs = n_obs,
    model = model,
    type = type,
    dims = dims,
    prior = bayesian,
    fixed_guessing = fixed_guessing,
    tol = tol,
    grid = grid,
    data = x,
    weights = case_weights$weights,
    weights_kind = if (is.null(case_weights)) "none" else case_weights$kind,
    categories = categories,
    code_shift = shift,
    code_offset = offset,
    row_names = responses$row_names,
    fixed_items = fixed_items,
    at_bound = if (is.null(at_bound)) array(FALSE, dim(coefficients), dimnames(coefficients)) else at_bound,
    identification = identification,
    na_action = na_action,
    omitted = responses$omitted,
    n_rows = responses$n_rows
  ), class = "quenmire_fit")
  given <- list(...)
  with_model_fields(fit, if (length(given)) given else classic_fields(fit))
}

# A fit with every model field and optional field: those `given`, the
# defaults for the others.
with_model_fields <- function(fit, given) {
  fields <- c(fit_model_fields, fit_optional_fields)
  unknown <- setdiff(names(given), names(fields))
  if (length(unknown)) stop(sprintf("a fit has no field %s", paste(unknown, collapse = ", ")))
  for (name in names(fields))
    fit[name] <- list(if (name %in% names(given)) given[[name]] else fields[[name]])
  fit
}

# The model fields of every fit (with the values a fit of the classic
# routines would have without classic_fields()) and the optional ones.
fit_model_fields <- list(free = NULL, shared = NULL, layout = NULL, kinds = NULL, item_models = NULL,
                         families = FALSE, priors = NULL, prior_matrices = NULL, core_weights = NULL,
                         constrained_items = integer(0), format = "matrix")
fit_optional_fields <- list(pattern = NULL, latent = NULL, group_info = NULL, long = NULL,
                            cluster = NULL, common_slope = NULL, se = NULL, view = NULL, core_model = NULL)

# The layout of the classic parameter matrices: a1 ... ad, d, g for
# dichotomous items (one kind with a guessing parameter, 0 outside the
# 3PL), a1 ... ad, d1, d2, ... for graded ones.
classic_layout <- function(dims, dichotomous, categories, columns = NULL) {
  map <- lapply(categories, function(k) if (dichotomous) seq_len(dims + 2L) else seq_len(dims + k - 1L))
  list(kinds = rep(if (dichotomous) "guessing" else "graded", length(categories)),
       columns = columns, map = map)
}

# The model fields of a fit of the classic routines, from their rules: the
# classic layouts (a, d, g for dichotomous items, with g = 0 outside the
# 3PL; a, d1, d2, ... for graded), no shared parameters.
classic_fields <- function(fit) {
  dichotomous <- fit$type == "dichotomous"
  columns <- colnames(fit$coefficients)
  layout <- classic_layout(fit$dims, dichotomous, fit$categories, columns)
  items <- rownames(fit$coefficients)
  list(free = classic_free_mask(fit),
       shared = matrix(0L, length(items), length(columns), dimnames = list(items, columns)),
       layout = layout, kinds = fit_item_kinds(fit),
       item_models = stats::setNames(rep(if (dichotomous) fit$model else "graded", length(items)), items))
}

# Model names: 1PL, 2PL and 3PL in any case. Graded models have no name of
# their own: the data codes or type = "graded" choose them.
# "Rasch" (slopes 1, trait variance estimated) and "common-slope" (one slope
# per dimension shared by the items, trait N(0, 1)) are one model in two
# parameterisations.
check_model <- function(model) {
  key <- if (is.character(model) && length(model) == 1L && !is.na(model)) toupper(trimws(model))
  latent_models <- c(RASCH = "Rasch", "COMMON-SLOPE" = "common-slope", COMMON_SLOPE = "common-slope")
  if (!is.null(key) && key %in% names(latent_models)) return(latent_models[[key]])
  if (is.null(key) || !key %in% names(model_codes))
    stop_input("model must be one of \"1PL\", \"2PL\", \"3PL\", \"Rasch\" or \"common-slope\" (in any case, \"2pl\" too); graded models are chosen by the data (codes with more than two categories) or by type = \"graded\", with model \"1PL\", \"2PL\", \"Rasch\" or \"common-slope\"")
  key
}

# The slope rule of a model: the Rasch and common-slope models are fitted
# with the slopes of the 1PL (fixed at 1) and an estimated trait variance.
slope_model <- function(model) if (model %in% c("Rasch", "common-slope")) "1PL" else model

# The core's limit of EM iterations.
max_em_iterations <- 500L

# Whether the EM stopped because the largest change fell below tol: the
# standard routine says why it stopped; of the classic routines' runs, one
# that reached the iteration limit is taken as not converged.
fit_converged <- function(core, tol) {
  if (!is.null(core$stop_reason)) return(identical(core$stop_reason, "converged"))
  core$iterations < max_em_iterations
}

# Warns about estimates that the data do not identify: more parameters than
# examinees, and slopes or intercepts so large that the item's curve is a
# step (items answered in perfect agreement with the trait, or by nearly
# everyone alike).
check_estimates <- function(coefficients, dims, dichotomous, fixed, df, n_obs) {
  if (n_obs < df)
    warning(sprintf("the model estimates %d parameters from %s examinees; the estimates are not identified, so use more examinees or a smaller model",
                    df, format(n_obs)), call. = FALSE)
  free <- setdiff(seq_len(nrow(coefficients)), fixed)
  slopes <- abs(coefficients[free, seq_len(dims), drop = FALSE])
  intercepts <- abs(coefficients[free, -seq_len(dims), drop = FALSE])
  if (dichotomous) intercepts <- intercepts[, 1L, drop = FALSE]
  steep <- free[rowSums(slopes > 20, na.rm = TRUE) > 0 | rowSums(intercepts > 30, na.rm = TRUE) > 0]
  if (length(steep))
    warning(sprintf("item(s) %s have slopes beyond 20 or intercepts beyond 30 in size (largest slope %s): the data do not identify them (too few examinees, or responses that the trait orders perfectly), so their estimates are not to be trusted",
                    paste0("'", rownames(coefficients)[steep], "'", collapse = ", "),
                    format(max(slopes), digits = 4)), call. = FALSE)
}

check_grid <- function(grid, dims) {
  if (!is.list(grid) || !all(c("nodes", "weights") %in% names(grid)))
    stop_input("grid must be a list with elements nodes and weights, as quadrature_grid() returns")
  nodes <- grid$nodes
  weights <- grid$weights
  if (!is.matrix(nodes) || !is.numeric(nodes))
    stop_input("grid$nodes must be a numeric matrix with one row per node and one column per dimension")
  if (ncol(nodes) != dims)
    stop_input("grid$nodes has %d column(s), but dims = %d; use grid = quadrature_grid(%d)",
               ncol(nodes), dims, dims)
  if (!nrow(nodes) || !all(is.finite(nodes))) stop_input("grid$nodes must have rows of finite values")
  if (!is.numeric(weights) || length(weights) != nrow(nodes))
    stop_input("grid$weights must have one value per node (%d), not %d", nrow(nodes), length(weights))
  if (!all(is.finite(weights)) || any(weights < 0) || sum(weights) <= 0)
    stop_input("grid$weights must be finite, not negative and not all 0")
  if (nrow(nodes) == 1L)
    stop_input("grid has a single node, which puts every examinee at the same trait value and leaves the slopes at their starting values; use grid = quadrature_grid(%d) or at least 5 points per dimension",
               dims)
  # The weights are the probabilities of the trait distribution at the
  # nodes: a total other than 1 would shift the log-likelihood by N log(total).
  total <- sum(weights)
  if (abs(total - 1) > 1e-8) {
    message(sprintf("grid$weights sum to %s, not 1; they were divided by their sum", format(total, digits = 6)))
    weights <- weights / total
  }
  # A point set samples the trait distribution rather than covering it.
  if (!is_point_set(grid)) check_grid_coverage(nodes)
  storage.mode(nodes) <- "double"
  list(nodes = nodes, weights = as.double(weights))
}

# Warns when a grid is too coarse or spans too little or too much of the
# trait scale (a standard normal distribution) to represent it.
check_grid_coverage <- function(nodes) {
  for (k in seq_len(ncol(nodes))) {
    axis <- nodes[, k]
    where <- if (ncol(nodes) > 1L) sprintf(" in dimension %d", k) else ""
    points <- length(unique(axis))
    if (points < 5L)
      warning(sprintf("the grid has %d distinct node value(s)%s; fewer than 5 points per dimension cannot represent the trait distribution, so the estimates are biased: use more points (quadrature_grid(points = ))",
                      points, where), call. = FALSE)
    low <- min(axis)
    high <- max(axis)
    if (low > -3 || high < 3)
      warning(sprintf("the grid's nodes%s span [%s, %s], inside -3 ... 3, and leave out traits that examinees have: use a range of about c(-6, 6) (quadrature_grid(range = ))",
                      where, format(low, digits = 4), format(high, digits = 4)), call. = FALSE)
    else if (low < -8 || high > 8)
      warning(sprintf("the grid's nodes%s span [%s, %s], beyond -8 ... 8, where the trait distribution has no weight, and so spread the nodes thinly where it has: use a range of about c(-6, 6) (quadrature_grid(range = ))",
                      where, format(low, digits = 4), format(high, digits = 4)), call. = FALSE)
  }
}

# Anchors: the items that identify the dimensions of a multidimensional
# model, by number or name, in increasing order; the k-th anchors dimension k.
check_anchors <- function(anchors, dims, items) {
  if (is.null(anchors)) return(integer(0))
  if (dims < 2L) stop_input("anchors are for models with dims of 2 or more")
  if (is.character(anchors)) {
    check_item_names(items, "anchors are given by name, but the item names of data",
                     "give anchors by number instead")
    unknown <- setdiff(anchors, items)
    if (length(unknown)) stop_input("anchors names unknown item(s): %s", paste(unknown, collapse = ", "))
    anchors <- match(anchors, items)
  }
  if (!is.numeric(anchors) || anyNA(anchors) || any(anchors != round(anchors)) ||
      any(anchors < 1) || any(anchors > length(items)))
    stop_input("anchors must be item numbers in 1 ... %d or item names", length(items))
  if (length(anchors) != dims)
    stop_input("anchors must name one item per dimension (%d), not %d", dims, length(anchors))
  if (is.unsorted(anchors, strictly = TRUE))
    stop_input("anchors must be distinct and in increasing order: the k-th smallest anchor item anchors dimension k")
  as.integer(anchors)
}

# Starting values in the layout of coef(): a matrix, or a fit to start from.
# A matrix with row or column names is matched to the items and parameters
# by name (match_parameter_table()); without them, by position.
check_start <- function(start, model, dims, categories, dichotomous, prior, item_names) {
  if (is.null(start)) return(matrix(0, 0, 0))
  if (inherits(start, "quenmire_fit")) start <- start$core$zetas
  items <- length(categories)
  columns <- if (dichotomous) dims + 2L else dims + max(categories) - 1L
  if (is.matrix(start) && is.numeric(start) && (!is.null(rownames(start)) || !is.null(colnames(start)))) {
    template <- name_zetas(matrix(0, items, columns), item_names, dims, dichotomous)
    start <- match_parameter_table(start, template, "start")
  }
  if (!is.matrix(start) || !is.numeric(start) || nrow(start) != items || ncol(start) != columns)
    stop_input("start must be a numeric matrix of %d rows (items) and %d columns, in the layout of coef()",
               items, columns)
  needed <- matrix(FALSE, items, columns)
  if (dichotomous) {
    needed[, if (model == "1PL") dims + 1L else seq_len(dims + 1L)] <- TRUE
    if (model == "3PL") needed[, dims + 2L] <- TRUE
  } else {
    for (i in seq_len(items))
      needed[i, c(if (model == "2PL") seq_len(dims), dims + seq_len(categories[i] - 1L))] <- TRUE
  }
  if (!all(is.finite(start[needed])))
    stop_input("start has missing or infinite values where item parameters are needed")
  warn_absurd_start(start[, seq_len(dims), drop = FALSE][needed[, seq_len(dims), drop = FALSE]])
  if (dichotomous && model == "3PL") {
    g <- start[, dims + 2L]
    if (any(g >= 1) || any(if (prior) g < 0 else g <= 0))
      stop_input("the guessing column of start must lie %s 1 for the 3PL",
                 if (prior) "in [0, 1), that is from 0 up to but not including" else "strictly between 0 and")
  }
  storage.mode(start) <- "double"
  dimnames(start) <- NULL
  start
}

# Default anchors of a multidimensional model: items 1, 1 + step, ... with
# step = ceiling(I / d); fewer than d when d does not divide the items evenly.
default_anchors <- function(items, dims) as.integer(seq(1, items, by = ceiling(items / dims)))

# Items whose parameters the core holds at their starting values.
fixed_item_set <- function(dims, dichotomous, categories, anchors, started) {
  if (dims > 1L) return(if (length(anchors)) anchors else default_anchors(length(categories), dims))
  if (dichotomous) return(integer(0))
  # One graded dimension: the item with the most categories when the core
  # builds the starting values, the first item when they are given.
  if (started) 1L else which.max(categories)
}

# Number of estimated parameters per item: slopes (none for the 1PL),
# intercepts and, for the 3PL without a prior, the guessing parameter. In
# Bayesian mode the guessing parameter stays at its starting value.
zeta_lengths <- function(model, dims, categories, prior) {
  slopes <- if (model == "1PL") 0L else dims
  intercepts <- categories - 1L
  guessing <- as.integer(model == "3PL" && !prior)
  slopes + intercepts + guessing
}

name_zetas <- function(zetas, items, dims, dichotomous) {
  slopes <- paste0("a", seq_len(dims))
  rest <- if (dichotomous) c("d", "g") else paste0("d", seq_len(ncol(zetas) - dims))
  dimnames(zetas) <- list(items, c(slopes, rest))
  zetas
}

# Starting slopes so large that the EM cannot get far from them.
warn_absurd_start <- function(slopes) {
  largest <- max(abs(slopes), 0, na.rm = TRUE)
  if (largest > 20)
    warning(sprintf("start has slopes as large as %s; the EM does not get far from starting values like these: start from NULL or from a fit of the same items",
                    format(largest, digits = 4)), call. = FALSE)
}

# Normal priors of the standard models: a list with any of slope, intercept,
# guessing and upper, each c(mean, sd); the guessing and upper asymptote
# priors are on the logit scale. `model` is "3PL" when the guessing prior
# applies, "4PL" when the upper one does too.
check_priors <- function(prior, model) {
  known <- c("slope", "intercept", "guessing", "upper")
  if (!length(prior) || is.null(names(prior)) || !all(names(prior) %in% known) || anyDuplicated(names(prior)))
    stop_input("prior must be TRUE, FALSE or a list with elements slope, intercept, guessing and/or upper, each c(mean, sd)")
  for (name in names(prior)) {
    v <- prior[[name]]
    if (!is.numeric(v) || length(v) != 2L || !all(is.finite(v)) || v[2] <= 0)
      stop_input("prior$%s must be c(mean, sd) with a finite mean and a positive sd", name)
  }
  if (!is.null(prior$guessing) && !model %in% c("3PL", "4PL"))
    stop_input("prior$guessing is for the 3PL only")
  if (!is.null(prior$upper) && model != "4PL")
    stop_input("prior$upper is for the 4PL only")
  prior
}
