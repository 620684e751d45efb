# The simulated data and small helpers of the latent-structure comparisons
# (bench/compare-latent.R, bench/latent-se.R,
# bench/compare-model-fit-groups.R). Sourced after Quenmire is loaded.

# 2PL responses to items with slopes A (items x d) and intercepts d at the
# traits theta (n x d), columns named i1, i2, ...
simulate_2pl <- function(theta, A, d) {
  p <- stats::plogis(theta %*% t(A) + rep(d, each = nrow(theta)))
  x <- (matrix(stats::runif(length(p)), nrow(p)) < p) * 1L
  colnames(x) <- paste0("i", seq_len(ncol(x)))
  x
}

# Median elapsed seconds of `reps` runs of expr.
timed <- function(expr, reps = 3) {
  e <- substitute(expr)
  env <- parent.frame()
  stats::median(vapply(seq_len(reps), function(i) system.time(eval(e, env))[["elapsed"]], numeric(1)))
}

row <- function(...) cat("|", paste(..., sep = " | "), "|\n")

# A confirmatory model with simple structure: `blocks` items per trait,
# slopes U(1, 2), intercepts N(0, 1), traits N(0, R). Returns the
# responses, the loading pattern, the default grid and the same model in
# mirt's syntax.
confirmatory_data <- function(n, blocks, R, seed) {
  set.seed(seed)
  d <- length(blocks)
  items <- sum(blocks)
  theta <- matrix(stats::rnorm(n * d), n) %*% chol(R)
  A <- matrix(0, items, d)
  trait <- rep(seq_len(d), blocks)
  A[cbind(seq_len(items), trait)] <- stats::runif(items, 1, 2)
  x <- simulate_2pl(theta, A, stats::rnorm(items))
  pattern <- split(seq_len(items), trait)
  names(pattern) <- paste0("F", seq_len(d))
  mirt_syntax <- paste(c(vapply(seq_len(d), function(k) sprintf("F%d = %s", k, paste(which(trait == k), collapse = ",")), ""),
                  sprintf("COV = %s", paste(paste0("F", seq_len(d)), collapse = "*"))), collapse = "\n")
  list(x = x, pattern = pattern, grid = quadrature_grid(d), mirt_syntax = mirt_syntax, d = d)
}

# Two groups: 2PL, 20 items, 2 x 3,000 examinees, focal group
# N(-0.5, 1.2^2), items 4 and 13 with uniform DIF of 0.7 in the intercept.
two_group_data <- function() {
  set.seed(3)
  n <- 3000
  a <- stats::runif(20, 0.8, 2)
  dd <- stats::rnorm(20)
  ref <- simulate_2pl(matrix(stats::rnorm(n)), matrix(a), dd)
  d_focal <- dd
  d_focal[c(4, 13)] <- d_focal[c(4, 13)] - 0.7
  focal <- simulate_2pl(matrix(stats::rnorm(n, -0.5, 1.2)), matrix(a), d_focal)
  list(x = rbind(ref, focal), group = factor(rep(c("reference", "focal"), each = n), levels = c("reference", "focal")))
}
