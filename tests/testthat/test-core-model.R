# The core's model kept on a fit (fit$core_model): the standard errors,
# scores and information computed on it, one routine after another, are
# those of a model built again from the fit for every call.

test_that("routines on the kept core model give what a model built again gives", {
  set.seed(26)
  n <- 400
  theta <- rnorm(n)
  x <- sapply(seq(-1.2, 1.2, length.out = 6), function(b) as.integer(runif(n) < plogis(1.2 * theta + b)))
  colnames(x) <- paste0("i", 1:6)
  y <- cbind(x[, 1:4], g1 = pmin(2L, x[, 5] + x[, 6]), g2 = pmin(2L, x[, 6] + rbinom(n, 1, 0.5)))
  missing <- x
  missing[sample(length(missing), 200)] <- NA
  group <- rep(c("a", "b"), n / 2)
  covariate <- data.frame(z = theta + rnorm(n))
  fits <- suppressWarnings(suppressMessages(list(
    "2PL" = irt_fit(x, "2PL"),
    "3PL with priors" = irt_fit(x, "3PL", prior = list(guessing = c(-1.5, 1))),
    "mixed, two groups" = irt_fit(y, c("2PL", "3PL", "2PL", "1PL", "graded", "gpcm"), group = group),
    "Rasch" = irt_fit(x, "Rasch"),
    "missing, sampling weights" = irt_fit(missing, "2PL", weights = runif(n, 0.5, 2)),
    "latent regression" = irt_fit(x, "2PL", covariates = ~ z, covariate_data = covariate),
    "histogram density" = irt_fit(x, "2PL", density = "EH"),
    "bifactor" = irt_fit(x, "2PL", loadings = cbind(G = TRUE, S1 = rep(c(TRUE, FALSE), each = 3),
                                                    S2 = rep(c(FALSE, TRUE), each = 3)), tol = 1e-3))))
  # Several routines in turn, each on what the one before left.
  results <- function(fit) {
    out <- list()
    for (method in c("observed", "sandwich", "crossprod"))
      out[[method]] <- tryCatch(suppressWarnings(Quenmire:::compute_se(fit, method)$vcov), error = conditionMessage)
    for (method in c("EAP", "MAP", "WLE"))
      out[[method]] <- tryCatch(suppressMessages(irt_scores(fit, method = method, format = "matrix")),
                                error = conditionMessage)
    set.seed(3)
    out$PV <- tryCatch(irt_scores(fit, method = "PV", draws = 2, format = "matrix"), error = conditionMessage)
    out
  }
  for (name in names(fits)) {
    fit <- fits[[name]]
    expect_false(is.null(fit$core_model), info = name)
    rebuilt <- fit
    rebuilt["core_model"] <- list(NULL)
    kept <- results(fit)
    expect_identical(kept, results(rebuilt), info = name)
    # A model freed is built again by the next routine, which keeps it.
    Quenmire:::release_core_model(fit$core_model)
    expect_identical(results(fit), kept, info = name)
  }
})

test_that("the model routines refuse a kept model that is not the core's", {
  x <- lsat7()
  grid <- grid_1d(21)
  model <- Quenmire:::core_description(x, rep("logistic", 5), rep(2L, 5), grid,
                                       cbind(rep(1, 5), rep(0, 5)), kept = new.env())
  expect_error(.Call("Quenmire_score_model", model, list(method = "EAP", draws = 1L, seed = 0),
                     PACKAGE = "Quenmire"),
               "the scoring routine: model element 'kept' must be the core's model of a fit, or NULL", fixed = TRUE)
  # An external pointer of another kind (a shard's) is refused too.
  shard <- .Call("Quenmire_open_shard", c(0L, 1L), 1L, 0L, numeric(0), "logistic", 2L, 1L, grid$nodes,
                 grid$weights, 1L, integer(0), matrix(0, 0, 0), matrix(FALSE, 0, 0), PACKAGE = "Quenmire")
  expect_error(.Call("Quenmire_model_information", modifyList(model, list(kept = shard, free = matrix(TRUE, 5, 2))),
                     list(route = "louis", cross_products = FALSE), PACKAGE = "Quenmire"),
               "the information routine: model element 'kept' must be the core's model of a fit, or NULL", fixed = TRUE)
})
