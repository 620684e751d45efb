# The empirical-histogram latent density (density = "EH"): the histogram's
# estimation and standardisation, its parameter count, the likelihood and
# the scores under it, groups and the argument checks.

# 2PL responses of traits theta to items with slopes a and difficulties b.
simulate_2pl_traits <- function(theta, a, b, seed) {
  set.seed(seed)
  p <- plogis(outer(theta, b, "-") * rep(a, each = length(theta)))
  x <- (matrix(runif(length(p)), nrow(p)) < p) * 1L
  colnames(x) <- paste0("i", seq_along(a))
  x
}

density_items <- local({
  set.seed(11)
  list(a = runif(20, 0.8, 2), b = seq(-1.8, 1.8, length.out = 20))
})

# A skewed trait: the standardised chi-square on 3 df.
skewed_fixture <- local({
  fits <- NULL
  function() {
    if (is.null(fits)) {
      set.seed(5)
      theta <- (rchisq(5000, 3) - 3) / sqrt(6)
      x <- simulate_2pl_traits(theta, density_items$a, density_items$b, seed = 6)
      fits <<- list(x = x, normal = irt_fit(x, se = FALSE), eh = irt_fit(x, density = "EH", se = FALSE))
    }
    fits
  }
})

# Moments of weights w on nodes z.
weight_moments <- function(w, z) {
  m <- sum(w * z)
  s <- sqrt(sum(w * (z - m)^2))
  c(mean = m, sd = s, skewness = sum(w * ((z - m) / s)^3))
}

# Plain-R likelihood of every row at every node (N x G) for 2PL items with
# slope-intercept parameters p (a1, d).
node_likelihoods <- function(x, p, nodes) {
  lp <- plogis(outer(nodes, p[, "a1"]) + matrix(p[, "d"], length(nodes), nrow(p), byrow = TRUE))
  exp(x %*% t(log(lp)) + (1 - x) %*% t(log(1 - lp)))
}

test_that("on a skewed trait the histogram gains a clear margin of likelihood, skews the right way and is counted", {
  f <- skewed_fixture()
  eh <- f$eh
  z <- eh$grid$nodes[, 1]
  G <- length(z)
  w <- eh$latent$histogram[, 1]
  expect_true(eh$core$converged)
  expect_gt(as.numeric(logLik(eh)) - as.numeric(logLik(f$normal)), 50)
  moments <- weight_moments(w, z)
  # Standardised: mean 0 and SD 1 on the grid, up to the interpolation.
  expect_equal(unname(moments[c("mean", "sd")]), c(0, 1), tolerance = 1e-3)
  expect_gt(moments[["skewness"]], 0.5)
  expect_equal(eh$grid$weights, w)
  # G - 3 free weights on top of the items' 40 parameters.
  expect_equal(attr(logLik(eh), "df"), attr(logLik(f$normal), "df") + G - 3)
  expect_equal(AIC(eh), -2 * as.numeric(logLik(eh)) + 2 * (40 + G - 3))
  expect_equal(BIC(eh), -2 * as.numeric(logLik(eh)) + log(5000) * (40 + G - 3))
  # The log-likelihood is that of the items under the stored histogram.
  like <- node_likelihoods(f$x, coef(eh), z)
  expect_equal(as.numeric(logLik(eh)), sum(log(like %*% w)), tolerance = 1e-8)
})

test_that("on a normal trait the histogram stays close to the normal and does not lose likelihood", {
  set.seed(7)
  x <- simulate_2pl_traits(rnorm(5000), density_items$a, density_items$b, seed = 8)
  normal <- irt_fit(x, se = FALSE)
  eh <- irt_fit(x, density = "EH", se = FALSE)
  expect_gte(as.numeric(logLik(eh)), as.numeric(logLik(normal)))
  # Total variation distance from the grid's normal weights.
  expect_lt(sum(abs(eh$latent$histogram[, 1] - normal$grid$weights)) / 2, 0.06)
  expect_lt(max(abs(coef(eh)[, "a1"] - coef(normal)[, "a1"])), 0.15)
})

test_that("EAP and MAP scores are those of the fit's own histogram", {
  eh <- skewed_fixture()$eh
  x <- skewed_fixture()$x[1:40, ]
  z <- eh$grid$nodes[, 1]
  w <- eh$latent$histogram[, 1]
  post <- node_likelihoods(x, coef(eh), z) * matrix(w, nrow(x), length(z), byrow = TRUE)
  post <- post / rowSums(post)
  eap <- irt_scores(eh, data = x, method = "EAP")
  expect_equal(eap$theta, drop(post %*% z), tolerance = 1e-8)
  expect_equal(eap$se_theta, sqrt(drop(post %*% z^2) - drop(post %*% z)^2), tolerance = 1e-6)
  # MAP: the mode under the histogram's mixture of normals N(z_g, h^2).
  h <- z[2] - z[1]
  p <- coef(eh)
  log_post <- function(t, row) {
    lp <- plogis(p[, "a1"] * t + p[, "d"])
    log(sum(w * dnorm(t, z, h))) + sum(row * log(lp) + (1 - row) * log(1 - lp))
  }
  map <- irt_scores(eh, data = x[1:8, ], method = "MAP")
  for (r in 1:8) {
    best <- optimize(log_post, c(-5, 5), row = x[r, ], maximum = TRUE, tol = 1e-10)$maximum
    expect_equal(map$theta[r], best, tolerance = 1e-4)
  }
})

test_that("with groups the reference histogram is standardised, the other keeps its shift, and each row is scored under its group's", {
  set.seed(9)
  theta <- c(rnorm(1500), rnorm(1500, 0.6, 1.2))
  x <- simulate_2pl_traits(theta, density_items$a, density_items$b, seed = 10)
  g <- rep(c("ref", "focal"), each = 1500)
  fit <- irt_fit(x, group = factor(g, c("ref", "focal")), density = "EH", se = FALSE)
  z <- fit$grid$nodes[, 1]
  G <- length(z)
  H <- fit$latent$histogram
  expect_equal(dim(H), c(G, 2))
  ref <- weight_moments(H[, 1], z)
  focal <- weight_moments(H[, 2], z)
  expect_equal(unname(ref[c("mean", "sd")]), c(0, 1), tolerance = 1e-3)
  expect_equal(unname(focal[c("mean", "sd")]), c(0.6, 1.2), tolerance = 0.1)
  expect_equal(unname(fit$latent$means[, 1]), unname(c(ref[["mean"]], focal[["mean"]])), tolerance = 1e-8)
  expect_equal(attr(logLik(fit), "df"), 40 + (G - 3) + (G - 1))
  # Rows 1 and 1501 answer alike but belong to different groups.
  rows <- c(1:5, 1501:1505)
  eap <- irt_scores(fit, data = x[rows, ], group = g[rows], method = "EAP")
  like <- node_likelihoods(x[rows, ], coef(fit), z)
  weights <- H[, ifelse(g[rows] == "ref", 1, 2)]
  post <- like * t(weights)
  expect_equal(eap$theta, unname(drop((post / rowSums(post)) %*% z)), tolerance = 1e-8)
})

test_that("smoothing evens the histogram out, and standard errors and the density plot work on an EH fit", {
  x <- skewed_fixture()$x[1:2000, ]
  rough <- irt_fit(x, density = "EH", se = FALSE)
  smooth <- irt_fit(x, density = "EH", density_smooth = 3, se = TRUE)
  roughness <- function(fit) sum(diff(fit$latent$histogram[, 1], differences = 2)^2)
  expect_lt(roughness(smooth), roughness(rough))
  se <- sqrt(diag(vcov(smooth)))
  expect_length(se, 40)
  expect_true(all(is.finite(se) & se > 0))
  expect_match(paste(capture.output(summary(smooth)), collapse = "\n"), "latent density .* taken as known")
  # The histogram has no latent parameter of the normal form to list.
  expect_equal(tidy(smooth)$std.error, unname(se[tidy(smooth)$term]))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  drawn <- plot(smooth, which = "density")
  z <- smooth$grid$nodes[, 1]
  expect_equal(drawn$density$estimated[, 1], smooth$latent$histogram[, 1] / (z[2] - z[1]))
  expect_equal(drawn$density$normal[, 1], dnorm(z, smooth$latent$means[1, 1], smooth$latent$sds[1, 1]))
})

test_that("the histogram density refuses what it cannot fit, naming the argument", {
  x <- skewed_fixture()$x[1:300, 1:6]
  at <- c(-4, -2, -1, 0, 1, 2, 4)
  uneven <- list(nodes = matrix(at), weights = dnorm(at) / sum(dnorm(at)))
  cases <- list(
    list(args = list(density = "kernel"), error = "density must be one of"),
    list(args = list(density = "EH", dims = 2), error = "use dims = 1"),
    list(args = list(density = "EH", model = "Rasch"), error = "Rasch model estimates"),
    list(args = list(density = "EH", prior = TRUE), error = "belongs to the standard models"),
    list(args = list(density = "EH", grid = uneven), error = "increase in equal steps"),
    list(args = list(density_smooth = 2), error = "leave it 0 for density = \"normal\""),
    list(args = list(density = "EH", density_smooth = -1), error = "density_smooth must be a whole number")
  )
  for (case in cases)
    expect_error(do.call(irt_fit, c(list(x), case$args)), case$error)
  long <- data.frame(person = rep(1:300, 6), item = rep(colnames(x), each = 300), response = c(x))
  expect_error(irt_fit(long, person = "person", item = "item", response = "response", density = "EH"),
               "long-format data")
})

test_that("a Davidian curve gains likelihood on a skewed trait with k parameters, and is the curve of its coefficients", {
  f <- skewed_fixture()
  z <- f$normal$grid$nodes[, 1]
  gains <- vapply(c(1, 4), function(k) {
    fit <- irt_fit(f$x, density = "davidian", density_degree = k, se = FALSE)
    expect_equal(attr(logLik(fit), "df"), 40 + k)
    m <- fit$latent$davidian[1, ]
    expect_length(m, k + 1)
    expect_equal(sum(m^2), 1)
    # The node weights are the standardised curve P(z)^2 phi(z) at the
    # nodes, its moments taken from the normal's.
    moment <- function(n) if (n %% 2) 0 else prod(seq(1, max(n - 1, 1), by = 2))
    pairs <- outer(0:k, 0:k, "+")
    c0 <- sum(outer(m, m) * vapply(pairs, moment, 0))
    mu <- sum(outer(m, m) * vapply(pairs + 1, moment, 0)) / c0
    sigma <- sqrt(sum(outer(m, m) * vapply(pairs + 2, moment, 0)) / c0 - mu^2)
    u <- mu + sigma * z
    curve <- drop(outer(u, 0:k, `^`) %*% m)^2 * dnorm(u)
    expect_equal(fit$latent$histogram[, 1], curve / sum(curve), tolerance = 1e-8)
    expect_gt(weight_moments(fit$latent$histogram[, 1], z)[["skewness"]], 0)
    as.numeric(logLik(fit)) - as.numeric(logLik(f$normal))
  }, numeric(1))
  expect_gt(gains[1], 10)
  expect_gt(gains[2], gains[1] + 50)
  expect_error(irt_fit(f$x, density = "davidian", density_degree = 11), "density_degree = 11 is too large")
  expect_error(irt_fit(f$x, density_degree = 3), "density_degree is the degree of the curve")
})
