# Standard errors of item parameters against a plain-R marginal
# log-likelihood written from the model formulas (helper-standard-errors.R):
# its Hessian and its per-row scores by finite differences.

lsat7_named <- function() {
  x <- lsat7()
  colnames(x) <- paste0("item", 1:5)
  x
}

graded_fixture <- function() {
  set.seed(11)
  n <- 400
  theta <- rnorm(n)
  a <- c(1.2, 0.8, 1.5, 1)
  d <- rbind(c(1, -0.5), c(0.5, -1), c(1.5, 0), c(0, -1.2))
  x <- sapply(1:4, function(i) (runif(n) < plogis(a[i] * theta + d[i, 1])) +
                (runif(n) < plogis(a[i] * theta + d[i, 2])))
  colnames(x) <- paste0("g", 1:4)
  x
}

# The free parameters of a classic fit: those of the items not held fixed,
# without the 1PL's slopes and the Bayesian 3PL's guessing parameter.
classic_free <- function(fit) {
  free <- !is.na(coef(fit))
  if ("g" %in% colnames(free) && (fit$model != "3PL" || fit$prior)) free[, "g"] <- FALSE
  if (fit$model == "1PL") free[, seq_len(fit$dims)] <- FALSE
  free[fit$fixed_items, ] <- FALSE
  free
}

# The Bayesian mode's normal priors: floor(N / 2) times the squared
# deviations, over 0.64 for the slopes and times 0.25 for the intercept;
# their curvature does not depend on the means, here the estimates.
classic_log_prior <- function(fit, free, n) {
  column <- colnames(free)[which(t(free), arr.ind = TRUE)[, 1]]
  slope <- grepl("^a", column)
  centre <- reference_start(fit, free)
  function(p) -floor(n / 2) * (sum((p[slope] - centre[slope])^2) / 0.64 +
                                 0.25 * sum((p[!slope] - centre[!slope])^2))
}

se_cases <- function() {
  x <- lsat7_named()
  holes <- x
  set.seed(3)
  holes[sample(length(holes), 400)] <- NA
  counts <- rep(c(1, 2, 3), length.out = nrow(x))
  sampling <- rep(c(0.5, 1.7, 1.1, 2.3), length.out = nrow(x))
  fixed <- matrix(NA_real_, 5, 2)
  fixed[2, 2] <- 0.6
  fixed[4, 1] <- 1
  grid2 <- quadrature_grid(2, points = 21)
  guessed <- simulate_2pl(1500, a = c(1.8, 1.5, 2.2, 2, 1.6), b = c(-1, -0.5, -1.5, -0.8, -1.2),
                          c = 0.2, seed = 3)
  colnames(guessed) <- paste0("item", 1:5)
  # One response in the middle category of item 1: its two intercepts end
  # up 0.02 apart, closer than the default steps of the differences.
  rare <- graded_fixture()
  ones <- which(rare[, 1] == 1)
  rare[ones[-1], 1] <- 2L
  list(
    "LSAT7 2PL" = list(x = x, args = list(model = "2PL")),
    # Without a prior, LSAT7's 3PL maximum has three guessing parameters at
    # zero, where the information is singular; these harder items keep
    # theirs inside.
    "3PL" = list(x = guessed, args = list(model = "3PL")),
    "LSAT7 3PL, guessing prior" = list(x = x, args = list(model = "3PL", prior = list(guessing = c(-1.5, 0.5)))),
    "graded 2PL" = list(x = graded_fixture(), args = list(model = "2PL")),
    "graded 1PL" = list(x = graded_fixture(), args = list(model = "1PL")),
    "graded 2PL, a category almost never used" = list(x = rare, args = list(model = "2PL")),
    "LSAT7 2PL in 2 dimensions" = list(x = x, args = list(model = "2PL", dims = 2, grid = grid2)),
    "2PL, missing responses and frequency weights" = list(x = holes, weights = counts,
                                                          args = list(model = "2PL", weights = counts)),
    "3PL, missing responses and sampling weights" = list(x = holes, weights = sampling / mean(sampling), sampling = TRUE,
                                                         args = list(model = "3PL", weights = sampling, prior = list(guessing = c(-1.5, 0.5)))),
    "2PL, fixed parameters and priors" = list(x = x, args = list(model = "2PL", fixed = fixed,
                                              prior = list(slope = c(1, 0.5), intercept = c(0, 2)))),
    "classic 2PL with anchors, 2 dimensions" = list(x = x, classic = TRUE,
                                                    args = list(identification = "anchors", dims = 2, grid = grid2)),
    "classic graded 2PL" = list(x = graded_fixture(), classic = TRUE, args = list(identification = "anchors")),
    "Bayesian mode 2PL" = list(x = x, classic = TRUE, args = list(prior = TRUE)),
    "Bayesian mode 3PL, 2 dimensions" = list(x = x, classic = TRUE,
                                             args = list(prior = TRUE, model = "3PL", dims = 2, grid = grid2))
  )
}

test_that("SEs of every method match those of a plain-R log-likelihood of the model", {
  for (name in names(se_cases())) {
    case <- se_cases()[[name]]
    fit <- do.call(irt_fit, c(list(case$x), case$args))
    x <- unname(case$x)
    if (fit$type == "graded") x <- x - min(x, na.rm = TRUE)
    free <- if (isTRUE(case$classic)) classic_free(fit) else fit$free
    kinds <- if (fit$type == "graded") rep("graded", ncol(x))
             else rep(if (fit$model == "3PL") "guessing" else "logistic", ncol(x))
    log_prior <- if (isTRUE(case$classic) && fit$prior) classic_log_prior(fit, free, nrow(x))
                 else function(p) reference_log_prior(p, free, if (is.list(case$args$prior)) case$args$prior)
    ref <- reference_information(fit, x, case$weights, free = free, kinds = kinds, log_prior = log_prior)
    information <- -ref$hessian
    meat <- if (isTRUE(case$sampling)) ref$cross_squared else ref$cross
    expected <- list(
      observed = function() solve(information),
      numerical = function() solve(information),
      crossprod = function() solve(ref$cross - ref$prior_hessian),
      sandwich = function() solve(information) %*% meat %*% solve(information))
    for (method in if (is.null(case$methods)) names(expected) else case$methods) {
      v <- vcov(fit, method = method)
      want <- reference_vcov(fit, expected[[method]](), free)
      expect_lt(max(abs(sqrt(diag(v)) / sqrt(diag(want)) - 1)), 1e-3, label = paste(name, method))
      expect_lt(max(abs(v - want)) / max(abs(v)), 1e-3, label = paste(name, method, "covariances"))
    }
  }
})

test_that("the item families get SEs by both routes, shared parameters once", {
  # No plain-R formulas here: Louis' identity and the differences of the
  # Fisher gradient share only the family's functions.
  set.seed(2)
  theta <- rnorm(600)
  x <- sapply(1:5, function(i) (runif(600) < plogis(1.1 * theta + 0.5)) +
                (runif(600) < plogis(1.1 * theta - 0.5)) + (runif(600) < plogis(theta - 1)))
  colnames(x) <- paste0("p", 1:5)
  for (model in list("gpcm", "pcm", "rsm", "nominal", c("graded", "gpcm", "pcm", "pcm", "nominal"))) {
    fit <- irt_fit(x, model = model)
    observed <- sqrt(diag(vcov(fit)))
    expect_lt(max(abs(observed / sqrt(diag(vcov(fit, method = "numerical"))) - 1)), 1e-6,
              label = paste(model, collapse = "/"))
  }
  pcm <- irt_fit(x, model = "pcm")
  table <- coef(pcm, se = TRUE)
  expect_equal(sum(grepl(":a1$", rownames(vcov(pcm)))), 1L)
  expect_true(all(table[, "se_a1"] == table[1, "se_a1"]) && is.finite(table[1, "se_a1"]))
})

test_that("fixed parameters, the 1PL's slopes and the 2PL's guessing column have NA SEs", {
  x <- lsat7_named()
  fixed <- matrix(NA_real_, 5, 2)
  fixed[2, 2] <- 0.6
  fit <- irt_fit(x, fixed = fixed)
  table <- coef(fit, se = TRUE)
  expect_true(is.na(table["item2", "se_d"]))
  expect_true(all(is.finite(table[-2, "se_d"])) && all(is.finite(table[, "se_a1"])))
  expect_true(all(is.na(table[, "se_g"])))
  expect_false("item2:d" %in% rownames(vcov(fit)))
  one <- coef(irt_fit(x, model = "1PL"), se = TRUE)
  expect_true(all(is.na(one[, "se_a1"])) && all(is.finite(one[, "se_d"])))
  expect_identical(summary(fit)$items$se_d, unname(table[, "se_d"]))
})

test_that("a Hessian that is not negative definite warns with the items and gives NA", {
  x <- lsat7_named()
  # Slopes of 0 are a fixed point of the EM (the posterior is the prior), a
  # saddle of the likelihood along the slopes.
  start <- cbind(a1 = 0, d = stats::qlogis(colMeans(x)), g = 0)
  expect_warning(fit <- irt_fit(x, start = start), "not positive definite.*'item1'.*'item5'")
  expect_true(all(is.na(coef(fit, se = TRUE)[, "se_a1"])))
  # Only the items involved lose their SEs: item 1 here, with its slope
  # held at 0 and its intercept fixed, while the others are fitted.
  fixed <- matrix(NA_real_, 5, 2)
  fixed[1, 2] <- 1.5
  start <- cbind(a1 = c(0, 1, 1, 1, 1), d = 1, g = 0)
  fit <- irt_fit(x, start = start, fixed = fixed, se = FALSE)
  expect_silent(vcov(fit))
})

test_that("estimates at a bound are kept and flagged, with the other SEs from the interior information", {
  # On these data several guessing parameters and upper asymptotes of the
  # 4PL maximum are at 0 or 1.
  set.seed(21)
  P <- cbind(a1 = runif(10, .8, 2.5), d = rnorm(10), g = runif(10, 0, .25), u = runif(10, .85, 1))
  x <- simulate_responses(P, n = 1000, model = "4PL")
  warnings <- character(0)
  fit <- withCallingHandlers(irt_fit(x, model = "4PL", tol = 1e-6), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  at <- fit$at_bound
  named <- which(at, arr.ind = TRUE)
  expect_gt(nrow(named), 0L)
  expect_length(warnings, 1L)
  expect_match(warnings, "at a bound")
  for (k in seq_len(nrow(named)))
    expect_match(warnings, paste0(rownames(at)[named[k, 1]], ":", colnames(at)[named[k, 2]]), fixed = TRUE)
  estimates <- coef(fit)
  near <- pmin(estimates, 1 - estimates) < 1e-6
  expect_identical(unname(at[, c("g", "u")]), unname(near[, c("g", "u")]))
  expect_true(all(estimates[, c("g", "u")] > 0 & estimates[, c("g", "u")] < 1))
  expect_match(summary(fit)$header, "Estimates at a bound", all = FALSE)
  errors <- coef(fit, se = TRUE)[, paste0("se_", colnames(at))]
  expect_true(all(is.na(errors[at])) && all(is.finite(errors[!at])))
  # The interior SEs are those of the model with the bound estimates fixed
  # where they are.
  held <- expect_silent(irt_fit(x, model = "4PL", start = fit, fixed = ifelse(at, estimates, NA), tol = 1e-6))
  expect_equal(errors[!at], coef(held, se = TRUE)[, paste0("se_", colnames(at))][!at], tolerance = 1e-3)

  # Without SEs at the fit, the methods take its estimates as they are; a
  # value outside (0, 1) given by the user is still refused.
  bare <- irt_fit(x, model = "4PL", se = FALSE)
  expect_warning(vcov(bare), "at a bound")
  expect_true(all(is.finite(irt_scores(bare, format = "matrix"))))
  expect_true(all(is.finite(suppressWarnings(item_fit(bare))$S_X2)))
  zero <- matrix(NA_real_, 10, 4)
  zero[1, 3] <- 0
  expect_error(irt_fit(x, model = "4PL", fixed = zero), "strictly between 0 and 1")
})

test_that("the SE options are checked and the fits without SEs compute them on demand", {
  x <- lsat7_named()
  expect_error(irt_fit(x, se_method = "hessian"), "se_method must be one of")
  expect_error(irt_fit(x, se = NA), "se must be TRUE or FALSE")
  fit <- irt_fit(x, se = FALSE)
  expect_null(fit$se)
  expect_equal(vcov(fit), vcov(irt_fit(x)))
  expect_match(summary(fit)$header, "not computed", all = FALSE)
  expect_match(summary(irt_fit(x, prior = list(slope = c(1, 1))))$header,
               "curvature of the log posterior", all = FALSE)
  expect_error(confint(fit, "item9:a1"), "parm names no estimated parameter")
  expect_error(vcov(fit, method = "louis"), "method must be one of")
  expect_error(Quenmire:::check_pair_memory(fit, available = 1e4),
               "counts of response pairs .* use se_method = \"numerical\" or \"crossprod\"")
})

test_that("95% Wald intervals of a small 2PL cover the true values 90 to 98% of the time", {
  a <- c(0.8, 1.2, 1.6, 1, 1.4)
  b <- c(-1, -0.3, 0.2, 0.8, 0)
  truth <- c(rbind(a, b))
  covered <- sapply(seq_len(200), function(r) {
    x <- simulate_2pl(400, a, b, seed = r)
    ci <- confint(irt_fit(x))
    truth >= ci[, 1] & truth <= ci[, 2]
  })
  expect_gte(mean(covered), 0.90)
  expect_lte(mean(covered), 0.98)
})

# Small fits that estimate latent parameters, each with the group of every
# row (1-based) for the plain-R log-likelihood.
latent_se_cases <- function() {
  sim <- function(theta, A, d) {
    x <- (matrix(runif(length(theta %*% t(A))), nrow(theta)) < plogis(theta %*% t(A) + rep(d, each = nrow(theta)))) * 1L
    colnames(x) <- paste0("i", seq_len(ncol(x)))
    x
  }
  set.seed(5)
  n <- 400
  theta <- matrix(rnorm(2 * n), n) %*% chol(matrix(c(1, 0.4, 0.4, 1), 2))
  A <- cbind(c(1.2, 1, 1.5, 0, 0, 0), c(0, 0, 0, 1.3, 0.9, 1.1))
  two <- sim(theta, A, c(0.5, -0.3, 0, 0.2, -0.6, 0.4))
  a <- cbind(c(1, 1.4, 0.8, 1.2, 1.6))
  d <- c(0.3, -0.5, 0.8, 0, -1)
  groups <- rbind(sim(matrix(rnorm(300)), a, d), sim(matrix(rnorm(300, -0.5, 1.3)), a, d))
  g <- factor(rep(c("ref", "focal"), each = 300), levels = c("ref", "focal"))
  list(
    "2 traits, confirmatory, their correlation" =
      list(x = two, rows = rep(1L, n), args = list(loadings = list(F1 = 1:3, F2 = 4:6), grid = quadrature_grid(2, points = 15))),
    "two groups, the focal mean and SD" = list(x = groups, rows = as.integer(g), args = list(group = g)),
    "Rasch, the trait SD" = list(x = groups[1:300, ], rows = rep(1L, 300), args = list(model = "Rasch")))
}

test_that("SEs of fits that estimate latent parameters match a plain-R log-likelihood by every method", {
  for (name in names(latent_se_cases())) {
    case <- latent_se_cases()[[name]]
    fit <- do.call(irt_fit, c(list(case$x, tol = 1e-8, max_iterations = 5000), case$args))
    ref <- reference_latent_information(fit, case$x, case$rows)
    # The reported scale: means as they are, SDs exp(log SD), correlations
    # tanh(atanh r).
    internal <- fit$latent$parameters[ref$cells]
    entry <- ref$cells[, 2]
    latent <- ifelse(entry <= fit$dims, 1, ifelse(entry <= 2 * fit$dims, exp(internal), 1 - tanh(internal)^2))
    jacobian <- c(rep(1, sum(fit$free)), latent)
    information <- -ref$hessian
    expected <- list(observed = solve(information), numerical = solve(information),
                     crossprod = solve(ref$cross),
                     sandwich = solve(information) %*% ref$cross %*% solve(information))
    for (method in names(expected)) {
      v <- vcov(fit, method = method)
      want <- expected[[method]] * outer(jacobian, jacobian)
      expect_lt(max(abs(sqrt(diag(v)) / sqrt(diag(want)) - 1)), 1e-4, label = paste(name, method))
      expect_lt(max(abs(v - want)) / max(abs(v)), 1e-4, label = paste(name, method, "covariances"))
    }
  }
})

test_that("latent parameters are named, bounded in confint and shown by summary", {
  cases <- latent_se_cases()
  two <- irt_fit(cases[[1]]$x, loadings = cases[[1]]$args$loadings, grid = cases[[1]]$args$grid)
  groups <- irt_fit(cases[[2]]$x, group = cases[[2]]$args$group)
  expect_identical(tail(rownames(vcov(two)), 1), "cor_F1_F2")
  expect_identical(tail(rownames(vcov(groups)), 2), c("mean_theta.focal", "sd_theta.focal"))
  for (fit in list(two, groups)) {
    latent <- summary(fit)$latent
    expect_equal(latent$se, unname(sqrt(diag(vcov(fit)))[rownames(latent)]))
    ci <- confint(fit, rownames(latent), level = 0.999)
    expect_true(all(ci[, 1] < latent$estimate & latent$estimate < ci[, 2]))
    expect_true(all(ci[grepl("^sd", rownames(latent)), 1] > 0))
    expect_true(all(abs(ci[grepl("^cor", rownames(latent)), ]) < 1))
  }
  expect_output(print(summary(groups)), "sd_theta.focal")
  expect_match(summary(groups)$header, "latent parameters from the joint information", all = FALSE)
})

test_that("the common-slope fit's SEs are the Rasch fit's, the slope's that of the SD", {
  x <- latent_se_cases()[[3]]$x
  rasch <- irt_fit(x, model = "Rasch", tol = 1e-8)
  common <- irt_fit(x, model = "common-slope", tol = 1e-8)
  v <- vcov(common)
  expect_identical(tail(rownames(v), 1), "common_slope_theta")
  expect_equal(unname(v), unname(vcov(rasch)), tolerance = 1e-6)
  table <- coef(common, se = TRUE)
  expect_equal(unname(table[, "se_a1"]), rep(sqrt(v["common_slope_theta", "common_slope_theta"]), ncol(x)))
})
