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

test_that("predict() gives the model's probabilities and expected scores at new traits", {
  fit <- irt_fit(convention_data(items = 5))
  theta <- c(-2, 0, 1.5)
  coefs <- coef(fit)
  p <- predict(fit, newdata = theta)
  expect_named(p, colnames(fit$data))
  for (item in names(p)) {
    correct <- plogis(coefs[item, "a1"] * theta + coefs[item, "d"])
    expect_equal(unname(p[[item]]), unname(cbind(1 - correct, correct)), info = item)
    expect_identical(colnames(p[[item]]), c("0", "1"))
  }
  # Graded items coded 1 to 4: P(X >= k) = logistic(a theta + d_k) and the
  # expected score in those codes.
  set.seed(4)
  t0 <- rnorm(400)
  x <- sapply(1:3, function(j) 1 + findInterval(t0 + rnorm(400), c(-1, 0, 1)))
  colnames(x) <- paste0("g", 1:3)
  graded <- irt_fit(x, model = "graded")
  gc <- coef(graded)
  expected <- predict(graded, newdata = data.frame(theta = theta), type = "expected")
  for (item in colnames(x)) {
    above <- cbind(1, plogis(outer(gc[item, "a1"] * theta, gc[item, c("d1", "d2", "d3")], "+")), 0)
    probs <- above[, 1:4] - above[, 2:5]
    expect_equal(unname(expected[, item]), drop(probs %*% 1:4), info = item)
  }
  expect_identical(colnames(predict(graded, newdata = 0)$g1), c("1", "2", "3", "4"))
  # Several dimensions take the trait columns by name.
  two <- irt_fit(convention_data(items = 6), dims = 2, grid = quadrature_grid(2, points = 9))
  points <- data.frame(other = 1:2, theta2 = c(0.5, -1), theta1 = c(0, 2))
  by_name <- predict(two, newdata = points, type = "expected")
  expect_equal(by_name, predict(two, newdata = cbind(c(0, 2), c(0.5, -1)), type = "expected"))
})

test_that("predict() checks its traits", {
  fit <- irt_fit(convention_data(items = 5))
  two <- irt_fit(convention_data(items = 6), dims = 2, grid = quadrature_grid(2, points = 9))
  cases <- list(
    list(quote(predict(fit)), "predict\\(\\) needs newdata"),
    list(quote(predict(fit, newdata = c(0, NA))), "newdata must be finite numbers; row 2"),
    list(quote(predict(fit, newdata = "a")), "newdata must be the latent traits"),
    list(quote(predict(two, newdata = c(0, 1))), "one numeric column per dimension \\(2"),
    list(quote(predict(fit, newdata = numeric(0))), "newdata has no trait values"),
    list(quote(predict(fit, newdata = 0, type = "link")), "type must be one of"),
    list(quote(predict(fit, newdata = 0, se.fit = TRUE)), "no argument 'se.fit'"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("tidy(), glance() and augment() give the fit's parameters, summary and scores", {
  x <- convention_data(items = 5)
  x[c(3, 7), ] <- NA
  fit <- irt_fit(x, na_action = "omit")
  tidied <- tidy(fit, conf.int = TRUE)
  with_se <- coef(fit, se = TRUE)
  expect_identical(nrow(tidied), 10L)
  cells <- cbind(tidied$item, tidied$parameter)
  expect_equal(tidied$estimate, unname(with_se[cells]))
  expect_equal(tidied$std.error, unname(with_se[cbind(tidied$item, paste0("se_", tidied$parameter))]))
  expect_equal(as.matrix(tidied[, c("conf.low", "conf.high")]), unname(confint(fit)[tidied$term, ]),
               ignore_attr = TRUE)
  irt <- tidy(fit, parameterisation = "irt", conf.level = 0.9)
  b <- irt[irt$parameter == "b", ]
  expect_equal(b$estimate, unname(coef(fit, parameterisation = "irt")[b$item, "b"]))
  expect_false("conf.low" %in% names(irt))
  # Latent parameters have their own rows.
  groups <- irt_fit(convention_data(items = 5), group = factor(rep(c("r", "f"), each = 150), levels = c("r", "f")))
  latent <- tidy(groups)
  expect_true(all(c("mean_theta.f", "sd_theta.f") %in% latent$term[is.na(latent$item)]))

  glanced <- glance(fit)
  expect_identical(nrow(glanced), 1L)
  expect_equal(unlist(glanced[c("logLik", "AIC", "BIC", "nobs", "df")]),
               c(logLik = as.numeric(logLik(fit)), AIC = AIC(fit), BIC = BIC(fit), nobs = nobs(fit), df = 10))
  expect_true(glanced$converged)
  expect_identical(glance(groups)$groups, 2L)

  augmented <- augment(fit)
  expect_identical(nrow(augmented), nrow(x))
  expect_equal(augmented$.theta, unname(irt_scores(fit)[, "theta"]))
  expect_true(all(is.na(augmented$.theta[c(3, 7)])) && all(is.na(augmented$q1[c(3, 7)])))
  expect_equal(as.matrix(augmented[-c(3, 7), colnames(x)]), x[-c(3, 7), ], ignore_attr = TRUE)
  extra <- augment(fit, data = data.frame(id = seq_len(nrow(x))))
  expect_identical(names(extra), c("id", ".theta", ".se_theta"))
  expect_equal(extra$.se_theta, unname(irt_scores(fit)[, "se_theta"]))
  expect_error(augment(fit, data = data.frame(id = 1:3)), "one row per row of the fit's data \\(300\\)")
  for (call in list(quote(tidy(fit, exponentiate = TRUE)), quote(glance(fit, extra = 1)), quote(augment(fit, newdata = 0))))
    expect_error(eval(call), "has no argument", info = deparse(call))
})
