# Builds bench/micro.cpp with the core's sources, as the C++ tests are built
# (tools/core-tests.R), runs it and returns its markdown lines. `src` is the
# source tree to build (default: this checkout's src/); `parts` = "standard"
# runs the standard routine's lines alone.
#   Rscript bench/micro.R THREADS [standard]
run_micro <- function(threads, src = Sys.getenv("QUENMIRE_SRC", "src"), parts = character(0)) {
  include <- function(pkg) system.file("include", package = pkg)
  cxx <- Sys.getenv("CXX", "g++")
  flags <- c("-std=c++17", "-O2", "-fopenmp", paste0("-I", src),
             paste0("-I", include("dlib")), paste0("-I", include("BH")))
  core <- c(Sys.glob(file.path(src, "numeric", "*.cpp")), Sys.glob(file.path(src, "engine", "*.cpp")),
            Sys.glob(file.path(src, "dichotomous", "*.cpp")), Sys.glob(file.path(src, "standard", "*.cpp")),
            Sys.glob(file.path(src, "polytomous", "*.cpp")), Sys.glob(file.path(src, "inference", "*.cpp")))
  exe <- file.path(tempdir(), "quenmire-micro")
  cat("Compiling bench/micro.cpp\n")
  if (system2(cxx, c(flags, file.path("bench", "micro.cpp"), core, "-o", exe)) != 0)
    stop("compiling bench/micro.cpp failed")
  system2(exe, c(as.character(threads), parts), stdout = TRUE)
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  threads <- if (length(args)) as.integer(args[1]) else parallel::detectCores()
  writeLines(run_micro(threads, parts = args[-1]))
}
