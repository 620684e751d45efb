# What follows the fit, beside the fit itself and beside mirt: the item
# parameters' standard errors (observed information: Quenmire's Louis
# identity, mirt's SE.type = "Oakes"), item_fit() (S-X2 and the mean
# squares; mirt: itemfit(fit_stats = "S_X2")), model_fit() (M2, or M2* where
# the margins are collapsed; mirt: M2(type = "M2*")) and irt_scores() (EAP
# with posterior SDs; mirt: fscores(method = "EAP", full.scores.SE = TRUE))
# on W1 (2PL 10k x 40), W3 (graded 10k x 20) and W4 (2PL d = 2, 5k x 30,
# 31^2 grid). Both engines fit the same model on the same grid (tolerance
# 1e-4); the two engines' calls are interleaved, run after run, and each
# cell is the median wall-clock seconds of `runs` runs at `threads`
# threads (mirt's OpenMP threads, no cluster). Run from the repository
# root:
#   QUENMIRE_LIB=LIB QUENMIRE_BENCH_LIB=/path/to/mirt-lib Rscript bench/after-fit.R [runs] [threads] [workloads]
args <- commandArgs(trailingOnly = TRUE)
runs <- if (length(args) >= 1) as.integer(args[1]) else 3L
threads <- if (length(args) >= 2) as.integer(args[2]) else 1L
ids <- if (length(args) >= 3) strsplit(args[3], ",")[[1]] else c("W1", "W3", "W4")
Sys.setenv(OMP_NUM_THREADS = threads)
source("bench/workloads.R")
source("bench/install-mirt.R")
load_engines()
mirt::mirtCluster(NULL, omp_threads = threads)
# The session's team for the calls made outside irt_fit() (the standard
# errors are timed through the internal compute_se()).
options(quenmire.threads = threads)
invisible(Quenmire:::set_threads(threads))
write_workload_data(ids)

seconds <- function(expr, env = parent.frame()) system.time(eval(expr, env))[["elapsed"]]
load_average <- function() scan("/proc/loadavg", n = 1, quiet = TRUE)

rows <- list()
loads <- numeric(0)
for (id in ids) {
  w <- workloads[[id]]
  x <- read_workload_data(id)$x
  colnames(x) <- paste0("i", seq_len(ncol(x)))
  graded <- w$model == "graded"
  grid <- bench_grid(w$points, w$dims)
  q_fit <- quote(irt_fit(x, "2PL", type = if (graded) "graded" else "dichotomous", dims = w$dims,
                         grid = grid, tol = tolerance, se = FALSE))
  q <- eval(q_fit)
  # mirt on the same model: Quenmire's exploratory d = 2 model fixes the
  # first item's second slope at 0, and the graded fit may hold an item at
  # its start; mirt's values table holds the same.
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
  method <- if (graded) "M2*" else "M2"
  tasks <- list(
    fit = list(q = q_fit, m = quote(m_call(FALSE))),
    `standard errors` = list(q = quote(Quenmire:::compute_se(q, "observed")),
                             m = quote(mirt::extract.mirt(m_call(TRUE), "time")[["SE"]])),
    `item_fit()` = list(q = quote(item_fit(q)), m = quote(mirt::itemfit(m, fit_stats = "S_X2"))),
    `model_fit()` = list(q = quote(model_fit(q)), m = quote(mirt::M2(m, type = method))),
    `irt_scores() EAP + SD` = list(q = quote(irt_scores(q)),
                                   m = quote(mirt::fscores(m, method = "EAP", full.scores.SE = TRUE))))
  for (task in names(tasks)) {
    if (w$dims > 1 && task == "item_fit()") next  # S-X2 in d = 2 is not the same statistic
    times <- matrix(NA_real_, runs, 2)
    for (r in seq_len(runs)) {
      times[r, 1] <- seconds(tasks[[task]]$q)
      # mirt reports the seconds of its SE step alone; elsewhere the call's.
      mt <- seconds(quote(v <- eval(tasks[[task]]$m)))
      times[r, 2] <- if (task == "standard errors") v else mt
      loads <- c(loads, load_average())
    }
    rows[[length(rows) + 1L]] <- data.frame(workload = id, task = task, quenmire = median(times[, 1]),
                                            mirt = median(times[, 2]))
  }
}
out <- do.call(rbind, rows)
fit_q <- setNames(out$quenmire[out$task == "fit"], out$workload[out$task == "fit"])
cat(sprintf("%d runs per cell, %d thread(s), load average (1 min) %.1f-%.1f, %s UTC.\n\n", runs, threads,
            min(loads), max(loads), format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC")))
cat("| workload | task | Quenmire (s) | over Quenmire's fit | mirt (s) | mirt / Quenmire |\n|---|---|---:|---:|---:|---:|\n")
for (k in seq_len(nrow(out)))
  cat(sprintf("| %s | %s | %.3f | %.2f | %.3f | %.1f |\n", out$workload[k], out$task[k], out$quenmire[k],
              out$quenmire[k] / fit_q[[out$workload[k]]], out$mirt[k], out$mirt[k] / out$quenmire[k]))
