# A plain-R marginal log-likelihood of the standard models written from the
# model formulas, and its Hessian and per-row scores by finite differences:
# the reference of the SE tests and of bench/standard-errors.R.

# The parameter matrix (layout of coef(), the guessing parameter as a
# logit) with the free parameters `par` laid in, item by item.
reference_parameters <- function(coefs, free, par) {
  z <- coefs
  if ("g" %in% colnames(z)) z[, "g"] <- stats::qlogis(pmin(pmax(z[, "g"], 1e-12), 1 - 1e-12))
  cells <- which(t(free), arr.ind = TRUE)
  z[cbind(cells[, 2], cells[, 1])] <- par
  z
}

# Category probabilities of every item at the nodes (G x K_i each).
reference_probabilities <- function(coefs, free, par, kinds, nodes) {
  z <- reference_parameters(coefs, free, par)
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

# Node posteriors of every row (N x G).
reference_posteriors <- function(par, x, coefs, free, kinds, grid) {
  probs <- reference_probabilities(coefs, free, par, kinds, grid$nodes)
  lp <- matrix(0, nrow(x), nrow(grid$nodes))
  for (i in seq_len(ncol(x))) {
    seen <- !is.na(x[, i])
    lp[seen, ] <- lp[seen, ] + t(log(probs[[i]]))[x[seen, i] + 1L, , drop = FALSE]
  }
  post <- exp(lp - apply(lp, 1, max)) * rep(grid$weights, each = nrow(x))
  post / rowSums(post)
}

# Gradient of the weighted log-likelihood of dichotomous items by Fisher's
# identity: sum over rows and nodes of the posterior times the derivative
# of log P(x | theta_g), written from the formulas
#   dP/da_k = (1 - g) s (1 - s) theta_k, dP/dd = (1 - g) s (1 - s),
#   dP/dlogit(g) = g (1 - g) (1 - s), with s = logistic(a'theta + d).
reference_gradient <- function(par, x, coefs, free, kinds, grid, w) {
  post <- reference_posteriors(par, x, coefs, free, kinds, grid) * w
  z <- reference_parameters(coefs, free, par)
  nodes <- grid$nodes
  dims <- ncol(nodes)
  cells <- which(t(free), arr.ind = TRUE)
  vapply(seq_len(nrow(cells)), function(k) {
    i <- cells[k, 2]
    column <- colnames(free)[cells[k, 1]]
    s <- stats::plogis(drop(nodes %*% z[i, seq_len(dims)]) + z[i, dims + 1])
    g <- if (kinds[i] == "guessing") stats::plogis(z[i, dims + 2]) else 0
    p <- g + (1 - g) * s
    dp <- if (column == "g") g * (1 - g) * (1 - s)
          else (1 - g) * s * (1 - s) * (if (column == "d") 1 else nodes[, match(column, colnames(free))])
    right <- colSums(post[which(x[, i] == 1), , drop = FALSE])
    wrong <- colSums(post[which(x[, i] == 0), , drop = FALSE])
    sum(dp * (right / p - wrong / (1 - p)))
  }, numeric(1))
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
reference_start <- function(fit, free = fit$free) {
  z <- coef(fit)
  if ("g" %in% colnames(z)) z[, "g"] <- stats::qlogis(pmin(pmax(z[, "g"], 1e-12), 1 - 1e-12))
  z[which(t(free), arr.ind = TRUE)[, 2:1, drop = FALSE]]
}

# The covariance matrix on the scale of coef() from the inverse of an
# information matrix over the core's scale (guessing as a logit).
reference_vcov <- function(fit, inverse, free = fit$free) {
  cells <- which(t(free), arr.ind = TRUE)
  column <- colnames(free)[cells[, 1]]
  j <- rep(1, length(column))
  g <- coef(fit)[cbind(cells[, 2], cells[, 1])]
  j[column == "g"] <- g[column == "g"] * (1 - g[column == "g"])
  inverse * outer(j, j)
}

# The Hessian of the weighted log-likelihood plus `log_prior` over the
# free parameters, and the cross products of the per-row scores (weighted
# by the weights and by their squares). For
# dichotomous items the Hessian is a difference of the analytic gradient
# (at steps h and 2h, combined by Richardson's rule); for graded items a
# second difference of the log-likelihood.
reference_information <- function(fit, x, weights = NULL, priors = NULL, free = fit$free,
                                  kinds = fit$kinds,
                                  log_prior = function(p) reference_log_prior(p, free, priors)) {
  coefs <- coef(fit)
  w <- if (is.null(weights)) rep(1, nrow(x)) else weights
  par <- reference_start(fit, free)
  prior_hessian <- numeric_hessian(log_prior, par)
  if (all(kinds != "graded")) {
    gradient <- function(p) reference_gradient(p, x, coefs, free, kinds, fit$grid, w)
    difference <- function(h) sapply(seq_along(par), function(k) {
      e <- replace(numeric(length(par)), k, h)
      (gradient(par + e) - gradient(par - e)) / (2 * h)
    })
    H <- (4 * difference(1e-4) - difference(2e-4)) / 3
    H <- (H + t(H)) / 2 + prior_hessian
  } else {
    loglik <- function(p) sum(w * reference_row_loglik(p, x, coefs, free, kinds, fit$grid)) + log_prior(p)
    H <- numeric_hessian(loglik, par)
  }
  # Per-row scores by central differences.
  h <- 1e-5
  scores <- sapply(seq_along(par), function(k) {
    e <- replace(numeric(length(par)), k, h)
    (reference_row_loglik(par + e, x, coefs, free, kinds, fit$grid) -
       reference_row_loglik(par - e, x, coefs, free, kinds, fit$grid)) / (2 * h)
  })
  list(hessian = H, cross = crossprod(scores * sqrt(w)), cross_squared = crossprod(scores * w),
       par = par, prior_hessian = prior_hessian)
}

# Node weights of a normal trait (one or two dimensions) from the core's
# parameter vector of a group: means, log standard deviations and, in two
# dimensions, atanh of the correlation; the density normalised over the nodes.
reference_latent_weights <- function(v, nodes) {
  d <- ncol(nodes)
  sd <- exp(v[d + seq_len(d)])
  r <- if (d == 2L) tanh(v[5]) else numeric(0)
  cov <- if (d == 1L) matrix(sd^2) else diag(sd) %*% matrix(c(1, r, r, 1), 2) %*% diag(sd)
  centred <- sweep(nodes, 2, v[seq_len(d)])
  q <- rowSums((centred %*% solve(cov)) * centred)
  w <- exp(-q / 2)
  w / sum(w)
}

# log L of every row with the latent distribution's free entries after the
# items' in `par`; `groups` gives each row's group (1-based).
reference_latent_row_loglik <- function(par, fit, x, groups, kinds) {
  free <- fit$free
  items <- sum(free)
  lat <- fit$latent$parameters
  cells <- which(fit$latent$free, arr.ind = TRUE)
  cells <- cells[order(cells[, 1], cells[, 2]), , drop = FALSE]
  lat[cells] <- par[-seq_len(items)]
  nodes <- fit$grid$nodes
  probs <- reference_probabilities(coef(fit), free, par[seq_len(items)], kinds, nodes)
  lp <- matrix(0, nrow(x), nrow(nodes))
  for (i in seq_len(ncol(x))) {
    seen <- !is.na(x[, i])
    lp[seen, ] <- lp[seen, ] + t(log(probs[[i]]))[x[seen, i] + 1L, , drop = FALSE]
  }
  w <- t(sapply(seq_len(nrow(lat)), function(k) reference_latent_weights(lat[k, ], nodes)))
  if (nrow(lat) == 1L) w <- matrix(w, 1)
  top <- apply(lp, 1, max)
  top + log(rowSums(exp(lp - top) * w[groups, , drop = FALSE]))
}

# Hessian of the log-likelihood over the free item and latent parameters,
# and the cross products of the per-row scores, by finite differences.
reference_latent_information <- function(fit, x, groups, kinds = fit$kinds) {
  cells <- which(fit$latent$free, arr.ind = TRUE)
  cells <- cells[order(cells[, 1], cells[, 2]), , drop = FALSE]
  par <- c(reference_start(fit), fit$latent$parameters[cells])
  rows <- function(p) reference_latent_row_loglik(p, fit, x, groups, kinds)
  h <- 1e-5
  scores <- sapply(seq_along(par), function(k) {
    e <- replace(numeric(length(par)), k, h)
    (rows(par + e) - rows(par - e)) / (2 * h)
  })
  list(hessian = numeric_hessian(function(p) sum(rows(p)), par), cross = crossprod(scores),
       par = par, cells = cells)
}
