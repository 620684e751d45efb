# Fits over a cluster at scale: the sparse design of bench/sparse.R (N
# examinees x 2,000 items, 20 responses each, 2PL, default grid), one
# thread per worker, a fixed number of iterations. One configuration per
# process:
#   Rscript bench/cluster-scale.R LIB ENGINE WORKERS N [ITERATIONS]
# ENGINE: psock (parallel::makePSOCKcluster), mirai (mirai::make_cluster),
# daemons (mirai::daemons(), cluster = "mirai"), kill (PSOCK, worker 2
# ends itself with SIGKILL at its 5th E-step; the fit goes on where the
# build survives it). Prints the seconds per iteration (the exchange with
# the workers plus this process's M-step between exchanges), the bytes per
# iteration at this process, each worker's peak memory (VmHWM) and the
# largest difference to the one-process fit when
# /tmp/cluster-scale/coef-N.rds holds it (ENGINE one writes it).
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
engine <- args[2]
workers <- as.integer(args[3])
N <- as.numeric(args[4])
iterations <- if (length(args) >= 5) as.integer(args[5]) else 10L
.libPaths(c(lib, .libPaths()))
library(Quenmire)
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
dir.create("/tmp/cluster-scale", showWarnings = FALSE)
reference <- sprintf("/tmp/cluster-scale/coef-%g.rds", N)
fit <- function(cluster) suppressWarnings(irt_fit(df, person = "id", item = "item", response = "score",
                                                 threads = 1, max_iterations = iterations, tol = 1e-12,
                                                 cluster = cluster))
out <- list(engine = engine, workers = workers, N = N, responses = nrow(df), iterations = iterations)
if (engine == "one") {
  t0 <- proc.time()[["elapsed"]]
  f <- fit(NULL)
  out$seconds <- proc.time()[["elapsed"]] - t0
  saveRDS(coef(f), reference)
} else {
  cl <- switch(engine,
    psock = , kill = parallel::makePSOCKcluster(workers, rscript_args = c("-e", shQuote(sprintf(".libPaths(c('%s', .libPaths()))", lib)))),
    mirai = mirai::make_cluster(workers),
    daemons = {
      mirai::daemons(workers)
      "mirai"
    })
  # The daemons' pids: one task each, held long enough that no daemon
  # takes two.
  pids <- if (engine == "daemons") unlist(mirai::collect_mirai(lapply(seq_len(workers), function(k)
    mirai::mirai({Sys.sleep(0.5); Sys.getpid()})))) else unlist(parallel::clusterCall(cl, Sys.getpid))
  if (engine == "kill") {
    parallel::clusterCall(cl[2], function(lib) {
      ns <- loadNamespace("Quenmire", lib.loc = c(lib, .libPaths()))
      assign(".bench_steps", 0L, envir = globalenv())
      # The build with blocks by id looks them up in block_at(); the build
      # before it keeps one shard per worker (worker_step()).
      target <- if (exists("block_at", envir = ns)) "block_at" else "worker_step"
      trace(target, where = ns, print = FALSE, tracer = quote({
        steps <- get(".bench_steps", envir = globalenv()) + 1L
        assign(".bench_steps", steps, envir = globalenv())
        if (steps == 6L) tools::pskill(Sys.getpid(), tools::SIGKILL)
      }))
      TRUE
    }, lib)
  }
  t0 <- proc.time()[["elapsed"]]
  f <- tryCatch(withCallingHandlers(fit(cl), message = function(m) {
    out$message <<- conditionMessage(m)
    invokeRestart("muffleMessage")
  }), error = function(e) conditionMessage(e))
  out$seconds <- proc.time()[["elapsed"]] - t0
  if (is.character(f)) {
    out$error <- f
  } else {
    info <- f$cluster
    between <- if (length(info$seconds_between)) mean(info$seconds_between) else NA
    out$exchange_seconds <- mean(info$seconds_per_iteration)
    out$m_step_seconds <- between
    out$seconds_per_iteration <- mean(info$seconds_per_iteration) + between
    out$setup_bytes <- info$setup_bytes
    out$bytes_per_iteration <- stats::median(info$bytes_per_iteration)
    out$worker_peak_mb <- round(vapply(pids, function(p) tryCatch(peak(p), error = function(e) NA), numeric(1)) / 2^20)
    out$lost <- info$lost
    if (file.exists(reference)) out$max_difference_to_one <- max(abs(coef(f) - readRDS(reference)))
  }
  if (engine == "daemons") mirai::daemons(0) else try(parallel::stopCluster(cl), silent = TRUE)
}
out$main_peak_mb <- round(peak() / 2^20)
cat(paste(names(out), vapply(out, function(v) paste(format(v), collapse = " "), ""), sep = "=", collapse = "; "), "\n")
