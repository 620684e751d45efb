# Times several Quenmire builds on the workloads, runs interleaved so that
# changing load on the machine hits every build alike, and prints a markdown
# table of median wall times (the before and after of speed changes).
# Run from the repository root:
#   Rscript bench/compare-builds.R NAME=LIB [NAME=LIB ...]
# Environment: QUENMIRE_BENCH_WORKLOADS (default all but W3, whose graded
# code path these builds share), QUENMIRE_BENCH_THREADS (default 8),
# QUENMIRE_BENCH_REPS (default 3; W6 and W7 get one run less, at least 1).
source(file.path("bench", "workloads.R"))

builds <- commandArgs(trailingOnly = TRUE)
names(builds) <- sub("=.*", "", builds)
builds <- sub("^[^=]*=", "", builds)
ids <- strsplit(Sys.getenv("QUENMIRE_BENCH_WORKLOADS", "W1 W1r W2 W4 W5 W6 W7"), "[ ,]+")[[1]]
threads <- as.integer(Sys.getenv("QUENMIRE_BENCH_THREADS", min(8L, parallel::detectCores())))
reps <- as.integer(Sys.getenv("QUENMIRE_BENCH_REPS", "3"))
rscript <- file.path(R.home("bin"), "Rscript")
write_workload_data(ids)

times <- list()
for (id in ids) {
  n <- if (id %in% c("W6", "W7")) max(1L, reps - 1L) else reps
  for (k in seq_len(n)) for (b in names(builds)) {
    out <- tempfile(fileext = ".rds")
    status <- system2(rscript, c(file.path("bench", "run-one.R"), "quenmire", id, threads, out),
                      env = c(paste0("OMP_NUM_THREADS=", threads),
                              paste0("QUENMIRE_LIB=", normalizePath(builds[[b]]))))
    if (status != 0) stop(id, " failed for ", b)
    r <- readRDS(out)
    parts <- if (length(r$seconds) > 1) paste(id, names(r$seconds)) else id
    for (p in seq_along(parts)) {
      key <- paste(parts[p], b, sep = "\r")
      times[[key]] <- c(times[[key]], r$seconds[[p]])
    }
    cat(sprintf("%-4s %-6s %s\n", id, b, paste(format(r$seconds, digits = 3), collapse = " / ")))
  }
}

rows <- unique(sub("\r.*", "", names(times)))
med <- function(row, b) stats::median(times[[paste(row, b, sep = "\r")]])
lines <- c(sprintf("Median wall seconds, %d threads (runs per build: %d; W6 and W7: %d).",
                   threads, reps, max(1L, reps - 1L)), "",
           paste0("| workload | ", paste(names(builds), collapse = " | "), " |"),
           paste0("|---|", paste(rep("---", length(builds)), collapse = "|"), "|"))
for (row in rows)
  lines <- c(lines, paste0("| ", row, " | ",
                           paste(vapply(names(builds), function(b) formatC(med(row, b), digits = 3, format = "fg"), ""),
                                 collapse = " | "), " |"))
writeLines(lines)
