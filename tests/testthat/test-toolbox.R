# Summed-score tables, local dependence and linking, against plain-R
# computations from the model's definitions.

test_that("the summed-score table is the marginal probability of the patterns of each score", {
  fit <- irt_fit(Quenmire::lsat7, "2PL", se = FALSE)
  table <- summed_scores(fit)
  nodes <- fit$grid$nodes[, 1]
  w <- fit$grid$weights / sum(fit$grid$weights)
  p <- coef(fit)
  patterns <- as.matrix(expand.grid(rep(list(0:1), 5)))
  correct <- sapply(1:5, function(i) plogis(p[i, "a1"] * nodes + p[i, "d"]))
  # Each pattern's likelihood at every node, then its marginal probability.
  likelihood <- apply(patterns, 1, function(y) apply(t(correct)^y * (1 - t(correct))^(1 - y), 2, prod))
  marginal <- colSums(likelihood * w)
  score <- rowSums(patterns)
  expect_equal(table$probability, as.vector(tapply(marginal, score, sum)), tolerance = 1e-12)
  posterior_mean <- sapply(0:5, function(s) {
    joint <- rowSums(likelihood[, score == s, drop = FALSE]) * w
    sum(joint * nodes) / sum(joint)
  })
  expect_equal(table$eap, posterior_mean, tolerance = 1e-10)
  observed <- tabulate(rowSums(as.matrix(Quenmire::lsat7)) + 1L, 6)
  expect_equal(table$observed, observed)
  expect_equal(sum(table$expected), nrow(Quenmire::lsat7))

  # The expected score curve and its inverse undo each other; the maximum
  # score has no finite trait.
  theta <- c(-2, -0.3, 1.4)
  expect_equal(expected_score_inverse(fit, expected_score(fit, theta)), theta, tolerance = 1e-6)
  expect_warning(expect_true(is.na(expected_score_inverse(fit, 5))), "their trait is NA")
  expect_error(summed_scores(irt_fit(Quenmire::lsat7, dims = 2, se = FALSE)), "one dimension")
})

test_that("Q3 flags the item pair that shares a testlet effect", {
  set.seed(12)
  n <- 3000
  theta <- rnorm(n)
  testlet <- rnorm(n)
  a <- runif(12, 0.9, 1.8)
  d <- rnorm(12)
  eta <- outer(theta, a) + matrix(d, n, 12, byrow = TRUE)
  eta[, 3:4] <- eta[, 3:4] + 1.8 * testlet
  x <- matrix(rbinom(n * 12, 1, plogis(eta)), n)
  colnames(x) <- paste0("i", 1:12)
  fit <- irt_fit(x, se = FALSE)
  q3 <- local_dependence(fit, "aQ3")
  expect_gt(q3["i3", "i4"], 0.2)
  others <- q3
  others["i3", "i4"] <- others["i4", "i3"] <- NA
  # 0.2 is the usual flag for the adjusted Q3; with 3,000 examinees the
  # other pairs stay well below it.
  expect_lt(max(abs(others), na.rm = TRUE), 0.15)
  expect_equal(unclass(local_dependence(fit, "Q3"))["i3", "i4"] - q3["i3", "i4"],
               mean(unclass(local_dependence(fit, "Q3"))[upper.tri(q3)]))
  ld <- unclass(local_dependence(fit, "LD"))
  expect_setequal(which(ld == max(ld, na.rm = TRUE), arr.ind = TRUE)[, "row"], c(3, 4))
})

test_that("linking recovers a known scale transformation", {
  set.seed(3)
  items <- 30
  truth <- cbind(a1 = runif(items, 0.8, 2), d = rnorm(items))
  rownames(truth) <- paste0("i", seq_len(items))
  # The second form's examinees have mean 0.5 and SD 1.2 on the first's
  # scale, so its separate fit's scale maps to the first's by A = 1.2, B = 0.5.
  first <- irt_fit(simulate_responses(truth[1:20, ], theta = matrix(rnorm(4000)), model = "2PL"))
  second <- irt_fit(simulate_responses(truth[11:30, ], theta = matrix(rnorm(4000, 0.5, 1.2)), model = "2PL"))
  for (method in c("mean/mean", "mean/sigma", "haebara", "stocking-lord")) {
    link <- irt_link(second, first, method = method)
    expect_lt(abs(link$A - 1.2), 4 * link$se[["A"]])
    expect_lt(abs(link$B - 0.5), 4 * link$se[["B"]])
    expect_true(all(link$se > 0.01 & link$se < 0.1))
  }
  # The delta-method SEs of mean/sigma against the spread of A and B over
  # draws of both fits' estimates from their sampling distributions.
  link <- irt_link(second, first, method = "mean/sigma")
  draws <- function(fit, k) {
    v <- vcov(fit)
    p <- coef(fit)
    out <- MASS::mvrnorm(k, p[cbind(sub(":.*", "", rownames(v)), sub(".*:", "", rownames(v)))], v)
    colnames(out) <- rownames(v)
    out
  }
  common <- paste0("i", 11:20)
  locations <- function(d) -d[, paste0(common, ":d")] / d[, paste0(common, ":a1")]
  from <- locations(draws(second, 4000))
  to <- locations(draws(first, 4000))
  A <- apply(to, 1, stats::sd) / apply(from, 1, stats::sd)
  B <- rowMeans(to) - A * rowMeans(from)
  expect_equal(unname(link$se), c(stats::sd(A), stats::sd(B)), tolerance = 0.05)
  expect_error(irt_link(second, first, items = c("i11", "zz")), "not in both fits: zz")
  expect_error(irt_link(second, irt_fit(Quenmire::lsat7, se = FALSE)), "at least two common items")
})

test_that("the linked parameters give the moved curves of every family", {
  set.seed(4)
  scores <- sapply(1:4, function(i) sample(0:3, 500, replace = TRUE, prob = c(0.2, 0.3, 0.3, 0.2)))
  binary <- sapply(1:4, function(i) rbinom(500, 1, 0.6))
  cases <- list(list(x = binary, model = "3PL"), list(x = scores, model = "graded"),
                list(x = scores, model = "sequential"), list(x = scores, model = "gpcm"),
                list(x = scores, model = "rsm"), list(x = scores, model = "nominal"))
  theta <- matrix(c(-2, 0, 1.5), ncol = 1)
  for (case in cases) {
    colnames(case$x) <- paste0("i", 1:4)
    fit <- suppressWarnings(irt_fit(case$x, model = case$model, se = FALSE, max_iterations = 50))
    moved <- Quenmire:::rescale_parameters(fit, 1.3, -0.4)
    linked <- Quenmire:::item_probabilities(Quenmire:::with_parameters(fit, moved), theta)
    original <- Quenmire:::item_probabilities(fit, (theta + 0.4) / 1.3)
    expect_equal(linked, original, tolerance = 1e-12, info = case$model)
  }
})

test_that("every DIF method flags a planted item, and Mantel-Haenszel is the textbook statistic", {
  set.seed(8)
  n <- 1500
  a <- runif(10, 1, 2)
  d <- rnorm(10)
  make <- function(mu, shift) {
    eta <- outer(rnorm(n, mu), a) + matrix(d, n, 10, byrow = TRUE)
    eta[, 4] <- eta[, 4] + shift
    matrix(rbinom(n * 10, 1, plogis(eta)), n)
  }
  x <- rbind(make(0, 0), make(-0.3, -1))
  colnames(x) <- paste0("i", 1:10)
  group <- factor(rep(c("ref", "foc"), each = n), levels = c("ref", "foc"))
  fit <- irt_fit(x, group = group, se = FALSE)
  for (case in list(list(method = "LR", purify = FALSE), list(method = "Wald", purify = FALSE),
                    list(method = "LR", purify = TRUE))) {
    dif <- irt_dif(fit, method = case$method, purify = case$purify)
    expect_lt(dif$p_adjusted[4], 1e-6)
    expect_equal(which.max(dif$statistic), 4L, info = case$method)
  }
  mh <- irt_dif(fit, method = "MH")
  reference <- mantelhaen.test(table(factor(x[, 4], 1:0), group, rowSums(x)), correct = TRUE)
  expect_equal(mh$statistic[4], unname(reference$statistic), tolerance = 1e-10)
  expect_equal(mh$alpha[4], unname(reference$estimate), tolerance = 1e-10)
  # The Robins-Breslow-Greenland interval of the odds ratio is the same.
  se_log <- mh$se_delta[4] / 2.35
  expect_equal(mh$alpha[4] * exp(c(-1, 1) * qnorm(0.975) * se_log), as.vector(reference$conf.int),
               tolerance = 1e-8)
  expect_equal(mh$delta, -2.35 * log(mh$alpha))
  expect_equal(mh$class[4], "C")
  purified <- irt_dif(fit, method = "MH", purify = TRUE)
  expect_false("i4" %in% attr(purified, "anchors"))
  expect_equal(purified$class[4], "C")
  expect_error(irt_dif(irt_fit(Quenmire::lsat7, se = FALSE)), "multiple-group fit")

  # The differential test function of the fit with the planted item free:
  # only that item differs, so it is the item's expected score difference
  # under the focal trait distribution.
  free <- irt_fit(x, group = group, invariance = setdiff(1:10, 4), se = FALSE)
  dtf <- irt_dtf(free)
  nodes <- free$grid$nodes[, 1]
  p <- coef(free)
  w <- dnorm(nodes, free$latent$means[2, 1], free$latent$sds[2, 1])
  w <- w / sum(w)
  gap <- plogis(p["i4.foc", "a1"] * nodes + p["i4.foc", "d"]) - plogis(p["i4.ref", "a1"] * nodes + p["i4.ref", "d"])
  expect_equal(dtf$signed, sum(w * gap), tolerance = 1e-10)
  expect_equal(dtf$unsigned, sum(w * abs(gap)), tolerance = 1e-10)
})

test_that("DTF standard errors are the delta method's, and imputations agree with them", {
  set.seed(21)
  n <- 1200
  a <- runif(8, 1, 2)
  d <- rnorm(8)
  make <- function(mu, shift) {
    eta <- outer(rnorm(n, mu), a) + matrix(d, n, 8, byrow = TRUE)
    eta[, 3] <- eta[, 3] + shift
    matrix(rbinom(n * 8, 1, plogis(eta)), n)
  }
  x <- rbind(make(0, 0), make(-0.4, -0.8))
  colnames(x) <- paste0("i", 1:8)
  group <- factor(rep(c("ref", "foc"), each = n), levels = c("ref", "foc"))
  fit <- irt_fit(x, group = group, invariance = setdiff(1:8, 3), tol = 1e-7)
  # The DTF written out: only item 3 differs, so it depends on the item's
  # parameters in both groups and, over the focal trait distribution, on
  # the focal mean and SD. Their block of vcov(fit) and derivatives by
  # central differences give the delta-method SEs.
  nodes <- fit$grid$nodes[, 1]
  names <- c("i3.ref:a1", "i3.ref:d", "i3.foc:a1", "i3.foc:d", "mean_theta.foc", "sd_theta.foc")
  v <- vcov(fit)[names, names]
  p <- coef(fit)
  start <- c(p["i3.ref", "a1"], p["i3.ref", "d"], p["i3.foc", "a1"], p["i3.foc", "d"],
             fit$latent$means[2, 1], fit$latent$sds[2, 1])
  dtf <- function(z, theta = NULL) {
    at <- if (is.null(theta)) nodes else theta
    gap <- plogis(z[3] * at + z[4]) - plogis(z[1] * at + z[2])
    w <- if (is.null(theta)) dnorm(nodes, z[5], z[6]) else rep(1, length(theta))
    w <- w / sum(w)
    c(sum(w * gap), sum(w * abs(gap)))
  }
  delta_se <- function(theta = NULL) {
    g <- sapply(seq_along(start), function(r) {
      h <- replace(numeric(6), r, 1e-4)
      (dtf(start + h, theta) - dtf(start - h, theta)) / 2e-4
    })
    sqrt(diag(g %*% v %*% t(g)))
  }
  uniform <- seq(-4, 4, length.out = 201)
  for (theta in list(NULL, uniform)) {
    got <- irt_dtf(fit, theta = theta)
    want <- dtf(start, theta)
    se <- delta_se(theta)
    expect_equal(c(got$signed, got$unsigned), want, tolerance = 1e-10)
    expect_equal(c(got$signed_se, got$unsigned_se), se, tolerance = 1e-5)
    expect_equal(got$signed_lower, want[1] - qnorm(0.975) * se[1], tolerance = 1e-5)
    expect_equal(got$signed_p, 2 * pnorm(-abs(want[1] / se[1])), tolerance = 1e-4)
  }
  # Imputations of the estimates spread the DTF as the delta method says
  # (2,000 draws put the SD within a few per cent).
  set.seed(4)
  drawn <- irt_dtf(fit, se = "imputation", draws = 2000)
  expect_equal(c(drawn$signed_se, drawn$unsigned_se), delta_se(), tolerance = 0.1)
  expect_lt(drawn$signed_lower, drawn$signed)
  expect_gt(drawn$signed_upper, drawn$signed)
  expect_identical(c(drawn$signed, drawn$unsigned), c(irt_dtf(fit, se = "none")$signed, irt_dtf(fit, se = "none")$unsigned))
  expect_true(is.na(irt_dtf(fit, se = "none")$signed_se))

  expect_error(irt_dtf(fit, theta = c(0, NA)), "theta must be NULL or a vector of finite trait values")
  expect_error(irt_dtf(fit, se = "boot"), "se must be one of")
  expect_error(irt_dtf(fit, se = "imputation", draws = 0), "draws must be a whole number of at least 1")
  expect_error(irt_dtf(fit, level = 2), "level must be one number between 0 and 1")
})

test_that("equating tables follow the true-score and equipercentile definitions", {
  set.seed(5)
  truth <- cbind(a1 = runif(12, 0.8, 2), d = rnorm(12))
  rownames(truth) <- paste0("i", 1:12)
  x <- simulate_responses(truth, n = 2000, model = "2PL")
  easy <- x[, 1:6]
  hard <- x[, 7:12]
  colnames(hard) <- colnames(easy)
  one <- irt_fit(easy, se = FALSE)
  two <- irt_fit(hard, se = FALSE)
  # A form equated onto itself keeps its scores.
  expect_equal(irt_equate(one, one, method = "observed")$equated, 0:6, tolerance = 1e-12)
  expect_equal(irt_equate(one, one)$equated[2:6], 1:5, tolerance = 1e-6)
  # True-score equating against the 2PL's test curves written out here.
  table <- irt_equate(one, two)
  curve <- function(p, t) sum(plogis(p[, "a1"] * t + p[, "d"]))
  for (s in 1:5) {
    theta <- uniroot(function(t) curve(coef(one), t) - s, c(-15, 15), tol = 1e-12)$root
    expect_equal(table$theta[s + 1], theta, tolerance = 1e-6)
    expect_equal(table$equated[s + 1], curve(coef(two), theta), tolerance = 1e-6)
  }
  # Equipercentile equating of two small distributions by hand: ranks 0.1,
  # 0.35 and 0.75 fall in the other distribution's scores 0, 0 and 1.
  expect_equal(Quenmire:::equipercentile(c(0.2, 0.3, 0.5), c(0.5, 0.3, 0.2)), c(-0.3, 0.2, 1 + 0.25 / 0.3 - 0.5))
})

test_that("item fit by trait groups is the Pearson and likelihood-ratio statistic of the group tables", {
  set.seed(6)
  n <- 3000
  x <- simulate_responses(cbind(a1 = runif(8, 1, 1.8), d = rnorm(8)), n = n, model = "2PL")
  fit <- irt_fit(x, se = FALSE)
  # The group tables written out: examinees ordered by EAP into 10 groups
  # of equal size, observed counts against the group size times the model
  # probability at the group's mean EAP.
  eap <- irt_scores(fit)[, 1]
  group <- ceiling(rank(eap, ties.method = "first") * 10 / n)
  centre <- tapply(eap, group, mean)
  size <- tabulate(group)
  x2 <- g2 <- numeric(8)
  for (i in 1:8) {
    model <- plogis(coef(fit)[i, "a1"] * centre + coef(fit)[i, "d"])
    observed <- cbind(size - tapply(x[, i], group, sum), tapply(x[, i], group, sum))
    expected <- cbind(size * (1 - model), size * model)
    x2[i] <- sum((observed - expected)^2 / expected)
    g2[i] <- 2 * sum(ifelse(observed > 0, observed * log(observed / expected), 0))
  }
  expect_equal(item_fit_groups(fit, "X2")$X2, x2, tolerance = 1e-10)
  expect_equal(item_fit_groups(fit, "Q1")$X2, x2, tolerance = 1e-10)
  expect_equal(item_fit_groups(fit, "G2")$G2, g2, tolerance = 1e-10)
  expect_equal(item_fit_groups(fit, "X2", groups = 5)$df, rep(5L - 2L, 8))
  grDevices::pdf(NULL)
  drawn <- empirical_plot(fit, items = c("item1", "item5"))
  grDevices::dev.off()
  expect_equal(drawn[[2]]$proportion[, 2], as.vector(tapply(x[, 5], group, mean)), tolerance = 1e-12)
  expect_error(item_fit_groups(fit, groups = 1), "groups must be at least 2")
  expect_error(item_fit_groups(irt_fit(Quenmire::lsat7, dims = 2, se = FALSE)), "one dimension")
})
