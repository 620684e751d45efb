# Long-format fits of a sparse design: N examinees, I items, R responses each
# (one item from each of R strata of I / R items), 2PL. One configuration per
# process, so that its peak memory (VmHWM) is its own:
#   Rscript bench/sparse.R LIB CONFIG N [ITERATIONS] [THREADS]
# CONFIG: long (one process), dense (the dense matrix with NA),
# cluster1, cluster2, cluster4 (local PSOCK workers, one thread each), kill
# (a worker killed during the fit). THREADS (default 1) is the team of the
# long and dense fits. Prints one line of results; the data are
# simulated with a fixed seed, so every configuration fits the same data.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
config <- args[2]
N <- as.numeric(args[3])
iterations <- if (length(args) >= 4) as.integer(args[4]) else 10L
threads <- if (length(args) >= 5) as.integer(args[5]) else 1L
.libPaths(c(lib, .libPaths()))
library(Quenmire)
library(parallel)
I <- 2000L
R <- 20L
peak <- function(pid = "self") {
  line <- grep("^VmHWM", readLines(sprintf("/proc/%s/status", pid)), value = TRUE)
  1024 * as.numeric(gsub("[^0-9]", "", line))
}
set.seed(20261222)
a <- runif(I, 0.8, 2)
d <- rnorm(I)
theta <- rnorm(N)
person <- rep(seq_len(N), each = R)
item <- as.integer(rep((seq_len(R) - 1L) * (I %/% R), N) + sample.int(I %/% R, N * R, replace = TRUE))
score <- rbinom(N * R, 1, plogis(a[item] * theta[person] + d[item]))
rm(theta)
df <- data.frame(id = person, item = factor(item, levels = seq_len(I)), score = score)
rm(person, item, score)
invisible(gc())
base <- peak()
run <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(expr)
  list(fit = fit, seconds = proc.time()[["elapsed"]] - t0)
}
out <- list(config = config, N = N, responses = nrow(df), iterations = iterations, threads = threads)
if (config == "long") {
  # Per iteration: the difference of a fit of 1 + iterations and one of 1.
  once <- run(irt_fit(df, person = "id", item = "item", response = "score", threads = threads,
                      max_iterations = 1, se = FALSE))
  r <- run(irt_fit(df, person = "id", item = "item", response = "score", threads = threads,
                   max_iterations = iterations + 1, se = FALSE))
  out$seconds_setup_and_one <- once$seconds
  out$seconds_per_iteration <- (r$seconds - once$seconds) / iterations
  out$seconds <- r$seconds
  out$loglik <- logLik(r$fit)
  saveRDS(coef(r$fit), sprintf("/tmp/sparse-bench/coef-long-%g.rds", N))
} else if (config == "dense") {
  x <- matrix(NA_integer_, N, I)
  x[cbind(df$id, as.integer(df$item))] <- df$score
  rm(df)
  invisible(gc())
  base <- peak()
  once <- run(irt_fit(x, threads = threads, max_iterations = 1, se = FALSE))
  r <- run(irt_fit(x, threads = threads, max_iterations = iterations + 1, se = FALSE))
  out$seconds_setup_and_one <- once$seconds
  out$seconds_per_iteration <- (r$seconds - once$seconds) / iterations
  out$seconds <- r$seconds
  out$loglik <- logLik(r$fit)
  saveRDS(coef(r$fit), sprintf("/tmp/sparse-bench/coef-dense-%g.rds", N))
} else if (grepl("^cluster", config) || config == "kill") {
  workers <- if (config == "kill") 2L else as.integer(sub("cluster", "", config))
  cl <- makePSOCKcluster(workers, rscript_args = c("-e", shQuote(sprintf(".libPaths(c('%s', .libPaths()))", lib))))
  pids <- unlist(clusterCall(cl, Sys.getpid))
  if (config == "kill") {
    # Worker 2 ends itself with SIGKILL 30 seconds from now, once the fit
    # is iterating, and notes the time of the kill.
    stamp <- tempfile()
    clusterCall(cl[2], function(stamp)
      system(sprintf("(sleep 30; date +%%s.%%N > %s; kill -9 %d) > /dev/null 2>&1 &", stamp, Sys.getpid())),
      stamp)
    e <- tryCatch(irt_fit(df, person = "id", item = "item", response = "score", threads = 1,
                          max_iterations = 500, tol = 1e-12, cluster = cl),
                  error = function(e) conditionMessage(e))
    out$seconds_from_kill_to_error <- as.numeric(Sys.time()) - as.numeric(readLines(stamp))
    out$error <- e
    Sys.sleep(2)
    # Workers still running (a zombie has ended, only not been reaped).
    running <- function(p) {
      status <- sprintf("/proc/%d/status", p)
      file.exists(status) && !any(grepl("^State:.*zombie", readLines(status)))
    }
    out$workers_running_after <- sum(vapply(pids, running, logical(1)))
  } else {
    r <- run(irt_fit(df, person = "id", item = "item", response = "score", threads = 1,
                     max_iterations = iterations + 1, cluster = cl))
    out$seconds <- r$seconds
    out$loglik <- logLik(r$fit)
    out$setup_bytes <- r$fit$cluster$setup_bytes
    out$bytes_per_iteration <- unique(r$fit$cluster$bytes_per_iteration)
    out$exchange_seconds_per_iteration <- mean(r$fit$cluster$seconds_per_iteration)
    out$main_seconds_between_exchanges <- mean(r$fit$cluster$seconds_between)
    out$worker_peak <- vapply(pids, peak, numeric(1))
    long <- sprintf("/tmp/sparse-bench/coef-long-%g.rds", N)
    if (file.exists(long)) out$max_difference_to_long <- max(abs(coef(r$fit) - readRDS(long)))
    stopCluster(cl)
  }
}
out$peak_bytes <- peak()
out$peak_above_data <- out$peak_bytes - base
str(out)
