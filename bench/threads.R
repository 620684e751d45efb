# Thread table: a 10,000 x 40 2PL fit (61 nodes) with each team size, on the
# machine as it is ("idle") and with one busy R process per processor
# ("busy"), each setting in a fresh R process. Run from the repository root:
#   Rscript bench/threads.R [--lib=DIR] [--reps=5] [--burners=N] [--out=FILE]
# Prints a markdown table of the median elapsed and CPU seconds of `reps`
# fits. "passive" rows run with OMP_WAIT_POLICY=passive set before R starts.
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
lib <- option("lib", .libPaths()[1])
reps <- as.integer(option("reps", "5"))
processors <- parallel::detectCores()
burners <- as.integer(option("burners", processors))
out_file <- option("out", "")
rscript <- file.path(R.home("bin"), "Rscript")

child <- sprintf('
suppressMessages(library(Quenmire, lib.loc = %s))
set.seed(1)
n <- 10000; items <- 40
theta <- rnorm(n)
a <- seq(0.6, 2, length.out = items); b <- seq(-1.5, 1.5, length.out = items)
x <- (matrix(runif(n * items), n) < plogis(outer(theta, a) + matrix(b, n, items, byrow = TRUE))) * 1L
threads <- as.integer(Sys.getenv("BENCH_THREADS"))
if (threads == 0L) threads <- quenmire_threads()
irt_fit(x, threads = threads)
times <- t(replicate(%d, { t0 <- proc.time(); irt_fit(x, threads = threads); t <- proc.time() - t0
  c(t[["elapsed"]], t[["user.self"]] + t[["sys.self"]]) }))
cat(sprintf("RESULT %%.3f %%.3f %%d\\n", median(times[, 1]), median(times[, 2]), threads))
', deparse(lib), reps)
script <- tempfile(fileext = ".R")
writeLines(child, script)

run <- function(threads, passive) {
  env <- c(sprintf("BENCH_THREADS=%d", threads), if (passive) "OMP_WAIT_POLICY=passive")
  out <- system2(rscript, c("--vanilla", script), stdout = TRUE, env = env)
  as.numeric(strsplit(sub("^RESULT ", "", grep("^RESULT", out, value = TRUE)), " ")[[1]])
}

# Thread counts, then the default (0: threads = quenmire_threads() in the
# child, which reads the load) without and with passive waiting.
settings <- unique(c(1L, 2L, 4L, max(1L, processors %/% 2L), 8L, processors))
settings <- settings[settings <= processors]
measure <- function() {
  rows <- lapply(settings, function(t) c(t, 0, 0, run(t, FALSE)))
  rows <- c(rows, list(c(0, 1, 0, run(0L, FALSE)), c(0, 1, 1, run(0L, TRUE)),
                       c(processors, 0, 1, run(processors, TRUE))))
  do.call(rbind, rows)
}

load_average <- function() if (file.exists("/proc/loadavg")) scan("/proc/loadavg", n = 1, quiet = TRUE) else NA
idle_load <- load_average()
idle <- measure()

# Busy: one endless R loop per processor, ended by process id afterwards.
pids <- vapply(seq_len(burners), function(i) {
  as.integer(system(sprintf("%s --vanilla -e 'repeat{}' >/dev/null 2>&1 & echo $!", shQuote(rscript)),
                    intern = TRUE))
}, integer(1))
stop_burners <- function() for (p in pids) tools::pskill(p)
# The default reads the one-minute load average: let it rise first.
Sys.sleep(as.numeric(option("settle", "70")))
busy_load <- load_average()
busy <- tryCatch(measure(), finally = stop_burners())

label <- function(row, used) sprintf("%s%s", if (row[2] == 1) sprintf("default (%d)", used) else sprintf("%d", row[1]),
                                     if (row[3] == 1) ", passive" else "")
lines <- c(
  sprintf("%d processors; median of %d fits per setting after one warm-up, each setting in a fresh R process; load average (1 min) %.1f when idle, %.1f when busy with %d `Rscript -e 'repeat{}'` processes.",
          processors, reps, idle_load, busy_load, burners),
  "\"default (n)\": threads = NULL, the team that quenmire_threads() chose (n) in that state; \"passive\": OMP_WAIT_POLICY=passive set before R started.",
  "",
  "| threads | idle elapsed (s) | idle CPU (s) | busy elapsed (s) | busy CPU (s) |",
  "| --- | ---: | ---: | ---: | ---: |",
  sprintf("| %s | %.3f | %.2f | %.3f | %.2f |",
          vapply(seq_len(nrow(idle)), function(i) {
            l <- label(idle[i, ], idle[i, 6])
            if (idle[i, 2] == 1 && busy[i, 6] != idle[i, 6]) sub("\\)", sprintf(" idle, %d busy)", busy[i, 6]), l) else l
          }, ""),
          idle[, 4], idle[, 5], busy[, 4], busy[, 5]))
writeLines(lines)
if (nzchar(out_file)) writeLines(lines, out_file)
