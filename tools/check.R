# Builds the source package from this checkout and runs R CMD check --as-cran
# on the tarball, in a temporary directory. Run from the repository root:
#   Rscript tools/check.R
# Prints the check's summary and exits with status 1 when the check ends
# with an ERROR or a WARNING (NOTEs are reported, not fatal).
# The vignette is built with knitr and markdown, which need no pandoc.
source("tools/install-deps.R")
local({
  r <- file.path(R.home("bin"), "R")
  work <- file.path(tempdir(), "quenmire-check")
  source_dir <- file.path(work, "Quenmire")
  dir.create(source_dir, recursive = TRUE, showWarnings = FALSE)

  # Copy the checkout's files (tracked, or new and not ignored), without
  # version control data and build products.
  files <- tryCatch(suppressWarnings(system2("git", c("ls-files", "--cached", "--others", "--exclude-standard"),
                                             stdout = TRUE, stderr = FALSE)),
                    error = function(e) character(0))
  if (!is.null(attr(files, "status")) || !length(files))
    files <- list.files(".", recursive = TRUE, all.files = TRUE, no.. = TRUE)
  skip <- grepl("^\\.git/|\\.(o|so|dll)$|\\.Rcheck/|^Quenmire_.*\\.tar\\.gz$|^tests/cpp/build/|^bench/lib/", files)
  files <- files[!skip & file.exists(files)]
  for (dir in unique(dirname(files))) dir.create(file.path(source_dir, dir), recursive = TRUE, showWarnings = FALSE)
  file.copy(files, file.path(source_dir, files), copy.date = TRUE)

  # Parallel make jobs: MAKEFLAGS as given, else one per core but one.
  if (!nzchar(Sys.getenv("MAKEFLAGS")))
    Sys.setenv(MAKEFLAGS = paste0("-j", max(1L, parallel::detectCores() - 1L)))
  # The machines this runs on reach no time server and no repository index
  # beyond the package registries: skip the two checks that would only
  # report that they could not connect (file dates are still checked
  # against the system clock).
  Sys.setenv(`_R_CHECK_CRAN_INCOMING_REMOTE_` = "false",
             `_R_CHECK_SYSTEM_CLOCK_` = "false")
  # Two threads by default, as CRAN asks of examples and tests; tests that
  # ask for more threads explicitly still get them.
  Sys.setenv(OMP_NUM_THREADS = "2")
  options <- c("--as-cran")
  if (!nzchar(Sys.which("pdflatex"))) {
    cat("pdflatex is not installed, so the PDF manual is not checked (Debian: apt-get install",
        "texlive-latex-base texlive-latex-recommended texlive-fonts-recommended)\n")
    options <- c(options, "--no-manual")
  } else if (!length(suppressWarnings(system2("kpsewhich", "inconsolata.sty", stdout = TRUE)))) {
    # The manual's default monospaced font is not installed; use the standard fonts.
    Sys.setenv(R_RD4PDF = "times,hyper")
  }
  if (!nzchar(Sys.which("checkbashisms")))
    cat("checkbashisms is not installed, so the configure script is not checked and --as-cran reports a WARNING (Debian: apt-get install devscripts)\n")
  if (!nzchar(Sys.which(Sys.getenv("R_QPDF", "qpdf")))) {
    # qpdf checks that PDF files under inst/doc are compacted. The vignette
    # is HTML, so there is none; --as-cran still warns that qpdf is missing,
    # so a command that does nothing stands in for it.
    cat("qpdf is not installed, so PDF sizes are not checked; the vignette is HTML (Debian: apt-get install qpdf)\n")
    Sys.setenv(R_QPDF = "true")
  }
  if (!nzchar(Sys.which("pandoc")))
    cat("pandoc is not installed, so NEWS.md is not checked, which R CMD check reports as a NOTE (Debian: apt-get install pandoc)\n")
  if (!nzchar(Sys.which("tidy")))
    cat("HTML Tidy is not installed, so the HTML manual is not validated (Debian: apt-get install tidy)\n")

  old <- setwd(work)
  on.exit(setwd(old))
  cat("Building the source package in", work, "\n")
  status <- system2(r, c("CMD", "build", "Quenmire"))
  if (status != 0) stop("R CMD build failed with status ", status)
  tarball <- list.files(work, "^Quenmire_.*\\.tar\\.gz$")
  cat("Checking", tarball, "with", paste(options, collapse = " "), "\n")
  log <- system2(r, c("CMD", "check", options, tarball), stdout = TRUE, stderr = TRUE)
  writeLines(log)
  status <- attr(log, "status")
  problems <- grep("^Status:", log, value = TRUE)
  bad <- length(problems) == 0L || grepl("ERROR|WARNING", problems[length(problems)])
  cat(sprintf("\nR CMD check --as-cran: %s\n",
              if (length(problems)) problems[length(problems)] else "no status line"))
  if (bad || (!is.null(status) && status != 0)) quit(status = 1)
})
