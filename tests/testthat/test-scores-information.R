# Standard errors of latent trait estimates, plausible values, item and test
# information and reliability, against plain-R computations written from
# the model formulas (logistic, 3PL and graded category probabilities).

# Category probabilities of every item at one point theta (a vector of d),
# from the coef() layout of a fit.
formula_probabilities <- function(fit, theta) {
  z <- coef(fit)
  d <- fit$dims
  lapply(seq_len(nrow(z)), function(i) {
    eta <- sum(z[i, seq_len(d)] * theta)
    if (fit$type == "dichotomous") {
      g <- z[i, d + 2]
      p <- g + (1 - g) * plogis(eta + z[i, d + 1])
      return(c(1 - p, p))
    }
    intercepts <- z[i, -seq_len(d)]
    above <- c(1, plogis(eta + intercepts[!is.na(intercepts)]), 0)
    -diff(above)
  })
}

# Log-likelihood of one response row (categories 0 ... K - 1, NA left out).
formula_loglik <- function(fit, x, theta) {
  p <- formula_probabilities(fit, theta)
  sum(vapply(which(!is.na(x)), function(i) log(p[[i]][x[i] + 1]), numeric(1)))
}

# Central-difference gradient and Hessian of f at theta.
numeric_gradient <- function(f, theta, h = 1e-5)
  vapply(seq_along(theta), function(r) {
    e <- replace(numeric(length(theta)), r, h)
    (f(theta + e) - f(theta - e)) / (2 * h)
  }, numeric(1))

# Second differences at steps h and h / 2, combined by one Richardson step.
numeric_hessian <- function(f, theta, h = 2e-3) {
  d <- length(theta)
  at <- function(h) {
    H <- matrix(0, d, d)
    for (r in seq_len(d)) for (s in seq_len(d)) {
      er <- replace(numeric(d), r, h)
      es <- replace(numeric(d), s, h)
      H[r, s] <- (f(theta + er + es) - f(theta + er - es) - f(theta - er + es) + f(theta - er - es)) / (4 * h^2)
    }
    H
  }
  (4 * at(h / 2) - at(h)) / 3
}

# Response categories of a fit's data (0 ... K - 1).
fit_categories <- function(fit) if (fit$type == "dichotomous") fit$data else fit$data + fit$code_shift - 1L

simulate_graded <- function(n, items, categories, seed) {
  set.seed(seed)
  theta <- rnorm(n)
  a <- runif(items, 0.8, 2)
  sapply(seq_len(items), function(i) {
    cuts <- sort(rnorm(categories - 1), decreasing = TRUE)
    above <- plogis(outer(a[i] * theta, cuts, "+"))
    rowSums(matrix(runif(n), n, categories - 1) < above)
  })
}

with_missing <- function(x, share, seed) {
  set.seed(seed)
  x[sample(length(x), round(share * length(x)))] <- NA
  x
}

# Small fits of every family, shared by the tests below.
score_fits <- local({
  x7 <- lsat7()
  set.seed(3)
  slopes <- cbind(c(1.5, 1.2, 1, 0.8, 0.5, 0.3, 0.4, 0.6), c(0, 0.4, 0.3, 0.5, 1, 1.3, 1.1, 1.4))
  eta <- matrix(rnorm(1600), 800) %*% t(slopes) + matrix(seq(-1, 1, length.out = 8), 800, 8, byrow = TRUE)
  two <- (matrix(runif(6400), 800) < plogis(eta)) * 1L
  list(
    "2PL" = irt_fit(x7, "2PL"),
    "3PL" = irt_fit(x7, "3PL", se = FALSE),
    "graded 2PL with missing responses" =
      irt_fit(with_missing(simulate_graded(500, 5, 4, seed = 5), 0.05, 6), "2PL", type = "graded"),
    "two-dimensional 2PL" = irt_fit(two, "2PL", dims = 2, grid = quadrature_grid(2, points = 21)),
    "classic 2PL (anchors)" = irt_fit(x7, "2PL", identification = "anchors"),
    # Guessing near 0 for most items: little information far below them.
    "classic 3PL (anchors)" = irt_fit(x7, "3PL", identification = "anchors")
  )
})

# The estimates and their standard errors in a data frame of scores, as
# matrices: columns theta and se_theta, or theta1, se_theta1, ... per dimension.
trait_columns <- function(scores, dims) {
  names <- if (dims == 1L) "theta" else paste0("theta", seq_len(dims))
  list(estimate = as.matrix(scores[names]), se = as.matrix(scores[paste0("se_", names)]))
}

test_that("EAP posterior SDs and means equal the plain-R posterior over the grid", {
  for (name in c(names(score_fits)[1:4], "classic 2PL (anchors)")) {
    fit <- score_fits[[name]]
    x <- fit_categories(fit)
    rows <- which(!duplicated(x))[1:12]
    scores <- irt_scores(fit)
    traits <- if (fit$dims == 1L) "theta" else c("theta1", "theta2")
    expect_named(scores, c(traits, paste0("se_", traits)))
    per_pattern <- irt_scores(fit, per = "pattern")
    expect_named(per_pattern, c(colnames(fit$data), "freq", traits, paste0("se_", traits)))
    s <- trait_columns(scores, fit$dims)
    p <- trait_columns(per_pattern, fit$dims)
    # The matrix form: the estimates, with the posterior SDs as attribute.
    m <- irt_scores(fit, format = "matrix")
    expect_equal(unname(cbind(m, attr(m, "sd"))), unname(cbind(s$estimate, s$se)), label = name)
    pattern_key <- do.call(paste, as.data.frame(per_pattern[colnames(fit$data)]))
    nodes <- fit$grid$nodes
    for (n in rows) {
      log_post <- apply(nodes, 1, function(t) formula_loglik(fit, x[n, ], t)) + log(fit$grid$weights)
      post <- exp(log_post - max(log_post))
      post <- post / sum(post)
      mean <- colSums(post * nodes)
      sd <- sqrt(colSums(post * sweep(nodes, 2, mean)^2))
      expect_equal(unname(s$estimate[n, ]), mean, tolerance = 1e-10, label = paste(name, "EAP, row", n))
      expect_equal(unname(s$se[n, ]), sd, tolerance = 1e-10, label = paste(name, "SD, row", n))
      # The same posterior in the row of the examinee's pattern.
      at <- match(paste(fit$data[n, ], collapse = " "), pattern_key)
      expect_equal(unname(c(p$estimate[at, ], p$se[at, ])), c(mean, sd), tolerance = 1e-10,
                   label = paste(name, "pattern of row", n))
    }
  }
})

test_that("MAP and ML standard errors are the curvature of the log posterior and likelihood", {
  for (name in names(score_fits)) {
    fit <- score_fits[[name]]
    x <- fit_categories(fit)
    d <- fit$dims
    rows <- which(!duplicated(x))
    map <- trait_columns(irt_scores(fit, method = "MAP"), d)
    ml <- trait_columns(suppressMessages(irt_scores(fit, method = "ML")), d)
    for (n in rows[1:8]) {
      posterior <- function(t) formula_loglik(fit, x[n, ], t) - sum(t^2) / 2
      H <- numeric_hessian(posterior, unname(map$estimate[n, ]))
      expect_equal(unname(map$se[n, ]), sqrt(diag(solve(-H))), tolerance = 1e-6,
                   label = paste(name, "MAP SE, row", n))
    }
    finite <- rows[apply(is.finite(ml$estimate[rows, , drop = FALSE]), 1, all)][1:8]
    for (n in finite) {
      loglik <- function(t) formula_loglik(fit, x[n, ], t)
      theta <- unname(ml$estimate[n, ])
      # The estimate is the maximum: the gradient vanishes there.
      expect_lt(max(abs(numeric_gradient(loglik, theta))), 1e-6, label = paste(name, "ML score, row", n))
      H <- numeric_hessian(loglik, theta)
      expect_equal(unname(ml$se[n, ]), sqrt(diag(solve(-H))), tolerance = 1e-6,
                   label = paste(name, "ML SE, row", n))
    }
  }
})

test_that("ML estimates of all-extreme patterns are -Inf or Inf with a note; rows without responses NA", {
  fit <- score_fits[["2PL"]]
  data <- rbind(c(0, 0, 0, 0, 0), c(1, 1, 1, 1, 1), c(1, NA, 1, NA, 1), c(NA, NA, 0, NA, NA),
                c(NA, NA, NA, NA, NA), c(1, 0, 1, 0, 1))
  expect_message(
    expect_message(ml <- irt_scores(fit, data = data, method = "ML"), "no observed response \\(row 5\\); their ML estimates are NA"),
    "4 row\\(s\\) have every response in the lowest or every response in the highest category \\(row 1, 2, 3, 4\\)")
  expect_identical(ml$theta[1:5], c(-Inf, Inf, Inf, -Inf, NA))
  expect_true(all(is.na(ml$se_theta[1:5])))
  expect_true(is.finite(ml$theta[6]) && is.finite(ml$se_theta[6]))
  expect_identical(ml$status, c("lowest", "highest", "highest", "lowest", "no response", "finite"))
  # Warm's correction keeps the extremes finite, and their WLE outside
  # the range of the other estimates.
  wle <- suppressMessages(irt_scores(fit, data = data, method = "WLE"))
  expect_true(all(is.finite(wle$theta[1:4])))
  expect_true(is.na(wle$theta[5]))
  expect_identical(wle$status, c(rep("finite", 4), "no response", "finite"))
  inner <- suppressMessages(irt_scores(fit, method = "WLE", per = "pattern"))$theta
  expect_lt(wle$theta[1], min(inner[-1]))
  expect_gt(wle$theta[2], max(inner[-length(inner)]))
  # A 3PL likelihood that is largest at -Inf without being all-incorrect.
  expect_message(ml3 <- irt_scores(score_fits[["3PL"]], data = rbind(c(0, 1, 0, 0, 0), c(1, 1, 0, 1, 0)), method = "ML"),
                 "1 row\\(s\\) have no finite ML estimate \\(row 1\\)")
  expect_true(is.na(ml3$theta[1]) && is.finite(ml3$theta[2]))
  expect_identical(ml3$status, c("unidentified", "finite"))
})

# Warm's equation in one dimension, U(theta) + J / (2 I) = 0, from the
# formulas' probabilities and their first and second derivatives.
warm_equation <- function(fit, x) function(theta) {
  p0 <- formula_probabilities(fit, theta)
  h <- 1e-4
  up <- formula_probabilities(fit, theta + h)
  down <- formula_probabilities(fit, theta - h)
  score <- info <- j <- 0
  for (i in which(!is.na(x))) {
    p <- p0[[i]]
    dp <- (up[[i]] - down[[i]]) / (2 * h)
    d2p <- (up[[i]] - 2 * p + down[[i]]) / h^2
    k <- x[i] + 1
    score <- score + dp[k] / p[k]
    info <- info + sum(dp^2 / p)
    j <- j + sum(dp * d2p / p)
  }
  score + j / (2 * info)
}

test_that("WLE is the root of Warm's equation, with SE 1 / sqrt of the test information there", {
  for (name in c("2PL", "3PL", "graded 2PL with missing responses", "classic 2PL (anchors)",
                 "classic 3PL (anchors)")) {
    fit <- score_fits[[name]]
    x <- fit_categories(fit)
    table <- suppressMessages(irt_scores(fit, method = "WLE"))
    rows <- which(!duplicated(x))[1:10]
    for (n in rows) {
      root <- uniroot(warm_equation(fit, x[n, ]), c(-8, 8), tol = 1e-12)$root
      expect_equal(table$theta[n], root, tolerance = 1e-6, label = paste(name, "WLE, row", n))
      info <- test_information(fit, table$theta[n], items = which(!is.na(x[n, ])))
      expect_equal(table$se_theta[n], 1 / sqrt(as.numeric(info)), tolerance = 1e-7,
                   label = paste(name, "WLE SE, row", n))
    }
  }
})

test_that("two-dimensional WLE solves the score plus Warm's correction", {
  fit <- score_fits[["two-dimensional 2PL"]]
  x <- fit_categories(fit)
  wle <- trait_columns(suppressMessages(irt_scores(fit, method = "WLE")), 2L)$estimate
  # The first five distinct rows with a finite estimate: the search leaves
  # some rows of this fit without one (NA), and which ones moves with the
  # last digits of the estimates.
  for (n in which(!duplicated(x) & is.finite(wle[, 1]))[1:5]) {
    theta <- unname(wle[n, ])
    probabilities <- function(t) unlist(formula_probabilities(fit, t))
    p <- probabilities(theta)
    grad <- sapply(1:2, function(r) {
      e <- replace(numeric(2), r, 1e-5)
      (probabilities(theta + e) - probabilities(theta - e)) / 2e-5
    })
    info <- crossprod(grad / sqrt(p))
    hessians <- lapply(seq_along(p), function(k) numeric_hessian(function(t) probabilities(t)[k], theta))
    x_rows <- c(rbind(1 - x[n, ], x[n, ]))
    score <- colSums(grad * x_rows / p)
    correction <- 0.5 * colSums(grad / p * vapply(hessians, function(H) sum(diag(solve(info, H))), numeric(1)))
    expect_lt(max(abs(score + correction)), 1e-6, label = paste("row", n))
  }
})

test_that("item information is minus the expected second derivative of the item log-likelihood", {
  theta <- c(-2.5, -0.7, 0, 1.1, 3)
  for (name in names(score_fits)[1:4]) {
    fit <- score_fits[[name]]
    d <- fit$dims
    points <- if (d == 1) matrix(theta) else cbind(theta, rev(theta) / 2)
    info <- item_information(fit, if (d == 1) theta else points)
    for (i in seq_len(ncol(fit$data))) for (p in seq_len(nrow(points))) {
      t0 <- points[p, ]
      probs <- formula_probabilities(fit, t0)[[i]]
      expected <- -Reduce(`+`, lapply(seq_along(probs), function(k)
        probs[k] * numeric_hessian(function(t) log(formula_probabilities(fit, t)[[i]][k]), t0)))
      got <- if (d == 1) info[p, i] else info[p, i, , ]
      expect_equal(unname(got), unname(drop(expected)), tolerance = 1e-6,
                   label = sprintf("%s, item %d, point %d", name, i, p))
    }
  }
})

test_that("test information sums the items, along a direction too, and its SE is 1 / sqrt(I)", {
  fit <- score_fits[["two-dimensional 2PL"]]
  points <- rbind(c(0, 0), c(1, -1), c(-2, 0.5))
  items <- item_information(fit, points)
  total <- test_information(fit, points, items = 2:6)
  expect_equal(c(total), c(apply(items[, 2:6, , , drop = FALSE], c(1, 3, 4), sum)))
  expect_equal(unname(attr(total, "se")), unname(t(apply(total, 1, function(m) sqrt(diag(solve(m)))))))
  u <- c(3, 4) / 5
  along <- test_information(fit, points, direction = c(3, 4))
  full <- test_information(fit, points)
  expect_equal(as.numeric(along), apply(full, 1, function(m) drop(u %*% m %*% u)))
  expect_equal(attr(along, "se"), 1 / sqrt(as.numeric(along)))
  expect_equal(unname(item_information(fit, points, direction = c(0, 2))), unname(items[, , 2, 2]))
  # The plot draws the same numbers.
  pdf(NULL)
  drawn <- plot(score_fits[["3PL"]], which = "information", theta = c(-1, 0, 2))
  dev.off()
  expect_equal(drawn$test_information, as.numeric(test_information(score_fits[["3PL"]], c(-1, 0, 2))))
})

test_that("plausible values are draws from each examinee's posterior", {
  fit <- score_fits[["3PL"]]
  for (pattern in list(c(1, 0, 1, 1, 0), c(0, 0, 0, 0, 0))) {
    data <- matrix(pattern, 3000, 5, byrow = TRUE)
    set.seed(11)
    pv <- irt_scores(fit, data = data, method = "PV", draws = 4)
    expect_named(pv, paste0("pv", 1:4, "_theta"))
    values <- unlist(pv)
    eap <- irt_scores(fit, data = data[1, , drop = FALSE])
    # 12000 nearly independent draws: the mean within 4 of its standard
    # errors, the SD within 3 %.
    expect_lt(abs(mean(values) - eap$theta), 4 * eap$se_theta / sqrt(length(values)))
    expect_equal(sd(values), eap$se_theta, tolerance = 0.03)
    # Rows with the same responses get their own draws.
    expect_gt(length(unique(pv$pv1_theta)), 2500)
  }
  set.seed(5)
  first <- irt_scores(fit, method = "PV", draws = 2)
  set.seed(5)
  expect_identical(irt_scores(fit, method = "PV", draws = 2), first)
  two <- score_fits[["two-dimensional 2PL"]]
  pv2 <- irt_scores(two, data = two$data[rep(1, 4000), ], method = "PV", draws = 2)
  expect_named(pv2, c("pv1_theta1", "pv1_theta2", "pv2_theta1", "pv2_theta2"))
  # The matrix form holds the same draws, one matrix per draw.
  set.seed(5)
  matrices <- irt_scores(two, data = two$data[rep(1, 10), ], method = "PV", draws = 2, format = "matrix")
  set.seed(5)
  frame <- irt_scores(two, data = two$data[rep(1, 10), ], method = "PV", draws = 2)
  expect_equal(unname(as.matrix(frame)), unname(do.call(cbind, matrices)))
  eap2 <- trait_columns(irt_scores(two, data = two$data[1, , drop = FALSE]), 2L)
  draws <- as.matrix(pv2[c("pv1_theta1", "pv1_theta2")])
  expect_lt(max(abs(colMeans(draws) - eap2$estimate[1, ])), 0.05)
  expect_equal(unname(apply(draws, 2, sd)), unname(eap2$se[1, ]), tolerance = 0.05)
})

test_that("marginal and empirical reliability follow their definitions, and summary shows them", {
  for (name in c("2PL", "graded 2PL with missing responses", "two-dimensional 2PL")) {
    fit <- score_fits[[name]]
    nodes <- fit$grid$nodes
    w <- fit$grid$weights / sum(fit$grid$weights)
    error <- t(apply(nodes, 1, function(t) {
      probs <- formula_probabilities(fit, t)
      grads <- lapply(seq_along(probs), function(i) sapply(seq_len(fit$dims), function(r) {
        e <- replace(numeric(fit$dims), r, 1e-5)
        (formula_probabilities(fit, t + e)[[i]] - formula_probabilities(fit, t - e)[[i]]) / 2e-5
      }))
      info <- Reduce(`+`, Map(function(g, p) crossprod(matrix(g, length(p)) / sqrt(p)), grads, probs))
      diag(solve(info))
    }))
    if (fit$dims == 1) error <- t(error)
    marginal <- colSums(w / (1 + error))
    columns <- trait_columns(irt_scores(fit), fit$dims)
    scores <- columns$estimate
    sd <- columns$se
    v <- apply(scores, 2, function(s) mean((s - mean(s))^2))
    empirical <- v / (v + colMeans(sd^2))
    r <- irt_reliability(fit)
    expect_equal(unname(r["marginal", ]), unname(marginal), tolerance = 1e-6, label = name)
    expect_equal(unname(r["empirical", ]), unname(empirical), tolerance = 1e-10, label = name)
  }
  printed <- capture.output(print(summary(score_fits[["2PL"]])))
  expect_true(any(grepl("^Reliability", printed)))
  expect_true(any(grepl("^marginal +0\\.4", printed)))
})

test_that("bad arguments of the scores and the information are refused by name", {
  fit <- score_fits[["2PL"]]
  two <- score_fits[["two-dimensional 2PL"]]
  cases <- list(
    list(function() irt_scores(fit, method = "PV", draws = 0), "draws must be a whole number of at least 1"),
    list(function() irt_scores(fit, method = "PV", draws = 2.5), "draws must be a whole number"),
    list(function() irt_scores(fit, method = "EAP", draws = 3), "draws goes with method = \"PV\""),
    list(function() irt_scores(fit, method = "PV", per = "pattern"), "use per = \"examinee\" with method = \"PV\""),
    list(function() irt_scores(fit, method = "BLUP"), "method must be one of \"EAP\", \"MAP\", \"ML\", \"WLE\", \"PV\""),
    list(function() irt_scores(fit, format = "list"), "format must be one of \"data.frame\", \"matrix\""),
    list(function() item_information(fit, "a"), "theta must be finite numbers"),
    list(function() item_information(fit, c(0, NA)), "theta must be finite numbers"),
    list(function() item_information(fit, matrix(0, 2, 2)), "theta must be a matrix with 1 column\\(s\\)"),
    list(function() test_information(two, c(0, 1, 2)), "theta must be a matrix with 2 columns"),
    list(function() test_information(two, matrix(0, 3, 3)), "theta must be a matrix with 2 column\\(s\\)"),
    list(function() test_information(two, c(0, 0), direction = c(0, 0)), "direction must be 2 finite number\\(s\\)"),
    list(function() item_information(two, c(0, 0), direction = 1), "direction must be 2 finite number\\(s\\)"),
    list(function() item_information(fit, 0, items = "nope"), "items names unknown item\\(s\\): nope"),
    list(function() test_information(list(), 0), "fit must be the result of irt_fit\\(\\)"),
    list(function() irt_reliability(1), "fit must be the result of irt_fit\\(\\)"))
  for (case in cases) expect_error(case[[1]](), case[[2]])
})

# The item families beyond the classic models: ML, WLE and information
# through the same generic path, checked against the model's own category
# probabilities in R (item_probabilities()), which the core does not use.
test_that("ML, WLE and information of every item family satisfy their defining equations", {
  polytomous <- simulate_graded(400, 5, 4, seed = 9)
  fits <- list(
    gpcm = irt_fit(polytomous, model = "gpcm"),
    pcm = irt_fit(polytomous, model = "pcm"),
    rsm = irt_fit(polytomous, model = "rsm"),
    nominal = suppressWarnings(irt_fit(polytomous, model = "nominal", max_iterations = 200)),
    # From the 2PL's estimates the steepest item stays within reach of the
    # numerical second derivatives below.
    "4PL" = suppressWarnings(irt_fit(lsat7(), model = "4PL", max_iterations = 200,
                                     start = irt_fit(lsat7(), se = FALSE))))
  for (name in names(fits)) {
    fit <- fits[[name]]
    x <- fit_categories(fit)
    probabilities <- function(t) lapply(Quenmire:::item_probabilities(fit, matrix(t, 1)), drop)
    loglik <- function(t, row) {
      p <- probabilities(t)
      sum(vapply(seq_along(row), function(i) log(p[[i]][row[i] + 1]), numeric(1)))
    }
    ml <- suppressMessages(irt_scores(fit, method = "ML"))
    wle <- suppressMessages(irt_scores(fit, method = "WLE"))
    rows <- which(!duplicated(x) & is.finite(ml$theta))[1:6]
    for (n in rows) {
      f <- function(t) loglik(t, x[n, ])
      expect_lt(abs(numeric_gradient(f, ml$theta[n])), 1e-6, label = paste(name, "ML score, row", n))
      expect_equal(ml$se_theta[n], sqrt(1 / -numeric_hessian(f, ml$theta[n])[1, 1]),
                   tolerance = 1e-5, label = paste(name, "ML SE, row", n))
      # Warm's equation from the probabilities and their differences.
      t0 <- wle$theta[n]
      h <- 1e-4
      p <- probabilities(t0)
      up <- probabilities(t0 + h)
      down <- probabilities(t0 - h)
      score <- sum(vapply(seq_along(p), function(i) {
        k <- x[n, i] + 1
        (up[[i]][k] - down[[i]][k]) / (2 * h) / p[[i]][k]
      }, numeric(1)))
      info <- sum(vapply(seq_along(p), function(i) sum(((up[[i]] - down[[i]]) / (2 * h))^2 / p[[i]]), numeric(1)))
      j <- sum(vapply(seq_along(p), function(i)
        sum((up[[i]] - down[[i]]) / (2 * h) * (up[[i]] - 2 * p[[i]] + down[[i]]) / h^2 / p[[i]]), numeric(1)))
      expect_lt(abs(score + j / (2 * info)), 1e-5, label = paste(name, "Warm's equation, row", n))
      expect_equal(wle$se_theta[n], 1 / sqrt(info), tolerance = 1e-5,
                   label = paste(name, "WLE SE, row", n))
    }
    # Information: minus the expected second derivative of each item's log P.
    theta <- c(-2, 0.3, 1.7)
    items <- item_information(fit, theta)
    for (p in seq_along(theta)) for (i in seq_len(ncol(items))) {
      probs <- probabilities(theta[p])[[i]]
      expected <- -sum(vapply(seq_along(probs), function(k)
        probs[k] * numeric_hessian(function(t) log(probabilities(t)[[i]][k]), theta[p])[1, 1], numeric(1)))
      expect_lt(abs(items[p, i] - expected), 1e-6 * expected + 1e-10,
                label = sprintf("%s item %d, point %d", name, i, p))
    }
  }
})
