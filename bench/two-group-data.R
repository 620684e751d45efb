# The two-group data of the latent-structure and model-fit comparisons:
# 2PL, 20 items, 2 x 3,000 examinees, focal group N(-0.5, 1.2^2), items 4
# and 13 with uniform DIF of 0.7 in the intercept. `simulate_2pl(theta, A,
# d)` draws the responses.
two_group_data <- function(simulate_2pl) {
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
