# The standard models: every item free, the minimal rotational constraints,
# fixed parameters, missing responses left out of the likelihood.

# Marginal log-likelihood in plain R, in log space, for coef()-layout
# parameters; x holds the data's codes (0/1, or graded codes from 0) with NA
# for a missing response, which adds nothing.
plain_loglik <- function(x, coefs, grid, graded = FALSE) {
  d <- ncol(grid$nodes)
  lj <- matrix(log(grid$weights), nrow(x), nrow(grid$nodes), byrow = TRUE)
  for (i in seq_len(ncol(x))) {
    eta <- drop(grid$nodes %*% coefs[i, seq_len(d)])
    if (graded) {
      b <- coefs[i, -seq_len(d)]
      b <- b[!is.na(b)]
      above <- cbind(1, plogis(outer(eta, b, "+")), 0)
      p <- above[, -ncol(above), drop = FALSE] - above[, -1, drop = FALSE]
    } else {
      g <- if (ncol(coefs) >= d + 2) coefs[i, d + 2] else 0
      q <- g + (1 - g) * plogis(eta + coefs[i, d + 1])
      p <- cbind(1 - q, q)
    }
    p <- pmin(pmax(p, 1e-10), 1 - 1e-10)
    seen <- !is.na(x[, i])
    lj[seen, ] <- lj[seen, ] + t(log(p[, x[seen, i] + 1L, drop = FALSE]))
  }
  top <- apply(lj, 1, max)
  sum(top + log(rowSums(exp(lj - top))))
}

booklets <- function(n = 2000, seed = 5, graded = FALSE) {
  set.seed(seed)
  items <- 16
  a <- runif(items, 0.8, 2)
  theta <- rnorm(n)
  x <- if (graded) {
    b <- t(apply(matrix(rnorm(items * 2), items), 1, sort, decreasing = TRUE))
    u <- matrix(runif(n * items), n, items)
    Reduce(`+`, lapply(1:2, function(k) (u < plogis(outer(theta, a) + matrix(b[, k], n, items, byrow = TRUE))) * 1L))
  } else {
    (matrix(runif(n * items), n, items) < plogis(outer(theta, a) + matrix(rnorm(items), n, items, byrow = TRUE))) * 1L
  }
  # Two booklets of 10 items sharing 4.
  x[seq_len(n / 2), 11:16] <- NA
  x[-seq_len(n / 2), 1:6] <- NA
  storage.mode(x) <- "integer"
  colnames(x) <- paste0("i", seq_len(items))
  x
}

test_that("missing responses are left out of the likelihood", {
  cases <- list(list(graded = FALSE, model = "2PL"), list(graded = TRUE, model = "2PL"),
                list(graded = FALSE, model = "3PL"))
  for (case in cases) {
    x <- booklets(graded = case$graded)
    fit <- irt_fit(x, model = case$model, se = FALSE)
    expect_true(fit$converged)
    expect_equal(fit$loglik, plain_loglik(x, coef(fit), fit$grid, case$graded), tolerance = 1e-10)
    # Everyone answered something, so every row keeps its score.
    expect_false(anyNA(irt_scores(fit)))
  }
})

test_that("complete dichotomous data give the numbers of the classic routine", {
  # In one dimension the classic dichotomous model holds nothing fixed, so
  # the two routines fit the same model.
  x <- booklets()
  x[is.na(x)] <- 0L
  for (model in c("1PL", "2PL", "3PL")) {
    # Zeros for the booklets' missing items leave some items without
    # information, so no standard errors.
    classic <- irt_fit(x, model = model, tol = 1e-6, identification = "anchors", se = FALSE)
    standard <- irt_fit(x, model = model, tol = 1e-6, se = FALSE)
    # The 3PL's own start (asymptotes held first) reaches a higher maximum
    # of these data than the classic start; from the classic estimates it
    # stays at theirs.
    if (model == "3PL") {
      expect_gt(standard$loglik, classic$loglik)
      standard <- irt_fit(x, model = model, tol = 1e-6, se = FALSE, start = classic)
    }
    expect_equal(standard$loglik, classic$loglik, tolerance = 1e-7)
    expect_equal(coef(standard), coef(classic), tolerance = 2e-3)
  }
})

test_that("which parameters are free follows the identification rules", {
  set.seed(3)
  x <- matrix(rbinom(400 * 6, 1, 0.6), 400, 6)
  g <- x + matrix(rbinom(400 * 6, 1, 0.5), 400, 6)
  cases <- list(
    list(data = x, model = "2PL", dims = 1, zero = list()),
    list(data = x, model = "1PL", dims = 1, zero = list()),
    list(data = x, model = "2PL", dims = 2, zero = list(c(1, 2))),
    list(data = x, model = "2PL", dims = 3, zero = list(c(1, 2), c(1, 3), c(2, 3))),
    list(data = g, model = "2PL", dims = 2, zero = list(c(1, 2))),
    list(data = x, model = "2PL", dims = 2, zero = list(c(4, 2)), constrained = 4)
  )
  for (case in cases) {
    fit <- suppressWarnings(irt_fit(case$data, model = case$model, dims = case$dims,
                                    grid = quadrature_grid(case$dims, points = 9),
                                    constrained_items = case$constrained, max_iterations = 3))
    free <- fit$free
    slopes <- free[, seq_len(case$dims), drop = FALSE]
    expected <- matrix(case$model != "1PL", 6, case$dims)
    for (z in case$zero) expected[z[1], z[2]] <- FALSE
    expect_identical(unname(slopes), expected)
    expect_true(all(free[, case$dims + 1]))
    expect_equal(fit$df, sum(free))
    for (z in case$zero) expect_identical(coef(fit)[z[1], z[2]], 0)
  }
})

test_that("fixed parameters stay at their values and the rest is estimated", {
  ref <- irt_fit(lsat7())
  fixed <- matrix(NA_real_, 5, 2)
  fixed[1:2, ] <- c(1.5, 0.5, 1, 0)  # items 1 and 2 held as bank items
  fit <- irt_fit(lsat7(), fixed = fixed)
  expect_identical(unname(coef(fit)[1:2, 1:2]), matrix(c(1.5, 0.5, 1, 0), 2))
  expect_false(any(fit$free[1:2, ]))
  expect_equal(fit$df, 6)
  expect_lt(fit$loglik, ref$loglik)
  expect_equal(fit$loglik, plain_loglik(lsat7(), coef(fit), fit$grid), tolerance = 1e-10)
  expect_error(irt_fit(lsat7(), fixed = matrix(0, 4, 2)), "fixed has 4 row(s) and no row names", fixed = TRUE)
})

test_that("a 3PL starts from a 2PL fit", {
  two <- irt_fit(lsat7())
  three <- irt_fit(lsat7(), model = "3PL", start = two, se = FALSE)
  expect_true(three$converged)
  expect_gte(three$loglik, two$loglik - 1e-6)
})

test_that("identification = \"anchors\" is the classic model", {
  fit <- irt_fit(lsat7(), dims = 2, identification = "anchors")
  core <- .Call("Quenmire_itemfitcpp", lsat7(), 2L, 2L, 1e-4, fit$grid$nodes,
                fit$grid$weights, numeric(0), TRUE, integer(0), matrix(0, 0, 0), FALSE,
                PACKAGE = "Quenmire")
  expect_identical(unname(fit$core$zetas), core$zetas)
  expect_identical(fit$loglik, core$Loglik)
  standard <- irt_fit(lsat7(), dims = 2)
  expect_gt(standard$loglik, irt_fit(lsat7())$loglik)
})

test_that("an examinee with no response gets the prior's score", {
  x <- lsat7()
  x[3, ] <- NA
  fit <- irt_fit(x)
  expect_message(s <- irt_scores(fit), "no observed response")
  expect_equal(unname(s[3, 1]), 0, tolerance = 1e-12)
})

test_that("Ctrl-C ends a fit as R's interrupt, and the next fit gives the usual result", {
  skip_on_cran()
  skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  flag <- tempfile()
  writeLines(c(
    sprintf("library(Quenmire, lib.loc = '%s')", dirname(find.package("Quenmire"))),
    "set.seed(1); n <- 200000",
    "x <- (matrix(runif(n * 30), n) < plogis(outer(rnorm(n), runif(30, .7, 2)) - 0.5)) * 1L",
    sprintf("writeLines(as.character(Sys.getpid()), '%s')", flag),
    "r <- tryCatch(irt_fit(x, tol = 1e-12, max_iterations = 100000, verbose = TRUE),",
    "              interrupt = function(e) 'caught', error = function(e) paste('error', conditionMessage(e)))",
    "cat('FIRST', if (is.character(r)) r else 'finished', '\\n')",
    "cat('SECOND', format(irt_fit(lsat7)$loglik, digits = 15), '\\n')"), script)
  out <- tempfile()
  system2(file.path(R.home("bin"), "Rscript"), script, stdout = out, stderr = out, wait = FALSE)
  for (i in 1:600) if (file.exists(flag)) break else Sys.sleep(0.1)
  expect_true(file.exists(flag))
  # Interrupt once the EM is under way (verbose prints each iteration).
  for (i in 1:600) if (any(grepl("^Iteration 2:", readLines(out, warn = FALSE)))) break else Sys.sleep(0.1)
  pid <- as.integer(readLines(flag))
  tools::pskill(pid, tools::SIGINT)
  for (i in 1:600) if (any(grepl("^SECOND", readLines(out, warn = FALSE)))) break else Sys.sleep(0.1)
  lines <- readLines(out, warn = FALSE)
  expect_true(any(grepl("^FIRST caught", lines)))
  second <- as.numeric(sub("SECOND ", "", grep("^SECOND", lines, value = TRUE)))
  expect_equal(second, irt_fit(lsat7())$loglik)
})

test_that("scores from given parameters equal the fit's scores", {
  x <- booklets()
  g <- booklets(graded = TRUE)
  fits <- list(irt_fit(x), irt_fit(x, "3PL", se = FALSE), irt_fit(g),
               irt_fit(x, dims = 2, grid = quadrature_grid(2, points = 15)))
  for (fit in fits) {
    from_fit <- irt_scores(fit)
    given <- irt_scores(parameters = coef(fit), data = fit$data, grid = fit$grid)
    expect_equal(given, from_fit, tolerance = 1e-12)
    expect_equal(irt_scores(parameters = coef(fit), data = fit$data[1:50, ], grid = fit$grid, method = "MAP"),
                 irt_scores(fit, data = fit$data[1:50, ], method = "MAP"), tolerance = 1e-12)
  }
  expect_error(irt_scores(parameters = unname(coef(fits[[1]])), data = x), "with its column names")
  expect_error(irt_scores(parameters = coef(fits[[1]])), "give the responses to score as data")
})

test_that("large scoring runs, done in batches, keep every row in its place", {
  fit <- irt_fit(lsat7())
  x <- lsat7()[rep(seq_len(1000), 60), ]
  x[seq(7, nrow(x), by = 11), 2] <- NA
  scores <- irt_scores(fit, data = x)
  one <- irt_scores(fit, data = x[1:2000, ])
  expect_equal(nrow(scores), 60000)
  expect_identical(scores[1:2000, , drop = FALSE], one)
  expect_identical(scores$se_theta[58001:60000], irt_scores(fit, data = x[58001:60000, ])$se_theta)
})

test_that("normal priors are set per parameter type and maximised with the likelihood", {
  prior <- list(slope = c(1, 0.2), intercept = c(0, 1))
  fit <- irt_fit(lsat7(), prior = prior, tol = 1e-7)
  expect_true(fit$prior)
  expect_true(is.na(fit$aic))
  # Nothing in plain R improves log-likelihood + log prior from the estimates.
  objective <- function(v) {
    z <- cbind(v[1:5], v[6:10], 0)
    plain_loglik(lsat7(), z, fit$grid) - sum((v[1:5] - 1)^2) / (2 * 0.2^2) - sum(v[6:10]^2) / 2
  }
  at <- c(coef(fit)[, 1], coef(fit)[, 2])
  best <- optim(at, objective, method = "BFGS", control = list(fnscale = -1, reltol = 1e-14))
  expect_lt(best$value - objective(at), 1e-3)
  expect_equal(fit$core$log_prior, -sum((at[1:5] - 1)^2) / (2 * 0.04) - sum(at[6:10]^2) / 2)
  # A tighter slope prior pulls the slopes towards its mean.
  loose <- irt_fit(lsat7())
  expect_lt(sd(coef(fit)[, 1]), sd(coef(loose)[, 1]))
  cases <- list(list(list(slope = 1), "prior\\$slope must be c\\(mean, sd\\)"),
                list(list(slopes = c(1, 1)), "elements slope, intercept, guessing and/or upper"),
                list(list(guessing = c(-1, 1)), "prior\\$guessing is for the 3PL only"),
                list(list(slope = c(1, 0)), "positive sd"))
  for (case in cases) expect_error(irt_fit(lsat7(), prior = case[[1]]), case[[2]])
})

test_that("the model routine names the first code outside its item's categories in row order", {
  # Rows go to the threads in blocks; the wrong cells below sit in
  # different blocks and columns, the first in row order in a later column.
  set.seed(3)
  x <- matrix(sample(0:1, 3 * 20000, replace = TRUE), 20000, 3)
  grid <- grid_1d(11)
  categories <- rep(2L, 3)
  free <- matrix(TRUE, 3, 2)
  start <- cbind(rep(1, 3), rep(0, 3))
  cases <- list(
    list(cells = rbind(c(15000, 1), c(9001, 3), c(9001, 2)), code = 2L, named = "responses[9001, 2] is 2"),
    list(cells = rbind(c(20000, 3)), code = -1L, named = "responses[20000, 3] is -1"),
    list(cells = rbind(c(1, 2), c(4097, 1)), code = 5L, named = "responses[1, 2] is 5"))
  for (case in cases) {
    y <- x
    y[case$cells] <- case$code
    for (threads in c(1L, 4L)) {
      old <- Quenmire:::set_threads(threads)
      expect_error(Quenmire:::fit_described(y, rep("logistic", 3), categories, free, start, grid, NULL,
                                            1e-4, 5L, FALSE),
                   case$named, fixed = TRUE, info = paste(case$named, threads, "threads"))
      Quenmire:::set_threads(old)
    }
  }
})
