# Cost of the limited-information statistics of graded items on workload W3
# (graded, 10,000 x 20, 5 categories): M2* (210 margins), C2 (270) and M2
# on every category margin (3,120), Quenmire beside mirt's M2(type = ) where
# mirt has the statistic, each on its own fit on the same 61-node grid.
# Wall-clock seconds of the statistic's call alone, median of `runs` runs.
# Run from the repository root:
#   QUENMIRE_LIB=LIB QUENMIRE_BENCH_LIB=LIB Rscript bench/time-limited-information.R [runs]
args <- commandArgs(trailingOnly = TRUE)
runs <- if (length(args) >= 1) as.integer(args[1]) else 3L
source("bench/workloads.R")
source("bench/install-mirt.R")
load_engines()
write_workload_data("W3")

median_time <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  median(vapply(seq_len(runs), function(r) system.time(eval(expr, env))[["elapsed"]], numeric(1)))
}

x <- read_workload_data("W3")$x
colnames(x) <- paste0("i", seq_len(ncol(x)))
q <- irt_fit(x, "graded", tol = tolerance, se = FALSE)
m <- mirt::mirt(as.data.frame(x), 1, "graded", quadpts = 61, theta_lim = c(-6, 6), TOL = tolerance,
                verbose = FALSE)
cat("| statistic | margins | df Quenmire | Quenmire (s) | mirt (s) | Quenmire value | mirt value |\n")
cat("|---|---|---|---|---|---|---|\n")
for (s in c("M2*", "C2", "M2")) {
  t_q <- median_time(r <- suppressMessages(model_fit(q, s)))
  peer <- if (s != "M2") {
    t_m <- median_time(mm <- mirt::M2(m, type = s))
    c(sprintf("%.2f", t_m), sprintf("%.2f", mm$M2))
  } else c("(none)", "")
  cat(sprintf("| %s | %d | %d | %.2f | %s | %.2f | %s |\n", s, r$df + r$parameters, r$df, t_q, peer[1], r$M2,
              peer[2]))
}
