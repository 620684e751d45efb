# Cost of S-X2 and M2 on workloads W1 (2PL, 10,000 x 40) and W3 (graded
# 2PL, 10,000 x 20, 5 categories), Quenmire beside mirt, each on a model
# fitted by the same engine on the same 61-node grid. Wall-clock seconds of
# the statistic's call alone, median of `runs` runs. Run from the
# repository root:
#   QUENMIRE_LIB=/tmp/lib-checking Rscript bench/time-model-fit.R [runs] [threads]
args <- commandArgs(trailingOnly = TRUE)
runs <- if (length(args) >= 1) as.integer(args[1]) else 3L
threads <- if (length(args) >= 2) as.integer(args[2]) else 8L
Sys.setenv(OMP_NUM_THREADS = threads)
source("bench/workloads.R")
source("bench/install-mirt.R")
load_engines()
mirt::mirtCluster(NULL, omp_threads = threads)
write_workload_data(c("W1", "W3"))

median_time <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  median(vapply(seq_len(runs), function(r) system.time(eval(expr, env))[["elapsed"]], numeric(1)))
}

cat("| workload | statistic | Quenmire (s) | mirt (s) | Quenmire value | mirt value |\n")
cat("|---|---|---|---|---|---|\n")
for (id in c("W1", "W3")) {
  x <- read_workload_data(id)$x
  colnames(x) <- paste0("i", seq_len(ncol(x)))
  graded <- workloads[[id]]$model == "graded"
  q <- irt_fit(x, "2PL", type = if (graded) "graded" else "dichotomous", tol = tolerance)
  if (graded) {
    # mirt holds the item Quenmire holds at its starting values at the same values.
    values <- mirt::mirt(x, 1, "graded", pars = "values")
    z <- q$core$zetas[q$fixed_items, ]
    at <- values$item == colnames(x)[q$fixed_items] & values$name %in% c("a1", paste0("d", 1:4))
    values$value[at] <- z
    values$est[at] <- FALSE
    m <- mirt::mirt(x, 1, "graded", pars = values, quadpts = 61, theta_lim = c(-6, 6),
                    TOL = tolerance, verbose = FALSE)
  } else {
    m <- mirt::mirt(x, 1, "2PL", quadpts = 61, theta_lim = c(-6, 6), TOL = tolerance, verbose = FALSE)
  }
  cases <- Quenmire:::complete_cases(q, "S-X2")
  t_q <- median_time(sq <- Quenmire:::sx2_statistics(q, cases, 1))
  t_m <- median_time(sm <- mirt::itemfit(m, fit_stats = "S_X2"))
  cat(sprintf("| %s | S-X2, all %d items | %.2f | %.2f | sum %.1f | sum %.1f |\n", id, ncol(x), t_q, t_m,
              sum(sq$table$S_X2, na.rm = TRUE), sum(sm$S_X2, na.rm = TRUE)))
  t_q <- median_time(iq <- item_fit(q))
  cat(sprintf("| %s | item_fit() (S-X2, infit, outfit, EAP) | %.2f | | | |\n", id, t_q))
  t_q <- median_time(mq <- model_fit(q))
  t_m <- median_time(mm <- mirt::M2(m, type = "M2*"))
  cat(sprintf("| %s | %s (df %d) | %.2f | %.2f | %.2f | %.2f |\n", id, mq$statistic, mq$df, t_q, t_m,
              mq$M2, mm$M2))
}
