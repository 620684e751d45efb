# Builds the source package from this checkout and runs R CMD check --as-cran
# on the tarball, in a temporary directory. Run from the repository root:
#   Rscript tools/check.R [--keep-debug]
# Prints the check's log, what this machine could not check (tools that are
# not installed) and a summary; exits with status 1 when the check ends with
# an ERROR or a WARNING that is not only the notice of a missing tool (NOTEs
# are reported, not fatal).
# The vignette is built with knitr and markdown, which need no pandoc.
#   Rscript tools/check.R --classify LOG
# only classifies the sections of a saved check log, as the summary does.

# The notices R CMD check gives only because a tool is missing on this
# machine. A section of the log that says nothing else is reported as not
# checked rather than as a problem; anything else in it keeps its level.
missing_tool_notices <- list(
  list(tool = "checkbashisms", skipped = "checking the configure and cleanup scripts for bashisms",
       install = "devscripts",
       text = "A complete check needs the 'checkbashisms' script\\. See section 'Configure and cleanup' in the 'Writing R Extensions' manual\\."),
  list(tool = "pandoc", skipped = "checking that README.md and NEWS.md convert to HTML", install = "pandoc",
       text = "Files 'README\\.md' or 'NEWS\\.md' cannot be checked without 'pandoc' being installed\\."),
  list(tool = "tidy", skipped = "validating the HTML manual", install = "tidy",
       text = "Skipping checking HTML validation: no command 'tidy' found\\.?"),
  list(tool = "V8", skipped = "checking the math rendering of the HTML manual", install = "r-cran-v8",
       text = "Skipping checking math rendering: package 'V8' unavailable\\.?"))

# The sections of a check log that end in ERROR, WARNING or NOTE, each with
# its level, its heading, what is left of its text once the notices of
# missing tools are taken out, and the tools whose notices it held.
classify_check_log <- function(log) {
  log <- gsub("[\u2018\u2019]", "'", log)
  end <- grep("^\\* DONE|^Status:", log)
  if (length(end)) log <- log[seq_len(end[1] - 1L)]
  starts <- grep("^\\* ", log)
  out <- list()
  for (k in seq_along(starts)) {
    last <- if (k < length(starts)) starts[k + 1L] - 1L else length(log)
    lines <- log[starts[k]:last]
    # The level ends the heading, or a line of its own (after the tests).
    at <- c(grepl("\\.\\.\\. (\\[[^]]*\\] )?(ERROR|WARNING|NOTE)$", lines[1]),
            grepl("^ *(\\[[^]]*\\] )?(ERROR|WARNING|NOTE)$", lines[-1]))
    levels <- regmatches(lines[at], regexpr("(ERROR|WARNING|NOTE)$", lines[at]))
    if (!length(levels)) next
    level <- if ("ERROR" %in% levels) "ERROR" else if ("WARNING" %in% levels) "WARNING" else "NOTE"
    text <- paste(trimws(lines[-1]), collapse = " ")
    tools <- character(0)
    for (notice in missing_tool_notices) {
      if (grepl(notice$text, text)) {
        tools <- c(tools, notice$tool)
        text <- gsub(notice$text, "", text)
      }
    }
    out[[length(out) + 1L]] <- list(level = level, heading = lines[1], rest = trimws(text), tools = tools)
  }
  out
}

# Prints what R CMD check skipped for want of a tool, as its log says
# (which checks need which tool differs between R versions), and the real
# problems of a classified log; returns the levels of the real problems.
summarise_check_log <- function(sections) {
  tools <- unique(unlist(lapply(sections, `[[`, "tools")))
  for (notice in missing_tool_notices) if (notice$tool %in% tools)
    cat(sprintf("Skipped: %s (%s is not installed; Debian: apt-get install %s)\n",
                notice$skipped, notice$tool, notice$install))
  real <- Filter(function(s) nzchar(s$rest), sections)
  for (s in real) cat(sprintf("%s: %s\n", s$level, sub("^\\* ", "", s$heading)))
  vapply(real, `[[`, "", "level")
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 2L && args[1] == "--classify") {
  levels <- summarise_check_log(classify_check_log(readLines(args[2], warn = FALSE)))
  cat(sprintf("Problems besides missing tools: %d ERROR, %d WARNING, %d NOTE\n",
              sum(levels == "ERROR"), sum(levels == "WARNING"), sum(levels == "NOTE")))
  quit(status = if (any(levels %in% c("ERROR", "WARNING"))) 1 else 0)
}
keep_debug <- "--keep-debug" %in% args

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
  # R compiles with -g, and the debug information is 21.5 of the library's
  # 23 MB. The package itself keeps it (CRAN's policy asks packages not to
  # remove diagnostic information); the check installs the library as
  # R CMD INSTALL --strip does, removing the debug information only, so
  # that the size it reports is the code's and the symbols that the check
  # of the compiled code reads stay.
  if (keep_debug) {
    cat("The library keeps its debug information (--keep-debug)\n")
  } else if (nzchar(Sys.which("strip"))) {
    cat("The check installs the library without its debug information (strip --strip-debug;",
        "--keep-debug keeps it)\n")
    Sys.setenv(`_R_SHLIB_STRIP_` = "true", R_STRIP_SHARED_LIB = "strip --strip-debug")
  } else {
    cat("strip is not installed, so the library keeps its debug information and the installed",
        "size includes it\n")
  }
  options <- c("--as-cran")
  if (!nzchar(Sys.which("pdflatex"))) {
    cat("pdflatex is not installed, so the PDF manual is not checked (Debian: apt-get install",
        "texlive-latex-base texlive-latex-recommended texlive-fonts-recommended)\n")
    options <- c(options, "--no-manual")
  } else if (!length(suppressWarnings(system2("kpsewhich", "inconsolata.sty", stdout = TRUE)))) {
    # The manual's default monospaced font is not installed; use the standard fonts.
    Sys.setenv(R_RD4PDF = "times,hyper")
  }
  if (!nzchar(Sys.which(Sys.getenv("R_QPDF", "qpdf")))) {
    # qpdf checks that PDF files under inst/doc are compacted. The vignette
    # is HTML, so there is none; --as-cran still warns that qpdf is missing,
    # so a command that does nothing stands in for it.
    cat("qpdf is not installed, so PDF sizes are not checked; the vignette is HTML (Debian: apt-get install qpdf)\n")
    Sys.setenv(R_QPDF = "true")
  }

  old <- setwd(work)
  on.exit(setwd(old))
  cat("Building the source package in", work, "\n")
  started <- proc.time()[["elapsed"]]
  status <- system2(r, c("CMD", "build", "Quenmire"))
  if (status != 0) stop("R CMD build failed with status ", status)
  built <- proc.time()[["elapsed"]]
  tarball <- list.files(work, "^Quenmire_.*\\.tar\\.gz$")
  cat("Checking", tarball, "with", paste(options, collapse = " "), "\n")
  log <- system2(r, c("CMD", "check", options, tarball), stdout = TRUE, stderr = TRUE)
  checked <- proc.time()[["elapsed"]]
  writeLines(log)
  status <- attr(log, "status")
  problems <- grep("^Status:", log, value = TRUE)
  cat(sprintf("\nR CMD build took %.0f s, R CMD check %.0f s (MAKEFLAGS=%s)\n",
              built - started, checked - built, Sys.getenv("MAKEFLAGS")))
  cat(sprintf("R CMD check --as-cran: %s\n",
              if (length(problems)) problems[length(problems)] else "no status line"))
  levels <- summarise_check_log(classify_check_log(log))
  real <- sprintf("%d ERROR, %d WARNING, %d NOTE", sum(levels == "ERROR"), sum(levels == "WARNING"),
                  sum(levels == "NOTE"))
  cat("Problems besides missing tools:", real, "\n")
  bad <- !length(problems) || any(levels %in% c("ERROR", "WARNING")) ||
    grepl("ERROR", problems[length(problems)])
  if (bad || (!is.null(status) && status != 0)) quit(status = 1)
})
