# Latent structure: the latent distribution as model parameters (node
# weights from a normal density), loading patterns, groups, the Rasch and
# common-slope forms, rotation and DIF tests.

# Dichotomous 2PL responses for traits theta (N x d) and slopes A (I x d).
simulate_traits <- function(theta, A, d, seed) {
  set.seed(seed)
  p <- plogis(theta %*% t(A) + matrix(d, nrow(theta), length(d), byrow = TRUE))
  x <- (matrix(runif(length(p)), nrow(p)) < p) * 1L
  colnames(x) <- paste0("i", seq_len(ncol(x)))
  x
}

# Plain-R marginal log-likelihood of 2PL items under node weights w.
plain_loglik <- function(x, A, d, nodes, w) {
  p <- plogis(nodes %*% t(A) + matrix(d, nrow(nodes), length(d), byrow = TRUE))
  like <- exp(x %*% t(log(p)) + (1 - x) %*% t(log(1 - p)))  # N x G
  sum(log(like %*% w))
}

# Normal density at the nodes, normalised over them, written out for d = 2.
mvn_weights <- function(nodes, mean, S) {
  z <- sweep(nodes, 2, mean)
  inv <- solve(S)
  q <- inv[1, 1] * z[, 1]^2 + 2 * inv[1, 2] * z[, 1] * z[, 2] + inv[2, 2] * z[, 2]^2
  w <- exp(-q / 2) / (2 * pi * sqrt(det(S)))
  w / sum(w)
}

test_that("the estimated correlation reweights the grid as a bivariate normal density and maximises the likelihood", {
  set.seed(11)
  n <- 600
  A <- cbind(c(1.5, 1.2, 1.8, 0, 0, 0), c(0, 0, 0, 1.4, 1.1, 1.7))
  d <- c(0.3, -0.5, 0.8, -0.2, 0.4, 0)
  theta <- matrix(rnorm(n * 2), n) %*% chol(matrix(c(1, 0.6, 0.6, 1), 2))
  x <- simulate_traits(theta, A, d, 12)
  grid <- quadrature_grid(2, points = 21)
  # Items fixed at the true values: the correlation is the only parameter.
  fixed <- cbind(A, d)
  fit <- irt_fit(x, loadings = list(F1 = 1:3, F2 = 4:6), grid = grid, fixed = fixed, tol = 1e-7)
  rho <- fit$latent$correlations[[1]][1, 2]
  S <- matrix(c(1, rho, rho, 1), 2)
  expect_equal(fit$loglik, plain_loglik(x, A, d, grid$nodes, mvn_weights(grid$nodes, c(0, 0), S)),
               tolerance = 1e-9)
  expect_equal(fit$grid$weights, mvn_weights(grid$nodes, c(0, 0), S), tolerance = 1e-9)
  # The maximum over rho: the plain-R likelihood is lower on both sides.
  at <- function(r) plain_loglik(x, A, d, grid$nodes, mvn_weights(grid$nodes, c(0, 0), matrix(c(1, r, r, 1), 2)))
  expect_gt(fit$loglik, at(rho - 0.01))
  expect_gt(fit$loglik, at(rho + 0.01))
  expect_equal(fit$df, 1L)
})

test_that("a confirmatory two-trait fit recovers a known correlation and its simple structure", {
  set.seed(21)
  n <- 3000
  A <- cbind(c(runif(5, 1.2, 2), rep(0, 5)), c(rep(0, 5), runif(5, 1.2, 2)))
  theta <- matrix(rnorm(n * 2), n) %*% chol(matrix(c(1, 0.5, 0.5, 1), 2))
  x <- simulate_traits(theta, A, rnorm(10), 22)
  fit <- irt_fit(x, loadings = cbind(F1 = rep(1:0, each = 5), F2 = rep(0:1, each = 5)),
                 grid = quadrature_grid(2, points = 21))
  expect_equal(fit$latent$correlations[[1]][1, 2], 0.5, tolerance = 0.06 / 0.5)
  expect_equal(unname(coef(fit)[, 1:2] == 0), A == 0)
  expect_equal(dimnames(fit$latent$covariances[[1]]), list(c("F1", "F2"), c("F1", "F2")))
  # EAP scores under the correlated prior: each trait's score follows the
  # other trait's items through the correlation.
  s <- irt_scores(fit)
  expect_gt(cor(s[, 1], rowSums(x[, 6:10])), 0.25)
})

test_that("a second group's mean and SD are recovered, and scores use each group's distribution", {
  set.seed(31)
  n <- 2000
  a <- runif(15, 1, 2)
  d <- rnorm(15)
  x <- rbind(simulate_traits(matrix(rnorm(n)), matrix(a), d, 32),
             simulate_traits(matrix(rnorm(n, -0.5, 1.2)), matrix(a), d, 33))
  g <- rep(c("ref", "focal"), each = n)
  fit <- irt_fit(x, group = factor(g, levels = c("ref", "focal")))
  expect_equal(fit$latent$groups, c("ref", "focal"))
  expect_equal(fit$latent$means[, 1], c(ref = 0, focal = -0.5), tolerance = 0.08 / 0.5)
  expect_equal(fit$latent$sds[, 1], c(ref = 1, focal = 1.2), tolerance = 0.08 / 1.2)
  expect_equal(fit$df, 15L * 2L + 2L)
  # The same responses score lower in the focal group (its prior is lower);
  # MAP matches a plain-R maximisation of the log posterior under N(mu, sd).
  row <- x[1, , drop = FALSE]
  both <- irt_scores(fit, data = rbind(row, row), group = c("ref", "focal"), method = "MAP")
  co <- coef(fit)
  post <- function(t, k) sum(dbinom(row, 1, plogis(co[, 1] * t + co[, 2]), log = TRUE)) +
    dnorm(t, fit$latent$means[k, 1], fit$latent$sds[k, 1], log = TRUE)
  for (k in 1:2)
    expect_equal(unname(both[k, 1]), optimize(post, c(-6, 6), k = k, maximum = TRUE, tol = 1e-10)$maximum,
                 tolerance = 1e-4)
  expect_lt(both[2, 1], both[1, 1])
  expect_error(irt_scores(fit, data = row), "give the group of every row")
})

test_that("the Rasch and common-slope models are one model in two parameterisations", {
  x <- lsat7()
  colnames(x) <- paste0("Item", 1:5)
  rasch <- irt_fit(x, model = "Rasch", tol = 1e-6)
  common <- irt_fit(x, model = "common-slope", tol = 1e-6)
  expect_equal(common$loglik, rasch$loglik, tolerance = 1e-10)
  expect_equal(rasch$df, 6L)
  expect_equal(common$df, 6L)
  expect_equal(unname(coef(rasch)[, "a1"]), rep(1, 5))
  s <- sqrt(rasch$latent$covariances[[1]][1, 1])
  expect_equal(unname(coef(common)[, "a1"]), rep(s, 5))
  expect_equal(unname(coef(common)[, "d"]), unname(coef(rasch)[, "d"]))
  # A variance other than 1: the 1PL (slopes 1, variance 1) fits worse; the
  # three models nest in order.
  onepl <- irt_fit(x, model = "1PL")
  twopl <- irt_fit(x)
  expect_gt(rasch$loglik, onepl$loglik)
  tests <- expect_silent(anova(onepl, rasch, twopl))
  expect_equal(tests$Df[2:3], c(1, 4))
  # Scores of the two forms differ by the scale s only.
  expect_equal(irt_scores(rasch)[, 1], s * irt_scores(common)[, 1], tolerance = 1e-6)
  # Item fit counts the item parameters alone; M2 counts the latent
  # variance among the free parameters of its 15 margins; simulations draw
  # from N(0, s^2).
  expect_equal(nrow(item_fit(rasch)), 5L)
  expect_identical(model_fit(rasch)$df, 15L - 6L)
  expect_equal(sd(attr(simulate(rasch, n = 20000, seed = 1)[[1]], "theta")[, 1]), s, tolerance = 0.02)
})

test_that("items free across groups get parameters per group, and DIF tests flag them", {
  set.seed(41)
  n <- 1500
  a <- runif(8, 1, 2)
  d <- rnorm(8)
  dif <- d
  dif[3] <- d[3] - 1.2
  x <- rbind(simulate_traits(matrix(rnorm(n)), matrix(a), d, 42),
             simulate_traits(matrix(rnorm(n, 0.3)), matrix(a), dif, 43))
  g <- rep(c("A", "B"), each = n)
  invariant <- irt_fit(x, group = g)
  free <- irt_fit(x, group = g, invariance = setdiff(colnames(x), "i3"))
  expect_equal(rownames(coef(free))[3:4], c("i3.A", "i3.B"))
  expect_equal(unname(coef(free)["i3.A", "d"] - coef(free)["i3.B", "d"]), 1.2, tolerance = 0.3 / 1.2)
  expect_equal(free$df - invariant$df, 2L)
  tests <- irt_dif(invariant, items = c("i3", "i5"))
  expect_equal(tests$item, c("i3", "i5"))
  expect_equal(tests$statistic[1], 2 * (free$loglik - invariant$loglik), tolerance = 1e-8)
  expect_lt(tests$p[1], 1e-6)
  expect_gt(tests$statistic[1], 5 * tests$statistic[2])
  expect_lt(tests$signed_difference[1], -0.1)
  # Printed at 80 columns, each item's row, its flag included, is one line.
  printed <- local({
    old <- options(width = 80)
    on.exit(options(old))
    capture.output(print(tests))
  })
  expect_true(all(nchar(printed) <= 80))
  expect_length(grep("^ *i3 .*\\*\\*\\*$", printed), 1L)
  expect_length(grep("^ *i5 ", printed), 1L)
  expect_error(simulate(invariant), "fit of several groups")
  expect_identical(nrow(person_fit(invariant)), nrow(invariant$data))
  # Item fit and M2 take the groups: one row per group and item.
  expect_identical(nrow(item_fit(invariant)), 16L)
  expect_identical(model_fit(invariant)$df, 2L * 36L - invariant$df)
})

# Generalised partial credit responses (categories 0 ... K - 1) at traits
# theta (N x d) for slopes A (I x d) and step intercepts steps (I x K - 1).
simulate_gpcm <- function(theta, A, steps, seed) {
  set.seed(seed)
  x <- sapply(seq_len(nrow(A)), function(j) {
    eta <- drop(theta %*% A[j, ])
    predictors <- cbind(0, outer(eta, seq_len(ncol(steps))) +
                          matrix(cumsum(steps[j, ]), length(eta), ncol(steps), byrow = TRUE))
    p <- exp(predictors - apply(predictors, 1, max))
    p <- p / rowSums(p)
    rowSums(runif(length(eta)) > t(apply(p, 1, cumsum))[, -ncol(p), drop = FALSE])
  })
  colnames(x) <- paste0("i", seq_len(ncol(x)))
  x
}

test_that("loading patterns and groups give the item families the same model as the classic names", {
  set.seed(61)
  n <- 400
  A <- cbind(c(1.5, 1.2, 1.8, 0, 0, 0), c(0, 0, 0, 1.4, 1.1, 1.7))
  theta <- matrix(rnorm(n * 2), n) %*% chol(matrix(c(1, 0.4, 0.4, 1), 2))
  x <- simulate_traits(theta, A, rnorm(6), 62)
  g <- rep(c("a", "b"), each = n / 2)
  grid2 <- quadrature_grid(2, points = 11)
  cases <- list(
    list(args = list(loadings = list(F1 = 1:3, F2 = 4:6), grid = grid2), models = c("2PL", "2PL"), type = "auto"),
    list(args = list(group = g), models = c("2PL", "2PL"), type = "auto"),
    list(args = list(group = g, invariance = c(1, 3:6)), models = c("2PL", "2PL"), type = "auto"),
    list(args = list(group = g, invariance = 2:6), models = c("graded", "graded"), type = "graded"))
  for (case in cases) {
    by_name <- do.call(irt_fit, c(list(x, model = case$models[1], type = case$type, tol = 1e-6),
                                  case$args))
    by_item <- do.call(irt_fit, c(list(x, model = rep(case$models[2], ncol(x)), tol = 1e-6), case$args))
    expect_equal(by_item$loglik, by_name$loglik, tolerance = 1e-6)
    expect_equal(by_item$df, by_name$df)
    expect_equal(by_item$latent$parameters, by_name$latent$parameters, tolerance = 1e-3)
    expect_equal(rownames(coef(by_item)), rownames(coef(by_name)))
  }
})

test_that("a confirmatory fit of mixed item families recovers the correlation and fixes the slopes off the pattern", {
  n <- 1000
  set.seed(71)
  theta <- matrix(rnorm(n * 2), n) %*% chol(matrix(c(1, 0.5, 0.5, 1), 2))
  A <- cbind(c(1.6, 1.3, 1.9, 1.4, 0, 0, 0, 0), c(0, 0, 0, 0, 1.5, 1.2, 1.8, 1.4))
  polytomous <- simulate_gpcm(theta, A[1:4, ], cbind(c(-0.5, 0, 0.3, -0.2), c(0.6, 0.4, 0.9, 0.2)), 72)
  binary <- simulate_traits(theta, A[5:8, ], c(0.2, -0.6, 0.5, 0), 73)
  x <- cbind(polytomous, binary)
  colnames(x) <- paste0("i", 1:8)
  grid <- quadrature_grid(2, points = 15)
  pattern <- list(F1 = 1:4, F2 = 5:8)
  cases <- list(
    list(models = rep(c("gpcm", "2PL"), each = 4), slopes = c("a1", "a2")),
    list(models = c(rep("nominal", 2), rep("graded", 2), rep("3PL", 4)),
         slopes = c("a1", "a2", "a1.1", "a2.1", "a1.2", "a2.2")))
  for (case in cases) {
    fit <- irt_fit(x, model = case$models, loadings = pattern, grid = grid, max_iterations = 2000, se = FALSE)
    expect_equal(fit$latent$correlations[[1]][1, 2], 0.5, tolerance = 0.1 / 0.5)
    expect_equal(colnames(fit$latent$correlations[[1]]), c("F1", "F2"))
    slopes <- coef(fit)[, case$slopes]
    on_f2 <- grepl("^a2", case$slopes)
    # Every slope of a trait an item does not load on is 0 (each category
    # slope of the nominal items), every other slope it has is estimated.
    expect_true(all(slopes[1:4, on_f2] == 0, na.rm = TRUE))
    expect_true(all(slopes[5:8, !on_f2] == 0, na.rm = TRUE))
    expect_true(all(slopes[1:4, !on_f2] != 0, na.rm = TRUE))
    # The correlation is a parameter: holding it at 0 (two one-trait fits)
    # fits worse.
    apart <- irt_fit(x[, 1:4], model = case$models[1:4], se = FALSE)$loglik +
      irt_fit(x[, 5:8], model = case$models[5:8], se = FALSE)$loglik
    expect_gt(fit$loglik, apart + 10)
  }
})

test_that("a two-group fit of partial credit items recovers the focal distribution and tests DIF in an item", {
  n <- 1000
  A <- matrix(c(1.4, 1.1, 1.8, 1.2, 1.6, 1.0, 1.5, 1.3))
  steps <- cbind(c(-0.6, 0, 0.4, -0.3, 0.2, -0.1, 0.5, 0), c(0.5, 0.3, 1, 0.1, 0.6, 0.8, 0, 0.4))
  shifted <- steps
  shifted[3, ] <- steps[3, ] - 1
  set.seed(81)
  x <- rbind(simulate_gpcm(matrix(rnorm(n)), A, steps, 82),
             simulate_gpcm(matrix(rnorm(n, -0.5, 1.2)), A, shifted, 83))
  g <- factor(rep(c("ref", "focal"), each = n), levels = c("ref", "focal"))
  free <- irt_fit(x, model = "gpcm", group = g, invariance = setdiff(colnames(x), "i3"))
  expect_equal(free$latent$means[, 1], c(ref = 0, focal = -0.5), tolerance = 0.12 / 0.5)
  expect_equal(free$latent$sds[, 1], c(ref = 1, focal = 1.2), tolerance = 0.12 / 1.2)
  expect_equal(rownames(coef(free))[3:4], c("i3.ref", "i3.focal"))
  expect_equal(unname(coef(free)["i3.ref", c("d1", "d2")] - coef(free)["i3.focal", c("d1", "d2")]),
               c(1, 1), tolerance = 0.4)
  invariant <- irt_fit(x, model = "gpcm", group = g)
  expect_equal(free$df - invariant$df, 3L)
  tests <- irt_dif(invariant, items = c("i3", "i5"))
  expect_equal(tests$statistic[1], 2 * (free$loglik - invariant$loglik), tolerance = 1e-6)
  expect_lt(tests$p[1], 1e-6)
  # The focal group scores lower on the shifted item at the same trait.
  expect_lt(tests$signed_difference[1], -0.1)
  expect_lt(abs(tests$signed_difference[2]), abs(tests$signed_difference[1]) / 3)
})

test_that("latent structure input is refused clearly, naming the argument", {
  x <- lsat7()
  colnames(x) <- paste0("Item", 1:5)
  cases <- list(
    list(args = list(loadings = list(F1 = 1:5, F2 = integer(0))), error = "trait 'F2' has no item"),
    list(args = list(loadings = list(F1 = 1:3, F2 = 3)), error = "item 'Item4|item 'item4|loads on no trait"),
    list(args = list(loadings = list(F1 = 1:3, F2 = 4:9)), error = "loadings\\[\\[2\\]\\] must hold item numbers"),
    list(args = list(loadings = list(F1 = 1:3, F2 = 4:5), dims = 3), error = "loadings has 2 trait"),
    list(args = list(loadings = matrix(1, 4, 1)), error = "one row per item"),
    list(args = list(loadings = list(F1 = 1:3, F2 = 4:5), identification = "anchors", anchors = c(1, 4), dims = 2),
         error = "belong to the standard models"),
    list(args = list(group = factor(rep("a", nrow(x)), levels = c("a", "b"))), error = "group 'b' has 0 examinee"),
    list(args = list(group = rep(c("a", "b"), c(nrow(x) - 3, 3))), error = "group 'b' has 3 examinee"),
    list(args = list(group = rep("a", nrow(x))), error = "at least two groups"),
    list(args = list(group = 1:3), error = "group must have one value per row"),
    list(args = list(group = rep(1:2, length.out = nrow(x)), invariance = "Item9"), error = "invariance names unknown"),
    list(args = list(model = "Rasch", prior = TRUE), error = "belong to the standard models"),
    list(args = list(model = "pcm", loadings = list(F1 = 1:3, F2 = 4:5)), error = "are for dims = 1"),
    list(args = list(model = "gpcm", loadings = list(F1 = 1:3, F2 = 4:5), constrained_items = 1),
         error = "constrained_items are for exploratory models"),
    list(args = list(model = "nominal", group = rep(c("a", "b"), c(nrow(x) - 3, 3))), error = "group 'b' has 3 examinee"))
  for (case in cases)
    expect_error(do.call(irt_fit, c(list(x), case$args)), case$error)
  expect_error(irt_scores(irt_fit(x), data = x[1:2, ], group = 1:2), "group is for fits of several groups")
})

test_that("rotation keeps the communalities and finds the simple structure", {
  skip_if_not_installed("GPArotation")
  set.seed(51)
  n <- 2000
  A <- cbind(c(runif(4, 1.5, 2.5), rep(0, 4)), c(rep(0, 4), runif(4, 1.5, 2.5)))
  theta <- matrix(rnorm(n * 2), n) %*% chol(matrix(c(1, 0.4, 0.4, 1), 2))
  x <- simulate_traits(theta, A, rnorm(8), 52)
  fit <- irt_fit(x, dims = 2, grid = quadrature_grid(2, points = 21))
  for (method in c("oblimin", "varimax", "promax")) {
    r <- irt_rotate(fit, method)
    implied <- rowSums((r$loadings %*% r$correlations) * r$loadings)
    expect_equal(implied, rowSums(r$unrotated^2), tolerance = 1e-6)
  }
  r <- irt_rotate(fit, "oblimin")
  main <- apply(abs(r$loadings), 1, which.max)
  expect_equal(length(unique(main[1:4])), 1L)
  expect_equal(length(unique(main[5:8])), 1L)
  expect_false(main[1] == main[5])
  expect_equal(abs(r$correlations[1, 2]), 0.4, tolerance = 0.1 / 0.4)
  expect_error(irt_rotate(irt_fit(lsat7())), "dims of 2 or more")
})

test_that("rotated factors are reflected to positive loading sums; varimax and promax need no GPArotation", {
  # Two factors correlated 0.5 with small cross-loadings, seen through an
  # orthogonal turn and each of the four reflections of the axes.
  turn <- matrix(c(cos(0.6), sin(0.6), -sin(0.6), cos(0.6)), 2)
  seen <- function(loadings, signs) {
    m <- loadings %*% t(chol(matrix(c(1, 0.5, 0.5, 1), 2))) %*% turn %*% diag(signs)
    dimnames(m) <- list(paste0("i", seq_len(nrow(m))), c("F1", "F2"))
    m
  }
  pattern <- cbind(c(0.8, 0.7, 0.6, 0.1, 0, -0.05), c(0, 0.1, 0, 0.75, 0.65, 0.7))
  reflections <- list(c(1, 1), c(1, -1), c(-1, 1), c(-1, -1))
  gpa <- requireNamespace("GPArotation", quietly = TRUE)
  for (method in c("varimax", "promax", if (gpa) c("oblimin", "quartimin", "geomin"))) {
    first <- NULL
    for (signs in reflections) {
      unrotated <- seen(pattern, signs)
      r <- Quenmire:::rotate_loadings(unrotated, method)
      label <- paste(method, paste(signs, collapse = " "))
      expect_true(all(colSums(r$loadings) > 0), label = label)
      expect_equal(rowSums((r$loadings %*% r$correlations) * r$loadings), rowSums(unrotated^2),
                   tolerance = 1e-8, label = label)
      from_rotation <- if (method %in% c("varimax", "promax")) unrotated %*% r$rotation
                       else unrotated %*% solve(t(r$rotation))
      expect_equal(from_rotation, r$loadings, tolerance = 1e-8, ignore_attr = TRUE, label = label)
      # The reflection of the input changes nothing.
      if (is.null(first)) first <- r
      expect_equal(r$correlations, first$correlations, tolerance = 1e-6, label = label)
      expect_equal(r$loadings, first$loadings, tolerance = 1e-6, label = label)
    }
    if (method != "varimax") expect_gt(first$correlations[1, 2], 0.4)
  }
  if (gpa) {
    # An exact simple structure: oblimin finds it and its correlation.
    simple <- cbind(c(0.8, 0.7, 0.6, 0, 0, 0), c(0, 0, 0, 0.75, 0.65, 0.7))
    r <- Quenmire:::rotate_loadings(seen(simple, c(1, -1)), "oblimin")
    expect_equal(r$correlations[1, 2], 0.5, tolerance = 1e-4)
    expect_equal(r$loadings[, order(-r$loadings[1, ])], simple, tolerance = 1e-4, ignore_attr = TRUE)
    # Varimax from stats agrees with GPArotation's.
    peer <- unclass(GPArotation::Varimax(seen(pattern, c(1, 1)), eps = 1e-10)$loadings)
    expect_equal(abs(Quenmire:::rotate_loadings(seen(pattern, c(1, 1)), "varimax")$loadings), abs(peer),
                 tolerance = 1e-6, ignore_attr = TRUE)
  }
  # Without GPArotation: varimax and promax as with it, the others refused.
  for (method in c("varimax", "promax"))
    expect_identical(Quenmire:::rotate_loadings(seen(pattern, c(1, -1)), method, gpa = FALSE),
                     Quenmire:::rotate_loadings(seen(pattern, c(1, -1)), method, gpa = TRUE))
  expect_error(Quenmire:::rotate_loadings(seen(pattern, c(1, 1)), "oblimin", gpa = FALSE),
               "method = \"oblimin\" needs the package GPArotation; install it with install.packages(\"GPArotation\"), or use method = \"varimax\" or \"promax\"",
               fixed = TRUE)
})

test_that("MAP standard errors take the curvature of each group's estimated trait density", {
  set.seed(3)
  n <- 1500
  a <- runif(8, 1, 2)
  d <- rnorm(8)
  make <- function(mu, s) {
    theta <- rnorm(n, mu, s)
    matrix(rbinom(n * 8, 1, plogis(outer(theta, a) + matrix(d, n, 8, byrow = TRUE))), n)
  }
  x <- rbind(make(0, 1), make(0.6, 1.3))
  colnames(x) <- paste0("i", 1:8)
  fit <- irt_fit(x, group = factor(rep(c("ref", "foc"), each = n), levels = c("ref", "foc")), se = FALSE)
  scores <- irt_scores(fit, method = "MAP")
  p <- coef(fit)
  # The log posterior of a focal examinee under the focal group's N(mean, sd),
  # its curvature by central differences in plain R.
  for (r in n + 1:4) {
    log_posterior <- function(t) sum(dbinom(x[r, ], 1, plogis(p[, "a1"] * t + p[, "d"]), log = TRUE)) +
      dnorm(t, fit$latent$means[2, 1], fit$latent$sds[2, 1], log = TRUE)
    t0 <- scores$theta[r]
    h <- 1e-4
    curvature <- -(log_posterior(t0 + h) - 2 * log_posterior(t0) + log_posterior(t0 - h)) / h^2
    expect_equal(scores$se_theta[r], 1 / sqrt(curvature), tolerance = 1e-6)
  }
})
