# Team sizes on a busy machine: the standard fits of W1, W1m, W3 and W8 at
# 1, 2, 4 and 8 threads and with the default team, while a fixed number of
# endless R loops keep the processors busy, for one or more builds side by
# side. Every fit runs in a fresh R process (one warm-up fit, then the timed
# ones); the settings and builds are interleaved, repeat after repeat, so
# that they meet the same background load. Run from the repository root:
#   QUENMIRE_BUSY=12 Rscript bench/busy.R before=LIB_A after=LIB_B
# Environment: QUENMIRE_BUSY (busy processes, default 12), QUENMIRE_BENCH_REPS
# (processes per setting, default 3), QUENMIRE_BENCH_WORKLOADS (default
# "W1 W1m W3 W8"; W1m is W1 with 20% of the responses missing at random,
# seed 520; a suffix "se" fits with standard errors, e.g. W3se, and "c"
# runs the classic routine Quenmire_itemfitcpp on the workload's data, e.g.
# W1c), QUENMIRE_BENCH_THREADS (default "1 2 4 8 0"; 0 is the default team,
# threads = NULL), QUENMIRE_BENCH_OUT (a file for the raw results).
# Prints, per workload and build, the seconds of each process's timed fit
# (median, min-max over the processes) / its median processor seconds (user
# and system, every thread), the default's team, and the largest
# coefficient and log-likelihood differences against the first build's
# 1-thread fit.
source(file.path("bench", "workloads.R"))

args <- commandArgs(trailingOnly = TRUE)

if (length(args) && args[1] == "child") {
  # Child: LIB WORKLOAD THREADS OUT
  lib <- args[2]
  id <- args[3]
  threads <- as.integer(args[4])
  suppressMessages(library(Quenmire, lib.loc = lib))
  route <- if (grepl("se$", id)) "se" else if (grepl("c$", id)) "classic" else "fit"
  base <- sub("(se|c)$", "", id)
  missing <- base == "W1m"
  if (missing) base <- "W1"
  w <- workloads[[base]]
  x <- read_workload_data(base)$x
  if (missing) {
    set.seed(520)
    x[sample(length(x), round(0.2 * length(x)))] <- NA
  }
  grid <- bench_grid(w$points, w$dims)
  model <- switch(w$model, graded = "graded", gpcm = "gpcm", "3PL" = "3PL", "2PL")
  team <- if (threads == 0L) NULL else threads
  used <- if (threads == 0L) quenmire_threads() else threads
  fit_once <- if (route == "classic") {
    # The classic routine takes the session's team.
    Quenmire:::set_threads(used)
    code <- switch(w$model, "1PL" = 1L, "3PL" = 3L, 2L)
    function() .Call("Quenmire_itemfitcpp", x, as.integer(w$dims), code, tolerance, grid$nodes,
                     grid$weights, numeric(0), w$model != "graded", integer(0), matrix(0, 0, 0),
                     FALSE, PACKAGE = "Quenmire")
  } else {
    function() irt_fit(x, model = model, dims = w$dims, grid = grid, tol = tolerance,
                       threads = team, se = route == "se")
  }
  fit <- fit_once()
  t0 <- proc.time()
  fit <- fit_once()
  t <- proc.time() - t0
  summary <- if (route == "classic") {
    list(coef = as.vector(fit$zetas), loglik = fit$Loglik, iterations = fit$iterations)
  } else {
    list(coef = c(unname(coef(fit)), if (route == "se") unname(sqrt(diag(vcov(fit))))), loglik = fit$loglik,
         iterations = fit$iterations)
  }
  saveRDS(c(list(seconds = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]], used = used),
            summary), args[5])
  quit(save = "no")
}

builds <- if (length(args)) args else "current=."
labels <- sub("=.*", "", builds)
libs <- normalizePath(sub("^[^=]*=", "", builds))
busy <- as.integer(Sys.getenv("QUENMIRE_BUSY", "12"))
reps <- as.integer(Sys.getenv("QUENMIRE_BENCH_REPS", "3"))
ids <- strsplit(Sys.getenv("QUENMIRE_BENCH_WORKLOADS", "W1 W1m W3 W8"), " +")[[1]]
settings <- as.integer(strsplit(Sys.getenv("QUENMIRE_BENCH_THREADS", "1 2 4 8 0"), " +")[[1]])
write_workload_data(unique(sub("^W1m$", "W1", sub("(se|c)$", "", ids))))
rscript <- file.path(R.home("bin"), "Rscript")

load_average <- function() scan("/proc/loadavg", n = 3, quiet = TRUE)
load_before <- load_average()

# The busy processes, ended by their process ids afterwards.
pids <- vapply(seq_len(busy), function(i) {
  as.integer(system(sprintf("%s --vanilla -e 'repeat{}' >/dev/null 2>&1 & echo $!", shQuote(rscript)),
                    intern = TRUE))
}, integer(1))
stop_busy <- function() for (p in pids) tools::pskill(p)
started <- Sys.time()

one <- function(lib, id, threads) {
  out <- tempfile(fileext = ".rds")
  status <- system2(rscript, c("--vanilla", file.path("bench", "busy.R"), "child", lib, id, threads, out))
  if (status != 0) stop(id, " failed with ", threads, " threads (", lib, ")")
  readRDS(out)
}

results <- list()
loads <- numeric(0)
tryCatch({
  Sys.sleep(5)  # let the busy processes start
  for (r in seq_len(reps)) for (id in ids) for (t in settings) for (b in seq_along(libs)) {
    res <- one(libs[b], id, t)
    res$build <- labels[b]
    res$id <- id
    res$threads <- t
    res$rep <- r
    results[[length(results) + 1L]] <- res
    loads <- c(loads, load_average()[1])
  }
}, finally = stop_busy())
finished <- Sys.time()

out_file <- Sys.getenv("QUENMIRE_BENCH_OUT", "")
if (nzchar(out_file)) saveRDS(results, out_file)

field <- function(name) vapply(results, function(r) r[[name]], if (name %in% c("build", "id")) "" else 0)
build <- field("build")
id_of <- field("id")
threads_of <- field("threads")
seconds <- field("seconds")
used <- field("used")

cpu <- field("cpu")
cells <- function(sel) {
  s <- seconds[sel]
  sprintf("%.3f (%.3f–%.3f) / %.2f", stats::median(s), min(s), max(s), stats::median(cpu[sel]))
}
cat(sprintf("%d busy processes (`Rscript -e 'repeat{}'`) on %d processors; %d processes per setting, one warm-up and one timed fit each; load average (1 min) %.1f before the busy processes started, %.1f–%.1f while the fits ran; %s to %s UTC.\n\n",
            busy, parallel::detectCores(), reps, load_before[1], min(loads), max(loads),
            format(started, "%Y-%m-%d %H:%M", tz = "UTC"), format(finished, "%H:%M", tz = "UTC")))
header <- paste0("| workload | threads | ", paste(labels, collapse = " s / CPU s | "), " s / CPU s |")
cat(header, "\n", paste0("| --- | --- |", strrep(" ---: |", length(labels))), "\n", sep = "")
for (id in ids) for (t in settings) {
  row <- vapply(labels, function(l) {
    sel <- build == l & id_of == id & threads_of == t
    cell <- cells(sel)
    if (t == 0L) cell <- paste0(cell, sprintf(" [%s]", paste(sort(unique(used[sel])), collapse = ",")))
    cell
  }, "")
  cat(sprintf("| %s | %s | %s |\n", id, if (t == 0L) "default [team]" else t, paste(row, collapse = " | ")))
}

cat("\nLargest differences against ", labels[1], " at 1 thread (coefficients, absolute; log-likelihood):\n\n", sep = "")
cat("| workload | build | threads | coefficients | log-likelihood | iterations |\n| --- | --- | --- | ---: | ---: | --- |\n")
for (id in ids) {
  ref <- results[[which(build == labels[1] & id_of == id & threads_of == 1L)[1]]]
  for (l in labels) for (t in settings) {
    sel <- which(build == l & id_of == id & threads_of == t)
    dc <- max(vapply(results[sel], function(r) max(abs(r$coef - ref$coef)), 0))
    dl <- max(vapply(results[sel], function(r) abs(r$loglik - ref$loglik), 0))
    it <- paste(sort(unique(vapply(results[sel], function(r) r$iterations, 0))), collapse = ",")
    cat(sprintf("| %s | %s | %s | %.3g | %.3g | %s |\n", id, l, if (t == 0L) "default" else t, dc, dl, it))
  }
}
