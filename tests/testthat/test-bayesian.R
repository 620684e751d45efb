# Bayesian calibration of dichotomous items.

bayesfit <- function(x, model = 2L, dims = 1L, grid = grid_1d(), epsilon = 1e-4,
                     row_weights = integer(0), dichotomous = TRUE, fixed = integer(0),
                     start = no_start(), fixed_guessing = TRUE, verbose = FALSE) {
  .Call("Quenmire_itemfitcpp_bayesian", x, dims, model, epsilon, grid$nodes, grid$weights,
        row_weights, dichotomous, fixed, start, fixed_guessing, verbose)
}

test_that("the result has five elements and the guessing column rules", {
  x <- lsat7()
  for (model in 1:3) {
    fit <- bayesfit(x, model = model)
    expect_named(fit, c("zetas", "Loglik", "iterations", "r", "f"))
    expect_equal(dim(fit$zetas), c(5, 3))
    if (model == 1) expect_equal(fit$zetas[, 1], rep(1, 5))
    if (model < 3) expect_equal(fit$zetas[, 3], rep(0, 5))
  }
  # Three parameters, fixed guessing, two dimensions: the guessing stays at
  # its start, logistic(-2.19).
  g2 <- grid_2d(9)
  two <- bayesfit(x, model = 3L, dims = 2L, grid = g2)
  expect_equal(two$zetas[, 4], rep(plogis(-2.19), 5))
  free <- bayesfit(x, model = 3L, fixed_guessing = FALSE)
  expect_true(all(free$zetas[, 3] > 0 & free$zetas[, 3] < 1))
})

test_that("polytomous data give an empty list", {
  res <- bayesfit(matrix(1:4, 2), dichotomous = FALSE)
  expect_identical(res, list())
  expect_null(names(res))
})

test_that("the model code must name a Bayesian model", {
  for (code in c(0L, 4L, -1L, NA_integer_))
    expect_error(bayesfit(lsat7(), model = code), "but the Bayesian mode needs 1, 2 or 3")
})

test_that("the prior pulls the estimates towards the start values", {
  x <- lsat7()
  g <- grid_1d()
  start <- cbind(c(1, 0.8, 1.2, 0.9, 1.1), c(1.5, 0.5, 1.5, 0.3, 1.8), 0)
  one <- bayesfit(x, start = start, epsilon = 1e10)
  # One M-step maximises Q + (-floor(N / 2)) S with S = sum (a - m_a)^2 / 0.64
  # + 0.25 (b - m_b)^2, around the start values.
  for (j in 1:5) {
    penalised <- function(v) {
      p <- pmin(pmax(plogis(v[1] * g$nodes[, 1] + v[2]), 1e-10), 0.9999999999)
      q <- sum(one$r[, j] * log(p) + (one$f - one$r[, j]) * log(1 - p))
      s <- (v[1] - start[j, 1])^2 / 0.64 + 0.25 * (v[2] - start[j, 2])^2
      -(q - 500 * s)
    }
    best <- optim(start[j, 1:2], penalised, method = "BFGS", control = list(reltol = 1e-15))$par
    expect_equal(unname(one$zetas[j, 1:2]), best, tolerance = 1e-4)
  }
  bayes <- bayesfit(x, start = start)
  ordinary <- itemfit(x, start = start)
  expect_lt(sum((bayes$zetas - start)^2), sum((ordinary$zetas - start)^2))
})

test_that("integer row weights act like numeric ones", {
  x <- lsat7()
  start <- cbind(rep(1, 5), rep(0.5, 5), 0)
  w <- rep(c(2L, 1L), 500)
  bayes <- bayesfit(x, start = start, row_weights = w, epsilon = 1e10)
  ordinary <- itemfit(x, start = start, row_weights = as.numeric(w), epsilon = 1e10)
  expect_identical(bayes$f, ordinary$f)
  expect_identical(bayes$r, ordinary$r)
  expect_equal(sum(bayes$f), 750)
})

test_that("three parameters with fixed guessing and loaded start values stay in range", {
  # One dimension keeps the guessing entry inside the parameter vector; it is
  # read on the probability scale and turned into a logit.
  x <- lsat7()
  start <- cbind(rep(1, 5), rep(0.5, 5), 0.2)
  fit <- bayesfit(x, model = 3L, start = start)
  expect_true(all(is.finite(fit$zetas)))
  expect_equal(fit$zetas[, 3], rep(0.2, 5))
})
