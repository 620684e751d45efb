# One timed fit of the standard model of a workload, in a process of its
# own: Quenmire's irt_fit() (every parameter free) or mirt's fit of the same
# model on the same grid. Run from the repository root:
#   Rscript bench/standard-one.R ENGINE WORKLOAD THREADS OUT.rds
# ENGINE is "quenmire" (library from QUENMIRE_LIB) or "mirt". WORKLOAD is
# one of bench/workloads.R, or W1m: W1 with 20% of the responses missing at
# random (seed 520). Fits run without standard errors (se = FALSE), as
# mirt's do by default, so both do the same work. W7 scores W6's rows with
# the generating parameters (EAP for every row, MAP for the first
# map_rows), by each package's scoring with given parameters; its seconds
# are the sum of the two. The result holds the wall time of the fit, the
# iterations, the log-likelihood, the estimates, the process's resident
# memory before the call and its peak during it (the peak is reset through
# /proc/self/clear_refs just before the call), and for Quenmire the time
# and peak of the core's call alone (the .Call inside irt_fit).
run <- stats::setNames(as.list(commandArgs(trailingOnly = TRUE)), c("engine", "id", "threads", "out"))
engine <- run$engine
id <- run$id
threads <- as.integer(run$threads)
source(file.path("bench", "workloads.R"))
source(file.path("bench", "install-mirt.R"))
base <- if (id == "W1m") "W1" else id
w <- workloads[[base]]
x <- read_workload_data(base)$x
if (id == "W1m") {
  set.seed(520)
  x[sample(length(x), round(0.2 * length(x)))] <- NA
}
grid <- bench_grid(w$points, w$dims)

status_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(paste0("^", field, ":"), s, value = TRUE)))
}
reset_peak <- function() {
  invisible(tryCatch(writeLines("5", "/proc/self/clear_refs"), error = function(e) NULL))
}

result <- list(engine = engine, id = id, threads = threads)
# W7's result: the peak, the two timings and the scores.
scoring_result <- function(result, t_eap, t_map, eap, map) {
  result$peak_kb <- status_kb("VmHWM")
  result$seconds <- t_eap + t_map
  result$parts <- c(eap = t_eap, map = t_map)
  result$iterations <- NA_integer_
  result$loglik <- NA_real_
  result$coef <- c(eap[, 1], map[, 1])
  result
}
if (engine == "quenmire") {
  library(Quenmire, lib.loc = Sys.getenv("QUENMIRE_LIB"))
  # The core's call alone: timed and its peak taken by wrapping .Call for
  # the model routine inside irt_fit's namespace.
  core <- new.env()
  core$seconds <- NA_real_
  core$peak_kb <- NA_real_
  core$before_kb <- NA_real_
  ns <- asNamespace("Quenmire")
  fit_described <- get("fit_described", ns)
  core$gc_seconds <- 0
  # The gc() that makes the core's memory reading clean is not part of the
  # fit: its time is taken off the whole call's.
  # Both timings here skip system.time's own gc() (gcFirst = FALSE): the
  # outer timing of irt_fit() would otherwise count two more collections.
  wrapped <- function(...) {
    core$gc_seconds <- system.time(gc(), gcFirst = FALSE)[["elapsed"]]
    core$before_kb <- status_kb("VmRSS")
    reset_peak()
    t <- system.time(r <- fit_described(...), gcFirst = FALSE)[["elapsed"]]
    core$peak_kb <- status_kb("VmHWM")
    core$seconds <- t
    r
  }
  assignInNamespace("fit_described", wrapped, ns)
  gc()
  result$before_kb <- status_kb("VmRSS")
  reset_peak()
  if (w$model == "scoring") {
    dat <- read_workload_data(base)
    parameters <- data.frame(a1 = dat$a[, 1], d = dat$b, g = 0, row.names = colnames(x))
    rows <- seq_len(w$map_rows)
    t_eap <- system.time(eap <- irt_scores(parameters = parameters, data = x, grid = grid,
                                           threads = threads))[["elapsed"]]
    t_map <- system.time(map <- irt_scores(parameters = parameters, data = x[rows, , drop = FALSE],
                                           method = "MAP", grid = grid, threads = threads))[["elapsed"]]
    result <- scoring_result(result, t_eap, t_map, eap, map)
    result$core_seconds <- NA_real_
    result$core_before_kb <- result$before_kb
    result$core_peak_kb <- result$peak_kb
    result$patterns <- NA_real_
    saveRDS(result, run$out)
    quit(save = "no")
  }
  model <- if (w$model == "graded") "graded" else if (w$model == "gpcm") "gpcm" else "2PL"
  if (w$model == "3PL") model <- "3PL"
  t <- system.time(fit <- irt_fit(x, model = model, dims = w$dims, grid = grid, tol = tolerance,
                                  threads = threads, se = FALSE))[["elapsed"]]
  result$peak_kb <- status_kb("VmHWM")
  result$seconds <- t - core$gc_seconds
  result$core_seconds <- core$seconds
  result$core_before_kb <- core$before_kb
  result$core_peak_kb <- core$peak_kb
  result$iterations <- fit$iterations
  result$loglik <- fit$loglik
  result$coef <- unname(coef(fit))
  result$patterns <- fit$core$patterns
} else {
  .libPaths(c(bench_library(), .libPaths()))
  suppressPackageStartupMessages(library(mirt))
  # mirt at its fastest (bench/mirt-configurations.R), as in bench/run-one.R.
  source(file.path("bench", "mirt-configurations.R"), local = TRUE)
  conf <- configurations(threads)[[Sys.getenv("QUENMIRE_BENCH_MIRT", "socket_omp")]]
  if (threads == 1L) conf <- configurations(1L)$omp
  mirt_configure(conf)
  technical <- list(customTheta = grid$nodes, customPriorFun = function(Theta, Etable) grid$weights,
                    NCYCLES = 500)
  colnames(x) <- paste0("i", seq_len(ncol(x)))
  if (w$model == "scoring") {
    dat <- read_workload_data(base)
    sv <- mirt(x, 1, itemtype = "2PL", pars = "values", technical = technical)
    for (j in seq_len(ncol(x))) {
      item <- sv$item == colnames(x)[j]
      sv$value[item & sv$name == "a1"] <- dat$a[j, 1]
      sv$value[item & sv$name == "d"] <- dat$b[j]
      sv$est[item] <- FALSE
    }
    rows <- seq_len(w$map_rows)
    gc()
    result$before_kb <- status_kb("VmRSS")
    reset_peak()
    t_eap <- system.time({
      mod <- mirt(x, 1, itemtype = "2PL", pars = sv, TOL = NaN, technical = technical, verbose = FALSE)
      eap <- fscores(mod, method = "EAP", full.scores = TRUE, custom_theta = grid$nodes)
    })[["elapsed"]]
    t_map <- system.time({
      mod_map <- mirt(x[rows, , drop = FALSE], 1, itemtype = "2PL", pars = sv, TOL = NaN,
                      technical = technical, verbose = FALSE)
      map <- fscores(mod_map, method = "MAP", full.scores = TRUE)
    })[["elapsed"]]
    saveRDS(scoring_result(result, t_eap, t_map, eap, map), run$out)
    quit(save = "no")
  }
  itemtype <- switch(w$model, graded = "graded", gpcm = "gpcm", "3PL" = "3PL", "2PL")
  gc()
  result$before_kb <- status_kb("VmRSS")
  reset_peak()
  t <- system.time(m <- mirt(x, w$dims, itemtype = itemtype, TOL = tolerance,
                             technical = technical, verbose = FALSE))[["elapsed"]]
  result$peak_kb <- status_kb("VmHWM")
  result$seconds <- t
  result$iterations <- extract.mirt(m, "iterations")
  result$loglik <- extract.mirt(m, "logLik")
}
saveRDS(result, run$out)
