# Shared fixtures and independent reference computations written from the
# model formulas, in log space so that long tests stay finite.

grid_1d <- function(points = 61) {
  nodes <- matrix(seq(-6, 6, length.out = points))
  w <- dnorm(nodes[, 1])
  list(nodes = nodes, weights = w / sum(w))
}

grid_2d <- function(points = 15) {
  g <- grid_1d(points)
  nodes <- as.matrix(expand.grid(g$nodes[, 1], g$nodes[, 1]))
  dimnames(nodes) <- NULL
  w <- dnorm(nodes[, 1]) * dnorm(nodes[, 2])
  list(nodes = nodes, weights = w / sum(w))
}

lsat7 <- function() {
  d <- read.csv(system.file("extdata", "lsat7.csv", package = "Quenmire"))
  x <- as.matrix(d[rep(seq_len(nrow(d)), d$freq), 1:5])
  dimnames(x) <- NULL
  storage.mode(x) <- "integer"
  x
}

no_start <- function() matrix(0, 0, 0)

# Direct call of the calibration entry point with the usual defaults.
itemfit <- function(x, model = 2L, dims = 1L, grid = grid_1d(), epsilon = 1e-4,
                    row_weights = numeric(0), dichotomous = TRUE,
                    fixed = integer(0), start = no_start(), verbose = FALSE) {
  .Call("Quenmire_itemfitcpp", x, dims, model, epsilon, grid$nodes, grid$weights,
        row_weights, dichotomous, fixed, start, verbose)
}

simulate_2pl <- function(n, a, b, c = 0, seed = 1) {
  set.seed(seed)
  theta <- rnorm(n)
  p <- c + (1 - c) * plogis(outer(theta, a) + matrix(b, n, length(a), byrow = TRUE))
  x <- (matrix(runif(n * length(a)), n) < p) * 1L
  storage.mode(x) <- "integer"
  x
}

log_sum_exp <- function(v) { m <- max(v); m + log(sum(exp(v - m))) }

# Log P(correct) and log P(wrong) at every node (G x I) for dichotomous
# "zetas" in the result layout (slopes, intercept, guessing probability).
dich_log_probs <- function(zetas, nodes) {
  d <- ncol(nodes)
  a <- zetas[, seq_len(d), drop = FALSE]
  b <- zetas[, d + 1]
  g <- zetas[, d + 2]
  eta <- nodes %*% t(a) + matrix(b, nrow(nodes), nrow(zetas), byrow = TRUE)
  p <- matrix(g, nrow(nodes), nrow(zetas), byrow = TRUE) +
    (1 - matrix(g, nrow(nodes), nrow(zetas), byrow = TRUE)) * plogis(eta)
  p <- pmin(pmax(p, 1e-10), 0.9999999999)
  list(lp = log(p), lq = log(1 - p))
}

# Log of w_g * prod_j P^x (1 - P)^(1 - x) for every row of x (N x G).
dich_log_joint <- function(x, zetas, grid) {
  lg <- dich_log_probs(zetas, grid$nodes)
  x1 <- (x != 0) * 1
  x1 %*% t(lg$lp) + (1 - x1) %*% t(lg$lq) +
    matrix(log(grid$weights), nrow(x), length(grid$weights), byrow = TRUE)
}

dich_loglik <- function(x, zetas, grid, row_weights = rep(1, nrow(x))) {
  lj <- dich_log_joint(x, zetas, grid)
  sum(apply(lj, 1, log_sum_exp) / row_weights)
}

# Expected counts of the E-step: f (G) and r (G x I).
dich_expected_counts <- function(x, zetas, grid, row_weights = rep(1, nrow(x))) {
  lj <- dich_log_joint(x, zetas, grid)
  post <- exp(lj - apply(lj, 1, log_sum_exp))
  post <- post / row_weights
  list(f = colSums(post), r = t(post) %*% ((x != 0) * 1))
}

# Runs R code in a fresh R process with Quenmire and these helpers loaded and
# returns what the process wrote to its standard output.
run_in_r <- function(code) {
  helper <- normalizePath(test_path("helper-quenmire.R"))
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressMessages(library(Quenmire))", sprintf("source(%s)", deparse(helper)),
               code), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  unlink(script)
  out
}

simulate_graded <- function(n, a, intercepts, seed = 1) {
  # intercepts: I x (K - 1), decreasing along each row.
  set.seed(seed)
  theta <- rnorm(n)
  x <- sapply(seq_along(a), function(i) {
    p <- plogis(outer(theta, rep(a[i], ncol(intercepts))) +
                  matrix(intercepts[i, ], n, ncol(intercepts), byrow = TRUE))
    1L + rowSums(p > runif(n))
  })
  storage.mode(x) <- "integer"
  x
}

# Log of w_g * prod_i P(category of item i) for every row of x (N x G), for
# graded "zetas" (d slopes, then the intercepts, NA padded); x coded 1 ... K.
graded_log_joint <- function(x, zetas, grid) {
  d <- ncol(grid$nodes)
  out <- matrix(log(grid$weights), nrow(x), nrow(grid$nodes), byrow = TRUE)
  for (i in seq_len(ncol(x))) {
    slopes <- zetas[i, seq_len(d)]
    b <- zetas[i, -seq_len(d)]
    b <- b[!is.na(b)]
    lin <- c(grid$nodes %*% slopes)
    upper <- cbind(1, plogis(outer(lin, b, "+")), 0)   # P(response > c) for c = 0 ... K
    upper <- t(apply(upper, 1, cummin))                # a boundary never rises above the one before
    p <- upper[, -ncol(upper), drop = FALSE] - upper[, -1, drop = FALSE]
    p <- pmin(pmax(p, 1e-10), 0.9999999999)
    out <- out + t(log(p[, x[, i], drop = FALSE]))
  }
  out
}

graded_loglik <- function(x, zetas, grid) sum(apply(graded_log_joint(x, zetas, grid), 1, log_sum_exp))

# As run_in_r, with extra environment variables ("NAME=value") for the
# process; returns its standard output and standard error together, with
# the exit status as attribute "status".
run_in_r_env <- function(code, env = character()) {
  helper <- normalizePath(test_path("helper-quenmire.R"))
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressMessages(library(Quenmire))", sprintf("source(%s)", deparse(helper)),
               code), script)
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE, stderr = TRUE,
    env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)), env)))
  unlink(script)
  if (is.null(attr(out, "status"))) attr(out, "status") <- 0L
  out
}
