# The full malformed-input campaign. From the repository root:
#   Rscript tests/fuzz/run.R [--calls=10000] [--seed=1] [--workers=N] [--lib=DIR]
#                            [--limit=SECONDS] [--batch=CALLS] [--threads=N] [--out=DIR]
#                            [--frontend=CALLS]
# --frontend adds that many calls of the R front end (frontend.R: irt_fit,
# irt_scores, quadrature_grid, quenmire_threads and the methods).
# Without --lib it builds and installs Quenmire into a temporary library.
# Prints the outcome counts per entry point, the distinct error messages and
# every crash or hang with its arguments; exits with status 1 if there was
# any crash, hang or changed reference result.
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
source("tests/fuzz/fuzz.R")
lib <- option("lib", "")
if (!nzchar(lib)) {
  source("tools/install-deps.R")
  source("tools/install-package.R")
  lib <- file.path(tempdir(), "quenmire-lib")
  dir.create(lib, showWarnings = FALSE)
  install_quenmire(lib)
}
n <- as.integer(option("calls", "10000"))
seed <- as.integer(option("seed", "1"))
n_frontend <- as.integer(option("frontend", "0"))
workers <- as.integer(option("workers", max(1L, min(12L, parallel::detectCores() - 2L))))
cat(sprintf("Campaign: %d calls, seed %d, %d processes at a time\n", n, seed, workers))
t0 <- proc.time()[["elapsed"]]
calls <- fuzz_calls(n, seed)
if (n_frontend > 0) {
  suppressMessages(library(Quenmire, lib.loc = lib))
  source("tests/fuzz/frontend.R")
  calls <- c(calls, frontend_calls(n_frontend, seed, first_id = n + 1L))
}
campaign <- run_campaign(calls, lib = normalizePath(lib), workers = workers,
                         batch_size = as.integer(option("batch", "100")),
                         call_limit = as.numeric(option("limit", "30")),
                         threads = as.integer(option("threads", "2")),
                         out_dir = option("out", tempfile("quenmire-fuzz-")))
cat(sprintf("Finished in %.0f s; process directories in %s\n",
            proc.time()[["elapsed"]] - t0, campaign$out_dir))
ref <- summarise_campaign(campaign)
if (n_frontend > 0) {
  front <- campaign
  front$results <- campaign$results[campaign$results$entry %in% frontend_entries, , drop = FALSE]
  report <- frontend_report(front)
  bad_front <- nrow(report$naming_internal)
} else bad_front <- 0
bad <- sum(campaign$results$outcome %in% c("crash", "hang", "time-limit")) +
  ref$changed_within + ref$differing_across + bad_front
quit(status = if (bad > 0) 1 else 0)
