# A fit saved with saveRDS() and read in a new R process computes what it
# computed where it was made: standard errors, scores, probabilities and
# plots need nothing that does not survive serialisation.

test_that("a fit read in a new R process gives the same SEs, scores and plots", {
  set.seed(41)
  n <- 600
  theta <- rnorm(n)
  x <- sapply(seq(-1, 1, length.out = 6), function(b) as.integer(runif(n) < plogis(1.3 * theta + b)))
  colnames(x) <- paste0("i", 1:6)
  y <- cbind(x[, 1:4], g1 = x[, 5] + x[, 6], g2 = pmin(2L, x[, 5] + rbinom(n, 1, 0.5)))
  long <- data.frame(person = rep(seq_len(n), 6), item = rep(colnames(x), each = n), response = c(x))
  fits <- list(
    matrix = irt_fit(x, "2PL"),
    mixed = irt_fit(y, c("2PL", "3PL", "2PL", "1PL", "graded", "gpcm"), group = rep(c("a", "b"), n / 2)),
    rasch = irt_fit(x, "common-slope"),
    long = irt_fit(long, person = "person", item = "item", response = "response"),
    classic = irt_fit(x, "2PL", prior = TRUE))
  # What each fit gives here: SEs by a method other than the kept one and
  # the observed ones computed again, EAP and WLE scores, item information
  # and the curves' probabilities. In the new process the first of them
  # builds the fit's core model again, and the others compute on it.
  here <- function(fit) {
    long <- fit$format != "matrix"
    list(se = if (!long) unname(sqrt(diag(vcov(fit, method = "crossprod")))),
         observed = if (!long) unname(Quenmire:::compute_se(fit, "observed")$vcov),
         eap = unname(irt_scores(fit, method = "EAP")),
         wle = if (!long) unname(suppressMessages(irt_scores(fit, method = "WLE"))),
         info = unname(item_information(fit, theta = c(-1, 0, 1))),
         probabilities = Quenmire:::item_probabilities(fit, c(-1, 0, 1)))
  }
  expected <- lapply(fits, here)
  saved <- tempfile(fileext = ".rds")
  got_file <- tempfile(fileext = ".rds")
  plot_file <- tempfile(fileext = ".pdf")
  saveRDS(list(fits = fits, here = here), saved)
  out <- run_in_r(c(
    sprintf("s <- readRDS(%s)", deparse(saved)),
    sprintf("pdf(%s)", deparse(plot_file)),
    "for (f in s$fits) plot(f)",
    "invisible(dev.off())",
    sprintf("saveRDS(lapply(s$fits, s$here), %s)", deparse(got_file)),
    "cat('done\\n')"))
  expect_identical(out, "done")
  got <- readRDS(got_file)
  for (name in names(fits)) expect_equal(got[[name]], expected[[name]], tolerance = 1e-12, info = name)
  expect_gt(file.size(plot_file), 1000)
  unlink(c(saved, got_file, plot_file))
})
