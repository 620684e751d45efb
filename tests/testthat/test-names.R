# Names: parameter tables (fixed, start) and the per-row arguments (weights,
# group) are matched to the items and rows by name. What the front end
# does to the data on its own it says, or refuses.

set.seed(5)
n_names <- 400
theta_names <- rnorm(n_names)
x_names <- (matrix(runif(n_names * 6), n_names) <
              plogis(outer(theta_names, c(0.8, 1.2, 1.5, 1, 2, 1.3)) +
                       rep(c(-1, -0.5, 0, 0.4, 0.8, 1.2), each = n_names))) * 1L
dimnames(x_names) <- list(sprintf("p%03d", seq_len(n_names)), paste0("i", 1:6))
as_long <- function(x) data.frame(id = rep(rownames(x), ncol(x)), item = rep(colnames(x), each = nrow(x)),
                                  score = as.vector(x))
long_names <- as_long(x_names)
fit_long_names <- function(...) irt_fit(long_names, person = "id", item = "item", response = "score", ...)

# A table in the layout of `columns` with `values` (a named list: item =
# named vector of parameters) and NA elsewhere, ordered as the data.
ordered_table <- function(columns, values, items = colnames(x_names)) {
  m <- matrix(NA_real_, length(items), length(columns), dimnames = list(items, columns))
  for (item in names(values)) m[item, names(values[[item]])] <- values[[item]]
  m
}
shuffle <- function(m) m[rev(seq_len(nrow(m))), rev(seq_len(ncol(m))), drop = FALSE]

test_that("fixed and start tables are matched by item and parameter name, in any order", {
  values <- list(i2 = c(a1 = 1.7, d = -0.2), i5 = c(a1 = 0.6, d = 1.1))
  families <- c("2PL", "3PL", "2PL", "3PL", "2PL", "2PL")
  # One EM iteration from a start: the result depends on where it starts.
  step <- list(max_iterations = 1, se = FALSE)
  start <- ordered_table(c("a1", "d", "g"), lapply(setNames(nm = colnames(x_names)),
                                                   function(i) c(a1 = 0.5 + nchar(i) / 10, d = 0.3)))
  start[, "a1"] <- seq(0.5, 2, length.out = 6)
  classic_start <- start
  classic_start[, "g"] <- 0
  cases <- list(
    list(label = "fixed, matrix", fit = function(t) irt_fit(x_names, fixed = t, se = FALSE),
         table = ordered_table(c("a1", "d", "g"), values)),
    list(label = "fixed, long", fit = function(t) fit_long_names(fixed = t, se = FALSE),
         table = ordered_table(c("a1", "d", "g"), values)),
    list(label = "fixed, families", fit = function(t) irt_fit(x_names, model = families, fixed = t, se = FALSE),
         table = ordered_table(c("a1", "d", "g"), c(values, list(i4 = c(g = 0.15))))),
    list(label = "start, matrix", fit = function(t) suppressWarnings(do.call(irt_fit, c(list(x_names, start = t), step))),
         table = start),
    list(label = "start, long", fit = function(t) suppressWarnings(do.call(fit_long_names, c(list(start = t), step))),
         table = start),
    list(label = "start, families", fit = function(t) suppressWarnings(do.call(irt_fit, c(list(x_names, model = families, start = t), step))),
         table = start),
    list(label = "start, classic model", fit = function(t) irt_fit(x_names, identification = "anchors", start = t, tol = 1e10, se = FALSE),
         table = classic_start))
  for (case in cases) {
    ordered <- case$fit(unname(case$table))
    shuffled <- case$fit(shuffle(case$table))
    expect_identical(coef(shuffled), coef(ordered), label = case$label)
  }
  # The named rows are those held: no other item's parameters.
  held <- irt_fit(x_names, fixed = shuffle(ordered_table(c("a1", "d"), values)[c("i2", "i5"), ]), se = FALSE)
  expect_identical(coef(held)[c("i2", "i5"), c("a1", "d")], rbind(i2 = values$i2, i5 = values$i5))
  expect_identical(held$df, 8L)
  # coef() of a 2PL fit, g = 0 included, holds the items it names.
  two <- irt_fit(x_names, se = FALSE)
  again <- irt_fit(x_names, fixed = coef(two)[c("i6", "i1"), ], se = FALSE)
  expect_identical(again$df, two$df - 4L)
  expect_identical(coef(again)[c("i1", "i6"), ], coef(two)[c("i1", "i6"), ])
})

test_that("a row named by an item split across groups holds every copy of it", {
  g <- rep(c("A", "B"), each = n_names / 2)
  fixed <- ordered_table(c("a1", "d", "g"), list(i3 = c(a1 = 1.1)))["i3", , drop = FALSE]
  fit <- irt_fit(x_names, group = g, invariance = setdiff(colnames(x_names), "i3"), fixed = fixed, se = FALSE)
  expect_identical(unname(coef(fit)[c("i3.A", "i3.B"), "a1"]), c(1.1, 1.1))
})

test_that("parameter tables with unknown, missing or impossible entries are refused, naming the argument", {
  columns <- c("a1", "d", "g")
  with_rows <- function(m, rows) { rownames(m) <- rows; m }
  full <- ordered_table(columns, list(i3 = c(a1 = 1.2)))
  cases <- list(
    list(quote(irt_fit(x_names, start = with_rows(full, c("zzz", paste0("i", 2:6))))),
         "start has row(s) named 'zzz', which name no item of data"),
    list(quote(fit_long_names(fixed = with_rows(full, c("zzz", paste0("i", 2:6))))),
         "fixed has row(s) named 'zzz', which name no item of data"),
    list(quote(irt_fit(x_names, identification = "anchors", start = with_rows(full, c("zzz", paste0("i", 2:6))))),
         "start has row(s) named 'zzz'"),
    list(quote(irt_fit(x_names, fixed = with_rows(full, c("", paste0("i", 2:6))))),
         "fixed has row(s) without a name (row 1)"),
    list(quote(irt_fit(x_names, fixed = with_rows(full, c("i1", "i1", paste0("i", 3:6))))),
         "fixed names item 'i1' in more than one row (rows 1, 2)"),
    list(quote(irt_fit(x_names, fixed = unname(full[1:5, ]))),
         "fixed has 5 row(s) and no row names; give one row per item (6)"),
    list(quote(irt_fit(x_names, fixed = cbind(full, b = c(NA, 1, NA, NA, NA, NA)))),
         "fixed has column 'b', which is not a parameter of this model (its parameters are a1, d, g), with value 1 for item 'i2'"),
    list(quote(irt_fit(x_names, model = "gpcm", start = ordered_table(columns, list(i3 = c(g = 0.2))))),
         "start has column 'g', which is not a parameter of this model (its parameters are a1, d1), with value 0.2 for item 'i3'"),
    list(quote(irt_fit(x_names, fixed = cbind(matrix(NA, 6, 1), a1 = NA))),
         "fixed has column 2 named 'a1' where the model has 'd'"),
    # A value for a parameter the item does not have, once ignored.
    list(quote(irt_fit(x_names, fixed = ordered_table(columns, list(i3 = c(g = 0.2))))),
         "fixed['i3', 'g'] is 0.2, but item 'i3' has no parameter 'g' in this model"),
    list(quote(fit_long_names(fixed = ordered_table(columns, list(i3 = c(g = 0.2))))),
         "fixed['i3', 'g'] is 0.2, but item 'i3' has no parameter 'g' in this model"),
    list(quote(irt_fit(x_names, model = c("3PL", rep("2PL", 5)), fixed = ordered_table(columns, list(i3 = c(g = 0.2))))),
         "fixed['i3', 'g'] is 0.2, but item 'i3' has no parameter 'g' in this model"),
    # Impossible probabilities name fixed (once: start).
    list(quote(irt_fit(x_names, model = "3PL", fixed = ordered_table(columns, list(i3 = c(g = 1.5))))),
         "fixed['i3', 'g'] is 1.5; a guessing parameter must lie strictly between 0 and 1"),
    list(quote(irt_fit(x_names, model = "4PL", fixed = ordered_table(c(columns, "u"), list(i2 = c(u = 0))))),
         "fixed['i2', 'u'] is 0; an upper asymptote must lie strictly between 0 and 1"),
    list(quote(irt_fit(x_names, model = "4PL", fixed = ordered_table(c(columns, "u"), list(i2 = c(g = 0.5, u = 0.4))))),
         "fixed['i2', 'g'] is 0.5, not below its upper asymptote fixed['i2', 'u'] = 0.4"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
})

test_that("a loading pattern matrix with row names is matched to the items by name", {
  pattern <- cbind(F1 = c(1, 1, 1, 0, 0, 0), F2 = c(0, 0, 0, 1, 1, 1))
  rownames(pattern) <- colnames(x_names)
  ordered <- irt_fit(x_names, loadings = unname(pattern), se = FALSE)
  shuffled <- irt_fit(x_names, loadings = pattern[c(4, 1, 6, 2, 5, 3), ], se = FALSE)
  expect_identical(coef(shuffled), coef(ordered))
  expect_error(irt_fit(x_names, loadings = pattern[-2, ]),
               "loadings has no row for item(s) 'i2'", fixed = TRUE)
  expect_error(irt_fit(x_names, loadings = `rownames<-`(pattern, c("zzz", colnames(x_names)[-1]))),
               "loadings has row(s) named 'zzz', which name no item of data", fixed = TRUE)
})

test_that("named weights and group are matched to the rows of data by name", {
  w <- setNames(rep(c(1, 3), length.out = n_names), rownames(x_names))
  g <- setNames(rep(c("A", "B"), c(150, 250)), rownames(x_names))
  reorder <- sample(n_names)
  expect_identical(coef(irt_fit(x_names, weights = w[reorder], se = FALSE)),
                   coef(irt_fit(x_names, weights = unname(w), se = FALSE)))
  by_name <- irt_fit(x_names, group = g[reorder], se = FALSE)
  by_position <- irt_fit(x_names, group = unname(g), se = FALSE)
  expect_identical(by_name$latent$means, by_position$latent$means)
  # A data frame's own row names count; its automatic ones do not.
  frame <- as.data.frame(x_names)
  expect_identical(irt_fit(frame, weights = w[reorder], se = FALSE)$loglik,
                   irt_fit(x_names, weights = unname(w), se = FALSE)$loglik)
  rownames(frame) <- NULL
  expect_identical(irt_fit(frame, weights = w[reorder], se = FALSE)$loglik,
                   irt_fit(x_names, weights = unname(w[reorder]), se = FALSE)$loglik)
  renamed <- function(v, at, to) { names(v)[at] <- to; v }
  twice <- x_names
  rownames(twice)[2] <- rownames(twice)[1]
  cases <- list(
    list(quote(irt_fit(x_names, weights = renamed(w, 3, "nobody"))),
         "weights has name(s) 'nobody', which are not row names of data"),
    list(quote(irt_fit(x_names, weights = w[-4])), "weights has no value for row(s) 'p004' of data"),
    list(quote(irt_fit(x_names, group = renamed(g, 5, "p001"))), "group names row 'p001' of data more than once"),
    list(quote(irt_fit(twice, group = g)), "group is named, but the row names of data repeat 'p001'"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
})

test_that("long data keep examinees without a response and refuse items without one, as a matrix does", {
  x <- x_names
  x[c(3, 90, 200), ] <- NA
  long <- as_long(x)
  dense <- irt_fit(x, se = FALSE)
  sparse <- irt_fit(long, person = "id", item = "item", response = "score", se = FALSE)
  expect_identical(nobs(sparse), nobs(dense))
  expect_equal(BIC(sparse), BIC(dense), tolerance = 1e-9)
  expect_equal(coef(sparse), coef(dense), tolerance = 1e-6)
  expect_identical(rownames(irt_scores(sparse))[c(3, 90, 200)], rownames(x)[c(3, 90, 200)])
  # Rows that hold no response at all (absent, not NA) are no examinees.
  expect_equal(nobs(irt_fit(long[!is.na(long$score), ], person = "id", item = "item", response = "score",
                                se = FALSE)), n_names - 3)
  levels_long <- long_names
  levels_long$item <- factor(levels_long$item, levels = c(colnames(x_names), "i7"))
  cases <- list(
    list(quote(irt_fit(levels_long, person = "id", item = "item", response = "score")),
         "item 'i7' of the item column 'item' has no observed response (an unused factor level"),
    list(quote(irt_fit(within(long_names, score[item == "i2"] <- NA), person = "id", item = "item", response = "score")),
         "item 'i2' of the item column 'item' has no observed response (every response is missing)"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
})

test_that("what the front end does to the data on its own it says, or refuses", {
  stray <- x_names
  stray[7, "i4"] <- 2L
  omitted <- x_names
  omitted[c(5, 9), 2] <- NA
  nan <- x_names * 1
  nan[8, "i5"] <- NaN
  nan_long <- as_long(nan)
  graded <- x_names + x_names[, c(2:6, 1)]
  said <- list(
    list(quote(irt_fit(omitted, na_action = "omit", se = FALSE)),
         "na_action = \"omit\": 2 of 400 rows of data have a missing response and were left out (row 5, 9)"),
    list(quote(irt_fit(as_long(omitted), person = "id", item = "item", response = "score", na_action = "omit", se = FALSE)),
         "na_action = \"omit\" with long-format data: the 2 row(s) with a missing response were left out (row 405, 409)"),
    list(quote(irt_fit(stray, se = FALSE)),
         "fitted as graded items (ordered categories), since item 'i4' has more than two codes (item 'i4' has codes 0, 1, 2) while 5 other items have two"),
    list(quote(irt_fit(as_long(stray), person = "id", item = "item", response = "score", se = FALSE)),
         "since item 'i4' has more than two codes (item 'i4' has codes 0, 1, 2)"))
  for (case in said) expect_message(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  # Graded data, or graded asked for, need no word.
  expect_no_message(irt_fit(graded, se = FALSE))
  expect_no_message(irt_fit(stray, type = "graded", se = FALSE))
  refused <- list(
    list(quote(irt_fit(nan)), "data has NaN in item 'i5', row 8; NaN comes from a computation and is not a missing response"),
    list(quote(irt_fit(nan_long, person = "id", item = "item", response = "score")),
         "the response column 'score' has NaN in row 1608"))
  for (case in refused) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
})

test_that("counts too large and dimensions without a grid are refused with their limits", {
  cases <- list(
    list(quote(simulate_responses(cbind(a1 = 1, d = 0:2, g = 0), n = 1e10)),
         "n = 1e+10 is too large: it must be at most 2,147,483,647"),
    list(quote(irt_fit(x_names, max_iterations = 1e12)), "max_iterations = 1e+12 is too large: it must be at most 10,000,000"),
    list(quote(irt_fit(x_names, max_iterations = 2e7)), "max_iterations = 2e+07 is too large: it must be at most 10,000,000"),
    list(quote(irt_fit(x_names, max_iterations = 0)), "max_iterations must be a whole number of at least 1"),
    list(quote(irt_fit(x_names, dims = 1e6)),
         "there is no quadrature grid for dims = 1000000: a grid has at least 2 points per dimension"),
    list(quote(irt_fit(x_names, dims = 16, method = "grid")), "there is no quadrature grid for dims = 16"),
    list(quote(irt_fit(x_names, dims = 21)), "there is no quadrature grid for dims = 21"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  # Where a grid exists, the one suggested is one quadrature_grid() builds.
  for (dims in c(6, 7, 15)) {
    message <- tryCatch(irt_fit(x_names, dims = dims, method = "grid"), error = conditionMessage)
    suggested <- regmatches(message, regexpr("quadrature_grid\\([^)]*\\)", message))
    expect_length(suggested, 1)
    grid <- eval(parse(text = suggested))
    expect_identical(ncol(grid$nodes), as.integer(dims))
  }
})
