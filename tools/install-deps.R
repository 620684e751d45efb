# Installs from CRAN the packages that building and testing Quenmire need,
# where they are missing. Run from the repository root.
repos <- getOption("repos")
if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) repos <- c(CRAN = "https://cloud.r-project.org")
# knitr and markdown build the vignette (no pandoc needed); GPArotation
# rotates exploratory solutions (irt_rotate) and its tests; generics holds
# the tidy(), glance() and augment() generics that fits have methods for.
needed <- c("Rcpp", "dlib", "BH", "generics", "testthat", "knitr", "markdown", "GPArotation")
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  cat("Installing from CRAN:", paste(missing, collapse = ", "), "\n")
  lib <- .libPaths()[1]
  if (file.access(lib, 2) != 0) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }
  install.packages(missing, lib = lib, repos = repos, Ncpus = max(1L, parallel::detectCores() - 1L))
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
} else {
  cat("Dependencies present:", paste(needed, collapse = ", "), "\n")
}
