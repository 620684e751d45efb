# mirt at its fastest: the workloads' fits (tolerance 1e-4, the same grid as
# Quenmire's) with mirt's OpenMP threads alone and with a cluster of R
# worker processes beside them (mirtCluster(n, omp_threads =), a socket
# cluster (use_mirai = FALSE) or, where the mirai package is installed, a
# mirai one). Each configuration runs in a fresh process (one untimed
# warm-up fit, then `runs` timed ones); the configurations alternate, run
# after run. Prints the median seconds of each, and which is fastest per
# workload. Run from the repository root:
#   QUENMIRE_BENCH_LIB=/path/to/mirt-lib Rscript bench/mirt-configurations.R [threads] [runs] [workloads]
source(file.path("bench", "workloads.R"))
source(file.path("bench", "install-mirt.R"))
args <- commandArgs(trailingOnly = TRUE)

# The configurations, by name: the cluster's workers and mirt's OpenMP threads.
configurations <- function(threads) list(
  omp = list(cluster = 0L, omp = threads, mirai = FALSE),
  socket_omp = list(cluster = threads, omp = threads, mirai = FALSE),
  socket = list(cluster = threads, omp = 1L, mirai = FALSE),
  mirai_omp = list(cluster = threads, omp = threads, mirai = TRUE))

# Sets up mirt as configuration `conf` says (also used by bench/run-one.R).
mirt_configure <- function(conf) {
  if (conf$cluster > 0L) mirt::mirtCluster(conf$cluster, omp_threads = conf$omp, use_mirai = conf$mirai)
  else mirt::mirtCluster(NULL, omp_threads = conf$omp)
}

mirt_fit <- function(id) {
  w <- workloads[[id]]
  x <- read_workload_data(id)$x
  colnames(x) <- paste0("i", seq_len(ncol(x)))
  grid <- bench_grid(w$points, w$dims)
  technical <- list(customTheta = grid$nodes, customPriorFun = function(Theta, Etable) grid$weights,
                    NCYCLES = 500)
  itemtype <- switch(w$model, "3PL" = "3PL", graded = "graded", gpcm = "gpcm", "2PL")
  function() mirt::mirt(x, w$dims, itemtype = itemtype, TOL = tolerance, technical = technical, verbose = FALSE)
}

if (length(args) && args[1] == "child") {
  # Child: CONFIGURATION THREADS WORKLOAD RUNS OUT
  .libPaths(c(bench_library(), .libPaths()))
  suppressPackageStartupMessages(library(mirt))
  conf <- configurations(as.integer(args[3]))[[args[2]]]
  mirt_configure(conf)
  fit <- mirt_fit(args[4])
  invisible(fit())
  seconds <- vapply(seq_len(as.integer(args[5])), function(r) system.time(fit())[["elapsed"]], 0)
  saveRDS(seconds, args[6])
  quit(save = "no")
}

if (sys.nframe() == 0L) {
  threads <- if (length(args) >= 1) as.integer(args[1]) else 8L
  runs <- if (length(args) >= 2) as.integer(args[2]) else 3L
  ids <- if (length(args) >= 3) strsplit(args[3], ",")[[1]] else c("W1", "W3", "W8")
  lib <- install_mirt()
  .libPaths(c(lib, .libPaths()))
  names_of <- names(configurations(threads))
  if (!requireNamespace("mirai", quietly = TRUE)) names_of <- setdiff(names_of, "mirai_omp")
  write_workload_data(ids)
  rscript <- file.path(R.home("bin"), "Rscript")
  times <- list()
  loads <- numeric(0)
  for (r in seq_len(runs)) for (id in ids) for (conf in names_of) {
    out <- tempfile(fileext = ".rds")
    status <- system2(rscript, c("--vanilla", file.path("bench", "mirt-configurations.R"), "child", conf, threads,
                                 id, 1L, out))
    if (status != 0) stop(id, ": configuration ", conf, " failed")
    key <- paste(id, conf)
    times[[key]] <- c(times[[key]], readRDS(out))
    loads <- c(loads, scan("/proc/loadavg", n = 1, quiet = TRUE))
  }
  cat(sprintf("mirt %s, %d threads, %d processes per cell (one warm-up and one timed fit each), load average (1 min) %.1f-%.1f, %s UTC.\n\n",
              as.character(utils::packageVersion("mirt", lib.loc = lib)), threads, runs, min(loads), max(loads),
              format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC")))
  cat("| workload | ", paste(names_of, collapse = " | "), " | fastest |\n|---|", strrep("---:|", length(names_of)), "---|\n", sep = "")
  for (id in ids) {
    m <- vapply(names_of, function(conf) stats::median(times[[paste(id, conf)]]), 0)
    cat(sprintf("| %s | %s | %s |\n", id, paste(sprintf("%.2f", m), collapse = " | "), names_of[which.min(m)]))
  }
}
