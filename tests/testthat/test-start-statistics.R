# The starting values' item statistics come from the core in one pass; they
# must be R's own numbers to the last bit (rowMeans() of the scaled codes,
# cor(..., use = "pairwise.complete.obs") and the category counts), or the
# fits that start from them would move.

r_statistics <- function(x, categories) {
  divisors <- pmax(categories - 1L, 1L)
  total <- if (all(divisors == 1L)) rowMeans(x, na.rm = TRUE)
           else rowMeans(x / rep(divisors, each = nrow(x)), na.rm = TRUE)
  list(correlations = suppressWarnings(drop(stats::cor(x, total, use = "pairwise.complete.obs"))),
       counts = lapply(seq_len(ncol(x)), function(j) as.numeric(tabulate(x[, j] + 1L, nbins = categories[j]))))
}

core_statistics <- function(x, categories) {
  storage.mode(x) <- "integer"
  .Call("Quenmire_start_statistics", x, as.integer(categories), pmax(as.integer(categories) - 1L, 1L),
        TRUE, PACKAGE = "Quenmire")
}

# Random codes 0 ... K - 1 per column, with the edits of a case.
random_codes <- function(n, categories, seed, edit = identity) {
  set.seed(seed)
  x <- vapply(categories, function(k) sample.int(k, n, replace = TRUE) - 1L, integer(n))
  edit(matrix(x, n))
}

test_that("the core's item statistics are R's rowMeans() and pairwise cor() to the last bit", {
  with_missing <- function(share) function(x) {
    x[sample(length(x), floor(share * length(x)))] <- NA
    x
  }
  cases <- list(
    "dichotomous, complete" = list(n = 500, k = rep(2L, 6)),
    "dichotomous, 30% missing" = list(n = 500, k = rep(2L, 8), edit = with_missing(0.3)),
    "graded, mixed categories" = list(n = 400, k = c(2L, 3L, 5L, 5L, 4L)),
    "graded with missing" = list(n = 400, k = c(3L, 5L, 2L, 4L), edit = with_missing(0.4)),
    "a constant column" = list(n = 200, k = rep(2L, 4), edit = function(x) { x[, 2] <- 1L; x }),
    "a row without responses" = list(n = 200, k = c(2L, 3L, 3L),
                                     edit = function(x) { x[7, ] <- NA; x }),
    "a column with one response" = list(n = 100, k = rep(2L, 4),
                                        edit = function(x) { x[-3, 4] <- NA; x }),
    "a column without responses" = list(n = 100, k = rep(3L, 3),
                                        edit = function(x) { x[, 1] <- NA; x }),
    "two rows" = list(n = 2, k = rep(2L, 3)),
    "many rows (threads share the work)" = list(n = 60000, k = c(rep(2L, 6), 4L),
                                                edit = with_missing(0.1))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    edit <- if (is.null(case$edit)) identity else case$edit
    for (seed in 1:3) {
      x <- random_codes(case$n, case$k, seed, edit)
      expected <- r_statistics(x, case$k)
      for (threads in c(1L, 4L)) {
        old <- Quenmire:::set_threads(threads)
        got <- core_statistics(x, case$k)
        Quenmire:::set_threads(old)
        expect_identical(got$correlations, expected$correlations,
                         info = sprintf("%s, seed %d, %d threads", name, seed, threads))
        expect_identical(got$counts, expected$counts, info = paste(name, "counts"))
      }
      # A double matrix of the same codes gives R the same numbers.
      storage.mode(x) <- "double"
      expect_identical(r_statistics(x, case$k)$correlations, expected$correlations, info = name)
    }
  }
})

test_that("starting values do not depend on whether the codes are integer or double", {
  x <- random_codes(300, c(2L, 4L, 4L, 3L), 11, function(x) { x[sample(length(x), 200)] <- NA; x })
  k <- c(2L, 4L, 4L, 3L)
  y <- x
  storage.mode(y) <- "double"
  for (dims in 1:2) {
    expect_identical(Quenmire:::dense_summaries(y, dims, k), Quenmire:::dense_summaries(x, dims, k))
  }
})

test_that("the start statistics refuse arguments of the wrong form by name", {
  x <- matrix(0:1, 4, 2)
  expect_error(.Call("Quenmire_start_statistics", x + 0, c(2L, 2L), c(1L, 1L), TRUE, PACKAGE = "Quenmire"),
               "wrong type")
  expect_error(.Call("Quenmire_start_statistics", x, 2L, c(1L, 1L), TRUE, PACKAGE = "Quenmire"),
               "one value per column")
  expect_error(.Call("Quenmire_start_statistics", x, c(2L, 0L), c(1L, 1L), TRUE, PACKAGE = "Quenmire"),
               "must be positive")
})
