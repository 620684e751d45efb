# Dichotomous calibration: result contract, numbers against independent R
# computations, stop rules and the faults that were mended.

test_that("the result has seven elements with the column rules of each model", {
  x <- lsat7()
  for (model in 1:3) {
    fit <- itemfit(x, model = model)
    expect_named(fit, c("zetas", "Loglik", "iterations", "r", "f", "aic", "bic"))
    expect_equal(dim(fit$zetas), c(5, 3))
    expect_equal(dim(fit$r), c(61, 5))
    expect_length(fit$f, 61)
    if (model == 1) expect_equal(fit$zetas[, 1], rep(1, 5))
    if (model != 3) expect_equal(fit$zetas[, 3], rep(0, 5))
    if (model == 3) expect_true(all(fit$zetas[, 3] > 0 & fit$zetas[, 3] < 1))
    # k counts the estimated item parameters: 1, 2 or 3 per item.
    k <- 5 * model
    expect_equal(fit$aic, -2 * fit$Loglik + 2 * k)
    expect_equal(fit$bic, -2 * fit$Loglik + k * log(1000))
  }
  expect_equal(itemfit(x, model = 7L)$zetas, itemfit(x, model = 2L)$zetas)
})

test_that("the two-parameter fit of LSAT7 reaches the maximum of the marginal likelihood", {
  x <- lsat7()
  g <- grid_1d()
  fit <- itemfit(x, epsilon = 1e-6)
  expect_equal(fit$Loglik, dich_loglik(x, fit$zetas, g), tolerance = 1e-10)
  # No direction improves the likelihood: optim from the estimates stays put.
  nll <- function(v) -dich_loglik(x, cbind(v[1:5], v[6:10], 0), g)
  best <- optim(c(fit$zetas[, 1], fit$zetas[, 2]), nll, method = "BFGS",
                control = list(reltol = 1e-14))
  expect_lt(fit$Loglik - (-best$value), 1e-4)
  expect_equal(c(fit$zetas[, 1:2]), best$par, tolerance = 2e-3)
})

test_that("r and f after one iteration are the expected counts at the start values", {
  x <- lsat7()
  g <- grid_1d()
  start <- cbind(c(1, 0.8, 1.2, 0.9, 1.1), c(1.5, 0.5, 1.5, 0.3, 1.8), 0)
  w <- rep(c(1, 2, 4, 0.5), 250)
  fit <- itemfit(x, start = start, epsilon = 1e10, row_weights = w)
  expect_equal(fit$iterations, 1)
  ref <- dich_expected_counts(x, start, g, w)
  expect_equal(fit$f, ref$f, tolerance = 1e-10)
  expect_equal(fit$r, unname(ref$r), tolerance = 1e-10)
  expect_equal(sum(fit$f), sum(1 / w))
  # The M-step maximised each item's expected complete-data log-likelihood.
  for (j in 1:5) {
    q <- function(v) {
      p <- pmin(pmax(plogis(v[1] * g$nodes[, 1] + v[2]), 1e-10), 0.9999999999)
      -sum(fit$r[, j] * log(p) + (fit$f - fit$r[, j]) * log(1 - p))
    }
    best <- optim(start[j, 1:2], q, method = "BFGS", control = list(reltol = 1e-14))$par
    expect_equal(unname(fit$zetas[j, 1:2]), best, tolerance = 1e-3)
  }
})

test_that("the EM loop stops on the tolerance or at 500 iterations", {
  x <- lsat7()
  expect_equal(itemfit(x, epsilon = 1e10)$iterations, 1)
  long <- itemfit(x, epsilon = -1)
  expect_equal(long$iterations, 500)
  # After 500 iterations (slot 2) the estimates are those of a converged run.
  expect_equal(long$zetas, itemfit(x, epsilon = 1e-9)$zetas, tolerance = 1e-6)
  expect_equal(long$Loglik, dich_loglik(x, long$zetas, grid_1d()), tolerance = 1e-10)
})

test_that("anchor items hold their start values and measure one dimension each", {
  set.seed(3)
  x <- simulate_2pl(400, rep(1, 6), seq(-1, 1, length.out = 6))
  g <- grid_2d(11)
  start <- cbind(matrix(0.7, 6, 2), seq(0.5, -0.5, length.out = 6), 0)
  fit <- itemfit(x, dims = 2L, grid = g, fixed = c(4L, 2L), start = start)
  # Items 2 and 4 are held fixed; item 2 anchors dimension 1, item 4 dimension 2.
  expect_equal(fit$zetas[2, ], c(0.7, 0, start[2, 3], 0))
  expect_equal(fit$zetas[4, ], c(0, 0.7, start[4, 3], 0))
  expect_true(all(fit$zetas[-c(2, 4), 1:2] != 0.7))
  # Without numbers the default anchors are items 1 and 4 (step = ceiling(6 / 2)).
  built <- itemfit(x, dims = 2L, grid = g)
  expect_equal(built$zetas[1, 1:2], c(1, 0))
  expect_equal(built$zetas[4, 1:2], c(0, 1))
  expect_equal(built$aic, -2 * built$Loglik + 2 * 4 * 3)
})

test_that("known 2PL and 3PL parameters are recovered from simulated data", {
  # N = 5000 gives standard errors of about 0.04 to 0.08 for slopes and
  # intercepts; the tolerances allow about four of them.
  set.seed(11)
  a <- runif(20, 0.7, 2)
  b <- rnorm(20)
  x <- simulate_2pl(5000, a, b, seed = 12)
  fit <- itemfit(x)
  expect_lt(max(abs(fit$zetas[, 1] - a)), 0.3)
  expect_lt(max(abs(fit$zetas[, 2] - b)), 0.3)
  expect_equal(fit$Loglik, dich_loglik(x, fit$zetas, grid_1d()), tolerance = 1e-9)

  # The guessing parameter is weakly identified, so the 3PL is judged on the
  # item response functions: the fitted and true curves stay close over the
  # central ability range.
  x3 <- simulate_2pl(5000, a, b, c = 0.15, seed = 13)
  fit3 <- itemfit(x3, model = 3L)
  th <- seq(-2, 2, by = 0.25)
  true_p <- 0.15 + 0.85 * plogis(outer(th, a) + matrix(b, length(th), 20, byrow = TRUE))
  z <- fit3$zetas
  fit_p <- matrix(z[, 3], length(th), 20, byrow = TRUE) +
    (1 - matrix(z[, 3], length(th), 20, byrow = TRUE)) *
      plogis(outer(th, z[, 1]) + matrix(z[, 2], length(th), 20, byrow = TRUE))
  expect_lt(max(abs(fit_p - true_p)), 0.1)
  expect_equal(fit3$Loglik, dich_loglik(x3, z, grid_1d()), tolerance = 1e-9)
})

test_that("degenerate items and equal total scores get finite estimates", {
  x <- lsat7()
  x[, 2] <- 1L
  x[, 4] <- 0L
  fit <- itemfit(x)
  expect_true(all(is.finite(fit$zetas)))
  expect_true(is.finite(fit$Loglik))
  same <- matrix(rep(c(1L, 0L, 1L), each = 50), 50)
  expect_true(all(is.finite(itemfit(same)$zetas)))
})

test_that("the acceleration is skipped when no parameter moves", {
  # Two items and two dimensions: both items are anchors, nothing is
  # estimated, and a tolerance of 0 runs all 500 iterations.
  x <- simulate_2pl(200, c(1, 1), c(0, 0.5))
  fit <- itemfit(x, dims = 2L, grid = grid_2d(7), epsilon = 0)
  expect_equal(fit$iterations, 500)
  expect_true(all(is.finite(fit$zetas)))
  expect_equal(fit$aic, -2 * fit$Loglik)
})

test_that("small expected counts still move the items", {
  # Weights of 1e4 scale every expected count by 1e-4; the maximiser of the
  # likelihood does not change. The searches stop on an absolute change of
  # the objective, which is now 1e4 times smaller, so the agreement is looser;
  # a search that never started would leave the start values, about 0.3 to
  # 0.9 away.
  x <- lsat7()
  light <- itemfit(x, row_weights = rep(1e4, 1000), epsilon = 1e-7)
  expect_lt(max(abs(light$zetas - itemfit(x, epsilon = 1e-7)$zetas)), 0.02)
})

test_that("a long test stays finite and matches a log-space computation", {
  set.seed(5)
  items <- 3000
  a <- runif(items, 0.7, 2)
  b <- rnorm(items)
  x <- simulate_2pl(150, a, b, seed = 6)
  g <- grid_1d(31)
  fit <- itemfit(x, grid = g, epsilon = 1e-2)
  expect_true(all(is.finite(fit$zetas)))
  expect_true(all(is.finite(fit$r)) && all(is.finite(fit$f)))
  expect_equal(sum(fit$f), 150)
  expect_equal(fit$Loglik, dich_loglik(x, fit$zetas, g), tolerance = 1e-10)
})

test_that("an error inside a parallel loop reaches R and the session goes on", {
  x <- lsat7()
  bad <- cbind(rep(NaN, 5), 0, 0)
  expect_error(itemfit(x, start = bad), "non-finite")
  expect_equal(itemfit(x)$iterations, 22)
})
