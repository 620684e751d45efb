# Latent regression: the trait means linear in person covariates, scores
# and plausible values conditioned on them, Rubin's rules.

regression_data <- function(n, items, beta, seed, missing = 0) {
  set.seed(seed)
  covariates <- data.frame(age = rnorm(n), sex = factor(sample(c("f", "m"), n, TRUE)))
  mu <- beta[1] * covariates$age + beta[2] * (covariates$sex == "m")
  theta <- mu + rnorm(n)
  a <- seq(0.8, 2, length.out = items)
  d <- seq(-1.5, 1.5, length.out = items)
  x <- (matrix(runif(n * items), n) < plogis(outer(theta, a) + rep(d, each = n))) * 1L
  if (missing > 0) x[sample(length(x), round(missing * length(x)))] <- NA
  colnames(x) <- paste0("i", seq_len(items))
  list(x = x, covariates = covariates, theta = theta, mu = mu)
}

# The marginal log-likelihood of a 2PL with a latent regression in plain R:
# each examinee's prior is the normal density at the nodes around x_i'b
# (residual SD s, one or one per examinee), normalised over the nodes;
# missing responses left out. `each` gives the examinees' terms.
regression_loglik <- function(x, a, d, mu, s, nodes, weights = rep(1, nrow(x)), each = FALSE) {
  s <- rep_len(s, nrow(x))
  terms_of <- numeric(nrow(x))
  for (i in seq_len(nrow(x))) {
    log_prior <- dnorm(nodes, mu[i], s[i], log = TRUE)
    log_prior <- log_prior - log(sum(exp(log_prior - max(log_prior)))) - max(log_prior)
    terms <- log_prior
    for (j in which(!is.na(x[i, ]))) {
      p <- plogis(a[j] * nodes + d[j])
      terms <- terms + if (x[i, j] == 1) log(p) else log1p(-p)
    }
    top <- max(terms)
    terms_of[i] <- top + log(sum(exp(terms - top)))
  }
  if (each) terms_of else sum(weights * terms_of)
}

# Central differences of f at x: the gradient and the Hessian.
numerical_curvature <- function(f, x, h = 1e-4) {
  k <- length(x)
  e <- function(j, by) replace(numeric(k), j, by)
  gradient <- vapply(seq_len(k), function(j) (f(x + e(j, h)) - f(x - e(j, h))) / (2 * h), numeric(1))
  hessian <- matrix(0, k, k)
  for (j in seq_len(k)) for (m in seq_len(j)) {
    hessian[j, m] <- hessian[m, j] <- (f(x + e(j, h) + e(m, h)) - f(x + e(j, h) - e(m, h)) -
                                         f(x - e(j, h) + e(m, h)) + f(x - e(j, h) - e(m, h))) / (4 * h^2)
  }
  list(gradient = gradient, hessian = hessian)
}

test_that("known regression coefficients are recovered within their standard errors", {
  sim <- regression_data(4000, 25, c(0.6, -0.5), seed = 11)
  fit <- irt_fit(sim$x, covariates = ~ age + sex, covariate_data = sim$covariates, se = FALSE)
  table <- latent_regression(fit)$coefficients
  free <- table[!table$fixed, ]
  expect_equal(free$term, c("age", "sexm"))
  expect_true(all(abs(free$estimate - c(0.6, -0.5)) < 3.5 * free$se))
  expect_true(all(free$se > 0.01 & free$se < 0.05))
  # R^2 of the simulated means around a residual variance of 1.
  expect_equal(unname(latent_regression(fit)$r2), var(sim$mu) / (var(sim$mu) + 1), tolerance = 0.05)
})

test_that("a regression on the intercept alone is the model without covariates", {
  sim <- regression_data(600, 8, c(0, 0), seed = 3, missing = 0.1)
  w <- seq(0.5, 1.5, length.out = 600)
  group <- rep(c("a", "b"), 300)
  cases <- list(list(), list(weights = w), list(group = group, weights = w))
  for (case in cases) {
    base <- do.call(irt_fit, c(list(sim$x, se = FALSE, tol = 1e-7), case))
    one <- do.call(irt_fit, c(list(sim$x, se = FALSE, tol = 1e-7, covariates = ~ 1,
                                   covariate_data = sim$covariates), case))
    expect_equal(one$loglik, base$loglik, tolerance = 1e-7)
    expect_equal(coef(one), coef(base), tolerance = 1e-4)
    expect_equal(one$df, base$df)
    if (!is.null(case$group)) {
      intercept <- latent_regression(one)$coefficients
      expect_equal(intercept$estimate[2], unname(base$latent$means[2, 1]), tolerance = 1e-4)
    }
  }
})

test_that("the log-likelihood is the grid likelihood with every examinee's own prior, at its maximum", {
  sim <- regression_data(40, 5, c(0.8, -0.6), seed = 5, missing = 0.15)
  grid <- quadrature_grid(1, points = 31)
  w <- seq(0.5, 2, length.out = 40)
  # The items held at known values, so that the regression alone moves.
  items <- cbind(a1 = c(1, 1.5, 0.8, 1.2, 2), d = c(-1, 0.5, 0, 1, -0.5), g = 0)
  rownames(items) <- colnames(sim$x)
  fit <- irt_fit(sim$x, covariates = ~ age + sex, covariate_data = sim$covariates, grid = grid,
                 weights = w, tol = 1e-9, se = FALSE, fixed = items)
  p <- coef(fit)
  b <- latent_regression(fit)$coefficients$estimate
  design <- model.matrix(~ age + sex, sim$covariates)
  at <- function(beta) regression_loglik(sim$x, p[, "a1"], p[, "d"], drop(design %*% beta), 1,
                                         grid$nodes[, 1], w * 40 / sum(w))
  expect_equal(fit$loglik, at(b), tolerance = 1e-8)
  # The coefficients maximise it (items held): the gradient vanishes and
  # its curvature is the information behind the standard errors.
  h <- 1e-4
  for (j in 2:3) {
    e <- replace(numeric(3), j, h)
    gradient <- (at(b + e) - at(b - e)) / (2 * h)
    expect_lt(abs(gradient), 1e-4)
  }
  curvature <- matrix(0, 2, 2)
  for (j in 1:2) for (k in 1:2) {
    ej <- replace(numeric(3), j + 1, h)
    ek <- replace(numeric(3), k + 1, h)
    curvature[j, k] <- (at(b + ej + ek) - at(b + ej - ek) - at(b - ej + ek) + at(b - ej - ek)) / (4 * h^2)
  }
  expect_equal(latent_regression(fit)$coefficients$se[2:3], sqrt(diag(solve(-curvature))),
               tolerance = 1e-4)
})

test_that("the standard errors cover item parameters, coefficients and residual SDs together", {
  # Two groups: the second has an intercept and a residual SD of its own.
  sim <- regression_data(160, 4, c(0.7, -0.5), seed = 21, missing = 0.1)
  group <- rep(c("a", "b"), 80)
  grid <- quadrature_grid(1, points = 31)
  nodes <- grid$nodes[, 1]
  cases <- list(list(name = "one group", group = NULL),
                list(name = "two groups", group = group))
  for (case in cases) {
    fit <- irt_fit(sim$x, covariates = ~ age + sex, covariate_data = sim$covariates, group = case$group,
                   grid = grid, tol = 1e-10, max_iterations = 5000)
    p <- coef(fit)
    b <- latent_regression(fit)$coefficients
    two <- !is.null(case$group)
    # The free coefficients' columns: group b's intercept, age, sexm.
    design <- model.matrix(~ age + sex, sim$covariates)[, -1]
    if (two) design <- cbind(second = group == "b", design)
    # The parameters in the order of vcov(fit): a1 and d per item, the
    # residual SD of group b, the free coefficients.
    free_b <- b$estimate[!b$fixed]
    start <- c(as.vector(t(p[, c("a1", "d")])), if (two) fit$latent$sds[2, 1], free_b)
    loglik <- function(v, each = FALSE) {
      items <- matrix(v[1:8], 4, byrow = TRUE)
      sd <- if (two) ifelse(group == "b", v[9], 1) else 1
      beta <- v[(9 + two):length(v)]
      mu <- drop(design %*% beta)
      regression_loglik(sim$x, items[, 1], items[, 2], mu, sd, nodes, each = each)
    }
    expect_equal(loglik(start), fit$loglik, tolerance = 1e-8, info = case$name)
    numerical <- numerical_curvature(loglik, start)
    expect_lt(max(abs(numerical$gradient)), 1e-3)
    expected <- solve(-numerical$hessian)
    v <- vcov(fit)
    expect_equal(nrow(v), length(start), info = case$name)
    expect_equal(unname(v), expected, tolerance = 1e-4, info = case$name)
    expect_equal(vcov(fit, method = "numerical"), v, tolerance = 1e-4, info = case$name)
    # The coefficients' SEs of latent_regression() are those of vcov(fit),
    # above the SEs with the items held.
    se <- latent_regression(fit)$coefficients$se[!b$fixed]
    rows <- length(start) - length(free_b) + seq_along(free_b)
    expect_equal(se, sqrt(diag(expected))[rows], tolerance = 1e-4, info = case$name)
    held <- sqrt(diag(solve(-numerical$hessian[rows, rows])))
    expect_true(all(se > held), info = case$name)
    # The cross products of the examinees' scores.
    scores <- sapply(seq_along(start), function(j) {
      e <- replace(numeric(length(start)), j, 1e-5)
      (loglik(start + e, each = TRUE) - loglik(start - e, each = TRUE)) / 2e-5
    })
    expect_equal(unname(vcov(fit, method = "crossprod")), solve(crossprod(scores)), tolerance = 1e-4,
                 info = case$name)
  }
})

test_that("scores and plausible values condition on the covariates", {
  sim <- regression_data(800, 10, c(1, -1), seed = 9)
  fit <- irt_fit(sim$x, covariates = ~ age + sex, covariate_data = sim$covariates, se = FALSE)
  plain <- irt_fit(sim$x, se = FALSE)
  eap <- irt_scores(fit)
  # Under the regression the scores follow the covariates' means more closely.
  expect_gt(cor(eap$theta, sim$mu), cor(irt_scores(plain)$theta, sim$mu) + 0.01)
  # Two examinees with the same responses and other covariates get other scores.
  same <- which(duplicated(sim$x) | duplicated(sim$x, fromLast = TRUE))
  key <- apply(sim$x[same, ], 1, paste, collapse = "")
  pair <- same[key == key[1]][1:2]
  expect_false(isTRUE(all.equal(eap$theta[pair[1]], eap$theta[pair[2]])))
  # Plausible values: their mean and variance over the draws are the
  # posterior's.
  set.seed(1)
  pv <- irt_scores(fit, method = "PV", draws = 200, format = "matrix")
  values <- sapply(pv, function(m) m[, 1])
  expect_equal(mean(rowMeans(values) - eap$theta), 0, tolerance = 0.01)
  expect_equal(mean(apply(values, 1, var)) / mean(eap$se_theta^2), 1, tolerance = 0.05)
  map <- irt_scores(fit, method = "MAP")
  expect_gt(cor(map$theta, eap$theta), 0.99)
  # Long and wide forms hold the same draws.
  set.seed(2)
  long <- irt_scores(fit, method = "PV", draws = 3, shape = "long")
  set.seed(2)
  wide <- irt_scores(fit, method = "PV", draws = 3)
  expect_equal(nrow(long), 3 * 800)
  expect_equal(long$theta[long$draw == 2], unname(wide$pv2_theta))
  # Drawn item parameters and coefficients add their uncertainty.
  set.seed(3)
  drawn <- irt_scores(fit, method = "PV", draws = 4, parameter_draws = TRUE, format = "matrix")
  expect_length(drawn, 4)
  expect_true(all(vapply(drawn, function(m) all(is.finite(m)), logical(1))))
  # Simulated traits of the fit's examinees lie around their regression means.
  traits <- attr(simulate(fit, seed = 1)[[1]], "theta")[, 1]
  means <- drop(model.matrix(~ age + sex, sim$covariates) %*% latent_regression(fit)$coefficients$estimate)
  expect_equal(var(traits - means), 1, tolerance = 0.15)
  expect_equal(sd(attr(simulate(fit, n = 4000, seed = 1)[[1]], "theta")), sqrt(var(means) + 1), tolerance = 0.1)
})

test_that("Rubin's rules combine the analyses of the plausible values", {
  estimates <- cbind(b0 = c(1.0, 1.2, 0.9, 1.1, 1.05), b1 = c(0.30, 0.25, 0.35, 0.28, 0.32))
  variances <- cbind(b0 = c(0.04, 0.05, 0.045, 0.05, 0.04), b1 = c(0.01, 0.012, 0.011, 0.01, 0.009))
  pooled <- pool_pv(estimates, variances)
  m <- 5
  qbar <- colMeans(estimates)
  ubar <- colMeans(variances)
  b <- apply(estimates, 2, function(v) sum((v - mean(v))^2) / (m - 1))
  t <- ubar + (1 + 1 / m) * b
  r <- (1 + 1 / m) * b / ubar
  expect_equal(pooled$estimate, unname(qbar))
  expect_equal(pooled$within, unname(ubar))
  expect_equal(pooled$between, unname(b))
  expect_equal(pooled$total, unname(t))
  expect_equal(pooled$df, unname((m - 1) * (1 + 1 / r)^2))
  # Barnard and Rubin's degrees of freedom with 50 complete-data df.
  lambda <- (1 + 1 / m) * b / t
  observed <- 51 / 53 * 50 * (1 - lambda)
  classic <- (m - 1) / lambda^2
  expect_equal(pool_pv(estimates, variances, df_complete = 50)$df, unname(1 / (1 / classic + 1 / observed)))
  # Fitted analyses: coef() and vcov() of each.
  set.seed(4)
  frames <- lapply(1:4, function(k) data.frame(y = rnorm(30), z = rnorm(30)))
  models <- lapply(frames, function(f) lm(y ~ z, f))
  from_models <- pool_pv(models)
  expect_equal(from_models$estimate, unname(colMeans(t(sapply(models, coef)))))
  expect_equal(from_models$within, unname(colMeans(t(sapply(models, function(f) diag(vcov(f)))))))
  expect_error(pool_pv(estimates[1, , drop = FALSE], variances[1, , drop = FALSE]), "at least 2")
  expect_error(pool_pv(estimates, variances[, 1]), "shape of estimates")
})

test_that("bad covariate input is refused by name", {
  sim <- regression_data(100, 5, c(0.5, 0.5), seed = 2)
  cov <- sim$covariates
  with_na <- replace(cov, "age", list(replace(cov$age, 7, NA)))
  collinear <- transform(cov, twice = 2 * age)
  cases <- list(
    list(args = list(covariates = ~ age + ses, covariate_data = cov), message = "'ses'"),
    list(args = list(covariates = ~ age, covariate_data = with_na), message = "covariate 'age' is missing for 1 examinee.*row 7"),
    list(args = list(covariates = ~ age, covariate_data = cov[1:50, ]), message = "one row per row of data \\(100\\)"),
    list(args = list(covariates = ~ 0 + age, covariate_data = cov), message = "intercept"),
    list(args = list(covariates = "age", covariate_data = cov), message = "one-sided formula"),
    list(args = list(covariates = ~ age), message = "needs covariate_data"),
    list(args = list(covariate_data = cov), message = "give the formula as covariates"),
    list(args = list(covariates = ~ age, covariate_data = as.matrix(cov)), message = "must be a data frame"),
    list(args = list(covariates = ~ age + twice, covariate_data = collinear), message = "linearly dependent"),
    list(args = list(covariates = ~ age, covariate_data = cov, density = "EH"), message = "density"),
    list(args = list(covariates = ~ age, covariate_data = cov, prior = TRUE), message = "standard models"),
    list(args = list(covariates = ~ age, covariate_data = cov, structure = "bifactor"), message = "prior of their own"))
  for (case in cases)
    expect_error(do.call(irt_fit, c(list(sim$x), case$args)), case$message)
  fit <- irt_fit(sim$x, covariates = ~ age, covariate_data = cov, se = FALSE)
  expect_error(irt_scores(fit, per = "pattern"), "per = \"examinee\"")
  expect_error(irt_scores(fit, data = sim$x[1:3, ]), "covariate_data")
  expect_error(latent_regression(irt_fit(sim$x, se = FALSE)), "no latent regression")
  # New rows scored with their own covariates, and with groups their own
  # groups' intercepts and residual SDs.
  new <- irt_scores(fit, data = sim$x[1:3, ], covariate_data = cov[1:3, ])
  expect_equal(new$theta, irt_scores(fit)$theta[1:3], tolerance = 1e-8)
  more <- regression_data(600, 8, c(0.5, 0.5), seed = 4)
  group <- rep(c("a", "b"), 300)
  grouped <- irt_fit(more$x, covariates = ~ age, covariate_data = more$covariates, group = group, se = FALSE)
  rows <- c(2, 3, 8)
  for (method in c("EAP", "MAP")) {
    new <- irt_scores(grouped, data = more$x[rows, ], covariate_data = more$covariates[rows, ], group = group[rows],
                      method = method)
    expect_equal(new$theta, irt_scores(grouped, method = method)$theta[rows], tolerance = 1e-6, info = method)
  }
  expect_error(irt_scores(grouped, data = more$x[rows, ], covariate_data = more$covariates[rows, ]), "give the group")
})

test_that("the memory guard counts every examinee's own prior under a regression", {
  set.seed(6)
  x <- matrix(rbinom(20000 * 10, 1, 0.5), 20000)
  regression <- list(x = cbind(1, rnorm(20000)), start = matrix(0, 2, 1))
  # 1,024 distinct patterns fit in 5 MB; 20,000 examinees' weights at 61
  # nodes do not.
  expect_null(Quenmire:::check_memory(x, 61, rep(2L, 10), TRUE, "irt_fit()", available = 5e6))
  expect_error(Quenmire:::check_memory(x, 61, rep(2L, 10), TRUE, "irt_fit()", available = 5e6,
                                       regression = regression),
               "latent regression of 20,000 examinees on a grid of 61 nodes")
  expect_null(Quenmire:::check_memory(x, 61, rep(2L, 10), TRUE, "irt_fit()", available = 1e8,
                                      regression = regression))
})

test_that("long-format data take covariates from their columns or a table keyed by person", {
  sim <- regression_data(300, 6, c(0.5, -0.5), seed = 8, missing = 0.1)
  ids <- sprintf("p%03d", 1:300)
  long <- data.frame(id = rep(ids, 6), item = rep(colnames(sim$x), each = 300), y = as.vector(sim$x))
  long <- long[!is.na(long$y), ][c(300:1, 301:sum(!is.na(sim$x))), ]
  long$age <- sim$covariates$age[match(long$id, ids)]
  long$sex <- sim$covariates$sex[match(long$id, ids)]
  wide <- irt_fit(sim$x, covariates = ~ age + sex, covariate_data = sim$covariates, se = FALSE)
  expect_message(from_columns <- irt_fit(long, person = "id", item = "item", response = "y",
                                         covariates = ~ age + sex, se = FALSE), "response matrix of 300 persons")
  keyed <- data.frame(id = rev(ids), age = rev(sim$covariates$age), sex = rev(sim$covariates$sex))
  from_table <- suppressMessages(irt_fit(long, person = "id", item = "item", response = "y",
                                         covariates = ~ age + sex, covariate_data = keyed, se = FALSE))
  for (f in list(from_columns, from_table)) {
    expect_equal(f$loglik, wide$loglik, tolerance = 1e-8)
    expect_equal(latent_regression(f)$coefficients$estimate, latent_regression(wide)$coefficients$estimate,
                 tolerance = 1e-6)
  }
  # The fit keeps the call as given, has its standard errors, and scores
  # new long data (persons in another order, an item not taken) alike.
  expect_identical(from_columns$call$data, quote(long))
  v <- vcov(from_columns)
  expect_equal(v, vcov(wide)[rownames(v), colnames(v)], tolerance = 1e-5)
  own <- irt_scores(from_columns)
  some <- long[long$id %in% ids[c(9, 4, 250)] & long$item != "i3", ]
  new <- irt_scores(from_columns, data = some)
  expect_equal(rownames(new), unique(some$id))
  shorter <- sim$x[match(unique(some$id), ids), ]
  shorter[, "i3"] <- NA
  expect_equal(new$theta, irt_scores(wide, data = shorter,
                                     covariate_data = sim$covariates[match(unique(some$id), ids), ])$theta,
               tolerance = 1e-6)
  again <- irt_scores(from_columns, data = long[long$id %in% ids[1:3], ])
  expect_equal(again$theta, own[rownames(again), "theta"], tolerance = 1e-6)
  expect_error(irt_scores(from_columns, data = transform(some, item = "i99")), "item 'i99'")
  varying <- long
  varying$age[5] <- varying$age[5] + 1
  expect_error(suppressMessages(irt_fit(varying, person = "id", item = "item", response = "y", covariates = ~ age)),
               "covariate 'age' takes more than one value for person")
  expect_error(irt_fit(long, person = "id", item = "item", response = "y", covariates = ~ age,
                       covariate_data = keyed[-3, ]), "no row for person")
  expect_error(irt_fit(long, person = "id", item = "item", response = "y", covariates = ~ age,
                       weights = rep(1, 300)), "weights and group are not available")
})
