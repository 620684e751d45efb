# Quenmire beside TAM at one thread: the 2PL on W1 (10,000 x 40), the
# generalized partial credit and the partial credit model on W8 (10,000 x
# 20, 5 categories), in three settings: both at their defaults (Quenmire's
# 61-node grid, TAM's 21 nodes on [-6, 6] and its convergence rules); both
# on TAM's 21 nodes (normal weights), TAM at its defaults otherwise; both
# on Quenmire's 61-node grid on [-6, 6], TAM's parameter change criterion
# at 1e-4 and its deviance criterion off. TAM's partial credit model fixes every slope at 1 and
# estimates the trait's variance; Quenmire's estimates one common slope of
# a standard normal trait: the same model, whose log-likelihoods agree.
# Runs of the two engines alternate; each cell is the median of `runs`
# wall-clock seconds (TAM's of `tam_runs`, default 1: its fits on 61 nodes
# take minutes). TAM is installed into the benchmarks' library like
# mirt (bench/install-mirt.R). Run from the repository root:
#   QUENMIRE_LIB=LIB QUENMIRE_BENCH_LIB=/path/to/bench-lib Rscript bench/compare-tam.R [runs] [tam_runs]
args <- commandArgs(trailingOnly = TRUE)
runs <- if (length(args) >= 1) as.integer(args[1]) else 3L
tam_runs <- if (length(args) >= 2) as.integer(args[2]) else 1L
Sys.setenv(OMP_NUM_THREADS = 1)
source("bench/workloads.R")
source("bench/install-mirt.R")
lib <- bench_library()
.libPaths(c(lib, .libPaths()))
if (!requireNamespace("TAM", quietly = TRUE))
  utils::install.packages("TAM", lib = lib, repos = "https://cloud.r-project.org")
quenmire_lib <- Sys.getenv("QUENMIRE_LIB", "")
suppressPackageStartupMessages({
  if (nzchar(quenmire_lib)) library(Quenmire, lib.loc = quenmire_lib) else library(Quenmire)
  library(TAM, lib.loc = lib)
})
options(quenmire.threads = 1)
write_workload_data(c("W1", "W8"))
load_average <- function() scan("/proc/loadavg", n = 1, quiet = TRUE)

cases <- list(
  list(label = "2PL, W1", data = "W1", quenmire = "2PL", tam = "2PL"),
  list(label = "GPCM, W8", data = "W8", quenmire = "gpcm", tam = "GPCM"),
  list(label = "PCM, W8", data = "W8", quenmire = "pcm", tam = "PCM"))
tam_call <- function(case, x, grid) {
  control <- list(progress = FALSE)
  if (grid == "61") control <- c(control, list(nodes = seq(-6, 6, length.out = 61), conv = tolerance, convD = 1e-12,
                                       maxiter = 5000))
  if (case$tam == "PCM") TAM::tam.mml(x, irtmodel = "PCM", control = control, verbose = FALSE)
  else TAM::tam.mml.2pl(x, irtmodel = case$tam, control = control, verbose = FALSE)
}

loads <- numeric(0)
cat("| model | grid | Quenmire (s) | TAM (s) | TAM / Quenmire | log-likelihood Quenmire | TAM | iterations Quenmire / TAM |\n")
cat("|---|---|---:|---:|---:|---:|---:|---|\n")
for (case in cases) {
  x <- read_workload_data(case$data)$x
  x <- x - min(x)
  colnames(x) <- paste0("i", seq_len(ncol(x)))
  for (setting in c("defaults", "21", "61")) {
    grid <- switch(setting, defaults = quadrature_grid(1), "21" = bench_grid(21, 1), "61" = bench_grid(61, 1))
    times <- matrix(NA_real_, runs, 2)
    for (r in seq_len(runs)) {
      times[r, 1] <- system.time(q <- irt_fit(x, case$quenmire, grid = grid, tol = tolerance, se = FALSE))[["elapsed"]]
      if (r <= tam_runs) times[r, 2] <- system.time(m <- tam_call(case, x, setting))[["elapsed"]]
      loads <- c(loads, load_average())
    }
    tq <- median(times[, 1])
    tt <- median(times[, 2], na.rm = TRUE)
    cat(sprintf("| %s | %s | %.3f | %.3f | %.1f | %.2f | %.2f | %d / %d |\n", case$label,
                switch(setting, defaults = sprintf("defaults (Quenmire %d nodes, TAM 21)", nrow(grid$nodes)),
                       "21" = "21 nodes, both; TAM's rules", "61" = "61 nodes, both; TAM conv 1e-4"),
                tq, tt, tt / tq, q$loglik, m$ic$loglike, q$iterations, m$iter))
  }
}
cat(sprintf("\nQuenmire: median of %d runs, TAM: of %d; 1 thread, load average (1 min) %.1f-%.1f, %s UTC.\n", runs, min(runs, tam_runs), min(loads), max(loads),
            format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC")))
