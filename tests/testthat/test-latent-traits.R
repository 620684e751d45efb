# Latent trait estimation of dichotomous patterns: EAP and MAP against
# independent R computations, the pattern table and the argument rules.

personfit <- function(x, zetas, method = "EAP", by_individuals = FALSE, model = 2L,
                      dims = 1L, grid = grid_1d(), initial = matrix(0, 0, 0),
                      dichotomous = TRUE) {
  .Call("Quenmire_personfitcpp", x, dims, model, zetas, grid$nodes, grid$weights, method,
        by_individuals, dichotomous, initial)
}

# Log posterior of one 0/1 pattern at theta (d = 1), from the model formulas.
log_posterior_1d <- function(theta, x, zetas) {
  p <- zetas[, 3] + (1 - zetas[, 3]) * plogis(zetas[, 1] * theta + zetas[, 2])
  p <- pmin(pmax(p, 1e-10), 0.9999999999)
  dnorm(theta, log = TRUE) + sum(ifelse(x != 0, log(p), log(1 - p)))
}

test_that("EAP is the posterior mean on the grid", {
  x <- lsat7()
  fit <- itemfit(x)
  g <- grid_1d()
  res <- personfit(x, fit$zetas)
  lj <- dich_log_joint(res$patterns, fit$zetas, g)
  post <- exp(lj - apply(lj, 1, log_sum_exp))
  expect_equal(res$latent_traits[, 1], c(post %*% g$nodes[, 1]), tolerance = 1e-12)
  expect_equal(sum(res$freqs), 1000L)
})

test_that("MAP is the mode of the log posterior", {
  x <- lsat7()
  fit <- itemfit(x, model = 3L)
  eap <- personfit(x, fit$zetas, model = 3L)
  res <- personfit(x, fit$zetas, method = "MAP", model = 3L, initial = eap$latent_traits)
  modes <- apply(res$patterns, 1, function(p)
    optimize(log_posterior_1d, c(-6, 6), x = p, zetas = fit$zetas, maximum = TRUE,
             tol = 1e-10)$maximum)
  # The search stops on an objective change below 1e-6, so the mode is found
  # to about the square root of that.
  expect_equal(res$latent_traits[, 1], modes, tolerance = 1e-3)
  # A search that starts far out (where exp of the log prior underflows) comes back.
  far <- personfit(x, fit$zetas, method = "MAP", model = 3L,
                   initial = matrix(60, nrow(eap$latent_traits), 1))
  expect_equal(far$latent_traits[, 1], modes, tolerance = 1e-3)
})

test_that("a short test is searched to the real mode, not left at its start", {
  # One easy item: at theta = 0 the log posterior is above -1 for a correct answer.
  zetas <- cbind(1.5, 3, 0)
  for (answer in 0:1) {
    x <- matrix(as.integer(answer), 1, 1)
    res <- personfit(x, zetas, method = "MAP", initial = matrix(0, 1, 1))
    mode <- optimize(log_posterior_1d, c(-6, 6), x = answer, zetas = zetas, maximum = TRUE,
                     tol = 1e-10)$maximum
    expect_equal(res$latent_traits[1, 1], mode, tolerance = 1e-3)
    expect_gt(abs(mode), 0.05)
  }
})

test_that("patterns, frequencies and the expansion to examinees follow the rows", {
  x <- matrix(c(0L, 1L, 0L, 1L, 0L, 1L), 3)
  zetas <- cbind(c(1, 1.2), c(0, 0.5), 0)
  res <- personfit(x, zetas)
  expect_named(res, c("latent_traits", "patterns", "freqs"))
  expect_equal(res$patterns, rbind(c(0, 1), c(1, 0)))
  expect_identical(res$freqs, c(2L, 1L))
  each <- personfit(x, zetas, by_individuals = TRUE)
  expect_named(each, "latent_traits")
  expect_equal(each$latent_traits, res$latent_traits[c(1, 2, 1), , drop = FALSE])
  map_each <- personfit(x, zetas, method = "MAP", by_individuals = TRUE,
                        initial = res$latent_traits)
  expect_equal(map_each$latent_traits[1, ], map_each$latent_traits[3, ])
})

test_that("only the exact text EAP selects EAP", {
  x <- lsat7()
  fit <- itemfit(x)
  eap <- personfit(x, fit$zetas)
  start <- eap$latent_traits
  map <- personfit(x, fit$zetas, method = "MAP", initial = start)
  expect_false(isTRUE(all.equal(map$latent_traits, eap$latent_traits)))
  for (method in c("map", "", "eap", "EAP ")) {
    expect_identical(personfit(x, fit$zetas, method = method, initial = start)$latent_traits,
                     map$latent_traits, info = method)
  }
  # EAP never reads initial_traits.
  expect_identical(personfit(x, fit$zetas, initial = matrix(0, 0, 0))$latent_traits,
                   personfit(x, fit$zetas, initial = matrix(NaN, 2, 7))$latent_traits)
})

test_that("a fit's zetas go straight back for every model and dimension", {
  x <- lsat7()
  for (model in 1:3) {
    fit <- itemfit(x, model = model)
    res <- personfit(x, fit$zetas, model = model)
    expect_true(all(is.finite(res$latent_traits)))
  }
  g2 <- grid_2d(9)
  fit2 <- itemfit(x, dims = 2L, grid = g2)
  res2 <- personfit(x, fit2$zetas, dims = 2L, grid = g2)
  expect_equal(dim(res2$latent_traits), c(32, 2))
  lj <- dich_log_joint(res2$patterns, fit2$zetas, g2)
  post <- exp(lj - apply(lj, 1, log_sum_exp))
  expect_equal(res2$latent_traits, unname(post %*% g2$nodes), tolerance = 1e-12)
})

test_that("item parameters and start values of the wrong shape are refused", {
  x <- lsat7()
  zetas <- itemfit(x)$zetas
  cases <- list(
    list(zetas = zetas[1:4, ], method = "EAP", initial = matrix(0, 0, 0),
         message = "zetas has 4 rows, but must have one per item \\(5\\)"),
    list(zetas = zetas[, 1:1, drop = FALSE], method = "EAP", initial = matrix(0, 0, 0),
         message = "zetas has 1 columns, but the model needs at least 2"),
    list(zetas = zetas, method = "MAP", initial = matrix(0, 31, 1),
         message = "initial_traits has 31 rows, but must have one per response pattern \\(32\\)"),
    list(zetas = zetas, method = "MAP", initial = matrix(0, 32, 2),
         message = "initial_traits has 2 columns, but must have dims = 1")
  )
  for (case in cases)
    expect_error(personfit(x, case$zetas, method = case$method, initial = case$initial),
                 case$message)
})

test_that("a long test gets a finite EAP that agrees with a log-space computation", {
  set.seed(8)
  items <- 3000
  zetas <- cbind(runif(items, 0.7, 2), rnorm(items), 0)
  x <- simulate_2pl(5, zetas[, 1], zetas[, 2], seed = 9)
  g <- grid_1d()
  res <- personfit(x, zetas)
  lj <- dich_log_joint(res$patterns, zetas, g)
  post <- exp(lj - apply(lj, 1, log_sum_exp))
  expect_true(all(is.finite(res$latent_traits)))
  expect_equal(res$latent_traits[, 1], c(post %*% g$nodes[, 1]), tolerance = 1e-10)
})
