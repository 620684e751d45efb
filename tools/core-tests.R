# Builds each tests/cpp/*_test.cpp with the core's sources (the item
# families and src/numeric; no R header on the include path) and runs it.
# The core's sources are compiled once, in parallel, and every test
# program is linked against the same objects. Each test program ends with
# a line "N passed, N failed". Returns the totals.
local({
  include <- function(pkg) system.file("include", package = pkg)
  cxx <- Sys.getenv("CXX", "g++")
  flags <- c("-std=c++17", "-O2", "-Wall", "-Wextra", "-Werror", "-fopenmp", "-Isrc",
             "-isystem", include("dlib"), "-isystem", include("BH"))
  core <- c(Sys.glob("src/numeric/*.cpp"), Sys.glob("src/engine/*.cpp"), Sys.glob("src/standard/*.cpp"), Sys.glob("src/inference/*.cpp"), Sys.glob("src/dichotomous/*.cpp"),
            Sys.glob("src/polytomous/*.cpp"))
  build <- file.path(tempdir(), "quenmire-core-tests")
  dir.create(build, showWarnings = FALSE)
  jobs <- max(1L, min(8L, parallel::detectCores() - 1L))
  compile <- function(source, object) system2(cxx, c(flags, "-c", source, "-o", object))
  objects <- file.path(build, paste0(gsub("[/.]", "_", core), ".o"))
  cat("Compiling the core's", length(core), "sources with", jobs, "jobs\n")
  status <- unlist(parallel::mclapply(seq_along(core), function(k) compile(core[k], objects[k]),
                                      mc.cores = jobs))
  if (any(status != 0)) {
    cat("Compilation of", paste(core[status != 0], collapse = ", "), "failed\n")
    return(list(passed = 0L, failed = length(Sys.glob("tests/cpp/*_test.cpp"))))
  }
  passed <- 0L
  failed <- 0L
  for (test in Sys.glob("tests/cpp/*_test.cpp")) {
    exe <- file.path(build, sub("\\.cpp$", "", basename(test)))
    cat("Compiling", test, "\n")
    status <- system2(cxx, c(flags, test, objects, "-o", exe))
    if (status != 0) {
      cat("Compilation of", test, "failed\n")
      failed <- failed + 1L
      next
    }
    out <- system2(exe, stdout = TRUE)
    writeLines(out)
    summary <- regmatches(out, regexec("^([0-9]+) passed, ([0-9]+) failed$", out))
    summary <- Filter(length, summary)
    if (!length(summary)) {
      cat(test, "printed no summary\n")
      failed <- failed + 1L
      next
    }
    last <- summary[[length(summary)]]
    passed <- passed + as.integer(last[2])
    failed <- failed + as.integer(last[3])
  }
  list(passed = passed, failed = failed)
})
