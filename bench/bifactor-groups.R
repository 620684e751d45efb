# Two groups under the bifactor reduction beside the product grid of the
# same points: 9 dichotomous items, a general trait and 3 specific ones,
# 800 + 700 examinees, group b with general mean 0.5 and SD 1.3 and
# specific SDs 1.4, 0.8 and 1. The reduced fit (21 general nodes x 11 points
# per specific trait) gives the estimates; from the same start (its
# estimates times 0.9) the core then fits the same model, with the same free
# latent entries, on the reduced grid and on the product grid of 21 x 11^3
# = 27,951 nodes, to tol = 1e-8. Prints both log-likelihoods, their
# difference, the largest differences of the estimates and the elapsed
# seconds of each fit.
# Run from the repository root:
#   Rscript bench/bifactor-groups.R LIB
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else .libPaths()[1]
suppressPackageStartupMessages(library(Quenmire, lib.loc = lib))

simulate <- function(n, a, specific, as, cuts, mean = 0, sd = 1, specific_sd = c(1, 1, 1), seed = 1) {
  set.seed(seed)
  theta <- rnorm(n, mean, sd)
  s <- sapply(specific_sd, function(v) rnorm(n, 0, v))
  x <- sapply(seq_along(a), function(i) rbinom(n, 1, plogis(a[i] * theta + as[i] * s[, specific[i]] + cuts[i])))
  colnames(x) <- sprintf("item%02d", seq_along(a))
  x
}
set.seed(2)
a <- runif(9, 1, 1.8)
as <- runif(9, 0.8, 1.4)
cuts <- seq(-1, 1, length.out = 9)
specific <- rep(1:3, each = 3)
x <- rbind(simulate(800, a, specific, as, cuts, seed = 1),
           simulate(700, a, specific, as, cuts, 0.5, 1.3, c(1.4, 0.8, 1), seed = 2))
group <- rep(c("a", "b"), c(800, 700))
grid <- list(general = quadrature_grid(1, 21), specific = quadrature_grid(1, 11))
fit <- irt_fit(x, loadings = list(G = 1:9, S1 = 1:3, S2 = 4:6, S3 = 7:9), group = group, structure = "bifactor",
               grid = grid, tol = 1e-6, max_iterations = 3000)
m <- Quenmire:::core_model(fit)
layout <- Quenmire:::bifactor_layout(fit$pattern)
reduced <- Quenmire:::bifactor_grid(layout, grid, 4)
product <- quadrature_grid(4, points = c(21, 11, 11, 11))
start <- m$parameters
start[m$free] <- 0.9 * start[m$free]
latent <- list(start = matrix(0, 2, ncol(fit$latent$parameters)), free = fit$latent$free,
               groups = fit$group_info$codes)
run <- function(g) {
  t0 <- proc.time()[["elapsed"]]
  r <- Quenmire:::fit_described(m$x, m$kinds, m$categories, m$free, start, g, m$weights, 1e-8, 5000, FALSE,
                                latent = latent)
  r$seconds <- proc.time()[["elapsed"]] - t0
  r
}
cat(sprintf("uptime: %s\n", paste(system("uptime", intern = TRUE), collapse = " ")))
r <- run(reduced)
p <- run(product)
cat("| grid | nodes | loglik | EM cycles | seconds |\n|---|---|---|---|---|\n")
cat(sprintf("| reduced | %d | %.10f | %d | %.1f |\n", nrow(reduced$nodes), r$loglik, r$iterations, r$seconds))
cat(sprintf("| product | %d | %.10f | %d | %.1f |\n", nrow(product$nodes), p$loglik, p$iterations, p$seconds))
cat(sprintf("\nloglik difference %.2e; largest differences: item parameters %.2e, latent parameters %.2e\n",
            r$loglik - p$loglik, max(abs(r$parameters - p$parameters)),
            max(abs(r$latent$parameters - p$latent$parameters))))
