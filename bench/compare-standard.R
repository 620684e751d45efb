# The standard models (irt_fit's default: every item parameter free under
# a standard normal trait, missing responses left out of the likelihood)
# beside mirt's fits of the same models on the same grid, and their speed
# beside the classic routine (identification = "anchors") and mirt.
# Writes bench/standard.md. Run from the repository root:
#   QUENMIRE_LIB=/tmp/lib-bench Rscript bench/compare-standard.R
# Environment:
#   QUENMIRE_LIB             library with the Quenmire build to measure
#   QUENMIRE_STANDARD_PARTS  parts to run (default "1 2 3 4 5 6 7"); the results
#                            of each part are kept in bench/data/standard/, and
#                            parts not run are read from there for the report
#   QUENMIRE_BENCH_THREADS   threads of both packages (default 8)
#   QUENMIRE_BENCH_REPS      timed runs per fit in part 5 (default 3; W6: 1)
#   QUENMIRE_STANDARD_TOL3   tolerance of both packages in part 3 (default 1e-5)
source(file.path("bench", "workloads.R"))
source(file.path("bench", "install-mirt.R"))
mirt_lib <- load_engines()
quenmire_lib <- Sys.getenv("QUENMIRE_LIB", "")
.libPaths(c(mirt_lib, .libPaths()))

parts <- as.integer(strsplit(trimws(Sys.getenv("QUENMIRE_STANDARD_PARTS", "1 2 3 4 5 6 7")), "[ ,]+")[[1]])
threads <- as.integer(Sys.getenv("QUENMIRE_BENCH_THREADS", min(8L, parallel::detectCores())))
reps <- as.integer(Sys.getenv("QUENMIRE_BENCH_REPS", "3"))
tol3 <- as.numeric(Sys.getenv("QUENMIRE_STANDARD_TOL3", "1e-5"))
cache_dir <- file.path("bench", "data", "standard")
dir.create(cache_dir, recursive = TRUE, showWarnings = FALSE)
cache_file <- function(part) file.path(cache_dir, sprintf("part-%d.rds", part))
mirtCluster(NULL, omp_threads = threads)

# Tight tolerances of the accuracy parts, and iteration limits that they do
# not reach.
tight <- 1e-6
tight_mirt <- 1e-7
long <- 20000L
# mirt's limit in the booklet fits: its graded fit of them creeps (4,000
# cycles did not reach TOL = 1e-6 in a trial run).
booklet_cycles <- 2000L

# Both packages' grids are Quenmire's quadrature_grid(): equally spaced
# nodes on [-6, 6] with normal weights; mirt gets the nodes as customTheta
# and the weights from customPriorFun.
grid_of <- function(dims) {
  g <- quadrature_grid(dims)
  b <- bench_grid(bench_points(dims), dims)
  stopifnot(isTRUE(all.equal(unname(g$nodes), b$nodes)), isTRUE(all.equal(g$weights, b$weights)))
  g
}
bench_points <- function(dims) c(61L, 31L, 15L)[dims]

# Runs a call, keeping its warnings and its wall time.
timed <- function(expr) {
  warnings <- character(0)
  t <- system.time(value <- withCallingHandlers(expr, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  }))[["elapsed"]]
  list(value = value, seconds = t, warnings = warnings)
}

fit_quenmire <- function(x, ...) {
  r <- timed(irt_fit(x, threads = threads, ...))
  f <- r$value
  message(sprintf("  Quenmire: %.2f s, %d iterations", r$seconds, f$iterations))
  list(seconds = r$seconds, loglik = f$loglik, iterations = f$iterations, converged = f$converged,
       coef = coef(f), df = f$df, warnings = r$warnings)
}

fit_mirt <- function(x, dims, itemtype, grid, tol, pars = NULL, ncycles = 500L) {
  technical <- list(customTheta = grid$nodes, customPriorFun = function(Theta, Etable) grid$weights,
                    NCYCLES = ncycles)
  r <- timed(mirt(x, dims, itemtype = itemtype, pars = pars, TOL = tol, technical = technical,
                  verbose = FALSE))
  m <- r$value
  message(sprintf("  mirt: %.2f s, %d iterations", r$seconds, extract.mirt(m, "iterations")))
  list(seconds = r$seconds, loglik = extract.mirt(m, "logLik"),
       iterations = extract.mirt(m, "iterations"), converged = extract.mirt(m, "converged"),
       coef = coef(m, simplify = TRUE)$items, df = extract.mirt(m, "nest"), warnings = r$warnings)
}

# mirt's parameter table with every slope fixed at 1 (the 1PL of Quenmire:
# slopes 1, trait N(0, 1)).
unit_slopes <- function(x, dims, itemtype, grid) {
  technical <- list(customTheta = grid$nodes, customPriorFun = function(Theta, Etable) grid$weights)
  sv <- mirt(x, dims, itemtype = itemtype, pars = "values", technical = technical)
  slope <- grepl("^a[0-9]+$", sv$name)
  sv$value[slope] <- 1
  sv$est[slope] <- FALSE
  sv
}

# mirt's parameter table with the values of a Quenmire fit (coef() layout),
# estimated from there (est = TRUE) or held there.
values_from <- function(x, dims, itemtype, grid, q, est) {
  technical <- list(customTheta = grid$nodes, customPriorFun = function(Theta, Etable) grid$weights)
  sv <- mirt(x, dims, itemtype = itemtype, pars = "values", technical = technical)
  for (item in rownames(q)) for (name in intersect(colnames(q), c(paste0("a", seq_len(dims)), "d", paste0("d", 1:9)))) {
    hit <- sv$item == item & sv$name == name
    if (any(hit)) sv$value[hit] <- q[item, name]
  }
  if (!est) sv$est[sv$item %in% rownames(q)] <- FALSE
  sv
}

# Largest absolute difference of the slopes and intercepts. In several
# dimensions each of mirt's slope columns is first given the sign of
# Quenmire's (both fix the same slopes at 0, so the rest of the rotation is
# pinned down).
parameter_difference <- function(q, m, dims) {
  slopes <- paste0("a", seq_len(dims))
  intercepts <- intersect(setdiff(colnames(q), c(slopes, "g")), colnames(m))
  qa <- q[, slopes, drop = FALSE]
  ma <- m[rownames(q), slopes, drop = FALSE]
  for (k in seq_len(dims)) if (sum(qa[, k] * ma[, k]) < 0) ma[, k] <- -ma[, k]
  max(abs(qa - ma), abs(q[, intercepts] - m[rownames(q), intercepts]), na.rm = TRUE)
}

say <- function(...) cat(sprintf(...), "\n", sep = "")

# --- Section 1: Science, graded 2PL and 1PL, d = 1 ---------------------------
part1 <- function() {
  data("Science", package = "mirt", envir = environment())
  xm <- Science
  xq <- as.matrix(Science) - 1L
  g <- grid_of(1)
  out <- list()
  for (model in c("2PL", "1PL")) {
    q <- fit_quenmire(xq, model = model, tol = tight, max_iterations = long)
    pars <- if (model == "1PL") unit_slopes(xm, 1, "graded", g)
    m <- fit_mirt(xm, 1, "graded", g, tight_mirt, pars = pars, ncycles = long)
    out[[model]] <- list(q = q, m = m, diff = parameter_difference(q$coef, m$coef, 1))
    say("Science %s: Quenmire %.6f (%d it), mirt %.6f (%d it), max par diff %.2e", model,
        q$loglik, q$iterations, m$loglik, m$iterations, out[[model]]$diff)
  }
  out
}

# --- Section 2: LSAT7, exploratory d = 2 --------------------------------------
part2 <- function() {
  x <- as.matrix(lsat7)
  g2 <- grid_of(2)
  q2 <- fit_quenmire(x, dims = 2, tol = tight, max_iterations = long)
  m2 <- fit_mirt(x, 2, "2PL", g2, tight_mirt, ncycles = long)
  q1 <- fit_quenmire(x, tol = tight, max_iterations = long)
  m1 <- fit_mirt(x, 1, "2PL", grid_of(1), tight_mirt, ncycles = long)
  say("LSAT7 d=2: Quenmire %.6f (%d it), mirt %.6f (%d it); d=1: %.6f / %.6f",
      q2$loglik, q2$iterations, m2$loglik, m2$iterations, q1$loglik, m1$loglik)
  list(q2 = q2, m2 = m2, q1 = q1, m1 = m1,
       diff2 = parameter_difference(q2$coef, m2$coef, 2),
       diff1 = parameter_difference(q1$coef, m1$coef, 1))
}

# --- Section 3: W4 and W5, exploratory 2PL, d = 2 and 3 -----------------------
part3 <- function() {
  out <- list()
  for (id in c("W4", "W5")) {
    w <- workloads[[id]]
    x <- read_workload_data(id)$x
    colnames(x) <- sprintf("i%02d", seq_len(ncol(x)))
    g <- grid_of(w$dims)
    q <- fit_quenmire(x, dims = w$dims, tol = tol3, max_iterations = long)
    m <- fit_mirt(x, w$dims, "2PL", g, tol3, ncycles = long)
    # mirt from Quenmire's estimates, and mirt's log-likelihood at them.
    from_q <- fit_mirt(x, w$dims, "2PL", g, tol3, ncycles = long,
                       pars = values_from(x, w$dims, "2PL", g, q$coef, TRUE))
    at_q <- fit_mirt(x, w$dims, "2PL", g, NaN, pars = values_from(x, w$dims, "2PL", g, q$coef, FALSE))
    out[[id]] <- list(q = q, m = m, diff = parameter_difference(q$coef, m$coef, w$dims),
                      from_q = from_q, at_q = at_q,
                      diff_from_q = parameter_difference(q$coef, from_q$coef, w$dims))
    say("%s: Quenmire %.4f (%d it, %.1f s), mirt %.4f (%d it, %.1f s)", id, q$loglik,
        q$iterations, q$seconds, m$loglik, m$iterations, m$seconds)
  }
  out$tol <- tol3
  out
}

# --- Section 4: two booklets sharing 10 items ---------------------------------
# 40 items; booklet A (rows 1 ... 5000) has items 1-25, booklet B (rows
# 5001 ... 10000) items 16-40. Slopes uniform on [0.7, 2], intercepts N(0, 1)
# (graded: 3 decreasing N(0, 1) intercepts, categories 0 ... 3), traits N(0, 1).
simulate_booklets <- function(seed, graded, booklets = TRUE) {
  set.seed(seed)
  n <- 10000L
  items <- 40L
  a <- stats::runif(items, 0.7, 2)
  theta <- stats::rnorm(n)
  eta <- outer(theta, a)
  if (graded) {
    b <- t(apply(matrix(stats::rnorm(items * 3), items), 1, sort, decreasing = TRUE))
    u <- matrix(stats::runif(n * items), n, items)
    x <- matrix(0L, n, items)
    for (k in 1:3) x <- x + (u < stats::plogis(eta + matrix(b[, k], n, items, byrow = TRUE)))
  } else {
    b <- stats::rnorm(items)
    x <- (matrix(stats::runif(n * items), n, items) <
            stats::plogis(eta + matrix(b, n, items, byrow = TRUE))) * 1L
  }
  storage.mode(x) <- "integer"
  if (booklets) {
    x[1:5000, 26:40] <- NA
    x[5001:10000, 1:15] <- NA
  }
  colnames(x) <- sprintf("i%02d", seq_len(items))
  x
}

part4 <- function() {
  g <- grid_of(1)
  out <- list()
  for (kind in c("2PL", "graded")) {
    graded <- kind == "graded"
    x <- simulate_booklets(if (graded) 402 else 401, graded)
    q <- fit_quenmire(x, tol = tight, max_iterations = long)
    itemtype <- if (graded) "graded" else "2PL"
    m <- fit_mirt(x, 1, itemtype, g, tight, ncycles = booklet_cycles)
    # mirt from Quenmire's estimates, and mirt's log-likelihood at them.
    from_q <- fit_mirt(x, 1, itemtype, g, tight, ncycles = booklet_cycles,
                       pars = values_from(x, 1, itemtype, g, q$coef, TRUE))
    at_q <- fit_mirt(x, 1, itemtype, g, NaN, pars = values_from(x, 1, itemtype, g, q$coef, FALSE))
    full <- simulate_booklets(if (graded) 412 else 411, graded, booklets = FALSE)
    qm <- fit_quenmire(full, na_action = "missing", tol = tight, max_iterations = long)
    qf <- fit_quenmire(full, na_action = "fail", tol = tight, max_iterations = long)
    out[[kind]] <- list(q = q, m = m, diff = parameter_difference(q$coef, m$coef, 1),
                        from_q = from_q, diff_from_q = parameter_difference(q$coef, from_q$coef, 1),
                        at_q = at_q,
                        missing = qm, fail = qf,
                        identical = identical(qm$loglik, qf$loglik) && identical(qm$coef, qf$coef) &&
                          identical(qm$iterations, qf$iterations),
                        na = sum(is.na(x)))
    say("booklets %s: Quenmire %.6f (%d it), mirt %.6f (%d it), max par diff %.2e; no NA identical: %s",
        kind, q$loglik, q$iterations, m$loglik, m$iterations, out[[kind]]$diff,
        out[[kind]]$identical)
  }
  out
}

# --- Section 5: times --------------------------------------------------------
part5 <- function() {
  ids <- c("W1", "W2", "W3", "W4", "W5", "W6")
  write_workload_data(ids)
  out <- list()
  for (id in ids) {
    w <- workloads[[id]]
    x <- read_workload_data(id)$x
    colnames(x) <- sprintf("i%02d", seq_len(ncol(x)))
    g <- grid_of(w$dims)
    model <- if (w$model == "graded") "2PL" else w$model
    itemtype <- if (w$model == "graded") "graded" else w$model
    runs <- if (id == "W6") 1L else reps
    engines <- list(
      standard = function() fit_quenmire(x, model = model, dims = w$dims, tol = tolerance),
      classic = function() fit_quenmire(x, model = model, dims = w$dims, tol = tolerance,
                                        identification = "anchors"),
      mirt = function() fit_mirt(x, w$dims, itemtype, g, tolerance))
    res <- list()
    for (k in seq_len(runs)) for (e in names(engines)) {
      r <- engines[[e]]()
      r$coef <- NULL
      res[[e]] <- c(res[[e]], list(r))
      say("%s %-8s run %d: %.3f s, %d iterations, loglik %.4f", id, e, k, r$seconds,
          r$iterations, r$loglik)
      gc()
    }
    out[[id]] <- res
    if (id == "W1") {
      # Half of W1's responses missing at random, standard routine.
      set.seed(501)
      xm <- x
      xm[matrix(stats::runif(length(x)) < 0.5, nrow(x))] <- NA
      res <- list()
      for (k in seq_len(runs)) {
        r <- fit_quenmire(xm, tol = tolerance)
        r$coef <- NULL
        res[[k]] <- r
        say("W1 50%% NA standard run %d: %.3f s, %d iterations", k, r$seconds, r$iterations)
      }
      out[["W1 NA"]] <- list(standard = res, missing = mean(is.na(xm)))
    }
    rm(x)
    gc()
  }
  out
}

# --- Section 6: Ctrl-C during a W6-sized fit --------------------------------
part6 <- function() {
  dir <- tempfile("interrupt")
  dir.create(dir)
  pid_file <- file.path(dir, "pid")
  out_file <- file.path(dir, "out")
  err_file <- file.path(dir, "err")
  child <- file.path(dir, "child.R")
  writeLines(c(
    sprintf("suppressPackageStartupMessages(library(Quenmire, lib.loc = %s))",
            deparse(if (nzchar(quenmire_lib)) normalizePath(quenmire_lib) else .libPaths()[1])),
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
    sprintf("x <- readRDS(%s)$x", deparse(normalizePath(data_file("W6")))),
    "cat(sprintf('FIT %.6f\\n', as.numeric(Sys.time()))); flush(stdout())",
    sprintf("r <- tryCatch(irt_fit(x, tol = 1e-12, max_iterations = 100000, threads = %d, verbose = TRUE),", threads),
    "              error = function(e) conditionMessage(e))",
    "after <- as.numeric(Sys.time())",
    "cat(sprintf('AFTER %.6f %s\\n', after, if (is.character(r)) r else 'the fit ended'))",
    "flush(stdout())",
    "f <- irt_fit(lsat7)",
    "cat(sprintf('LSAT7 %.6f %d\\n', f$loglik, f$iterations))"), child)
  rscript <- file.path(R.home("bin"), "Rscript")
  stdbuf <- Sys.which("stdbuf")
  command <- if (nzchar(stdbuf)) stdbuf else rscript
  args <- c(if (nzchar(stdbuf)) c("-oL", rscript), "--vanilla", child)
  system2(command, args, stdout = out_file, stderr = err_file, wait = FALSE)
  lines <- function() if (file.exists(out_file)) readLines(out_file, warn = FALSE) else character(0)
  wait_for <- function(pattern, limit) {
    t0 <- Sys.time()
    repeat {
      hit <- grep(pattern, lines(), value = TRUE)
      if (length(hit)) return(hit[1])
      if (as.numeric(Sys.time() - t0, units = "secs") > limit) stop("the child did not print ", pattern)
      Sys.sleep(0.01)
    }
  }
  wait_for("^FIT ", 120)
  first <- wait_for("^Iteration 1:", 120)
  em_seen <- as.numeric(Sys.time())
  Sys.sleep(5)
  pid <- as.integer(readLines(pid_file))
  sent <- as.numeric(Sys.time())
  before <- length(lines())
  tools::pskill(pid, tools::SIGINT)
  # The arrival time of every line the child prints after the signal.
  arrivals <- numeric(0)
  repeat {
    now <- lines()
    if (length(now) > before + length(arrivals))
      arrivals <- c(arrivals, rep(as.numeric(Sys.time()), length(now) - before - length(arrivals)))
    if (any(grepl("^AFTER ", now))) break
    if (as.numeric(Sys.time()) - sent > 300) stop("the child did not stop within 300 s")
    Sys.sleep(0.005)
  }
  after_line <- grep("^AFTER ", now, value = TRUE)[1]
  seen <- as.numeric(Sys.time())
  late <- grepl("^Iteration ", now[before + seq_along(arrivals)])
  last_iteration <- if (any(late)) max(arrivals[late]) else NA_real_
  lsat_line <- wait_for("^LSAT7 ", 120)
  fit_line <- grep("^FIT ", lines(), value = TRUE)
  iterations_seen <- length(grep("^Iteration ", lines()))
  after <- as.numeric(strsplit(after_line, " ")[[1]][2])
  res <- list(fit_started = as.numeric(strsplit(fit_line, " ")[[1]][2]), em_seen = em_seen,
              sent = sent, child_after = after, parent_seen = seen,
              message = sub("^AFTER [0-9.]+ ", "", after_line),
              lsat7 = as.numeric(strsplit(lsat_line, " ")[[1]][2]),
              lsat7_iterations = as.integer(strsplit(lsat_line, " ")[[1]][3]),
              iterations_printed = iterations_seen, iterations_after_signal = sum(late),
              last_iteration_seen = last_iteration, stderr = readLines(err_file, warn = FALSE))
  say("Ctrl-C: child caught the interrupt %.3f s after SIGINT (parent saw it after %.3f s): %s; LSAT7 %.6f",
      after - sent, seen - sent, res$message, res$lsat7)
  res
}

# --- Section 7: the cost of an iteration with missing responses ---------------
# W1 complete, with half its responses NA at random, and with half NA in
# two blocks (rows 1 ... 5000 without items 21-40, the others without items
# 1-20), at 1 and at the benchmark's threads. Besides wall / iterations, the
# marginal time of an iteration: (wall of the fit - wall of a fit stopped
# after one iteration) / (iterations - 1), which leaves out the preparation
# of the data and the starting values.
part7 <- function() {
  x <- read_workload_data("W1")$x
  colnames(x) <- sprintf("i%02d", seq_len(ncol(x)))
  set.seed(501)
  random <- x
  random[matrix(stats::runif(length(x)) < 0.5, nrow(x))] <- NA
  blocks <- x
  blocks[1:5000, 21:40] <- NA
  blocks[5001:10000, 1:20] <- NA
  sets <- list(complete = x, "50% NA at random" = random, "50% NA in two blocks" = blocks)
  out <- list()
  for (team in unique(c(1L, threads))) for (name in names(sets)) {
    full <- one <- list()
    for (k in seq_len(reps)) {
      full[[k]] <- timed(irt_fit(sets[[name]], tol = tolerance, threads = team))
      one[[k]] <- timed(irt_fit(sets[[name]], tol = tolerance, threads = team, max_iterations = 1))
    }
    it <- full[[1]]$value$iterations
    t_full <- stats::median(vapply(full, `[[`, 0, "seconds"))
    t_one <- stats::median(vapply(one, `[[`, 0, "seconds"))
    out[[paste(team, name)]] <- list(threads = team, data = name, iterations = it, wall = t_full,
                                     one = t_one, patterns = full[[1]]$value$core$patterns,
                                     marginal = (t_full - t_one) / (it - 1))
    say("%d threads, %s: %.3f s, %d iterations, one iteration %.3f s, marginal %.1f ms", team, name,
        t_full, it, t_one, 1000 * (t_full - t_one) / (it - 1))
  }
  out
}

runners <- list(part1, part2, part3, part4, part5, part6, part7)
results <- list()
for (p in seq_along(runners)) {
  if (p %in% parts) {
    say("== part %d", p)
    results[[p]] <- runners[[p]]()
    saveRDS(results[[p]], cache_file(p))
  } else if (file.exists(cache_file(p))) {
    results[[p]] <- readRDS(cache_file(p))
  }
}

# --- Report -----------------------------------------------------------------
fmt <- function(v, digits = 3) formatC(v, digits = digits, format = "f")
sci <- function(v) formatC(v, digits = 1, format = "e")
secs <- function(v) formatC(v, digits = 3, format = "fg")
row <- function(...) paste0("| ", paste(..., sep = " | "), " |")
converged <- function(r) if (isTRUE(r$converged)) "yes" else "**no**"
median_of <- function(runs, field) stats::median(vapply(runs, function(r) as.numeric(r[[field]]), 0))
commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), error = function(e) "?")
dirty <- length(tryCatch(system2("git", c("status", "--porcelain", "R", "src"), stdout = TRUE),
                         error = function(e) character(0))) > 0

md <- c("# The standard models beside mirt",
        "",
        "Written by `bench/compare-standard.R`; run from the repository root:",
        "",
        "```",
        "QUENMIRE_LIB=/tmp/lib-bench Rscript bench/compare-standard.R",
        "```",
        "",
        "with the Quenmire build installed by",
        "`MAKEFLAGS=-j8 R CMD INSTALL --preclean --no-multiarch --library=/tmp/lib-bench .`.",
        "`QUENMIRE_STANDARD_PARTS=\"1 2\"` runs some parts only (the others are read",
        "from `bench/data/standard/`).",
        "",
        sprintf("Machine: %d cores (parallel::detectCores()); both packages with %d threads (Quenmire: `irt_fit(threads = %d)`; mirt: `mirtCluster(NULL, omp_threads = %d)`). %s; Quenmire %s (commit %s%s); mirt %s.",
                parallel::detectCores(), threads, threads, threads, R.version.string,
                as.character(utils::packageVersion("Quenmire")), commit,
                if (dirty) " with uncommitted changes" else "", as.character(utils::packageVersion("mirt"))),
        "",
        "Both packages fit the same models on the same grid: Quenmire's",
        "`quadrature_grid(d)` (61, 31 x 31 and 15 x 15 x 15 equally spaced nodes on",
        "[-6, 6], normal weights summing to 1); mirt gets these nodes as",
        "`technical = list(customTheta = nodes)` and the weights from",
        "`customPriorFun`. Quenmire's standard model: every item parameter free,",
        "trait N(0, I), item k = 1 ... d - 1 with zero slopes on dimensions k + 1 ... d;",
        "that is mirt's exploratory model (`mirt(x, d, itemtype)`), unrotated.",
        "Parameters compared: slopes and intercepts (mirt's `coef(m, simplify = TRUE)$items`;",
        "the same parameterisation, logistic(a theta + d_k) for P(X >= k)); in several",
        "dimensions each of mirt's slope columns takes the sign of Quenmire's first.",
        sprintf("Sections 1 and 2: Quenmire `tol = %g`, mirt `TOL = %g`, iteration limits %d (both); section 4: Quenmire `tol = %g`, mirt `TOL = %g` (limits there).",
                tight, tight_mirt, long, tight, tight),
        "")

r1 <- results[[1]]
if (!is.null(r1)) {
  lr <- 2 * (r1[["2PL"]]$q$loglik - r1[["1PL"]]$q$loglik)
  lr_m <- 2 * (r1[["2PL"]]$m$loglik - r1[["1PL"]]$m$loglik)
  md <- c(md, "## 1. Science (392 x 4, four categories), graded, d = 1", "",
          "mirt's 1PL: a parameter table with every slope fixed at 1 (trait N(0, 1)).", "",
          row("model", "Quenmire loglik", "mirt loglik", "difference", "max abs parameter difference",
              "iterations Q / mirt", "converged Q / mirt"),
          row("---", "---", "---", "---", "---", "---", "---"))
  for (model in c("2PL", "1PL")) {
    r <- r1[[model]]
    md <- c(md, row(paste("graded", model), fmt(r$q$loglik, 6), fmt(r$m$loglik, 6),
                    sci(r$q$loglik - r$m$loglik), sci(r$diff),
                    paste(r$q$iterations, "/", r$m$iterations),
                    paste(converged(r$q), "/", converged(r$m))))
  }
  md <- c(md, "", sprintf("Likelihood-ratio statistic 2 (LL 2PL - LL 1PL): Quenmire %s, mirt %s (df %d).",
                          fmt(lr, 4), fmt(lr_m, 4), r1[["2PL"]]$q$df - r1[["1PL"]]$q$df), "")
}

r2 <- results[[2]]
if (!is.null(r2)) {
  md <- c(md, "## 2. LSAT7 (1000 x 5), 2PL", "",
          row("model", "grid", "Quenmire loglik", "mirt loglik", "difference", "max abs parameter difference",
              "iterations Q / mirt", "converged Q / mirt"),
          row("---", "---", "---", "---", "---", "---", "---", "---"),
          row("d = 2 exploratory", "31 x 31", fmt(r2$q2$loglik, 6), fmt(r2$m2$loglik, 6),
              sci(r2$q2$loglik - r2$m2$loglik), sci(r2$diff2), paste(r2$q2$iterations, "/", r2$m2$iterations),
              paste(converged(r2$q2), "/", converged(r2$m2))),
          row("d = 1", "61", fmt(r2$q1$loglik, 6), fmt(r2$m1$loglik, 6),
              sci(r2$q1$loglik - r2$m1$loglik), sci(r2$diff1), paste(r2$q1$iterations, "/", r2$m1$iterations),
              paste(converged(r2$q1), "/", converged(r2$m1))),
          "", sprintf("The two-dimensional fit is higher than the one-dimensional by %s (Quenmire).",
                      fmt(r2$q2$loglik - r2$q1$loglik, 4)), "")
}

r3 <- results[[3]]
if (!is.null(r3)) {
  tol_used <- if (!is.null(r3$tol)) r3$tol else tol3
  r3$tol <- NULL
  md <- c(md, "## 3. W4 and W5, exploratory 2PL", "",
          sprintf("One fit each, tolerance %g in both (Quenmire `tol`, mirt `TOL`), wall seconds at %d threads.",
                  tol_used, threads), "",
          row("workload", "Quenmire loglik", "mirt loglik", "difference", "max abs parameter difference",
              "iterations Q / mirt", "seconds Q / mirt", "converged Q / mirt"),
          row("---", "---", "---", "---", "---", "---", "---", "---"))
  for (id in names(r3)) {
    r <- r3[[id]]
    md <- c(md, row(sprintf("%s (d = %d, N = %s, 30 items)", id, workloads[[id]]$dims,
                            format(workloads[[id]]$n, big.mark = ",")),
                    fmt(r$q$loglik, 4), fmt(r$m$loglik, 4), fmt(r$q$loglik - r$m$loglik, 4), sci(r$diff),
                    paste(r$q$iterations, "/", r$m$iterations),
                    paste(secs(r$q$seconds), "/", secs(r$m$seconds)),
                    paste(converged(r$q), "/", converged(r$m))))
  }
  if (!is.null(r3[[1]]$from_q)) {
    md <- c(md, "", "mirt started from Quenmire's estimates (all free, same tolerance), and mirt's log-likelihood at Quenmire's estimates (all held, `TOL = NaN`):", "",
            row("workload", "mirt from Quenmire's estimates: loglik", "iterations", "max abs parameter difference to Quenmire",
                "mirt's loglik at Quenmire's estimates", "difference to Quenmire's loglik"),
            row("---", "---", "---", "---", "---", "---"))
    for (id in names(r3)) {
      r <- r3[[id]]
      md <- c(md, row(id, fmt(r$from_q$loglik, 4), r$from_q$iterations, sci(r$diff_from_q),
                      fmt(r$at_q$loglik, 4), sci(r$q$loglik - r$at_q$loglik)))
    }
  }
  md <- c(md, "")
}

r4 <- results[[4]]
if (!is.null(r4)) {
  md <- c(md, "## 4. Two booklets sharing 10 items", "",
          "40 items, N = 10,000: rows 1-5,000 answer items 1-25, rows 5,001-10,000 items 16-40",
          "(items 16-25 in both); the rest NA (30% of the matrix). Simulated from a 2PL and",
          "from a graded 2PL with 4 categories (slopes U(0.7, 2), intercepts N(0, 1), trait",
          "N(0, 1), seeds 401 and 402). Both packages leave the NA out of the likelihood.", "",
          row("model", "Quenmire loglik", "mirt loglik", "difference", "max abs parameter difference",
              "iterations Q / mirt", "converged Q / mirt"),
          row("---", "---", "---", "---", "---", "---", "---"))
  for (kind in names(r4)) {
    r <- r4[[kind]]
    md <- c(md, row(kind, fmt(r$q$loglik, 6), fmt(r$m$loglik, 6), sci(r$q$loglik - r$m$loglik),
                    sci(r$diff), paste(r$q$iterations, "/", r$m$iterations),
                    paste(converged(r$q), "/", converged(r$m))))
  }
  md <- c(md, "", sprintf("mirt here with `TOL = %g` and at most %d cycles. The same data, mirt started from Quenmire's estimates (parameter table with Quenmire's values, all free), and mirt's log-likelihood at Quenmire's estimates (all held, `TOL = NaN`):",
                          tight, booklet_cycles), "",
          row("model", "mirt from Quenmire's estimates: loglik", "iterations", "max abs parameter difference to Quenmire",
              "mirt's loglik at Quenmire's estimates", "difference to Quenmire's loglik"),
          row("---", "---", "---", "---", "---", "---"))
  for (kind in names(r4)) {
    r <- r4[[kind]]
    md <- c(md, row(kind, fmt(r$from_q$loglik, 6), r$from_q$iterations, sci(r$diff_from_q),
                    fmt(r$at_q$loglik, 6), sci(r$q$loglik - r$at_q$loglik)))
  }
  md <- c(md, "", "The same designs with every item answered (simulated again, seeds 411 and 412),",
          "fitted by Quenmire with `na_action = \"missing\"` and with `na_action = \"fail\"`:", "",
          row("model", "loglik, missing", "loglik, fail", "iterations", "loglik, parameters and iterations identical"),
          row("---", "---", "---", "---", "---"))
  for (kind in names(r4)) {
    r <- r4[[kind]]
    md <- c(md, row(kind, fmt(r$missing$loglik, 6), fmt(r$fail$loglik, 6),
                    paste(r$missing$iterations, "/", r$fail$iterations),
                    if (r$identical) "yes" else "**no**"))
  }
  md <- c(md, "")
}

r5 <- results[[5]]
if (!is.null(r5)) {
  labels <- c(W1 = "W1 2PL, d = 1, 10,000 x 40", W2 = "W2 3PL, d = 1, 20,000 x 40",
              W3 = "W3 graded (5 categories), d = 1, 10,000 x 20", W4 = "W4 2PL, d = 2, 5,000 x 30",
              W5 = "W5 2PL, d = 3, 3,000 x 30", W6 = "W6 2PL, d = 1, 1,000,000 x 30")
  md <- c(md, "## 5. Times", "",
          sprintf("Tolerance %g in both packages (bench/workloads.R), Quenmire's default iteration limit (500), mirt `NCYCLES = 500`. Wall seconds of the fitting call (Quenmire's include its preparation of the data), median of %d runs (W6: 1), the three routines run in turn; time per iteration = wall time / iterations. \"standard\" is `irt_fit()`'s default, \"classic\" `identification = \"anchors\"`: for d = 1 dichotomous the same model as the standard one; for the graded W3 it holds one item at its starting values, for W4 and W5 it holds anchor items fixed (fewer free parameters), so its log-likelihoods there are lower and not comparable.",
                  tolerance, reps), "",
          row("workload", "routine", "median wall s", "iterations", "ms per iteration", "loglik", "converged"),
          row("---", "---", "---", "---", "---", "---", "---"))
  for (id in names(r5)) {
    if (id == "W1 NA") next
    for (e in names(r5[[id]])) {
      runs <- r5[[id]][[e]]
      t <- median_of(runs, "seconds")
      it <- runs[[1]]$iterations
      md <- c(md, row(if (e == "standard") labels[[id]] else "", e,
                      paste0(secs(t), " (", length(runs), ")"), it, fmt(1000 * t / it, 1),
                      fmt(runs[[1]]$loglik, 3), converged(runs[[1]])))
    }
  }
  na <- r5[["W1 NA"]]
  if (!is.null(na)) {
    full <- r5[["W1"]]$standard
    t_na <- median_of(na$standard, "seconds")
    t_full <- median_of(full, "seconds")
    per_na <- stats::median(vapply(na$standard, function(r) r$seconds / r$iterations, 0))
    per_full <- stats::median(vapply(full, function(r) r$seconds / r$iterations, 0))
    md <- c(md, row(sprintf("W1 with %.0f%% of responses NA (at random, seed 501)", 100 * na$missing),
                    "standard", paste0(secs(t_na), " (", length(na$standard), ")"),
                    na$standard[[1]]$iterations, fmt(1000 * t_na / na$standard[[1]]$iterations, 1),
                    fmt(na$standard[[1]]$loglik, 3), converged(na$standard[[1]])),
            "", sprintf("W1 with half the responses missing: %s ms per iteration against %s ms for the complete W1 (ratio %s; medians of the per-run times per iteration).",
                        fmt(1000 * per_na, 1), fmt(1000 * per_full, 1), fmt(per_na / per_full, 2)))
  }
  md <- c(md, "")
}

r6 <- results[[6]]
if (!is.null(r6)) {
  md <- c(md, "## 6. Ctrl-C during a W6-sized fit", "",
          sprintf("A child `Rscript` reads bench/data/W6.rds (1,000,000 x 30) and runs `tryCatch(irt_fit(x, tol = 1e-12, max_iterations = 100000, threads = %d, verbose = TRUE), error = function(e) conditionMessage(e))`; the parent waits for the first \"Iteration 1:\" line, 5 more seconds, then sends `tools::pskill(pid, tools::SIGINT)` to the pid the child wrote. The child prints a time stamp right after the `tryCatch()` and then fits `irt_fit(lsat7)`.", threads), "",
          row("measure", "value"), row("---", "---"),
          row("seconds from the start of irt_fit() to the first iteration line", fmt(r6$em_seen - r6$fit_started, 2)),
          row("iteration lines printed in all", r6$iterations_printed),
          row("iteration lines printed after SIGINT", r6$iterations_after_signal),
          row("seconds from SIGINT to the last iteration line (seen by the parent)",
              fmt(r6$last_iteration_seen - r6$sent, 3)),
          row("seconds from SIGINT to the line after the interrupted fit (child's clock)", fmt(r6$child_after - r6$sent, 3)),
          row("the same, seen by the parent (polling every 0.01 s)", fmt(r6$parent_seen - r6$sent, 3)),
          row("error message caught", paste0("\"", r6$message, "\"")),
          row("irt_fit(lsat7) afterwards in the same child: loglik (iterations)",
              sprintf("%s (%d)", fmt(r6$lsat7, 6), r6$lsat7_iterations)),
          "")
}

r7 <- results[[7]]
if (!is.null(r7)) {
  md <- c(md, "## 7. The cost of an iteration with missing responses (W1, standard routine)", "",
          sprintf("W1 (10,000 x 40, 2PL) complete, with half of its responses NA at random (seed 501), and with half NA in two blocks (rows 1-5,000 without items 21-40, rows 5,001-10,000 without items 1-20). Median of %d runs. \"marginal\" = (wall of the fit - wall of `max_iterations = 1`) / (iterations - 1), which leaves out the preparation.", reps), "",
          row("threads", "data", "distinct patterns", "iterations", "wall s", "wall s, 1 iteration",
              "ms per iteration (wall / iterations)", "marginal ms per iteration", "marginal, relative to complete"),
          row("---", "---", "---", "---", "---", "---", "---", "---", "---"))
  for (key in names(r7)) {
    r <- r7[[key]]
    base <- r7[[paste(r$threads, "complete")]]
    md <- c(md, row(r$threads, r$data, r$patterns, r$iterations, secs(r$wall), secs(r$one),
                    fmt(1000 * r$wall / r$iterations, 1), fmt(1000 * r$marginal, 1),
                    fmt(r$marginal / base$marginal, 2)))
  }
  md <- c(md, "")
}

writeLines(md, file.path("bench", "standard.md"))
say("wrote bench/standard.md")
