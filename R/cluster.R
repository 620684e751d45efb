# Calibration over a cluster: a cluster of the parallel package (PSOCK
# workers, also over hosts), one made by mirai::make_cluster(), or the
# daemons set by mirai::daemons() (cluster = "mirai"). The examinees are
# split into blocks, one per worker; each worker holds the long-format
# responses of its blocks (the core's handle of each), loaded once. Per EM
# iteration the main process sends the item parameters, every worker
# returns the exact expected counts and the log-likelihood of each of its
# blocks, and the main process adds them in block order and runs the
# M-step. An estimated latent distribution travels too: the examinees'
# groups with the blocks, its parameters with the item parameters, its
# groups' node totals with the counts. Only parameters and counts travel,
# so the bytes per iteration do not depend on the number of examinees.
#
# Every task names the blocks it asks for. A worker that does not hold one
# (a worker that replaced a lost one, a daemon that had another block)
# says so, and the main process sends it the block's source (the responses
# it sent at first, or the path or function the block was loaded from):
# so a worker that dies or stops answering costs the reloading of its
# blocks on the workers left, and since the counts are exact sums the
# estimates are those of an undisturbed fit.

# The blocks this process holds when it is a worker, for the fit `key`:
# per block id the core's handle, the examinee ids of a block it loaded,
# and the loaded responses before the handle is opened.
shard_store <- new.env(parent = emptyenv())

worker_block <- function(key, id) {
  if (!identical(shard_store$key, key)) {
    tree_close()
    shard_store$key <- key
    shard_store$blocks <- list()
    gc()
  }
  shard_store$blocks[[id]]
}

# Worker side: loads the long-format data frame of a shard (readRDS() of a
# path, or the value of a function), checks it and keeps its responses.
load_block_source <- function(source) {
  data <- if (is.function(source$shard)) source$shard() else readRDS(source$shard)
  long <- prepare_long(data, source$person, source$item, source$response, source$na_action)
  rm(data)
  long
}

# Worker side: a loaded shard put on the items of the whole fit and in the
# core's categories.
recode_block <- function(long, items, coding) {
  if (is.null(long$recoded)) {
    long$item <- match(long$items, items)[long$item]
    long$code <- recode_long(long$code, coding)
    long$recoded <- TRUE
  }
  long
}

# Worker side: the core's handle of a block from its responses.
open_block <- function(part, model_core) {
  latent <- model_core$latent
  .Call("Quenmire_open_shard", part$start, part$item, part$code,
        if (is.null(part$case_weights)) numeric(0) else part$case_weights,
        model_core$kinds, model_core$categories, model_core$dims, model_core$nodes,
        model_core$weights, model_core$count_chunk,
        as.integer(if (is.null(part$groups)) integer(0) else part$groups),
        if (is.null(latent)) matrix(0, 0, 0) else latent$start,
        if (is.null(latent)) matrix(FALSE, 0, 0) else latent$free, PACKAGE = "Quenmire")
}

# Worker side: the block as far as `stage` ("loaded", "recoded" or
# "open"), rebuilt from `source` where this worker lacks it; NULL when it
# lacks it and no source was sent.
block_at <- function(key, id, stage, source) {
  block <- worker_block(key, id)
  if (is.null(block) || (stage == "open" && is.null(block$handle))) {
    if (is.null(source)) return(NULL)
    if (!is.null(source$part)) {
      block <- list(handle = open_block(source$part, source$model_core))
    } else {
      long <- if (!is.null(block$loaded)) block$loaded else load_block_source(source)
      block <- list(loaded = long, ids = long$ids)
      if (stage != "loaded" && !is.null(source$coding)) block$loaded <- recode_block(long, source$items, source$coding)
      if (stage == "open") {
        block$handle <- open_block(block$loaded[c("start", "item", "code")], source$model_core)
        block$loaded <- NULL
      }
    }
    shard_store$blocks[[id]] <- block
    gc()
  }
  block
}

# Worker side: one task, for the blocks `ids` (their sources where the
# main process sent them). The blocks of this fit not in `keep` are dropped (they went to other workers). what: "load" (the
# items, code tally and sizes of a loaded shard), "moments" (its sums for
# the starting values), "open", or a step of the core on the block
# ("counts", "loglik", "EAP", "MAP"). Returns one value per block, or
# list(missing = ids) for the blocks it lacks without a source.
worker_task <- function(key, ids, what, sources = list(), arguments = list(), keep = ids) {
  if (what == "listen") return(tree_listen(key))
  if (what == "counts" && is.null(arguments$tree)) tree_close()
  if (!is.null(arguments$threads)) set_threads(arguments$threads)
  worker_block(key, ids[1])
  drop <- setdiff(names(shard_store$blocks), keep)
  if (length(drop)) {
    shard_store$blocks[drop] <- NULL
    gc()
  }
  stage <- switch(what, load = "loaded", moments = "recoded", "open")
  blocks <- lapply(ids, function(id) block_at(key, id, stage, sources[[id]]))
  missing <- ids[vapply(blocks, is.null, logical(1))]
  if (length(missing)) return(list(missing = missing))
  if (!is.null(arguments$tree))
    return(tree_step(key, ids, blocks, arguments))
  values <- lapply(blocks, function(block) switch(what,
    load = list(items = block$loaded$items, tally = block$loaded$tally,
                examinees = length(block$loaded$ids), responses = block$loaded$responses),
    moments = block_moments(block$loaded, arguments),
    open = list(pid = Sys.getpid(), host = Sys.info()[["nodename"]]),
    {
      result <- .Call("Quenmire_shard_step", block$handle, arguments$parameters, what,
                      arguments$latent, PACKAGE = "Quenmire")
      if (what %in% c("EAP", "MAP") && !is.null(block$ids)) {
        rownames(result$traits) <- as.character(block$ids)
        if (!is.null(result$sd)) rownames(result$sd) <- as.character(block$ids)
      }
      result
    }))
  names(values) <- ids
  list(values = values, pid = Sys.getpid(), host = Sys.info()[["nodename"]])
}

# Worker side, reducing the counts over a tree of the workers: listens on a
# port for the workers below it; returns the port.
tree_listen <- function(key) {
  tree_close()
  server <- NULL
  for (attempt in 1:100) {
    port <- sample.int(40000L, 1L) + 20000L
    server <- tryCatch(serverSocket(port), error = function(e) NULL)
    if (!is.null(server)) break
  }
  if (is.null(server)) stop("could not listen on a port for the counts of other workers")
  shard_store$tree <- list(key = key, server = server, port = port, children = list(), parent = NULL)
  list(port = port)
}

tree_close <- function() {
  tree <- shard_store$tree
  if (is.null(tree)) return(invisible())
  for (con in c(tree$children, list(tree$parent, tree$server))) if (!is.null(con)) try(close(con), silent = TRUE)
  shard_store$tree <- NULL
  invisible()
}

# Worker side: the E-step of its blocks in the tree (arguments$tree: the
# address of the worker above, NULL at the root, and the number below):
# the exact counts of its blocks and of the workers below it added, and
# sent up; the root returns the total. Each block's log-likelihood goes to
# the main process, which adds them in block order. A tree that fails (a
# worker below lost or too slow) is reported as such, not as an error.
tree_step <- function(key, ids, blocks, arguments) {
  role <- arguments$tree
  outcome <- tryCatch({
    tree <- shard_store$tree
    if (is.null(tree) || !identical(tree$key, key)) stop("this worker does not listen for the counts of this fit")
    if (!is.null(role$parent) && is.null(tree$parent))
      tree$parent <- socketConnection(role$parent$host, role$parent$port, open = "a+b", blocking = TRUE,
                                      timeout = role$wait)
    while (length(tree$children) < role$children)
      tree$children[[length(tree$children) + 1L]] <- socketAccept(tree$server, blocking = TRUE,
                                                                  open = "a+b", timeout = role$wait)
    shard_store$tree <- tree
    results <- lapply(blocks, function(block)
      .Call("Quenmire_shard_step", block$handle, arguments$parameters, "counts", arguments$latent,
            PACKAGE = "Quenmire"))
    parts <- lapply(results, function(r) r$counts)
    for (con in tree$children) parts[[length(parts) + 1L]] <- unserialize(con)
    total <- .Call("Quenmire_add_limbs", parts, PACKAGE = "Quenmire")
    if (!is.null(tree$parent)) {
      serialize(total, tree$parent)
      total <- NULL
    }
    values <- lapply(results, function(r) list(loglik = r$loglik))
    names(values) <- ids
    list(values = values, total = total)
  }, error = function(e) {
    tree_close()
    list(tree_failed = conditionMessage(e))
  })
  c(outcome, list(pid = Sys.getpid(), host = Sys.info()[["nodename"]]))
}

check_cluster <- function(cluster) {
  if (identical(cluster, "mirai")) {
    if (!requireNamespace("mirai", quietly = TRUE))
      stop_input("cluster = \"mirai\" needs the package mirai (install.packages(\"mirai\"))")
    if (!mirai_workers(NULL))
      stop_input("cluster = \"mirai\" runs on the daemons set by mirai::daemons(), but none are connected; call mirai::daemons(n) (or with url and remote) first")
    return(invisible(cluster))
  }
  if (!inherits(cluster, "cluster") || !length(cluster))
    stop_input("cluster must be a cluster of the parallel package (parallel::makeCluster(), mirai::make_cluster()) or \"mirai\" (the daemons of mirai::daemons()), not %s",
               describe_value(cluster))
  invisible(cluster)
}

# The daemons connected to a mirai compute profile (NULL: the default).
mirai_workers <- function(compute) {
  if (!mirai::daemons_set(.compute = compute)) return(0L)
  as.integer(mirai::status(.compute = compute)$connections)
}

# Seconds a worker may take to answer one task of a fit (an E-step,
# loading or opening its blocks) before the fit takes it for lost:
# irt_fit()'s default, and the limit when scoring a fit that kept none.
default_cluster_timeout <- 600

check_cluster_timeout <- function(timeout) {
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) || timeout <= 0)
    stop_input("cluster_timeout must be a positive number of seconds (Inf: wait without limit), not %s",
               describe_value(timeout))
  as.double(timeout)
}

# What a mirai daemon evaluates for a task (args and quenmire_library are
# sent with it).
mirai_task <- quote({
  ns <- loadNamespace("Quenmire", lib.loc = c(quenmire_library, .libPaths()))
  do.call(get("worker_task", envir = ns), args)
})

# How tasks reach the workers: the nodes of a parallel cluster (those still
# alive), or a mirai compute profile (a mirai::make_cluster() cluster's, or
# the default one of cluster = "mirai"), whose daemons take the tasks as
# they come.
new_pool <- function(cluster, timeout) {
  pool <- new.env(parent = emptyenv())
  pool$cluster <- cluster
  pool$timeout <- timeout
  if (identical(cluster, "mirai") || inherits(cluster, "miraiCluster")) {
    pool$kind <- "mirai"
    pool$compute <- if (is.character(cluster)) NULL else attr(cluster, "id")
  } else {
    pool$kind <- "parallel"
    pool$alive <- rep(TRUE, length(cluster))
  }
  pool$lost <- 0L
  pool$library <- dirname(getNamespaceInfo("Quenmire", "path"))
  pool
}

# The workers tasks can go to now: node numbers of a parallel cluster, or
# as many slots as daemons are connected.
pool_workers <- function(pool) {
  if (pool$kind == "parallel") return(which(pool$alive))
  seq_len(mirai_workers(pool$compute))
}

describe_worker <- function(pool, k) {
  if (pool$kind == "mirai") return(sprintf("a mirai daemon (task %d)", k))
  node <- pool$cluster[[k]]
  sprintf("worker %d of %d%s", k, length(pool$cluster),
          if (!is.null(node$host)) sprintf(" on host %s", node$host) else "")
}

# Waits until the answer of a PSOCK worker has begun to arrive, or until
# the deadline (proc.time()'s elapsed clock) has passed: FALSE then. Nodes
# without a socket connection are waited for without a limit. Waits in
# slices of a second, so that Ctrl-C is seen between them.
await_worker <- function(node, deadline) {
  con <- node$con
  if (is.infinite(deadline) || !inherits(con, "sockconn")) return(TRUE)
  repeat {
    left <- deadline - proc.time()[["elapsed"]]
    if (isTRUE(socketSelect(list(con), FALSE, max(0, min(left, 1))))) return(TRUE)
    if (left <= 1) return(FALSE)
  }
}

# Runs the tasks (each list(worker, args), args those of worker_task())
# at once and returns per task its outcome: list(value) when it answered,
# list(lost = message) when its worker could not be reached or did not
# answer within the pool's timeout, list(error = message) when its R code
# failed. Attribute "bytes": the bytes of the messages.
run_tasks <- function(pool, tasks) {
  n <- length(tasks)
  outcomes <- vector("list", n)
  bytes <- 0
  deadline <- proc.time()[["elapsed"]] + pool$timeout
  lost_message <- function(k, message)
    list(lost = sprintf("%s %s", describe_worker(pool, k), message), worker = k)
  if (pool$kind == "mirai") {
    handles <- vector("list", n)
    for (j in seq_len(n)) {
      args <- tasks[[j]]$args
      bytes <- bytes + length(serialize(args, NULL))
      # The daemon loads the package from this process's library (where it
      # has it), then looks the task up by name, so that nothing of the
      # package's namespace needs to travel.
      handles[[j]] <- mirai::mirai(mirai_task, args = args, quenmire_library = pool$library,
                                   .compute = pool$compute)
    }
    interrupted <- FALSE
    for (j in seq_len(n)) {
      m <- handles[[j]]
      done <- tryCatch({
        while (mirai::unresolved(m) && proc.time()[["elapsed"]] < deadline) Sys.sleep(0.005)
        !mirai::unresolved(m)
      }, interrupt = function(e) NA)
      if (is.na(done)) {
        interrupted <- TRUE
        break
      }
      if (!done) {
        mirai::stop_mirai(m)
        outcomes[[j]] <- lost_message(j, sprintf("did not answer within %s seconds", format(pool$timeout)))
        next
      }
      value <- m$data
      if (inherits(value, "miraiError")) {
        outcomes[[j]] <- list(error = if (!is.null(attr(value, "message"))) attr(value, "message") else as.character(value))
      } else if (mirai::is_error_value(value)) {
        outcomes[[j]] <- lost_message(j, sprintf("could not be reached (mirai error %s)", trimws(as.character(value))))
      } else {
        bytes <- bytes + length(serialize(value, NULL))
        outcomes[[j]] <- list(value = value)
      }
    }
    if (interrupted) {
      for (m in handles) mirai::stop_mirai(m)
      stop("interrupted while the workers were computing", call. = FALSE)
    }
    attr(outcomes, "bytes") <- bytes
    return(outcomes)
  }
  send_call <- utils::getFromNamespace("sendCall", "parallel")
  receive <- utils::getFromNamespace("recvResult", "parallel")
  # The worker looks the task up in its package: a function of a line
  # travels, not the task's body.
  fun <- function(...) get("worker_task", envir = asNamespace("Quenmire"))(...)
  environment(fun) <- globalenv()
  # A node whose connection failed takes no more tasks in this round.
  failed <- integer(0)
  sent <- logical(n)
  for (j in seq_len(n)) {
    k <- tasks[[j]]$worker
    if (k %in% failed) next
    message <- list(type = "EXEC", data = list(fun = fun, args = tasks[[j]]$args, return = TRUE, tag = NULL))
    bytes <- bytes + length(serialize(message, NULL))
    problem <- tryCatch({
      send_call(pool$cluster[[k]], fun, tasks[[j]]$args)
      NULL
    }, error = function(e) conditionMessage(e))
    if (!is.null(problem)) {
      failed <- c(failed, k)
      outcomes[[j]] <- lost_message(k, sprintf("could not be reached (%s)", trimws(problem)))
    } else sent[j] <- TRUE
  }
  interrupted <- FALSE
  for (j in which(sent)) {
    k <- tasks[[j]]$worker
    if (k %in% failed) {
      outcomes[[j]] <- lost_message(k, "could not be reached")
      next
    }
    value <- tryCatch({
      if (await_worker(pool$cluster[[k]], deadline)) receive(pool$cluster[[k]])
      else structure("timeout", class = "quenmire_timeout")
    }, error = function(e) structure(conditionMessage(e), class = "quenmire_lost"),
       interrupt = function(e) structure("interrupted", class = "quenmire_interrupt"))
    if (inherits(value, "quenmire_interrupt")) {
      interrupted <- TRUE
      break
    }
    if (inherits(value, "quenmire_timeout")) {
      failed <- c(failed, k)
      outcomes[[j]] <- lost_message(k, sprintf("did not answer within %s second%s (its process may be stopped or its host stalled)",
                                               format(pool$timeout), if (pool$timeout == 1) "" else "s"))
      next
    }
    if (inherits(value, "quenmire_lost")) {
      failed <- c(failed, k)
      outcomes[[j]] <- lost_message(k, sprintf("could not be reached (%s)", trimws(unclass(value))))
      next
    }
    bytes <- bytes + length(serialize(list(type = "VALUE", value = value, success = TRUE), NULL))
    outcomes[[j]] <- if (inherits(value, "try-error")) list(error = as.character(value)) else list(value = value)
  }
  if (interrupted) {
    stop_workers(pool)
    stop("interrupted while the workers were computing; the cluster's workers were shut down, since their answers would arrive out of turn. Make a new cluster to go on",
         call. = FALSE)
  }
  attr(outcomes, "bytes") <- bytes
  outcomes
}

# Asks every worker of a parallel cluster that can still be reached to
# end, and closes the connections.
stop_workers <- function(pool) {
  if (pool$kind != "parallel") return(invisible())
  for (k in seq_along(pool$cluster)) try(parallel::stopCluster(pool$cluster[k]), silent = TRUE)
  pool$alive[] <- FALSE
  invisible()
}

# Takes a worker of a parallel cluster out of the fit: its connection is
# closed, so that an answer it may still send goes nowhere.
drop_worker <- function(pool, k) {
  if (pool$kind != "parallel" || !pool$alive[k]) return(invisible())
  pool$alive[k] <- FALSE
  try(close(pool$cluster[[k]]$con), silent = TRUE)
  invisible()
}

# Loads the package on the workers of a parallel cluster, from the library
# this process loaded it from where a worker has it (the tasks of mirai
# daemons load it themselves).
load_on_workers <- function(pool) {
  if (pool$kind != "parallel") return(invisible())
  load <- function(path) {
    loadNamespace("Quenmire", lib.loc = c(path, .libPaths()))
    TRUE
  }
  environment(load) <- globalenv()
  for (k in pool_workers(pool)) {
    problem <- tryCatch({
      parallel::clusterCall(pool$cluster[k], load, pool$library)
      NULL
    }, error = function(e) conditionMessage(e))
    if (!is.null(problem)) {
      drop_worker(pool, k)
      message(sprintf("%s could not load the package (%s) and was left out of the fit",
                      describe_worker(pool, k), trimws(problem)))
    }
  }
  if (!length(pool_workers(pool))) stop("no worker of the cluster could load the package", call. = FALSE)
  invisible()
}

new_shard_key <- function() {
  shard_store$opened <- (if (is.null(shard_store$opened)) 0L else shard_store$opened) + 1L
  paste(Sys.getpid(), format(Sys.time(), "%Y%m%d%H%M%OS6"), shard_store$opened)
}

# The blocks spread over the workers: per worker the block numbers it
# holds, consecutive blocks together.
spread_blocks <- function(blocks, workers) {
  groups <- parallel::splitIndices(blocks, length(workers))
  stats::setNames(groups, workers)[lengths(groups) > 0]
}

# Where the blocks go: the workers they were on, and the blocks of workers
# no longer there spread evenly over those left (all of them, at first).
place_blocks <- function(pool, workers) {
  placed <- pool$placement
  if (is.null(placed)) {
    placed <- rep(workers, lengths(parallel::splitIndices(length(pool$sources), length(workers))))
  } else {
    moved <- which(!placed %in% workers)
    placed[moved] <- workers[(seq_along(moved) - 1L) %% length(workers) + 1L]
  }
  pool$placement <- placed
  placed
}

# One exchange with the workers: `what` on the blocks `blocks` (all by
# default), their values returned in block order. A worker that lacks a
# block receives its source and its task is repeated; the blocks of a lost
# worker go to the workers left (a message says so) and their task is
# repeated there, until every block has answered or no worker is left.
exchange_blocks <- function(pool, what, arguments = list(), during = what, blocks = seq_along(pool$sources),
                            with_sources = FALSE) {
  ids <- as.character(seq_along(pool$sources))
  values <- vector("list", length(ids))
  names(values) <- ids
  bytes <- 0
  pending <- blocks
  give <- if (with_sources) blocks else integer(0)
  repeat {
    workers <- pool_workers(pool)
    if (!length(workers))
      stop(sprintf("no worker of the cluster is left %s; the fit was stopped: make a new cluster to fit again%s",
                   during, if (!is.null(pool$checkpoint)) sprintf(", and continue it with resume = \"%s\"", pool$checkpoint) else ""),
           call. = FALSE)
    placed <- place_blocks(pool, workers)
    by_worker <- split(pending, placed[pending])
    tasks <- lapply(names(by_worker), function(k) {
      asked <- by_worker[[k]]
      list(worker = as.integer(k), blocks = asked,
           args = list(key = pool$key, ids = ids[asked], what = what,
                       sources = lapply(stats::setNames(nm = ids[intersect(asked, give)]),
                                        function(id) pool$sources[[as.integer(id)]]),
                       arguments = arguments, keep = ids[placed == as.integer(k)]))
    })
    outcomes <- run_tasks(pool, tasks)
    bytes <- bytes + attr(outcomes, "bytes")
    again <- integer(0)
    for (j in seq_along(tasks)) {
      o <- outcomes[[j]]
      task <- tasks[[j]]
      if (!is.null(o$error))
        stop(sprintf("%s failed %s: %s", describe_worker(pool, task$worker), during, trimws(o$error)),
             call. = FALSE)
      if (!is.null(o$lost)) {
        drop_worker(pool, task$worker)
        pool$lost <- pool$lost + 1L
        message(sprintf("%s %s; its block%s %s will be loaded again on the workers left and %s repeated",
                        o$lost, during, if (length(task$blocks) > 1L) "s" else "",
                        paste(task$blocks, collapse = ", "), what_repeated(what)))
        if (pool$kind == "parallel") pool$placement[pool$placement == task$worker] <- NA_integer_
        again <- c(again, task$blocks)
        give <- union(give, task$blocks)
        next
      }
      if (!is.null(o$value$missing)) {
        lacking <- as.integer(o$value$missing)
        unknown <- lacking[vapply(pool$sources[lacking], is.null, logical(1))]
        if (length(unknown))
          stop(sprintf("the workers no longer hold block %d of this fit's responses (a worker was lost or the cluster was used for another fit), and this process did not keep the responses it sent; fit again on the cluster",
                       unknown[1]), call. = FALSE)
        again <- c(again, task$blocks)
        give <- union(give, lacking)
        next
      }
      for (id in names(o$value$values)) values[[id]] <- o$value$values[[id]]
      if (what == "open") for (b in task$blocks) {
        pool$pids[b] <- o$value$pid
        pool$hosts[b] <- o$value$host
      }
    }
    pending <- sort(unique(again))
    if (!length(pending)) break
  }
  values <- values[blocks]
  attr(values, "bytes") <- bytes
  values
}

what_repeated <- function(what) switch(what, counts = "the E-step", loglik = "the log-likelihood",
                                       EAP = , MAP = "the scores", "the step")

# The sources of the blocks of shards the workers load (one path to an
# .rds file of a long-format data frame, or one function returning one,
# per worker), checked.
shard_sources <- function(cluster, shards, person, item, response, na_action) {
  if (is.character(shards)) shards <- as.list(shards)
  workers <- if (identical(cluster, "mirai")) mirai_workers(NULL) else length(cluster)
  if (!is.list(shards) || !length(shards) || (!identical(cluster, "mirai") && length(shards) != workers) ||
      !all(vapply(shards, function(s) is.function(s) || (is.character(s) && length(s) == 1L && !is.na(s)), logical(1))))
    stop_input("shards must give one source per worker of cluster (%d): a path to an .rds file of a long-format data frame, or a function that returns one",
               workers)
  lapply(shards, function(s) list(shard = s, person = person, item = item, response = response,
                                  na_action = na_action))
}

# The workers load the shards, so that this process never holds the
# responses. Returns the pool, the items of all shards (sorted) and the
# tally of their codes.
load_shards <- function(cluster, shards, person, item, response, na_action,
                        timeout = default_cluster_timeout) {
  check_cluster(cluster)
  pool <- new_pool(cluster, timeout)
  pool$sources <- shard_sources(cluster, shards, person, item, response, na_action)
  pool$key <- new_shard_key()
  load_on_workers(pool)
  loaded <- exchange_blocks(pool, "load", during = "while loading its shard", with_sources = TRUE)
  items <- sort(unique(unlist(lapply(loaded, function(l) l$items))))
  tally <- matrix(0, length(items), 128L)
  for (l in loaded) tally[match(l$items, items), ] <- tally[match(l$items, items), ] + l$tally
  list(pool = pool, key = pool$key, items = items, tally = tally, timeout = timeout,
       examinees = vapply(loaded, function(l) l$examinees, integer(1), USE.NAMES = FALSE),
       responses = vapply(loaded, function(l) as.double(l$responses), numeric(1), USE.NAMES = FALSE))
}

# The summaries of long_summaries() from the loaded shards: their sums
# added in shard order; in one dimension a first pass gives the centres of
# the second, and the core turns the sums into correlations.
shard_summaries <- function(source, coding, dims) {
  pool <- source$pool
  for (k in seq_along(pool$sources)) {
    pool$sources[[k]]$items <- source$items
    pool$sources[[k]]$coding <- coding
  }
  add <- function(a, b) Map(function(u, v) if (is.list(u)) Map(`+`, u, v) else u + v, a, b)
  pass <- function(arguments)
    Reduce(add, exchange_blocks(pool, "moments", c(list(dims = dims, coding = coding), arguments),
                                "while summarising its shard"))
  if (dims > 1L) {
    sums <- pass(list())
    return(list(loadings = long_loadings(sums, dims), tallies = sums$counts))
  }
  first <- pass(list(pass = "first"))
  second <- pass(list(pass = "second", centres = list(x = first$x / first$n, t = first$t / first$n)))
  correlations <- .Call("Quenmire_pairwise_correlations", first$n, second$xy, second$xx, second$tt,
                        PACKAGE = "Quenmire")
  list(loadings = start_loadings(correlations, 1L), tallies = first$counts)
}

# Splits the examinees into blocks, one per worker, and has each worker
# open its blocks: sent from `long`, or, with `long` NULL, the shards the
# workers loaded (`source`, from load_shards()).
open_shards <- function(cluster, long, model_core, source = NULL, timeout = default_cluster_timeout) {
  if (!is.null(source)) {
    pool <- source$pool
    for (k in seq_along(pool$sources)) pool$sources[[k]]$model_core <- model_core
    pool$examinees <- source$examinees
  } else {
    check_cluster(cluster)
    pool <- new_pool(cluster, timeout)
    pool$key <- new_shard_key()
    load_on_workers(pool)
    n <- length(pool_workers(pool))
    examinees <- length(long$start) - 1L
    # Blocks of whole chunks of the exact counts (the last may be short).
    chunk <- model_core$count_chunk
    blocks <- lapply(parallel::splitIndices(ceiling(examinees / chunk), n), function(b)
      if (length(b)) seq.int((b[1] - 1) * chunk + 1, min(examinees, b[length(b)] * chunk)) else integer(0))
    blocks <- blocks[lengths(blocks) > 0]
    pool$sources <- lapply(blocks, function(b) {
      first <- long$start[b[1]] + 1L
      last <- long$start[b[length(b)] + 1L]
      at <- seq.int(first, length.out = last - first + 1L)
      list(part = list(start = as.integer(long$start[c(b, b[length(b)] + 1L)] - long$start[b[1]]),
                       item = long$item[at], code = long$code[at],
                       case_weights = if (length(long$case_weights)) long$case_weights[b] else numeric(0),
                       groups = if (length(long$groups)) long$groups[b] else integer(0)),
           model_core = model_core)
    })
    pool$examinees <- lengths(blocks)
  }
  pool$pids <- integer(length(pool$sources))
  pool$hosts <- character(length(pool$sources))
  opened <- exchange_blocks(pool, "open", list(threads = model_core$threads), "while opening its block",
                            with_sources = TRUE)
  pool$setup_bytes <- attr(opened, "bytes")
  pool$iteration <- 0L
  pool$bytes <- numeric(0)
  pool$seconds <- numeric(0)
  pool$between <- numeric(0)
  pool
}

# The E-step over the blocks: the exact counts of every block (added in the
# core) and the log-likelihood added in block order.
shard_counts <- function(shards, parameters, latent = matrix(0, 0, 0)) {
  shards$iteration <- shards$iteration + 1L
  begun <- proc.time()[["elapsed"]]
  during <- sprintf("in the E-step of iteration %d", shards$iteration)
  arguments <- list(parameters = parameters, latent = latent)
  values <- tree_counts(shards, arguments, during)
  counts <- attr(values, "total")
  if (is.null(values)) {
    values <- exchange_blocks(shards, "counts", arguments, during)
    counts <- lapply(values, function(v) v$counts)
  }
  loglik <- 0
  for (v in values) loglik <- loglik + v$loglik
  shards$bytes <- c(shards$bytes, attr(values, "bytes"))
  ended <- proc.time()[["elapsed"]]
  shards$seconds <- c(shards$seconds, ended - begun)
  # The time since the previous exchange ended: this process's M-step.
  if (!is.null(shards$ended)) shards$between <- c(shards$between, begun - shards$ended)
  shards$ended <- ended
  list(counts = unname(counts), loglik = loglik)
}

# The E-step with the counts added over a binary tree of the workers of a
# parallel cluster: worker i (in the order of the cluster) sends the sum
# of its blocks' counts and those of workers 2i and 2i + 1 to worker i / 2,
# and the first returns the total, so that this process receives one table
# of counts per iteration whatever the number of workers. The workers
# reach each other by the host names this process reached them by. NULL
# when the tree cannot be used (mirai, one worker) or failed: a worker
# lost in it is left out of the fit (as in exchange_blocks()), and the
# counts travel to this process directly from then on.
tree_counts <- function(pool, arguments, during) {
  if (pool$kind != "parallel" || isFALSE(pool$tree)) return(NULL)
  workers <- pool_workers(pool)
  if (length(workers) < 2L) return(NULL)
  placed <- place_blocks(pool, workers)
  ids <- as.character(seq_along(pool$sources))
  bytes <- 0
  give_up <- function(outcomes) {
    for (j in seq_along(outcomes)) if (!is.null(outcomes[[j]]$lost)) {
      k <- outcomes[[j]]$worker
      drop_worker(pool, k)
      pool$lost <- pool$lost + 1L
      message(sprintf("%s %s; its block%s %s will be loaded again on the workers left and the E-step repeated",
                      outcomes[[j]]$lost, during, if (sum(placed == k) > 1L) "s" else "",
                      paste(which(placed == k), collapse = ", ")))
      pool$placement[pool$placement == k] <- NA_integer_
    }
    pool$tree <- FALSE
    NULL
  }
  if (!identical(pool$tree_workers, workers)) {
    outcomes <- run_tasks(pool, lapply(workers, function(k)
      list(worker = k, args = list(key = pool$key, ids = character(0), what = "listen"))))
    if (!all(vapply(outcomes, function(o) !is.null(o$value$port), logical(1)))) return(give_up(outcomes))
    pool$tree_ports <- vapply(outcomes, function(o) as.integer(o$value$port), integer(1))
    pool$tree_workers <- workers
    # Setting the tree up is part of the setup, not of the iteration.
    pool$setup_bytes <- pool$setup_bytes + attr(outcomes, "bytes")
  }
  n <- length(workers)
  host <- function(k) {
    h <- pool$cluster[[k]]$host
    if (is.null(h)) "localhost" else h
  }
  tasks <- lapply(seq_len(n), function(i) {
    k <- workers[i]
    own <- which(placed == k)
    role <- list(parent = if (i > 1L) list(host = host(workers[i %/% 2L]), port = pool$tree_ports[i %/% 2L]),
                 children = sum(c(2L * i, 2L * i + 1L) <= n), wait = pool$timeout / 2)
    list(worker = k, blocks = own,
         args = list(key = pool$key, ids = ids[own], what = "counts", sources = list(),
                     arguments = c(arguments, list(tree = role)), keep = ids[own]))
  })
  outcomes <- run_tasks(pool, tasks)
  bytes <- bytes + attr(outcomes, "bytes")
  usable <- vapply(outcomes, function(o) !is.null(o$value$values), logical(1))
  errors <- vapply(outcomes, function(o) !is.null(o$error), logical(1))
  if (any(errors)) {
    j <- which(errors)[1]
    stop(sprintf("%s failed %s: %s", describe_worker(pool, tasks[[j]]$worker), during, trimws(outcomes[[j]]$error)),
         call. = FALSE)
  }
  if (!all(usable)) return(give_up(outcomes))
  values <- vector("list", length(ids))
  names(values) <- ids
  for (o in outcomes) for (id in names(o$value$values)) values[[id]] <- o$value$values[[id]]
  attr(values, "total") <- list(outcomes[[1]]$value$total)
  attr(values, "bytes") <- bytes
  values
}

shard_loglik <- function(shards, parameters, latent = matrix(0, 0, 0)) {
  values <- exchange_blocks(shards, "loglik", list(parameters = parameters, latent = latent),
                            "computing the log-likelihood")
  sum(unlist(values))
}

# What a fit keeps of its blocks: enough to score them later, with the
# sources to load them again where a worker lacks one: those of shards the
# workers loaded, and over mirai daemons (which take the tasks in any
# order) the responses this process sent, as a fit in one process keeps
# them.
shard_summary <- function(shards, loaded = FALSE) {
  list(key = shards$key, loaded = loaded, workers = length(unique(shards$placement)),
       blocks = length(shards$sources), examinees = unname(shards$examinees),
       timeout = shards$timeout, placement = shards$placement, lost = shards$lost,
       sources = if (loaded || shards$kind == "mirai") shards$sources,
       pids = shards$pids, hosts = shards$hosts, setup_bytes = shards$setup_bytes,
       bytes_per_iteration = shards$bytes, seconds_per_iteration = shards$seconds,
       seconds_between = shards$between)
}

# The workers of a fit's shards (`info`, the fit's shard_summary()) on
# `cluster`, for steps asked after the fit.
shard_pool <- function(cluster, info) {
  check_cluster(cluster)
  pool <- new_pool(cluster, if (is.null(info$timeout)) default_cluster_timeout else info$timeout)
  pool$key <- info$key
  pool$placement <- info$placement
  if (pool$kind == "parallel" && any(info$placement > length(cluster)))
    stop_input("cluster has %d workers, but the fit's responses are on %d; give the cluster the fit was made on",
               length(cluster), max(info$placement))
  pool$sources <- if (!is.null(info$sources)) info$sources else vector("list", info$blocks)
  pool
}

# Scores on the workers, put together in the order of the examinees.
shard_scores <- function(cluster, info, parameters, method, latent = matrix(0, 0, 0)) {
  pool <- shard_pool(cluster, info)
  values <- exchange_blocks(pool, method, list(parameters = parameters, latent = latent),
                            sprintf("computing %s scores", method))
  # Shards the workers loaded: their scores, one matrix per shard.
  if (isTRUE(info$loaded)) return(unname(values))
  traits <- do.call(rbind, lapply(values, function(v) v$traits))
  sd <- if (method == "EAP") do.call(rbind, lapply(values, function(v) v$sd))
  list(traits = traits, sd = sd)
}
