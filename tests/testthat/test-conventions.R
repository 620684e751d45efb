# The conventions of R model objects: print() on one screen, predict() at
# new traits, and the generics package's tidy(), glance() and augment().

convention_data <- function(n = 300, items = 14, seed = 2) {
  set.seed(seed)
  theta <- rnorm(n)
  x <- sapply(seq_len(items), function(j) rbinom(n, 1, plogis(1.1 * theta + (j - items / 2) / 5)))
  colnames(x) <- paste0("q", seq_len(items))
  x
}

test_that("print() says what was fitted and shows the first items only", {
  fit <- irt_fit(convention_data())
  printed <- capture.output(print(fit))
  expect_match(printed[1], "2PL .* 1 dimension")
  expect_true(any(grepl("300 examinees, 14 items", printed)))
  expect_true(any(grepl("AIC", printed)) && any(grepl("converged", printed)))
  expect_true(any(grepl("the first 10 of 14 items", printed)))
  expect_true(any(grepl("^q10 ", printed)) && !any(grepl("^q11 ", printed)))
  expect_true(any(grepl("summary\\(fit\\)", printed)))
  all_items <- capture.output(print(fit, items = 20))
  expect_true(any(grepl("^q14 ", all_items)) && !any(grepl("first", all_items)))
  expect_error(print(fit, items = -1), "items must be")
})
