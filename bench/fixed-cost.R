# The fixed cost of a standard-model fit (everything but the EM iterations)
# and its parts, for one workload in a process of its own. Run from the
# repository root:
#   Rscript bench/fixed-cost.R LIB WORKLOAD THREADS [REPS]
# WORKLOAD is one of bench/workloads.R, or W1m (W1 with 20% missing, as in
# bench/standard-one.R). Each rep times, in this order:
#   prepare  prepare_responses() (the checks of the codes, the copy to an
#            integer matrix with the item names)
#   checks   the code checks irt_fit() makes next: the 1/2 offset and the
#            binary test, check_items_vary()
#   start    standard_start() (classical item statistics)
#   memory   check_memory()
#   core1    fit_described() with max_iterations = 1
#   core2    fit_described() with max_iterations = 2
#   fit      irt_fit(x, grid =, tol =, se = FALSE, max_iterations = 1)
# The core's fixed cost (conversion, pattern table, set-up, the final
# log-likelihood and the result) is core1 - (core2 - core1), and the whole
# fixed cost fit - (core2 - core1). Prints the medians (seconds) of every
# part over REPS (default 5) reps.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
id <- args[2]
threads <- as.integer(args[3])
reps <- if (length(args) > 3) as.integer(args[4]) else 5L
source(file.path("bench", "workloads.R"))
library(Quenmire, lib.loc = lib)
ns <- asNamespace("Quenmire")
base <- if (id == "W1m") "W1" else id
w <- workloads[[base]]
data <- read_workload_data(base)$x
if (id == "W1m") {
  set.seed(520)
  data[sample(length(data), round(0.2 * length(data)))] <- NA
}
grid <- bench_grid(w$points, w$dims)
if (w$model != "2PL" || w$dims != 1L) stop("the breakdown follows the path of a one-dimensional 2PL")
get("set_threads", ns)(threads)

prepare_responses <- get("prepare_responses", ns)
check_items_vary <- get("check_items_vary", ns)
check_memory <- get("check_memory", ns)
fit_described <- get("fit_described", ns)
# The starting values and free/fixed mask of a one-dimensional 2PL: from
# the calibration model's rules where the build has them, else from the
# older standard_start() and standard_mask().
if (exists("family_start", ns)) {
  standard_start <- function(x, categories) {
    names <- if (is.null(colnames(x))) paste0("i", seq_len(ncol(x))) else colnames(x)
    items <- get("calibration_items", ns)("2PL", NULL, "dichotomous", categories, names, names, seq_len(ncol(x)))
    setup <- get("family_setup", ns)(items, 1L, NULL)
    get("family_start", ns)(get("dense_summaries", ns)(x, 1L, categories), items, setup$layout, 1L, integer(0))
  }
  standard_mask <- function(categories) matrix(TRUE, length(categories), 2L)
} else {
  standard_start <- function(x, categories) get("standard_start", ns)(x, "2PL", 1L, TRUE, categories, integer(0))
  standard_mask <- function(categories) get("standard_mask", ns)("2PL", 1L, TRUE, categories, integer(0))
}

elapsed <- function(expr) {
  gc()
  t <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t
}

times <- list()
for (r in seq_len(reps)) {
  t <- list()
  t$prepare <- elapsed(responses <- prepare_responses(data, "missing"))
  x <- responses$x
  # Builds whose prepare_responses() returns the codes' span take the
  # 1/2 and binary tests from it; older ones make three passes.
  t$checks <- elapsed({
    if (is.null(responses$span)) {
      stopifnot(!(min(x, na.rm = TRUE) == 1L && max(x, na.rm = TRUE) == 2L))
      stopifnot(max(x, na.rm = TRUE) <= 1L)
    } else {
      stopifnot(!(responses$span[1] == 1L && responses$span[2] == 2L), responses$span[2] <= 1L)
    }
    check_items_vary(x)
  })
  categories <- rep(2L, ncol(x))
  t$start <- elapsed(start <- standard_start(x, categories))
  t$memory <- elapsed(check_memory(x, nrow(grid$nodes), categories, TRUE, "irt_fit()"))
  free <- standard_mask(categories)
  kinds <- rep("logistic", ncol(x))
  core <- function(k) fit_described(x, kinds, categories, free, start, grid, NULL, tolerance, k, FALSE)
  t$core1 <- elapsed(core(1L))
  t$core2 <- elapsed(core(2L))
  t$fit <- elapsed(suppressWarnings(irt_fit(data, grid = grid, tol = tolerance, se = FALSE,
                                            max_iterations = 1, threads = threads)))
  t$iteration <- t$core2 - t$core1
  t$core_fixed <- t$core1 - t$iteration
  t$fixed <- t$fit - t$iteration
  times[[r]] <- unlist(t)
}
m <- apply(do.call(rbind, times), 2, stats::median)
cat(sprintf("%s, %d threads, medians of %d reps (s):\n", id, threads, reps))
print(round(m, 3))
