# What print, summary and as.data.frame show of the item parameters.

test_that("the coefficient table shows the guessing column for the 3PL only", {
  x <- as.matrix(Quenmire::lsat7)
  for (model in c("1PL", "2PL", "3PL")) {
    fit <- irt_fit(x, model, se = FALSE)
    header <- grep("^ +a1", capture.output(print(fit)), value = TRUE)
    expect_equal(grepl("\\bg\\b", header), model == "3PL", info = model)
  }
})

test_that("as.data.frame lists every parameter of the model once, with what was estimated", {
  x <- as.matrix(Quenmire::lsat7)
  graded <- cbind(simulate_graded(nrow(x), c(1, 1.5, 1.2), matrix(c(1, -1), 3, 2, byrow = TRUE)) - 1L,
                  item5 = x[, 5])
  cases <- list(
    list(fit = irt_fit(x, "1PL"), parameters = c("a1", "d"), estimated = c(a1 = FALSE, d = TRUE)),
    list(fit = irt_fit(x, "3PL", se = FALSE), parameters = c("a1", "d", "g"), estimated = c(a1 = TRUE, d = TRUE, g = TRUE)),
    # The fifth item has two categories: one intercept, no padding.
    list(fit = irt_fit(graded), parameters = c("a1", "d1", "d2"), rows = 3 * 3 + 2))
  for (case in cases) {
    fit <- case$fit
    table <- as.data.frame(fit)
    expect_named(table, c("item", "parameter", "value", "estimated"))
    expect_equal(nrow(table), if (is.null(case$rows)) 5 * length(case$parameters) else case$rows)
    expect_setequal(unique(table$parameter), case$parameters)
    coefs <- coef(fit)
    expect_equal(table$value, coefs[cbind(as.character(table$item), table$parameter)])
    if (!is.null(case$estimated))
      expect_equal(c(tapply(table$estimated, table$parameter, all)), case$estimated[sort(names(case$estimated))])
  }
  # One graded dimension: the core holds one item at its starting values.
  table <- as.data.frame(cases[[3]]$fit)
  held <- cases[[3]]$fit$fixed_items
  expect_equal(!table$estimated, as.integer(table$item) %in% held)
})

test_that("summary gives standardised loadings and communalities for two or more dimensions", {
  fit <- irt_fit(Quenmire::lsat7, dims = 2, grid = quadrature_grid(2, points = 15))
  expect_null(summary(irt_fit(Quenmire::lsat7))$loadings)
  # Slopes of 1.702 and 0 are a normal-ogive slope of 1: loading 1 / sqrt(2).
  fit$coefficients[1, 1:2] <- c(1.702, 0)
  fit$coefficients[2, 1:2] <- c(1.702, 1.702)
  loadings <- summary(fit)$loadings
  expect_equal(unname(loadings[1, ]), c(sqrt(0.5), 0, 0.5))
  expect_equal(unname(loadings[2, ]), c(sqrt(1 / 3), sqrt(1 / 3), 2 / 3))
  expect_true(all(loadings[, "h2"] < 1))
  expect_match(paste(capture.output(print(summary(fit))), collapse = "\n"),
               "Standardised loadings F.*h2")
})
