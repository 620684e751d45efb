# Quasi-Monte Carlo EM: the point set, its estimates against the product
# grid's maximum where both run, reproducibility and the method choice.

# Responses of a confirmatory 2PL (three items per trait beyond the first
# ones) with correlated traits, or of an exploratory graded model.
many_dims_data <- function(n, items, dims, correlation, graded = FALSE, seed = 1) {
  set.seed(seed)
  R <- matrix(correlation, dims, dims)
  diag(R) <- 1
  theta <- matrix(rnorm(n * dims), n) %*% chol(R)
  owner <- rep_len(seq_len(dims), items)
  a <- matrix(0, items, dims)
  a[cbind(seq_len(items), owner)] <- runif(items, 1, 2)
  if (graded) a[a == 0] <- runif(sum(a == 0), 0, 0.5)
  eta <- theta %*% t(a)
  x <- if (!graded) {
    (matrix(runif(n * items), n) < plogis(eta + matrix(rnorm(items), n, items, byrow = TRUE))) * 1L
  } else {
    sapply(seq_len(items), function(i) rowSums(outer(eta[, i] + rlogis(n), c(-1, 0.3, 1.3), ">")))
  }
  colnames(x) <- paste0("i", seq_len(items))
  list(x = x, loadings = split(seq_len(items), paste0("F", owner)))
}

test_that("the point set samples the normal distribution it is placed for, and importance weights move it", {
  covariance <- matrix(c(1, 0.6, 0.3, 0.6, 1.5, 0.2, 0.3, 0.2, 0.8), 3)
  g <- qmc_grid(3, points = 4000, mean = c(0.5, 0, -1), covariance = covariance)
  expect_equal(colMeans(g$nodes), c(0.5, 0, -1), tolerance = 0.01)
  expect_equal(cov(g$nodes), covariance, tolerance = 0.02)
  expect_identical(g$weights, rep(1 / 4000, 4000))
  # Standard normal points weighted by N(mu, Sigma) over their own density
  # have the moments of N(mu, Sigma).
  z <- qmc_grid(3, points = 4000)$nodes
  w <- Quenmire:::latent_weights(z, c(0.3, 0, 0), covariance / 1.5)
  expect_equal(sum(w), 1)
  expect_equal(colSums(w * z), c(0.3, 0, 0), tolerance = 0.02)
  expect_equal(cov.wt(z, w)$cov, covariance / 1.5, tolerance = 0.03)
  # Every call builds the same set; the coordinates are Halton points.
  expect_identical(qmc_grid(5, 300), qmc_grid(5, 300))
  u <- pnorm(qmc_grid(2, 7)$nodes)
  expect_equal(u[, 1], c(4, 2, 6, 1, 5, 3, 7) / 8)
  expect_equal(u[1:4, 2], c(1 / 3, 2 / 3, 1 / 9, 4 / 9))
})

test_that("QMCEM finds the product grid's maximum of a 3-D confirmatory 2PL with correlated traits", {
  d <- many_dims_data(1500, 15, 3, correlation = 0.6)
  grid <- irt_fit(d$x, loadings = d$loadings)
  qmc <- irt_fit(d$x, loadings = d$loadings, method = "QMCEM")
  expect_true(qmc$converged)
  # Strongly correlated traits: the points were moved to the estimate.
  expect_gte(qmc$core$point_moves, 1L)
  expect_equal(qmc$loglik, grid$loglik, tolerance = 2e-5)
  expect_lt(max(abs(coef(qmc) - coef(grid))), 0.03)
  expect_lt(max(abs(qmc$latent$covariances[[1]] - grid$latent$covariances[[1]])), 0.01)
  se_q <- sqrt(diag(qmc$se$vcov))
  se_g <- sqrt(diag(grid$se$vcov))
  expect_identical(names(se_q), names(se_g))
  expect_lt(max(abs(se_q / se_g - 1)), 0.1)
  # The fit's scores integrate on the same weighted points.
  eap <- abs(as.matrix(irt_scores(qmc))[, 1:3] - as.matrix(irt_scores(grid))[, 1:3])
  expect_lt(mean(eap), 0.01)
  expect_lt(max(eap), 0.1)
})

test_that("QMCEM finds the product grid's maximum of a 3-D exploratory graded model", {
  d <- many_dims_data(1200, 12, 3, correlation = 0, graded = TRUE, seed = 3)
  grid <- irt_fit(d$x, dims = 3, se = FALSE)
  qmc <- irt_fit(d$x, dims = 3, method = "QMCEM", se = FALSE)
  expect_null(qmc$core$point_moves)
  # The 15-point grid is the coarser of the two: 25 points per dimension
  # and 20,000 points both come within 0.25 of this point set.
  expect_equal(qmc$loglik, grid$loglik, tolerance = 5e-5)
  expect_lt(max(abs(coef(qmc) - coef(grid)), na.rm = TRUE), 0.03)
  # The items follow the trait's posterior moments every cycle: the echelon
  # zeros stay zero, and a fixed intercept, which that move would shift,
  # stays where it is given (the EM then runs without the move).
  expect_identical(unname(c(coef(qmc)[1, 2:3], coef(qmc)[2, 3])), c(0, 0, 0))
  fixed <- coef(qmc)
  fixed[] <- NA
  fixed[4, "d1"] <- 1.5
  held <- irt_fit(d$x, dims = 3, method = "QMCEM", se = FALSE, fixed = fixed)
  expect_true(held$converged)
  expect_identical(coef(held)[4, "d1"], 1.5)
})

test_that("QMCEM in six dimensions gives the same fit at 1 and 8 threads", {
  d <- many_dims_data(600, 18, 6, correlation = 0.3, seed = 4)
  fits <- lapply(c(1, 8), function(threads)
    irt_fit(d$x, loadings = d$loadings, grid = qmc_grid(6, 1500), method = "QMCEM",
            threads = threads, se = FALSE))
  expect_identical(coef(fits[[1]]), coef(fits[[2]]))
  expect_identical(fits[[1]]$loglik, fits[[2]]$loglik)
  expect_identical(fits[[1]]$latent$covariances, fits[[2]]$latent$covariances)
})

test_that("the default method keeps the product grid up to five dimensions and says when it takes QMCEM", {
  d <- many_dims_data(300, 14, 6, correlation = 0, seed = 5)
  expect_message(fit <- suppressWarnings(irt_fit(d$x, dims = 6, se = FALSE, max_iterations = 3)),
                 "dims = 6: fitted by quasi-Monte Carlo EM (method = \"QMCEM\") on 5,000 points, since a product grid of 7 points per dimension would have 117,649 nodes",
                 fixed = TRUE)
  expect_identical(nrow(fit$grid$nodes), 5000L)
  expect_no_message(fit <- suppressWarnings(irt_fit(d$x[, 1:8], dims = 2, se = FALSE, max_iterations = 3)))
  expect_identical(nrow(fit$grid$nodes), 961L)
  # A grid that is given is used as it is, whatever the dimensions.
  expect_no_message(suppressWarnings(irt_fit(d$x, dims = 6, grid = quadrature_grid(6, points = 5),
                                             se = FALSE, max_iterations = 2)))
})

test_that("method and grid that do not go together are refused", {
  x <- many_dims_data(200, 8, 2, correlation = 0)$x
  long <- data.frame(p = rep(1:200, 8), i = rep(colnames(x), each = 200), r = as.vector(x))
  cases <- list(
    list(quote(irt_fit(x, dims = 2, method = "QMCEM", grid = quadrature_grid(2))),
         "method = \"QMCEM\" integrates on a quasi-Monte Carlo point set: leave grid out, or give grid = qmc_grid(2, points = )"),
    list(quote(irt_fit(x, dims = 2, method = "grid", grid = qmc_grid(2))),
         "grid is a quasi-Monte Carlo point set (qmc_grid()), but method = \"grid\""),
    list(quote(irt_fit(x, dims = 6, method = "grid")), "for dims = 6 give one, for example grid = quadrature_grid(6, points = 5)"),
    list(quote(irt_fit(x, method = "MCEM")), "method must be one of"),
    list(quote(irt_fit(x, dims = 2, method = "QMCEM", prior = TRUE)),
         "method = \"QMCEM\" is for the standard models of response matrices"),
    list(quote(irt_fit(long, person = "p", item = "i", response = "r", dims = 2, method = "QMCEM")),
         "method = \"QMCEM\" is for the standard models of response matrices"),
    list(quote(qmc_grid(21)), "dims = 21 is too large: it must be at most 20"),
    list(quote(qmc_grid(3, points = 5)), "points must be a whole number of at least 7"),
    list(quote(qmc_grid(2, covariance = matrix(c(1, 2, 2, 1), 2))), "covariance must be positive definite"),
    list(quote(qmc_grid(2, mean = 1:3)), "mean must be 2 finite numbers"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
})

test_that("MH-RM finds the product grid's maximum of a 3-D confirmatory 2PL, with its standard errors", {
  d <- many_dims_data(1500, 15, 3, correlation = 0.5)
  grid <- irt_fit(d$x, loadings = d$loadings)
  mhrm <- irt_fit(d$x, loadings = d$loadings, method = "MHRM", seed = 11)
  expect_true(mhrm$converged)
  expect_identical(mhrm$core$stop_reason, "converged")
  # Within Monte Carlo error of the maximum: below it, and close.
  expect_lte(mhrm$loglik, grid$loglik + 1e-6)
  expect_equal(mhrm$loglik, grid$loglik, tolerance = 1e-4)
  expect_lt(max(abs(coef(mhrm) - coef(grid))), 0.15)
  expect_lt(max(abs(mhrm$latent$covariances[[1]] - grid$latent$covariances[[1]])), 0.05)
  # The accumulated information gives the standard errors of the grid's.
  ratio <- sqrt(diag(mhrm$se$vcov)) / sqrt(diag(grid$se$vcov))
  expect_identical(names(ratio), rownames(grid$se$vcov))
  expect_true(all(ratio > 0.8 & ratio < 1.2))
})

test_that("MH-RM fits a 3-D exploratory graded model near the product grid's maximum", {
  d <- many_dims_data(1000, 9, 3, correlation = 0, graded = TRUE, seed = 7)
  grid <- irt_fit(d$x, dims = 3, se = FALSE)
  mhrm <- irt_fit(d$x, dims = 3, method = "MHRM", seed = 3, se = FALSE, threads = 1)
  expect_true(mhrm$converged)
  # The draws' moments move the items every cycle, the same at any number
  # of threads.
  expect_identical(coef(irt_fit(d$x, dims = 3, method = "MHRM", seed = 3, se = FALSE, threads = 8)),
                   coef(mhrm))
  # Nine items identify the slopes of an exploratory model only weakly (the
  # likelihood is flat along near-rotations, where the slopes differ by
  # 0.4 within a unit of log-likelihood): the log-likelihood and the
  # intercepts are what MH-RM must find.
  expect_lte(mhrm$loglik, grid$loglik + 1e-6)
  expect_equal(mhrm$loglik, grid$loglik, tolerance = 3e-4)
  intercepts <- grepl("^d", colnames(coef(grid)))
  expect_lt(max(abs(coef(mhrm)[, intercepts] - coef(grid)[, intercepts])), 0.25)
})

test_that("MH-RM with a seed gives the same fit at 1 and 8 threads, and set.seed() stands for the seed", {
  d <- many_dims_data(800, 16, 4, correlation = 0.3, seed = 8)
  fit <- function(threads, seed = 5)
    irt_fit(d$x, loadings = d$loadings, method = "MHRM", seed = seed, threads = threads, se = FALSE)
  one <- fit(1)
  eight <- fit(8)
  expect_identical(coef(one), coef(eight))
  expect_identical(one$latent$covariances, eight$latent$covariances)
  expect_identical(one$iterations, eight$iterations)
  expect_false(identical(coef(fit(8, seed = 6)), coef(one)))
  set.seed(99)
  first <- fit(2, seed = NULL)
  set.seed(99)
  expect_identical(coef(fit(8, seed = NULL)), coef(first))
})

test_that("MH-RM refuses what it does not fit, and a seed belongs to it", {
  d <- many_dims_data(200, 8, 2, correlation = 0)
  x <- d$x
  cases <- list(
    list(quote(irt_fit(x, dims = 2, seed = 1)), "seed is for the random draws of method = \"MHRM\"; leave it out for method = \"grid\""),
    list(quote(irt_fit(x, dims = 2, method = "MHRM", seed = -1)), "seed must be a whole number from 0 to 2^53"),
    list(quote(irt_fit(x, dims = 2, method = "MHRM", seed = 1.5)), "seed must be a whole number from 0 to 2^53"),
    list(quote(irt_fit(x, dims = 2, method = "MHRM", group = rep(1:2, 100))), "method = \"MHRM\" fits one group"),
    list(quote(irt_fit(x, model = "Rasch", method = "MHRM")), "model \"rasch\" shares parameters across items"),
    list(quote(irt_fit(x, method = "MHRM", density = "EH")), "method = \"MHRM\" fits a normal trait"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
})

test_that("an MH-RM fit without standard errors gets them later from its grid", {
  d <- many_dims_data(600, 10, 2, correlation = 0.4, seed = 12)
  fit <- irt_fit(d$x, loadings = d$loadings, method = "MHRM", seed = 2, se = FALSE)
  expect_null(fit$core$mhrm$information)
  later <- vcov(fit)
  expect_true(all(is.finite(diag(later))) && all(diag(later) > 0))
  # The accumulated information agrees with the grid's at the same
  # estimates (the information cycles come after them).
  with_se <- irt_fit(d$x, loadings = d$loadings, method = "MHRM", seed = 2)
  expect_identical(coef(with_se), coef(fit))
  expect_true(all(abs(sqrt(diag(with_se$se$vcov)) / sqrt(diag(later)) - 1) < 0.2))
})
