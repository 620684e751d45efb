# Repeated calls, valid ones and ones that fail part of the way through an
# estimation's set-up or run, must not make the process grow. (The calls are
# in tests/fuzz/fuzz.R; tools/valgrind.sh runs them under memcheck.)

# Heavy: a thousand rounds in a child process, read through /proc. Run by
# tools/run-tests.R (which sets NOT_CRAN), skipped under R CMD check on CRAN
# and on Windows.
skip_on_cran()
skip_on_os("windows")

test_that("a thousand rounds of valid and failing calls leave resident memory flat", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc to read the resident size")
  # AddressSanitizer keeps freed memory in quarantine (tools/sanitize.sh).
  skip_if(grepl("libasan", Sys.getenv("LD_PRELOAD")), "resident size is not flat under ASan")
  fuzz <- normalizePath(test_path("..", "fuzz", "fuzz.R"))
  file <- tempfile(fileext = ".rds")
  out <- run_in_r_env(c(
    sprintf("source(%s)", deparse(fuzz)),
    "calls <- repeated_calls()",
    "first <- lapply(calls, function(f) f())",
    "rss <- numeric(0)",
    "for (round in 2:1000) {",
    "  for (f in calls) f()",
    # Regular collections keep R's own heap from drifting with its thresholds.
    "  if (round %% 50 == 0) gc()",
    "  if (round %in% c(300, 1000)) rss <- c(rss, resident_kb())",
    "}",
    sprintf("saveRDS(list(first = first, rss = rss), %s)", deparse(file))),
    "OMP_NUM_THREADS=2")
  expect_equal(attr(out, "status"), 0L, info = paste(out, collapse = "\n"))
  res <- readRDS(file)
  unlink(file)
  failing <- grepl("_bad_|_nan_", names(res$first))
  expect_true(all(vapply(res$first[!failing], is.list, logical(1))))
  messages <- unlist(res$first[failing])
  expect_match(messages[c("fit_bad_start", "graded_bad_start", "bayes_bad_start")],
               "^vector::_M_range_check")
  expect_equal(messages[["fit_nan_start"]], "The objective function generated non-finite outputs")
  expect_match(messages[["score_bad_zetas"]], "^zetas has 2 rows")
  expect_match(messages[["map_bad_initial"]], "^initial_traits has 2 rows")
  # 700 rounds of 12 calls: a leak of a few hundred bytes per call would
  # show as megabytes.
  expect_lt(res$rss[2] - res$rss[1], 2048)
})
