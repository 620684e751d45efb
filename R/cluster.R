# Calibration over a cluster of the parallel package. Each worker holds the
# long-format responses of a block of examinees (its shard, sent once); per
# EM iteration the main process sends the item parameters, every worker
# returns its expected counts and log-likelihood, and the main process adds
# them in worker order and runs the M-step. Only parameters and counts
# travel, so the bytes per iteration do not depend on the number of
# examinees.

# The shard of this process when it is a worker: the core's handle and the
# key of the fit it belongs to.
shard_store <- new.env(parent = emptyenv())

# Worker side: opens the shard (the core's long-format layout) and keeps it.
worker_open_shard <- function(key, part, model_core) {
  if (!is.null(model_core$threads)) set_threads(model_core$threads)
  shard_store$handle <- NULL
  shard_store$key <- NULL
  gc()
  handle <- .Call("Quenmire_open_shard", part$start, part$item, part$code, part$case_weights,
                  model_core$kinds, model_core$categories, model_core$dims, model_core$nodes,
                  model_core$weights, model_core$count_chunk, PACKAGE = "Quenmire")
  shard_store$handle <- handle
  shard_store$key <- key
  list(pid = Sys.getpid(), host = Sys.info()[["nodename"]], examinees = length(part$start) - 1L)
}

# Worker side: one step on the shard at the parameters sent.
worker_step <- function(key, parameters, what) {
  if (!identical(shard_store$key, key))
    stop("this worker holds no shard of this fit (a later fit on the cluster replaced it, or the worker was restarted)")
  .Call("Quenmire_shard_step", shard_store$handle, parameters, what, PACKAGE = "Quenmire")
}

check_cluster <- function(cluster) {
  if (!inherits(cluster, "cluster") || !length(cluster))
    stop_input("cluster must be a cluster of the parallel package (parallel::makeCluster()), not %s",
               describe_value(cluster))
  invisible(cluster)
}

# Runs fun(args[[k]]) on worker k of every worker at once and returns the
# values in worker order, with the bytes of the messages. A worker whose R
# code fails ends the call with its error once the others have answered; a
# worker that cannot be reached (its process ended, its host went away)
# also shuts down the cluster's other workers, so that none is left running
# on a protocol that can no longer go on.
on_workers <- function(cluster, fun, args, what) {
  send_call <- utils::getFromNamespace("sendCall", "parallel")
  receive <- utils::getFromNamespace("recvResult", "parallel")
  n <- length(cluster)
  failure <- NULL
  sent <- logical(n)
  bytes <- 0
  for (k in seq_len(n)) {
    message <- list(type = "EXEC", data = list(fun = fun, args = args[[k]], return = TRUE, tag = NULL))
    bytes <- bytes + length(serialize(message, NULL))
    problem <- tryCatch({
      send_call(cluster[[k]], fun, args[[k]])
      NULL
    }, error = function(e) conditionMessage(e))
    if (!is.null(problem)) {
      failure <- list(worker = k, message = problem, lost = TRUE)
      break
    }
    sent[k] <- TRUE
  }
  values <- vector("list", n)
  interrupted <- FALSE
  for (k in which(sent)) {
    value <- tryCatch(receive(cluster[[k]]),
                      error = function(e) structure(conditionMessage(e), class = "quenmire_lost"),
                      interrupt = function(e) structure("interrupted", class = "quenmire_interrupt"))
    if (inherits(value, "quenmire_interrupt")) {
      interrupted <- TRUE
      break
    }
    if (inherits(value, "quenmire_lost")) {
      if (is.null(failure) || !failure$lost) failure <- list(worker = k, message = unclass(value), lost = TRUE)
      next
    }
    if (inherits(value, "try-error") && is.null(failure))
      failure <- list(worker = k, message = as.character(value), lost = FALSE)
    bytes <- bytes + length(serialize(list(type = "VALUE", value = value, success = TRUE), NULL))
    values[[k]] <- value
  }
  if (interrupted) {
    stop_workers(cluster)
    stop("interrupted while the workers were computing; the cluster's workers were shut down, since their answers would arrive out of turn. Make a new cluster to go on",
         call. = FALSE)
  }
  if (!is.null(failure)) {
    node <- cluster[[failure$worker]]
    host <- if (!is.null(node$host)) sprintf(" on host %s", node$host) else ""
    if (failure$lost) {
      stop_workers(cluster)
      stop(sprintf("worker %d of %d%s could not be reached %s (%s); the fit was stopped and the cluster's other workers were shut down: make a new cluster to fit again",
                   failure$worker, n, host, what, trimws(failure$message)), call. = FALSE)
    }
    stop(sprintf("worker %d of %d%s failed %s: %s", failure$worker, n, host, what,
                 trimws(failure$message)), call. = FALSE)
  }
  attr(values, "bytes") <- bytes
  values
}

# Asks every worker that can still be reached to end, and closes the
# connections.
stop_workers <- function(cluster) {
  for (k in seq_along(cluster)) try(parallel::stopCluster(cluster[k]), silent = TRUE)
  invisible()
}

# Loads the package on the workers (from the library this process loaded
# it from, where a worker has it) and sends each its block of examinees.
open_shards <- function(cluster, long, model_core) {
  check_cluster(cluster)
  n <- length(cluster)
  library_path <- dirname(getNamespaceInfo("Quenmire", "path"))
  load <- function(path) {
    loadNamespace("Quenmire", lib.loc = c(path, .libPaths()))
    TRUE
  }
  environment(load) <- globalenv()
  on_workers(cluster, load, rep(list(list(library_path)), n), "while loading the package")

  examinees <- length(long$start) - 1L
  # Blocks of whole chunks of the exact counts (the last may be short).
  chunk <- model_core$count_chunk
  blocks <- lapply(parallel::splitIndices(ceiling(examinees / chunk), n), function(b)
    if (length(b)) seq.int((b[1] - 1) * chunk + 1, min(examinees, b[length(b)] * chunk)) else integer(0))
  shard_store$opened <- (if (is.null(shard_store$opened)) 0L else shard_store$opened) + 1L
  key <- paste(Sys.getpid(), format(Sys.time(), "%Y%m%d%H%M%OS6"), shard_store$opened)
  parts <- lapply(blocks, function(b) {
    if (!length(b)) return(list(list(key, list(start = 0L, item = integer(0), code = integer(0),
                                               case_weights = numeric(0)), model_core)))
    first <- long$start[b[1]] + 1L
    last <- long$start[b[length(b)] + 1L]
    list(list(key, list(start = as.integer(long$start[c(b, b[length(b)] + 1L)] - long$start[b[1]]),
                        item = long$item[seq.int(first, length.out = last - first + 1L)],
                        code = long$code[seq.int(first, length.out = last - first + 1L)],
                        case_weights = if (length(long$case_weights)) long$case_weights[b] else numeric(0)),
              model_core))
  })
  args <- lapply(parts, function(p) p[[1]])
  opened <- on_workers(cluster, worker_open_shard, args, "while receiving its shard")
  shards <- new.env(parent = emptyenv())
  shards$cluster <- cluster
  shards$key <- key
  shards$examinees <- vapply(opened, function(o) o$examinees, integer(1))
  shards$pids <- vapply(opened, function(o) o$pid, integer(1))
  shards$hosts <- vapply(opened, function(o) o$host, character(1))
  shards$setup_bytes <- attr(opened, "bytes")
  shards$iteration <- 0L
  shards$bytes <- numeric(0)
  shards$seconds <- numeric(0)
  shards$between <- numeric(0)
  shards
}

# The E-step over the shards: the exact counts of every shard (added in the
# core) and the log-likelihood added in worker order.
shard_counts <- function(shards, parameters) {
  shards$iteration <- shards$iteration + 1L
  begun <- proc.time()[["elapsed"]]
  values <- on_workers(shards$cluster, worker_step,
                       rep(list(list(shards$key, parameters, "counts")), length(shards$cluster)),
                       sprintf("in the E-step of iteration %d", shards$iteration))
  counts <- lapply(values, function(v) v$counts)
  loglik <- 0
  for (v in values) loglik <- loglik + v$loglik
  shards$bytes <- c(shards$bytes, attr(values, "bytes"))
  ended <- proc.time()[["elapsed"]]
  shards$seconds <- c(shards$seconds, ended - begun)
  # The time since the previous exchange ended: this process's M-step.
  if (!is.null(shards$ended)) shards$between <- c(shards$between, begun - shards$ended)
  shards$ended <- ended
  list(counts = counts, loglik = loglik)
}

shard_loglik <- function(shards, parameters) {
  values <- on_workers(shards$cluster, worker_step,
                       rep(list(list(shards$key, parameters, "loglik")), length(shards$cluster)),
                       "computing the log-likelihood")
  sum(unlist(values))
}

# What a fit keeps of its shards: enough to score them later.
shard_summary <- function(shards) {
  list(key = shards$key, workers = length(shards$cluster), examinees = shards$examinees,
       pids = shards$pids, hosts = shards$hosts, setup_bytes = shards$setup_bytes,
       bytes_per_iteration = shards$bytes, seconds_per_iteration = shards$seconds,
       seconds_between = shards$between)
}

# Scores on the workers, put together in the order of the examinees.
shard_scores <- function(cluster, info, parameters, method) {
  check_cluster(cluster)
  if (length(cluster) != info$workers)
    stop_input("cluster has %d workers, but the fit's responses are on %d; give the cluster the fit was made on",
               length(cluster), info$workers)
  values <- on_workers(cluster, worker_step,
                       rep(list(list(info$key, parameters, method)), length(cluster)),
                       sprintf("computing %s scores", method))
  traits <- do.call(rbind, lapply(values, function(v) v$traits))
  sd <- if (method == "EAP") do.call(rbind, lapply(values, function(v) v$sd))
  list(traits = traits, sd = sd)
}
