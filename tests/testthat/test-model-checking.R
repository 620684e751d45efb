# Model checking: item fit, person fit, M2, LD chi-square, anova, fitted and
# residuals, against plain-R computations written from the formulas
# (response patterns enumerated where that is the definition), simulations
# that must flag a misfitting item and aberrant examinees, and the refusals.

# Category probabilities (nodes x categories) of every item, from the model
# formulas and the fit's parameters.
formula_probs <- function(fit, nodes) {
  z <- fit$core$zetas
  d <- fit$dims
  lapply(seq_len(nrow(z)), function(i) {
    eta <- drop(nodes %*% z[i, seq_len(d)])
    if (fit$type == "dichotomous") {
      p <- z[i, d + 2] + (1 - z[i, d + 2]) * plogis(eta + z[i, d + 1])
      return(cbind(1 - p, p))
    }
    b <- z[i, -seq_len(d)]
    up <- cbind(1, plogis(outer(eta, b[!is.na(b)], "+")), 0)
    up[, -ncol(up)] - up[, -1]
  })
}

# All response patterns (item scores 0 ... K - 1) with their marginal
# probabilities over the fit's grid.
all_patterns <- function(fit) {
  pats <- as.matrix(expand.grid(lapply(fit$categories, function(k) 0:(k - 1))))
  probs <- formula_probs(fit, fit$grid$nodes)
  w <- fit$grid$weights / sum(fit$grid$weights)
  lik <- sapply(seq_len(nrow(pats)), function(r)
    sum(w * Reduce(`*`, lapply(seq_along(probs), function(i) probs[[i]][, pats[r, i] + 1]))))
  list(patterns = unname(pats), prob = lik)
}

# EAP per row of scores from the posterior over the grid.
formula_eap <- function(fit, scores) {
  probs <- formula_probs(fit, fit$grid$nodes)
  logpost <- matrix(log(fit$grid$weights), nrow(scores), nrow(fit$grid$nodes), byrow = TRUE)
  for (i in seq_along(probs)) logpost <- logpost + t(log(probs[[i]][, scores[, i] + 1]))
  post <- exp(logpost - apply(logpost, 1, max))
  (post / rowSums(post)) %*% fit$grid$nodes
}

scores_of <- function(fit) if (fit$type == "dichotomous") fit$data else fit$data + fit$code_shift - 1L

small_graded <- function(n = 800, seed = 5, categories = 3, items = 4) {
  set.seed(seed)
  a <- runif(items, 0.8, 1.8)
  b <- t(apply(matrix(rnorm(items * (categories - 1)), items), 1, sort, decreasing = TRUE))
  simulate_graded(n, a, b, seed = seed)
}

test_that("S-X2 tables are the summed-score margins of the model, dichotomous, graded and in two dimensions", {
  set.seed(11)
  fits <- list(
    twopl = irt_fit(simulate_2pl(600, c(0.8, 1.2, 1.5, 1, 0.7), c(-1, 0, 0.5, 1, -0.3)), "2PL"),
    graded = irt_fit(small_graded(), "2PL"),
    two_dims = irt_fit(simulate_2pl(500, c(1, 1.3, 0.9, 1.1, 1.4), c(0, 0.5, -0.5, 1, -1), seed = 4),
                       "2PL", dims = 2, grid = quadrature_grid(2, points = 11)))
  for (fit in fits) {
    all <- all_patterns(fit)
    y <- scores_of(fit)
    total <- rowSums(y)
    free <- c(table(factor(which(Quenmire:::free_parameter_mask(fit), arr.ind = TRUE)[, 1],
                           levels = seq_along(fit$categories))))
    res <- item_fit(fit, min_expected = 0)
    for (i in seq_along(fit$categories)) {
      k <- fit$categories[i]
      sums <- rowSums(all$patterns)
      # Scores at which item i's response is not determined and that occur.
      scores <- sort(unique(total))
      scores <- scores[vapply(scores, function(s) length(unique(all$patterns[sums == s, i])) >= 2,
                              logical(1))]
      e <- o <- matrix(NA, length(scores), k)
      for (r in seq_along(scores)) {
        s <- scores[r]
        n_s <- sum(total == s)
        for (c in 0:(k - 1)) {
          hit <- sums == s & all$patterns[, i] == c
          if (!any(hit)) next
          e[r, c + 1] <- n_s * sum(all$prob[hit]) / sum(all$prob[sums == s])
          o[r, c + 1] <- sum(total == s & y[, i] == c)
        }
      }
      table <- attr(res, "tables")[[i]]
      expect_equal(unname(table$expected), e, tolerance = 1e-8)
      expect_equal(unname(table$observed), o)
      expect_equal(res$S_X2[i], sum((o - e)^2 / e, na.rm = TRUE), tolerance = 1e-8)
      expect_equal(res$df[i], sum(!is.na(e)) - nrow(e) - free[[i]])
    }
  }
})

test_that("sparse score groups merge from the tails inward, then in the middle, and sparse categories within a group", {
  # Dichotomous cells (expected counts, categories 0 and 1) per summed score.
  e <- rbind(c(3, 0.4), c(4, 0.5), c(5, 2), c(2, 6), c(0.5, 3), c(2, 9), c(0.2, 8), c(0.3, 5))
  o <- 2 * e
  o[4, ] <- c(20, 30)
  m <- Quenmire:::merge_sparse_groups(o, e, e > 0, 1:8, min_expected = 1)
  # 1 joins 2 (still short: 0.9), then 3; 8 joins 7 and then 6; group 5 is
  # short in the middle and joins 6-8, which has fewer examinees (49) than 4 (50).
  expect_equal(m$scores, c("1-3", "4", "5-8"))
  expect_equal(m$expected, rbind(c(12, 2.9), c(2, 6), c(3, 25)))
  expect_equal(m$observed, rbind(c(24, 5.8), c(20, 30), c(6, 50)))
  o[4, ] <- c(4, 12)
  expect_equal(Quenmire:::merge_sparse_groups(o, e, e > 0, 1:8, 1)$scores, c("1-3", "4-5", "6-8"))
  # Within a group, the smallest short category joins its smaller neighbour.
  expect_equal(Quenmire:::category_cells(c(0.2, 5, 0.6, 0.3, 4), 1), list(1:2, 3:5))
  expect_equal(Quenmire:::category_cells(c(0.2, 0.3), 1), list(1:2))
  expect_equal(Quenmire:::category_cells(c(2, 3), 1), list(1, 2))
})

test_that("the sequential merging rule takes the lowest short group first, to its neighbour with fewer examinees", {
  # Dichotomous, scores 0-4; score 0 nobody obtained. Sequential: 0 joins 1
  # (an end); 2 (0.5 short) joins 3, which has fewer examinees (6) than
  # 0-1 (8); the highest group 4 is short and joins 2-3. The tails rule
  # first lets 4 join 3 (then 9 examinees), so 2 goes to 0-1 instead.
  e <- rbind(c(0, 0), c(3, 5), c(4, 0.5), c(4, 2), c(0.3, 0.6))
  o <- rbind(c(0, 0), c(3, 5), c(3, 1), c(4, 2), c(1, 2))
  seq <- Quenmire:::merge_sparse_groups(o, e, matrix(TRUE, 5, 2), 0:4, min_expected = 1, tails = FALSE)
  expect_equal(seq$scores, c("0-1", "2-4"))
  expect_equal(seq$expected, rbind(c(3, 5), c(8.3, 3.1)))
  expect_equal(seq$observed, rbind(c(3, 5), c(8, 5)))
  tails <- Quenmire:::merge_sparse_groups(o[-1, ], e[-1, ], e[-1, ] > 0, 1:4, min_expected = 1)
  expect_equal(tails$scores, c("1-2", "3-4"))
  expect_equal(tails$expected, rbind(c(7, 5.5), c(4.3, 2.6)))
  # Three categories, scores 2-5, through the whole table step. Score 2's
  # categories merge into one cell (0.3 joins 2, then 0.5 the rest), so it
  # joins score 3: (2, 5, 0.9), whose category 2 joins 1: cells 2 | 5.9.
  # Score 5: 0.2 joins 1: 1.2 | 4. Merged cells sit in the column of their
  # lowest category.
  e <- rbind(c(0.5, 2, 0.3), c(1.5, 3, 0.6), c(2, 4, 3), c(0.2, 1, 4))
  o <- rbind(c(1, 2, 0), c(2, 3, 1), c(1, 5, 3), c(0, 2, 3))
  groups <- Quenmire:::merge_sparse_groups(o, e, e > 0, 2:5, min_expected = 1, tails = FALSE)
  expect_equal(groups$scores, c("2-3", "4", "5"))
  expect_equal(groups$expected, rbind(c(2, 5, 0.9), c(2, 4, 3), c(0.2, 1, 4)))
  # On a fit the rule is chosen by name, and the default is the sequential
  # one; an unknown name is refused.
  fit <- irt_fit(small_graded(300, categories = 4), "2PL")
  expect_identical(item_fit(fit), item_fit(fit, merge = "sequential"))
  tables <- attr(item_fit(fit, merge = "tails"), "tables")
  expect_true(all(vapply(tables, function(t) all(t$expected[t$possible] >= 1) || nrow(t$expected) == 1L, logical(1))))
  expect_error(item_fit(fit, merge = "middle"), "merge")
})

test_that("infit, outfit, their standardised forms and Zh follow their formulas at the EAP scores", {
  set.seed(8)
  fits <- list(irt_fit(simulate_2pl(300, c(0.8, 1.2, 1.5, 1, 0.7, 1.3), c(-1, 0, 0.5, 1, -0.3, 0.2)), "2PL"),
               irt_fit(small_graded(300, categories = 4), "2PL"))
  for (fit in fits) {
    y <- scores_of(fit)
    theta <- formula_eap(fit, y)
    probs <- formula_probs(fit, theta)
    n <- nrow(y)
    E <- V <- C <- L <- EL <- VL <- matrix(0, n, ncol(y))
    for (i in seq_along(probs)) {
      p <- probs[[i]]
      k <- 0:(ncol(p) - 1)
      E[, i] <- p %*% k
      V[, i] <- rowSums(p * (outer(-E[, i], k, "+"))^2)
      C[, i] <- rowSums(p * (outer(-E[, i], k, "+"))^4)
      L[, i] <- log(p[cbind(1:n, y[, i] + 1)])
      EL[, i] <- rowSums(p * log(p))
      VL[, i] <- rowSums(p * log(p)^2) - EL[, i]^2
    }
    wh <- function(ms, q) (ms^(1/3) - 1) * 3 / q + q / 3
    z2 <- (y - E)^2 / V
    out_i <- colMeans(z2)
    in_i <- colSums((y - E)^2) / colSums(V)
    items <- item_fit(fit)
    expect_equal(items$outfit, unname(out_i), tolerance = 1e-6)
    expect_equal(items$infit, unname(in_i), tolerance = 1e-6)
    expect_equal(items$z_outfit, unname(wh(out_i, sqrt(colSums(C / V^2) / n^2 - 1 / n))), tolerance = 1e-5)
    expect_equal(items$z_infit, unname(wh(in_i, sqrt(colSums(C - V^2)) / colSums(V))), tolerance = 1e-5)

    people <- person_fit(fit)
    I <- ncol(y)
    expect_equal(people$theta, unname(drop(theta)), tolerance = 1e-6)
    expect_equal(people$Zh, rowSums(L - EL) / sqrt(rowSums(VL)), tolerance = 1e-5)
    out_p <- rowMeans(z2)
    in_p <- rowSums((y - E)^2) / rowSums(V)
    expect_equal(people$outfit, out_p, tolerance = 1e-6)
    expect_equal(people$infit, in_p, tolerance = 1e-6)
    expect_equal(people$z_outfit, wh(out_p, sqrt(rowSums(C / V^2) / I^2 - 1 / I)), tolerance = 1e-5)
    expect_equal(people$z_infit, wh(in_p, sqrt(rowSums(C - V^2)) / rowSums(V)), tolerance = 1e-5)
  }
})

# M2 from its definition: margins u = (y_i, y_i y_j), Xi the covariance of u
# over all response patterns, Delta by differences of the pattern-enumerated
# margins, C2 = Xi^-1 - Xi^-1 D (D' Xi^-1 D)^-1 D' Xi^-1.
formula_m2 <- function(fit) {
  y <- scores_of(fit)
  pairs <- t(combn(ncol(y), 2))
  u <- function(p) cbind(p, p[, pairs[, 1]] * p[, pairs[, 2]])
  all <- all_patterns(fit)
  margins <- function(f) drop(crossprod(all_patterns(f)$prob, u(all$patterns)))
  pi <- margins(fit)
  centred <- sweep(u(all$patterns), 2, pi)
  xi <- crossprod(centred * sqrt(all$prob))
  free <- which(Quenmire:::free_parameter_mask(fit), arr.ind = TRUE)
  delta <- sapply(seq_len(nrow(free)), function(r) {
    step <- function(h) { f <- fit; f$core$zetas[free[r, 1], free[r, 2]] <- f$core$zetas[free[r, 1], free[r, 2]] + h; margins(f) }
    (step(1e-5) - step(-1e-5)) / 2e-5
  })
  # With missing responses each margin is the mean over the rows that have
  # it, and Cov(margin a, margin b) = Xi_ab N_ab / (N_a N_b), N_ab the rows
  # that have both. Margins no row has are left out.
  given <- !is.na(y)
  y0 <- replace(y, !given, 0)
  has <- u(given * 1)
  counts <- colSums(has)
  keep <- counts > 0
  sigma <- (xi * crossprod(has) / tcrossprod(counts))[keep, keep]
  delta <- delta[keep, , drop = FALSE]
  e <- (colSums(u(y0)) / counts - pi)[keep]
  sinv <- solve(sigma)
  c2 <- sinv - sinv %*% delta %*% solve(t(delta) %*% sinv %*% delta) %*% t(delta) %*% sinv
  m2 <- drop(t(e) %*% c2 %*% e)
  df <- sum(keep) - nrow(free)
  n <- sum(rowSums(given) > 0)
  # SRMSR from the model-implied and observed correlations of the item scores.
  k <- ncol(y)
  moments <- drop(crossprod(all$prob, cbind(all$patterns, all$patterns^2)))
  mean <- moments[1:k]
  var <- moments[k + 1:k] - mean^2
  cov <- matrix(0, k, k)
  cov[pairs] <- pi[-(1:k)] - mean[pairs[, 1]] * mean[pairs[, 2]]
  r_model <- cov[pairs] / sqrt(var[pairs[, 1]] * var[pairs[, 2]])
  r_obs <- suppressWarnings(cor(y, use = "pairwise.complete.obs"))[pairs]
  list(M2 = m2, df = df, RMSEA = sqrt(max(m2 - df, 0) / (n * df)),
       SRMSR = sqrt(mean((r_obs - r_model)^2, na.rm = TRUE)))
}

test_that("M2 and M2* equal their definition computed over all response patterns", {
  # Two booklets (items 1-6 and 4-9) and some holes besides: items 1-3
  # are never answered with 7-9, so those nine pairs are no margins.
  booklets <- simulate_2pl(500, seq(0.8, 1.8, length.out = 9), seq(-1, 1, length.out = 9), seed = 6)
  booklets[c(TRUE, FALSE), 7:9] <- NA
  booklets[c(FALSE, TRUE), 1:3] <- NA
  booklets[c(3, 10, 20), 5] <- NA
  booklets[c(4, 11), 8] <- NA
  cases <- list(dichotomous = irt_fit(lsat7(), "2PL"),
                onepl = irt_fit(lsat7(), "1PL"),
                booklets = irt_fit(booklets, "2PL", se = FALSE),
                graded = irt_fit(small_graded(600, categories = 3, items = 5), "1PL"),
                two_dims = irt_fit(lsat7(), "2PL", dims = 2, grid = quadrature_grid(2, points = 15)))
  for (name in names(cases)) {
    fit <- cases[[name]]
    if (name == "booklets") expect_message(got <- model_fit(fit), "9 margins that no row observed")
    else got <- model_fit(fit)
    ref <- formula_m2(fit)
    expect_equal(got$statistic, if (name == "graded") "M2*" else "M2")
    expect_equal(got$df, ref$df)
    expect_equal(got$M2, ref$M2, tolerance = 1e-5, label = name)
    expect_equal(got$RMSEA, ref$RMSEA, tolerance = 1e-5)
    expect_equal(got$SRMSR, ref$SRMSR, tolerance = 1e-6)
    expect_equal(got$p, pchisq(ref$M2, ref$df, lower.tail = FALSE), tolerance = 1e-5)
    # The interval ends are the RMSEAs whose noncentral chi-square puts the
    # statistic at its 95th and 5th percentiles.
    ncp <- function(r) r^2 * got$n * got$df
    if (got$RMSEA_lower > 0) expect_equal(pchisq(got$M2, got$df, ncp(got$RMSEA_lower)), 0.95, tolerance = 1e-6)
    expect_equal(pchisq(got$M2, got$df, ncp(got$RMSEA_upper)), 0.05, tolerance = 1e-6)
  }
})

test_that("M2 of a 3PL with guessing parameters driven to 0 is M2 with them held at 0, on the same df", {
  # 2PL responses fitted as 3PL: four of the eight guessing estimates end
  # next to 0, where their logits run off and the margins no longer move.
  x <- simulate_2pl(800, seq(0.8, 1.8, length.out = 8), seq(-1, 1, length.out = 8), seed = 2)
  fit <- irt_fit(x, "3PL", se = FALSE)
  g <- coef(fit)[, "g"]
  low <- g < 1e-6
  expect_equal(sum(low), 4)
  fixed <- coef(fit) * NA
  fixed[low, "g"] <- g[low]
  held <- irt_fit(x, "3PL", fixed = fixed, start = coef(fit), se = FALSE)
  expect_message(got <- model_fit(fit), paste0("do not determine 4 of the 24 free parameters \\(",
                                               paste(names(g)[low], "g", collapse = ", ")))
  want <- model_fit(held)
  expect_identical(got$df, 36L - 20L)
  expect_identical(got$df, want$df)
  expect_identical(got$parameters, 20L)
  expect_equal(got$M2, want$M2, tolerance = 1e-4)
  expect_identical(attr(got, "not_counted"), paste(names(g)[low], "g"))
})

# Two groups of 2PL responses to five items, the second group's traits
# N(0.5, 1.3^2).
two_group_fixture <- function(n = 250, seed = 21) {
  set.seed(seed)
  a <- c(0.9, 1.4, 1.1, 1.7, 0.8)
  d <- c(-0.5, 0.3, 0.8, -1, 0.1)
  theta <- c(rnorm(n), rnorm(n, 0.5, 1.3))
  x <- (matrix(runif(2 * n * 5), 2 * n) < plogis(outer(theta, a) + rep(d, each = 2 * n))) * 1L
  colnames(x) <- paste0("i", 1:5)
  list(x = x, group = rep(c("g1", "g2"), each = n))
}

# M2 of a dichotomous 2PL or Rasch fit with an estimated latent distribution
# (one group or several) from its definition: per group the margins of all
# response patterns under the group's normal trait on the fit's nodes
# (an item free across groups with the group's own row of coef()), the
# groups' residuals stacked with covariance blockdiag(Xi_g / n_g), and
# Delta by differences over every free parameter: the free entries of
# coef() and the free latent means and SDs. The null model has independent
# items with the observed proportions of each group.
formula_group_m2 <- function(fit, x, group) {
  levels <- fit$latent$groups
  if (is.null(group)) group <- rep(levels, nrow(x))
  items <- colnames(x)
  pairs <- t(combn(length(items), 2))
  u <- function(p) cbind(p, p[, pairs[, 1]] * p[, pairs[, 2]])
  pats <- as.matrix(expand.grid(rep(list(0:1), length(items))))
  nodes <- fit$grid$nodes[, 1]
  coefs <- coef(fit)[, c("a1", "d")]
  free <- fit$free[, c("a1", "d")]
  latent_free <- fit$latent$free[, 1:2, drop = FALSE]
  start <- c(coefs[free], fit$latent$means[, 1][latent_free[, 1]], fit$latent$sds[, 1][latent_free[, 2]])
  unpack <- function(v) {
    z <- coefs
    z[free] <- v[seq_len(sum(free))]
    means <- fit$latent$means[, 1]
    sds <- fit$latent$sds[, 1]
    means[latent_free[, 1]] <- v[sum(free) + seq_len(sum(latent_free[, 1]))]
    sds[latent_free[, 2]] <- v[sum(free) + sum(latent_free[, 1]) + seq_len(sum(latent_free[, 2]))]
    list(z = z, means = means, sds = sds)
  }
  pattern_probs <- function(v, k) {
    par <- unpack(v)
    own <- paste0(items, ".", levels[k])
    rows <- ifelse(own %in% rownames(coefs), own, items)
    w <- dnorm(nodes, par$means[k], par$sds[k])
    p <- plogis(outer(nodes, par$z[rows, "a1"]) + rep(par$z[rows, "d"], each = length(nodes)))
    drop(crossprod(w / sum(w), exp(log(p) %*% t(pats) + log(1 - p) %*% t(1 - pats))))
  }
  blocks <- list()
  residuals <- delta <- NULL
  null <- c(M2 = 0, df = 0)
  for (k in seq_along(levels)) {
    y <- x[group == levels[k], , drop = FALSE]
    n <- nrow(y)
    prob <- pattern_probs(start, k)
    pi <- drop(crossprod(prob, u(pats)))
    centred <- sweep(u(pats), 2, pi)
    blocks[[k]] <- crossprod(centred * sqrt(prob)) / n
    residuals <- c(residuals, colMeans(u(y)) - pi)
    delta <- rbind(delta, sapply(seq_along(start), function(r) {
      step <- function(h) { v <- start; v[r] <- v[r] + h; drop(crossprod(pattern_probs(v, k), u(pats))) }
      (step(1e-5) - step(-1e-5)) / 2e-5
    }))
    # The null model: independent items with the group's proportions.
    m <- colMeans(y)
    prob0 <- apply(pats, 1, function(r) prod(ifelse(r == 1, m, 1 - m)))
    pi0 <- drop(crossprod(prob0, u(pats)))
    xi0 <- crossprod(sweep(u(pats), 2, pi0) * sqrt(prob0))
    d0 <- sapply(seq_along(m), function(i) {
      step <- function(h) { mm <- m; mm[i] <- mm[i] + h; c(mm, mm[pairs[, 1]] * mm[pairs[, 2]]) }
      (step(1e-6) - step(-1e-6)) / 2e-6
    })
    e0 <- colMeans(u(y)) - pi0
    c0 <- solve(xi0) - solve(xi0) %*% d0 %*% solve(t(d0) %*% solve(xi0) %*% d0) %*% t(d0) %*% solve(xi0)
    null <- null + c(n * drop(t(e0) %*% c0 %*% e0), length(pi0) - length(m))
  }
  xi <- as.matrix(Matrix::bdiag(blocks))
  xinv <- solve(xi)
  c2 <- xinv - xinv %*% delta %*% solve(t(delta) %*% xinv %*% delta) %*% t(delta) %*% xinv
  m2 <- drop(t(residuals) %*% c2 %*% residuals)
  df <- length(residuals) - length(start)
  list(M2 = m2, df = df, CFI = 1 - max(m2 - df, 0) / max(null[["M2"]] - null[["df"]], m2 - df, 0),
       TLI = (null[["M2"]] / null[["df"]] - m2 / df) / (null[["M2"]] / null[["df"]] - 1))
}

test_that("M2 of fits of several groups and of estimated latent distributions equals its definition", {
  data <- two_group_fixture()
  cases <- list(
    groups = list(fit = irt_fit(data$x, group = data$group, se = FALSE), x = data$x, group = data$group),
    free_item = list(fit = irt_fit(data$x, group = data$group, invariance = c(1, 3:5), se = FALSE),
                     x = data$x, group = data$group),
    rasch = list(fit = irt_fit(lsat7(), "Rasch"), x = `colnames<-`(lsat7(), paste0("i", 1:5)), group = NULL))
  colnames(cases$rasch$x) <- rownames(coef(cases$rasch$fit))
  for (name in names(cases)) {
    case <- cases[[name]]
    got <- model_fit(case$fit)
    ref <- formula_group_m2(case$fit, case$x, case$group)
    expect_equal(got$df, ref$df, label = name)
    expect_equal(got$M2, ref$M2, tolerance = 1e-5, label = name)
    expect_equal(got$RMSEA, sqrt(max(ref$M2 - ref$df, 0) / (nrow(case$x) * ref$df)), tolerance = 1e-5, label = name)
    expect_equal(got$CFI, ref$CFI, tolerance = 1e-6, label = name)
    expect_equal(got$TLI, ref$TLI, tolerance = 1e-6, label = name)
  }
  # Each group's SRMSR is that of its own rows under its own trait
  # distribution: the groups' margins differ, so the two differ too.
  got <- model_fit(cases$groups$fit)
  expect_false(isTRUE(all.equal(got$SRMSR.g1, got$SRMSR.g2)))
  # The common-slope model is the Rasch model in other units: the same M2.
  expect_equal(model_fit(irt_fit(lsat7(), "common-slope"))[c("M2", "df", "CFI")],
               model_fit(cases$rasch$fit)[c("M2", "df", "CFI")], tolerance = 1e-6)
})

test_that("item fit of several groups is each group's S-X2 under its own trait distribution", {
  data <- two_group_fixture()
  fit <- irt_fit(data$x, group = data$group, invariance = c(1, 3:5), se = FALSE)
  res <- item_fit(fit, min_expected = 0)
  expect_identical(res$group, rep(c("g1", "g2"), each = 5))
  expect_identical(res$item, rep(paste0("i", 1:5), 2))
  pats <- as.matrix(expand.grid(rep(list(0:1), 5)))
  nodes <- fit$grid$nodes[, 1]
  for (k in 1:2) {
    level <- c("g1", "g2")[k]
    y <- data$x[data$group == level, ]
    rows <- ifelse(paste0("i", 1:5, ".", level) %in% rownames(coef(fit)), paste0("i", 1:5, ".", level), paste0("i", 1:5))
    z <- coef(fit)[rows, ]
    w <- dnorm(nodes, fit$latent$means[k, 1], fit$latent$sds[k, 1])
    p <- plogis(outer(nodes, z[, "a1"]) + rep(z[, "d"], each = length(nodes)))
    prob <- drop(crossprod(w / sum(w), exp(log(p) %*% t(pats) + log(1 - p) %*% t(1 - pats))))
    total <- rowSums(y)
    sums <- rowSums(pats)
    for (i in 1:5) {
      # Totals 1 ... 4: the item's response is not fixed by the total.
      scores <- intersect(1:4, total)
      e <- t(vapply(scores, function(s)
        sum(total == s) * c(sum(prob[sums == s & pats[, i] == 0]), sum(prob[sums == s & pats[, i] == 1])) /
          sum(prob[sums == s]), numeric(2)))
      table <- attr(res, "tables")[[level]][[i]]
      expect_equal(unname(table$expected), e, tolerance = 1e-8, label = paste(level, i))
      row <- res[res$group == level & res$item == paste0("i", i), ]
      expect_equal(row$S_X2, sum((table$observed - e)^2 / e), tolerance = 1e-8)
      expect_equal(row$df, length(scores) - 2L)
    }
  }
})

test_that("the LD chi-square compares each pair's table with its model-implied counts", {
  for (fit in list(irt_fit(lsat7(), "2PL"), irt_fit(small_graded(500), "2PL"))) {
    y <- scores_of(fit)
    probs <- formula_probs(fit, fit$grid$nodes)
    w <- fit$grid$weights
    ld <- residuals(fit, type = "LD")
    expect_equal(nrow(ld), choose(ncol(y), 2))
    for (r in c(1, nrow(ld))) {
      i <- match(ld$item1[r], colnames(fit$data))
      j <- match(ld$item2[r], colnames(fit$data))
      e <- nrow(y) * t(probs[[i]] * w) %*% probs[[j]]
      o <- table(factor(y[, i], 0:(ncol(e) - 1)), factor(y[, j], 0:(ncol(e) - 1)))
      x2 <- sum((o - e)^2 / e)
      df <- (fit$categories[i] - 1) * (fit$categories[j] - 1)
      expect_equal(ld$X2[r], x2, tolerance = 1e-8)
      expect_equal(ld$df[r], df)
      expect_equal(ld$z[r], (x2 - df) / sqrt(2 * df), tolerance = 1e-8)
      rm <- sum(w * (probs[[i]] %*% (0:(ncol(e) - 1))) * (probs[[j]] %*% (0:(ncol(e) - 1))))
      mi <- sum(w * probs[[i]] %*% (0:(ncol(e) - 1)))
      mj <- sum(w * probs[[j]] %*% (0:(ncol(e) - 1)))
      vi <- sum(w * probs[[i]] %*% (0:(ncol(e) - 1))^2) - mi^2
      vj <- sum(w * probs[[j]] %*% (0:(ncol(e) - 1))^2) - mj^2
      obs <- cor(y[, i], y[, j])
      expect_equal(ld$cor_residual[r], obs - (rm - mi * mj) / sqrt(vi * vj), tolerance = 1e-8)
    }
  }
})

# Person fit and the mean squares over the responses given (NA where
# missing), at EAP scores from the posterior over the grid with density
# weights w, from the model formulas.
formula_answered_fit <- function(fit, y, w) {
  probs <- formula_probs(fit, fit$grid$nodes)
  logpost <- matrix(log(w), nrow(y), length(w), byrow = TRUE)
  for (i in seq_along(probs)) {
    given <- !is.na(y[, i])
    logpost[given, ] <- logpost[given, ] + t(log(probs[[i]][, y[given, i] + 1]))
  }
  post <- exp(logpost - apply(logpost, 1, max))
  theta <- (post / rowSums(post)) %*% fit$grid$nodes
  probs <- formula_probs(fit, theta)
  n <- nrow(y)
  E <- V <- C <- L <- EL <- VL <- matrix(NA, n, ncol(y))
  for (i in seq_along(probs)) {
    p <- probs[[i]]
    k <- 0:(ncol(p) - 1)
    given <- !is.na(y[, i])
    E[given, i] <- (p %*% k)[given]
    V[given, i] <- rowSums(p * (outer(drop(p %*% k), k, "-"))^2)[given]
    C[given, i] <- rowSums(p * (outer(drop(p %*% k), k, "-"))^4)[given]
    L[given, i] <- log(p[cbind(which(given), y[given, i] + 1)])
    EL[given, i] <- rowSums(p * log(p))[given]
    VL[given, i] <- (rowSums(p * log(p)^2) - rowSums(p * log(p))^2)[given]
  }
  wh <- function(ms, q) (ms^(1/3) - 1) * 3 / q + q / 3
  z2 <- (y - E)^2 / V
  I <- rowSums(!is.na(y))
  N <- colSums(!is.na(y))
  out_p <- rowMeans(z2, na.rm = TRUE)
  in_p <- rowSums((y - E)^2, na.rm = TRUE) / rowSums(V, na.rm = TRUE)
  out_i <- colMeans(z2, na.rm = TRUE)
  in_i <- colSums((y - E)^2, na.rm = TRUE) / colSums(V, na.rm = TRUE)
  list(people = data.frame(theta = drop(theta), Zh = rowSums(L - EL, na.rm = TRUE) / sqrt(rowSums(VL, na.rm = TRUE)),
                           outfit = out_p, z_outfit = wh(out_p, sqrt(rowSums(C / V^2, na.rm = TRUE) / I^2 - 1 / I)),
                           infit = in_p, z_infit = wh(in_p, sqrt(rowSums(C - V^2, na.rm = TRUE)) / rowSums(V, na.rm = TRUE))),
       items = data.frame(outfit = out_i, z_outfit = wh(out_i, sqrt(colSums(C / V^2, na.rm = TRUE) / N^2 - 1 / N)),
                          infit = in_i, z_infit = wh(in_i, sqrt(colSums(C - V^2, na.rm = TRUE)) / colSums(V, na.rm = TRUE))))
}

test_that("on a booklet design person fit, infit and outfit run over the responses given; S-X2 is NA or imputed", {
  # Three booklets of six of nine items: no row is complete.
  x <- simulate_2pl(450, seq(0.8, 1.8, length.out = 9), seq(-1, 1, length.out = 9), seed = 4)
  booklet <- rep(1:3, 150)
  x[booklet == 1, 7:9] <- NA
  x[booklet == 2, 1:3] <- NA
  x[booklet == 3, 4:6] <- NA
  x[5, ] <- NA                           # a row without responses
  fit <- irt_fit(x, "2PL", se = FALSE)
  ref <- formula_answered_fit(fit, x[-5, ], fit$grid$weights)
  expect_message(people <- person_fit(fit), "1 rows without any response left out")
  expect_true(all(is.na(people[5, ])))
  expect_equal(people[-5, ], ref$people, tolerance = 1e-5, ignore_attr = TRUE)
  expect_warning(items <- suppressMessages(item_fit(fit)), "every row has a missing response .*impute = 20")
  expect_true(all(is.na(items$S_X2)))
  expect_equal(items[c("outfit", "z_outfit", "infit", "z_infit")], ref$items, tolerance = 1e-5, ignore_attr = TRUE)
  # Imputed: S-X2 of completed data, near that of the data before the holes.
  set.seed(3)
  imputed <- suppressMessages(item_fit(fit, impute = 5))
  expect_true(all(is.finite(imputed$S_X2) & imputed$df >= 1))
  expect_equal(imputed[c("outfit", "infit")], items[c("outfit", "infit")])
  expect_error(item_fit(fit, impute = -1), "impute must be a whole number of at least 0")
})

test_that("person fit of several groups takes each examinee under the group's trait distribution", {
  data <- two_group_fixture()
  fit <- irt_fit(data$x, group = data$group, se = FALSE)
  people <- person_fit(fit)
  for (g in c("g1", "g2")) {
    rows <- data$group == g
    k <- match(g, fit$latent$groups)
    w <- dnorm(fit$grid$nodes[, 1], fit$latent$means[k, 1], fit$latent$sds[k, 1])
    ref <- formula_answered_fit(fit, data$x[rows, ], w)
    expect_equal(people[rows, ], ref$people, tolerance = 1e-5, ignore_attr = TRUE, label = g)
  }
})

test_that("S-X2 flags an item with strong guessing fitted as 2PL, and few of the others", {
  set.seed(21)
  n <- 4000
  a <- c(1.2, 0.9, 1.5, 1.1, 0.8, 1.4, 1.0, 1.3, 1.7, 1.2)
  b <- c(-1, -0.5, 0, 0.5, 1, -0.8, 0.3, -0.2, 0.7, -1.5)
  theta <- rnorm(n)
  p <- plogis(outer(theta, a) + matrix(b, n, 10, byrow = TRUE))
  p[, 5] <- 0.35 + 0.65 * plogis(2 * theta - 1.5)      # the 3PL item
  x <- (matrix(runif(n * 10), n) < p) * 1L
  res <- item_fit(irt_fit(x, "2PL"))
  expect_lt(res$p[5], 0.01)
  expect_lte(sum(res$p[-5] < 0.01), 1)
})

test_that("random responders get low Zh and high outfit", {
  set.seed(22)
  n <- 600
  items <- 30
  x <- simulate_2pl(n, runif(items, 1.2, 2.5), seq(-2.5, 2.5, length.out = items), seed = 22)
  aberrant <- 1:30
  x[aberrant, ] <- (matrix(runif(30 * items), 30) < 0.5) * 1L
  people <- person_fit(irt_fit(x, "2PL"))
  expect_lt(median(people$Zh[aberrant]), quantile(people$Zh[-aberrant], 0.05))
  expect_lt(mean(people$Zh[aberrant]), -2)
  expect_gt(mean(people$z_outfit[aberrant]), mean(people$z_outfit[-aberrant]) + 1.5)
})

test_that("item fit warns where the reference distributions of its statistics cannot hold", {
  # 12 examinees, 4 items: no S-X2 has df left, every z rests on 12
  # responses, and the responses to items 2 (ordered perfectly by the trait,
  # slope near 100) and 3 (slope 3.5) are all but fixed at the EAP scores.
  x <- simulate_2pl(12, c(1, 1.2, 0.8, 1.5), c(0, 0.5, -0.5, 1), seed = 3)
  fit <- suppressWarnings(irt_fit(x, "2PL", se = FALSE))
  warnings <- character(0)
  withCallingHandlers(item_fit(fit), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_length(warnings, 3)
  expect_match(warnings[1], "S-X2 is NA for 'item1', 'item2', 'item3', 'item4'")
  expect_match(warnings[2], "'item1', 'item2', 'item3', 'item4' rest on fewer than 30 responses")
  expect_match(warnings[3], "all but fixes the responses to 'item2', 'item3' at the trait estimates")
  expect_no_warning(item_fit(irt_fit(lsat7(), "2PL")))
})

test_that("models the data cannot identify are refused or flagged before they are fitted", {
  x <- simulate_2pl(147, c(1, 1.2, 0.8, 1.5), c(0, 0.5, -0.5, 1), seed = 3)
  groups <- rep(c("a", "b", "c"), 49)
  expect_error(irt_fit(x, dims = 3, group = groups, grid = quadrature_grid(3, points = 5)),
               "dims = 3 exploratory traits are too many for 4 items.*\\(4 - 3\\)\\^2 = 1 < 7; use dims of at most 1")
  expect_error(irt_fit(x, dims = 2), "use dims of at most 1, or give loadings")
  # Two 2PL items: four parameters for three pattern probabilities.
  expect_warning(irt_fit(x[, 1:2], "2PL", se = FALSE),
                 "4 free parameters, but 2 items .* 4 possible response patterns, which determine at most 3")
  expect_warning(irt_fit(x[, 1:2], "2PL", group = groups, invariance = "none", se = FALSE),
                 "12 free parameters.* in each of 3 groups, which determine at most 9")
  # Priors identify what the data leave open.
  expect_no_warning(irt_fit(x[, 1:3], "4PL", prior = list(guessing = c(-2, 0.5), upper = c(2, 0.5)), se = FALSE),
                    message = "free parameters, but")
})

# The limited-information statistic of a fit from its margins written out
# over every response pattern: `univariate` and `bivariate` give, per item,
# the functions of its score (categories x functions) whose means and
# products of pairs are the margins. The pattern probabilities, the
# covariance of the margins and their derivatives (central differences of
# the item parameters) come from the formulas; the parameters and the grid
# are the fit's. With missing responses each margin is the mean over the
# rows that have it, and the covariance of two is Xi N_ab / (N_a N_b).
pattern_statistic <- function(fit, univariate, bivariate) {
  y <- scores_of(fit)
  margins_of <- function(patterns) {
    one <- lapply(seq_along(fit$categories), function(i) univariate(fit$categories[i])[patterns[, i] + 1, , drop = FALSE])
    pairs <- combn(seq_along(fit$categories), 2)
    two <- lapply(seq_len(ncol(pairs)), function(p) {
      gi <- bivariate(fit$categories[pairs[1, p]])[patterns[, pairs[1, p]] + 1, , drop = FALSE]
      gj <- bivariate(fit$categories[pairs[2, p]])[patterns[, pairs[2, p]] + 1, , drop = FALSE]
      do.call(cbind, lapply(seq_len(ncol(gi)), function(a) gi[, a] * gj))
    })
    do.call(cbind, c(one, two))
  }
  all <- all_patterns(fit)
  s <- margins_of(all$patterns)
  implied <- drop(crossprod(s, all$prob))
  xi <- crossprod(s * all$prob, s) - tcrossprod(implied)
  free <- which(!is.na(fit$core$zetas), arr.ind = TRUE)
  delta <- sapply(seq_len(nrow(free)), function(r) {
    moved <- function(h) {
      f <- fit
      f$core$zetas[free[r, , drop = FALSE]] <- f$core$zetas[free[r, , drop = FALSE]] + h
      drop(crossprod(s, all_patterns(f)$prob))
    }
    (moved(1e-5) - moved(-1e-5)) / 2e-5
  })
  observed <- margins_of(y)
  has <- !is.na(observed)
  both <- crossprod(has)
  e <- colSums(observed, na.rm = TRUE) / diag(both) - implied
  inverse <- solve(xi * both / tcrossprod(diag(both)))
  weight <- inverse - inverse %*% delta %*% solve(t(delta) %*% inverse %*% delta, t(delta) %*% inverse)
  list(statistic = drop(t(e) %*% weight %*% e), df = length(e) - ncol(delta))
}

test_that("C2 and M2 of graded items are the quadratic forms of their margins over all response patterns", {
  # Four items of four categories, as the attitude scale in the
  # literature: M2* (10 margins, 16 parameters) is refused and says what to
  # use; C2 has 12 + 6 margins, M2 12 + 6 x 9.
  fit <- irt_fit(small_graded(392, seed = 8, categories = 4, items = 4), "graded", tol = 1e-6)
  expect_error(model_fit(fit), paste0("10 margins and 16 free item parameters \\(df = -6\\); use statistic = \"C2\" ",
                                      "\\(18 margins, df = 2\\) or statistic = \"M2\" \\(66 margins, df = 50\\)"))
  score <- function(k) matrix(0:(k - 1))
  indicators <- function(k) rbind(0, diag(k - 1))
  cases <- list(C2 = list(df = 18L - 16L, univariate = indicators, bivariate = score),
                M2 = list(df = 66L - 16L, univariate = indicators, bivariate = indicators))
  for (name in names(cases)) {
    got <- model_fit(fit, statistic = name)
    want <- pattern_statistic(fit, cases[[name]]$univariate, cases[[name]]$bivariate)
    expect_equal(got$statistic, name)
    expect_identical(got$df, cases[[name]]$df, info = name)
    expect_identical(got$df, as.integer(want$df), info = name)
    expect_equal(got$M2, want$statistic, tolerance = 1e-6, info = name)
    expect_equal(got$RMSEA, sqrt(max(want$statistic - want$df, 0) / (392 * want$df)), tolerance = 1e-6, info = name)
  }
  # With missing responses every margin comes from the rows that have it.
  holes <- small_graded(392, seed = 8, categories = 4, items = 4)
  set.seed(2)
  holes[sample(length(holes), 160)] <- NA
  gaps <- suppressMessages(irt_fit(holes, "graded", tol = 1e-6))
  for (name in names(cases)) {
    expect_message(got <- model_fit(gaps, statistic = name), "from the rows that answered its item")
    want <- pattern_statistic(gaps, cases[[name]]$univariate, cases[[name]]$bivariate)
    expect_equal(got$M2, want$statistic, tolerance = 1e-6, info = name)
  }
  # M2* where it has df: six items of three categories have 6 + 15 margins
  # for 18 parameters.
  six <- irt_fit(small_graded(900, seed = 3, categories = 3, items = 6), "graded", tol = 1e-6)
  got <- model_fit(six)
  want <- pattern_statistic(six, score, score)
  expect_identical(got$df, 3L)
  expect_equal(got$M2, want$statistic, tolerance = 1e-6)
  expect_identical(model_fit(six, "C2")$df, 12L + 15L - 18L)

  # For dichotomous items the three are one statistic, reported as M2.
  two <- irt_fit(lsat7(), "2PL")
  want <- model_fit(two)
  for (name in c("C2", "M2")) expect_equal(model_fit(two, statistic = name), want, info = name)
  expect_error(model_fit(two, statistic = "M3"), "statistic must be one of \"M2\\*\", \"C2\", \"M2\"")
})

# The null model's statistic (behind CFI and TLI) from its definition: the
# items independent with every category probability as observed, the
# margins' covariance and derivatives summed over all response patterns,
# and df the margins less the rank of the derivatives.
independence_statistic <- function(fit, univariate, bivariate) {
  y <- scores_of(fit)
  k <- fit$categories
  margins_of <- function(patterns) {
    one <- lapply(seq_along(k), function(i) univariate(k[i])[patterns[, i] + 1, , drop = FALSE])
    pairs <- combn(seq_along(k), 2)
    two <- lapply(seq_len(ncol(pairs)), function(p) {
      gi <- bivariate(k[pairs[1, p]])[patterns[, pairs[1, p]] + 1, , drop = FALSE]
      gj <- bivariate(k[pairs[2, p]])[patterns[, pairs[2, p]] + 1, , drop = FALSE]
      do.call(cbind, lapply(seq_len(ncol(gi)), function(a) gi[, a] * gj))
    })
    do.call(cbind, c(one, two))
  }
  patterns <- as.matrix(expand.grid(lapply(k, function(K) 0:(K - 1))))
  s <- margins_of(patterns)
  prob_of <- function(p) apply(patterns, 1, function(r) prod(mapply(function(pi, c) pi[c + 1], p, r)))
  p <- lapply(seq_along(k), function(i) tabulate(y[, i] + 1, k[i]) / nrow(y))
  implied <- drop(crossprod(s, prob_of(p)))
  xi <- crossprod(s * prob_of(p), s) - tcrossprod(implied)
  delta <- do.call(cbind, lapply(seq_along(k), function(i) sapply(seq_len(k[i] - 1), function(c) {
    moved <- function(h) { q <- p; q[[i]][c(1, c + 1)] <- q[[i]][c(1, c + 1)] + c(-h, h); drop(crossprod(s, prob_of(q))) }
    (moved(1e-6) - moved(-1e-6)) / 2e-6
  })))
  e <- colMeans(margins_of(y)) - implied
  inverse <- solve(xi / nrow(y))
  rank <- qr(delta)$rank
  decomposition <- qr(delta)
  d <- delta[, decomposition$pivot[seq_len(rank)], drop = FALSE]
  weight <- inverse - inverse %*% d %*% solve(t(d) %*% inverse %*% d, t(d) %*% inverse)
  list(statistic = drop(t(e) %*% weight %*% e), df = length(e) - rank)
}

test_that("CFI and TLI compare the statistic with that of the items independent, as its definition gives", {
  score <- function(k) matrix(0:(k - 1))
  indicators <- function(k) rbind(0, diag(k - 1))
  graded <- irt_fit(small_graded(500, seed = 4, categories = 4, items = 4), "graded", tol = 1e-6)
  cases <- list(dichotomous = list(fit = irt_fit(lsat7(), "2PL"), statistic = "M2", univariate = indicators, bivariate = indicators),
                moments = list(fit = irt_fit(small_graded(700, seed = 3, categories = 3, items = 6), "graded", tol = 1e-6),
                               statistic = "M2*", univariate = score, bivariate = score),
                C2 = list(fit = graded, statistic = "C2", univariate = indicators, bivariate = score),
                M2 = list(fit = graded, statistic = "M2", univariate = indicators, bivariate = indicators))
  for (name in names(cases)) {
    case <- cases[[name]]
    got <- model_fit(case$fit, statistic = case$statistic)
    null <- independence_statistic(case$fit, case$univariate, case$bivariate)
    worst <- max(null$statistic - null$df, got$M2 - got$df, 0)
    expect_equal(got$CFI, 1 - max(got$M2 - got$df, 0) / worst, tolerance = 1e-6, info = name)
    expect_equal(got$TLI, (null$statistic / null$df - got$M2 / got$df) / (null$statistic / null$df - 1),
                 tolerance = 1e-6, info = name)
  }
})

test_that("C2 of several groups stacks their margins", {
  x <- small_graded(1200, seed = 9, categories = 4, items = 4)
  group <- rep(c("a", "b"), 600)
  fit <- irt_fit(x, "graded", group = group, se = FALSE)
  got <- model_fit(fit, "C2")
  # 2 x 18 margins; 16 item parameters and the second group's mean and SD.
  expect_identical(got$df, 36L - 18L)
  expect_true(all(c("SRMSR.a", "SRMSR.b") %in% names(got)))
  expect_gt(got$p, 0.001)
})

test_that("M2 is refused with too few df, and bad arguments are refused", {
  expect_error(model_fit(irt_fit(lsat7(), "3PL")), "15 margins and 15 free item parameters \\(df = 0\\)")
  expect_error(item_fit(lsat7), "fit must be the result of irt_fit")
  expect_error(item_fit(irt_fit(lsat7()), min_expected = -1), "min_expected must be a number of at least 0")
  odd <- irt_fit(lsat7())
  odd$df <- 11L
  expect_error(model_fit(odd), "reports 11 estimated parameters, but its model")
})

test_that("with missing responses S-X2 and LD use the complete rows and say so, person fit the responses given", {
  fit <- irt_fit(lsat7(), "2PL")
  holes <- fit
  holes$data[c(2, 500), 3] <- NA
  complete <- fit
  complete$data <- fit$data[-c(2, 500), ]
  complete$n_rows <- 998L
  expect_message(with_na <- item_fit(holes), "S-X2 computed on the 998 rows without missing responses")
  sx2 <- c("S_X2", "df", "p", "groups")
  expect_equal(with_na[sx2], item_fit(complete)[sx2])
  expect_equal(attr(with_na, "tables"), attr(item_fit(complete), "tables"))
  expect_message(model_fit(holes), "from the rows that answered its item or both items of its pair")
  people <- person_fit(holes)
  expect_true(all(is.finite(as.matrix(people[c(2, 500), ]))))
  expect_equal(people[-c(2, 500), ], person_fit(complete), ignore_attr = TRUE)
  expect_message(ld <- residuals(holes, type = "LD"), "998 rows")
  expect_equal(ld, residuals(complete, type = "LD"))
})

test_that("anova gives the information criteria and likelihood-ratio tests, and warns on non-nested pairs", {
  f1 <- irt_fit(lsat7(), "1PL")
  f2 <- irt_fit(lsat7(), "2PL")
  a <- anova(f1, f2)
  ll <- c(f1$loglik, f2$loglik)
  q <- c(5, 10)
  expect_equal(a$AIC, -2 * ll + 2 * q)
  expect_equal(a$BIC, -2 * ll + q * log(1000))
  expect_equal(a$SABIC, -2 * ll + q * log(1002 / 24))
  expect_equal(a$Chisq[2], 2 * (ll[2] - ll[1]))
  expect_equal(a[["Pr(>Chisq)"]][2], pchisq(2 * (ll[2] - ll[1]), 5, lower.tail = FALSE))
  # The order of the models does not change the test.
  expect_equal(anova(f2, f1)$Chisq[2], a$Chisq[2])
  expect_equal(rownames(a), c("f1", "f2"))

  other <- lsat7()
  other[1:10, 1] <- 1L - other[1:10, 1]
  expect_warning(anova(f1, irt_fit(other, "2PL")), "different data")
  expect_warning(anova(f1, irt_fit(lsat7()[, 1:4], "2PL")), "different item sets")
  worse <- f2
  worse$loglik <- f1$loglik - 1
  expect_warning(b <- anova(f1, worse), "more parameters \\('worse'\\) has the lower log-likelihood")
  expect_true(is.na(b[["Pr(>Chisq)"]][2]))
  expect_warning(anova(f2, irt_fit(lsat7(), "1PL", dims = 2)), "not an extension")
  expect_warning(anova(f2, irt_fit(lsat7(), "2PL", prior = TRUE)), "Bayesian")
  expect_error(anova(f1, lm(1 ~ 1)), "'lm\\(1 ~ 1\\)' is not")
})

test_that("fitted and residuals are the expected item scores at the EAP scores, in the data's codes", {
  x <- small_graded(300)
  for (shift in 0:1) {
    fit <- irt_fit(x - shift, "2PL")
    theta <- formula_eap(fit, x - 1L)
    expected <- sapply(formula_probs(fit, theta), function(p) p %*% (seq_len(ncol(p)) - shift))
    expect_equal(unname(fitted(fit)), expected, tolerance = 1e-6)
    expect_equal(unname(residuals(fit)), unname(x - shift - expected), tolerance = 1e-6)
  }
  fit <- irt_fit(lsat7(), "2PL")
  per <- fitted(fit, per = "pattern")
  patterns <- attr(per, "patterns")
  rows <- match(do.call(paste, as.data.frame(patterns[, 1:5])), do.call(paste, as.data.frame(fit$data)))
  expect_equal(unclass(per)[seq_len(nrow(per)), ], fitted(fit)[rows, ], ignore_attr = TRUE)
  expect_equal(unname(residuals(fit, per = "pattern")), unname(patterns[, 1:5] - per), ignore_attr = TRUE)
  # Rows left out of the calibration get NA.
  holes <- lsat7()
  holes[3, 2] <- NA
  omitted <- irt_fit(holes, na_action = "omit")
  expect_equal(dim(fitted(omitted)), c(1000L, 5L))
  expect_true(all(is.na(fitted(omitted)[3, ])) && !anyNA(fitted(omitted)[-3, ]))
})
