# Runs the benchmarks: every workload with Quenmire and with mirt, each run
# in its own process, then the micro-benchmarks of the core, and writes the
# table into bench/results.md. Run from the repository root:
#   Rscript bench/run.R [WORKLOAD ...]
# Environment:
#   QUENMIRE_LIB            use the Quenmire installed there instead of
#                           building this checkout into bench/lib/quenmire
#   QUENMIRE_BENCH_THREADS  threads for both engines (default 8, or the cores if fewer)
#   QUENMIRE_BENCH_REPS     runs per workload (default 3; W6 and W7 run once)
#   QUENMIRE_BENCH_LABEL    name of this run's record in bench/out/ (default "latest")
#   QUENMIRE_BENCH_NO_MICRO set to skip the micro-benchmarks
#   QUENMIRE_BENCH_ENGINES  engines to run (default "quenmire mirt")
#   QUENMIRE_BENCH_BUILD    how the Quenmire in QUENMIRE_LIB was built (for the table)
#   QUENMIRE_BENCH_RESULTS  file whose table is rewritten (default bench/results.md)
source(file.path("bench", "workloads.R"))
source(file.path("bench", "install-mirt.R"))
source(file.path("bench", "report.R"))

ids <- commandArgs(trailingOnly = TRUE)
# The classic routines fit the dichotomous and graded workloads, and score.
if (!length(ids)) ids <- names(workloads)[vapply(workloads, function(w)
  is.null(w$model) || w$model %in% c("1PL", "2PL", "3PL", "graded", "scoring"), NA)]
threads <- as.integer(Sys.getenv("QUENMIRE_BENCH_THREADS", min(8L, parallel::detectCores())))
reps <- as.integer(Sys.getenv("QUENMIRE_BENCH_REPS", "3"))
label <- Sys.getenv("QUENMIRE_BENCH_LABEL", "latest")
engines <- strsplit(Sys.getenv("QUENMIRE_BENCH_ENGINES", "quenmire mirt"), "[ ,]+")[[1]]
rscript <- file.path(R.home("bin"), "Rscript")

lib <- bench_library()
install_mirt(lib)

qlib <- Sys.getenv("QUENMIRE_LIB", "")
build <- Sys.getenv("QUENMIRE_BENCH_BUILD", "")
if (!nzchar(qlib)) {
  qlib <- file.path(lib, "quenmire")
  dir.create(qlib, showWarnings = FALSE)
  source(file.path("tools", "install-package.R"))
  install_quenmire(qlib)
  build <- checkout_description()
}
qlib <- normalizePath(qlib)

write_workload_data(ids)
dir.create(file.path("bench", "out", label), recursive = TRUE, showWarnings = FALSE)

runs <- list()
for (id in ids) {
  n <- if (id %in% c("W6", "W7")) 1L else reps
  for (k in seq_len(n)) {
    for (engine in engines) {
      out <- file.path("bench", "out", label, sprintf("%s-%s-%d.rds", id, engine, k))
      cat(sprintf("%-4s %-8s run %d ... ", id, engine, k))
      env <- c(paste0("OMP_NUM_THREADS=", threads), paste0("QUENMIRE_LIB=", qlib))
      status <- system2(rscript, c(file.path("bench", "run-one.R"), engine, id, threads, out),
                        env = env, stdout = "", stderr = "")
      if (status != 0 || !file.exists(out)) {
        cat("failed (status", status, ")\n")
        next
      }
      r <- readRDS(out)
      cat(sprintf("%s s\n", paste(format(r$seconds, digits = 4), collapse = " / ")))
      runs[[length(runs) + 1]] <- r
    }
  }
}
saveRDS(runs, file.path("bench", "out", label, "runs.rds"))

micro <- if (nzchar(Sys.getenv("QUENMIRE_BENCH_NO_MICRO"))) NULL else {
  source(file.path("bench", "micro.R"))
  run_micro(threads)
}
saveRDS(micro, file.path("bench", "out", label, "micro.rds"))

table <- report_table(runs, micro, threads, lib, qlib, build)
write_results_section(table, Sys.getenv("QUENMIRE_BENCH_RESULTS", file.path("bench", "results.md")))
cat(table, sep = "\n")
