# Regression tests of faults found by the reliability work (malformed-input
# campaign, sanitizers, valgrind), and the rule that dlib never ends or
# writes to the R session.

reliability_fit <- function(x, epsilon = 1e-4, model = 2L, grid = grid_1d(9)) {
  .Call("Quenmire_itemfitcpp", x, 1L, model, epsilon, grid$nodes, grid$weights, numeric(0),
        TRUE, integer(0), no_start(), FALSE)
}

test_that("coercion warnings are R's, and a handler that ends the call holds no memory", {
  x <- lsat7()[1:200, ]
  g <- grid_1d(9)
  reference <- reliability_fit(x)
  cases <- list(
    list(call = function() reliability_fit(x + 0i + 1i), warning = "imaginary parts discarded"),
    list(call = function() reliability_fit(x, epsilon = 1e-4 + 1i), warning = "imaginary parts discarded"),
    list(call = function() reliability_fit(x, model = 2 + 1e10), warning = "NAs introduced by coercion to integer range"),
    list(call = function() .Call("Quenmire_personfitcpp", x, 1L, 2L, reference$zetas + 0i, g$nodes,
                                 g$weights, "EAP", FALSE, TRUE, no_start()),
         warning = NA))
  for (case in cases) {
    if (is.na(case$warning)) expect_no_warning(res <- case$call())
    else expect_warning(res <- case$call(), case$warning)
    expect_type(res, "list")
  }
  # The values are coerced as R coerces them: real parts, NA out of range
  # (an unknown model code fits the two-parameter model).
  # (The log-likelihood's sum may differ in its last bit between runs.)
  expect_equal(suppressWarnings(reliability_fit(x + 0i + 1i)), reference, tolerance = 1e-12)
  expect_equal(suppressWarnings(reliability_fit(x, model = 1e10)), reference, tolerance = 1e-12)

  # A warning handler that ends the call used to unwind through the C++
  # frames of the converted arguments and kept R memory for good.
  held <- function() { gc(); sum(gc()[, 2]) }
  interrupted <- function() for (i in 1:2000)
    tryCatch(reliability_fit(x * 1, epsilon = 1e-4 + 1i), warning = function(w) NULL)
  interrupted()
  before <- held()
  interrupted()
  expect_lt(held() - before, 0.4)
})

test_that("dlib's errors leave the session running and print nothing", {
  out <- run_in_r_env(c(
    "x <- lsat7()[1:200, ]",
    "g <- grid_1d(9)",
    "before <- itemfit(x, grid = g)",
    # Non-finite objectives in the M-step and in the MAP search, over and over:
    # dlib's own error, not its fatal one, which would end the process the second time.
    "for (i in 1:3) {",
    "  e <- try(itemfit(x, grid = g, start = matrix(NaN, 5, 3)), silent = TRUE)",
    "  stopifnot(grepl('non-finite', e))",
    "  e <- try(.Call('Quenmire_personfitcpp', x, 1L, 2L, before$zetas, g$nodes, g$weights, 'MAP',",
    "                 FALSE, TRUE, matrix(NaN, 32, 1)), silent = TRUE)",
    "  stopifnot(grepl('non-finite', e))",
    "}",
    "cat(isTRUE(all.equal(itemfit(x, grid = g), before, tolerance = 1e-12)))"),
    "OMP_NUM_THREADS=2")
  expect_equal(attr(out, "status"), 0L)
  expect_equal(out, "TRUE", ignore_attr = TRUE)
})
