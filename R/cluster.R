# Calibration over a cluster of the parallel package. Each worker holds the
# long-format responses of a block of examinees (its shard, sent once); per
# EM iteration the main process sends the item parameters, every worker
# returns its expected counts and log-likelihood, and the main process adds
# them in worker order and runs the M-step. An estimated latent
# distribution travels too: the examinees' groups with the shards, its
# parameters with the item parameters, its groups' node totals with the
# counts. Only parameters and counts travel, so the bytes per iteration do
# not depend on the number of examinees.

# The shard of this process when it is a worker: the core's handle and the
# key of the fit it belongs to.
shard_store <- new.env(parent = emptyenv())

# Worker side: opens the shard (the core's long-format layout) and keeps it;
# without `part`, from the responses the worker loaded (worker_load_shard()).
worker_open_shard <- function(key, part, model_core) {
  if (!is.null(model_core$threads)) set_threads(model_core$threads)
  if (is.null(part)) {
    if (!identical(shard_store$loaded_key, key)) stop("this worker has not loaded the responses of this fit")
    part <- shard_store$loaded[c("start", "item", "code")]
    part$case_weights <- numeric(0)
    part$groups <- integer(0)
    shard_store$ids <- shard_store$loaded$ids
    shard_store$loaded <- NULL
  } else {
    shard_store$ids <- NULL
  }
  shard_store$handle <- NULL
  shard_store$key <- NULL
  gc()
  # An estimated latent distribution: the examinees' groups, the start of
  # its parameters and which are free (the shard then adds the groups'
  # node totals to its counts).
  latent <- model_core$latent
  handle <- .Call("Quenmire_open_shard", part$start, part$item, part$code, part$case_weights,
                  model_core$kinds, model_core$categories, model_core$dims, model_core$nodes,
                  model_core$weights, model_core$count_chunk, as.integer(part$groups),
                  if (is.null(latent)) matrix(0, 0, 0) else latent$start,
                  if (is.null(latent)) matrix(FALSE, 0, 0) else latent$free, PACKAGE = "Quenmire")
  shard_store$handle <- handle
  shard_store$key <- key
  list(pid = Sys.getpid(), host = Sys.info()[["nodename"]], examinees = length(part$start) - 1L)
}

# Worker side: one step on the shard at the item parameters and latent
# parameters (0 rows: as they are) sent; scores of a shard the worker
# loaded are named by its examinee ids.
worker_step <- function(key, parameters, what, latent = matrix(0, 0, 0)) {
  if (!identical(shard_store$key, key))
    stop("this worker holds no shard of this fit (a later fit on the cluster replaced it, or the worker was restarted)")
  result <- .Call("Quenmire_shard_step", shard_store$handle, parameters, what, latent,
                  PACKAGE = "Quenmire")
  if (what %in% c("EAP", "MAP") && !is.null(shard_store$ids)) {
    rownames(result$traits) <- as.character(shard_store$ids)
    if (!is.null(result$sd)) rownames(result$sd) <- as.character(shard_store$ids)
  }
  result
}

# Worker side: loads the shard's long-format data frame (readRDS() of a
# path, or the value of a function), checks it and keeps its responses;
# returns its items and the tally of their codes.
worker_load_shard <- function(key, source, person, item, response, na_action) {
  shard_store$loaded <- NULL
  data <- if (is.function(source)) source() else readRDS(source)
  long <- prepare_long(data, person, item, response, na_action)
  rm(data)
  long$tally <- long_code_tally(long$item, long$code, length(long$items))
  shard_store$loaded <- long
  shard_store$loaded_key <- key
  list(items = long$items, tally = long$tally, examinees = length(long$ids), responses = long$responses)
}

# Worker side: puts the loaded responses on the items of the whole fit and
# in the core's categories, and returns their sums for the starting values.
worker_moments <- function(key, items, coding, dims, centre) {
  if (!identical(shard_store$loaded_key, key)) stop("this worker has not loaded the responses of this fit")
  long <- shard_store$loaded
  if (is.null(long$recoded)) {
    long$item <- match(long$items, items)[long$item]
    long$code <- recode_long(long$code, coding)
    long$recoded <- TRUE
    shard_store$loaded <- long
  }
  long_moments(long, dims, coding$categories, centre)
}

check_cluster <- function(cluster) {
  if (!inherits(cluster, "cluster") || !length(cluster))
    stop_input("cluster must be a cluster of the parallel package (parallel::makeCluster()), not %s",
               describe_value(cluster))
  invisible(cluster)
}

# Seconds a worker may take to answer one exchange of a fit (an E-step,
# loading or opening its shard) before the fit gives up on it: irt_fit()'s
# default, and the limit when scoring a fit that kept none.
default_cluster_timeout <- 600

check_cluster_timeout <- function(timeout) {
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) || timeout <= 0)
    stop_input("cluster_timeout must be a positive number of seconds (Inf: wait without limit), not %s",
               describe_value(timeout))
  as.double(timeout)
}

# Waits until the answer of a worker has begun to arrive, or until the
# deadline (proc.time()'s elapsed clock) has passed: FALSE then. Nodes
# without a socket connection (other than PSOCK and FORK clusters) are
# waited for without a limit. Waits in slices of a second, so that Ctrl-C
# is seen between them.
await_worker <- function(node, deadline) {
  con <- node$con
  if (is.infinite(deadline) || !inherits(con, "sockconn")) return(TRUE)
  repeat {
    left <- deadline - proc.time()[["elapsed"]]
    if (isTRUE(socketSelect(list(con), FALSE, max(0, min(left, 1))))) return(TRUE)
    if (left <= 1) return(FALSE)
  }
}

# Runs fun(args[[k]]) on worker k of every worker at once and returns the
# values in worker order, with the bytes of the messages. A worker whose R
# code fails ends the call with its error once the others have answered; a
# worker that cannot be reached (its process ended, its host went away)
# or that has not answered within `timeout` seconds of the call (its
# process stopped, its host stalled) also shuts down the cluster's other
# workers, so that none is left running on a protocol that can no longer
# go on.
on_workers <- function(cluster, fun, args, what, timeout = default_cluster_timeout) {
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
  deadline <- proc.time()[["elapsed"]] + timeout
  for (k in which(sent)) {
    value <- tryCatch({
      if (await_worker(cluster[[k]], deadline)) receive(cluster[[k]])
      else structure("timeout", class = "quenmire_timeout")
    }, error = function(e) structure(conditionMessage(e), class = "quenmire_lost"),
       interrupt = function(e) structure("interrupted", class = "quenmire_interrupt"))
    if (inherits(value, "quenmire_interrupt")) {
      interrupted <- TRUE
      break
    }
    if (inherits(value, "quenmire_timeout")) {
      failure <- list(worker = k, message = NULL, lost = TRUE, timeout = TRUE)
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
    if (isTRUE(failure$timeout)) {
      stop_workers(cluster)
      stop(sprintf("worker %d of %d%s did not answer within %s second%s %s (its process may be stopped or its host stalled); the fit was stopped and the cluster's workers were shut down: make a new cluster to fit again, or allow more time with cluster_timeout",
                   failure$worker, n, host, format(timeout), if (timeout == 1) "" else "s", what),
           call. = FALSE)
    }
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

# Loads the package on the workers, from the library this process loaded
# it from where a worker has it.
load_on_workers <- function(cluster, timeout = default_cluster_timeout) {
  check_cluster(cluster)
  library_path <- dirname(getNamespaceInfo("Quenmire", "path"))
  load <- function(path) {
    loadNamespace("Quenmire", lib.loc = c(path, .libPaths()))
    TRUE
  }
  environment(load) <- globalenv()
  on_workers(cluster, load, rep(list(list(library_path)), length(cluster)), "while loading the package",
             timeout)
  invisible()
}

new_shard_key <- function() {
  shard_store$opened <- (if (is.null(shard_store$opened)) 0L else shard_store$opened) + 1L
  paste(Sys.getpid(), format(Sys.time(), "%Y%m%d%H%M%OS6"), shard_store$opened)
}

# Every worker loads its own shard (shards: one path to an .rds file of a
# long-format data frame, or one function returning one, per worker), so
# that this process never holds the responses. Returns the items of all
# shards (sorted) and the tally of their codes.
load_shards <- function(cluster, shards, person, item, response, na_action,
                        timeout = default_cluster_timeout) {
  check_cluster(cluster)
  if (is.character(shards)) shards <- as.list(shards)
  if (!is.list(shards) || length(shards) != length(cluster) ||
      !all(vapply(shards, function(s) is.function(s) || (is.character(s) && length(s) == 1L && !is.na(s)), logical(1))))
    stop_input("shards must give one source per worker of cluster (%d): a path to an .rds file of a long-format data frame, or a function that returns one",
               length(cluster))
  load_on_workers(cluster, timeout)
  key <- new_shard_key()
  loaded <- on_workers(cluster, worker_load_shard,
                       lapply(shards, function(s) list(key, s, person, item, response, na_action)),
                       "while loading its shard", timeout)
  items <- sort(unique(unlist(lapply(loaded, function(l) l$items))))
  tally <- matrix(0, length(items), 128L)
  for (l in loaded) tally[match(l$items, items), ] <- tally[match(l$items, items), ] + l$tally
  list(key = key, items = items, tally = tally, timeout = timeout,
       examinees = vapply(loaded, function(l) l$examinees, integer(1)),
       responses = vapply(loaded, function(l) as.double(l$responses), numeric(1)))
}

# The sums of long_moments() over the loaded shards (in one dimension a
# first pass gives the centres of the second).
shard_moments <- function(cluster, source, coding, dims) {
  pass <- function(centre) {
    parts <- on_workers(cluster, worker_moments,
                        rep(list(list(source$key, source$items, coding, dims, centre)), length(cluster)),
                        "while summarising its shard", source$timeout)
    Reduce(function(a, b) Map(`+`, a, b), parts)
  }
  if (dims > 1L) return(pass(NULL))
  pass(moment_centres(pass(NULL)))
}

# Loads the package on the workers and sends each its block of examinees,
# or, with `long` NULL, has each open the shard it loaded under `key`.
open_shards <- function(cluster, long, model_core, key = NULL, timeout = default_cluster_timeout) {
  n <- length(cluster)
  if (is.null(long)) {
    opened <- on_workers(cluster, worker_open_shard, rep(list(list(key, NULL, model_core)), n),
                         "while opening its shard", timeout)
    return(shards_opened(cluster, key, opened, timeout))
  }
  load_on_workers(cluster, timeout)
  examinees <- length(long$start) - 1L
  # Blocks of whole chunks of the exact counts (the last may be short).
  chunk <- model_core$count_chunk
  blocks <- lapply(parallel::splitIndices(ceiling(examinees / chunk), n), function(b)
    if (length(b)) seq.int((b[1] - 1) * chunk + 1, min(examinees, b[length(b)] * chunk)) else integer(0))
  key <- new_shard_key()
  parts <- lapply(blocks, function(b) {
    if (!length(b)) return(list(list(key, list(start = 0L, item = integer(0), code = integer(0),
                                               case_weights = numeric(0), groups = integer(0)), model_core)))
    first <- long$start[b[1]] + 1L
    last <- long$start[b[length(b)] + 1L]
    list(list(key, list(start = as.integer(long$start[c(b, b[length(b)] + 1L)] - long$start[b[1]]),
                        item = long$item[seq.int(first, length.out = last - first + 1L)],
                        code = long$code[seq.int(first, length.out = last - first + 1L)],
                        case_weights = if (length(long$case_weights)) long$case_weights[b] else numeric(0),
                        groups = if (length(long$groups)) long$groups[b] else integer(0)),
              model_core))
  })
  args <- lapply(parts, function(p) p[[1]])
  opened <- on_workers(cluster, worker_open_shard, args, "while receiving its shard", timeout)
  shards_opened(cluster, key, opened, timeout)
}

shards_opened <- function(cluster, key, opened, timeout) {
  shards <- new.env(parent = emptyenv())
  shards$cluster <- cluster
  shards$key <- key
  shards$timeout <- timeout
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
shard_counts <- function(shards, parameters, latent = matrix(0, 0, 0)) {
  shards$iteration <- shards$iteration + 1L
  begun <- proc.time()[["elapsed"]]
  values <- on_workers(shards$cluster, worker_step,
                       rep(list(list(shards$key, parameters, "counts", latent)), length(shards$cluster)),
                       sprintf("in the E-step of iteration %d", shards$iteration), shards$timeout)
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

shard_loglik <- function(shards, parameters, latent = matrix(0, 0, 0)) {
  values <- on_workers(shards$cluster, worker_step,
                       rep(list(list(shards$key, parameters, "loglik", latent)), length(shards$cluster)),
                       "computing the log-likelihood", shards$timeout)
  sum(unlist(values))
}

# What a fit keeps of its shards: enough to score them later.
shard_summary <- function(shards, loaded = FALSE) {
  list(key = shards$key, loaded = loaded, workers = length(shards$cluster), examinees = shards$examinees,
       timeout = shards$timeout,
       pids = shards$pids, hosts = shards$hosts, setup_bytes = shards$setup_bytes,
       bytes_per_iteration = shards$bytes, seconds_per_iteration = shards$seconds,
       seconds_between = shards$between)
}

# Scores on the workers, put together in the order of the examinees.
shard_scores <- function(cluster, info, parameters, method, latent = matrix(0, 0, 0)) {
  check_cluster(cluster)
  if (length(cluster) != info$workers)
    stop_input("cluster has %d workers, but the fit's responses are on %d; give the cluster the fit was made on",
               length(cluster), info$workers)
  values <- on_workers(cluster, worker_step,
                       rep(list(list(info$key, parameters, method, latent)), length(cluster)),
                       sprintf("computing %s scores", method),
                       if (is.null(info$timeout)) default_cluster_timeout else info$timeout)
  # Shards the workers loaded: their scores, one matrix per shard.
  if (isTRUE(info$loaded)) return(values)
  traits <- do.call(rbind, lapply(values, function(v) v$traits))
  sd <- if (method == "EAP") do.call(rbind, lapply(values, function(v) v$sd))
  list(traits = traits, sd = sd)
}
