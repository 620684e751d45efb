# Bifactor and two-tier models by dimension reduction (R/bifactor.R,
# src/engine/bifactor.cpp): the reduced integral against the full product
# grid on the same points per dimension, recovery, scores, standard errors
# and the refusals.

# Responses of a bifactor model: `general` (items x G slopes), `specific`
# (the specific trait of each item, 0 for none), its slopes `as`, and per
# item K - 1 decreasing intercepts (graded) or one (K = 2), drawn unless
# `cuts` gives them (a list per item, as attribute "cuts" of the result
# holds them); the general traits N(mean, sd^2) (two of them with
# `correlation`), the specific ones N(0, specific_sd^2).
simulate_bifactor <- function(n, general, specific, as, categories = 2L, seed = 1, mean = 0, sd = 1,
                              specific_sd = 1, cuts = NULL, correlation = 0) {
  set.seed(seed)
  items <- nrow(general)
  theta <- matrix(rnorm(n * ncol(general)), n)
  if (ncol(theta) == 2L) theta[, 2] <- correlation * theta[, 1] + sqrt(1 - correlation^2) * theta[, 2]
  theta <- mean + sd * theta
  s <- sweep(matrix(rnorm(n * max(specific)), n), 2, rep_len(specific_sd, max(specific)), `*`)
  x <- matrix(0L, n, items, dimnames = list(NULL, sprintf("item%02d", seq_len(items))))
  drawn <- vector("list", items)
  for (i in seq_len(items)) {
    eta <- drop(theta %*% general[i, ]) + if (specific[i] > 0) as[i] * s[, specific[i]] else 0
    drawn[[i]] <- if (is.null(cuts)) sort(rnorm(categories - 1L, 0, 1), decreasing = TRUE) else cuts[[i]]
    p_above <- plogis(outer(eta, drawn[[i]], "+"))
    x[, i] <- as.integer(rowSums(matrix(runif(n), n, categories - 1L) < p_above))
  }
  structure(x, cuts = drawn)
}

# The reduced grid and the product grid on the same points per dimension.
paired_grids <- function(layout, dims, general_points, specific_points) {
  n_general <- length(layout$general)
  reduced <- Quenmire:::bifactor_grid(layout, list(general = quadrature_grid(n_general, general_points),
                                                   specific = quadrature_grid(1, specific_points)), dims)
  points <- integer(dims)
  points[layout$general] <- general_points
  points[layout$specific] <- specific_points
  list(reduced = reduced, product = quadrature_grid(dims, points = points))
}

test_that("the reduced integral equals the product grid's on the same points, for every family", {
  set.seed(3)
  # (general slopes, specific trait, models, categories): one general trait
  # with three specific ones, one with a general-only item, and two general
  # traits (two-tier).
  cases <- list(
    list(general = cbind(runif(9, 0.8, 1.6)), specific = rep(1:3, each = 3), models = "2PL", categories = 2L),
    list(general = cbind(runif(9, 0.8, 1.6)), specific = c(0, 1, 1, 1, 2, 2, 2, 0, 2),
         models = c("graded", "gpcm", "nominal", "sequential", "graded", "gpcm", "graded", "nominal", "sequential"),
         categories = 3L),
    list(general = cbind(c(runif(4, 1, 1.5), rep(0, 4)), c(rep(0, 4), runif(4, 1, 1.5))),
         specific = c(1, 1, 2, 2, 1, 1, 2, 2), models = "graded", categories = 4L))
  for (case in cases) {
    items <- nrow(case$general)
    x <- simulate_bifactor(400, case$general, case$specific, runif(items, 0.6, 1.2), case$categories)
    x[sample(length(x), 150)] <- NA
    weights <- runif(nrow(x), 0.5, 2)
    g <- ncol(case$general)
    loadings <- c(lapply(seq_len(g), function(k) which(case$general[, k] != 0)),
                  lapply(seq_len(max(case$specific)), function(s) which(case$specific == s)))
    names(loadings) <- c(paste0("G", seq_len(g)), paste0("S", seq_len(max(case$specific))))
    fit <- suppressMessages(irt_fit(x, model = case$models, loadings = loadings, weights = weights,
                                    se = FALSE, tol = 1e-3))
    grids <- paired_grids(Quenmire:::bifactor_layout(fit$pattern), fit$dims, if (g == 1) 9 else 7, 7)
    m <- Quenmire:::core_model(fit)
    none <- matrix(FALSE, nrow(m$free), ncol(m$free))
    at <- function(grid) Quenmire:::fit_described(m$x, m$kinds, m$categories, none, m$parameters, grid,
                                                  m$weights, 1e-4, 2, FALSE)$loglik
    expect_lt(abs(at(grids$reduced) - at(grids$product)), 1e-10)
    # The expected counts, through the gradient that the information routine
    # forms from them at the estimates.
    gradient <- function(grid)
      .Call("Quenmire_model_information",
            Quenmire:::core_description(m$x, m$kinds, m$categories, grid, m$parameters, m$free, m$weights),
            list(route = "none", cross_products = FALSE), PACKAGE = "Quenmire")$gradient
    expect_equal(gradient(grids$reduced), gradient(grids$product), tolerance = 1e-7)
    # EAP scores and their posterior SDs on every dimension.
    scores <- function(grid) Quenmire:::score_described(m$x, m$kinds, m$categories, m$parameters, grid, "EAP")
    a <- scores(grids$reduced)
    b <- scores(grids$product)
    expect_equal(a$traits, b$traits, tolerance = 1e-9)
    expect_equal(a$sd, b$sd, tolerance = 1e-9)
  }
})

test_that("patterns whose products underflow are integrated in log space", {
  # Items with intercepts far from 0 and random responses. 700 items per
  # specific trait: at every general node the direct sum over the specific
  # points is below the smallest double, so the log-space pass takes over.
  # 120 items on each of four: every sum is a normal double, but their
  # product is not, so it goes into its logarithm as it is formed.
  cases <- list(list(per = 700, specifics = 2, general_points = 9, specific_points = 7),
                list(per = 120, specifics = 4, general_points = 5, specific_points = 5))
  for (case in cases) {
    set.seed(9)
    items <- case$per * case$specifics
    x <- matrix(rbinom(20 * items, 1, 0.5), 20, dimnames = list(NULL, sprintf("i%04d", seq_len(items))))
    on <- rep(seq_len(case$specifics), each = case$per)
    p <- cbind(4, 4 * outer(on, seq_len(case$specifics), "=="), rnorm(items, 0, 4))
    loadings <- c(list(G = seq_len(items)), lapply(seq_len(case$specifics), function(s) which(on == s)))
    names(loadings) <- c("G", paste0("S", seq_len(case$specifics)))
    pattern <- Quenmire:::check_loadings(loadings, colnames(x))
    grids <- paired_grids(Quenmire:::bifactor_layout(pattern), 1 + case$specifics, case$general_points,
                          case$specific_points)
    at <- function(grid) Quenmire:::fit_described(x, rep("logistic", items), rep(2L, items),
                                                  matrix(FALSE, items, ncol(p)), p, grid, NULL, 1e-4, 2,
                                                  FALSE)$loglik
    reduced <- at(grids$reduced)
    expect_true(is.finite(reduced))
    expect_lt(abs(reduced - at(grids$product)), 1e-13 * abs(reduced))
  }
})

test_that("a simulated bifactor model is recovered, the same at any thread count", {
  items <- 20
  general <- cbind(seq(1, 2, length.out = items))
  specific <- rep(1:4, each = 5)
  as <- rep(c(1.2, 0.8, 1.0, 1.4), each = 5)
  x <- simulate_bifactor(6000, general, specific, as, categories = 3L, seed = 11)
  loadings <- list(G = 1:20, S1 = 1:5, S2 = 6:10, S3 = 11:15, S4 = 16:20)
  one <- irt_fit(x, model = "graded", loadings = loadings, structure = "bifactor", se = FALSE,
                 threads = 1)
  four <- irt_fit(x, model = "graded", loadings = loadings, structure = "bifactor", se = FALSE,
                  threads = 4)
  expect_true(one$converged)
  expect_identical(coef(one), coef(four))
  p <- coef(one)
  expect_lt(max(abs(p[, "a1"] - general[, 1])), 0.25)
  expect_lt(max(abs(p[cbind(seq_len(items), specific + 1)] - as)), 0.3)
  # Every loading off the pattern stays 0.
  off <- !cbind(TRUE, outer(specific, 1:4, "=="))
  expect_true(all(p[, 1:5][off] == 0))
})

test_that("scores, plausible values and standard errors of a bifactor fit match the product grid", {
  items <- 9
  general <- cbind(runif(items, 1, 1.8))
  specific <- rep(1:3, each = 3)
  x <- simulate_bifactor(2000, general, specific, rep(1.3, items), seed = 5)
  loadings <- list(G = 1:9, S1 = 1:3, S2 = 4:6, S3 = 7:9)
  fit <- irt_fit(x, loadings = loadings, structure = "bifactor",
                 grid = list(general = quadrature_grid(1, 11), specific = quadrature_grid(1, 9)))
  expect_false(is.null(fit$se))
  # The same fit read on the full grid of 11 x 9 x 9 x 9 points.
  grids <- paired_grids(Quenmire:::bifactor_layout(fit$pattern), 4, 11, 9)
  product <- fit
  product$grid <- grids$product
  expect_equal(vcov(fit), Quenmire:::compute_se(product, "numerical")$vcov, tolerance = 1e-5)
  # The cross products of the per-pattern scores, alone and in the sandwich.
  for (method in c("crossprod", "sandwich"))
    expect_equal(Quenmire:::compute_se(fit, method)$vcov, Quenmire:::compute_se(product, method)$vcov,
                 tolerance = 1e-5)
  expect_true(all(is.finite(sqrt(diag(vcov(fit))))))
  eap <- irt_scores(fit, method = "EAP")
  expect_equal(dim(as.matrix(eap[, 1:4])), c(nrow(x), 4))
  map <- irt_scores(fit, method = "MAP")
  expect_true(all(is.finite(as.matrix(map[, 1:4]))))
  pv <- irt_scores(fit, method = "PV", draws = 3)
  expect_true(all(is.finite(unlist(pv))))
})

test_that("structure = \"bifactor\" refuses what it does not cover, with the reason", {
  x <- simulate_bifactor(300, cbind(rep(1, 8)), rep(1:2, each = 4), rep(1, 8))
  cases <- list(
    list(args = list(loadings = list(F1 = 1:4, F2 = 5:8)), error = "item 'item05' does not load on it"),
    list(args = list(loadings = list(G = 1:8, S1 = 1:5, S2 = 3:8, S3 = c(1:3, 5, 7))),
         error = "item 'item01' loads on 'S1' and 'S3'"),
    list(args = list(), error = "needs a loading pattern"),
    list(args = list(loadings = list(G = 1:8, S1 = 1:4, S2 = 5:8), grid = quadrature_grid(3, 5)),
         error = "give grid as list\\(general = , specific = \\)"),
    list(args = list(loadings = list(G = 1:8, S1 = 1:4, S2 = 5:8), grid = list(specific = quadrature_grid(2, 5))),
         error = "grid\\$specific must be a grid of 1 dimension"),
    list(args = list(loadings = list(G = 1:8, S1 = 1:5, S2 = 4:8), structure = "testlet"),
         error = "takes one general trait"),
    list(args = list(loadings = list(G = 1:8, S1 = 1:4, S2 = 5:8), structure = "testlet",
                     fixed = matrix(c(1.2, rep(NA, 31)), 8, dimnames = list(colnames(x), c("a1", "a2", "a3", "d")))),
         error = "fix both or neither"),
    list(args = list(loadings = list(G = 1:8, S1 = 1:4, S2 = 5:8), model = "Rasch"),
         error = "holds every trait's variance at 1"),
    list(args = list(loadings = list(G = 1:8, S1 = 1:4, S2 = 5:8), identification = "anchors", anchors = 1:3),
         error = "is for the standard models"))
  for (case in cases)
    expect_error(do.call(irt_fit, c(list(x, se = FALSE, max_iterations = 3),
                                    utils::modifyList(list(structure = "bifactor"), case$args))),
                 case$error)
  expect_error(irt_fit(x, structure = "tree"), "structure")
})

test_that("a bifactor pattern is recognised, said, and left on the product grid when asked", {
  x <- simulate_bifactor(2000, cbind(rep(1.2, 8)), rep(1:2, each = 4), rep(1.5, 8))
  loadings <- list(G = 1:8, S1 = 1:4, S2 = 5:8)
  expect_message(fit <- suppressWarnings(irt_fit(x, loadings = loadings, se = FALSE, max_iterations = 5)),
                 "bifactor pattern")
  expect_true(Quenmire:::is_bifactor(fit))
  expect_error(item_fit(fit), "bifactor fit")
  product <- suppressWarnings(irt_fit(x, loadings = loadings, structure = "product", grid = quadrature_grid(3, 9),
                                     se = FALSE, max_iterations = 3))
  expect_false(Quenmire:::is_bifactor(product))
  # The general trait is found in any place, and a second general trait is
  # taken where one leaves an item on two others (two-tier).
  moved <- Quenmire:::bifactor_layout(Quenmire:::check_loadings(list(S1 = 1:4, G = 1:8, S2 = 5:8), colnames(x)))
  expect_identical(moved$general, 2L)
  expect_identical(moved$item_specific, rep(0:1, each = 4))
  two <- Quenmire:::bifactor_layout(Quenmire:::check_loadings(list(G = 1:8, S1 = 1:5, S2 = 4:8), colnames(x)))
  expect_identical(two$general, 1:2)
})

test_that("fixed parameters stay where they are, and summary() takes a bifactor fit", {
  x <- simulate_bifactor(1500, cbind(rep(1.4, 8)), rep(1:2, each = 4), rep(1.2, 8), seed = 8)
  fixed <- matrix(NA, 8, 4, dimnames = list(colnames(x), c("a1", "a2", "a3", "d")))
  fixed["item01", "a1"] <- 1.5
  fixed["item05", c("a1", "a3", "d")] <- c(1.4, 1.2, 0)
  fit <- irt_fit(x, loadings = list(G = 1:8, S1 = 1:4, S2 = 5:8), structure = "bifactor", fixed = fixed)
  expect_identical(unname(coef(fit)["item01", "a1"]), 1.5)
  expect_identical(unname(coef(fit)["item05", c("a1", "a3", "d")]), c(1.4, 1.2, 0))
  expect_false(any(c("item01:a1", "item05:a1", "item05:d") %in% rownames(vcov(fit))))
  expect_output(print(summary(fit)), "item08")
})

test_that("groups under the reduction reach the product grid's maximum, with its standard errors", {
  items <- 10
  general <- cbind(seq(1, 1.8, length.out = items))
  specific <- rep(1:2, each = 5)
  as <- rep(c(1.2, 1), each = 5)
  a <- simulate_bifactor(1500, general, specific, as, categories = 4L, seed = 3)
  b <- simulate_bifactor(1500, general, specific, as, categories = 4L, seed = 4, mean = 0.5, sd = 1.3,
                         specific_sd = c(1.6, 1), cuts = attr(a, "cuts"))
  x <- rbind(a, b)
  group <- rep(c("a", "b"), each = 1500)
  # Item 10 free across groups: S2 keeps items held equal, so its SD is
  # estimated in group b as S1's is.
  loadings <- list(G = 1:10, S1 = 1:5, S2 = 6:10)
  fit <- irt_fit(x, loadings = loadings, group = group, invariance = 1:9, structure = "bifactor",
                 grid = list(general = quadrature_grid(1, 13), specific = quadrature_grid(1, 9)), se = FALSE,
                 tol = 1e-5, max_iterations = 5000)
  expect_true(fit$converged)
  # Group b: the general mean and SD and both specific SDs, nothing else.
  expect_identical(unname(which(fit$latent$free[2, ])), c(1L, 4L, 5L, 6L))
  expect_false(any(fit$latent$free[1, ]))
  expect_lt(abs(fit$latent$means["b", "G"] - 0.5), 0.1)
  expect_lt(max(abs(fit$latent$sds["b", ] - c(1.3, 1.6, 1))), 0.25)
  # The core on the product grid of the same points, with the same free
  # entries, from the same start: the same maximum (on a smaller grid and
  # sample, which the product grid takes in seconds).
  rows <- c(1:500, 1501:2000)
  fit <- suppressWarnings(irt_fit(x[rows, ], loadings = loadings, group = group[rows], invariance = 1:9,
                                  structure = "bifactor", se = FALSE, max_iterations = 20,
                                  grid = list(general = quadrature_grid(1, 11), specific = quadrature_grid(1, 7))))
  m <- Quenmire:::core_model(fit)
  grids <- paired_grids(Quenmire:::bifactor_layout(fit$pattern), 3, 11, 7)
  start <- m$parameters
  start[m$free] <- start[m$free] * 0.9
  latent <- list(start = matrix(0, 2, ncol(fit$latent$parameters)), free = fit$latent$free,
                 groups = fit$group_info$codes)
  run <- function(grid) Quenmire:::fit_described(m$x, m$kinds, m$categories, m$free, start, grid, m$weights,
                                                 1e-8, 4000, FALSE, latent = latent)
  reduced <- run(grids$reduced)
  product <- run(grids$product)
  expect_true(reduced$converged && product$converged)
  expect_lt(abs(reduced$loglik - product$loglik), 1e-8)
  expect_equal(reduced$parameters, product$parameters, tolerance = 1e-4)
  expect_equal(reduced$latent$parameters, product$latent$parameters, tolerance = 1e-4)
  # Standard errors of the items and the latent entries, both routes (the
  # same derivatives of the same likelihood at any parameters).
  on_product <- fit
  on_product$grid <- grids$product
  for (method in c("numerical", "sandwich"))
    expect_equal(Quenmire:::compute_se(fit, method)$vcov, Quenmire:::compute_se(on_product, method)$vcov,
                 tolerance = 1e-4)
  # EAP scores use each row's group.
  expect_equal(as.matrix(irt_scores(fit, method = "EAP", format = "matrix")),
               Quenmire:::score_described(m$x, m$kinds, m$categories, m$parameters, grids$product, "EAP",
                                          latent = list(start = fit$latent$parameters,
                                                        groups = fit$group_info$codes))$traits,
               tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("the testlet model ties each item's two slopes and estimates every testlet's SD", {
  items <- 12L
  a <- seq(0.8, 1.8, length.out = items)
  testlet <- rep(1:3, each = 4)
  sds <- c(0.5, 1, 1.5)
  # a_i (theta + gamma_s), gamma_s ~ N(0, sd_s^2): the slope on the testlet
  # trait is the general slope.
  x <- simulate_bifactor(3000, cbind(a), testlet, a, seed = 7, specific_sd = sds)
  loadings <- list(G = 1:12, T1 = 1:4, T2 = 5:8, T3 = 9:12)
  fit <- irt_fit(x, loadings = loadings, structure = "testlet")
  expect_true(fit$converged)
  p <- coef(fit)
  expect_identical(unname(p[cbind(seq_len(items), testlet + 1)]), unname(p[, "a1"]))
  expect_lt(max(abs(p[, "a1"] - a)), 0.25)
  expect_lt(max(abs(fit$latent$sds[1, -1] - sds)), 0.2)
  # One parameter per tied pair, the general trait's scale held.
  expect_identical(unname(which(fit$latent$free[1, ])), 6:8)
  expect_identical(fit$df, 2L * items + 3L)
  expect_identical(sum(grepl(":a", rownames(vcov(fit)))), items)
  # Unit slopes (1PL), both held at 1: the Rasch testlet model.
  x <- simulate_bifactor(2000, cbind(rep(1, items)), testlet, rep(1, items), seed = 8, specific_sd = sds)
  rasch <- irt_fit(x, model = "1PL", loadings = loadings, structure = "testlet", se = FALSE)
  expect_true(all(coef(rasch)[, 1:4][cbind(rep(seq_len(items), 2), c(rep(1, items), testlet + 1))] == 1))
  expect_lt(max(abs(rasch$latent$sds[1, -1] - sds)), 0.25)
  expect_output(print(fit), "testlet reduction")
})

test_that("the two general traits of a two-tier model are correlated, as on the product grid", {
  # Two occasions of four items, each item on one occasion and one of two
  # specific traits that span the occasions.
  general <- cbind(c(runif(4, 1.2, 1.8), rep(0, 4)), c(rep(0, 4), runif(4, 1.2, 1.8)))
  specific <- c(1, 1, 2, 2, 1, 1, 2, 2)
  x <- simulate_bifactor(3000, general, specific, rep(0.8, 8), categories = 4L, seed = 12, correlation = 0.6)
  loadings <- list(T1 = 1:4, T2 = 5:8, S1 = c(1, 2, 5, 6), S2 = c(3, 4, 7, 8))
  fit <- irt_fit(x, loadings = loadings, structure = "bifactor", se = FALSE,
                 grid = list(general = quadrature_grid(2, 21), specific = quadrature_grid(1, 11)))
  expect_true(fit$converged)
  expect_lt(abs(fit$latent$correlations[[1]]["T1", "T2"] - 0.6), 0.06)
  expect_identical(sum(fit$latent$free), 1L)
  # The likelihood at the estimates on the product grid of the same points.
  m <- Quenmire:::core_model(fit)
  grids <- paired_grids(Quenmire:::bifactor_layout(fit$pattern), 4, 9, 7)
  latent <- list(start = fit$latent$parameters, free = fit$latent$free & FALSE)
  at <- function(grid) Quenmire:::fit_described(m$x, m$kinds, m$categories, m$free & FALSE, m$parameters, grid,
                                                m$weights, 1e-4, 2, FALSE, latent = latent)$loglik
  expect_lt(abs(at(grids$reduced) - at(grids$product)), 1e-9)
})

test_that("model_fit() under the reduction equals the product grid's on the same points", {
  # (specific trait per item, categories, statistics, how the model is
  # fitted): a general-only item; two groups with missing responses; the
  # testlet model, whose SDs enter the Jacobian as latent parameters.
  cases <- list(
    list(specific = c(0, 1, 1, 1, 1, 2, 2, 2, 2), categories = 3L, statistics = c("M2*", "C2", "M2"), how = "plain"),
    list(specific = rep(1:2, each = 4), categories = 3L, statistics = "M2*", how = "groups"),
    list(specific = rep(1:2, each = 4), categories = 2L, statistics = "M2", how = "testlet"))
  grid <- list(general = quadrature_grid(1, 11), specific = quadrature_grid(1, 7))
  for (case in cases) {
    items <- length(case$specific)
    general <- cbind(seq(1, 1.8, length.out = items))
    a <- simulate_bifactor(600, general, case$specific, rep(1.1, items), case$categories, seed = 21)
    loadings <- c(list(G = seq_len(items)), lapply(1:2, function(s) which(case$specific == s)))
    names(loadings) <- c("G", "S1", "S2")
    fit <- suppressWarnings(switch(case$how,
      plain = irt_fit(a, loadings = loadings, structure = "bifactor", grid = grid, max_iterations = 50),
      testlet = irt_fit(a, loadings = loadings, structure = "testlet", grid = grid, max_iterations = 50),
      groups = {
        b <- simulate_bifactor(600, general, case$specific, rep(1.1, items), case$categories, seed = 22, mean = 0.4,
                               sd = 1.2, specific_sd = c(1.4, 0.8), cuts = attr(a, "cuts"))
        x <- rbind(a, b)
        x[sample(length(x), 200)] <- NA
        irt_fit(x, loadings = loadings, group = rep(c("a", "b"), each = 600), invariance = 1:7,
                structure = "bifactor", grid = grid, max_iterations = 50)
      }))
    product <- fit
    product$grid <- paired_grids(Quenmire:::bifactor_layout(fit$pattern), 3, 11, 7)$product
    for (statistic in case$statistics) {
      reduced <- suppressMessages(model_fit(fit, statistic))
      full <- suppressMessages(model_fit(product, statistic))
      expect_lt(abs(reduced$M2 - full$M2), 1e-8)
      expect_identical(reduced$df, full$df)
      expect_equal(reduced[grepl("SRMSR|CFI|TLI", names(reduced))], full[grepl("SRMSR|CFI|TLI", names(full))],
                   tolerance = 1e-10)
    }
  }
})
