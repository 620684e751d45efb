# Installs from CRAN the packages that building, testing and checking
# Quenmire need, where they are missing, into the library that
# quenmire_library() names (QUENMIRE_LIB, else the user's library
# R_LIBS_USER, created when missing). Run from the repository root.
quenmire_library <- function(lib = NULL) {
  if (is.null(lib) || !nzchar(lib)) lib <- Sys.getenv("QUENMIRE_LIB")
  if (!nzchar(lib)) lib <- Sys.getenv("R_LIBS_USER")
  if (!nzchar(lib)) stop("no library to install into: set QUENMIRE_LIB or R_LIBS_USER")
  lib <- path.expand(strsplit(lib, .Platform$path.sep, fixed = TRUE)[[1]][1])
  if (!dir.exists(lib) && !dir.create(lib, recursive = TRUE, showWarnings = FALSE))
    stop("could not create the library directory ", lib)
  if (file.access(lib, 2) != 0) stop("the library directory ", lib, " is not writable")
  lib <- normalizePath(lib)
  # R leaves a user library that did not exist at start-up off the path.
  if (!lib %in% normalizePath(.libPaths())) .libPaths(c(lib, .libPaths()))
  lib
}

local({
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) repos <- c(CRAN = "https://cloud.r-project.org")
  # Rcpp, dlib and BH build the core; generics holds the tidy(), glance() and
  # augment() generics; knitr and markdown build the vignette (no pandoc
  # needed); GPArotation rotates exploratory solutions (irt_rotate) and its
  # tests. mirai runs the tests of fits over its daemons and clusters.
  # Matrix (imported), MASS and codetools (tests) come with most R
  # installations as recommended packages, but not with every one.
  needed <- c("Rcpp", "dlib", "BH", "generics", "Matrix", "testthat", "knitr", "markdown",
              "GPArotation", "MASS", "codetools", "mirai")
  missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing)) {
    lib <- quenmire_library()
    cat("Installing from CRAN into", lib, ":", paste(missing, collapse = ", "), "\n")
    install.packages(missing, lib = lib, repos = repos, quiet = TRUE,
                     Ncpus = max(1L, min(3L, parallel::detectCores() - 1L)))
    still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
    if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
  } else {
    cat("Dependencies present:", paste(needed, collapse = ", "), "\n")
  }
})
