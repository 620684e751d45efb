# Bifactor models by dimension reduction beside mirt's bfactor() on the same
# data and the same quadrature: 21 equally spaced points from -6 to 6 for
# the general trait and for every specific trait (mirt's theta_lim and
# quadpts = 21; grid = list(general = quadrature_grid(1, 21), specific =
# quadrature_grid(1, 21)) here).
#
# Agreement: a 2PL bifactor model (3,000 x 12, three specific traits) and a
# graded one (3,000 x 16, four specific traits, 4 categories), both fit to
# tol = 1e-6 (mirt: TOL = 1e-6) with standard errors (here the observed
# information from differences of the reduced gradient; mirt: its default
# for bfactor()). Prints the log-likelihoods, the largest differences of
# the estimates and of the standard errors.
#
# Speed: one general and 6 specific traits on 10,000 x 36 graded items (4
# categories), default tol 1e-4 on both, no standard errors; Quenmire at 1
# and 8 threads, mirt as it comes and with mirtCluster(8), the faster taken
# as its fastest configuration. Times are elapsed seconds of one fit.
# Run from the repository root:
#   QUENMIRE_BENCH_LIB=/work/wt/mirt-lib Rscript bench/compare-bifactor.R LIB
# LIB holds the Quenmire build; mirt comes from the benchmarks' library.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else .libPaths()[1]
source(file.path("bench", "install-mirt.R"))
.libPaths(c(lib, bench_library(), .libPaths()))
suppressPackageStartupMessages({
  library(Quenmire, lib.loc = lib)
  library(mirt)
})

source(file.path("bench", "bifactor-data.R"))

grid21 <- list(general = quadrature_grid(1, 21), specific = quadrature_grid(1, 21))

ours <- function(x, specific, model, tol, se, threads = NULL)
  irt_fit(x, model = model, loadings = loadings_of(specific), structure = "bifactor", grid = grid21,
          tol = tol, se = se, threads = threads)

theirs <- function(x, specific, itemtype, tol, se)
  bfactor(x, specific, itemtype = itemtype, quadpts = 21, TOL = tol, SE = se, verbose = FALSE)

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}

# mirt's estimates in our layout (a1 general, a2 ... specific, d or d1 ...).
mirt_estimates <- function(m, columns) {
  cm <- coef(m, simplify = TRUE)$items
  cm[, intersect(columns, colnames(cm)), drop = FALSE]
}

# mirt's SEs in the same layout, from each item's parameter names.
mirt_ses <- function(m, items, columns) {
  out <- matrix(NA_real_, length(items), length(columns), dimnames = list(items, columns))
  pars <- extract.mirt(m, "pars")
  for (i in seq_along(items)) {
    p <- pars[[i]]
    at <- match(columns, p@parnames)
    out[i, !is.na(at)] <- p@SEpar[at[!is.na(at)]]
  }
  out
}

agreement <- function(label, x, specific, model, itemtype) {
  q <- elapsed(ours(x, specific, model, 1e-6, TRUE))
  m <- elapsed(theirs(x, specific, itemtype, 1e-6, TRUE))
  est <- coef(q$value)
  columns <- colnames(est)[colSums(q$value$free) > 0]
  theirs_est <- mirt_estimates(m$value, columns)
  se_ours <- matrix(NA_real_, nrow(est), length(columns), dimnames = list(rownames(est), columns))
  s <- sqrt(diag(vcov(q$value)))
  for (nm in names(s)) {
    parts <- strsplit(nm, ":", fixed = TRUE)[[1]]
    if (parts[2] %in% columns) se_ours[parts[1], parts[2]] <- s[[nm]]
  }
  se_theirs <- mirt_ses(m$value, rownames(est), columns)
  free <- q$value$free[, columns, drop = FALSE]
  sprintf("| %s | %.4f | %.4f | %.2e | %.2e | %.2e | %s | %.1f | %.1f |", label, logLik(q$value),
          logLik(m$value), logLik(q$value) - logLik(m$value),
          max(abs(est[, columns][free] - theirs_est[free])),
          max(abs(se_ours[free] - se_theirs[free]), na.rm = TRUE),
          sprintf("%s / %s", if (q$value$converged) "yes" else "no", if (extract.mirt(m$value, "converged")) "yes" else "no"),
          q$seconds, m$seconds)
}

cat("| model | loglik Quenmire | loglik mirt | difference | largest estimate difference | largest SE difference | converged (Quenmire / mirt) | Quenmire s | mirt s |\n")
cat("|---|---|---|---|---|---|---|---|---|\n")
spec12 <- rep(1:3, each = 4)
cat(agreement("2PL, 3,000 x 12, G + 3 specific", simulate(3000, spec12, 2L, 2), spec12, "2PL", "2PL"), "\n")
spec16 <- rep(1:4, each = 4)
cat(agreement("graded (4 cat.), 3,000 x 16, G + 4 specific", simulate(3000, spec16, 4L, 3), spec16, "graded",
              "graded"), "\n")

cat("\n| 10,000 x 36 graded, G + 6 specific | seconds | EM cycles | loglik |\n|---|---|---|---|\n")
spec36 <- rep(1:6, each = 6)
big <- simulate(10000, spec36, 4L, 7)
for (threads in c(1L, 8L)) {
  r <- elapsed(ours(big, spec36, "graded", 1e-4, FALSE, threads))
  cat(sprintf("| Quenmire, %d thread(s) | %.1f | %d | %.3f |\n", threads, r$seconds, r$value$iterations,
              logLik(r$value)))
}
r <- elapsed(theirs(big, spec36, "graded", 1e-4, FALSE))
cat(sprintf("| mirt bfactor() | %.1f | %d | %.3f |\n", r$seconds, extract.mirt(r$value, "iterations"),
            logLik(r$value)))
mirtCluster(8)
r <- elapsed(theirs(big, spec36, "graded", 1e-4, FALSE))
mirtCluster(remove = TRUE)
cat(sprintf("| mirt bfactor(), mirtCluster(8) | %.1f | %d | %.3f |\n", r$seconds,
            extract.mirt(r$value, "iterations"), logLik(r$value)))
