# The empirical-histogram latent density beside mirt's (dentype = "EH") on
# the same data: 2PL responses of 20 items from a skewed trait (standardised
# chi-square on 3 df) and from a normal trait, 5,000 examinees each. Both
# programs integrate over 61 equally spaced nodes from -6 to 6
# (quadrature_grid(1); mirt's default quadrature for one trait, quadpts = 61,
# theta_lim = c(-6, 6)), both fit to tol = 1e-6 with at most 20,000 EM
# cycles: the histogram's likelihood is flat enough that both EMs still
# creep upwards there. Prints a markdown table of the log-likelihoods, the
# parameter counts, the histograms' moments, the largest slope difference
# (mirt's histogram is not held at SD 1, so its slopes are put on ours'
# scale first) and the cycles run, with the times of one fit at each program's default
# tol of 1e-4 (se = FALSE; one thread).
# Run from the repository root:
#   QUENMIRE_BENCH_LIB=/work/wt/mirt-lib Rscript bench/compare-density.R LIB
# LIB holds the Quenmire build; mirt comes from the benchmarks' library.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else .libPaths()[1]
source(file.path("bench", "install-mirt.R"))
.libPaths(c(lib, bench_library(), .libPaths()))
suppressPackageStartupMessages({
  library(Quenmire, lib.loc = lib)
  library(mirt)
})

simulate <- function(theta, seed) {
  set.seed(seed)
  a <- runif(20, 0.8, 2)
  b <- seq(-1.8, 1.8, length.out = 20)
  p <- plogis(outer(theta, b, "-") * rep(a, each = length(theta)))
  x <- (matrix(runif(length(p)), nrow(p)) < p) * 1L
  colnames(x) <- paste0("i", 1:20)
  x
}

# Mean, SD and skewness of weights w on nodes z.
moments <- function(w, z) {
  w <- w / sum(w)
  m <- sum(w * z)
  s <- sqrt(sum(w * (z - m)^2))
  c(mean = m, sd = s, skewness = sum(w * ((z - m) / s)^3))
}

seconds <- function(expr) system.time(expr)[["elapsed"]]

compare <- function(label, theta, seed) {
  x <- simulate(theta, seed)
  ours <- suppressWarnings(irt_fit(x, density = "EH", tol = 1e-6, max_iterations = 20000, se = FALSE))
  normal <- irt_fit(x, tol = 1e-6, max_iterations = 20000, se = FALSE)
  theirs <- suppressWarnings(mirt(as.data.frame(x), 1, itemtype = "2PL", dentype = "EH", TOL = 1e-6,
                                  quadpts = 61, theta_lim = c(-6, 6), verbose = FALSE,
                                  technical = list(NCYCLES = 20000)))
  z <- ours$grid$nodes[, 1]
  their_slopes <- coef(theirs, simplify = TRUE)$items[, "a1"]
  their_density <- extract.mirt(theirs, "Prior")[[1]]
  their_nodes <- theirs@Model$Theta[, 1]
  our_seconds <- seconds(irt_fit(x, density = "EH", se = FALSE, threads = 1))
  their_seconds <- seconds(mirt(as.data.frame(x), 1, itemtype = "2PL", dentype = "EH",
                                quadpts = 61, theta_lim = c(-6, 6), verbose = FALSE))
  our_moments <- moments(ours$latent$histogram[, 1], z)
  their_moments <- moments(their_density, their_nodes)
  # mirt's histogram need not have SD 1: its slopes on the scale of ours
  # are a times its SD.
  sprintf("| %s | %.4f | %.4f | %.4f | %d | %d | %.3f / %.3f | %.3f / %.3f | %.3f | %.3f | %.1e | %d | %d | %.2f | %.2f |",
          label, as.numeric(logLik(ours)), extract.mirt(theirs, "logLik"), as.numeric(logLik(normal)),
          attr(logLik(ours), "df"), extract.mirt(theirs, "nest"),
          our_moments[["mean"]], our_moments[["sd"]], their_moments[["mean"]], their_moments[["sd"]],
          our_moments[["skewness"]], their_moments[["skewness"]],
          max(abs(coef(ours)[, "a1"] - their_slopes * their_moments[["sd"]])), ours$core$iterations,
          extract.mirt(theirs, "iterations"), our_seconds, their_seconds)
}

set.seed(1)
skewed <- (rchisq(5000, 3) - 3) / sqrt(6)
set.seed(2)
normal <- rnorm(5000)
cat("| trait | logLik EH Quenmire | logLik EH mirt | logLik normal Quenmire | parameters Q | parameters mirt | mean / SD Q | mean / SD mirt | skewness Q | skewness mirt | largest slope difference (mirt's times its SD) | EM cycles Q | EM cycles mirt | seconds Q (tol 1e-4) | seconds mirt (tol 1e-4) |\n")
cat("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n")
cat(compare("chi-square 3 df, standardised", skewed, 3), "\n", sep = "")
cat(compare("normal", normal, 4), "\n", sep = "")

# Davidian curves of degree 4 on the skewed data, both at tol = 1e-6.
davidian <- function(theta, seed) {
  x <- simulate(theta, seed)
  ours <- suppressWarnings(irt_fit(x, density = "davidian", density_degree = 4, tol = 1e-6,
                                   max_iterations = 20000, se = FALSE))
  theirs <- suppressWarnings(mirt(as.data.frame(x), 1, itemtype = "2PL", dentype = "Davidian-4", TOL = 1e-6,
                                  quadpts = 61, theta_lim = c(-6, 6), verbose = FALSE,
                                  technical = list(NCYCLES = 20000)))
  sprintf("| Davidian, degree 4 | %.4f | %.4f | %d | %d | %.3f | %.3f | %d | %d |",
          as.numeric(logLik(ours)), extract.mirt(theirs, "logLik"), attr(logLik(ours), "df"),
          extract.mirt(theirs, "nest"), moments(ours$latent$histogram[, 1], ours$grid$nodes[, 1])[["skewness"]],
          moments(extract.mirt(theirs, "Prior")[[1]], theirs@Model$Theta[, 1])[["skewness"]],
          ours$core$iterations, extract.mirt(theirs, "iterations"))
}
cat("\n| density | logLik Quenmire | logLik mirt | parameters Q | parameters mirt | skewness Q | skewness mirt | EM cycles Q | EM cycles mirt |\n")
cat("| --- | --- | --- | --- | --- | --- | --- | --- | --- |\n")
cat(davidian(skewed, 3), "\n", sep = "")
