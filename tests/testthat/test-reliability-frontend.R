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

# A team size as the child gets it: at most 2 under R CMD check, whose
# core limit the child inherits.
under_check <- function(n) if (Quenmire:::under_check_core_limit()) min(n, 2L) else n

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

test_that("the default team follows OMP_NUM_THREADS, the thread limit and R CMD check", {
  cases <- list(
    list(env = "OMP_NUM_THREADS=3", expected = under_check(3L)),
    list(env = c("OMP_NUM_THREADS=8", "_R_CHECK_LIMIT_CORES_=TRUE"), expected = 2L),
    list(env = c("OMP_NUM_THREADS=8", "_R_CHECK_LIMIT_CORES_=false"),
         expected = min(8L, Quenmire:::thread_state()$processors)),
    list(env = c("OMP_NUM_THREADS=8", "OMP_THREAD_LIMIT=1"), expected = 1L))
  for (case in cases) {
    out <- run_limited("cat('RESULT', quenmire_threads(), '\\n')", env = case$env, limit = 60)
    expect_equal(result_line(out), as.character(case$expected), info = paste(case$env, collapse = " "))
  }
})

test_that("threads = sets the team of one call and puts the session's size back", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc to count threads")
  out <- run_limited(c(
    "count <- function() as.integer(sub('\\\\D+', '', grep('^Threads:', readLines('/proc/self/status'), value = TRUE)))",
    "x <- simulate_2pl(4000, seq(0.6, 2, length.out = 30), seq(-1.5, 1.5, length.out = 30))",
    "before <- count()",
    "two <- irt_fit(x, threads = 2)",
    "after <- count()",
    "one <- irt_fit(x, threads = 1)",
    "s <- irt_scores(two, threads = 2)",
    # A million threads would exhaust the process: the team stays within the processors.
    "many <- irt_fit(x, threads = 1e6)",
    "cat('RESULT', after - before, Quenmire:::thread_state()$current,",
    "    isTRUE(all.equal(coef(one), coef(two), tolerance = 1e-12)),",
    "    isTRUE(all.equal(coef(one), coef(many), tolerance = 1e-12)), '\\n')"),
    env = "OMP_NUM_THREADS=6", limit = 60)
  # A team of 2 adds one helper to the core's task team (no OpenMP team is
  # started); the runtime's own setting (6) is restored.
  expect_equal(result_line(out), "1 6 TRUE TRUE", info = paste(out, collapse = "\n"))
})

test_that("quenmire_threads() sets, reports and resets the session's setting", {
  old <- options(quenmire.threads = NULL)
  on.exit(options(old))
  default <- quenmire_threads()
  expect_true(default >= 1L)
  expect_equal(quenmire_threads(1), default)
  expect_equal(getOption("quenmire.threads"), 1L)
  expect_equal(quenmire_threads(), 1L)
  quenmire_threads(NULL)
  expect_null(getOption("quenmire.threads"))
  expect_equal(quenmire_threads(), default)
  bad <- list(
    list(quote(quenmire_threads(0)), "threads must be a whole number of at least 1"),
    list(quote(irt_fit(Quenmire::lsat7, threads = 1.5)), "threads must be a whole number of at least 1"),
    list(quote(irt_scores(irt_fit(Quenmire::lsat7), threads = "2")), "threads must be a whole number"))
  for (case in bad) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  options(quenmire.threads = -2)
  expect_error(irt_fit(Quenmire::lsat7), "options(quenmire.threads) must be a whole number", fixed = TRUE)
})

lsat7_table <- function() read.csv(system.file("extdata", "lsat7.csv", package = "Quenmire"))

# Coefficients of a fit, or the value itself.
coef_or_value <- function(x) if (inherits(x, "quenmire_fit")) coef(x) else x

test_that("frequency weights of a pattern table count examinees as the expanded data does", {
  table <- lsat7_table()
  expanded <- irt_fit(Quenmire::lsat7)
  counted <- irt_fit(table[, 1:5], weights = table$freq)
  expect_equal(nobs(counted), 1000)
  expect_equal(nobs(counted), nobs(expanded))
  expect_equal(counted$loglik, expanded$loglik, tolerance = 1e-6)
  expect_equal(BIC(counted), BIC(expanded), tolerance = 1e-6)
  expect_equal(AIC(counted), AIC(expanded), tolerance = 1e-6)
  expect_equal(unname(coef(counted)), unname(coef(expanded)), tolerance = 1e-3)
  expect_equal(counted$weights_kind, "frequency")
})

test_that("estimates do not depend on the scale of the weights", {
  table <- lsat7_table()
  w <- table$freq
  x <- table[, 1:5]
  reference <- irt_fit(x, weights = w)
  scales <- list(sum = 1 / sum(w), micro = 1e-6, pico = 1e-12, subnormal = 1e-310 / max(w),
                 huge = 1e306 / max(w), half = 0.5)
  for (name in names(scales)) {
    fit <- irt_fit(x, weights = w * scales[[name]])
    expect_identical(coef(fit), coef(reference), info = name)
    expect_equal(fit$iterations, reference$iterations, info = name)
    # Not whole numbers: sampling weights, N = rows.
    expect_equal(nobs(fit), 32, info = name)
    expect_equal(fit$loglik, reference$loglik * 32 / 1000, tolerance = 1e-8, info = name)
  }
  # Sampling weights sum to the rows: weights that already do change nothing.
  s <- runif(nrow(Quenmire::lsat7), 0.5, 1.5)
  fit <- irt_fit(Quenmire::lsat7, weights = s)
  expect_identical(coef(irt_fit(Quenmire::lsat7, weights = s * 3.7)), coef(fit))
  expect_equal(BIC(fit), -2 * fit$loglik + fit$df * log(1000))
})

test_that("grids are normalised, refused or warned about when they cannot represent the trait", {
  reference <- irt_fit(Quenmire::lsat7)
  scaled <- quadrature_grid(1)
  scaled$weights <- scaled$weights * 5
  expect_message(fit <- irt_fit(Quenmire::lsat7, grid = scaled), "grid\\$weights sum to 5, not 1")
  expect_equal(fit$loglik, reference$loglik)
  expect_error(irt_fit(Quenmire::lsat7, grid = list(nodes = matrix(0), weights = 1)),
               "grid has a single node")
  warned <- list(
    list(grid = quadrature_grid(1, points = 3), message = "3 distinct node value\\(s\\); fewer than 5"),
    list(grid = quadrature_grid(1, points = 21, range = c(-2, 2)), message = "span \\[-2, 2\\], inside -3 ... 3"),
    list(grid = quadrature_grid(1, points = 61, range = c(-100, 100)), message = "span \\[-100, 100\\], beyond -8 ... 8"),
    list(grid = quadrature_grid(2, points = c(21, 4)), message = "4 distinct node value\\(s\\) in dimension 2"))
  # Without SEs: on the widest grid the fit's information is not positive
  # definite, which warns too.
  for (case in warned)
    expect_warning(irt_fit(Quenmire::lsat7, dims = ncol(case$grid$nodes), grid = case$grid, se = FALSE),
                   case$message)
  expect_silent(irt_fit(Quenmire::lsat7, grid = quadrature_grid(1, points = 21, range = c(-4, 4))))
})

test_that("a model with no free parameter is refused", {
  cases <- list(
    list(dims = 5, anchors = NULL),
    list(dims = 6, anchors = NULL),
    list(dims = 5, anchors = 1:5))
  for (case in cases)
    expect_error(irt_fit(Quenmire::lsat7, dims = case$dims, anchors = case$anchors,
                         grid = quadrature_grid(case$dims, points = 5), identification = "anchors"),
                 "every item is an anchor held at its starting values", info = case$dims)
  # The standard model needs fewer dimensions than items, and something free.
  for (d in 5:6)
    expect_error(irt_fit(Quenmire::lsat7, dims = d, grid = quadrature_grid(d, points = 5)),
                 "needs more items than dimensions", info = d)
  expect_error(irt_fit(Quenmire::lsat7, fixed = matrix(1, 5, 2)), "every parameter of the model is fixed")
  expect_error(irt_fit(Quenmire::lsat7[, 1:2], dims = 2, grid = quadrature_grid(2, points = 9)),
               "needs more items than dimensions")
  expect_error(irt_fit(Quenmire::lsat7[, 1:2], dims = 2, grid = quadrature_grid(2, points = 9),
                       identification = "anchors"),
               "no parameter to estimate")
})

test_that("item names that cannot match columns are refused where names are matched", {
  x <- as.matrix(Quenmire::lsat7)
  fit <- irt_fit(x)
  dup <- x
  colnames(dup) <- c("a", "a", "b", "c", "d")
  fit_dup <- irt_fit(dup)
  empty <- x
  colnames(empty)[2] <- ""
  missing_name <- x
  colnames(missing_name)[2] <- NA
  cases <- list(
    list(quote(irt_scores(fit_dup, data = dup)), "the column names of data repeat 'a' (columns 1, 2)"),
    list(quote(irt_scores(fit, data = empty)), "the column names of data include an empty name (column 2)"),
    list(quote(irt_scores(fit, data = missing_name)), "the column names of data include NA (column 2)"),
    list(quote(irt_fit(dup, dims = 2, anchors = c("a", "b"), grid = quadrature_grid(2, points = 9))),
         "the item names of data repeat 'a' (columns 1, 2), so columns cannot be matched by name; give anchors by number"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  # A fit names unnamed columns by their position.
  partly <- x
  colnames(partly) <- c("", "b", NA, "d", "e")
  expect_identical(rownames(coef(irt_fit(partly))), c("item1", "b", "item3", "d", "e"))
  # Matched by position once the names are gone.
  expect_equal(irt_scores(fit_dup, data = unname(dup)), irt_scores(fit_dup))
  # Matched by name: reordered columns give the same scores.
  expect_equal(irt_scores(fit, data = x[, 5:1]), irt_scores(fit))
})

test_that("messages name what the user passed and say what to do", {
  x <- as.matrix(Quenmire::lsat7)
  fit <- irt_fit(x)
  table <- lsat7_table()
  near <- x * 1
  near[1, 1] <- 1 + 4e-15
  dated <- as.data.frame(x)
  dated$item1 <- as.Date("2020-01-01") + dated$item1
  hole <- x * 1
  hole[, 3] <- NA
  gaps <- x
  gaps[2, 2] <- NA
  cases <- list(
    list(quote(irt_scores(fit, data = c(1, 0, 1, 1, 0))),
         "data must be a matrix or a data frame with one row per examinee and one column per item, not a double vector of length 5 (matrix(data, nrow = 1) holds the responses of one examinee to the 5 items)"),
    list(quote(irt_fit(c(1, 0, 1))), "data must be a matrix or a data frame with one row per examinee and one column per item, not a double vector of length 3"),
    list(quote(irt_fit(table[, 1:5], weights = as.character(table$freq))),
         "weights must be a plain numeric vector (one value per row of data), not a character vector of length 32"),
    list(quote(irt_fit(table[, 1:5], weights = table[, 6, drop = FALSE])),
         "weights must be a plain numeric vector (one value per row of data), not an object of class data.frame"),
    list(quote(irt_fit(table[, 1:5], weights = c(1e-310, rep(1e300, 31)))),
         "weights range from 1e-310 to 1e+300, too far apart"),
    list(quote(irt_fit(near)), "item 'item1' has 1.000000000000004 in row 1 (round() codes"),
    list(quote(irt_fit(dated)), "data column 'item1' holds dates or times (class Date)"),
    list(quote(irt_fit(x, dims = 6, method = "grid")),
         "for dims = 6 give one, for example grid = quadrature_grid(6, points = 5)"),
    list(quote(irt_fit(hole, na_action = "omit")), "item 'item3' of data has no responses (every value is missing); drop that column"),
    list(quote(irt_scores(irt_fit(x, na_action = "fail"), data = gaps)),
         "remove those rows or fit the model with irt_fit(na_action = \"omit\") to get missing scores"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  # Weights at the ends of the double range are scaled, not refused.
  for (w in c(1e-310, 1e306))
    expect_identical(coef(irt_fit(table[, 1:5], weights = rep(w, 32))),
                     coef(irt_fit(table[, 1:5], weights = rep(0.5, 32))))
})

test_that("an estimation that needs more memory than the machine has is refused before it starts", {
  x <- simulate_2pl(2000, rep(1, 30), rep(0, 30))
  distinct <- nrow(unique(x))
  expect_equal(Quenmire:::distinct_patterns(x), distinct)
  # Item tables of 50,000 nodes, two full tiles of posteriors and the
  # patterns.
  need <- 8 * (6 * 30 * 50000 + 2 * 2^21) + distinct * (64 + 6 * 30)
  expect_error(Quenmire:::check_memory(x, 50000, rep(2L, 30), TRUE, "irt_fit()", available = 1e8),
               sprintf("irt_fit() would need about %s of memory for a grid of 50,000 nodes and %s distinct response patterns",
                       Quenmire:::format_bytes(need), format(distinct, big.mark = ",")), fixed = TRUE)
  expect_null(Quenmire:::check_memory(x, 61, rep(2L, 30), TRUE, "irt_fit()", available = 1e8))
  expect_null(Quenmire:::check_memory(x, 50000, rep(2L, 30), TRUE, "irt_fit()", available = need))
  # The fits ask the system: with 100 MB available, a million distinct
  # patterns on a 50,000-node grid (about 270 MB) are refused by every
  # routine before the core starts.
  ns <- asNamespace("Quenmire")
  real <- get("available_bytes", ns)
  assignInNamespace("available_bytes", function() 1e8, "Quenmire")
  on.exit(assignInNamespace("available_bytes", real, "Quenmire"), add = TRUE)
  big <- matrix(0L, 1e6, 20)
  big[, 1:20] <- (rep(0:999999, 20) %/% rep(2^(0:19), each = 1e6)) %% 2L
  grid <- list(nodes = matrix(seq(-6, 6, length.out = 50000)), weights = rep(1 / 50000, 50000))
  expect_error(irt_fit(big, grid = grid), "distinct response patterns .* are available", )
  expect_error(irt_fit(big, grid = grid, identification = "anchors"),
               "distinct response patterns .* are available", )
  graded <- big + 1L
  graded[, 1] <- graded[, 1] + big[, 2]
  expect_error(irt_fit(graded, type = "graded", grid = grid), "1,000,000 distinct response patterns")
})

test_that("estimates the data do not identify, absurd starts and the iteration limit give warnings", {
  two <- rbind(c(1, 0, 1), c(0, 1, 0))
  expect_warning(expect_warning(irt_fit(two, se = FALSE), "estimates 6 parameters from 2 examinees"),
                 "item\\(s\\) 'item1', 'item2', 'item3' have slopes beyond 20")
  start <- coef(irt_fit(Quenmire::lsat7))
  start[, 1] <- 1e10
  expect_warning(expect_warning(irt_fit(Quenmire::lsat7, start = start, se = FALSE),
                                "start has slopes as large as 1e\\+10"),
                 "slopes beyond 20")
  expect_warning(fit <- irt_fit(Quenmire::lsat7, "3PL", tol = 1e-12, identification = "anchors"),
                 "the EM stopped at its limit of 500 iterations")
  expect_false(fit$converged)
  expect_warning(fit <- irt_fit(Quenmire::lsat7, "3PL", max_iterations = 3, se = FALSE),
                 "the EM stopped \\(iteration limit\\) after 3 iterations")
  expect_false(fit$converged)
  expect_silent(fit <- irt_fit(Quenmire::lsat7, "2PL"))
  expect_true(fit$converged)
})

test_that("model, type and method names are matched in any case, with a full list otherwise", {
  reference <- irt_fit(Quenmire::lsat7)
  graded <- simulate_graded(500, c(1, 1.5, 0.8, 1.2), matrix(c(1, 0.5, 0, -0.5, -1, -1.5, -0.5, -1), 4))
  same <- list(
    list(irt_fit(Quenmire::lsat7, model = "2pl"), reference),
    list(irt_fit(Quenmire::lsat7, model = " 2Pl "), reference),
    list(irt_fit(graded, type = "GRADED"), irt_fit(graded)),
    list(irt_fit(graded, type = "grm"), irt_fit(graded)),
    list(irt_scores(reference, method = "eap"), irt_scores(reference)),
    list(irt_scores(reference, method = "map"), irt_scores(reference, method = "MAP")))
  for (case in same) expect_equal(coef_or_value(case[[1]]), coef_or_value(case[[2]]))
  expect_equal(coef(irt_fit(graded, model = "GRM")), coef(irt_fit(graded, model = "graded")))
  for (model in c("5PL", "partial"))
    expect_error(irt_fit(Quenmire::lsat7, model = model),
                 sprintf("model has unknown name(s) \"%s\"; item models are \"1PL\", \"2PL\", \"3PL\", \"4PL\", \"graded\", \"sequential\", \"gpcm\", \"pcm\", \"rsm\", \"nominal\" (in any case; \"grm\" for \"graded\")", model),
                 fixed = TRUE)
  expect_error(irt_scores(reference, method = "mean"), "method must be one of \"EAP\", \"MAP\", \"ML\", \"WLE\", \"PV\" (in any case)", fixed = TRUE)
  expect_error(irt_fit(Quenmire::lsat7, type = "nominal"),
               "type must be one of \"auto\", \"dichotomous\", \"graded\", \"grm\" (in any case)", fixed = TRUE)
})

test_that("data coded 1 and 2 are dichotomous unless graded items are asked for", {
  reference <- irt_fit(Quenmire::lsat7)
  shifted <- Quenmire::lsat7 + 1
  expect_message(fit <- irt_fit(shifted), "data are coded 1 and 2 only: fitted as dichotomous items")
  expect_equal(fit$type, "dichotomous")
  expect_equal(fit$loglik, reference$loglik)
  expect_equal(coef(fit), coef(reference))
  # New data in the same codes score as the 0/1 data do; patterns come back in them.
  expect_equal(irt_scores(fit, data = shifted[1:20, ]), irt_scores(reference, data = Quenmire::lsat7[1:20, ]))
  patterns <- irt_scores(fit, per = "pattern")
  expect_equal(sort(unique(unlist(patterns[, 1:5]))), c(1, 2))
  expect_error(irt_scores(fit, data = Quenmire::lsat7[1:3, ]), "dichotomous (coded 1 and 2)", fixed = TRUE)
  expect_message(graded <- irt_fit(shifted, type = "graded"), NA)
  expect_equal(graded$type, "graded")
})

test_that("irt_scores() keeps the row names of the data", {
  fit <- irt_fit(Quenmire::lsat7)
  named <- as.matrix(Quenmire::lsat7)[1:3, ]
  rownames(named) <- c("ann", "bob", "cy")
  cases <- list(list(named, c("ann", "bob", "cy")), list(as.data.frame(named), c("ann", "bob", "cy")),
                list(unname(named), c("1", "2", "3")),
                list(Quenmire::lsat7[4:6, ], c("4", "5", "6")),
                list(`rownames<-`(named, c("ann", "ann", "cy")), c("ann", "ann.1", "cy")))
  for (case in cases) expect_identical(rownames(irt_scores(fit, data = case[[1]])), case[[2]])
  # The matrix form keeps the names as given.
  expect_null(rownames(irt_scores(fit, data = unname(named), format = "matrix")))
  # The row names of the calibration data, rows left out included.
  frame <- as.data.frame(Quenmire::lsat7)
  rownames(frame) <- paste0("p", seq_len(nrow(frame)))
  frame[2, 3] <- NA
  scores <- irt_scores(irt_fit(frame, na_action = "omit"))
  expect_identical(rownames(scores), rownames(frame))
  expect_true(is.na(scores["p2", 1]))
})

test_that("the front-end campaign finds no crash, hang or message naming an internal variable", {
  skip_on_os("windows")
  source(test_path("..", "fuzz", "fuzz.R"), local = TRUE)
  source(test_path("..", "fuzz", "frontend.R"), local = TRUE)
  n <- 600L
  campaign <- run_campaign(frontend_calls(n, seed = 19), lib = dirname(find.package("Quenmire")),
                           workers = 2L, batch_size = 100L, call_limit = 60, verbose = FALSE)
  report <- frontend_report(campaign, show = FALSE)
  expect_equal(report$calls, n)
  expect_equal(report$crashes, 0L, info = paste(campaign$results$message[campaign$results$outcome == "crash"], collapse = "\n"))
  expect_equal(report$hangs, 0L)
  expect_equal(nrow(report$naming_internal), 0L, info = paste(report$naming_internal$message, collapse = "\n"))
  # irt_fit(), irt_scores() and quadrature_grid() refuse every malformed
  # argument themselves (the methods of other files are counted, not held).
  own <- report$unguarded[report$unguarded$entry %in% c("irt_fit", "irt_scores", "quadrature_grid", "quenmire_threads"), ]
  expect_equal(nrow(own), 0L, info = paste(own$entry, own$message, collapse = "\n"))
  expect_true(sum(campaign$results$outcome == "ok") >= n / 10)
})
