# Exactness check for speed work: runs Quenmire on every workload and
# compares its numbers with a saved reference, and the runs with different
# thread counts with each other. zetas, r, f, the iteration counts and the
# latent traits must agree to the last bit; the log-likelihood within 1e-12
# relative (its per-thread partial sums are merged in scheduling order).
# Run from the repository root:
#   Rscript bench/check-exact.R save    REF.rds LIB [THREADS ...]
#   Rscript bench/check-exact.R compare REF.rds LIB [THREADS ...]
# LIB is the library holding the Quenmire build to check; THREADS default to 1 8.
source(file.path("bench", "workloads.R"))

args <- commandArgs(trailingOnly = TRUE)
mode <- args[1]

# Child: one workload, one thread count; saves the raw results.
if (mode == "run") {
  id <- args[2]
  out <- args[4]
  library(Quenmire, lib.loc = Sys.getenv("QUENMIRE_LIB"))
  w <- workloads[[id]]
  dat <- read_workload_data(id)
  x <- dat$x
  grid <- bench_grid(w$points, w$dims)
  none <- matrix(0, 0, 0)
  if (w$model == "scoring") {
    zetas <- cbind(dat$a, dat$b, 0)
    eap <- .Call("Quenmire_personfitcpp", x, 1L, 2L, zetas, grid$nodes, grid$weights, "EAP",
                 TRUE, TRUE, none, PACKAGE = "Quenmire")
    xm <- x[seq_len(w$map_rows), , drop = FALSE]
    map <- .Call("Quenmire_personfitcpp", xm, 1L, 2L, zetas, grid$nodes, grid$weights, "MAP",
                 FALSE, TRUE, matrix(0, nrow(unique(xm)), 1), PACKAGE = "Quenmire")
    res <- list(eap = eap$latent_traits, map = map$latent_traits)
  } else if (w$model == "graded") {
    # Both graded models, and scoring with the 2PL estimates.
    fits <- lapply(1:2, function(code)
      .Call("Quenmire_itemfitcpp", x, as.integer(w$dims), code, tolerance, grid$nodes,
            grid$weights, numeric(0), FALSE, integer(0), none, FALSE, PACKAGE = "Quenmire"))
    xm <- x[seq_len(2000), , drop = FALSE]
    score <- function(how, initial)
      .Call("Quenmire_personfitcpp", xm, 1L, 2L, fits[[2]]$zetas, grid$nodes, grid$weights,
            how, FALSE, FALSE, initial, PACKAGE = "Quenmire")$latent_traits
    res <- list(zetas1 = fits[[1]]$zetas, Loglik1 = fits[[1]]$Loglik,
                iterations1 = fits[[1]]$iterations, r1 = fits[[1]]$r,
                zetas = fits[[2]]$zetas, Loglik = fits[[2]]$Loglik,
                iterations = fits[[2]]$iterations, r = fits[[2]]$r,
                eap = score("EAP", none), map = score("MAP", none))
  } else {
    code <- switch(w$model, "1PL" = 1L, "2PL" = 2L, "3PL" = 3L, graded = 2L)
    fit <- .Call("Quenmire_itemfitcpp", x, as.integer(w$dims), code, tolerance, grid$nodes,
                 grid$weights, numeric(0), w$model != "graded", integer(0), none, FALSE,
                 PACKAGE = "Quenmire")
    res <- fit[intersect(c("zetas", "Loglik", "iterations", "r", "f"), names(fit))]
    if (id %in% c("W1", "W4")) {
      # The Bayesian mode on the same data, and scores from the estimates.
      bayes <- .Call("Quenmire_itemfitcpp_bayesian", x, as.integer(w$dims), code, tolerance,
                     grid$nodes, grid$weights, integer(0), TRUE, integer(0), none, TRUE, FALSE,
                     PACKAGE = "Quenmire")
      names(bayes) <- paste0("bayesian_", names(bayes))
      xm <- x[seq_len(2000), , drop = FALSE]
      eap <- .Call("Quenmire_personfitcpp", xm, as.integer(w$dims), code, fit$zetas, grid$nodes,
                   grid$weights, "EAP", FALSE, TRUE, none, PACKAGE = "Quenmire")
      map <- .Call("Quenmire_personfitcpp", xm, as.integer(w$dims), code, fit$zetas, grid$nodes,
                   grid$weights, "MAP", FALSE, TRUE, eap$latent_traits, PACKAGE = "Quenmire")
      res <- c(res, bayes, list(eap = eap$latent_traits, map = map$latent_traits))
    }
  }
  saveRDS(res, out)
  quit(save = "no")
}

ref_file <- args[2]
lib <- normalizePath(args[3])
threads <- if (length(args) > 3) as.integer(args[-(1:3)]) else c(1L, 8L)
# The classic routines fit the 1PL, 2PL, 3PL and graded models; the
# partial credit workload is the standard routine's alone.
ids <- names(workloads)[vapply(workloads, function(w) w$model != "gpcm", TRUE)]
write_workload_data(ids)
rscript <- file.path(R.home("bin"), "Rscript")

run_all <- function(t) {
  res <- list()
  for (id in ids) {
    out <- tempfile(fileext = ".rds")
    status <- system2(rscript, c(file.path("bench", "check-exact.R"), "run", id, t, out),
                      env = c(paste0("OMP_NUM_THREADS=", t), paste0("QUENMIRE_LIB=", lib)))
    if (status != 0) stop(id, " failed with ", t, " threads")
    res[[id]] <- readRDS(out)
  }
  res
}

# Describes how `b` differs from `a`; character(0) when they agree.
differences <- function(a, b, where) {
  bad <- character(0)
  for (id in names(a)) for (field in names(a[[id]])) {
    u <- a[[id]][[field]]
    v <- b[[id]][[field]]
    if (grepl("Loglik", field)) {
      rel <- abs(u - v) / abs(u)
      if (!isTRUE(rel <= 1e-12)) bad <- c(bad, sprintf("%s %s %s: relative difference %g", where, id, field, rel))
    } else if (!identical(u, v)) {
      d <- suppressWarnings(max(abs(as.numeric(unlist(u)) - as.numeric(unlist(v)))))
      bad <- c(bad, sprintf("%s %s %s: not identical (largest difference %g)", where, id, field, d))
    }
  }
  bad
}

runs <- lapply(threads, run_all)
names(runs) <- paste(threads, "threads")
bad <- character(0)
for (k in seq_along(runs)[-1])
  bad <- c(bad, differences(runs[[1]], runs[[k]], paste(names(runs)[1], "vs", names(runs)[k])))

if (mode == "save") {
  saveRDS(runs[[1]], ref_file)
  cat("Saved the reference of", length(ids), "workloads to", ref_file, "\n")
} else {
  ref <- readRDS(ref_file)
  for (k in seq_along(runs))
    bad <- c(bad, differences(ref, runs[[k]], paste("reference vs", names(runs)[k])))
}
if (length(bad)) {
  writeLines(bad)
  cat("EXACTNESS CHECK FAILED:", length(bad), "differences\n")
  quit(status = 1)
}
cat("Exactness check passed:", length(ids), "workloads,", paste(names(runs), collapse = " and "), "\n")
