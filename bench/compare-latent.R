# Latent structure beside mirt on the same data and grids: confirmatory
# models with correlated traits (2 and 3 traits), the Rasch model with an
# estimated variance (LSAT7), a two-group model with two DIF items, and
# rotation of an exploratory 3-dimensional fit beside GPArotation on the
# same unrotated loadings. Prints markdown tables. The accuracy columns come
# from fits to tol = 1e-7 in both programs (at 1e-5 mirt stops early enough
# for slopes to differ by 1e-3); the times are medians of three fits at
# each program's default tol of 1e-4, Quenmire on 1 and on 8 threads, mirt
# on its default single thread; the timed fits leave out the standard errors
# (se = FALSE), which mirt does not compute by default either.
# Run from the repository root:
#   Rscript bench/compare-latent.R LIB
# LIB holds the Quenmire build; mirt and GPArotation come from bench/lib.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else .libPaths()[1]
source(file.path("bench", "install-mirt.R"))
.libPaths(c(lib, bench_library(), .libPaths()))
suppressPackageStartupMessages({
  library(Quenmire, lib.loc = lib)
  library(mirt)
  library(GPArotation)
})
tol <- 1e-7
time_tol <- 1e-4
source(file.path("bench", "latent-data.R"))

# Confirmatory models: simple structure, correlated traits.
confirmatory <- function(label, n, blocks, R, seed) {
  data <- confirmatory_data(n, blocks, R, seed)
  x <- data$x
  d <- data$d
  grid <- data$grid
  pattern <- data$pattern
  ours <- list(value = irt_fit(x, loadings = pattern, grid = grid, tol = tol, max_iterations = 10000),
               seconds = timed(irt_fit(x, loadings = pattern, grid = grid, tol = time_tol, se = FALSE, threads = 1)),
               seconds8 = timed(irt_fit(x, loadings = pattern, grid = grid, tol = time_tol, se = FALSE, threads = 8)))
  mirt_fit <- function(tol) mirt(as.data.frame(x), mirt.model(data$mirt_syntax), itemtype = "2PL", TOL = tol,
                                 verbose = FALSE, technical = list(customTheta = grid$nodes, NCYCLES = 10000))
  theirs <- list(value = mirt_fit(tol), seconds = timed(mirt_fit(time_tol)))
  mc <- coef(theirs$value, simplify = TRUE)
  our_cor <- ours$value$latent$correlations[[1]]
  their_cor <- mc$cov
  lower <- lower.tri(our_cor)
  slopes <- max(abs(coef(ours$value)[, seq_len(d)] - mc$items[, seq_len(d)]))
  intercepts <- max(abs(coef(ours$value)[, d + 1] - mc$items[, "d"]))
  row(label, format(ours$value$loglik, nsmall = 4), format(logLik(theirs$value), nsmall = 4),
      signif(abs(ours$value$loglik - logLik(theirs$value)), 3),
      paste(round(our_cor[lower], 4), collapse = ", "), paste(round(their_cor[lower], 4), collapse = ", "),
      signif(max(abs(our_cor[lower] - their_cor[lower])), 3), signif(slopes, 3), signif(intercepts, 3),
      round(ours$seconds, 2), round(ours$seconds8, 2), round(theirs$seconds, 2))
  invisible(list(x = x, fit = ours$value))
}

cat("\n## Confirmatory models (simple structure, correlated traits)\n\n")
row("model", "loglik (Quenmire)", "loglik (mirt)", "abs. diff", "correlations (Quenmire)",
    "correlations (mirt)", "max abs. diff cor", "max abs. diff a", "max abs. diff d", "s Quenmire 1 thread", "s Quenmire 8 threads", "s mirt")
row("---", "---", "---", "---", "---", "---", "---", "---", "---", "---", "---", "---")
two <- confirmatory("2 traits, 10 items, N = 2,000, 31 x 31 grid", 2000, c(5, 5),
                    matrix(c(1, 0.3, 0.3, 1), 2), 1)
R3 <- matrix(c(1, 0.3, 0.5, 0.3, 1, 0.4, 0.5, 0.4, 1), 3)
three <- confirmatory("3 traits, 15 items, N = 3,000, 15^3 grid", 3000, c(5, 5, 5), R3, 2)
anchored <- irt_fit(two$x, dims = 2, anchors = c(1, 6), grid = quadrature_grid(2))
cat(sprintf("\nThe 2-trait data fitted as before, irt_fit(x, dims = 2, anchors = c(1, 6)): log-likelihood %.4f, %.2f below the confirmatory fit; its cross-loadings (slopes of items 2-5 on trait 2 and 7-10 on trait 1) range over %.2f ... %.2f\n\n",
            anchored$loglik, two$fit$loglik - anchored$loglik,
            min(abs(c(coef(anchored)[2:5, 2], coef(anchored)[7:10, 1]))),
            max(abs(c(coef(anchored)[2:5, 2], coef(anchored)[7:10, 1])))))

# Rasch with estimated variance on LSAT7.
cat("\n## Rasch model with estimated trait variance (LSAT7, 61 nodes), and the common-slope form\n\n")
data(lsat7, package = "Quenmire")
x7 <- as.matrix(lsat7)
g1 <- quadrature_grid(1)
rasch <- irt_fit(x7, model = "Rasch", tol = tol)
common <- irt_fit(x7, model = "common-slope", tol = tol)
m7 <- mirt(as.data.frame(x7), 1, "Rasch", TOL = tol, verbose = FALSE,
           technical = list(customTheta = g1$nodes, NCYCLES = 10000))
mc7 <- coef(m7, simplify = TRUE)
row("quantity", "Quenmire", "mirt", "abs. diff")
row("---", "---", "---", "---")
row("log-likelihood", format(rasch$loglik, nsmall = 4), format(logLik(m7), nsmall = 4),
    signif(abs(rasch$loglik - logLik(m7)), 3))
row("trait variance", round(rasch$latent$covariances[[1]][1, 1], 5), round(mc7$cov[1, 1], 5),
    signif(abs(rasch$latent$covariances[[1]][1, 1] - mc7$cov[1, 1]), 3))
row("max abs. diff intercepts", "", "", signif(max(abs(coef(rasch)[, "d"] - mc7$items[, "d"])), 3))
row("common slope = sqrt(variance)", round(common$common_slope, 5), round(sqrt(mc7$cov[1, 1]), 5),
    signif(abs(common$common_slope - sqrt(mc7$cov[1, 1])), 3))
row("common-slope log-likelihood", format(common$loglik, nsmall = 4), "", signif(abs(common$loglik - rasch$loglik), 3))

# Two groups, two items with uniform DIF.
cat("\n## Two groups (2PL, 20 items, 2 x 3,000; focal N(-0.5, 1.2^2); items 4 and 13 with uniform DIF of 0.7 in the intercept)\n\n")
two <- two_group_data()
xg <- two$x
group <- two$group
mirt_groups <- function(tol) multipleGroup(as.data.frame(xg), 1, group = group, TOL = tol, verbose = FALSE,
                                           invariance = c("free_means", "free_var", colnames(xg)),
                                           technical = list(customTheta = g1$nodes, NCYCLES = 10000))
ours <- list(value = irt_fit(xg, group = group, tol = tol, max_iterations = 10000),
             seconds = timed(irt_fit(xg, group = group, tol = time_tol, se = FALSE, threads = 1)),
             seconds8 = timed(irt_fit(xg, group = group, tol = time_tol, se = FALSE, threads = 8)))
theirs <- list(value = mirt_groups(tol), seconds = timed(mirt_groups(time_tol)))
mg <- coef(theirs$value, simplify = TRUE)
row("quantity", "Quenmire", "mirt", "abs. diff", "true")
row("---", "---", "---", "---", "---")
row("log-likelihood", format(ours$value$loglik, nsmall = 4), format(logLik(theirs$value), nsmall = 4),
    signif(abs(ours$value$loglik - logLik(theirs$value)), 3), "")
row("focal mean", round(ours$value$latent$means[2, 1], 4), round(mg$focal$means[1], 4),
    signif(abs(ours$value$latent$means[2, 1] - mg$focal$means[1]), 3), -0.5)
row("focal SD", round(ours$value$latent$sds[2, 1], 4), round(sqrt(mg$focal$cov[1, 1]), 4),
    signif(abs(ours$value$latent$sds[2, 1] - sqrt(mg$focal$cov[1, 1])), 3), 1.2)
row("max abs. diff a, d", "", "", signif(max(abs(coef(ours$value)[, 1:2] - mg$reference$items[, 1:2])), 3), "")
row("seconds, 1 thread", round(ours$seconds, 2), round(theirs$seconds, 2), "", "")
row("seconds, Quenmire on 8 threads", round(ours$seconds8, 2), "", "", "")

cat("\n### DIF tests (each item freed in turn, the others as anchors)\n\n")
dif_seconds <- system.time(tab <- irt_dif(ours$value))[["elapsed"]]
row("item", "LR statistic", "df", "p", "signed difference", "unsigned difference", "BH-adjusted p")
row("---", "---", "---", "---", "---", "---", "---")
for (k in seq_len(nrow(tab)))
  row(tab$item[k], round(tab$statistic[k], 3), tab$df[k], signif(tab$p[k], 3),
      round(tab$signed_difference[k], 4), round(tab$unsigned_difference[k], 4), signif(tab$p_adjusted[k], 3))
cat(sprintf("\n%d item(s) with p < 0.001: %s (%.1f s for the 20 refits)\n", sum(tab$p < 0.001),
            paste(tab$item[tab$p < 0.001], collapse = ", "), dif_seconds))
# The same tests with mirt for items 4 and 13 and two without DIF.
free_fit <- function(j) multipleGroup(as.data.frame(xg), 1, group = group, TOL = tol, verbose = FALSE,
                                      invariance = c("free_means", "free_var", colnames(xg)[-j]),
                                      technical = list(customTheta = g1$nodes, NCYCLES = 10000))
cat("\n| item | LR (Quenmire) | LR (mirt) | abs. diff |\n| --- | --- | --- | --- |\n")
for (j in c(4, 13, 1, 20)) {
  lr_m <- 2 * (logLik(free_fit(j)) - logLik(theirs$value))
  row(colnames(xg)[j], round(tab$statistic[j], 4), round(lr_m, 4), signif(abs(tab$statistic[j] - lr_m), 3))
}

# Rotation of an exploratory 3-dimensional fit.
cat("\n## Rotation of an exploratory 3-dimensional fit (18 items, N = 3,000, 15^3 grid)\n\n")
set.seed(4)
theta <- matrix(stats::rnorm(3000 * 3), 3000) %*% chol(R3)
A <- matrix(0, 18, 3)
A[cbind(1:18, rep(1:3, each = 6))] <- stats::runif(18, 1, 2)
A[cbind(c(1, 7, 13), c(2, 3, 1))] <- 0.5
xr <- simulate_2pl(theta, A, stats::rnorm(18))
efa <- irt_fit(xr, dims = 3, tol = 1e-4)
for (method in c("oblimin", "varimax")) {
  r <- irt_rotate(efa, method)
  direct <- if (method == "oblimin") GPArotation::oblimin(r$unrotated) else GPArotation::Varimax(r$unrotated)
  phi <- if (is.null(direct$Phi)) diag(3) else direct$Phi
  cat(sprintf("%s: max abs. diff loadings %.3g, max abs. diff factor correlations %.3g\n", method,
              max(abs(r$loadings - unclass(direct$loadings))), max(abs(r$correlations - phi))))
}
r <- irt_rotate(efa, "oblimin")
cat("\nOblimin loadings (Quenmire):\n\n")
print(round(r$loadings, 3))
cat("\nFactor correlations (true 0.3, 0.5, 0.4 up to the order and signs of the factors):\n\n")
print(round(r$correlations, 3))
