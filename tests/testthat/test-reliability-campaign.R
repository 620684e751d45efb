# The malformed-input campaign (tests/fuzz) at a size for every test run;
# `Rscript tests/fuzz/run.R` runs it with 10,000 calls.

# Heavy: worker processes started through a POSIX shell and ended by signals.
# Run by tools/run-tests.R (which sets NOT_CRAN), skipped under R CMD check on
# CRAN and on Windows.
skip_on_cran()
skip_on_os("windows")

source(test_path("..", "fuzz", "fuzz.R"), local = TRUE)

quenmire_lib <- function() dirname(find.package("Quenmire"))
campaign_workers <- function() max(1L, min(6L, parallel::detectCores() - 1L))

test_that("the campaign notices a process that dies and one that stops, and goes on", {
  valid <- fuzz_calls(3, seed = 7)
  stand_in <- function(id, entry) list(id = id, entry = entry, args = list(), mutated = character(0))
  calls <- list(valid[[1]], stand_in(2L, "self-test: die"), valid[[2]],
                stand_in(4L, "self-test: stop"), valid[[3]])
  calls[[3]]$id <- 3L
  calls[[5]]$id <- 5L
  campaign <- run_campaign(calls, lib = quenmire_lib(), workers = 1L, call_limit = 5,
                           verbose = FALSE)
  res <- campaign$results
  expect_equal(res$id, 1:5)
  expect_equal(res$outcome[c(2, 4)], c("crash", "hang"))
  expect_true(all(res$outcome[c(1, 3, 5)] %in% c("ok", "error")))
  # Three processes: the first died, the second was killed, the third finished.
  expect_length(campaign$references, 1)
})

test_that("two thousand malformed calls each give a result or an R error and change nothing", {
  # 400 calls per routine: enough for each of the five to reach its estimation.
  n <- 2000L
  campaign <- run_campaign(fuzz_calls(n, seed = 20240611), lib = quenmire_lib(),
                           workers = campaign_workers(), batch_size = 100L, call_limit = 60,
                           verbose = FALSE)
  res <- campaign$results
  expect_setequal(res$id, seq_len(n))
  faults <- res[!res$outcome %in% c("ok", "error"), , drop = FALSE]
  expect_equal(nrow(faults), 0L,
               info = paste(faults$id, faults$entry, faults$outcome, faults$message, collapse = "\n"))
  # Every error is a std::exception with a message of its own.
  expect_false(any(res$message[res$outcome == "error"] %in% c("", "c++ exception (unknown reason)")))
  ref <- reference_report(campaign$references)
  expect_equal(ref$processes, n / 100L)
  expect_equal(ref$changed_within, 0L)
  expect_equal(ref$differing_across, 0L)
  # Nothing reached the processes' standard error (dlib's or anyone's).
  expect_equal(campaign$stderr, character(0))
  # The campaign reaches the estimation of every entry point, not only the checks.
  ok <- table(factor(res$entry[res$outcome == "ok"], levels = entry_points))
  expect_true(all(ok >= 50), info = paste(names(ok), ok, collapse = ", "))
})
