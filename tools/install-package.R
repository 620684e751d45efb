# Builds and installs Quenmire from this checkout. Run from the repository root.
#
# install_quenmire(lib) installs into `lib`; without one, into the directory
# named by the environment variable QUENMIRE_LIB, else into the user's
# library (R_LIBS_USER, created when missing), never silently over a copy in
# a system library. With vignette = TRUE the source package is first built
# with R CMD build (which knits the vignette) and the tarball installed, so
# that vignette("getting-started", package = "Quenmire") works afterwards;
# otherwise the checkout is installed directly (faster; what the tests use).
# The compiler's output goes to a log file; on failure its last lines are
# printed. MAKEFLAGS is used as given, else at most three make jobs.
if (!exists("quenmire_library")) source("tools/install-deps.R")

install_quenmire <- function(lib = NULL, vignette = FALSE, quiet = TRUE) {
  lib <- quenmire_library(lib)
  r <- file.path(R.home("bin"), "R")
  if (!nzchar(Sys.getenv("MAKEFLAGS")))
    Sys.setenv(MAKEFLAGS = paste0("-j", max(1L, min(3L, parallel::detectCores() - 1L))))
  log_file <- file.path(tempdir(), "quenmire-install.log")
  output <- if (quiet) log_file else ""
  run <- function(args, what) {
    status <- system2(r, args, stdout = output, stderr = output)
    if (status != 0) {
      if (quiet) {
        lines <- readLines(log_file, warn = FALSE)
        cat(tail(lines, 40), sep = "\n")
        cat("(the last lines of", length(lines), "in", log_file, ")\n")
      }
      stop(what, " failed with status ", status, call. = FALSE)
    }
  }
  # R's library path for the child processes: the target first, so that a
  # copy elsewhere does not shadow the one being installed.
  old <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = paste(unique(c(lib, .libPaths())), collapse = .Platform$path.sep))
  on.exit(if (is.na(old)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old), add = TRUE)
  if (vignette) {
    # The build runs in a copy made by R CMD build; the tarball lands in a
    # temporary directory, not in the checkout.
    build_dir <- file.path(tempdir(), "quenmire-build")
    dir.create(build_dir, showWarnings = FALSE)
    source_dir <- normalizePath(".")
    cat("Building Quenmire with its vignette (compiler output in", log_file, ")\n")
    old_wd <- setwd(build_dir)
    on.exit(setwd(old_wd), add = TRUE)
    unlink(list.files(build_dir, "^Quenmire_.*\\.tar\\.gz$", full.names = TRUE))
    run(c("CMD", "build", "--no-manual", shQuote(source_dir)), "R CMD build")
    target <- list.files(build_dir, "^Quenmire_.*\\.tar\\.gz$", full.names = TRUE)
  } else {
    target <- "."
  }
  cat("Installing Quenmire into", lib, "\n")
  run(c("CMD", "INSTALL", "--no-multiarch", paste0("--library=", shQuote(lib)), shQuote(target)),
      "R CMD INSTALL")
  invisible(lib)
}
