# What the core's model kept on a fit (fit$core_model) saves: the routines
# that follow a fit (observed and cross-product standard errors, EAP and
# MAP scores of the fit's own responses) timed with the kept model and
# with it dropped, so that each call builds the pattern table and tables
# again from the fit, as a fit read back in a new session does on its
# first call. W1 (2PL, 10,000 x 40) and W3 (graded, 10,000 x 20), 61
# nodes; the two paths are timed in turn, `runs` times each at `threads`
# threads, and the min and median wall-clock seconds are shown. With a
# library without fit$core_model (before it) only the rebuilt path runs. The results of the two paths are
# compared too (the largest absolute difference; 0 is expected). Run from
# the repository root:
#   Rscript bench/core-model.R LIB [runs] [threads]
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
runs <- if (length(args) >= 2) as.integer(args[2]) else 15L
threads <- if (length(args) >= 3) as.integer(args[3]) else 1L
Sys.setenv(OMP_NUM_THREADS = threads)
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Quenmire))
source("bench/workloads.R")
options(quenmire.threads = threads)
invisible(Quenmire:::set_threads(threads))

seconds <- function(f) system.time(f())[["elapsed"]]
# The two paths timed in turn, run after run: min and median of each.
paired_seconds <- function(kept, rebuilt) {
  times <- vapply(seq_len(runs), function(k) c(if (!is.null(kept)) seconds(kept) else NA, seconds(rebuilt)),
              numeric(2))
  c(kept_min = min(times[1, ]), kept_median = median(times[1, ]), rebuilt_min = min(times[2, ]),
    rebuilt_median = median(times[2, ]))
}
largest_difference <- function(a, b) {
  a <- unlist(a); b <- unlist(b)
  if (length(a) != length(b)) return(Inf)
  max(abs(a - b))
}

calls <- list(
  "SEs (observed)" = function(f) Quenmire:::compute_se(f, "observed")$vcov,
  "SEs (crossprod)" = function(f) Quenmire:::compute_se(f, "crossprod")$vcov,
  "EAP scores" = function(f) irt_scores(f, method = "EAP", format = "matrix"),
  "MAP scores" = function(f) irt_scores(f, method = "MAP", format = "matrix"))

rows <- list()
for (id in c("W1", "W3")) {
  w <- workloads[[id]]
  x <- simulate_workload(w)$x
  colnames(x) <- paste0("i", seq_len(ncol(x)))
  fit <- irt_fit(x, "2PL", type = if (w$model == "graded") "graded" else "dichotomous",
                 grid = quadrature_grid(points = w$points), tol = tolerance, se = FALSE)
  rebuilt <- fit
  rebuilt["core_model"] <- list(NULL)
  has_kept <- !is.null(fit$core_model)
  for (name in names(calls)) {
    call <- calls[[name]]
    same <- largest_difference(call(fit), call(rebuilt))
    timed <- paired_seconds(if (has_kept) function() call(fit), function() call(rebuilt))
    rows[[length(rows) + 1L]] <- data.frame(workload = id, routine = name, t(timed), difference = same,
                                            check.names = FALSE)
  }
}
out <- do.call(rbind, rows)
out$saved_median <- out$rebuilt_median - out$kept_median
cat(sprintf("threads = %d, runs = %d, load %.1f\n", threads, runs, scan("/proc/loadavg", n = 1, quiet = TRUE)))
print(out, digits = 3, row.names = FALSE, width = 200)
