# W6 (1,000,000 x 30, 2PL) fitted by the standard routine and by the classic
# one, one run each at 8 threads, with the standard routine's one-iteration
# fit for its fixed cost. Run from the repository root:
#   QUENMIRE_LIB=LIB Rscript bench/routines-w6.R
source(file.path("bench", "workloads.R"))
library(Quenmire, lib.loc = Sys.getenv("QUENMIRE_LIB"))
write_workload_data("W6")
x <- read_workload_data("W6")$x
once <- system.time(suppressWarnings(irt_fit(x, threads = 8, max_iterations = 1)))[["elapsed"]]
standard_time <- system.time(standard <- irt_fit(x, threads = 8))[["elapsed"]]
classic_time <- system.time(classic <- irt_fit(x, threads = 8, identification = "anchors"))[["elapsed"]]
cat(sprintf("standard: %.1f s, %d iterations, %.0f ms per iteration beyond the first (one-iteration fit %.1f s)\n",
            standard_time, standard$iterations,
            1000 * (standard_time - once) / (standard$iterations - 1), once))
cat(sprintf("classic: %.1f s, %d iterations; log-likelihoods differ by %.2g\n",
            classic_time, classic$iterations, standard$loglik - classic$loglik))
