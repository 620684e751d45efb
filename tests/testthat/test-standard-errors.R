# Standard errors of item parameters against a plain-R marginal
# log-likelihood written from the model formulas: its Hessian and its
# per-row scores by finite differences.

# Category probabilities of every item at the nodes, from the free
# parameters `par` laid into the coef() matrix `coefs` (the guessing
# parameter as a logit in `par`).
reference_probabilities <- function(coefs, free, par, kinds, nodes) {
  z <- coefs
  if ("g" %in% colnames(z)) z[, "g"] <- stats::qlogis(pmin(pmax(z[, "g"], 1e-12), 1 - 1e-12))
  cells <- which(t(free), arr.ind = TRUE)
  z[cbind(cells[, 2], cells[, 1])] <- par
  dims <- ncol(nodes)
  lapply(seq_len(nrow(z)), function(i) {
    eta <- drop(nodes %*% z[i, seq_len(dims)])
    if (kinds[i] == "graded") {
      d <- z[i, -seq_len(dims)]
      d <- d[!is.na(d)]
      bound <- cbind(1, sapply(d, function(dk) stats::plogis(eta + dk)), 0)
      return(bound[, -ncol(bound), drop = FALSE] - bound[, -1, drop = FALSE])
    }
    p <- stats::plogis(eta + z[i, dims + 1])
    if (kinds[i] == "guessing") {
      g <- stats::plogis(z[i, dims + 2])
      p <- g + (1 - g) * p
    }
    cbind(1 - p, p)
  })
}

# log L of every row (responses x coded 0 ... K - 1, NA missing).
reference_row_loglik <- function(par, x, coefs, free, kinds, grid) {
  probs <- reference_probabilities(coefs, free, par, kinds, grid$nodes)
  lp <- matrix(0, nrow(x), nrow(grid$nodes))
  for (i in seq_len(ncol(x))) {
    seen <- !is.na(x[, i])
    lp[seen, ] <- lp[seen, ] + t(log(probs[[i]]))[x[seen, i] + 1L, , drop = FALSE]
  }
  top <- apply(lp, 1, max)
  top + log(exp(lp - top) %*% grid$weights)
}

reference_log_prior <- function(par, free, priors) {
  if (is.null(priors)) return(0)
  cells <- which(t(free), arr.ind = TRUE)
  column <- colnames(free)[cells[, 1]]
  kind <- ifelse(grepl("^a", column), "slope", ifelse(column == "g", "guessing", "intercept"))
  total <- 0
  for (k in names(priors)) {
    v <- par[kind == k]
    total <- total - sum(((v - priors[[k]][1]) / priors[[k]][2])^2) / 2
  }
  total
}

numeric_hessian <- function(f, p, h = 1e-4) {
  n <- length(p)
  H <- matrix(0, n, n)
  for (i in seq_len(n)) for (j in i:n) {
    e1 <- replace(numeric(n), i, h)
    e2 <- replace(numeric(n), j, h)
    H[i, j] <- H[j, i] <- (f(p + e1 + e2) - f(p + e1 - e2) - f(p - e1 + e2) + f(p - e1 - e2)) / (4 * h^2)
  }
  H
}

# The free parameters of a fit as the core estimates them, item by item.
reference_start <- function(fit) {
  z <- coef(fit)
  if ("g" %in% colnames(z)) z[, "g"] <- stats::qlogis(pmin(pmax(z[, "g"], 1e-12), 1 - 1e-12))
  z[which(t(fit$free), arr.ind = TRUE)[, 2:1, drop = FALSE]]
}

# The covariance matrix on the scale of coef() from a Hessian over the
# core's scale.
reference_vcov <- function(fit, inverse) {
  cells <- which(t(fit$free), arr.ind = TRUE)
  column <- colnames(fit$free)[cells[, 1]]
  j <- rep(1, length(column))
  g <- coef(fit)[cbind(cells[, 2], cells[, 1])]
  j[column == "g"] <- g[column == "g"] * (1 - g[column == "g"])
  inverse * outer(j, j)
}

reference_information <- function(fit, x, weights = NULL, priors = NULL) {
  coefs <- coef(fit)
  w <- if (is.null(weights)) rep(1, nrow(x)) else weights
  kinds <- fit$kinds
  loglik <- function(p) sum(w * reference_row_loglik(p, x, coefs, fit$free, kinds, fit$grid)) +
    reference_log_prior(p, fit$free, priors)
  par <- reference_start(fit)
  H <- numeric_hessian(loglik, par)
  # Per-row scores by central differences.
  h <- 1e-5
  scores <- sapply(seq_along(par), function(k) {
    e <- replace(numeric(length(par)), k, h)
    (reference_row_loglik(par + e, x, coefs, fit$free, kinds, fit$grid) -
       reference_row_loglik(par - e, x, coefs, fit$free, kinds, fit$grid)) / (2 * h)
  })
  list(hessian = H, cross = crossprod(scores * sqrt(w)), par = par)
}

lsat7_named <- function() {
  x <- lsat7()
  colnames(x) <- paste0("item", 1:5)
  x
}

graded_fixture <- function() {
  set.seed(11)
  n <- 400
  theta <- rnorm(n)
  a <- c(1.2, 0.8, 1.5, 1)
  d <- rbind(c(1, -0.5), c(0.5, -1), c(1.5, 0), c(0, -1.2))
  x <- sapply(1:4, function(i) (runif(n) < plogis(a[i] * theta + d[i, 1])) +
                (runif(n) < plogis(a[i] * theta + d[i, 2])))
  colnames(x) <- paste0("g", 1:4)
  x
}

se_cases <- function() {
  x <- lsat7_named()
  holes <- x
  set.seed(3)
  holes[sample(length(holes), 400)] <- NA
  weights <- rep(c(1, 2, 3), length.out = nrow(x))
  fixed <- matrix(NA_real_, 5, 2)
  fixed[2, 2] <- 0.6
  fixed[4, 1] <- 1
  list(
    "LSAT7 2PL" = list(x = x, args = list(model = "2PL")),
    "LSAT7 3PL, guessing prior" = list(x = x, args = list(model = "3PL", prior = list(guessing = c(-1.5, 0.5)))),
    "graded 2PL" = list(x = graded_fixture(), args = list(model = "2PL")),
    "graded 1PL" = list(x = graded_fixture(), args = list(model = "1PL")),
    "LSAT7 2PL in 2 dimensions" = list(x = x, args = list(model = "2PL", dims = 2, grid = quadrature_grid(2, points = 21))),
    "2PL, missing responses and case weights" = list(x = holes, weights = weights,
                                                     args = list(model = "2PL", weights = weights)),
    "2PL, fixed parameters and priors" = list(x = x, args = list(model = "2PL", fixed = fixed,
                                              prior = list(slope = c(1, 0.5), intercept = c(0, 2))))
  )
}

test_that("SEs of every method match those of a plain-R log-likelihood of the model", {
  for (name in names(se_cases())) {
    case <- se_cases()[[name]]
    fit <- do.call(irt_fit, c(list(case$x), case$args))
    x <- unname(case$x)
    if (fit$type == "graded") x <- x - min(x, na.rm = TRUE)
    ref <- reference_information(fit, x, case$weights, case$args$prior)
    information <- -ref$hessian
    expected <- list(
      observed = solve(information),
      numerical = solve(information),
      crossprod = solve(ref$cross - numeric_hessian(function(p) reference_log_prior(p, fit$free, case$args$prior), ref$par)),
      sandwich = solve(information) %*% ref$cross %*% solve(information))
    for (method in names(expected)) {
      v <- vcov(fit, method = method)
      want <- sqrt(diag(reference_vcov(fit, expected[[method]])))
      expect_lt(max(abs(sqrt(diag(v)) / want - 1)), 1e-3, label = paste(name, method))
      expect_lt(max(abs(v - reference_vcov(fit, expected[[method]]))) / max(abs(v)), 1e-3,
                label = paste(name, method, "covariances"))
    }
  }
})

test_that("fixed parameters, the 1PL's slopes and the 2PL's guessing column have NA SEs", {
  x <- lsat7_named()
  fixed <- matrix(NA_real_, 5, 2)
  fixed[2, 2] <- 0.6
  fit <- irt_fit(x, fixed = fixed)
  table <- coef(fit, se = TRUE)
  expect_true(is.na(table["item2", "se_d"]))
  expect_true(all(is.finite(table[-2, "se_d"])) && all(is.finite(table[, "se_a1"])))
  expect_true(all(is.na(table[, "se_g"])))
  expect_false("item2:d" %in% rownames(vcov(fit)))
  one <- coef(irt_fit(x, model = "1PL"), se = TRUE)
  expect_true(all(is.na(one[, "se_a1"])) && all(is.finite(one[, "se_d"])))
  expect_identical(summary(fit)$items$se_d, unname(table[, "se_d"]))
})

test_that("a Hessian that is not negative definite warns with the items and gives NA", {
  x <- lsat7_named()
  # Slopes of 0 are a fixed point of the EM (the posterior is the prior), a
  # saddle of the likelihood along the slopes.
  start <- cbind(a1 = 0, d = stats::qlogis(colMeans(x)), g = 0)
  expect_warning(fit <- irt_fit(x, start = start), "not positive definite.*'item1'.*'item5'")
  expect_true(all(is.na(coef(fit, se = TRUE)[, "se_a1"])))
  # Only the items involved lose their SEs: item 1 here, with its slope
  # held at 0 and its intercept fixed, while the others are fitted.
  fixed <- matrix(NA_real_, 5, 2)
  fixed[1, 2] <- 1.5
  start <- cbind(a1 = c(0, 1, 1, 1, 1), d = 1, g = 0)
  fit <- irt_fit(x, start = start, fixed = fixed, se = FALSE)
  expect_silent(vcov(fit))
})

test_that("the SE options are checked and the fits without SEs compute them on demand", {
  x <- lsat7_named()
  expect_error(irt_fit(x, se_method = "hessian"), "se_method must be one of")
  expect_error(irt_fit(x, se = NA), "se must be TRUE or FALSE")
  expect_error(irt_fit(x, identification = "anchors", se = TRUE), "se = TRUE is for the standard models")
  expect_error(vcov(irt_fit(x, identification = "anchors")), "standard errors are computed for the standard models")
  fit <- irt_fit(x, se = FALSE)
  expect_null(fit$se)
  expect_equal(vcov(fit), vcov(irt_fit(x)))
  expect_match(summary(fit)$header, "not computed", all = FALSE)
  expect_match(summary(irt_fit(x, prior = list(slope = c(1, 1))))$header,
               "curvature of the log posterior", all = FALSE)
  expect_error(confint(fit, "item9:a1"), "parm names no estimated parameter")
})

test_that("95% Wald intervals of a small 2PL cover the true values 90 to 98% of the time", {
  skip_on_cran()
  a <- c(0.8, 1.2, 1.6, 1, 1.4)
  b <- c(-1, -0.3, 0.2, 0.8, 0)
  truth <- c(rbind(a, b))
  covered <- sapply(seq_len(200), function(r) {
    x <- simulate_2pl(400, a, b, seed = r)
    ci <- confint(irt_fit(x))
    truth >= ci[, 1] & truth <= ci[, 2]
  })
  expect_gte(mean(covered), 0.90)
  expect_lte(mean(covered), 0.98)
})
