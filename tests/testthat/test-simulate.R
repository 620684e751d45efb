# Simulated responses: refitted, they give back their parameters; their
# margins are the model's; seeds and refusals behave as documented.

test_that("refitting simulated data recovers the parameters", {
  set.seed(11)
  a <- seq(0.7, 2, length.out = 8)
  d <- seq(-1.5, 1.5, length.out = 8)
  graded <- cbind(a1 = c(1, 1.5, 2, 0.8, 1.2), d1 = c(1.5, 1, 2, 1, 0.5),
                  d2 = c(0, -0.5, 0.5, -1, NA), d3 = c(-1.5, NA, -1, NA, NA))
  cases <- list(
    list(parameters = cbind(a1 = a, d = d), model = "2PL", type = "dichotomous", tol = 0.2),
    list(parameters = cbind(a1 = 1, d = d), model = "1PL", type = "dichotomous", tol = 0.1),
    list(parameters = graded, model = "2PL", type = "graded", tol = 0.25))
  for (case in cases) {
    x <- simulate_responses(case$parameters, n = 4000, model = case$model, type = case$type)
    fit <- irt_fit(x, case$model)
    expect_equal(fit$type, case$type)
    # The core holds one graded item at its starting values; the others are estimated.
    free <- setdiff(seq_len(nrow(case$parameters)), fit$fixed_items)
    error <- coef(fit)[free, colnames(case$parameters)] - case$parameters[free, ]
    expect_lt(max(abs(error), na.rm = TRUE), case$tol)
  }
  # simulate() from a fit: the refit is close to the fit.
  fit <- irt_fit(Quenmire::lsat7)
  refit <- irt_fit(simulate(fit, seed = 5, n = 20000)[[1]])
  expect_lt(max(abs(coef(refit) - coef(fit))), 0.2)
})

test_that("simulated margins are the model's, with traits drawn from N(0, I)", {
  set.seed(12)
  grid <- quadrature_grid(2, points = 41)
  cases <- list(
    list(parameters = cbind(a1 = c(1, 2, 0.5), d = c(0, -1, 1), g = c(0.25, 0.1, 0.3)), model = "3PL"),
    list(parameters = cbind(a1 = c(1.5, 0, 1), a2 = c(0, 1.5, 1), d = c(0.5, -0.5, 0)), model = "2PL"))
  for (case in cases) {
    p <- case$parameters
    dims <- sum(grepl("^a", colnames(p)))
    x <- simulate_responses(p, n = 40000, model = case$model)
    g <- if (ncol(p) > dims + 1) p[, dims + 2] else 0
    nodes <- grid$nodes[, seq_len(dims), drop = FALSE]
    expected <- colSums(grid$weights * (rep(g, each = nrow(nodes)) + (1 - rep(g, each = nrow(nodes))) *
                          plogis(nodes %*% t(p[, seq_len(dims), drop = FALSE]) +
                                   rep(p[, dims + 1], each = nrow(nodes)))))
    expect_equal(unname(colMeans(x)), unname(expected), tolerance = 0.015, info = case$model)
    expect_equal(dim(attr(x, "theta")), c(40000L, dims))
  }
})

test_that("seeds, given traits and the codes of the fitted data are kept", {
  x <- simulate_graded(200, c(1.5, 2, 1), matrix(c(1, -1), 3, 2, byrow = TRUE)) - 1L
  colnames(x) <- c("q1", "q2", "q3")
  fit <- irt_fit(x)
  before <- .Random.seed
  one <- simulate(fit, nsim = 2, seed = 9)
  expect_identical(.Random.seed, before)
  expect_identical(simulate(fit, nsim = 2, seed = 9), one)
  expect_named(one, c("sim_1", "sim_2"))
  # Graded data coded from 0 are simulated from 0.
  expect_true(all(unlist(one) %in% 0:2))
  expect_equal(dim(one$sim_1), c(200L, 3L))
  theta <- c(-8, 8)
  x <- simulate(fit, theta = theta)[[1]]
  expect_equal(c(x), c(0L, 2L, 0L, 2L, 0L, 2L))
  expect_equal(attr(x, "theta")[, 1], theta)
})

test_that("simulate_responses refuses parameters it cannot use, saying what to give", {
  p <- cbind(a1 = c(1, 1.2), d = c(0, 1))
  cases <- list(
    list(args = list(p), error = "give n, the number of examinees, or theta"),
    list(args = list(p, n = 10, model = "4PL"), error = "needs the column\\(s\\) g, u for model 4PL"),
    list(args = list(p, n = 10, model = "5PL"), error = "model has unknown name"),
    list(args = list(cbind(p, g = 0.2), n = 10), error = "guessing values other than 0, but model = \"2PL\""),
    list(args = list(p, n = 10, model = "3PL"), error = "needs the guessing column g"),
    list(args = list(cbind(p, g = 1), n = 10, model = "3PL"), error = "must lie in \\[0, 1\\)"),
    list(args = list(p, n = 10, model = "1PL"), error = "has all slopes 1"),
    list(args = list(cbind(p, x = 1, y = 2), n = 10), error = "2 or 3 columns, not 4"),
    list(args = list(cbind(a1 = 1, d1 = c(NA, 1), d2 = 0), n = 10, type = "graded"), error = "padded with NA on the right"),
    list(args = list(p, n = 10, theta = matrix(0, 5, 1)), error = "n is 10 but theta has 5 rows"),
    list(args = list(p, theta = c(0, NA)), error = "theta must be finite"),
    list(args = list(p, n = 10, model = "3PL", type = "graded"), error = "for dichotomous items only"),
    list(args = list("a", n = 10), error = "parameters must be a numeric matrix"))
  for (case in cases)
    expect_error(do.call(simulate_responses, case$args), case$error, info = case$error)
})
