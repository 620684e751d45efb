# Times the standard models of several Quenmire builds (and optionally
# mirt) on the workloads, runs interleaved so that changing load on the
# machine hits each alike, and prints markdown tables: median wall seconds
# of the whole irt_fit() call and of the core's call, the core's peak
# memory per distinct pattern, and whether the builds' estimates are
# identical to the first build's. Run from the repository root:
#   Rscript bench/standard-builds.R NAME=LIB [NAME=LIB ...] [mirt]
# Environment: QUENMIRE_BENCH_WORKLOADS (default "W1 W3 W4 W6"; W1m is W1
# with 20% missing), QUENMIRE_BENCH_THREADS (default "1 8"),
# QUENMIRE_BENCH_REPS (default 3; W6 gets the same unless
# QUENMIRE_BENCH_REPS_W6 says otherwise), QUENMIRE_BENCH_MIRT_REPS (default 1).
# Quenmire runs with MALLOC_MMAP_THRESHOLD_=131072, so that large blocks R
# frees go back to the system and the core's peak is its own.
source(file.path("bench", "workloads.R"))

args <- commandArgs(trailingOnly = TRUE)
with_mirt <- "mirt" %in% args
args <- setdiff(args, "mirt")
builds <- sub("^[^=]*=", "", args)
names(builds) <- sub("=.*", "", args)
ids <- strsplit(Sys.getenv("QUENMIRE_BENCH_WORKLOADS", "W1 W3 W4 W6"), "[ ,]+")[[1]]
teams <- as.integer(strsplit(Sys.getenv("QUENMIRE_BENCH_THREADS", "1 8"), "[ ,]+")[[1]])
reps <- as.integer(Sys.getenv("QUENMIRE_BENCH_REPS", "3"))
reps_w6 <- as.integer(Sys.getenv("QUENMIRE_BENCH_REPS_W6", reps))
mirt_reps <- as.integer(Sys.getenv("QUENMIRE_BENCH_MIRT_REPS", "1"))
rscript <- file.path(R.home("bin"), "Rscript")
write_workload_data(unique(vapply(sub("^W1m$", "W1", ids), function(id)
  if (is.null(workloads[[id]]$data)) id else workloads[[id]]$data, "")))

runs <- list()
run <- function(engine, id, team, lib = "") {
  out <- tempfile(fileext = ".rds")
  status <- system2(rscript, c(file.path("bench", "standard-one.R"), engine, id, team, out),
                    env = c(paste0("OMP_NUM_THREADS=", team), paste0("QUENMIRE_LIB=", lib),
                            if (engine == "quenmire") "MALLOC_MMAP_THRESHOLD_=131072"))
  if (status != 0) stop(id, " failed for ", engine, " ", lib)
  readRDS(out)
}
for (id in ids) for (team in teams) {
  n <- if (id == "W6") reps_w6 else reps
  for (k in seq_len(max(n, if (with_mirt) mirt_reps else 0L))) {
    if (k <= n) for (b in names(builds)) {
      r <- run("quenmire", id, team, normalizePath(builds[[b]]))
      runs[[length(runs) + 1]] <- c(r, list(build = b))
      cat(sprintf("%-4s %2d threads %-8s %.3f s (core %.3f s), %d iterations, core peak %.0f MB over %.0f MB\n",
                  id, team, b, r$seconds, r$core_seconds, r$iterations,
                  (r$core_peak_kb - r$core_before_kb) / 1024, r$core_before_kb / 1024))
    }
    if (with_mirt && k <= mirt_reps) {
      r <- run("mirt", id, team)
      runs[[length(runs) + 1]] <- c(r, list(build = "mirt"))
      cat(sprintf("%-4s %2d threads mirt     %.3f s, %d iterations\n", id, team, r$seconds, r$iterations))
    }
  }
}
saveRDS(runs, file.path("bench", "data", "standard-builds.rds"))

pick <- function(id, team, b) Filter(function(r) r$id == id && r$threads == team && r$build == b, runs)
med <- function(rs, f) stats::median(vapply(rs, function(r) as.numeric(r[[f]]), 0))
shown <- c(names(builds), if (with_mirt) "mirt")
lines <- c(paste0("| workload | threads | ", paste(shown, collapse = " | "),
                  " | core s | core peak B per pattern | iterations | estimates as the first build |"),
           paste0("|---|---|", paste(rep("---", length(shown) + 4), collapse = "|"), "|"))
for (id in ids) for (team in teams) {
  first <- pick(id, team, names(builds)[1])
  cells <- vapply(shown, function(b) formatC(med(pick(id, team, b), "seconds"), digits = 3, format = "fg"), "")
  core <- paste(vapply(names(builds), function(b) formatC(med(pick(id, team, b), "core_seconds"), digits = 3, format = "fg"), ""), collapse = " / ")
  mem <- paste(vapply(names(builds), function(b) {
    rs <- pick(id, team, b)
    formatC(med(lapply(rs, function(r) list(v = 1024 * (r$core_peak_kb - r$core_before_kb) / r$patterns)), "v"), digits = 4, format = "fg")
  }, ""), collapse = " / ")
  its <- paste(vapply(shown, function(b) format(med(pick(id, team, b), "iterations")), ""), collapse = " / ")
  same <- paste(vapply(names(builds), function(b)
    if (all(vapply(pick(id, team, b), function(r) identical(r$coef, first[[1]]$coef) && identical(r$loglik, first[[1]]$loglik), TRUE))) "yes" else "NO", ""),
    collapse = " / ")
  lines <- c(lines, sprintf("| %s | %d | %s | %s | %s | %s | %s |", id, team, paste(cells, collapse = " | "), core, mem, its, same))
}
writeLines(lines)
