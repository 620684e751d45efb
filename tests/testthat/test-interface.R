# Argument conversion at the entry points: accepted types and Rcpp's messages.

test_that("arguments of the wrong kind are refused with the conversion messages", {
  x <- lsat7()
  g <- grid_1d()
  cases <- list(
    list(args = list(responses = as.vector(x)), message = "not a matrix"),
    list(args = list(dims = c(1L, 1L)), message = "expecting a single value"),
    list(args = list(model_code = 1:2), message = "expecting a single value"),
    list(args = list(epsilon = c(1e-4, 1e-3)), message = "expecting a single value"),
    list(args = list(verbose = c(TRUE, FALSE)), message = "expecting a single value"),
    list(args = list(weights = as.list(g$weights)), message = "not compatible with requested type"),
    list(args = list(nodes = as.vector(g$nodes)), message = "not a matrix"),
    list(args = list(start = "a"), message = "not compatible with requested type|not a matrix")
  )
  base <- list(responses = x, dims = 1L, model_code = 2L, epsilon = 1e-4,
               nodes = g$nodes, weights = g$weights, row_weights = numeric(0),
               is_dichotomous = TRUE, fixed_item_numbers = integer(0),
               start = no_start(), verbose = FALSE)
  for (case in cases) {
    args <- modifyList(base, case$args)
    expect_error(do.call(.Call, c(list("Quenmire_itemfitcpp"), unname(args))), case$message,
                 info = names(case$args))
  }
  expect_error(.Call("Quenmire_personfitcpp", x, 1L, 2L, matrix(0, 5, 3), g$nodes, g$weights,
                     1, FALSE, TRUE, matrix(0, 0, 0)), "expecting a string")
})

test_that("a double response matrix is coerced and a missing logical reads as true", {
  x <- lsat7()
  expect_equal(itemfit(x * 1.0)$zetas, itemfit(x)$zetas)
  # Progress goes through R's console: on the standard output of an R
  # process, and to capture.output() in this one.
  out <- run_in_r("fit <- itemfit(lsat7(), verbose = NA)")
  expect_equal(out[1], "EM Algorithm started")
  expect_match(out[2], "^\rIteration: 1 \tMax-Change: [0-9]+\\.[0-9]{6}\rIteration: 2 ")
  expect_length(out, 2)
  expect_identical(capture.output(fit <- itemfit(lsat7(), verbose = NA)), out)
  expect_equal(run_in_r("fit <- itemfit(lsat7(), verbose = FALSE)"), character(0))
})

test_that("responses are narrowed to signed bytes and NA becomes 0", {
  x <- matrix(c(1L, NA, 200L, 0L, 1L, 1L), 3)
  g <- grid_1d()
  res <- .Call("Quenmire_personfitcpp", x, 1L, 2L, cbind(1, 0, 0)[c(1, 1), ], g$nodes,
               g$weights, "EAP", FALSE, TRUE, matrix(0, 0, 0))
  expect_equal(res$patterns, rbind(c(-56, 1), c(0, 1), c(1, 0)))
  expect_equal(res$freqs, c(1L, 1L, 1L))
})

test_that("sizes that do not fit and bad weights are refused before estimation", {
  x <- lsat7()
  g <- grid_1d()
  cases <- list(
    list(args = list(nodes = cbind(g$nodes, g$nodes)), message = "nodes has 2 columns, but must have dims = 1"),
    list(args = list(weights = g$weights[-1]), message = "weights has 60 values"),
    list(args = list(weights = -g$weights), message = "weights\\[1\\] is .*must be finite and not negative"),
    list(args = list(weights = 0 * g$weights), message = "weights are all 0"),
    list(args = list(nodes = matrix(numeric(0), 0, 1), weights = numeric(0)), message = "nodes has no rows"),
    list(args = list(nodes = g$nodes * NA), message = "nodes\\[1, 1\\] is nan, but must be finite"),
    list(args = list(row_weights = rep(1, 10)), message = "row_weights has 10 values"),
    list(args = list(row_weights = c(0, rep(1, 999))), message = "row_weights\\[1\\] is 0, but must be positive"),
    list(args = list(row_weights = c(rep(1, 999), -2)), message = "row_weights\\[1000\\] is -2"),
    list(args = list(row_weights = c(NA, rep(1, 999))), message = "row_weights\\[1\\] is nan"),
    list(args = list(responses = x[0, ]), message = "responses has no rows"),
    list(args = list(responses = x[, 0]), message = "responses has no columns"),
    list(args = list(dims = 0L), message = "dims is 0, but must be a whole number of at least 1"),
    list(args = list(dims = -1), message = "dims is -1"),
    list(args = list(dims = NA_integer_), message = "dims is nan"),
    list(args = list(dims = 2L, nodes = grid_2d(5)$nodes, weights = grid_2d(5)$weights,
                     fixed_item_numbers = c(1L, 6L)),
         message = "fixed_item_numbers\\[2\\] is 6, but must be an item number in 1 ... 5"),
    list(args = list(dims = 2L, nodes = grid_2d(5)$nodes, weights = grid_2d(5)$weights,
                     fixed_item_numbers = c(0L, 1L)),
         message = "fixed_item_numbers\\[1\\] is 0"),
    list(args = list(start = matrix(0, 3, 3)),
         message = "vector::_M_range_check: __n \\(which is 3\\) >= this->size\\(\\) \\(which is 3\\)")
  )
  base <- list(responses = x, dims = 1L, model_code = 2L, epsilon = 1e-4,
               nodes = g$nodes, weights = g$weights, row_weights = numeric(0),
               is_dichotomous = TRUE, fixed_item_numbers = integer(0),
               start = no_start(), verbose = FALSE)
  for (case in cases) {
    args <- modifyList(base, case$args)
    expect_error(do.call(.Call, c(list("Quenmire_itemfitcpp"), unname(args))), case$message,
                 info = names(case$args)[1])
  }
})

test_that("every routine the R code calls is registered, with its argument count", {
  routine_names <- function(e) {
    if (!is.call(e)) return(NULL)
    here <- if (identical(e[[1]], as.name(".Call")) && is.character(e[[2]])) e[[2]]
    c(here, unlist(lapply(as.list(e)[-1], function(a) if (!missing(a)) routine_names(a))))
  }
  ns <- asNamespace("Quenmire")
  called <- unique(unlist(lapply(ls(ns, all.names = TRUE), function(name) {
    f <- get(name, ns)
    if (is.function(f)) c(routine_names(body(f)), unlist(lapply(formals(f), routine_names)))
  })))
  registered <- getDLLRegisteredRoutines("Quenmire")$.Call
  expect_true(all(c("Quenmire_itemfitcpp", "Quenmire_fit_model") %in% called))
  expect_setequal(called, names(registered))
  # R checks the count before the call: a short call is refused, not run.
  expect_error(.Call("Quenmire_itemfitcpp", lsat7(), PACKAGE = "Quenmire"),
               "Incorrect number of arguments \\(1\\), expecting 11")
  # R_init_Quenmire is in the library but is no routine: only registered
  # names are found.
  expect_false(is.loaded("R_init_Quenmire", PACKAGE = "Quenmire"))
})

test_that("the model routines read their model and controls by name and name what is missing", {
  x <- lsat7()
  grid <- grid_1d(21)
  model <- Quenmire:::core_description(x, rep("logistic", 5), rep(2L, 5), grid,
                                       cbind(rep(1, 5), rep(0, 5)), matrix(TRUE, 5, 2))
  controls <- Quenmire:::fit_core_controls(1e-4, 50L, FALSE)
  fit <- .Call("Quenmire_fit_model", model, controls, PACKAGE = "Quenmire")
  # The elements are found by name, in any order.
  shuffled <- .Call("Quenmire_fit_model", rev(model), rev(controls), PACKAGE = "Quenmire")
  expect_identical(shuffled$parameters, fit$parameters)
  info <- list(route = "louis", cross_products = FALSE)
  scoring <- list(method = "EAP", draws = 1L, seed = 0)
  at <- modifyList(model, list(parameters = fit$parameters))
  cases <- list(
    list("Quenmire_fit_model", model[names(model) != "kinds"], controls,
         "the model routine: model has no element 'kinds'"),
    list("Quenmire_fit_model", model, controls[names(controls) != "tol"],
         "the model routine: controls has no element 'tol'"),
    list("Quenmire_fit_model", unname(model), controls, "the model routine takes model as a named list"),
    list("Quenmire_score_model", at[names(at) != "latent"], scoring,
         "the scoring routine: model has no element 'latent'"),
    list("Quenmire_score_model", at, scoring[-1], "the scoring routine: controls has no element 'method'"),
    list("Quenmire_model_information", at, info[1], "the information routine: controls has no element 'cross_products'"),
    list("Quenmire_fit_long", model, controls, "the long-format model routine: model has no element 'start_offsets'"),
    list("Quenmire_fit_model", model, 1, "the model routine takes controls as a named list"))
  for (case in cases)
    expect_error(.Call(case[[1]], case[[2]], case[[3]], PACKAGE = "Quenmire"), case[[4]], fixed = TRUE,
                 info = case[[4]])
})
