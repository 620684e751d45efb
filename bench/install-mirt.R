# Installs the reference package (mirt) and whatever of its dependencies is
# missing from CRAN into the benchmarks' own library, never into the
# project's or the system's. Returns that library's path (invisibly).
#
# Deriv, one of mirt's imports, declares R >= 4.5 in its current CRAN release,
# and CRAN serves no older release here. On an older R its CRAN tarball is
# installed with that version requirement relaxed to the running R, and with
# two R 4.5 API calls of its C++ simplifier (R_getVarEx, Rf_allocLang) added
# to the block of compatibility macros it already carries for R < 4.5. mirt
# calls Deriv only for user-defined item types, which no benchmark uses.
bench_library <- function() {
  lib <- Sys.getenv("QUENMIRE_BENCH_LIB", "")
  if (!nzchar(lib)) lib <- file.path("bench", "lib")
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  normalizePath(lib)
}

install_mirt <- function(lib = bench_library()) {
  .libPaths(c(lib, .libPaths()))
  if (requireNamespace("mirt", lib.loc = .libPaths(), quietly = TRUE)) return(invisible(lib))
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@"))
    repos <- c(CRAN = "https://cloud.r-project.org")
  jobs <- max(1L, parallel::detectCores() - 1L)
  Sys.setenv(MAKEFLAGS = paste0("-j", jobs))

  if (!requireNamespace("Deriv", quietly = TRUE)) {
    ap <- utils::available.packages(repos = repos, filters = list())
    need <- tools:::.split_dependencies(ap["Deriv", "Depends"])[["R"]]
    ok <- is.null(need) || do.call(need$op, list(getRversion(), need$version))
    if (ok) {
      utils::install.packages("Deriv", lib = lib, repos = repos)
    } else {
      cat("Deriv on CRAN asks for R", need$op, format(need$version),
          "- installing it with that requirement relaxed to R", format(getRversion()), "\n")
      dir <- tempfile("deriv-")
      dir.create(dir)
      tarball <- utils::download.packages("Deriv", destdir = dir, repos = repos,
                                          available = ap, type = "source")[1, 2]
      utils::untar(tarball, exdir = dir)
      desc <- file.path(dir, "Deriv", "DESCRIPTION")
      d <- readLines(desc)
      d <- sub("R \\(>= *[0-9.]+\\)", paste0("R (>= ", getRversion(), ")"), d)
      writeLines(d, desc)
      cpp <- file.path(dir, "Deriv", "src", "derive_simplif.cpp")
      code <- readLines(cpp)
      at <- grep("^using namespace Rcpp;", code)[1]
      if (!is.na(at)) {
        shim <- c(
          "#if R_VERSION < R_Version(4, 5, 0)",
          "static inline SEXP R_getVarEx(SEXP sym, SEXP rho, Rboolean inherits, SEXP ifnfound) {",
          "    SEXP val = inherits ? Rf_findVar(sym, rho) : Rf_findVarInFrame(rho, sym);",
          "    if (val == R_UnboundValue) return ifnfound;",
          "    if (TYPEOF(val) == PROMSXP) {",
          "        PROTECT(val);",
          "        val = Rf_eval(val, rho);",
          "        UNPROTECT(1);",
          "    }",
          "    return val;",
          "}",
          "#endif",
          "#if R_VERSION < R_Version(4, 4, 1)",
          "static inline SEXP Rf_allocLang(int n) {",
          "    SEXP s = Rf_allocList(n);",
          "    SET_TYPEOF(s, LANGSXP);",
          "    return s;",
          "}",
          "#endif")
        writeLines(append(code, shim, after = at), cpp)
      }
      status <- system2(file.path(R.home("bin"), "R"),
                        c("CMD", "INSTALL", paste0("--library=", shQuote(lib)),
                          shQuote(file.path(dir, "Deriv"))))
      if (status != 0) stop("installing Deriv failed")
    }
  }
  utils::install.packages("mirt", lib = lib, repos = repos, Ncpus = jobs,
                          dependencies = c("Depends", "Imports", "LinkingTo"))
  if (!requireNamespace("mirt", lib.loc = .libPaths(), quietly = TRUE))
    stop("could not install mirt into ", lib)
  invisible(lib)
}

# Installs mirt where missing and attaches both engines: Quenmire from the
# library named by QUENMIRE_LIB (or the default library), mirt from the
# benchmarks' own. Returns mirt's library (invisibly).
load_engines <- function() {
  lib <- install_mirt()
  quenmire_lib <- Sys.getenv("QUENMIRE_LIB", "")
  suppressPackageStartupMessages({
    if (nzchar(quenmire_lib)) library(Quenmire, lib.loc = quenmire_lib) else library(Quenmire)
    library(mirt, lib.loc = lib)
  })
  invisible(lib)
}

if (sys.nframe() == 0L) install_mirt()
