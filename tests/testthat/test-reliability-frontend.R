# Reliability of the R front end: forks and threads, weights, grids,
# names, messages, memory and degenerate fits.

# Runs `code` in a fresh R process (Quenmire and the test helpers loaded)
# with extra environment variables, for at most `limit` seconds. Returns
# its output, with the exit status as attribute "status" (124 when the
# time limit ended it).
run_limited <- function(code, env = character(), limit = 120) {
  helper <- normalizePath(test_path("helper-quenmire.R"))
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressMessages(library(Quenmire))", sprintf("source(%s)", deparse(helper)),
               code), script)
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE, stderr = TRUE,
    timeout = limit,
    env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)), env)))
  if (is.null(attr(out, "status"))) attr(out, "status") <- 0L
  out
}

# Value printed by the child on a line "RESULT <value>".
result_line <- function(out) trimws(sub("^RESULT ", "", grep("^RESULT ", out, value = TRUE)))

test_that("forked children fit after the parent used its thread team", {
  skip_on_os("windows")
  out <- run_limited(c(
    "x <- simulate_2pl(4000, seq(0.6, 2, length.out = 30), seq(-1.5, 1.5, length.out = 30))",
    "parent <- irt_fit(x)$loglik",
    "children <- parallel::mclapply(1:2, function(i) irt_fit(x)$loglik, mc.cores = 2)",
    "cat('RESULT', all.equal(unlist(children), rep(parent, 2), tolerance = 1e-10), '\\n')"),
    env = "OMP_NUM_THREADS=4", limit = 60)
  expect_equal(attr(out, "status"), 0L, info = paste(out, collapse = "\n"))
  expect_equal(result_line(out), "TRUE")
})
