# Builds and installs Quenmire from this checkout. Run from the repository root.
#
# install_quenmire(lib) installs into `lib`; without one, into the directory
# named by the environment variable QUENMIRE_LIB, else into the user's
# library (R_LIBS_USER, created when missing), never silently over a copy in
# a system library. With vignette = TRUE the vignette is built as well, so
# that vignette("getting-started", package = "Quenmire") works afterwards:
# the checkout's files are copied to a temporary directory and installed
# from there, the vignette is knitted against that installation
# (tools::buildVignettes), its outputs are put under inst/doc as in a built
# source package, and the copy is installed again, which reuses the compiled
# objects, so the core is compiled once. Otherwise the checkout is installed
# directly (what the tests use). The compiler's output goes to a log file;
# on failure its last lines are printed. MAKEFLAGS is used as given, else
# at most three make jobs.
if (!exists("quenmire_library")) source("tools/install-deps.R")

# The checkout's files (tracked, or new and not ignored) without version
# control data and build products, copied into `to`.
copy_checkout <- function(to) {
  files <- tryCatch(suppressWarnings(system2("git", c("ls-files", "--cached", "--others", "--exclude-standard"),
                                             stdout = TRUE, stderr = FALSE)),
                    error = function(e) character(0))
  if (!is.null(attr(files, "status")) || !length(files))
    files <- list.files(".", recursive = TRUE, all.files = TRUE, no.. = TRUE)
  skip <- grepl("^\\.git/|\\.(o|so|dll)$|\\.Rcheck/|^Quenmire_.*\\.tar\\.gz$|^tests/cpp/build/|^bench/lib/|^bench/data/", files)
  files <- files[!skip & file.exists(files)]
  for (dir in unique(dirname(files))) dir.create(file.path(to, dir), recursive = TRUE, showWarnings = FALSE)
  ok <- file.copy(files, file.path(to, files), copy.date = TRUE)
  if (!all(ok)) stop("could not copy ", files[!ok][1], " to ", to)
  invisible(to)
}

install_quenmire <- function(lib = NULL, vignette = FALSE, quiet = TRUE) {
  lib <- quenmire_library(lib)
  r <- file.path(R.home("bin"), "R")
  if (!nzchar(Sys.getenv("MAKEFLAGS")))
    Sys.setenv(MAKEFLAGS = paste0("-j", max(1L, min(3L, parallel::detectCores() - 1L))))
  # Logs go beside R's session directory, which is removed when R exits.
  log_name <- function(step) file.path(dirname(tempdir()), paste0("quenmire-", step, "-", Sys.getpid(), ".log"))
  log_file <- log_name("install")
  run <- function(command, args, what, step = "install") {
    log_file <- log_name(step)
    output <- if (quiet) log_file else ""
    status <- system2(command, args, stdout = output, stderr = output)
    if (status != 0) {
      if (quiet) {
        lines <- readLines(log_file, warn = FALSE)
        cat(tail(lines, 40), sep = "\n")
        cat("(the last lines of", length(lines), "in", log_file, ")\n")
      }
      stop(what, " failed with status ", status, call. = FALSE)
    }
  }
  install <- function(source, step = "install") {
    run(r, c("CMD", "INSTALL", "--no-multiarch", paste0("--library=", shQuote(lib)), shQuote(source)),
        "R CMD INSTALL", step)
  }
  # R's library path for the child processes: the target first, so that a
  # copy elsewhere does not shadow the one being installed.
  old <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = paste(unique(c(lib, .libPaths())), collapse = .Platform$path.sep))
  on.exit(if (is.na(old)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old), add = TRUE)
  cat("Installing Quenmire into", lib, "(compiler output in", log_file, ")\n")
  if (!vignette) {
    install(".")
    return(invisible(lib))
  }
  source_dir <- file.path(tempdir(), "quenmire-source")
  unlink(source_dir, recursive = TRUE)
  dir.create(source_dir)
  copy_checkout(source_dir)
  install(source_dir)
  cat("Building the vignette\n")
  run(file.path(R.home("bin"), "Rscript"),
      c("-e", shQuote(sprintf("invisible(tools::buildVignettes(dir = '%s', quiet = TRUE, tangle = TRUE))", source_dir))),
      "Building the vignette", "vignette")
  built <- list.files(file.path(source_dir, "vignettes"), "\\.(html|R)$", full.names = TRUE)
  doc <- file.path(source_dir, "inst", "doc")
  dir.create(doc, recursive = TRUE, showWarnings = FALSE)
  file.copy(c(built, list.files(file.path(source_dir, "vignettes"), "\\.Rmd$", full.names = TRUE)), doc)
  install(source_dir, "install-vignette")
  invisible(lib)
}
