# Standard errors of the item parameters: Quenmire's beside those of a
# plain-R Hessian of the marginal log-likelihood (finite differences,
# tests/testthat/helper-standard-errors.R) and beside mirt's observed-
# information SEs (SE.type = "Oakes") on the same grid; then the cost of the
# SEs on W1, W3 and W6 next to the fit's own time (median of 3 runs, W6 and
# the numerical method once; QUENMIRE_BENCH_THREADS threads, default 4).
# Prints markdown tables.
# Run from the repository root:
#   QUENMIRE_LIB=LIB Rscript bench/standard-errors.R [accuracy] [cost]
source(file.path("bench", "workloads.R"))
source(file.path("bench", "install-mirt.R"))
mirt_lib <- load_engines()
.libPaths(c(mirt_lib, .libPaths()))
source(file.path("tests", "testthat", "helper-standard-errors.R"))
parts <- commandArgs(trailingOnly = TRUE)
if (!length(parts)) parts <- c("accuracy", "cost")
threads <- as.integer(Sys.getenv("QUENMIRE_BENCH_THREADS", "4"))
mirtCluster(NULL, omp_threads = threads)

# mirt's SEs in Quenmire's coef() layout (slopes, intercepts, g).
mirt_se <- function(m, items, columns) {
  out <- matrix(NA_real_, length(items), length(columns), dimnames = list(items, columns))
  cf <- coef(m, printSE = TRUE)
  for (i in items) {
    e <- cf[[i]]
    for (k in intersect(colnames(e), columns)) out[i, k] <- e["SE", k]
  }
  out
}

accuracy <- function() {
  data("Science", package = "mirt", envir = environment())
  lsat <- as.matrix(lsat7)
  cases <- list(
    list(name = "LSAT7 2PL", x = lsat, model = "2PL", dims = 1, itemtype = "2PL"),
    list(name = "LSAT7 3PL", x = lsat, model = "3PL", dims = 1, itemtype = "3PL"),
    list(name = "Science graded 2PL", x = as.matrix(Science) - 1L, model = "2PL", dims = 1,
         itemtype = "graded"),
    # mirt's exploratory model fixes the last item's second slope at 0.
    list(name = "LSAT7 2PL, d = 2", x = lsat, model = "2PL", dims = 2, itemtype = "2PL",
         constrained = ncol(lsat)))
  cat("| model | parameters | max rel. diff. vs plain-R Hessian | median | max rel. diff. vs mirt (Oakes) | median | largest SE (Quenmire / mirt) |\n")
  cat("| --- | --- | --- | --- | --- | --- | --- |\n")
  for (case in cases) {
    fit <- irt_fit(case$x, model = case$model, dims = case$dims, tol = 1e-7, max_iterations = 20000,
                   constrained_items = case$constrained)
    se <- sqrt(diag(vcov(fit)))
    x <- unname(case$x)
    ref <- reference_information(fit, x)
    want <- sqrt(diag(reference_vcov(fit, solve(-ref$hessian))))
    rel_r <- abs(se / want - 1)
    grid <- fit$grid
    technical <- list(customTheta = grid$nodes, customPriorFun = function(Theta, Etable) grid$weights,
                      NCYCLES = 20000)
    m <- mirt(as.data.frame(case$x + if (case$itemtype == "graded") 1L else 0L), case$dims,
              itemtype = case$itemtype, SE = TRUE, SE.type = "Oakes", TOL = 1e-8,
              technical = technical, verbose = FALSE)
    ms <- mirt_se(m, rownames(coef(fit)), colnames(coef(fit)))
    qs <- coef(fit, se = TRUE)[, paste0("se_", colnames(coef(fit))), drop = FALSE]
    colnames(qs) <- colnames(coef(fit))
    both <- is.finite(qs) & is.finite(ms)
    rel_m <- abs(qs[both] / ms[both] - 1)
    cat(sprintf("| %s | %d | %.1e | %.1e | %.1e | %.1e | %.3g / %.3g |\n", case$name, length(se),
                max(rel_r), stats::median(rel_r), max(rel_m), stats::median(rel_m),
                max(qs, na.rm = TRUE), max(ms, na.rm = TRUE)))
    cat(sprintf("  (loglik Quenmire %.6f, mirt %.6f)\n", fit$loglik, extract.mirt(m, "logLik")),
        file = stderr())
  }
}

# Median wall time of `reps` runs of expr.
median_time <- function(expr, reps) {
  expr <- substitute(expr)
  env <- parent.frame()
  stats::median(vapply(seq_len(reps), function(r) system.time(eval(expr, env))[["elapsed"]], numeric(1)))
}

cost <- function() {
  cat(sprintf("| workload | fit (se = FALSE) s | observed s | crossprod s | numerical s | parameters |\n"))
  cat("| --- | --- | --- | --- | --- | --- |\n")
  quenmire_threads(threads)
  for (id in c("W1", "W3", "W6")) {
    w <- workloads[[id]]
    x <- read_workload_data(id)$x
    colnames(x) <- sprintf("i%02d", seq_len(ncol(x)))
    grid <- quadrature_grid(w$dims)
    reps <- if (id == "W6") 1L else 3L
    fit_time <- median_time(fit <- irt_fit(x, dims = w$dims, grid = grid, tol = tolerance, se = FALSE), reps)
    observed <- median_time(v <- vcov(fit), reps)
    crossprod <- median_time(vcov(fit, method = "crossprod"), reps)
    numerical <- if (id == "W6") NA else median_time(vcov(fit, method = "numerical"), 1L)
    cat(sprintf("| %s | %.2f | %.2f | %.2f | %s | %d |\n", id, fit_time, observed, crossprod,
                if (is.na(numerical)) "not run" else sprintf("%.2f", numerical), nrow(v)))
  }
}

if ("accuracy" %in% parts) accuracy()
if ("cost" %in% parts) cost()
