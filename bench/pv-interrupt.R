# Plausible values and Ctrl-C: the time of irt_scores(method = "PV") on a
# 60,000-row 2-D case (200 draws by default), and how long scoring takes to
# return after SIGINT sent at given moments of the call. Each run is a
# fresh R process. Run from the repository root:
#   Rscript bench/pv-interrupt.R [--lib=DIR] [--reps=3] [--draws=200] [--at=0.5,3,8]
# Prints the median elapsed and CPU seconds of `reps` uninterrupted scorings, then
# per moment (seconds after the call began) the seconds from SIGINT until
# the call returned, and what it returned.
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
lib <- option("lib", .libPaths()[1])
reps <- as.integer(option("reps", "3"))
draws <- as.integer(option("draws", "200"))
# --at=none: the timing only.
at <- option("at", "0.5,3,8")
moments <- if (at == "none") numeric(0) else as.numeric(strsplit(at, ",")[[1]])
rscript <- file.path(R.home("bin"), "Rscript")

setup <- sprintf('
suppressMessages(library(Quenmire, lib.loc = %s))
set.seed(1)
n <- 60000; items <- 20
theta <- matrix(rnorm(2 * n), n)
a <- cbind(seq(0.6, 2, length.out = items), rev(seq(0.6, 2, length.out = items)))
b <- seq(-1.5, 1.5, length.out = items)
x <- (matrix(runif(n * items), n) < plogis(theta %%*%% t(a) + matrix(b, n, items, byrow = TRUE))) * 1L
colnames(x) <- sprintf("i%%02d", seq_len(items))
fit <- irt_fit(x[1:3000, ], dims = 2, se = FALSE)
', deparse(lib))

timing <- tempfile(fileext = ".R")
writeLines(c(setup, sprintf('
times <- replicate(%d, { t <- system.time(irt_scores(fit, data = x, method = "PV", draws = %d))
  c(t[["elapsed"]], t[["user.self"]] + t[["sys.self"]]) })
cat(sprintf("RESULT %%.3f %%.3f\\n", median(times[1, ]), median(times[2, ])))', reps, draws)), timing)
out <- system2(rscript, c("--vanilla", timing), stdout = TRUE)
cat(sprintf("PV scoring, 60,000 rows, 2-D, %d draws: median elapsed and CPU seconds %s of %d\n", draws,
            sub("^RESULT ", "", grep("^RESULT", out, value = TRUE)), reps))

interrupted <- function(at) {
  flag <- tempfile()
  done <- tempfile()
  script <- tempfile(fileext = ".R")
  writeLines(c(setup, sprintf('
writeLines(as.character(Sys.getpid()), %s)
r <- tryCatch(irt_scores(fit, data = x, method = "PV", draws = %d), interrupt = function(e) "an interrupt condition",
              error = function(e) conditionMessage(e))
writeLines(c(if (is.character(r)) r else "finished"), %s)', deparse(flag), draws, deparse(done))), script)
  system2(rscript, c("--vanilla", script), stdout = FALSE, stderr = FALSE, wait = FALSE)
  for (i in 1:6000) if (file.exists(flag)) break else Sys.sleep(0.01)
  Sys.sleep(0.05)
  pid <- as.integer(readLines(flag))
  Sys.sleep(at)
  sent <- proc.time()[["elapsed"]]
  tools::pskill(pid, tools::SIGINT)
  for (i in 1:60000) if (file.exists(done) && length(readLines(done, warn = FALSE))) break else Sys.sleep(0.005)
  took <- proc.time()[["elapsed"]] - sent
  result <- readLines(done, warn = FALSE)
  unlink(c(flag, done, script))
  cat(sprintf("SIGINT %4.1f s into the call: returned %.2f s later (%s)\n", at, took, result[1]))
}
for (at in moments) interrupted(at)
