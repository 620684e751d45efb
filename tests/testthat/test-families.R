# The item families: 4PL, graded, sequential, generalized partial credit,
# partial credit, rating scale and nominal items, alone and mixed with the others in one test,
# against plain-R formulas written from their definitions.

# Category probabilities (points x categories) of one item from its row of
# coef() at trait points theta (points x d), one category at a time.
plain_probabilities <- function(model, row, theta) {
  theta <- as.matrix(theta)
  d <- ncol(theta)
  row <- row[!is.na(row)]
  at <- function(name) unname(row[name])
  slope_part <- drop(theta %*% unname(row[paste0("a", seq_len(d))]))
  expit <- function(v) 1 / (1 + exp(-v))
  if (model %in% c("1PL", "2PL", "3PL", "4PL")) {
    g <- if (model %in% c("3PL", "4PL")) at("g") else 0
    u <- if (model == "4PL") at("u") else 1
    p <- g + (u - g) * expit(slope_part + at("d"))
    return(cbind(1 - p, p))
  }
  if (model == "graded") {
    b <- row[grepl("^d[0-9]+$", names(row))]
    above <- cbind(1, sapply(b, function(bk) expit(slope_part + bk)), 0)
    return(above[, -ncol(above), drop = FALSE] - above[, -1, drop = FALSE])
  }
  if (model == "sequential") {
    # Category c: steps 1 ... c passed, step c + 1 failed.
    pass <- sapply(row[grepl("^d[0-9]+$", names(row))], function(dk) expit(slope_part + dk))
    pass <- matrix(pass, nrow(theta))
    k <- ncol(pass) + 1L
    return(sapply(seq_len(k) - 1L, function(c) {
      reached <- if (c == 0) 1 else apply(pass[, seq_len(c), drop = FALSE], 1, prod)
      if (c == k - 1L) reached else reached * (1 - pass[, c + 1L])
    }))
  }
  if (model == "nominal") {
    k <- sum(grepl("^d[0-9]+$", names(row))) + 1L
    num <- sapply(seq_len(k) - 1L, function(c) {
      if (c == 0) return(rep(1, nrow(theta)))
      exp(drop(theta %*% unname(row[paste0("a", seq_len(d), ".", c)])) + at(paste0("d", c)))
    })
  } else {
    steps <- if (model == "rsm") at("d") + row[grepl("^t", names(row))] else row[grepl("^d[0-9]+$", names(row))]
    k <- length(steps) + 1L
    num <- sapply(seq_len(k) - 1L, function(c) {
      total <- rep(0, nrow(theta))
      for (j in seq_len(c)) total <- total + slope_part + steps[[j]]
      exp(total)
    })
  }
  num <- matrix(num, nrow(theta))
  num / rowSums(num)
}

# The same, kept inside [1e-10, 1 - 1e-10] as every probability of the package.
clamped_probabilities <- function(model, row, theta)
  pmin(pmax(plain_probabilities(model, row, theta), 1e-10), 1 - 1e-10)

# Marginal log-likelihood in plain R on the fit's grid; x holds item scores
# from 0 with NA for a missing response.
plain_family_loglik <- function(fit, x) {
  nodes <- fit$grid$nodes
  lj <- matrix(log(fit$grid$weights), nrow(x), nrow(nodes), byrow = TRUE)
  models <- fit$item_models
  for (i in seq_len(ncol(x))) {
    p <- clamped_probabilities(models[[i]], coef(fit)[i, ], nodes)
    seen <- !is.na(x[, i])
    lj[seen, ] <- lj[seen, ] + t(log(p[, x[seen, i] + 1L, drop = FALSE]))
  }
  top <- apply(lj, 1, max)
  sum(top + log(rowSums(exp(lj - top))))
}

# Responses (scores from 0) of items with given probability functions.
draw_items <- function(probability_functions, theta) {
  sapply(probability_functions, function(f) {
    p <- f(theta)
    rowSums(runif(nrow(p)) > t(apply(p, 1, cumsum))[, -ncol(p), drop = FALSE])
  })
}

family_data <- function(n, seed, models, categories, dims = 1) {
  set.seed(seed)
  theta <- matrix(rnorm(n * dims), n)
  rows <- lapply(seq_along(models), function(i) {
    k <- categories[i]
    a <- runif(dims, 0.8, 1.8)
    steps <- sort(rnorm(k - 1L), decreasing = TRUE) + 0.3
    switch(models[i],
      "2PL" = c(a1 = a, d = rnorm(1)),
      "4PL" = c(a1 = a[1] + 0.5, d = rnorm(1), g = 0.15, u = 0.88),
      gpcm = , sequential = stats::setNames(c(a, steps), c(paste0("a", seq_len(dims)), paste0("d", seq_len(k - 1L)))),
      nominal = stats::setNames(c(outer(a, seq_len(k - 1L)) * runif(k - 1L, 0.6, 1.4), steps),
                                c(paste0("a", rep(seq_len(dims), k - 1L), ".", rep(seq_len(k - 1L), each = dims)),
                                  paste0("d", seq_len(k - 1L)))))
  })
  x <- draw_items(lapply(seq_along(models), function(i) function(t) plain_probabilities(models[i], rows[[i]], t)), theta)
  colnames(x) <- paste0("i", seq_along(models))
  storage.mode(x) <- "integer"
  list(x = x, truth = rows)
}

test_that("category probabilities of every family follow their formulas", {
  data <- family_data(600, 1, c(rep("gpcm", 4), rep("2PL", 3)), c(4, 4, 3, 4, 2, 2, 2))
  x <- data$x
  theta <- seq(-3, 3, by = 0.5)
  cases <- list(
    list(data = x[, 1:4], model = "gpcm"), list(data = x[, 1:4], model = "pcm"),
    list(data = x[, c(1, 2, 4)], model = "rsm"), list(data = x[, 1:4], model = "nominal"),
    list(data = x[, 1:4], model = "graded"), list(data = x[, 5:7], model = "4PL"),
    list(data = x[, 5:7], model = "3PL"), list(data = x[, 1:4], model = "sequential"),
    list(data = x, model = c("gpcm", "nominal", "pcm", "sequential", "2PL", "4PL", "1PL")))
  for (case in cases) {
    fit <- suppressWarnings(irt_fit(case$data, model = case$model, max_iterations = 200))
    models <- rep_len(case$model, ncol(case$data))
    computed <- Quenmire:::item_probabilities(fit, theta)
    for (i in seq_along(models)) {
      expected <- clamped_probabilities(models[i], coef(fit)[i, ], theta)
      expect_equal(unname(computed[[i]]), unname(expected), tolerance = 1e-12,
                   info = paste(models[i], "item", i))
    }
    # The derivative along the trait matches a central difference.
    h <- 1e-6
    slope <- Quenmire:::item_probabilities(fit, 0.4, direction = 1)
    up <- Quenmire:::item_probabilities(fit, 0.4 + h)
    down <- Quenmire:::item_probabilities(fit, 0.4 - h)
    for (i in seq_along(models))
      expect_equal(unname(drop(attr(slope[[i]], "derivative"))), unname(drop(up[[i]] - down[[i]])) / (2 * h),
                   tolerance = 1e-6, info = paste(models[i], "item", i))
  }
})

test_that("the log-likelihood at the estimates is the plain marginal log-likelihood", {
  mixed <- family_data(800, 2, c("2PL", "2PL", "4PL", "gpcm", "gpcm", "nominal"), c(2, 2, 2, 4, 3, 3))
  x <- mixed$x
  holes <- x
  holes[sample(length(holes), 400)] <- NA
  two <- family_data(800, 3, rep("gpcm", 5), rep(3, 5), dims = 2)$x
  cases <- list(
    list(x = x[, 4:6], model = "gpcm"), list(x = x[, 4:6], model = "nominal"),
    list(x = x[, c(4, 4:6)], model = "pcm"), list(x = x[, c(5, 6, 5)], model = "rsm"),
    list(x = x[, 1:3], model = "4PL"),
    list(x = holes, model = c("2PL", "2PL", "4PL", "gpcm", "gpcm", "nominal")),
    list(x = holes[, 4:6], model = "nominal"),
    list(x = holes[, 4:6], model = "sequential"),
    list(x = two, model = "gpcm", dims = 2), list(x = two, model = "nominal", dims = 2),
    list(x = two, model = "sequential", dims = 2))
  for (case in cases) {
    colnames(case$x) <- paste0("i", seq_len(ncol(case$x)))
    dims <- if (is.null(case$dims)) 1 else case$dims
    fit <- suppressWarnings(irt_fit(case$x, model = case$model, dims = dims, max_iterations = 300,
                                    grid = if (dims == 1) quadrature_grid(1) else quadrature_grid(2, points = 15)))
    expect_equal(fit$loglik, plain_family_loglik(fit, case$x), tolerance = 1e-10,
                 info = paste(case$model, collapse = " "))
  }
})

test_that("the families recover known parameters", {
  # N = 4,000 examinees: the standard errors of slopes and steps are about
  # 0.05 to 0.1 here, so an estimate more than 0.3 from the truth is a
  # fault; the nominal category slopes, less well determined, get 0.45.
  cases <- list(list(model = "gpcm", k = 4, tol = 0.3), list(model = "nominal", k = 3, tol = 0.45),
                list(model = "sequential", k = 4, tol = 0.3))
  for (case in cases) {
    data <- family_data(4000, 7, rep(case$model, 6), rep(case$k, 6))
    fit <- irt_fit(data$x, model = case$model)
    truth <- do.call(rbind, data$truth)
    expect_lt(max(abs(coef(fit)[, colnames(truth)] - truth)), case$tol)
  }
  # The rating scale: one slope, a location per item, thresholds shared.
  set.seed(8)
  theta <- rnorm(4000)
  locations <- c(-0.5, 0, 0.4, 0.9, 1.5)
  thresholds <- c(0, -0.6, -1.5)
  rows <- lapply(locations, function(e) c(a1 = 1.3, d = e, t1 = 0, t2 = -0.6, t3 = -1.5))
  x <- draw_items(lapply(rows, function(r) function(t) plain_probabilities("rsm", r, t)), theta)
  fit <- irt_fit(x, model = "rsm")
  expect_lt(max(abs(coef(fit) - do.call(rbind, rows))), 0.15)
  # The 4PL: at N = 5,000 with ten items the slopes and asymptotes of its
  # maximum trade off against each other (estimates 0.15 and more from the
  # truth are usual), but its curves are determined: their root mean square
  # error under the trait density stays below 0.08 (0.07 is the largest
  # seen), and the fit from the true values reaches the same curves.
  set.seed(9)
  theta <- rnorm(5000)
  truth <- cbind(a1 = runif(10, 1.8, 2.5), d = seq(-0.6, 0.6, length.out = 10), g = 0.15, u = 0.85)
  x <- sapply(1:10, function(j) rbinom(5000, 1, 0.15 + 0.7 * plogis(truth[j, 1] * theta + truth[j, 2])))
  fit <- irt_fit(x, model = "4PL", max_iterations = 5000, se = FALSE)
  from_truth <- irt_fit(x, model = "4PL", max_iterations = 5000, se = FALSE,
                        start = `dimnames<-`(truth, dimnames(coef(fit))))
  points <- seq(-4, 4, by = 0.05)
  density <- dnorm(points) / sum(dnorm(points))
  for (j in 1:10) {
    estimated <- plain_probabilities("4PL", coef(fit)[j, ], points)[, 2]
    expect_lt(sqrt(sum(density * (estimated - plain_probabilities("4PL", truth[j, ], points)[, 2])^2)), 0.08)
    expect_lt(sqrt(sum(density * (estimated - plain_probabilities("4PL", coef(from_truth)[j, ], points)[, 2])^2)), 0.005)
  }
})

test_that("the 4PL's default start reaches the maximum that the generating values lead to", {
  # Started at once from the classical statistics, the EM settled here at
  # -6060.98, with item 7 a flat curve between asymptotes at 0 and 1;
  # holding the asymptotes first leads to the steeper curve between inner
  # asymptotes that the generating values also reach.
  set.seed(21)
  P <- cbind(a1 = runif(10, .8, 2.5), d = rnorm(10), g = runif(10, 0, .25), u = runif(10, .85, 1))
  x <- simulate_responses(P, n = 1000, model = "4PL")
  fit <- irt_fit(x, model = "4PL", se = FALSE)
  from_truth <- irt_fit(x, model = "4PL", se = FALSE, start = `dimnames<-`(P, dimnames(coef(fit))))
  expect_gte(fit$loglik, from_truth$loglik - 1e-3)
})

test_that("the identification rules of each family hold", {
  data <- family_data(800, 4, rep("gpcm", 5), rep(4, 5))
  x <- data$x
  gpcm <- irt_fit(x, model = "gpcm")
  pcm <- irt_fit(x, model = "pcm")
  rsm <- irt_fit(x, model = "rsm")
  nominal <- irt_fit(x, model = "nominal")
  # One slope shared by the partial credit items.
  expect_equal(length(unique(coef(pcm)[, "a1"])), 1L)
  expect_identical(pcm$df, 5L * 3L + 1L)
  # The rating scale: the first threshold is 0, the others shared, a
  # location per item and one slope.
  expect_true(all(coef(rsm)[, "t1"] == 0))
  expect_equal(nrow(unique(coef(rsm)[, c("a1", "t2", "t3")])), 1L)
  expect_identical(rsm$df, 1L + 5L + 2L)
  # Each model restricts the one before it.
  expect_lte(rsm$loglik, pcm$loglik + 1e-6)
  expect_lte(pcm$loglik, gpcm$loglik + 1e-6)
  expect_lte(gpcm$loglik, nominal$loglik + 1e-6)
  table <- expect_silent(anova(rsm, pcm, gpcm, nominal))
  expect_equal(table$Df[-1], diff(c(rsm$df, pcm$df, gpcm$df, nominal$df)))
  expect_warning(anova(gpcm, irt_fit(x, model = "graded")), "not an extension")
  # The nominal model with the first category as reference: K - 1 slopes and
  # intercepts per item.
  expect_identical(nominal$df, 5L * 2L * 3L)
  expect_identical(colnames(coef(nominal)), c("a1.1", "a1.2", "a1.3", "d1", "d2", "d3"))
  # The 4PL keeps its asymptotes inside (0, 1) even where the data push
  # them to the edge: an item everyone of high trait answers correctly.
  set.seed(6)
  theta <- rnorm(1500)
  y <- sapply(c(1.5, 2, 2.5, 1.2), function(a) rbinom(1500, 1, plogis(a * theta)))
  y[theta > 0.5, 1] <- 1L
  y[theta < -0.5, 2] <- 0L
  fit <- suppressWarnings(irt_fit(y, model = "4PL", max_iterations = 300))
  expect_true(all(coef(fit)[, c("g", "u")] > 0 & coef(fit)[, c("g", "u")] < 1))
  # Normal priors on the logits of the asymptotes hold them near their means,
  # and the fit's log prior is theirs.
  priors <- list(guessing = c(qlogis(0.1), 0.05), upper = c(qlogis(0.95), 0.05))
  held <- irt_fit(y, model = "4PL", prior = priors, max_iterations = 2000)
  expect_lt(max(abs(coef(held)[, "g"] - 0.1)), 0.01)
  expect_lt(max(abs(coef(held)[, "u"] - 0.95)), 0.01)
  expect_equal(held$core$log_prior,
               -0.5 * sum(((qlogis(coef(held)[, "g"]) - qlogis(0.1)) / 0.05)^2 +
                          ((qlogis(coef(held)[, "u"]) - qlogis(0.95)) / 0.05)^2), tolerance = 1e-8)
  expect_error(irt_fit(y, model = "3PL", prior = priors), "prior\\$upper is for the 4PL only")
})

test_that("case weights count rows, and fixed parameters stay where they are put", {
  data <- family_data(500, 10, c("2PL", "2PL", "gpcm", "nominal"), c(2, 2, 4, 3))
  x <- data$x
  models <- c("2PL", "2PL", "gpcm", "nominal")
  twice <- irt_fit(rbind(x, x), model = models, tol = 1e-7)
  weighted <- irt_fit(x, model = models, weights = rep(2, nrow(x)), tol = 1e-7)
  expect_equal(coef(weighted), coef(twice), tolerance = 1e-6)
  expect_equal(weighted$loglik, twice$loglik, tolerance = 1e-8)
  fixed <- matrix(NA_real_, 4, ncol(coef(twice)), dimnames = dimnames(coef(twice)))
  fixed[3, c("a1", "d1")] <- c(1, 0.5)
  held <- irt_fit(x, model = models, fixed = fixed)
  expect_identical(unname(coef(held)[3, c("a1", "d1")]), c(1, 0.5))
  expect_identical(held$df, twice$df - 2L)
  expect_equal(held$loglik, plain_family_loglik(held, x), tolerance = 1e-10)
  # Scores see the same model: EAP of a row from the posterior in plain R.
  scores <- irt_scores(held)
  nodes <- held$grid$nodes[, 1]
  row <- x[7, ]
  post <- held$grid$weights
  for (i in 1:4) post <- post * plain_probabilities(models[i], coef(held)[i, ], nodes)[, row[i] + 1]
  expect_equal(unname(scores[7, 1]), sum(nodes * post) / sum(post), tolerance = 1e-10)
})

test_that("item models are named clearly, and wrong ones are refused naming the argument", {
  data <- family_data(300, 11, c("2PL", "2PL", "gpcm", "gpcm"), c(2, 2, 4, 4))
  x <- data$x
  by_name <- suppressWarnings(irt_fit(x, model = c(i3 = "GPCM", i1 = "2pl", i2 = "2PL", i4 = "partial_credit")))
  expect_identical(unname(by_name$item_models), c("2PL", "2PL", "gpcm", "pcm"))
  cases <- list(
    list(model = "gpcmx", message = "model has unknown name"),
    list(model = c("2PL", "gpcm"), message = "one name per item \\(4\\), not 2"),
    list(model = c(i1 = "2PL", i2 = "2PL", i3 = "gpcm", i9 = "gpcm"), message = "must name every item"),
    list(model = "4PL", message = "model \"4PL\" is for items coded 0 and 1"),
    list(model = c("2PL", "2PL", "gpcm", "2PL"), message = "is for items with two categories, but item 'i4' has 4"),
    list(model = "pcm", dims = 2, message = "are for dims = 1"),
    list(model = "gpcm", type = "dichotomous", message = "type = \"dichotomous\" does not fit"),
    list(model = "gpcm", prior = TRUE, message = "leave identification = \"standard\""))
  for (case in cases) {
    args <- c(list(x, model = case$model), case[setdiff(names(case), c("model", "message"))])
    expect_error(do.call(irt_fit, args), case$message, info = case$message)
  }
  uneven <- x[, 3:4]
  uneven[uneven[, 1] == 3, 1] <- 2L
  expect_error(irt_fit(uneven, model = "rsm"), "same number of categories")
})

test_that("plots draw category curves of the families with their probabilities", {
  data <- family_data(300, 12, c("2PL", "4PL", "gpcm", "nominal"), c(2, 2, 4, 3))
  fit <- irt_fit(data$x, model = c("2PL", "4PL", "gpcm", "nominal"), max_iterations = 200, se = FALSE)
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  drawn <- plot(fit, which = c("curves", "information"))
  grDevices::dev.off()
  unlink(file)
  expect_identical(vapply(drawn$probabilities, ncol, integer(1)), c(i1 = 2L, i2 = 2L, i3 = 4L, i4 = 3L))
  expect_equal(unname(drawn$probabilities$i3), unname(clamped_probabilities("gpcm", coef(fit)[3, ], drawn$theta)),
               tolerance = 1e-12)
  expect_true(all(is.finite(drawn$test_information)) && all(drawn$test_information > 0))
})

test_that("simulated responses of the families follow their probabilities", {
  parameters <- rbind(i1 = c(a1 = 1.4, d = 0.3, d1 = NA, d2 = NA, d3 = NA, g = 0.2, u = 0.9),
                      i2 = c(1, NA, 0.8, -0.2, -1, NA, NA),
                      i3 = c(0.7, NA, 0.1, 0.5, NA, NA, NA))
  models <- c("4PL", "gpcm", "gpcm")
  x <- simulate_responses(parameters, model = models, theta = rep(0.5, 40000))
  for (i in 1:3) {
    expected <- plain_probabilities(models[i], parameters[i, ], 0.5)
    observed <- tabulate(x[, i] + 1L, ncol(expected)) / nrow(x)
    expect_lt(max(abs(observed - drop(expected))), 0.01)
  }
  expect_error(simulate_responses(parameters[, -1], n = 10, model = models), "needs the column\\(s\\) a1")
})

test_that("the core's probabilities take asymptotes at their bounds and refuse impossible ones", {
  theta <- matrix(c(-2, 0, 2), ncol = 1)
  at_bounds <- Quenmire:::kind_probabilities("four_parameter", theta, c(1.2, 0.3, 0, 1), 2L)
  expect_equal(unname(at_bounds[, 2]), plogis(1.2 * theta[, 1] + 0.3), tolerance = 1e-12)
  expect_error(Quenmire:::kind_probabilities("guessing", theta, c(1, 0, 1.2), 2L),
               "parameters\\[1, 3\\], a probability .* must lie in \\[0, 1\\]")
  expect_error(Quenmire:::kind_probabilities("graded", theta, c(1, NA, 0), 3L),
               "parameters\\[1, 2\\] must be finite")
  expect_error(Quenmire:::kind_probabilities("no_such_kind", theta, c(1, 0), 2L),
               "unknown item kind \"no_such_kind\"")
})

test_that("a fit saved and read back in a new R process gives the same SEs, scores, curves and fit statistics", {
  skip_on_cran()
  set.seed(21)
  x <- family_data(800, 21, c("2PL", "2PL", "sequential", "gpcm", "nominal"), c(2, 2, 3, 4, 3))$x
  fit <- irt_fit(x, model = c("2PL", "2PL", "sequential", "gpcm", "nominal"))
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(fit, file)
  here <- list(vcov = vcov(fit), scores = irt_scores(fit, format = "matrix"),
               curves = Quenmire:::item_probabilities(fit, c(-1, 0, 1)), item_fit = item_fit(fit)$S_X2)
  out <- run_in_r(c(sprintf("fit <- readRDS(%s)", deparse(file)),
                    "grDevices::pdf(NULL); plot(fit); grDevices::dev.off()",
                    "there <- list(vcov = vcov(fit), scores = irt_scores(fit, format = 'matrix'),",
                    "              curves = Quenmire:::item_probabilities(fit, c(-1, 0, 1)), item_fit = item_fit(fit)$S_X2)",
                    sprintf("saveRDS(there, %s)", deparse(paste0(file, ".there")))))
  there <- readRDS(paste0(file, ".there"))
  unlink(paste0(file, ".there"))
  expect_equal(there, here, tolerance = 1e-12)
})
