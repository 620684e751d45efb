# Results of every entry point with 1, 2, 4 and 8 threads, each run in a
# process of its own, are identical to the bit: the log-likelihood's
# pattern terms are added in pattern order, whatever thread computed them.

# Heavy: child processes with up to eight threads. Run by
# tools/run-tests.R (which sets NOT_CRAN), skipped under R CMD check on CRAN
# and on Windows.
skip_on_cran()
skip_on_os("windows")

threads_workload <- function(file) c(
  "x <- simulate_2pl(2000, seq(0.6, 2, length.out = 10), seq(-1.5, 1.5, length.out = 10), c = 0.1, seed = 3)",
  "set.seed(4)",
  "p <- matrix(sample(0:3, 2000 * 6, TRUE), 2000)",
  "storage.mode(p) <- 'integer'",
  "g <- grid_1d(21)",
  "out <- list(fit2 = itemfit(x, grid = g), fit3 = itemfit(x, model = 3L, grid = g),",
  "            fit2d = itemfit(x, dims = 2L, grid = grid_2d(7)),",
  "            graded = itemfit(p, grid = g, dichotomous = FALSE))",
  "z <- out$fit3$zetas",
  "out$bayes <- .Call('Quenmire_itemfitcpp_bayesian', x, 1L, 3L, 1e-4, g$nodes, g$weights,",
  "                   integer(0), TRUE, integer(0), z, TRUE, FALSE)",
  "out$eap <- .Call('Quenmire_personfitcpp', x, 1L, 3L, z, g$nodes, g$weights, 'EAP', FALSE,",
  "                 TRUE, matrix(0, 0, 0))",
  "out$map <- .Call('Quenmire_personfitcpp', x, 1L, 3L, z, g$nodes, g$weights, 'MAP', TRUE,",
  "                 TRUE, out$eap$latent_traits)",
  "xm <- x; xm[seq(1, length(xm), by = 7)] <- NA",
  "out$standard <- irt_fit(xm, '3PL', grid = g)$core",
  "out$standard_graded <- irt_fit(p, grid = g)$core",
  # Enough work for a team of four in the standard routine's E-step.
  "xt <- simulate_2pl(4000, seq(0.5, 2, length.out = 30), seq(-2, 2, length.out = 30), seed = 5)",
  "team_fit <- irt_fit(xt, grid = grid_1d(61))",
  "out$standard_team <- team_fit$core",
  # The statistics that follow the fit: M2's covariance and factor, the
  # S-X2 tables and the mean squares, and the information, on the team.
  "out$after_fit <- list(m2 = model_fit(team_fit), items = item_fit(team_fit), se = vcov(team_fit))",
  # The same in the classic routine and in long format (the E-steps of
  # running sums and of exact sums).
  "out$classic_team <- itemfit(xt, grid = grid_1d(61))",
  "colnames(xt) <- sprintf('i%02d', 1:30)",
  "lt <- data.frame(id = rep(1:4000, 30), item = rep(colnames(xt), each = 4000), score = as.vector(xt))",
  "out$long_team <- irt_fit(lt, person = 'id', item = 'item', response = 'score', grid = grid_1d(61),",
  "                        se = FALSE)$core",
  "out$graded_map <- .Call('Quenmire_personfitcpp', p, 1L, 2L, out$graded$zetas, g$nodes,",
  "                        g$weights, 'MAP', FALSE, FALSE, matrix(0, 0, 0))",
  # The trait searches run pattern by pattern on the team.
  "fg <- irt_fit(xm, '2PL', grid = g, group = rep(c('a', 'b'), 1000), se = FALSE)",
  "out$searches <- lapply(c('MAP', 'ML', 'WLE'), function(m) suppressMessages(irt_scores(fg, method = m)))",
  # The task team keeps its helpers after the first job that needs them.
  "out$threads <- as.integer(sub('\\\\D+', '', grep('^Threads:', readLines('/proc/self/status'), value = TRUE)))",
  sprintf("saveRDS(out, %s)", deparse(file)))

test_that("estimates, counts and scores are identical for 1, 2, 4 and 8 threads", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc to count threads")
  runs <- lapply(c(1L, 2L, 4L, 8L), function(t) {
    file <- tempfile(fileext = ".rds")
    out <- run_in_r_env(threads_workload(file), paste0("OMP_NUM_THREADS=", t))
    expect_equal(attr(out, "status"), 0L, info = paste(out, collapse = "\n"))
    res <- readRDS(file)
    unlink(file)
    res
  })
  threads <- vapply(runs, `[[`, 0L, "threads")
  expect_true(all(diff(threads) > 0), info = paste(threads, collapse = ", "))
  for (run in runs[-1])
    for (job in setdiff(names(runs[[1]]), "threads"))
      expect_identical(run[[job]], runs[[1]][[job]], info = paste(job, run$threads))
})
