# Malformed-input campaign against the three native entry points.
#
# fuzz_calls() draws random calls: a small valid call of one entry point,
# then a few mutations of its arguments (wrong types and shapes, NA, NaN,
# +-Inf, empty and degenerate matrices, absurd dims, tolerances and codes,
# sizes that do not fit together); a fifth of them run with warnings turned
# into errors. run_campaign() runs them in child R
# processes (tests/fuzz/worker.R), a batch per process, and watches each
# call: a process that dies is a crash, a call that outlives its time limit
# is a hang and its process is killed; the rest of the batch goes on in a
# new process. After its batch every process repeats a set of valid calls
# and compares them with the results it got before the batch.
#
# Used by tests/fuzz/run.R (the full campaign) and by the testthat suite
# (a smaller campaign).

# The directory of this file (and of worker.R), taken from source().
fuzz_home <- local({
  files <- Filter(Negate(is.null), lapply(sys.frames(), function(f) f$ofile))
  normalizePath(if (length(files)) dirname(files[[length(files)]]) else "tests/fuzz")
})

# ---------------------------------------------------------------- valid calls

fuzz_grid <- function(d) {
  k <- switch(as.character(d), "1" = sample(3:11, 1), "2" = sample(2:5, 1), sample(2:3, 1))
  axis <- seq(-4, 4, length.out = k)
  nodes <- as.matrix(expand.grid(rep(list(axis), d)))
  dimnames(nodes) <- NULL
  w <- apply(dnorm(nodes), 1, prod)
  list(nodes = nodes, weights = w / sum(w))
}

fuzz_responses <- function(n, items, polytomous) {
  if (polytomous) {
    k <- sample(2:4, 1)
    low <- sample(0:1, 1)
    x <- matrix(sample(low:(low + k - 1), n * items, replace = TRUE), n, items)
  } else {
    x <- matrix(rbinom(n * items, 1, runif(1, 0.2, 0.8)), n, items)
  }
  storage.mode(x) <- "integer"
  x
}

pattern_count <- function(x) nrow(unique(x))

# Item parameters in the layout of "zetas" for the data at hand.
fuzz_zetas <- function(x, d, model, polytomous) {
  items <- ncol(x)
  if (polytomous) {
    k <- max(x) - min(0L, min(x)) + (min(x) == 0)
    cuts <- if (k > 1) matrix(rep(seq(1, -1, length.out = k - 1), each = items), items) else NULL
    return(cbind(matrix(runif(items * d, 0.5, 1.5), items), cuts))
  }
  cbind(matrix(runif(items * d, 0.5, 1.5), items), rnorm(items),
        if (model == 3) runif(items, 0.05, 0.25) else 0)
}

fuzz_valid_call <- function(entry) {
  d <- sample(1:3, 1, prob = c(0.7, 0.25, 0.05))
  grid <- fuzz_grid(d)
  n <- sample(c(1, 2, 3, 5, 10, 20, 40), 1)
  items <- sample(1:6, 1)
  polytomous <- entry != "Quenmire_itemfitcpp_bayesian" && runif(1) < 0.3
  x <- fuzz_responses(n, items, polytomous)
  model <- if (polytomous) sample(1:2, 1) else sample(1:3, 1)
  fixed <- if (d > 1 && runif(1) < 0.5) sample.int(items, d, replace = TRUE) else integer(0)
  start <- if (runif(1) < 0.25 && items >= 2) fuzz_zetas(x, d, model, polytomous) else matrix(0, 0, 0)
  if (polytomous && nrow(start) && model == 1) start <- start[, -seq_len(d), drop = FALSE]
  switch(entry,
    Quenmire_itemfitcpp = list(
      responses = x, dims = as.integer(d), model_code = as.integer(model),
      epsilon = 10^runif(1, -5, -2), nodes = grid$nodes, weights = grid$weights,
      row_weights = if (runif(1) < 0.3) runif(n, 0.5, 2) else numeric(0),
      is_dichotomous = !polytomous, fixed_item_numbers = as.integer(fixed), start = start,
      verbose = FALSE),
    Quenmire_itemfitcpp_bayesian = list(
      responses = x, dims = as.integer(d), model_code = as.integer(model),
      epsilon = 10^runif(1, -5, -2), nodes = grid$nodes, weights = grid$weights,
      row_weights = if (runif(1) < 0.3) sample(1:3, n, replace = TRUE) else integer(0),
      is_dichotomous = TRUE, fixed_item_numbers = as.integer(fixed), start = start,
      fixed_guessing = runif(1) < 0.5, verbose = FALSE),
    Quenmire_fit_model = ,
    Quenmire_score_model = {
      # Categories from 0, some responses missing; the layout of coef().
      y <- x - min(x)
      y[sample(length(y), floor(length(y) * runif(1, 0, 0.3)))] <- NA
      k <- rep(max(2L, max(y, na.rm = TRUE) + 1L, na.rm = TRUE), items)
      kind <- if (polytomous) "graded" else if (model == 3) "guessing" else "logistic"
      columns <- d + max(k) - 1L + (kind != "graded")
      p <- matrix(0, items, columns)
      p[, seq_len(d)] <- runif(items * d, 0.5, 1.5)
      p[, d + seq_len(max(k) - 1L)] <- rep(seq(1, -1, length.out = max(k) - 1L), each = items)
      if (kind == "guessing") p[, columns] <- 0.2
      if (entry == "Quenmire_score_model")
        list(responses = y, kinds = rep(kind, items), categories = k, parameters = p,
             dims = as.integer(d), nodes = grid$nodes, weights = grid$weights,
             method = sample(c("EAP", "MAP", "ML", "WLE", "PV"), 1), draws = sample(1:3, 1),
             seed = floor(runif(1) * 1e6), groups = integer(0),
             latent = if (runif(1) < 0.3) matrix(0, 1, 2 * d + d * (d - 1) / 2) else matrix(0, 0, 0))
      else {
        priors <- runif(1) < 0.3
        latent_rows <- if (runif(1) < 0.3) 1L else 0L
        list(responses = y, kinds = rep(kind, items), categories = k,
             free = matrix(TRUE, items, columns), start = p, dims = as.integer(d),
             nodes = grid$nodes, weights = grid$weights,
             case_weights = if (runif(1) < 0.3) runif(n, 0.5, 2) else numeric(0),
             tol = 10^runif(1, -5, -2), max_iterations = sample(c(5L, 50L, 500L), 1),
             verbose = FALSE, progress = FALSE, expand_trait = runif(1) < 0.2,
             prior_mean = if (priors) matrix(0, items, columns) else matrix(0, 0, 0),
             prior_sd = if (priors) matrix(1, items, columns) else matrix(0, 0, 0),
             shared = if (runif(1) < 0.3) matrix(sample(0:2, items * columns, replace = TRUE), items, columns)
                      else matrix(0L, 0, 0),
             groups = integer(0), latent = matrix(0, latent_rows, 2 * d + d * (d - 1) / 2),
             latent_free = matrix(latent_rows > 0, latent_rows, 2 * d + d * (d - 1) / 2))
      }
    },
    Quenmire_personfitcpp = {
      method <- sample(c("EAP", "MAP"), 1)
      list(responses = x, dims = as.integer(d), model_code = as.integer(model),
           zetas = fuzz_zetas(x, d, model, polytomous), nodes = grid$nodes,
           weights = grid$weights, method = method, by_individuals = runif(1) < 0.5,
           is_dichotomous = !polytomous,
           initial_traits = if (method == "MAP") matrix(rnorm(pattern_count(x) * d), ncol = d)
                            else matrix(0, 0, 0))
    })
}

# ------------------------------------------------------------------ mutations

# Values of the wrong kind for any argument.
wrong_kind <- function() {
  switch(sample(17, 1),
         NULL, list(1, 2), "a", c("EAP", "MAP"), sin, new.env(), quote(x), expression(1),
         1i, as.raw(1), factor("a"), data.frame(a = 1:2), NA, character(0), integer(0),
         numeric(0), NA_character_)
}

special_value <- function() {
  sample(list(NA, NaN, Inf, -Inf, 1e308, -1e308, 5e-324, 0, -1, 2^31, -2^31, 1e10, 0.5,
              .Machine$integer.max, NA_integer_), 1)[[1]]
}

# Puts special values at random places (or everywhere) of a numeric object.
inject <- function(x) {
  if (!length(x)) return(x)
  v <- special_value()
  at <- if (runif(1) < 0.3) seq_along(x) else sample(seq_along(x), sample.int(length(x), 1))
  fits <- is.numeric(v) && !is.na(v) && v == round(v) && abs(v) <= .Machine$integer.max
  if (is.integer(x) && !fits) storage.mode(x) <- "double"
  if (is.raw(x) || is.complex(x)) storage.mode(x) <- "double"
  x[at] <- v
  x
}

mutate_matrix <- function(x) {
  m <- if (is.matrix(x)) nrow(x) else 0L
  n <- if (is.matrix(x)) ncol(x) else 0L
  switch(sample(17, 1),
    as.vector(x),
    array(x, c(dim(x), 1L)),
    if (is.matrix(x)) t(x) else x,
    matrix(x[0], 0, 0),
    if (is.matrix(x)) x[0, , drop = FALSE] else x,
    if (is.matrix(x)) x[, 0, drop = FALSE] else x,
    if (m) x[1, , drop = FALSE] else x,
    if (n) x[, 1, drop = FALSE] else x,
    if (m) rbind(x, x[1, ]) else x,
    if (n) cbind(x, x[, 1]) else x,
    if (m > 1) x[-m, , drop = FALSE] else x,
    if (n > 1) x[, -n, drop = FALSE] else x,
    inject(x),
    inject(x),
    { storage.mode(x) <- sample(c("logical", "complex", "raw", "double", "integer"), 1); x },
    matrix(special_value(), sample(0:3, 1), sample(0:3, 1)),
    if (m) x[sample.int(m, m * 3, replace = TRUE), , drop = FALSE] else x)
}

mutate_responses <- function(x) {
  if (runif(1) < 0.4) return(mutate_matrix(x))
  codes <- list(-1L, 2L, 3L, 126L, 127L, 128L, 255L, 256L, -128L, -129L, 1000L,
                .Machine$integer.max, -.Machine$integer.max, NA_integer_, 1.5, 1e10, -0.5)
  v <- sample(codes, 1)[[1]]
  if (runif(1) < 0.2) {
    x[] <- if (is.double(v)) 0L else v
    if (is.double(v)) x <- x + v
    return(x)
  }
  if (is.double(v)) storage.mode(x) <- "double"
  at <- sample(seq_along(x), sample.int(length(x), 1))
  x[at] <- v
  x
}

mutate_vector <- function(x, name, call) {
  items <- if (is.matrix(call$responses)) ncol(call$responses) else 1L
  switch(sample(9, 1),
    x[0],
    if (length(x)) x[1] else 1,
    c(x, if (length(x)) x[1] else 1),
    if (length(x) > 1) x[-1] else x,
    inject(x),
    inject(x),
    rep(special_value(), sample(0:5, 1)),
    if (name == "fixed_item_numbers")
      sample(c(0L, -1L, items + 1L, .Machine$integer.max, NA_integer_, seq_len(items)),
             sample(1:3, 1), replace = TRUE)
    else x * sample(c(0, -1, 1e-300, 1e300), 1),
    { storage.mode(x) <- sample(c("logical", "complex", "raw", "integer", "double"), 1); x })
}

mutate_count <- function(x) {
  sample(list(0L, -1L, NA_integer_, NaN, Inf, -Inf, 1e10, 2^31, 2^31 - 1, 2^32, 2^32 + 1,
              1.5, 2.9, -0.5, integer(0), c(1L, 2L), sample(0:10, 1), TRUE, 1e-300), 1)[[1]]
}

mutate_tolerance <- function(x) {
  sample(list(NaN, NA_real_, -1, 0, Inf, -Inf, 1e-300, 1e300, 5e-324, numeric(0),
              c(1e-4, 1e-3), -1e-300, 1L), 1)[[1]]
}

mutate_flag <- function(x) {
  sample(list(NA, 2, -1, NaN, 0, "TRUE", logical(0), c(TRUE, FALSE), 1i, as.raw(0),
              Inf, !x), 1)[[1]]
}

mutate_method <- function(x) {
  sample(list("EAP", "MAP", "eap", "", NA_character_, c("EAP", "MAP"), character(0), 1,
              strrep("E", 1e5), "\u00e9", "MAP "), 1)[[1]]
}

# Changes that keep every argument well formed but make them disagree.
mutate_sizes <- function(call) {
  d <- if (is.numeric(call$dims) && length(call$dims) == 1 && is.finite(call$dims)) call$dims else 1
  switch(sample(6, 1),
    { call$dims <- as.integer(d + sample(c(-1, 1, 5), 1)); call },
    { call$nodes <- cbind(call$nodes, 0); call },
    { call$weights <- c(call$weights, 0.1); call },
    { g <- fuzz_grid(sample(1:3, 1)); call$nodes <- g$nodes; call$weights <- g$weights; call },
    { if (is.matrix(call$responses)) call$responses <- call$responses[, c(seq_len(ncol(call$responses)), 1L), drop = FALSE]; call },
    { if (is.matrix(call$responses) && nrow(call$responses) > 1)
        call$responses <- call$responses[-1, , drop = FALSE]; call })
}

argument_kind <- function(name) {
  switch(name,
         responses = "responses", start = , zetas = , nodes = , initial_traits = , free = ,
         parameters = , prior_mean = , prior_sd = "matrix",
         weights = , row_weights = , fixed_item_numbers = , case_weights = , categories = "vector",
         dims = , model_code = , max_iterations = "count", epsilon = , tol = "tolerance",
         is_dichotomous = , verbose = , fixed_guessing = , by_individuals = , progress = , expand_trait = "flag",
         method = , kinds = "method")
}

mutate_call <- function(call) {
  if (runif(1) < 0.15) return(list(call = mutate_sizes(call), what = "sizes"))
  name <- sample(names(call), 1)
  x <- call[[name]]
  call[name] <- list(
    if (runif(1) < 0.12) wrong_kind()
    else switch(argument_kind(name),
                responses = mutate_responses(x), matrix = mutate_matrix(x),
                vector = mutate_vector(x, name, call), count = mutate_count(x),
                tolerance = mutate_tolerance(x), flag = mutate_flag(x),
                method = mutate_method(x)))
  list(call = call, what = name)
}

entry_points <- c("Quenmire_itemfitcpp", "Quenmire_itemfitcpp_bayesian", "Quenmire_personfitcpp",
                  "Quenmire_fit_model", "Quenmire_score_model")

# n random calls, reproducible from the seed. Each is a list of the entry
# point's name, its arguments in order, and the mutated argument names.
fuzz_calls <- function(n, seed = 1) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  suppressWarnings(lapply(seq_len(n), function(id) {
    entry <- sample(entry_points, 1)
    call <- fuzz_valid_call(entry)
    what <- character(0)
    for (k in seq_len(sample(0:3, 1, prob = c(0.05, 0.55, 0.25, 0.15)))) {
      # A mutation that does not apply to what earlier ones left is skipped.
      m <- tryCatch(mutate_call(call), error = function(e) NULL)
      if (is.null(m)) next
      call <- m$call
      what <- c(what, m$what)
    }
    list(id = id, entry = entry, args = routine_arguments(entry, call), mutated = what,
         strict = runif(1) < 0.2)
  }))
}

# The arguments of a routine from a call's named arguments: the classic
# routines take them in order; the model routines take a model and its
# controls as two named lists (the start as the model's parameters).
routine_controls <- list(Quenmire_fit_model = c("tol", "max_iterations", "verbose", "progress", "expand_trait"),
                         Quenmire_score_model = c("method", "draws", "seed"))
routine_arguments <- function(entry, call) {
  controls <- routine_controls[[entry]]
  if (is.null(controls)) return(unname(call))
  model <- call[setdiff(names(call), controls)]
  names(model)[names(model) == "start"] <- "parameters"
  list(model, call[intersect(names(call), controls)])
}

# ------------------------------------------------------------------- campaign

# Runs `calls` in child processes, `workers` at a time, `batch_size` calls
# per process. Returns a data frame with one row per call (id, entry,
# outcome, seconds, message), the reference comparisons per process and the
# standard error text of the processes.
run_campaign <- function(calls, lib, workers = 4L, batch_size = 100L, call_limit = 30,
                         threads = 2L, out_dir = tempfile("quenmire-fuzz-"), verbose = TRUE) {
  if (length(list.files(out_dir))) stop("out_dir ", out_dir, " is not empty")
  dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
  worker <- file.path(fuzz_home, "worker.R")
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(unique(c(lib, .libPaths())), collapse = .Platform$path.sep)
  queue <- split(calls, ceiling(seq_along(calls) / batch_size))
  names(queue) <- NULL
  running <- list()
  results <- list()
  references <- list()
  stderr_text <- character(0)
  started <- 0L
  done_calls <- 0L

  launch <- function(batch) {
    started <<- started + 1L
    dir <- file.path(out_dir, sprintf("batch-%05d", started))
    dir.create(dir)
    saveRDS(list(calls = batch, call_limit = call_limit), file.path(dir, "batch.rds"))
    script <- sprintf(
      "R_LIBS=%s OMP_NUM_THREADS=%d %s --vanilla %s %s >%s 2>%s </dev/null & echo $! >%s; wait $!; echo $? >%s",
      shQuote(libs), as.integer(threads), shQuote(rscript), shQuote(worker), shQuote(dir),
      shQuote(file.path(dir, "stdout")), shQuote(file.path(dir, "stderr")),
      shQuote(file.path(dir, "pid")), shQuote(file.path(dir, "rc")))
    system2("sh", c("-c", shQuote(script)), wait = FALSE, stdout = FALSE, stderr = FALSE)
    list(dir = dir, calls = batch, since = Sys.time(), killed = FALSE)
  }

  read_results <- function(dir) {
    f <- file.path(dir, "results.tsv")
    if (!file.exists(f)) return(NULL)
    lines <- readLines(f, warn = FALSE)
    lines <- lines[nzchar(lines)]
    parts <- strsplit(lines, "\t", fixed = TRUE)
    parts <- Filter(function(p) length(p) >= 3, parts)
    data.frame(id = as.integer(vapply(parts, `[`, "", 1)),
               outcome = vapply(parts, `[`, "", 2),
               seconds = as.numeric(vapply(parts, `[`, "", 3)),
               message = vapply(parts, function(p) if (length(p) >= 4) p[4] else "", ""),
               stringsAsFactors = FALSE)
  }

  in_progress <- function(dir) {
    f <- file.path(dir, "progress")
    if (!file.exists(f)) return(NULL)
    p <- strsplit(readLines(f, warn = FALSE)[1], "\t", fixed = TRUE)[[1]]
    if (length(p) != 2 || is.na(as.numeric(p[2]))) return(NULL)
    list(what = p[1], since = as.numeric(p[2]))
  }

  finish <- function(job) {
    dir <- job$dir
    rc <- suppressWarnings(as.integer(readLines(file.path(dir, "rc"), warn = FALSE)[1]))
    got <- read_results(dir)
    ids <- vapply(job$calls, `[[`, 0L, "id")
    entries <- vapply(job$calls, `[[`, "", "entry")
    if (!is.null(got) && nrow(got)) {
      got$entry <- entries[match(got$id, ids)]
      results[[length(results) + 1L]] <<- got
    }
    missing <- setdiff(ids, got$id)
    err <- readLines(file.path(dir, "stderr"), warn = FALSE)
    if (length(err)) stderr_text <<- c(stderr_text, err)
    ref <- file.path(dir, "reference.rds")
    if (file.exists(ref)) references[[length(references) + 1L]] <<- readRDS(ref)
    if (length(missing)) {
      # The first call without a result is the one the process died in (or
      # was killed in); the rest go back to the queue.
      first <- missing[1]
      outcome <- if (job$killed) "hang" else "crash"
      tail_text <- paste(utils::tail(err, 5), collapse = " | ")
      results[[length(results) + 1L]] <<- data.frame(
        id = first, outcome = outcome, seconds = NA_real_,
        message = sprintf("process %s (status %s) %s", if (job$killed) "killed" else "died",
                          rc, tail_text),
        entry = entries[match(first, ids)], stringsAsFactors = FALSE)
      saveRDS(job$calls[[match(first, ids)]],
              file.path(out_dir, sprintf("%s-call-%d.rds", outcome, first)))
      rest <- job$calls[ids %in% missing[-1]]
      if (length(rest)) queue[[length(queue) + 1L]] <<- rest
    } else if (job$killed || is.na(rc) || rc != 0) {
      # All calls returned, but the valid calls after them did not.
      results[[length(results) + 1L]] <<- data.frame(
        id = NA_integer_, outcome = if (job$killed) "hang" else "crash", seconds = NA_real_,
        message = sprintf("process %s (status %s) in the valid calls after its batch",
                          if (job$killed) "killed" else "died", rc),
        entry = NA_character_, stringsAsFactors = FALSE)
    }
    done_calls <<- done_calls + length(intersect(ids, got$id)) + (length(missing) > 0)
  }

  while (length(queue) || length(running)) {
    while (length(running) < workers && length(queue)) {
      running[[length(running) + 1L]] <- launch(queue[[1]])
      queue[[1]] <- NULL
    }
    Sys.sleep(0.05)
    keep <- rep(TRUE, length(running))
    for (k in seq_along(running)) {
      job <- running[[k]]
      if (file.exists(file.path(job$dir, "rc")) &&
          length(readLines(file.path(job$dir, "rc"), warn = FALSE))) {
        finish(job)
        keep[k] <- FALSE
        next
      }
      if (job$killed) next
      p <- in_progress(job$dir)
      now <- as.numeric(Sys.time())
      overdue <- if (is.null(p)) now - as.numeric(job$since) > call_limit + 60
                 else now - p$since > call_limit
      if (overdue && file.exists(file.path(job$dir, "pid"))) {
        pid <- as.integer(readLines(file.path(job$dir, "pid"), warn = FALSE)[1])
        if (!is.na(pid)) tools::pskill(pid, tools::SIGKILL)
        running[[k]]$killed <- TRUE
      }
    }
    running <- running[keep]
    if (verbose && any(!keep))
      cat(sprintf("\r%d of %d calls run", done_calls, length(calls)))
  }
  if (verbose) cat("\n")
  res <- do.call(rbind, results)
  res <- res[order(res$id), , drop = FALSE]
  rownames(res) <- NULL
  list(results = res, references = references, stderr = stderr_text, out_dir = out_dir,
       calls = calls)
}

# Reference comparisons: every process got the same valid results after its
# batch as before it, and the same as every other process.
# (Up to the last bits of the log-likelihood's sum; see worker.R.)
reference_report <- function(references) {
  same_within <- vapply(references, function(r) isTRUE(r$same), logical(1))
  first <- if (length(references)) references[[1]]$before
  strip <- function(r) lapply(r, function(job) if (is.list(job)) job[setdiff(names(job), c("Loglik", "aic", "bic"))] else job)
  same_across <- vapply(references, function(r) identical(strip(r$before), strip(first)), logical(1))
  list(processes = length(references), changed_within = sum(!same_within),
       differing_across = sum(!same_across))
}

# Messages with their numbers replaced by #, so that "weights has 7 values"
# and "weights has 8 values" count as one kind.
message_kind <- function(m) gsub("[0-9]+(\\.[0-9]+)?(e[-+]?[0-9]+)?", "#", m)

summarise_campaign <- function(campaign, show_messages = TRUE) {
  res <- campaign$results
  cat("Calls:", sum(!is.na(res$id)), "\n")
  cat("Outcomes:\n")
  print(table(outcome = res$outcome, entry = res$entry, useNA = "ifany"))
  ref <- reference_report(campaign$references)
  cat(sprintf("Reference calls: %d processes, %d changed after their batch, %d differ between processes\n",
              ref$processes, ref$changed_within, ref$differing_across))
  cat(sprintf("Slowest call: %.2f s\n", suppressWarnings(max(res$seconds, na.rm = TRUE))))
  errors <- res$message[res$outcome == "error"]
  cat(sprintf("Distinct error messages: %d (%d kinds with numbers folded)\n",
              length(unique(errors)), length(unique(message_kind(errors)))))
  if (show_messages) {
    kinds <- sort(table(message_kind(errors)), decreasing = TRUE)
    for (k in names(kinds)) cat(sprintf("%6d  %s\n", kinds[[k]], substr(k, 1, 160)))
  }
  bad <- res[res$outcome %in% c("crash", "hang", "time-limit"), , drop = FALSE]
  if (nrow(bad)) {
    cat("Crashes and hangs:\n")
    for (i in seq_len(nrow(bad))) {
      cat(sprintf("  call %s (%s): %s: %s\n", bad$id[i], bad$entry[i], bad$outcome[i],
                  bad$message[i]))
      call <- campaign$calls[[match(bad$id[i], vapply(campaign$calls, `[[`, 0L, "id"))]]
      if (!is.null(call)) {
        cat("    mutated:", paste(call$mutated, collapse = ", "), "\n")
        txt <- paste(deparse(call$args, control = c("keepNA", "digits17")), collapse = "")
        cat("    args:", substr(txt, 1, 2000), "\n")
      }
    }
  }
  if (length(campaign$stderr)) {
    cat("Standard error of the child processes (distinct lines):\n")
    writeLines(paste("  ", unique(campaign$stderr)))
  }
  invisible(ref)
}

# ------------------------------------------------------------ repeated calls

# Calls for the leak checks: for each entry point a valid call and calls
# that fail part of the way into setting up or running an estimation (after
# the pattern table, work tables and model exist, or inside the EM loop).
# Each element is a function of no arguments; failures are caught.
repeated_calls <- function() {
  x <- matrix(c(1L, 0L, 1L, 1L, 0L, 0L, 1L, 0L, 1L, 1L, 0L, 1L, 0L, 0L, 1L,
                1L, 1L, 0L, 0L, 1L, 1L, 0L, 1L, 0L), 8, 3)
  p <- x + matrix(c(0L, 1L), 8, 3)
  nodes <- matrix(seq(-3, 3, length.out = 5))
  w <- dnorm(nodes[, 1]) / sum(dnorm(nodes[, 1]))
  none <- matrix(0, 0, 0)
  zetas <- cbind(1, c(-0.5, 0, 0.5), 0.1)
  fit <- function(...) .Call("Quenmire_itemfitcpp", ...)
  bayes <- function(...) .Call("Quenmire_itemfitcpp_bayesian", ...)
  score <- function(...) .Call("Quenmire_personfitcpp", ...)
  quietly <- function(f) function() tryCatch(f(), error = function(e) conditionMessage(e))
  lapply(list(
    fit_ok = function() fit(x, 1L, 3L, 1e-3, nodes, w, numeric(0), TRUE, integer(0), none, FALSE),
    # start too narrow for the model: fails while loading the starting values
    fit_bad_start = function() fit(x, 1L, 3L, 1e-3, nodes, w, numeric(0), TRUE, integer(0),
                                   matrix(0, 3, 2), FALSE),
    # non-finite starting values: fails in the first M-step, inside a parallel loop
    fit_nan_start = function() fit(x, 1L, 2L, 1e-3, nodes, w, numeric(0), TRUE, integer(0),
                                   matrix(NaN, 3, 3), FALSE),
    graded_ok = function() fit(p, 1L, 2L, 1e-3, nodes, w, numeric(0), FALSE, integer(0), none,
                               FALSE),
    graded_bad_start = function() fit(p, 1L, 2L, 1e-3, nodes, w, numeric(0), FALSE, integer(0),
                                      matrix(0, 3, 1), FALSE),
    bayes_ok = function() bayes(x, 1L, 3L, 1e-3, nodes, w, integer(0), TRUE, integer(0), zetas,
                                TRUE, FALSE),
    bayes_bad_start = function() bayes(x, 1L, 3L, 1e-3, nodes, w, integer(0), TRUE, integer(0),
                                       zetas[, 1:2], FALSE, FALSE),
    eap_ok = function() score(x, 1L, 3L, zetas, nodes, w, "EAP", TRUE, TRUE, none),
    map_ok = function() score(x, 1L, 3L, zetas, nodes, w, "MAP", FALSE, TRUE, matrix(0, 6, 1)),
    # zetas too small: fails after the estimation has been built
    score_bad_zetas = function() score(x, 1L, 3L, zetas[1:2, ], nodes, w, "EAP", FALSE, TRUE, none),
    # initial traits of the wrong size: fails after the parameters are installed
    map_bad_initial = function() score(x, 1L, 3L, zetas, nodes, w, "MAP", FALSE, TRUE,
                                       matrix(0, 2, 1)),
    graded_map_ok = function() score(p, 1L, 2L, cbind(1, 0.5, -0.5)[c(1, 1, 1), ], nodes, w, "MAP", FALSE,
                                     FALSE, none)), quietly)
}

# Resident memory of this process in kB (Linux), NA elsewhere.
resident_kb <- function() {
  f <- "/proc/self/status"
  if (!file.exists(f)) return(NA_real_)
  line <- grep("^VmRSS:", readLines(f), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
