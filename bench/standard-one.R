# One timed fit of the standard model of a workload, in a process of its
# own: Quenmire's irt_fit() (every parameter free) or mirt's fit of the same
# model on the same grid. Run from the repository root:
#   Rscript bench/standard-one.R ENGINE WORKLOAD THREADS OUT.rds
# ENGINE is "quenmire" (library from QUENMIRE_LIB) or "mirt". WORKLOAD is
# one of bench/workloads.R, or W1m: W1 with 20% of the responses missing at
# random (seed 520). The result holds the wall time of the fit, the
# iterations, the log-likelihood, the estimates, the process's resident
# memory before the call and its peak during it (the peak is reset through
# /proc/self/clear_refs just before the call), and for Quenmire the time
# and peak of the core's call alone (the .Call inside irt_fit).
run <- stats::setNames(as.list(commandArgs(trailingOnly = TRUE)), c("engine", "id", "threads", "out"))
engine <- run$engine
id <- run$id
threads <- as.integer(run$threads)
source(file.path("bench", "workloads.R"))
source(file.path("bench", "install-mirt.R"))
base <- if (id == "W1m") "W1" else id
w <- workloads[[base]]
x <- read_workload_data(base)$x
if (id == "W1m") {
  set.seed(520)
  x[sample(length(x), round(0.2 * length(x)))] <- NA
}
grid <- bench_grid(w$points, w$dims)

status_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(paste0("^", field, ":"), s, value = TRUE)))
}
reset_peak <- function() {
  invisible(tryCatch(writeLines("5", "/proc/self/clear_refs"), error = function(e) NULL))
}

result <- list(engine = engine, id = id, threads = threads)
if (engine == "quenmire") {
  library(Quenmire, lib.loc = Sys.getenv("QUENMIRE_LIB"))
  # The core's call alone: timed and its peak taken by wrapping .Call for
  # the model routine inside irt_fit's namespace.
  core <- new.env()
  core$seconds <- NA_real_
  core$peak_kb <- NA_real_
  core$before_kb <- NA_real_
  ns <- asNamespace("Quenmire")
  fit_described <- get("fit_described", ns)
  wrapped <- function(...) {
    gc()
    core$before_kb <- status_kb("VmRSS")
    reset_peak()
    t <- system.time(r <- fit_described(...))[["elapsed"]]
    core$peak_kb <- status_kb("VmHWM")
    core$seconds <- t
    r
  }
  assignInNamespace("fit_described", wrapped, ns)
  gc()
  result$before_kb <- status_kb("VmRSS")
  reset_peak()
  t <- system.time(fit <- irt_fit(x, dims = w$dims, grid = grid, tol = tolerance,
                                           threads = threads))[["elapsed"]]
  result$peak_kb <- status_kb("VmHWM")
  result$seconds <- t
  result$core_seconds <- core$seconds
  result$core_before_kb <- core$before_kb
  result$core_peak_kb <- core$peak_kb
  result$iterations <- fit$iterations
  result$loglik <- fit$loglik
  result$coef <- unname(coef(fit))
  result$patterns <- fit$core$patterns
} else {
  .libPaths(c(bench_library(), .libPaths()))
  suppressPackageStartupMessages(library(mirt))
  mirtCluster(NULL, omp_threads = threads)
  technical <- list(customTheta = grid$nodes, customPriorFun = function(Theta, Etable) grid$weights,
                    NCYCLES = 500)
  itemtype <- if (w$model == "graded") "graded" else if (w$model == "3PL") "3PL" else "2PL"
  colnames(x) <- paste0("i", seq_len(ncol(x)))
  gc()
  result$before_kb <- status_kb("VmRSS")
  reset_peak()
  t <- system.time(m <- mirt(x, w$dims, itemtype = itemtype, TOL = tolerance,
                             technical = technical, verbose = FALSE))[["elapsed"]]
  result$peak_kb <- status_kb("VmHWM")
  result$seconds <- t
  result$iterations <- extract.mirt(m, "iterations")
  result$loglik <- extract.mirt(m, "logLik")
}
saveRDS(result, run$out)
