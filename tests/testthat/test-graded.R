# Calibration and scoring of items with ordered categories.

graded_fit <- function(x, ...) itemfit(x, dichotomous = FALSE, ...)

graded_scores <- function(x, zetas, method = "EAP", by_individuals = FALSE, model = 2L,
                          dims = 1L, grid = grid_1d(), initial = matrix(0, 0, 0)) {
  .Call("Quenmire_personfitcpp", x, dims, model, zetas, grid$nodes, grid$weights, method,
        by_individuals, FALSE, initial)
}

graded_fixture <- function(n = 600, seed = 2) {
  a <- c(1.2, 0.8, 1.6, 1.0)
  b <- rbind(c(1.5, 0, -1.5), c(1, -1, NA), c(2, 0.5, -0.5), c(0.5, -0.5, NA))
  x <- sapply(1:4, function(i) {
    bi <- b[i, !is.na(b[i, ])]
    simulate_graded(n, a[i], matrix(bi, 1), seed = seed + i)[, 1]
  })
  storage.mode(x) <- "integer"
  x
}

test_that("the graded result has six elements, NA padding and a list of r", {
  x <- graded_fixture()
  for (model in 1:2) {
    fit <- graded_fit(x, model = model)
    expect_named(fit, c("zetas", "Loglik", "iterations", "r", "aic", "bic"))
    expect_equal(dim(fit$zetas), c(4, 1 + 3))
    expect_true(is.na(fit$zetas[2, 4]) && is.na(fit$zetas[4, 4]))
    expect_false(anyNA(fit$zetas[c(1, 3), ]))
    expect_length(fit$r, 61)
    expect_true(all(vapply(fit$r, function(m) identical(dim(m), c(4L, 4L)), logical(1))))
    expect_true(is.na(fit$r[[1]][2, 4]))
    if (model == 1) expect_equal(fit$zetas[, 1], rep(1, 4))
    # k: the zeta lengths of the items not held fixed (item 1 has the most
    # categories and is held fixed in one dimension).
    k <- if (model == 1) 2 + 3 + 2 else (1 + 2) + (1 + 3) + (1 + 2)
    expect_equal(fit$aic, -2 * fit$Loglik + 2 * k)
    expect_equal(fit$bic, -2 * fit$Loglik + k * log(600))
    expect_equal(fit$Loglik, graded_loglik(x, fit$zetas, grid_1d()), tolerance = 1e-10)
  }
})

test_that("responses coded from 0 are shifted, and unobserved categories keep their place", {
  x <- graded_fixture()
  expect_equal(graded_fit(x - 1L)$zetas, graded_fit(x)$zetas)
  y <- x
  y[y[, 1] == 2, 1] <- 1L      # item 1 now shows categories 1, 3 and 4 only
  fit <- graded_fit(y)
  expect_false(anyNA(fit$zetas[1, ]))
  expect_equal(vapply(fit$r, function(m) m[1, 2], numeric(1)), rep(0, 61))
  res <- graded_scores(x - 1L, graded_fit(x)$zetas)
  expect_equal(min(res$patterns), 1)
})

test_that("each node's expected count is the same for every item", {
  fit <- graded_fit(graded_fixture(), epsilon = 1e10)
  totals <- sapply(fit$r, function(m) rowSums(m, na.rm = TRUE))
  expect_equal(totals, matrix(totals[1, ], 4, 61, byrow = TRUE), tolerance = 1e-12)
  expect_equal(sum(totals[1, ]), 600)
})

test_that("known graded parameters are recovered", {
  # N = 5000: standard errors are about 0.03 to 0.06. The item held fixed
  # (the first with the most categories) keeps its start values, so it is
  # left out, and the scale is set by the N(0, 1) prior of the grid.
  set.seed(21)
  a <- runif(10, 0.8, 2)
  b <- t(apply(matrix(rnorm(40), 10), 1, function(v) sort(v, decreasing = TRUE)))
  x <- simulate_graded(5000, a, b, seed = 22)
  fit <- graded_fit(x)
  free <- 2:10
  expect_lt(max(abs(fit$zetas[free, 1] - a[free])), 0.25)
  expect_lt(max(abs(fit$zetas[free, -1] - b[free, ])), 0.3)
})

test_that("graded inputs that cannot be estimated are refused", {
  x <- graded_fixture()
  cases <- list(
    list(x = x, dims = 0L, grid = grid_1d(), message = "dims is 0"),
    list(x = replace(x, 5, -2L), dims = 1L, grid = grid_1d(),
         message = "responses\\[5, 1\\] \\(item 1\\) is coded -2"),
    list(x = replace(x, 7, 200L), dims = 1L, grid = grid_1d(),
         message = "responses\\[7, 1\\] \\(item 1\\) is coded -56"),
    list(x = x[0, ], dims = 1L, grid = grid_1d(), message = "responses has no rows"),
    list(x = x[, 0], dims = 1L, grid = grid_1d(), message = "responses has no columns")
  )
  for (case in cases)
    expect_error(graded_fit(case$x, dims = case$dims, grid = case$grid), case$message)
})

test_that("an item with one category gets finite estimates", {
  x <- graded_fixture()
  x[, 3] <- 2L
  for (model in 1:2) {
    fit <- graded_fit(x, model = model)
    expect_true(all(is.finite(fit$zetas[, 1])))
    expect_true(is.finite(fit$Loglik))
  }
})

test_that("a fit's zetas score back in either one-parameter layout", {
  x <- graded_fixture()
  fit <- graded_fit(x, model = 1L)
  g <- grid_1d()
  result_layout <- graded_scores(x, fit$zetas, model = 1L)
  item_layout <- graded_scores(x, fit$zetas[, -1, drop = FALSE], model = 1L)
  expect_equal(result_layout, item_layout)
  lj <- graded_log_joint(result_layout$patterns, fit$zetas, g)
  post <- exp(lj - apply(lj, 1, log_sum_exp))
  expect_equal(result_layout$latent_traits[, 1], c(post %*% g$nodes[, 1]), tolerance = 1e-12)
  # As a start matrix: the same estimates whichever layout is passed.
  expect_equal(graded_fit(x, model = 1L, start = fit$zetas)$zetas,
               graded_fit(x, model = 1L, start = fit$zetas[, -1])$zetas)
})

test_that("graded EAP and MAP agree with the posterior computed in R", {
  x <- graded_fixture()
  fit <- graded_fit(x)
  g <- grid_1d()
  eap <- graded_scores(x, fit$zetas)
  lj <- graded_log_joint(eap$patterns, fit$zetas, g)
  post <- exp(lj - apply(lj, 1, log_sum_exp))
  expect_equal(eap$latent_traits[, 1], c(post %*% g$nodes[, 1]), tolerance = 1e-12)
  map <- graded_scores(x, fit$zetas, method = "MAP")
  other <- graded_scores(x, fit$zetas, method = "MAP", initial = matrix(5, 3, 9))
  expect_identical(map, other)
  log_post <- function(theta, pattern) {
    one <- list(nodes = matrix(theta), weights = 1)
    graded_log_joint(matrix(pattern, 1), fit$zetas, one)[1, 1] + dnorm(theta, log = TRUE)
  }
  rows <- seq(1, nrow(map$patterns), length.out = 15)
  modes <- sapply(rows, function(r)
    optimize(log_post, c(-6, 6), pattern = map$patterns[r, ], maximum = TRUE, tol = 1e-10)$maximum)
  expect_equal(map$latent_traits[rows, 1], modes, tolerance = 1e-3)
  each <- graded_scores(x, fit$zetas, by_individuals = TRUE)
  expect_equal(nrow(each$latent_traits), 600)
})

test_that("graded zetas of the wrong shape are refused", {
  x <- graded_fixture()
  fit <- graded_fit(x)
  expect_error(graded_scores(x, fit$zetas[1:3, ]), "zetas has 3 rows, but must have one per item \\(4\\)")
  expect_error(graded_scores(x, fit$zetas[, 1:3]), "zetas has 3 columns, but the model needs at least 4")
})

test_that("two-dimensional graded calibration uses the anchors", {
  x <- graded_fixture()
  g <- grid_2d(9)
  fit <- graded_fit(x, dims = 2L, grid = g)
  expect_equal(dim(fit$zetas), c(4, 2 + 3))
  expect_equal(fit$zetas[1, 2], 0)
  expect_equal(fit$zetas[3, 1], 0)
  expect_equal(fit$Loglik, graded_loglik(x, fit$zetas, g), tolerance = 1e-10)
})

test_that("a long graded test stays finite", {
  set.seed(31)
  items <- 1500
  a <- runif(items, 0.8, 2)
  b <- t(apply(matrix(rnorm(items * 2), items), 1, sort, decreasing = TRUE))
  x <- simulate_graded(60, a, b, seed = 32)
  zetas <- cbind(a, b)
  g <- grid_1d(31)
  res <- graded_scores(x, zetas, grid = g)
  lj <- graded_log_joint(res$patterns, zetas, g)
  post <- exp(lj - apply(lj, 1, log_sum_exp))
  expect_equal(res$latent_traits[, 1], c(post %*% g$nodes[, 1]), tolerance = 1e-9)
  fit <- graded_fit(x, grid = g, epsilon = 1e-2)
  expect_true(all(is.finite(fit$zetas[, 1])))
  expect_equal(fit$Loglik, graded_loglik(x, fit$zetas, g), tolerance = 1e-10)
})

test_that("intercepts stay in order, so the likelihood stays a probability", {
  # Out-of-order intercepts used to give a middle category a negative
  # probability (clamped to 1e-10) and its neighbours a total above 1; the
  # M-step drove one item of this fixture to intercepts near (-22, 23) and a
  # log-likelihood above that of the true parameters.
  set.seed(103)
  n <- 10000
  a <- runif(20, 0.7, 2)
  theta <- rnorm(n)
  b <- t(apply(matrix(rnorm(80), 20), 1, sort, decreasing = TRUE))
  x <- matrix(1L, n, 20)
  u <- matrix(runif(n * 20), n, 20)
  for (c in 1:4) x <- x + (u < plogis(outer(theta, a) + matrix(b[, c], n, 20, byrow = TRUE)))
  storage.mode(x) <- "integer"
  fit <- graded_fit(x)
  expect_true(all(apply(fit$zetas[, -1], 1, function(v) all(diff(v) < 0))))
  expect_lt(max(abs(fit$zetas[, -1])), 5)
  expect_equal(fit$Loglik, graded_loglik(x, fit$zetas, grid_1d()), tolerance = 1e-10)
  expect_lt(fit$Loglik, graded_loglik(x, cbind(a, b), grid_1d()) + 100)
})

test_that("close thresholds do not cross, so a rare category keeps its probability", {
  # Two thresholds of each item 0.03 apart; item 6 has category counts
  # 897/127/771/2/203. Its first M-step used to move d3 past d4, after which
  # category 4 had probability 1e-10 at every node and EM stayed 30 points
  # below the maximum, reporting convergence.
  sim_close <- function(N, I, K, gap) {
    a <- runif(I, 0.7, 2)
    th <- rnorm(N)
    x <- sapply(seq_len(I), function(i) {
      d <- sort(rnorm(K - 2, 0, 1.2), decreasing = TRUE)
      j <- sample.int(K - 2, 1)
      d <- sort(c(d, d[j] - gap), decreasing = TRUE)
      1L + rowSums(matrix(runif(N), N, K - 1) < plogis(outer(a[i] * th, d, "+")))
    })
    storage.mode(x) <- "integer"
    x
  }
  set.seed(24)
  x <- sim_close(2000, 8, 5, 0.03)
  fit <- graded_fit(x)
  expect_true(all(apply(fit$zetas[, -1], 1, function(v) all(diff(v) < 0))))
  # The marginal log-likelihood maximised over item 6 alone, in plain R from
  # its sorted estimates, gains nothing: the fit is at the maximum.
  loglik <- function(z) {
    lj <- graded_log_joint(x, z, grid_1d())
    top <- lj[cbind(seq_len(nrow(lj)), max.col(lj, "first"))]
    sum(top + log(rowSums(exp(lj - top))))
  }
  item6 <- function(u) {
    z <- fit$zetas
    z[6, ] <- c(u[1], u[2] - cumsum(c(0, exp(u[3:5]))))
    loglik(z)
  }
  d <- sort(fit$zetas[6, -1], decreasing = TRUE)
  best <- optim(c(fit$zetas[6, 1], d[1], log(pmax(-diff(d), 1e-3))), item6,
                control = list(fnscale = -1, reltol = 1e-12, maxit = 2000))
  expect_lt(best$value - fit$Loglik, 0.01)
  expect_equal(fit$Loglik, graded_loglik(x, fit$zetas, grid_1d()), tolerance = 1e-10)
})

test_that("graded and partial credit fits reach tolerances down to 1e-10", {
  # The M-steps' searches compare objective values, which are flat to
  # round-off within about 1e-7 of the maximiser here: without their polish
  # on the gradient these fits stopped at the iteration limit with changes
  # of 4e-8 to 8e-8.
  x <- simulate_graded(400, c(1.2, 0.8, 1.5, 1),
                       rbind(c(1.5, 0, -1.5), c(1, -0.5, -2), c(2, 0.5, -1), c(0.5, -1, -2.5)), seed = 5)
  for (case in list(list("graded", 1e-9), list("gpcm", 1e-9), list("graded", 1e-10), list("gpcm", 1e-10))) {
    label <- paste(case[[1]], case[[2]])
    fit <- irt_fit(x, model = case[[1]], tol = case[[2]], max_iterations = 2000)
    expect_true(fit$converged, label = label)
    expect_lt(fit$core$last_change, case[[2]], label = label)
    # At the maximum: the marginal log-likelihood's gradient vanishes.
    expect_lt(max(abs(fit$se$gradient)), 1e-6, label = label)
  }
})
