# Long-format data (one row per response) and fits over a cluster of the
# parallel package.

# A small incomplete design: each examinee answers about 60% of the items;
# graded items have codes 0 ... 3, and the first `binary` of them are
# split at 2 into codes 0 and 1. The second half of the examinees (group
# "g2" of column grp) have traits `shift` higher.
long_fixture <- function(n = 400, items = 8, graded = FALSE, seed = 3, binary = 0, shift = 0) {
  set.seed(seed)
  a <- runif(items, 0.8, 2)
  d <- rnorm(items)
  theta <- rnorm(n) + shift * (seq_len(n) > n / 2)
  eta <- outer(theta, a) + rep(d, each = n)
  x <- if (graded) {
    matrix(findInterval(eta + rlogis(n * items), c(-1, 0.5, 2)), n, items)
  } else {
    matrix(rbinom(n * items, 1, plogis(eta)), n, items)
  }
  x[, seq_len(binary)] <- x[, seq_len(binary)] >= 2
  x[matrix(runif(n * items) < 0.4, n)] <- NA
  colnames(x) <- sprintf("item%02d", seq_len(items))
  long <- data.frame(id = sprintf("p%03d", rep(seq_len(n), items)),
                     item = rep(colnames(x), each = n), score = as.vector(x),
                     grp = rep(ifelse(seq_len(n) > n / 2, "g2", "g1"), items))
  long <- long[!is.na(long$score), ]
  # Rows in no particular order: the layout must not depend on it.
  list(x = x, long = long[sample(nrow(long)), ])
}

fit_long <- function(long, ...) irt_fit(long, person = "id", item = "item", response = "score", ...)

test_that("long-format fits equal the fits of the dense matrix with NA", {
  mixed <- c(rep("2PL", 3), rep("gpcm", 3), rep("nominal", 2))
  # Free asymptotes are barely identified in 400 examinees: held here, so
  # that both fits reach the same maximum.
  asymptotes <- matrix(NA, 8, 4, dimnames = list(sprintf("item%02d", 1:8), c("a1", "d", "g", "u")))
  asymptotes[1:4, "g"] <- 0.1
  asymptotes[1:2, "u"] <- 0.95
  guessing <- matrix(NA, 8, 3, dimnames = list(sprintf("item%02d", 1:8), c("a1", "d", "g")))
  guessing[5:8, "g"] <- 0.1
  cases <- list(list(model = "2PL", graded = FALSE), list(model = "3PL", graded = FALSE, fixed = guessing),
                list(model = "1PL", graded = FALSE), list(model = "2PL", graded = TRUE),
                list(model = mixed, graded = TRUE, binary = 3),
                list(model = c(rep("pcm", 4), rep("rsm", 4)), graded = TRUE),
                list(model = c(rep("4PL", 2), rep("3PL", 2), rep("2PL", 4)), graded = FALSE,
                     fixed = asymptotes),
                # Default starting values in two dimensions, from pairwise item correlations.
                list(model = "2PL", graded = FALSE, dims = 2),
                # Case weights, one per examinee.
                list(model = "2PL", graded = TRUE, weights = TRUE),
                list(model = mixed, graded = TRUE, binary = 3, weights = TRUE))
  for (case in cases) {
    data <- long_fixture(graded = case$graded, binary = if (is.null(case$binary)) 0 else case$binary)
    dims <- if (is.null(case$dims)) 1L else case$dims
    ids <- sprintf("p%03d", seq_len(nrow(data$x)))
    w <- if (isTRUE(case$weights)) stats::setNames(rep_len(c(1, 2.5, 0.5), nrow(data$x)), ids)
    dense <- suppressWarnings(irt_fit(data$x, model = case$model, dims = dims, tol = 1e-7,
                                      weights = unname(w), fixed = case$fixed))
    long <- suppressWarnings(fit_long(data$long, model = case$model, dims = dims, tol = 1e-7,
                                      weights = if (!is.null(w)) rev(w), fixed = case$fixed))
    label <- paste(paste(unique(case$model), collapse = "+"), if (case$graded) "graded" else "dichotomous",
                   "dims", dims, if (!is.null(w)) "weighted")
    expect_equal(coef(long)[colnames(data$x), ], coef(dense), tolerance = 1e-4, label = label)
    expect_equal(as.numeric(logLik(long)), as.numeric(logLik(dense)), tolerance = 1e-7, label = label)
    expect_equal(long$nobs, dense$nobs, label = label)
    first <- unique(data$long$id)
    eap <- irt_scores(long)
    expect_identical(rownames(eap), first, label = label)
    expect_equal(unname(as.matrix(eap)), unname(as.matrix(irt_scores(dense)[match(first, ids), , drop = FALSE])),
                 tolerance = 1e-3, label = label)
  }
})

test_that("long-format fits with groups, loading patterns and the Rasch variance equal the matrix fits", {
  two <- list(F1 = sprintf("item%02d", 1:4), F2 = sprintf("item%02d", 5:8))
  cases <- list(
    list(group = TRUE),
    list(group = TRUE, invariance = "none"),
    list(group = TRUE, invariance = c("item02", "item05", "item07")),
    list(group = TRUE, graded = TRUE, model = "gpcm", invariance = sprintf("item%02d", 1:6)),
    list(group = TRUE, graded = TRUE, weights = TRUE),
    list(model = "Rasch"),
    list(model = "common-slope", group = TRUE),
    list(model = "Rasch", graded = TRUE),
    list(loadings = two, dims = 2),
    list(loadings = two, dims = 2, group = TRUE))
  for (case in cases) {
    graded <- isTRUE(case$graded)
    data <- long_fixture(graded = graded, shift = 0.7)
    model <- if (is.null(case$model)) "2PL" else case$model
    dims <- if (is.null(case$dims)) 1L else case$dims
    grid <- quadrature_grid(dims, points = if (dims == 1L) 41 else 15)
    invariance <- if (is.null(case$invariance)) "all" else case$invariance
    ids <- sprintf("p%03d", seq_len(nrow(data$x)))
    groups <- ifelse(seq_along(ids) > length(ids) / 2, "g2", "g1")
    w <- if (isTRUE(case$weights)) stats::setNames(rep_len(c(1, 2.5, 0.5), length(ids)), ids)
    dense <- irt_fit(data$x, model = model, dims = dims, grid = grid, tol = 1e-6, max_iterations = 5000,
                     loadings = case$loadings,
                     group = if (isTRUE(case$group)) groups, invariance = invariance,
                     weights = unname(w), se = FALSE)
    long <- fit_long(data$long, model = model, dims = dims, grid = grid, tol = 1e-6, max_iterations = 5000,
                     loadings = case$loadings,
                     group = if (isTRUE(case$group)) "grp", invariance = invariance, weights = w)
    label <- paste(model, if (graded) "graded" else "dichotomous", "dims", dims,
                   if (isTRUE(case$group)) paste("groups, invariance", paste(invariance, collapse = " ")),
                   if (!is.null(w)) "weighted")
    expect_identical(rownames(coef(long)), rownames(coef(dense)), label = label)
    expect_equal(coef(long), coef(dense), tolerance = 1e-4, label = label)
    expect_equal(as.numeric(logLik(long)), as.numeric(logLik(dense)), tolerance = 1e-7, label = label)
    expect_identical(long$df, dense$df, label = label)
    expect_equal(long$latent[c("means", "sds", "correlations")], dense$latent[c("means", "sds", "correlations")],
                 tolerance = 1e-4, label = label)
    expect_equal(long$common_slope, dense$common_slope, tolerance = 1e-4, label = label)
    first <- unique(data$long$id)
    for (method in c("EAP", "MAP")) {
      scores <- irt_scores(long, method = method)
      expected <- irt_scores(dense, method = method)
      expect_identical(rownames(scores), first, label = label)
      expect_identical(names(scores), names(expected), label = label)
      se <- startsWith(names(scores), "se_")
      expect_equal(unname(as.matrix(scores[!se])), unname(as.matrix(expected[match(first, ids), !se, drop = FALSE])),
                   tolerance = 1e-3, label = paste(label, method))
      # Long-format MAP scores come without standard errors.
      if (method == "EAP")
        expect_equal(unname(as.matrix(scores[se])), unname(as.matrix(expected[match(first, ids), se, drop = FALSE])),
                     tolerance = 1e-3, label = paste(label, "posterior SDs"))
      else
        expect_true(all(is.na(scores[se])), label = paste(label, "MAP standard errors"))
    }
  }
})

test_that("standard errors of a long-format fit equal those of the matrix fit", {
  # Every method over the missing responses of the sparse layout: the
  # pattern cross products, Louis' pairs of responses, the latent entries
  # of groups, case weights and differences of the gradient.
  mixed <- c(rep("2PL", 3), rep("gpcm", 3), rep("graded", 2))
  cases <- list(list(model = "2PL", method = c("observed", "crossprod", "sandwich", "numerical")),
                list(model = "3PL", method = "observed"),
                list(model = mixed, graded = TRUE, binary = 3, weights = TRUE, method = c("observed", "sandwich")),
                list(model = "2PL", group = TRUE, method = c("observed", "crossprod")),
                list(model = "graded", graded = TRUE, weights = TRUE, group = TRUE, method = "observed"))
  for (case in cases) {
    data <- long_fixture(graded = isTRUE(case$graded), binary = if (is.null(case$binary)) 0 else case$binary,
                         shift = 0.5)
    ids <- sprintf("p%03d", seq_len(nrow(data$x)))
    w <- if (isTRUE(case$weights)) stats::setNames(rep_len(c(1, 2.5, 0.5), length(ids)), ids)
    groups <- ifelse(seq_along(ids) > length(ids) / 2, "g2", "g1")
    fixed <- if (identical(case$model, "3PL"))
      matrix(c(NA, NA, 0.15), 8, 3, byrow = TRUE, dimnames = list(sprintf("item%02d", 1:8), c("a1", "d", "g")))
    dense <- suppressWarnings(irt_fit(data$x, model = case$model, tol = 1e-9, max_iterations = 5000, se = FALSE,
                                      weights = unname(w), group = if (isTRUE(case$group)) groups, fixed = fixed))
    long <- suppressWarnings(fit_long(data$long, model = case$model, tol = 1e-9, max_iterations = 5000,
                                      weights = w, group = if (isTRUE(case$group)) "grp", fixed = fixed))
    for (method in case$method) {
      label <- paste(paste(unique(case$model), collapse = "+"), method, if (isTRUE(case$group)) "groups",
                     if (!is.null(w)) "weighted")
      expected <- vcov(dense, method = method)
      got <- vcov(long, method = method)
      expect_identical(sort(rownames(got)), sort(rownames(expected)), label = label)
      expect_equal(got[rownames(expected), colnames(expected)], expected, tolerance = 1e-5, label = label)
    }
    # The fit keeps its observed-information SEs, as a matrix fit does.
    expect_equal(coef(long, se = TRUE)[rownames(coef(dense)), ], coef(dense, se = TRUE), tolerance = 1e-5,
                 label = paste(unique(case$model), collapse = "+"))
  }
})

test_that("a long-format fit whose standard errors would not fit in memory is kept without them", {
  data <- long_fixture(n = 400, items = 40)$long
  plain <- fit_long(data, se = FALSE)
  # About 1 MB: enough for the fit (0.7 MB), not for Louis' pair counts
  # and the information matrices (2 MB, of which at most half may be used).
  ns <- asNamespace("Quenmire")
  real <- get("available_bytes", ns)
  assignInNamespace("available_bytes", function(...) 1e6, "Quenmire")
  on.exit(assignInNamespace("available_bytes", real, "Quenmire"))
  expect_warning(fit <- fit_long(data), "would need about .* the fit is kept without them")
  expect_null(fit$se)
  expect_identical(coef(fit), coef(plain))
})

test_that("DIF tests of a long-format fit equal those of the matrix fit", {
  data <- long_fixture(n = 300, items = 5, shift = 0.5)
  groups <- ifelse(seq_len(300) > 150, "g2", "g1")
  dense <- irt_dif(irt_fit(data$x, group = groups, se = FALSE))
  long <- irt_dif(fit_long(data$long, group = "grp"))
  expect_equal(long$item, dense$item)
  expect_equal(long$statistic, dense$statistic, tolerance = 1e-3)
  expect_equal(long$signed_difference, dense$signed_difference, tolerance = 1e-3)
})

test_that("the groups, loadings and latent models of long-format data are refused clearly", {
  data <- long_fixture(n = 60, items = 4)$long
  switched <- data
  switched$grp[switched$id == "p001"][1] <- "g2"
  missing_group <- data
  missing_group$grp[3] <- NA
  constant <- data
  constant$score[constant$grp == "g2" & constant$item == "item01"] <- 1
  cases <- list(
    list(call = quote(fit_long(data, group = "team")), error = "group = \"team\" names no column of data"),
    list(call = quote(fit_long(data, group = rep("g1", nrow(data)))),
         error = "group must be the name of the column"),
    list(call = quote(fit_long(data, group = "item")), error = "group must name a column other than"),
    list(call = quote(fit_long(switched, group = "grp")),
         error = "group: examinee 'p001' is in group"),
    list(call = quote(fit_long(missing_group, group = "grp")),
         error = "the group column 'grp' has a missing value in row 3"),
    list(call = quote(fit_long(constant, group = "grp", invariance = "none")),
         error = "item 'item01' has a single response in group 'g2'"),
    list(call = quote(fit_long(data, group = "grp", invariance = "item09")),
         error = "invariance names unknown item(s): item09"),
    list(call = quote(fit_long(data, loadings = list(F1 = c("item01", "itemXX")))),
         error = "loadings[[1]] names unknown item(s): itemXX"),
    list(call = quote(irt_fit(person = "id", item = "item", response = "score", group = "grp",
                              cluster = structure(list(NULL), class = "cluster"), shards = list())),
         error = "shards loaded by the workers take the other models only"),
    list(call = quote(irt_scores(fit_long(data, group = "grp"), group = data$grp)),
         error = "group goes with new data"))
  for (case in cases)
    expect_error(eval(case$call), case$error, fixed = TRUE, label = deparse(case$call)[1])
})

test_that("examinee and item ids of every type number the same examinees and items", {
  data <- long_fixture(n = 200, items = 5)$long
  base <- fit_long(data, se = FALSE)
  number <- as.integer(sub("p", "", data$id))
  ids <- list(integer = number, spread = number * 1000000L, double = number + 0.5,
              accented = paste0("\u00e9", data$id), factor = factor(data$id))
  items <- list(factor = factor(data$item), accented = paste0("\u00e9", data$item))
  for (kind in names(ids)) {
    case <- data
    case$id <- ids[[kind]]
    fit <- fit_long(case, se = FALSE)
    expect_identical(coef(fit), coef(base), label = kind)
    expect_identical(rownames(irt_scores(fit)), as.character(unique(case$id)), label = kind)
  }
  for (kind in names(items)) {
    case <- data
    case$item <- items[[kind]]
    fit <- fit_long(case, se = FALSE)
    expect_identical(unname(coef(fit)), unname(coef(base)), label = paste("items", kind))
  }
})

test_that("the order of the rows changes a long-format fit only within tol", {
  data <- long_fixture()
  one <- fit_long(data$long, tol = 1e-7)
  other <- fit_long(data$long[rev(seq_len(nrow(data$long))), ], tol = 1e-7)
  expect_equal(coef(one), coef(other), tolerance = 1e-5)
  expect_equal(as.numeric(logLik(one)), as.numeric(logLik(other)), tolerance = 1e-9)
})

test_that("long-format input errors name the argument or column at fault", {
  data <- long_fixture(n = 30, items = 4)$long
  twice <- rbind(data, data[5, ])
  fraction <- data
  fraction$score[3] <- 0.5
  # Rows are the data's, also after a missing response is left out.
  after_missing <- fraction
  after_missing$score[1] <- NA
  negative <- data
  negative$score[2] <- -1
  no_person <- data
  no_person$id[4] <- NA
  cases <- list(
    list(call = quote(irt_fit(data, person = "who", item = "item", response = "score")),
         error = "person = \"who\" names no column"),
    list(call = quote(irt_fit(data, person = "id", item = "item")),
         error = "all three of person, item and response"),
    list(call = quote(irt_fit(twice, person = "id", item = "item", response = "score")),
         error = sprintf("two responses to item '%s' (rows 5 and %d)", data$item[5], nrow(data) + 1)),
    list(call = quote(irt_fit(fraction, person = "id", item = "item", response = "score")),
         error = "whole-number codes; row 3 has 0.5"),
    list(call = quote(irt_fit(after_missing, person = "id", item = "item", response = "score")),
         error = "whole-number codes; row 3 has 0.5"),
    list(call = quote(irt_fit(negative, person = "id", item = "item", response = "score")),
         error = "code -1 in row 2"),
    list(call = quote(irt_fit(no_person, person = "id", item = "item", response = "score")),
         error = "person column 'id' has a missing value in row 4"),
    list(call = quote(irt_fit(as.matrix(data), person = "id", item = "item", response = "score")),
         error = "must be a data frame"),
    list(call = quote(irt_fit(data, person = "id", item = "item", response = "score", weights = rep(1, 29))),
         error = "weights must have one value per examinee (30"),
    list(call = quote(irt_fit(data, person = "id", item = "item", response = "score",
                              weights = c(p999 = 1, stats::setNames(rep(1, 29), sprintf("p%03d", 2:30))))),
         error = "no weight for examinee 'p001'"),
    list(call = quote(irt_fit(data, person = "id", item = "item", response = "score", cluster = 2)),
         error = "cluster must be a cluster"),
    list(call = quote(irt_fit(matrix(c(0, 1, 1, 0), 2), cluster = list())),
         error = "cluster is for long-format data"))
  for (case in cases)
    expect_error(eval(case$call), case$error, fixed = TRUE, label = deparse(case$call)[1])
})

test_that("the statistics that need the response matrix refuse a long-format fit", {
  fit <- fit_long(long_fixture(n = 200, items = 5)$long)
  grouped <- fit_long(long_fixture(n = 200, items = 5)$long, group = "grp")
  for (call in list(quote(item_fit(fit)), quote(person_fit(fit)), quote(model_fit(fit)),
                    quote(residuals(fit)), quote(residuals(fit, type = "LD")),
                    quote(item_fit(grouped)), quote(model_fit(grouped))))
    expect_error(eval(call), "needs the response matrix", fixed = TRUE, label = deparse(call))
  expect_error(irt_scores(fit, data = matrix(0, 1, 5)), "scores its own examinees", fixed = TRUE)
})

test_that("missing response codes are left out, or refused with na_action = \"fail\"", {
  data <- long_fixture(n = 200, items = 5)$long
  with_na <- rbind(data, data.frame(id = "p001", item = "item01", score = NA, grp = "g1"))
  expect_identical(coef(fit_long(with_na)), coef(fit_long(data)))
  expect_error(fit_long(with_na, na_action = "fail"), "has missing values", fixed = TRUE)
})

cluster_tests <- function() {
  skip_on_cran()
  skip_if_not(capabilities("sockets"))
}

test_that("a fit over 2 PSOCK workers equals the fit in one process", {
  cluster_tests()
  data <- long_fixture(n = 301)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  one <- fit_long(data$long)
  spread <- fit_long(data$long, cluster = cl)
  expect_identical(coef(spread), coef(one))
  expect_identical(spread$iterations, one$iterations)
  expect_equal(as.numeric(logLik(spread)), as.numeric(logLik(one)), tolerance = 1e-12)
  expect_identical(sum(spread$cluster$examinees), 301L)
  expect_true(all(spread$cluster$examinees > 100))
  # Only parameters and counts travel: the same bytes every iteration.
  expect_length(unique(spread$cluster$bytes_per_iteration), 1L)
  for (method in c("EAP", "MAP")) {
    there <- irt_scores(spread, method = method, cluster = cl)
    expect_identical(rownames(there), unique(data$long$id))
    expect_equal(there, irt_scores(one, method = method), tolerance = 1e-12, label = method)
  }
  expect_error(irt_scores(spread), "give that cluster as cluster =", fixed = TRUE)
  # Case weights go to the shards with their examinees.
  w <- stats::setNames(rep_len(c(1, 3), 301), unique(data$long$id))
  expect_identical(coef(fit_long(data$long, cluster = cl, weights = w)), coef(fit_long(data$long, weights = w)))
})

test_that("standard errors of a fit over 2 PSOCK workers equal those of the fit in one process", {
  cluster_tests()
  data <- long_fixture(n = 301, shift = 0.6)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  cases <- list(list(se_method = "observed"), list(se_method = "crossprod"),
                list(se_method = "sandwich", group = "grp"), list(se_method = "observed", model = "3PL"))
  for (case in cases) {
    label <- paste(case, collapse = " ")
    one <- suppressWarnings(do.call(fit_long, c(list(data$long), case)))
    spread <- suppressWarnings(do.call(fit_long, c(list(data$long, cluster = cl), case)))
    expect_identical(coef(spread), coef(one), label = label)
    # The shards' parts are added in block order: equal to rounding.
    expect_equal(vcov(spread), vcov(one, method = case$se_method), tolerance = 1e-9, label = label)
  }
  expect_error(vcov(spread, method = "crossprod"), "fit it again with se_method = \"crossprod\"", fixed = TRUE)
  expect_error(fit_long(data$long, cluster = cl, se_method = "numerical"), "se_method = \"numerical\" needs E-steps",
               fixed = TRUE)
})

test_that("the workers add their counts among themselves, so this process receives one table per iteration", {
  cluster_tests()
  data <- long_fixture(n = 2000, items = 8)
  one <- fit_long(data$long)
  bytes <- numeric(0)
  for (workers in c(2L, 4L)) {
    cl <- parallel::makePSOCKcluster(workers)
    spread <- fit_long(data$long, cluster = cl)
    parallel::stopCluster(cl)
    expect_identical(coef(spread), coef(one))
    bytes[as.character(workers)] <- stats::median(spread$cluster$bytes_per_iteration)
  }
  # One table of exact counts: 3 limbs of 8 bytes per entry, 16 rows x 61
  # nodes. Two more workers add their parameters and log-likelihoods, not
  # two tables.
  table <- 3 * 8 * 16 * 61
  expect_gt(bytes[["2"]], table)
  expect_lt(bytes[["4"]] - bytes[["2"]], table / 2)
})

test_that("fits with groups and the Rasch variance over 2 PSOCK workers equal the fits in one process", {
  cluster_tests()
  data <- long_fixture(n = 301, shift = 0.6)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  cases <- list(list(group = "grp"), list(model = "Rasch"))
  for (case in cases) {
    one <- do.call(fit_long, c(list(data$long), case))
    spread <- do.call(fit_long, c(list(data$long, cluster = cl), case))
    label <- if (is.null(case$model)) "groups" else case$model
    expect_identical(coef(spread), coef(one), label = label)
    expect_identical(spread$latent$parameters, one$latent$parameters, label = label)
    expect_identical(spread$iterations, one$iterations, label = label)
    expect_equal(as.numeric(logLik(spread)), as.numeric(logLik(one)), tolerance = 1e-12, label = label)
    for (method in c("EAP", "MAP"))
      expect_equal(irt_scores(spread, method = method, cluster = cl), irt_scores(one, method = method),
                   tolerance = 1e-12, label = paste(label, method))
  }
})

test_that("workers that load their own shards fit the items of all of them", {
  cluster_tests()
  data <- long_fixture(graded = TRUE, binary = 3)
  model <- c(rep("2PL", 3), rep("gpcm", 3), rep("graded", 2))
  ids <- unique(data$long$id)
  halves <- split(data$long, data$long$id %in% ids[1:150])[c("TRUE", "FALSE")]
  # The second shard has no response to item08 of the first: the shards'
  # items are put together.
  halves[[2]] <- halves[[2]][halves[[2]]$item != "item08", ]
  paths <- file.path(tempdir(), c("shard1.rds", "shard2.rds"))
  on.exit(unlink(paths))
  saveRDS(halves[[1]], paths[1])
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  second <- halves[[2]]
  sources <- list(paths[1], function() second)
  one <- fit_long(do.call(rbind, halves), model = model, tol = 1e-7)
  spread <- irt_fit(person = "id", item = "item", response = "score", model = model, tol = 1e-7,
                    cluster = cl, shards = sources)
  # The starting values agree to rounding (their sums are merged in another
  # order), so the estimates agree within tol.
  expect_equal(coef(spread), coef(one), tolerance = 1e-5)
  expect_equal(as.numeric(logLik(spread)), as.numeric(logLik(one)), tolerance = 1e-10)
  expect_identical(spread$cluster$examinees, c(150L, length(unique(second$id))))
  scores <- irt_scores(spread, cluster = cl)
  expect_length(scores, 2L)
  expect_identical(rownames(scores[[1]]), unique(halves[[1]]$id))
  expect_identical(rownames(scores[[2]]), unique(second$id))
  expect_equal(do.call(rbind, unname(scores)), irt_scores(one)[c(unique(halves[[1]]$id), unique(second$id)), , drop = FALSE],
               tolerance = 1e-5)
  expect_error(irt_fit(person = "id", item = "item", response = "score", cluster = cl, shards = paths[1]),
               "one source per worker of cluster (2)", fixed = TRUE)
})

# Has the worker (a PSOCK node, or the daemon whose pid is `pid` among those
# `run` reaches) end or stop itself with tools::pskill at the E-step of its
# `at`-th task on an open block, deterministically mid-fit: a counter in a
# trace on the package's block lookup of that worker (kept in the trace, as
# daemons clear their global environment between tasks).
disturb_worker <- function(run, pid, at, signal) {
  run(function(pid, at, signal, lib) {
    if (Sys.getpid() != pid) return(FALSE)
    ns <- loadNamespace("Quenmire", lib.loc = c(lib, .libPaths()))
    tick <- local({
      steps <- 0L
      function() {
        steps <<- steps + 1L
        if (steps == at) tools::pskill(Sys.getpid(), signal)
      }
    })
    trace("block_at", where = ns, print = FALSE, tracer = bquote(if (stage == "open") .(tick)()))
    TRUE
  }, pid, at, signal, dirname(getNamespaceInfo("Quenmire", "path")))
}

# One task per daemon of a mirai compute profile (each held long enough
# that no daemon takes two): f(...) on each.
on_each_daemon <- function(f, ..., n, compute = NULL) {
  arguments <- list(...)
  unlist(mirai::collect_mirai(lapply(seq_len(n), function(k)
    mirai::mirai({
      Sys.sleep(0.5)
      do.call(f, arguments)
    }, f = f, arguments = arguments, .compute = compute))))
}

running <- function(p) {
  # A process that has ended but not been reaped (a zombie) is not running.
  status <- sprintf("/proc/%d/status", p)
  file.exists(status) && !any(grepl("^State:.*zombie", readLines(status)))
}

test_that("a worker killed or stopped during a fit has its block reloaded, and the estimates are those of an undisturbed fit", {
  cluster_tests()
  skip_on_os("windows")
  data <- long_fixture(n = 2000, items = 30)
  undisturbed <- fit_long(data$long, tol = 1e-6)
  cases <- list(list(signal = tools::SIGKILL, timeout = 600, says = "worker 2 of 3 on host [^ ]+ could not be reached"),
                list(signal = tools::SIGSTOP, timeout = 2, says = "worker 2 of 3 on host [^ ]+ did not answer within 2 seconds"))
  for (case in cases) {
    cl <- parallel::makePSOCKcluster(3)
    pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
    disturb_worker(function(f, ...) parallel::clusterCall(cl[2], f, ...), pids[2], 8L, case$signal)
    expect_message(spread <- fit_long(data$long, cluster = cl, tol = 1e-6, cluster_timeout = case$timeout),
                   paste0(case$says, ".* in the E-step of iteration [0-9]+; its block 2 will be loaded again"))
    expect_identical(coef(spread), coef(undisturbed))
    expect_identical(spread$iterations, undisturbed$iterations)
    expect_equal(as.numeric(logLik(spread)), as.numeric(logLik(undisturbed)), tolerance = 1e-12)
    expect_identical(spread$cluster$lost, 1L)
    # The survivors hold the lost worker's block and score it.
    expect_false(2L %in% spread$cluster$placement)
    expect_equal(irt_scores(spread, cluster = cl), irt_scores(undisturbed), tolerance = 1e-12)
    for (p in pids) if (running(p)) {
      tools::pskill(p, tools::SIGCONT)
      tools::pskill(p)
    }
    for (k in seq_along(cl)) try(parallel::stopCluster(cl[k]), silent = TRUE)
  }
})

test_that("a fit ends with an error once no worker is left", {
  cluster_tests()
  skip_on_os("windows")
  data <- long_fixture(n = 2000, items = 30)
  expect_error(fit_long(data$long, cluster_timeout = 0), "cluster_timeout must be a positive number")
  expect_error(fit_long(data$long, cluster_timeout = "1"), "cluster_timeout must be a positive number")
  cl <- parallel::makePSOCKcluster(1)
  pid <- unlist(parallel::clusterCall(cl, Sys.getpid))
  disturb_worker(function(f, ...) parallel::clusterCall(cl, f, ...), pid, 4L, tools::SIGKILL)
  expect_error(suppressMessages(fit_long(data$long, cluster = cl, tol = 1e-6)),
               "no worker of the cluster is left in the E-step of iteration 3")
  try(parallel::stopCluster(cl), silent = TRUE)
})

mirai_tests <- function() {
  cluster_tests()
  skip_if_not_installed("mirai")
}

test_that("a fit over a mirai::make_cluster() cluster equals the fit in one process, also when a daemon is killed", {
  mirai_tests()
  data <- long_fixture(n = 2000, items = 30)
  one <- fit_long(data$long, tol = 1e-6)
  cl <- mirai::make_cluster(3)
  on.exit(parallel::stopCluster(cl))
  spread <- fit_long(data$long, cluster = cl, tol = 1e-6)
  expect_identical(coef(spread), coef(one))
  expect_identical(spread$iterations, one$iterations)
  expect_equal(irt_scores(spread, method = "MAP", cluster = cl), irt_scores(one, method = "MAP"), tolerance = 1e-12)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  skip_on_os("windows")
  disturb_worker(function(f, ...) on_each_daemon(f, ..., n = 3, compute = attr(cl, "id")),
                 pids[2], 6L, tools::SIGKILL)
  expect_message(again <- fit_long(data$long, cluster = cl, tol = 1e-6), "could not be reached")
  expect_identical(coef(again), coef(one))
  expect_identical(again$iterations, one$iterations)
})

test_that("a fit over mirai daemons (cluster = \"mirai\") equals the fit in one process", {
  mirai_tests()
  data <- long_fixture(n = 301)
  mirai::daemons(0)
  expect_error(fit_long(data$long, cluster = "mirai"), "none are connected", fixed = TRUE)
  mirai::daemons(2)
  on.exit(mirai::daemons(0))
  one <- fit_long(data$long)
  spread <- fit_long(data$long, cluster = "mirai")
  expect_identical(coef(spread), coef(one))
  expect_identical(spread$iterations, one$iterations)
  expect_equal(irt_scores(spread, cluster = "mirai"), irt_scores(one), tolerance = 1e-12)
  # Shards the daemons load themselves: as many as wanted, whatever the
  # number of daemons.
  ids <- unique(data$long$id)
  thirds <- split(data$long, match(data$long$id, ids) %% 3)
  paths <- file.path(tempdir(), sprintf("mirai-shard%d.rds", 1:3))
  on.exit(unlink(paths), add = TRUE)
  for (k in 1:3) saveRDS(thirds[[k]], paths[k])
  loaded <- irt_fit(person = "id", item = "item", response = "score", cluster = "mirai", shards = paths)
  expect_equal(coef(loaded), coef(fit_long(do.call(rbind, unname(thirds)))), tolerance = 1e-5)
  expect_length(irt_scores(loaded, cluster = "mirai"), 3L)
  # A daemon killed mid-fit: its block goes to another.
  skip_on_os("windows")
  pids <- on_each_daemon(Sys.getpid, n = 2)
  disturb_worker(function(f, ...) on_each_daemon(f, ..., n = 2), pids[2], 6L, tools::SIGKILL)
  expect_message(again <- fit_long(data$long, cluster = "mirai"), "could not be reached \\(mirai error")
  expect_identical(coef(again), coef(one))
  expect_identical(again$cluster$lost, 1L)
})

test_that("a fit resumed from its checkpoint ends at the estimates of an uninterrupted fit", {
  data <- long_fixture(n = 400, items = 8)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  cases <- list(list(), list(group = "grp"))
  for (case in cases) {
    whole <- do.call(fit_long, c(list(data$long, tol = 1e-7), case))
    # Stopped after 7 iterations: the checkpoint is of the cycle begun last.
    stopped <- suppressWarnings(do.call(fit_long, c(list(data$long, tol = 1e-7, max_iterations = 7,
                                                         checkpoint = file), case)))
    expect_false(stopped$converged)
    expect_message(resumed <- do.call(fit_long, c(list(data$long, tol = 1e-7, resume = file), case)),
                   "going on from the checkpoint")
    label <- if (length(case)) "groups" else "one group"
    expect_identical(coef(resumed), coef(whole), label = label)
    expect_identical(resumed$iterations, whole$iterations, label = label)
    expect_identical(resumed$latent$parameters, whole$latent$parameters, label = label)
  }
  # Over a cluster too.
  skip_on_cran()
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  suppressWarnings(fit_long(data$long, tol = 1e-7, max_iterations = 5, checkpoint = file, cluster = cl))
  expect_identical(coef(suppressMessages(fit_long(data$long, tol = 1e-7, resume = file, cluster = cl))),
                   coef(fit_long(data$long, tol = 1e-7)))
})

test_that("checkpoint and resume refuse what they cannot use", {
  data <- long_fixture(n = 200, items = 5)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  suppressWarnings(fit_long(data$long, max_iterations = 3, checkpoint = file))
  other <- tempfile(fileext = ".rds")
  saveRDS(list(1), other)
  on.exit(unlink(other), add = TRUE)
  cases <- list(
    list(call = quote(fit_long(data$long, model = "1PL", resume = file)), error = "its free parameters differ"),
    list(call = quote(fit_long(data$long[data$long$item != "item05", ], resume = file)),
         error = "is the checkpoint of another fit: its items"),
    list(call = quote(fit_long(data$long, resume = other)), error = "is not a checkpoint file"),
    list(call = quote(fit_long(data$long, resume = file.path(tempdir(), "none.rds"))), error = "no such file"),
    list(call = quote(fit_long(data$long, checkpoint = file.path(tempdir(), "no", "dir.rds"))),
         error = "does not exist"),
    list(call = quote(fit_long(data$long, checkpoint = 1)), error = "checkpoint must be the path of a file"),
    list(call = quote(irt_fit(data$x, checkpoint = file)), error = "checkpoint and resume are for long-format data"))
  for (case in cases)
    expect_error(eval(case$call), case$error, fixed = TRUE, label = deparse(case$call))
})
