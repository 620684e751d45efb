# model_fit() under the bifactor reduction beside mirt's M2() on a bfactor()
# fit: each package's M2* (graded) or M2 (2PL) of its own fit of the same
# data on the same quadrature (21 equally spaced points from -6 to 6 for the
# general trait and every specific trait), and the elapsed seconds of the
# statistic alone (the fit is not timed). Quenmire at 1 and 8 threads.
# Both fits run to tol = 1e-6, so the two statistics differ by the
# estimates' difference and by mirt's integration of the margins.
# Run from the repository root:
#   QUENMIRE_BENCH_LIB=/work/wt/mirt-lib Rscript bench/compare-bifactor-m2.R LIB [big]
# LIB holds the Quenmire build; "big" adds the 10,000 x 36 graded model
# with 6 specific traits (mirt's M2() then runs for a long time).
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else .libPaths()[1]
big <- "big" %in% args
source(file.path("bench", "install-mirt.R"))
.libPaths(c(lib, bench_library(), .libPaths()))
suppressPackageStartupMessages({
  library(Quenmire, lib.loc = lib)
  library(mirt)
})

source(file.path("bench", "bifactor-data.R"))

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}

grid21 <- list(general = quadrature_grid(1, 21), specific = quadrature_grid(1, 21))

row <- function(label, x, specific, model, itemtype, statistic, tol = 1e-6) {
  ours <- irt_fit(x, model = model, loadings = loadings_of(specific), structure = "bifactor", grid = grid21,
                  tol = tol, max_iterations = 2000)
  theirs <- bfactor(x, specific, itemtype = itemtype, quadpts = 21, TOL = tol, verbose = FALSE)
  # model_fit() runs on the team the session has; set for each run.
  Quenmire:::set_threads(1L)
  one <- elapsed(model_fit(ours, statistic))
  Quenmire:::set_threads(8L)
  eight <- elapsed(model_fit(ours, statistic))
  m <- elapsed(M2(theirs, type = statistic))
  sprintf("| %s | %s | %.3f / %d | %.3f / %d | %.2f | %.2f | %.2f | %.1fx |", label, statistic, one$value$M2,
          one$value$df, m$value$M2, m$value$df, one$seconds, eight$seconds, m$seconds,
          m$seconds / min(one$seconds, eight$seconds))
}

cat(sprintf("uptime: %s\n\n", paste(system("uptime", intern = TRUE), collapse = " ")))
cat("| model | statistic | Quenmire M2 / df | mirt M2 / df | Quenmire s, 1 thread | Quenmire s, 8 threads | mirt s | mirt / Quenmire |\n")
cat("|---|---|---|---|---|---|---|---|\n")
spec12 <- rep(1:3, each = 4)
cat(row("2PL, 3,000 x 12, G + 3 specific", simulate(3000, spec12, 2L, 2), spec12, "2PL", "2PL", "M2"), "\n")
spec16 <- rep(1:4, each = 4)
cat(row("graded (4 cat.), 3,000 x 16, G + 4 specific", simulate(3000, spec16, 4L, 3), spec16, "graded", "graded",
        "M2*"), "\n")
if (big) {
  spec36 <- rep(1:6, each = 6)
  cat(row("graded (4 cat.), 10,000 x 36, G + 6 specific", simulate(10000, spec36, 4L, 7), spec36, "graded",
          "graded", "M2*"), "\n")
}
