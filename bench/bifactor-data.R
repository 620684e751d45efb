# The simulated bifactor data of bench/compare-bifactor.R and
# bench/compare-bifactor-m2.R, and their loading patterns.

# Responses of a bifactor model: general slopes in [1, 2], specific slopes
# in [0.7, 1.5], `categories` ordered categories (graded, logistic).
simulate <- function(n, specific, categories, seed) {
  set.seed(seed)
  items <- length(specific)
  theta <- matrix(rnorm(n * (1 + max(specific))), n)
  a0 <- runif(items, 1, 2)
  as <- runif(items, 0.7, 1.5)
  x <- sapply(seq_len(items), function(i) {
    eta <- a0[i] * theta[, 1] + as[i] * theta[, 1 + specific[i]]
    cuts <- sort(rnorm(categories - 1L), decreasing = TRUE)
    rowSums(matrix(runif(n), n, categories - 1L) < plogis(outer(eta, cuts, "+")))
  })
  colnames(x) <- sprintf("i%02d", seq_len(items))
  x
}

loadings_of <- function(specific)
  c(list(G = seq_along(specific)),
    stats::setNames(lapply(seq_len(max(specific)), function(s) which(specific == s)),
                    paste0("S", seq_len(max(specific)))))
