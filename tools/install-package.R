# Builds and installs Quenmire from this checkout into `lib` (default: the
# first library on the search path). Run from the repository root.
install_quenmire <- function(lib = .libPaths()[1]) {
  cat("Building and installing Quenmire into", lib, "\n")
  # Parallel make jobs: MAKEFLAGS as given, else one per core but one.
  if (!nzchar(Sys.getenv("MAKEFLAGS")))
    Sys.setenv(MAKEFLAGS = paste0("-j", max(1L, parallel::detectCores() - 1L)))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-multiarch", "--preclean", paste0("--library=", shQuote(lib)), "."),
                    stdout = "", stderr = "")
  if (status != 0) stop("R CMD INSTALL failed with status ", status)
  invisible(lib)
}
