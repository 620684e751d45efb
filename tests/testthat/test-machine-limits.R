# Where the machine pushes back: memory limits of the process, workers that
# stop answering, Ctrl-C during long scoring.

# A fake /proc and cgroup tree: files[name] = lines, under one root.
fake_tree <- function(files) {
  root <- tempfile("limits")
  for (name in names(files)) {
    path <- file.path(root, name)
    dir.create(dirname(path), recursive = TRUE, showWarnings = FALSE)
    writeLines(files[[name]], path)
  }
  root
}

test_that("the memory available is the least of the system's and the process's limits", {
  limits <- function(address, data) c(
    "Limit                     Soft Limit           Hard Limit           Units     ",
    sprintf("Max data size             %s            unlimited            bytes     ", data),
    "Max stack size            8388608              unlimited            bytes     ",
    sprintf("Max address space         %s            unlimited            bytes     ", address))
  base <- list(
    "proc/meminfo" = c("MemTotal:       16000000 kB", "MemAvailable:    8000000 kB"),
    "proc/self/status" = c("Name:\tR", "VmSize:\t  500000 kB", "VmData:\t  200000 kB"),
    "proc/self/limits" = limits("unlimited", "unlimited"),
    "proc/self/cgroup" = "0::/")
  cases <- list(
    list(what = "nothing limits the process: the system's free memory",
         files = list(), bytes = 8000000 * 1024, bound = "system's free memory"),
    list(what = "ulimit -v: the limit less the address space in use",
         files = list("proc/self/limits" = limits("2000000000", "unlimited")),
         bytes = 2e9 - 500000 * 1024, bound = "ulimit -v"),
    list(what = "ulimit -d: the limit less the data in use",
         files = list("proc/self/limits" = limits("unlimited", "1000000000")),
         bytes = 1e9 - 200000 * 1024, bound = "ulimit -d"),
    # v2: the limit of a level above the process's own counts too.
    list(what = "cgroup v2, limited one level up",
         files = list("proc/self/cgroup" = "0::/a/b", "cg/a/memory.max" = "3000000000",
                      "cg/a/memory.current" = "1000000000", "cg/a/b/memory.max" = "max",
                      "cg/a/b/memory.current" = "900000000", "cg/memory.max" = "max"),
         bytes = 2e9, bound = "cgroup"),
    # v1: the root shows "no limit" as a number near 2^63.
    list(what = "cgroup v1",
         files = list("proc/self/cgroup" = c("5:cpu,cpuacct:/x", "4:memory:/x", "0::/"),
                      "cg/memory/memory.limit_in_bytes" = "9223372036854771712",
                      "cg/memory/x/memory.limit_in_bytes" = "1000000000",
                      "cg/memory/x/memory.usage_in_bytes" = "400000000"),
         bytes = 6e8, bound = "cgroup"),
    list(what = "a cgroup at its limit leaves nothing",
         files = list("proc/self/cgroup" = "0::/a", "cg/a/memory.max" = "1000000000",
                      "cg/a/memory.current" = "1000004096"),
         bytes = 0, bound = "cgroup"))
  for (case in cases) {
    files <- utils::modifyList(base, case$files)
    root <- fake_tree(files)
    got <- Quenmire:::available_bytes(file.path(root, "proc"), file.path(root, "cg"))
    expect_equal(as.numeric(got), case$bytes, info = case$what)
    expect_match(attr(got, "limit"), case$bound, fixed = TRUE, info = case$what)
    unlink(root, recursive = TRUE)
  }
  # A system that says nothing: no bound, and the guard lets the fit run.
  root <- fake_tree(list("proc/self/cgroup" = "0::/"))
  expect_true(is.na(Quenmire:::available_bytes(file.path(root, "proc"), file.path(root, "cg"))))
  unlink(root, recursive = TRUE)
})

# Rscript under `ulimit -v` (kB) running `code`; its output lines.
run_limited <- function(kb, code) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressMessages(library(Quenmire))", code), script)
  on.exit(unlink(script))
  command <- sprintf("ulimit -v %d && R_LIBS=%s OMP_NUM_THREADS=2 exec %s --vanilla %s", kb,
                     shQuote(paste(.libPaths(), collapse = .Platform$path.sep)),
                     shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  out <- suppressWarnings(system2("bash", c("-c", shQuote(command)), stdout = TRUE, stderr = TRUE))
  if (is.null(attr(out, "status"))) attr(out, "status") <- 0L
  out
}

test_that("a process under an address-space limit gets R errors that say what ran out, not a crash", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(Sys.which("bash") == "", "needs bash for ulimit")
  skip_if(grepl("libasan", Sys.getenv("LD_PRELOAD")), "ASan reserves more address space than the limit")
  # A 4,000,000-node grid: two tables of 40 item categories at every node
  # (1.3 GB each) do not fit under 2 GB of address space. First the guard
  # refuses it up front; then, with the guard told nothing, the core's
  # allocation fails and is reported with its step.
  out <- run_limited(2000000, c(
    "set.seed(1)",
    "x <- matrix(rbinom(20000, 1, 0.5), 1000, 20)",
    "g <- 4e6",
    "grid <- list(nodes = matrix(seq(-6, 6, length.out = g)), weights = rep(1 / g, g))",
    "said <- function(expr) tryCatch({ expr; 'no error' }, error = function(e) conditionMessage(e))",
    "cat('guard:', said(irt_fit(x, grid = grid)), '\\n')",
    "assignInNamespace('available_bytes', function(...) NA_real_, 'Quenmire')",
    "cat('core:', said(irt_fit(x, grid = grid)), '\\n')",
    "f <- irt_fit(x, grid = quadrature_grid(points = 21))",
    "cat('fit after:', inherits(f, 'quenmire_fit'), '\\n')"))
  text <- paste(out, collapse = "\n")
  expect_equal(attr(out, "status"), 0L, info = text)
  expect_match(text, "guard: irt_fit() would need about 3.9 GB of memory for a grid of 4,000,000 nodes",
               fixed = TRUE)
  expect_match(text, "GB are available under this process's address-space limit (ulimit -v)", fixed = TRUE)
  expect_match(text, "core: memory ran out while setting up the estimation: 1,000 response rows of 20 items on a grid of 4,000,000 nodes, whose tables of every item category (40) at every node take 1.3 GB each",
               fixed = TRUE)
  # The session goes on: a fit that fits runs after the failure.
  expect_match(text, "fit after: TRUE", fixed = TRUE)
})

test_that("Ctrl-C during plausible-value scoring ends it within its batch", {
  skip_on_cran()
  skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  flag <- tempfile()
  out <- tempfile()
  on.exit(unlink(c(script, flag, out)))
  # One batch of 20,000 rows and 1,000 draws, minutes of work: Ctrl-C used
  # to be seen only between batches, so the whole batch ran first.
  writeLines(c(
    sprintf("library(Quenmire, lib.loc = '%s')", dirname(find.package("Quenmire"))),
    "set.seed(1); n <- 20000; items <- 10",
    "a <- cbind(seq(0.6, 2, length.out = items), rev(seq(0.6, 2, length.out = items)))",
    "x <- (matrix(runif(n * items), n) < plogis(matrix(rnorm(2 * n), n) %*% t(a))) * 1L",
    "colnames(x) <- sprintf('i%02d', 1:items)",
    "fit <- irt_fit(x[1:500, ], dims = 2, grid = quadrature_grid(2, points = 11), se = FALSE)",
    sprintf("writeLines(as.character(Sys.getpid()), '%s')", flag),
    "r <- tryCatch(irt_scores(fit, data = x, method = 'PV', draws = 1000),",
    "              interrupt = function(e) 'an interrupt after the call', error = conditionMessage)",
    "cat('FIRST', if (is.character(r)) r else 'finished', '\\n')",
    "pv <- irt_scores(fit, data = x[1:3, ], method = 'PV', draws = 2)",
    "cat('SECOND', dim(pv), '\\n')"), script)
  system2(file.path(R.home("bin"), "Rscript"), script, stdout = out, stderr = out, wait = FALSE)
  for (i in 1:600) if (file.exists(flag) && length(readLines(flag, warn = FALSE))) break else Sys.sleep(0.1)
  expect_true(file.exists(flag))
  Sys.sleep(1)
  tools::pskill(as.integer(readLines(flag)), tools::SIGINT)
  # A minute is a fraction of the batch: the interrupt ended it within.
  for (i in 1:600) if (any(grepl("^SECOND", readLines(out, warn = FALSE)))) break else Sys.sleep(0.1)
  lines <- readLines(out, warn = FALSE)
  expect_true(any(grepl("^FIRST an interrupt after the call", lines)), info = paste(lines, collapse = "\n"))
  # The session goes on: the next scoring returns its 3 rows, 2 draws of
  # 2 dimensions.
  expect_true(any(grepl("^SECOND 3 4", lines)), info = paste(lines, collapse = "\n"))
})
