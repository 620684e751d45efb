# What follows the fit, beside the fit itself and beside mirt: the item
# parameters' standard errors (observed information: Quenmire's Louis
# identity, mirt's SE.type = "Oakes"), item_fit() (S-X2 and the mean
# squares; mirt: itemfit(fit_stats = "S_X2")), model_fit() (M2, or M2* where
# the margins are collapsed; mirt: M2(type = "M2*")) and irt_scores() (EAP
# with posterior SDs; mirt: fscores(method = "EAP", full.scores.SE = TRUE))
# on W1 (2PL 10k x 40), W3 (graded 10k x 20) and W4 (2PL d = 2, 5k x 30,
# 31^2 grid). Both engines fit the same model on the same grid (tolerance
# 1e-4); the two engines' calls are interleaved, run after run, and each
# cell is the median wall-clock seconds of `runs` runs.
#
# Each count of `threads` (e.g. "1,8") is run in turn: Quenmire's session
# team of that size, and mirt at its fastest configuration there
# (bench/mirt-configurations.R): OpenMP threads alone at 1 thread, a socket
# cluster of that many workers beside as many OpenMP threads above (or the
# configuration QUENMIRE_BENCH_MIRT names). mirt's standard errors are the
# seconds it reports for its SE step alone.
#
# QUENMIRE_BENCH_ENGINES=quenmire times Quenmire alone (for builds timed
# against each other, run after run); QUENMIRE_BENCH_TASKS names the tasks
# to time beside the fit (separated by ";"); with `out` the medians are
# also saved there (an .rds data frame). Run from the repository root:
#   QUENMIRE_LIB=LIB QUENMIRE_BENCH_LIB=/path/to/mirt-lib Rscript bench/after-fit.R [runs] [threads] [workloads] [out]
args <- commandArgs(trailingOnly = TRUE)
runs <- if (length(args) >= 1) as.integer(args[1]) else 3L
thread_counts <- if (length(args) >= 2) as.integer(strsplit(args[2], ",")[[1]]) else c(1L, 8L)
ids <- if (length(args) >= 3) strsplit(args[3], ",")[[1]] else c("W1", "W3", "W4")
out_file <- if (length(args) >= 4) args[4] else ""
with_mirt <- Sys.getenv("QUENMIRE_BENCH_ENGINES", "both") != "quenmire"
Sys.setenv(OMP_NUM_THREADS = max(thread_counts))
source("bench/workloads.R")
source("bench/install-mirt.R")
if (with_mirt) {
  load_engines()
  source("bench/mirt-configurations.R")
  # mirt's cluster workers load mirt from the benchmarks' library.
  Sys.setenv(R_LIBS = paste(unique(c(bench_library(), .libPaths())), collapse = .Platform$path.sep))
} else {
  quenmire_lib <- Sys.getenv("QUENMIRE_LIB", "")
  suppressPackageStartupMessages(if (nzchar(quenmire_lib)) library(Quenmire, lib.loc = quenmire_lib) else library(Quenmire))
}
write_workload_data(ids)

seconds <- function(expr, env = parent.frame()) system.time(eval(expr, env))[["elapsed"]]
load_average <- function() scan("/proc/loadavg", n = 1, quiet = TRUE)

# The session's team for the calls made outside irt_fit() (the standard
# errors are timed through the internal compute_se()), and mirt's
# configuration.
use_threads <- function(threads) {
  options(quenmire.threads = threads)
  invisible(Quenmire:::set_threads(threads))
  if (!with_mirt) return(invisible())
  if (threads != thread_counts[1]) try(suppressMessages(mirt::mirtCluster(remove = TRUE)), silent = TRUE)
  name <- if (threads == 1L) "omp" else Sys.getenv("QUENMIRE_BENCH_MIRT", "socket_omp")
  mirt_configure(configurations(threads)[[name]])
  invisible(name)
}

rows <- list()
loads <- numeric(0)
configuration <- character(0)
for (threads in thread_counts) {
  configuration[as.character(threads)] <- if (with_mirt) use_threads(threads) else { use_threads(threads); "-" }
  for (id in ids) {
    w <- workloads[[id]]
    x <- read_workload_data(id)$x
    colnames(x) <- paste0("i", seq_len(ncol(x)))
    graded <- w$model == "graded"
    grid <- bench_grid(w$points, w$dims)
    q_fit <- quote(irt_fit(x, "2PL", type = if (graded) "graded" else "dichotomous", dims = w$dims,
                           grid = grid, tol = tolerance, se = FALSE))
    q <- eval(q_fit)
    method <- if (graded) "M2*" else "M2"
    tasks <- list(
      fit = list(q = q_fit),
      `standard errors` = list(q = quote(Quenmire:::compute_se(q, "observed"))),
      `item_fit()` = list(q = quote(item_fit(q))),
      `model_fit()` = list(q = quote(suppressMessages(model_fit(q)))),
      `irt_scores() EAP + SD` = list(q = quote(irt_scores(q))))
    if (with_mirt) {
      # mirt on the same model: Quenmire's exploratory d = 2 model fixes
      # the first item's second slope at 0, and the graded fit may hold an
      # item at its start; mirt's values table holds the same.
      values <- mirt::mirt(x, w$dims, if (graded) "graded" else "2PL", pars = "values")
      if (length(q$fixed_items)) {
        z <- q$core$zetas[q$fixed_items, ]
        at <- values$item == colnames(x)[q$fixed_items] & values$name %in% c("a1", paste0("d", 1:4))
        values$value[at] <- z
        values$est[at] <- FALSE
      }
      m_call <- function(se) {
        if (w$dims == 1)
          mirt::mirt(x, 1, if (graded) "graded" else "2PL", pars = values, quadpts = w$points,
                     theta_lim = c(-6, 6), TOL = tolerance, verbose = FALSE, SE = se, SE.type = "Oakes")
        else
          mirt::mirt(x, w$dims, "2PL", pars = values, quadpts = w$points, theta_lim = c(-6, 6),
                     TOL = tolerance, verbose = FALSE, SE = se, SE.type = "Oakes")
      }
      m <- m_call(FALSE)
      tasks$fit$m <- quote(m_call(FALSE))
      tasks$`standard errors`$m <- quote(mirt::extract.mirt(m_call(TRUE), "time")[["SE"]])
      tasks$`item_fit()`$m <- quote(mirt::itemfit(m, fit_stats = "S_X2"))
      # item_fit() gives the mean squares too, which mirt computes from its
      # EAP scores when asked.
      tasks$`item_fit() [mirt: S_X2 + infit]` <- list(q = quote(item_fit(q)),
                                                      m = quote(mirt::itemfit(m, fit_stats = c("S_X2", "infit"))))
      tasks$`model_fit()`$m <- quote(mirt::M2(m, type = method))
      tasks$`irt_scores() EAP + SD`$m <- quote(mirt::fscores(m, method = "EAP", full.scores.SE = TRUE))
    }
    chosen <- Sys.getenv("QUENMIRE_BENCH_TASKS", "")
    for (task in names(tasks)) {
      if (w$dims > 1 && startsWith(task, "item_fit()")) next  # S-X2 in d = 2 is not the same statistic
      if (nzchar(chosen) && task != "fit" && !task %in% strsplit(chosen, ";")[[1]]) next
      times <- matrix(NA_real_, runs, 2)
      for (r in seq_len(runs)) {
        times[r, 1] <- seconds(tasks[[task]]$q)
        if (with_mirt) {
          # mirt reports the seconds of its SE step alone; elsewhere the call's.
          mt <- seconds(quote(v <- eval(tasks[[task]]$m)))
          times[r, 2] <- if (task == "standard errors") v else mt
        }
        loads <- c(loads, load_average())
      }
      rows[[length(rows) + 1L]] <- data.frame(threads = threads, workload = id, task = task,
                                              quenmire = stats::median(times[, 1]),
                                              mirt = stats::median(times[, 2]))
    }
  }
}
out <- do.call(rbind, rows)
if (nzchar(out_file)) saveRDS(out, out_file)
cat(sprintf("%d runs per cell, load average (1 min) %.1f-%.1f, %s UTC; mirt: %s.\n\n", runs,
            min(loads), max(loads), format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"),
            paste(sprintf("%s at %s thread(s)", configuration, names(configuration)), collapse = ", ")))
cat("| threads | workload | task | Quenmire (s) | over Quenmire's fit | mirt (s) | mirt / Quenmire |\n|---:|---|---|---:|---:|---:|---:|\n")
for (k in seq_len(nrow(out))) {
  fit_q <- out$quenmire[out$task == "fit" & out$workload == out$workload[k] & out$threads == out$threads[k]]
  cat(sprintf("| %d | %s | %s | %.3f | %.2f | %.3f | %.1f |\n", out$threads[k], out$workload[k], out$task[k],
              out$quenmire[k], out$quenmire[k] / fit_q, out$mirt[k], out$mirt[k] / out$quenmire[k]))
}
