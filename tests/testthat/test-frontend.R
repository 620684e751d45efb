# The R interface on the classic routines (identification = "anchors"):
# argument checks, pass-through of the core's results, likelihood methods,
# latent trait estimates and plots.

classic_fit <- function(...) irt_fit(..., identification = "anchors")

# Ordered categories coded from 0, from a latent trait with noise; items of
# 3, 4, 3 and 3 categories.
graded_data <- function(n = 300, seed = 2) {
  set.seed(seed)
  theta <- rnorm(n)
  cuts <- list(c(-1, 1), c(-1.5, 0, 1.5), c(-0.5, 0.8), c(-1, 0.5))
  x <- vapply(cuts, function(cut) findInterval(1.3 * theta + rnorm(n), cut), integer(n))
  colnames(x) <- paste0("q", seq_along(cuts))
  x
}

direct_fit <- function(x, model = 2L, dims = 1L, grid = quadrature_grid(dims),
                       row_weights = numeric(0), dichotomous = TRUE, fixed = integer(0),
                       start = matrix(0, 0, 0)) {
  dimnames(x) <- NULL
  .Call("Quenmire_itemfitcpp", x, dims, model, 1e-4, grid$nodes, grid$weights, row_weights,
        dichotomous, fixed, start, FALSE)
}

direct_scores <- function(fit, x, method = "EAP", by_individuals = FALSE,
                          initial = matrix(0, 0, 0)) {
  dimnames(x) <- NULL
  .Call("Quenmire_personfitcpp", x, fit$dims, match(fit$model, c("1PL", "2PL", "3PL")),
        fit$core$zetas, fit$grid$nodes, fit$grid$weights, method, by_individuals,
        fit$type == "dichotomous", initial)
}

# Fits shared by the tests below.
x_lsat <- as.matrix(Quenmire::lsat7)
x_graded <- graded_data()
grid_2d21 <- quadrature_grid(2, points = 21)
fits <- list(
  onepl = classic_fit(x_lsat, "1PL"),
  twopl = classic_fit(Quenmire::lsat7, "2PL"),
  threepl = classic_fit(x_lsat, "3PL"),
  twodim = classic_fit(x_lsat, dims = 2, grid = grid_2d21),
  anchored = classic_fit(x_lsat, dims = 2, anchors = c(2, 4), grid = grid_2d21),
  graded = classic_fit(x_graded),
  graded_1pl = classic_fit(x_graded, "1PL"),
  # Stops at the iteration limit (which classic_fit() warns about).
  graded_2d = suppressWarnings(classic_fit(x_graded, dims = 2, anchors = c(1, 2), grid = grid_2d21))
)

test_that("quadrature grids have normal weights, default sizes and a node limit", {
  for (dims in 1:3) {
    g <- quadrature_grid(dims)
    expect_equal(dim(g$nodes), c(c(61, 31, 15)[dims]^dims, dims))
    expect_equal(sum(g$weights), 1)
  }
  g1 <- quadrature_grid(1, points = 11, range = c(-3, 3))
  expect_equal(g1$nodes[, 1], seq(-3, 3, length.out = 11))
  # A product grid's weights are the products of the one-dimensional ones.
  g2 <- quadrature_grid(2, points = c(11, 5), range = c(-3, 3))
  w5 <- quadrature_grid(1, points = 5, range = c(-3, 3))$weights
  expect_equal(g2$weights, as.vector(outer(g1$weights, w5)))
  expect_equal(g2$nodes[12, ], c(-3, -1.5))
  cases <- list(
    list(args = list(dims = 3, points = 61), message = "226,981 nodes exceeds the limit of 50,000"),
    list(args = list(dims = 6), message = "give points for dims = 6"),
    list(args = list(dims = 2, points = c(5, 5, 5)), message = "points has 3 values, but dims = 2"),
    list(args = list(points = 1), message = "at least 2"),
    list(args = list(range = c(2, -2)), message = "range must be two finite numbers"),
    list(args = list(dims = 0), message = "dims must be a whole number of at least 1")
  )
  for (case in cases)
    expect_error(do.call(quadrature_grid, case$args), case$message, info = case$message)
})

test_that("irt_fit refuses bad arguments with messages that say what to change", {
  x <- Quenmire::lsat7
  with_value <- function(row, col, value) { y <- x; y[row, col] <- value; y }
  g <- graded_data()
  cases <- list(
    list(args = list(data = 1:10), message = "must be a matrix or a data frame"),
    list(args = list(data = data.frame(a = factor(c("x", "y")), b = 1:2)), message = "column 'a' is a factor"),
    list(args = list(data = with_value(3, 2, 0.5)), message = "whole-number codes; item 'item2' has 0.5 in row 3"),
    list(args = list(data = with_value(c(4, 9), 1, NA)), message = "missing responses in 2 row\\(s\\) \\(row 4, 9\\).*na_action = \"omit\""),
    list(args = list(data = with_value(TRUE, 5, 1L)), message = "item 'item5' has the same response \\(1\\) in every row"),
    list(args = list(data = with_value(2, 4, 200)), message = "item 'item4' has code 200 in row 2; codes must lie in 0 ... 127"),
    list(args = list(data = with_value(7, 1, -1)), message = "item 'item1' has code -1"),
    list(args = list(data = with_value(1, 3, 127)), message = "item 'item3' has code 127 and the codes start at 0.*at most 127 categories"),
    list(args = list(data = with_value(1:2, 3, 3)), message = "item 'item3' has no response coded 2 \\(it has 0, 1, 3\\)"),
    list(args = list(data = g + (col(g) == 1)), message = "item 'q1' has no response coded 0"),
    list(args = list(data = x[, 1, drop = FALSE]), message = "at least two items"),
    list(args = list(data = g, type = "dichotomous"), message = "must be coded 0 and 1, but item 'q1' has 2"),
    list(args = list(data = g, model = "3PL"), message = "\"3PL\" is for dichotomous items only"),
    list(args = list(data = g, prior = TRUE), message = "prior = TRUE is available for dichotomous items only"),
    list(args = list(model = "4PL"), message = "model = \"4PL\" names item families of the standard models"),
    list(args = list(model = "5PL"), message = "model has unknown name\\(s\\) \"5PL\""),
    list(args = list(dims = 1.5), message = "dims must be a whole number"),
    list(args = list(dims = 2, grid = quadrature_grid(1)), message = "grid\\$nodes has 1 column\\(s\\), but dims = 2"),
    list(args = list(grid = list(nodes = matrix(0, 3, 1), weights = 1:2)), message = "one value per node \\(3\\), not 2"),
    list(args = list(anchors = 1), message = "anchors are for models with dims of 2 or more"),
    list(args = list(dims = 2, anchors = 1:3), message = "one item per dimension \\(2\\), not 3"),
    list(args = list(dims = 2, anchors = c(4, 2)), message = "increasing order"),
    list(args = list(dims = 2, anchors = c("item1", "item9")), message = "unknown item\\(s\\): item9"),
    list(args = list(dims = 2, anchors = c(1, 6)), message = "item numbers in 1 ... 5"),
    list(args = list(start = matrix(0, 5, 2)), message = "5 rows \\(items\\) and 3 columns"),
    list(args = list(model = "3PL", start = cbind(1, 0, rep(0, 5))), message = "strictly between 0 and 1"),
    list(args = list(start = cbind(1, c(0, NA, 0, 0, 0), 0)), message = "missing or infinite values"),
    list(args = list(weights = rep(1, 10)), message = "one value per row of data \\(1000\\), not 10"),
    list(args = list(weights = c(-1, rep(1, 999))), message = "weights\\[1\\] is -1"),
    list(args = list(weights = rep(2, 1000), prior = TRUE), message = "weights must be 1, 1/2, 1/3"),
    list(args = list(model = "3PL", prior = TRUE), message = "3PL needs dims of 2 or more and fixed_guessing = TRUE"),
    list(args = list(model = "3PL", dims = 2, prior = TRUE, fixed_guessing = FALSE), message = "reads the guessing parameter as the intercept"),
    list(args = list(tol = 0), message = "tol must be a positive number"),
    list(args = list(prior = NA), message = "prior must be TRUE or FALSE"),
    list(args = list(na_action = "zero"), message = "na_action must be one of \"missing\", \"fail\", \"omit\"")
  )
  for (case in cases) {
    args <- case$args
    if (is.null(args$data)) args$data <- x
    expect_error(do.call(classic_fit, args), case$message, info = case$message)
  }
})

test_that("irt_fit returns exactly what the entry point returns", {
  x <- x_lsat
  g <- x_graded
  w <- rep(c(1, 2, 4), length.out = nrow(x))
  cases <- list(
    list(fit = fits$twopl, core = direct_fit(x)),
    list(fit = fits$onepl, core = direct_fit(x, model = 1L)),
    list(fit = fits$threepl, core = direct_fit(x, model = 3L)),
    # The core gets the weights scaled to a mean of 1 (see ?irt_fit, Weights).
    list(fit = classic_fit(x, weights = w),
         core = direct_fit(x, row_weights = 1 / Quenmire:::check_case_weights(w, nrow(x), integer(0))$core)),
    list(fit = fits$anchored, core = direct_fit(x, dims = 2L, grid = grid_2d21, fixed = c(2L, 4L))),
    list(fit = classic_fit(x, start = fits$twopl), core = direct_fit(x, start = fits$twopl$core$zetas)),
    list(fit = fits$graded, core = direct_fit(g, dichotomous = FALSE)),
    list(fit = classic_fit(g, "1PL", start = fits$graded_1pl),
         core = direct_fit(g, model = 1L, dichotomous = FALSE, start = fits$graded_1pl$core$zetas)),
    list(fit = classic_fit(x, "3PL", dims = 2, grid = grid_2d21, prior = TRUE),
         core = .Call("Quenmire_itemfitcpp_bayesian", unname(x), 2L, 3L, 1e-4,
                      grid_2d21$nodes, grid_2d21$weights, integer(0), TRUE,
                      integer(0), matrix(0, 0, 0), TRUE, FALSE))
  )
  for (case in cases) {
    fit <- case$fit
    # The log-likelihood is a sum over threads, whose last bits vary from run
    # to run; everything else is the same to the bit.
    expect_identical(names(fit$core), names(case$core), info = deparse(fit$call))
    expect_equal(fit$core, case$core, tolerance = 1e-13, info = deparse(fit$call))
    expect_equal(unname(coef(fit)), fit$core$zetas, info = deparse(fit$call))
    expect_equal(rownames(coef(fit)), colnames(fit$data))
  }
})

test_that("case weights count a row that many times", {
  set.seed(5)
  x <- x_lsat[sample(nrow(x_lsat), 400), ]
  # The same starting values for both: the core builds its own from the
  # unweighted rows. The core sees weights of mean 1 on 400 rows against 500
  # rows of weight 1, so the two EM runs take different paths to the same
  # maximum: they agree to the EM tolerance.
  weighted <- classic_fit(x, weights = rep(c(2, 1), c(100, 300)), start = fits$twopl, tol = 1e-6)
  stacked <- classic_fit(rbind(x[1:100, ], x), start = fits$twopl, tol = 1e-6)
  expect_equal(coef(weighted), coef(stacked), tolerance = 1e-4)
  expect_equal(logLik(weighted)[1], logLik(stacked)[1], tolerance = 1e-8)
  expect_equal(nobs(weighted), nobs(stacked))
})

test_that("missing responses are refused or their rows left out, never read as 0", {
  x <- Quenmire::lsat7
  holes <- x
  holes[c(5, 700), 2] <- NA
  fit <- classic_fit(holes, na_action = "omit")
  expect_equal(fit$core, classic_fit(x[-c(5, 700), ])$core, tolerance = 1e-13)
  expect_equal(fit$omitted, c(5L, 700L))
  expect_equal(nobs(fit), 998L)
  scores <- irt_scores(fit)
  expect_equal(nrow(scores), 1000L)
  expect_equal(which(is.na(scores$theta)), c(5L, 700L))
  # The new data keep their row names (those of the rows kept).
  kept <- irt_scores(fit, data = x[-c(5, 700), ])
  expect_equal(kept$theta, scores$theta[-c(5, 700)])
  expect_identical(rownames(kept), rownames(scores)[-c(5, 700)])
  expect_error(irt_scores(fits$twopl, data = holes[1:10, ]), "missing responses in 1 row\\(s\\) \\(row 5\\)")
})

test_that("logLik carries the core's parameter count, so AIC and BIC agree with it", {
  for (fit in fits) {
    info <- deparse(fit$call)
    expect_equal(AIC(fit), fit$core$aic, info = info)
    expect_equal(BIC(fit), fit$core$bic, info = info)
    expect_equal(nobs(fit), nrow(fit$data), info = info)
    # The count is that of the parameters of the items not held fixed.
    estimated <- setdiff(seq_len(ncol(fit$data)), fit$fixed_items)
    per_item <- rowSums(!is.na(coef(fit))) - (fit$model == "1PL") * fit$dims -
      (fit$type == "dichotomous") * (fit$model != "3PL")
    expect_equal(attr(logLik(fit), "df"), sum(per_item[estimated]), info = info)
  }
  bayes <- classic_fit(x_lsat, "2PL", prior = TRUE)
  expect_equal(attr(logLik(bayes), "df"), 10)
  expect_equal(AIC(bayes), -2 * bayes$core$Loglik + 20)
  expect_false(any(c("aic", "bic") %in% names(bayes$core)))
})

test_that("graded data coded from 0 and from 1 give the same fit and scores", {
  from0 <- fits$graded
  from1 <- classic_fit(x_graded + 1L)
  expect_equal(from0$core, from1$core, tolerance = 1e-13)
  expect_equal(from0$fixed_items, 2L)  # the item with the most categories
  expect_true(summary(from0)$items$fixed[2])
  scores0 <- irt_scores(from0, per = "pattern")
  scores1 <- irt_scores(from1, per = "pattern")
  expect_equal(scores0[, c("freq", "theta")], scores1[, c("freq", "theta")])
  expect_equal(scores0[, 1:4] + 1, scores1[, 1:4])
})

test_that("scores per pattern are the core's, and per examinee they follow the rows", {
  for (fit in fits[c("threepl", "graded")]) {
    for (method in c("EAP", "MAP")) {
      info <- paste(fit$type, method)
      eap <- direct_scores(fit, fit$data)
      core <- direct_scores(fit, fit$data, method,
                            initial = if (fit$type == "dichotomous") eap$latent_traits else matrix(0, 0, 0))
      per_pattern <- irt_scores(fit, method = method, per = "pattern")
      expect_equal(unname(per_pattern[, "theta"]), core$latent_traits[, 1], info = info)
      expect_equal(unname(as.matrix(per_pattern[, 1:ncol(fit$data)])), core$patterns - fit$code_shift, info = info)
      expect_equal(per_pattern[, "freq"], as.double(core$freqs), info = info)
      per_examinee <- irt_scores(fit, method = method)
      key <- function(m) apply(m, 1, paste, collapse = " ")
      row_pattern <- match(key(fit$data), key(per_pattern[, 1:ncol(fit$data)]))
      expect_equal(per_examinee[, "theta"], unname(per_pattern[row_pattern, "theta"]), info = info)
      # New data: a few rows, whose items do not all vary and (graded) do not
      # reach every category, are scored as in the whole sample.
      rows <- c(3, 200, 201)
      expect_equal(irt_scores(fit, data = fit$data[rows, ], method = method),
                   `row.names<-`(per_examinee[rows, , drop = FALSE], NULL), info = info)
      one <- irt_scores(fit, data = fit$data[rows[1], , drop = FALSE], method = method, per = "pattern")
      expect_equal(unname(one[, "freq"]), 1)
      expect_equal(one[, "theta"], per_examinee[rows[1], "theta"], info = info)
    }
  }
})

test_that("new data must use the items and codes of the fit", {
  fit <- fits$graded
  cases <- list(
    list(data = graded_data()[, 1:3], message = "data has 3 columns, but the fit has 4 items"),
    list(data = `colnames<-`(graded_data(), c("q1", "q2", "q3", "x")), message = "not the items of the fit"),
    list(data = rbind(c(0, 4, 0, 0)), message = "item 'q2' has code 4 in row 1, but its codes in the fit run from 0 to 3")
  )
  for (case in cases) expect_error(irt_scores(fit, data = case$data), case$message, info = case$message)
  expect_error(irt_scores(fits$twopl, data = rbind(c(0, 2, 0, 0, 1))),
               "item 'item2' has code 2 in row 1, but the fit's items are dichotomous")
  # Columns given by name are matched to the items.
  swapped <- graded_data()[1:5, c(2, 1, 3, 4)]
  expect_equal(irt_scores(fit, data = swapped), irt_scores(fit)[1:5, , drop = FALSE])
})

test_that("scores of a model with anchors other than the defaults are its posterior means", {
  for (fit in fits[c("twodim", "anchored")]) {
    scores <- irt_scores(fit, per = "pattern")
    patterns <- as.matrix(scores[, 1:5])
    lj <- dich_log_joint(patterns, fit$core$zetas, fit$grid)
    post <- exp(lj - apply(lj, 1, log_sum_exp))
    mean <- post %*% fit$grid$nodes
    expect_equal(unname(as.matrix(scores[, c("theta1", "theta2")])), mean,
                 tolerance = 1e-10, info = deparse(fit$call))
    # Their posterior SDs, from the same posterior.
    sd <- sqrt(post %*% fit$grid$nodes^2 - mean^2)
    expect_equal(unname(as.matrix(scores[, c("se_theta1", "se_theta2")])), sd,
                 tolerance = 1e-8, info = deparse(fit$call))
  }
})

test_that("plot draws to a file device and its information is the Fisher information", {
  theta <- seq(-3, 3, by = 0.01)
  for (fit in fits[c("threepl", "graded", "anchored")]) {
    file <- tempfile(fileext = ".pdf")
    pdf(file)
    curves <- plot(fit, theta = theta, dim = fit$dims)
    dev.off()
    expect_gt(file.size(file), 1000)
    inner <- 2:(length(theta) - 1)
    for (i in seq_along(curves$probabilities)) {
      p <- curves$probabilities[[i]]
      expect_equal(rowSums(p), rep(1, length(theta)))
      slope <- (p[inner + 1, , drop = FALSE] - p[inner - 1, , drop = FALSE]) / 0.02
      fisher <- rowSums(slope^2 / p[inner, , drop = FALSE])
      expect_equal(curves$information[inner, i], fisher, tolerance = 1e-3,
                   info = paste(deparse(fit$call), i))
    }
  }
  expect_error(plot(fits$twopl, items = "nope"), "items names unknown item\\(s\\): nope")
  expect_error(plot(fits$twopl, dim = 2), "dim must be a dimension of the fit")
})

test_that("the response checks agree for integer, logical and double codes", {
  # Integer and logical matrices take missing values, empty columns and the
  # codes' range from one pass of column ranges; doubles from R's own.
  base <- matrix(c(0L, 1L, 1L, 0L, 1L, 0L, 1L, 1L, 0L, 0L, 1L, 0L), 4, 3)
  with_na <- base
  with_na[cbind(c(1, 3, 4), c(2, 2, 3))] <- NA
  empty <- base
  empty[, 2] <- NA
  modes <- c("integer", "logical", "double")
  as_mode <- function(x, mode) {
    storage.mode(x) <- mode
    x
  }
  for (na_action in c("missing", "omit")) for (x in list(base, with_na)) {
    expected <- Quenmire:::prepare_responses(x, na_action)
    for (mode in modes[-1]) {
      got <- Quenmire:::prepare_responses(as_mode(x, mode), na_action)
      expect_identical(got$x, expected$x, info = paste(mode, na_action))
      expect_identical(got$omitted, expected$omitted, info = paste(mode, na_action))
      expect_equal(got$span, expected$span, info = paste(mode, na_action))
    }
    expect_equal(expected$span, range(expected$x, na.rm = TRUE))
  }
  for (mode in modes) {
    expect_error(Quenmire:::prepare_responses(as_mode(empty, mode), "missing"),
                 "item 'item2' of data has no responses (every value is missing)", fixed = TRUE)
    expect_error(Quenmire:::prepare_responses(as_mode(with_na, mode), "fail"),
                 "data has missing responses in 3 row(s) (row 1, 3, 4)", fixed = TRUE)
  }
  wide <- base
  wide[3, 2] <- 200L
  for (mode in c("integer", "double"))
    expect_error(Quenmire:::prepare_responses(as_mode(wide, mode), "missing"),
                 "item 'item2' has code 200 in row 3; codes must lie in 0 ... 127", fixed = TRUE)
})
