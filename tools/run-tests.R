# Runs every test of Quenmire: installs missing dependencies, builds the
# package into a temporary library, runs the R tests (testthat) and the C++
# tests of the numerical core (built without R's headers), and ends with a
# line "N passed, N failed". Run from the repository root:
#   Rscript tools/run-tests.R
source("tools/install-deps.R")
source("tools/install-package.R")

lib <- file.path(tempdir(), "quenmire-lib")
dir.create(lib, showWarnings = FALSE)
install_quenmire(lib)
.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
# The heavy tests (malformed-input campaign, threads, memory) skip themselves
# on CRAN, which testthat assumes unless NOT_CRAN is "true".
Sys.setenv(NOT_CRAN = "true")

cat("\nRunning the R tests in tests/testthat\n")
suppressMessages(library(testthat))
suppressMessages(library(Quenmire, lib.loc = lib))
results <- as.data.frame(testthat::test_dir("tests/testthat", reporter = "summary",
                                            stop_on_failure = FALSE, load_package = "none"))
r_failed <- sum(results$failed) + sum(results$error)
r_passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)

cat("\nBuilding and running the C++ tests of the numerical core in tests/cpp\n")
core <- source("tools/core-tests.R")$value
passed <- r_passed + core$passed
failed <- r_failed + core$failed
cat(sprintf("\nR tests: %d passed, %d failed; C++ tests: %d passed, %d failed\n",
            r_passed, r_failed, core$passed, core$failed))

# The reliability and interface tests and 300 campaign calls against a build
# with AddressSanitizer and UBSan (about two minutes; the whole suite under
# them is `bash tools/sanitize.sh`). Counts as one test; QUENMIRE_SANITIZE=0 skips it.
if (Sys.getenv("QUENMIRE_SANITIZE") != "0") {
  cat("\nRunning the reliability and interface tests under AddressSanitizer and UBSan\n")
  sanitized <- system2("bash", c("tools/sanitize.sh", "--calls=300", "--skip-core",
                                 shQuote("--tests=reliability|interface")))
  passed <- passed + (sanitized == 0)
  failed <- failed + (sanitized != 0)
  cat(sprintf("Sanitizer run: %s\n", if (sanitized == 0) "passed" else "FAILED"))
}
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
