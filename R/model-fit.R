# model_fit(): the limited-information statistics of Maydeu-Olivares and
# Joe on the univariate and bivariate margins, with RMSEA, SRMSR, CFI and
# TLI. For graded items three sets of margins: the means and cross-products
# of the item scores (M2*), the univariate category proportions with the
# cross-products (C2 of Cai and Monroe) and every univariate and bivariate
# category proportion (M2); for dichotomous items the three are one.

model_fit <- function(fit, statistic = c("M2*", "C2", "M2")) {
  check_fit_argument(fit, groups = TRUE, bifactor = TRUE)
  # Under the bifactor reduction the model moments come from the reduced
  # grid (R/bifactor-fit.R).
  reduced <- is_bifactor(fit)
  statistic <- match_name(statistic, c("M2*", "C2", "M2"), "statistic")
  views <- group_views(fit, "model_fit")
  # Every group answers the same items (its own columns of items free
  # across groups).
  categories <- views[[1]]$categories
  design <- margin_design(categories, statistic)
  # For dichotomous items the three sets of margins are one.
  if (all(categories == 2L)) {
    statistic <- "M2"
    design$described <- "univariate and bivariate margins"
  }
  parts <- if (reduced) lapply(views, reduced_view_margins, design = design, fit = fit)
           else lapply(views, view_margins, design = design)
  pairs <- design$pairs
  margins <- nrow(design$stats)

  # The free parameters of the model: the item parameters (a parameter
  # shared by items is one column, the sum of its places') and the free
  # entries of the latent distribution.
  mask <- free_parameter_mask(fit)
  places <- which(mask, arr.ind = TRUE)
  parameter <- seq_len(nrow(places))
  id <- fit$shared[places]
  parameter <- ifelse(id > 0, match(id, id), parameter)
  parameter <- match(parameter, unique(parameter))
  latent_free <- if (!is.null(fit$latent)) which(fit$latent$free, arr.ind = TRUE) else matrix(0L, 0, 2)
  item_count <- max(parameter, 0L)
  q <- item_count + nrow(latent_free)
  # Margins that no row observed (an item or a pair nobody answered) are
  # left out.
  keep <- unlist(lapply(parts, `[[`, "present"))
  total <- sum(keep)
  if (any(vapply(views, function(v) anyNA(v$data), logical(1))))
    message(sprintf("model_fit: with missing responses each margin is taken from the rows that answered its item or both items of its pair%s",
                    if (total < length(keep)) sprintf("; %d margins that no row observed (pairs never answered together) are left out, and df counts the %d used",
                                                      length(keep) - total, total) else ""))
  what <- if (nrow(latent_free)) "parameters (of the items and the latent distribution)" else "item parameters"
  if (total - q < 1)
    stop_input("%s needs more %s than free parameters, but fit has %d margins and %d free %s (df = %d); %s",
               statistic, design$described, total, q, what, total - q, larger_margins(categories, statistic, q, length(views)))

  # Per group its margins' residuals, covariance and Jacobian; the
  # statistic is the quadratic form of the stacked residuals, whose
  # covariance is block-diagonal (the groups are independent samples).
  delta <- matrix(0, margins * length(views), q)
  residual <- numeric(margins * length(views))
  blocks <- vector("list", length(views))
  for (g in seq_along(views)) {
    view <- views[[g]]
    part <- parts[[g]]
    at <- (g - 1L) * margins + seq_len(margins)
    residual[at] <- part$observed - part$implied
    blocks[[g]] <- observed_covariance(part$xi, part)
    view_mask <- free_parameter_mask(view)
    view_places <- which(view_mask, arr.ind = TRUE)
    if (nrow(view_places)) {
      columns <- if (is.null(view$view)) view_places[, 1] else view$view$columns[view_places[, 1]]
      joint <- parameter[match(paste(columns, view_places[, 2]), paste(places[, 1], places[, 2]))]
      d <- if (reduced) reduced_margin_jacobian(view, view_mask, part, design)
           else margin_jacobian(view, view_mask, part$node, part$density, design)
      sums <- rowsum(t(d), joint)
      delta[at, as.integer(rownames(sums))] <- t(sums)
    }
    group <- if (is.null(view$view)) 1L else view$view$group
    for (r in which(latent_free[, 1] == group))
      delta[at, item_count + r] <- if (reduced) reduced_margin_latent_jacobian(fit, group, latent_free[r, 2], part, design)
                                   else margin_latent_jacobian(fit, group, latent_free[r, 2], part$node$margins)
  }
  xi <- if (length(blocks) == 1L) blocks[[1]] else block_diagonal(blocks)
  if (!all(keep)) xi <- xi[keep, keep, drop = FALSE]
  delta <- delta[keep, , drop = FALSE]
  residual <- residual[keep]
  # df counts the parameters the margins determine: the rank of the
  # derivatives on the scale the core estimates (see counted_parameters()).
  labels <- c(paste(rownames(mask)[places[match(seq_len(item_count), parameter), 1]],
                    colnames(mask)[places[match(seq_len(item_count), parameter), 2]]),
              if (nrow(latent_free)) sprintf("latent parameter %d of group %d", latent_free[, 2], latent_free[, 1]))
  values <- fit$core$zetas[places[match(seq_len(item_count), parameter), , drop = FALSE]]
  probability <- colnames(mask)[places[match(seq_len(item_count), parameter), 2]] %in% probability_columns
  counted <- counted_parameters(delta, c(ifelse(probability, values * (1 - values), 1), rep(1, nrow(latent_free))))
  rank <- length(counted)
  df <- total - rank
  if (df < 1)
    stop_input("%s needs more %s than the free %s they determine, but fit has %d margins and the margins determine %d of its %d free parameters (df = %d); %s",
               statistic, design$described, what, total, rank, q, df, larger_margins(categories, statistic, rank, length(views)))
  left_out <- labels[setdiff(seq_len(q), counted)]
  if (length(left_out))
    message(sprintf("model_fit: the margins do not determine %d of the %d free parameters (%s), at or next to a boundary of their range%s; %s treats them as fixed and its df does not count them (df = %d margins - %d parameters = %d)%s",
                    length(left_out), q, paste(left_out, collapse = ", "),
                    if (statistic == "M2*") " or, for graded items, with derivatives of the score moments that those of the other parameters nearly give" else "",
                    statistic, total, rank, df,
                    if (statistic == "M2*") "; statistic = \"C2\" takes every univariate category margin, which determines more of them" else ""))
  m2 <- quadratic_form(delta[, counted, drop = FALSE], xi, residual, rank, paste("free", what))
  n <- sum(vapply(parts, function(p) p$n, numeric(1)))
  rmsea <- sqrt(max(m2 - df, 0) / (n * df))
  interval <- rmsea_interval(m2, df, n)
  baseline <- null_m2(parts, design)
  srmsr <- vapply(parts, function(p) srmsr(p$observed_correlations, p$model_moments, pairs), numeric(1))
  out <- data.frame(statistic = statistic, M2 = m2, df = as.integer(df),
                    parameters = as.integer(rank), p = stats::pchisq(m2, df, lower.tail = FALSE), RMSEA = rmsea,
                    RMSEA_lower = interval[1], RMSEA_upper = interval[2], stringsAsFactors = FALSE)
  if (length(views) == 1L) out$SRMSR <- srmsr
  else for (g in seq_along(views)) out[[paste0("SRMSR.", views[[g]]$view$level)]] <- srmsr[g]
  out$CFI <- comparative_fit(m2, df, baseline[["M2"]], baseline[["df"]])
  out$TLI <- tucker_lewis(m2, df, baseline[["M2"]], baseline[["df"]])
  out$n <- n
  attr(out, "not_counted") <- left_out
  out
}

# The end of a refusal for too few df: for graded items the statistics on
# more margins and their df with `q` parameters (margins no row observed
# are counted, so the figure is an upper bound with missing responses).
larger_margins <- function(categories, statistic, q, groups) {
  advice <- "use more items or a model with fewer parameters"
  if (all(categories == 2L) || statistic == "M2") return(advice)
  other <- setdiff(c("C2", "M2"), statistic)
  count <- vapply(other, function(s) groups * nrow(margin_design(categories, s)$stats), numeric(1))
  usable <- count - q >= 1
  if (!any(usable)) return(advice)
  sprintf("use %s, or more items or a model with fewer parameters",
          paste(sprintf("statistic = \"%s\" (%d margins, df = %d)", other, count, count - q)[usable],
                collapse = " or "))
}

# Which margins a statistic takes, as functions of the item scores: the
# univariate margins are means of f(y_i) for the columns f of F_i (a
# matrix of categories x functions), the bivariate ones means of
# g(y_i) h(y_j) for the columns g of G_i and h of G_j. M2* (moments):
# F_i = G_i = the score 0, ..., K_i - 1. C2: F_i = the indicators of
# categories 1, ..., K_i - 1 (the full univariate margins), G_i = the
# score. M2: F_i = G_i = the indicators (every univariate and bivariate
# category proportion but those of category 0, which the others
# determine). `stats` has one row per margin: its unit (the item, or
# items + the pair), its items and the columns of F or G. `g_offset`
# places item i's columns of G in the columns of all items' G.
margin_design <- function(categories, statistic) {
  score <- function(k) matrix(seq_len(k) - 1, k, 1)
  indicators <- function(k) rbind(0, diag(k - 1L))
  Fs <- lapply(categories, if (statistic == "M2*") score else indicators)
  Gs <- lapply(categories, if (statistic == "M2") indicators else score)
  items <- length(categories)
  pairs <- item_pairs(items)
  r <- vapply(Fs, ncol, integer(1))
  t <- vapply(Gs, ncol, integer(1))
  univariate <- cbind(unit = rep(seq_len(items), r), item1 = rep(seq_len(items), r),
                      f1 = sequence(r), item2 = 0L, f2 = 0L)
  bivariate <- do.call(rbind, c(list(matrix(0L, 0, 5)), lapply(seq_len(nrow(pairs)), function(p) {
    i <- pairs[p, 1]
    j <- pairs[p, 2]
    cbind(items + p, i, rep(seq_len(t[i]), each = t[j]), j, rep(seq_len(t[j]), t[i]))
  })))
  stats <- rbind(univariate, unname(bivariate))
  storage.mode(stats) <- "integer"
  list(F = Fs, G = Gs, pairs = pairs, stats = stats, g_offset = c(0L, cumsum(t))[seq_len(items)],
       statistic = statistic,
       described = switch(statistic, "M2*" = "item score means and cross-products",
                          C2 = "univariate category margins and score cross-products",
                          M2 = "univariate and bivariate category margins"))
}

# The margins' values at each node (nodes x margins) from the category
# probabilities there (a list per item, nodes x categories), with the
# pieces the covariance and the Jacobian use: the means of the columns of
# F and G at each node.
node_margins <- function(probs, design) {
  s <- design$stats
  mf <- do.call(cbind, Map(`%*%`, probs, design$F))
  mg <- do.call(cbind, Map(`%*%`, probs, design$G))
  f_offset <- c(0L, cumsum(vapply(design$F, ncol, integer(1))))
  uni <- s[, "item2"] == 0L
  out <- matrix(0, nrow(mf), nrow(s))
  out[, uni] <- mf[, f_offset[s[uni, "item1"]] + s[uni, "f1"]]
  out[, !uni] <- mg[, design$g_offset[s[!uni, "item1"]] + s[!uni, "f1"], drop = FALSE] *
    mg[, design$g_offset[s[!uni, "item2"]] + s[!uni, "f2"], drop = FALSE]
  list(margins = out, mg = mg, probs = probs)
}

# The columns of the Jacobian delta (margins x parameters) that count in
# M2's df: its rank and a basis, by QR with column pivoting of the
# derivatives with respect to the parameters as the core estimates them
# (`scale`: d parameter / d estimated parameter, p (1 - p) for the
# probabilities, guessing and upper asymptote, which it estimates as
# logits). A column whose part not spanned by the columns before it is
# below 1e-6 of the largest column does not count: a unit change of the
# parameter then moves the margins by nothing the data could show. This is
# where a guessing parameter (or 1 - upper asymptote) has been driven to 0:
# its logit runs off to minus infinity and its derivatives vanish, so the
# estimate is the one with the parameter held at the boundary, and it is
# tested as such. The projection, and so M2, does not depend on the scale
# of the columns kept.
counted_parameters <- function(delta, scale, tolerance = 1e-6) {
  if (!ncol(delta)) return(integer(0))
  decomposition <- qr(sweep(delta, 2, scale, `*`), LAPACK = TRUE)
  r <- abs(diag(qr.R(decomposition)))
  rank <- sum(r > tolerance * r[1])
  sort(decomposition$pivot[seq_len(rank)])
}

# One group's margins (those of `design`, see margin_design()): the
# observed and model-implied margins, their covariance for one examinee
# (margin_covariance) and the pieces the Jacobians need. Each observed
# margin is the mean over the rows that answered its item, or both items of
# its pair; `overlap` turns the covariance for one examinee into that of
# the observed margins: the (weighted) number of rows that count in both
# margins over the product of their numbers of rows (NULL for complete
# data, where it is 1 / N everywhere; see observed_covariance()).
# `present` marks the margins some row observed.
view_margins <- function(view, design) {
  refuse_long_fit(view, "model_fit")
  x <- view$data
  rows <- which(rowSums(!is.na(x)) > 0L)
  if (!length(rows)) stop_input("fit has no row with a response, so model_fit cannot be computed")
  y <- response_scores(view, x[rows, , drop = FALSE])
  w <- if (is.null(view$weights)) rep(1, length(rows)) else view$weights[rows]
  answered <- !is.na(y)
  pairs <- design$pairs
  s <- design$stats
  density <- node_weights(view)
  probs <- item_probabilities(view, view$grid$nodes)
  node <- node_margins(probs, design)
  moments <- score_moments(probs)
  # Every sum over the rows comes from the weighted table of each pair of
  # items' responses (and each item's own on the diagonal).
  tables <- response_pair_tables(y, w, view$categories)
  k <- view$categories
  scores <- lapply(k, function(K) matrix(seq_len(K) - 1, K, 1))
  ones <- lapply(k, function(K) matrix(1, K, 1))
  counts <- item_blocks(tables, ones, ones)
  yf_sums <- colSums(diag(tables) * block_diagonal(design$F))
  cross <- item_blocks(tables, design$G, design$G)
  f_offset <- c(0L, cumsum(vapply(design$F, ncol, integer(1))))
  uni <- s[, "item2"] == 0L
  observed <- numeric(nrow(s))
  observed[uni] <- (yf_sums / rep(diag(counts), diff(f_offset)))[f_offset[s[uni, "item1"]] + s[uni, "f1"]]
  observed[!uni] <- cross[cbind(design$g_offset[s[!uni, "item1"]] + s[!uni, "f1"],
                                design$g_offset[s[!uni, "item2"]] + s[!uni, "f2"])] /
    counts[s[!uni, c("item1", "item2"), drop = FALSE]]
  unit_present <- c(diag(counts), counts[pairs]) > 0
  mu <- moments$mean
  model_cross <- crossprod(mu * density, mu)
  category_weights <- split(diag(tables), rep(seq_along(k), k))
  list(n = sum(w), node = node, density = density, present = unit_present[s[, "unit"]],
       observed = observed, implied = colSums(density * node$margins),
       xi = margin_covariance(node, density, design),
       overlap = if (!all(answered)) margin_overlap(answered, w, pairs)[s[, "unit"], s[, "unit"], drop = FALSE],
       observed_correlations = pairwise_correlations(tables, counts, scores, ones),
       model_moments = list(means = colSums(density * mu), second = colSums(density * moments$second),
                            cross = model_cross),
       # The null model's items: every category probability as observed.
       proportions = lapply(category_weights, function(v) unname(v) / sum(v)))
}

# The weighted table of responses of every pair of items, from the core: a
# (sum K) x (sum K) matrix whose block (i, j) holds the summed weights of
# the rows with response c to item i and d to item j, and whose diagonal
# block of item i holds its categories' summed weights on the diagonal.
# y holds item scores 0 ... K_i - 1, NA where missing.
response_pair_tables <- function(y, w, categories) {
  storage.mode(y) <- "integer"
  dimnames(y) <- NULL
  .Call("Quenmire_pair_tables", y, as.double(w), as.integer(categories), PACKAGE = "Quenmire")
}

# Sums over the rows of left_i(y_i) right_j(y_j)' for every pair of items,
# over the rows that answered both (for i = j, the rows that answered i),
# from the pair tables: the functions are K_i x columns matrices per item.
item_blocks <- function(tables, left, right) crossprod(block_diagonal(left), tables %*% block_diagonal(right))
# The covariance of a group's observed margins from that of one examinee's.
observed_covariance <- function(xi, part) if (is.null(part$overlap)) xi / part$n else xi * part$overlap

# For margins observed on different rows: entry (a, b) is the weighted
# number of rows that count in both margins a and b (those that answered
# every item of the two) over the product of the numbers of rows of each;
# the rows are grouped by their pattern of answered items first, of which a
# booklet design has few.
margin_overlap <- function(answered, w, pairs) {
  key <- apply(answered, 1, function(r) paste(which(r), collapse = ","))
  first <- !duplicated(key)
  patterns <- answered[first, , drop = FALSE]
  weight <- rowsum(w, factor(key, levels = key[first]))[, 1]
  m <- cbind(patterns, patterns[, pairs[, 1], drop = FALSE] & patterns[, pairs[, 2], drop = FALSE]) * 1
  both <- crossprod(m * weight, m)
  size <- diag(both)
  both / tcrossprod(pmax(size, 1e-300))
}

# Correlations of the item scores, each pair's from the rows that answered
# both, from the pair tables (their counts, and the scores and ones per
# item as functions of the categories).
pairwise_correlations <- function(tables, counts, scores, ones) {
  sum1 <- item_blocks(tables, scores, ones) / counts   # mean of item i on the rows with j
  sum2 <- item_blocks(tables, lapply(scores, `^`, 2), ones) / counts
  covariance <- item_blocks(tables, scores, scores) / counts - sum1 * t(sum1)
  covariance / sqrt((sum2 - sum1^2) * t(sum2 - sum1^2))
}

# M2 = e' C2 e for residuals e with covariance xi and Jacobian delta of rank
# q: C2 = Xi^-1 - Xi^-1 D (D' Xi^-1 D)^-1 D' Xi^-1, through the Cholesky
# factor of Xi in the core; where Xi is singular, as Dc (Dc' Xi Dc)^-1 Dc' for an
# orthogonal complement Dc of D (the same matrix when Xi is invertible).
# The first costs a factorisation of Xi, the second products of the size
# of Xi with it, which matters for the thousands of margins of M2 on many
# graded items.
quadratic_form <- function(delta, xi, residual, q, what) {
  decomposition <- qr(delta)
  if (decomposition$rank < q)
    stop_input("M2 cannot be computed for fit: the margins do not determine its %d %s (the Jacobian has rank %d)",
               q, what, decomposition$rank)
  storage.mode(xi) <- "double"
  storage.mode(delta) <- "double"
  value <- .Call("Quenmire_margin_quadratic_form", xi, delta, as.double(residual), PACKAGE = "Quenmire")
  if (!is.na(value)) return(value)
  complement <- qr.Q(decomposition, complete = TRUE)[, q + seq_len(nrow(delta) - q), drop = FALSE]
  e <- crossprod(complement, residual)
  sum(e * solve(crossprod(complement, xi %*% complement), e))
}

# The matrices `blocks` (square or not) along the diagonal of one matrix.
block_diagonal <- function(blocks) {
  rows <- vapply(blocks, nrow, integer(1))
  columns <- vapply(blocks, ncol, integer(1))
  out <- matrix(0, sum(rows), sum(columns))
  row_end <- cumsum(rows)
  column_end <- cumsum(columns)
  for (g in seq_along(blocks))
    out[row_end[g] - rows[g] + seq_len(rows[g]), column_end[g] - columns[g] + seq_len(columns[g])] <- blocks[[g]]
  out
}

# Derivatives of a group's implied margins (their values at the nodes:
# nodes x margins) with respect to entry `entry` of its latent parameter
# vector (see latent_length()), by central differences of the node weights.
margin_latent_jacobian <- function(fit, group, entry, margins) {
  p <- fit$latent$parameters[group, ]
  nodes <- fit$grid$nodes
  at <- function(value) {
    p[entry] <- value
    m <- latent_vector_moments(p, fit$dims)
    colSums(latent_weights(nodes, m$means, m$correlations * tcrossprod(m$sds)) * margins)
  }
  h <- 1e-5 * max(1, abs(p[entry]))
  (at(p[entry] + h) - at(p[entry] - h)) / (2 * h)
}

# The statistic of the null model: within each group the items are
# independent, with every category probability as observed there. Its
# parameters are the category probabilities (those of categories 1, ...,
# K - 1 of each item); the margins determine as many of them as the rank of
# their derivatives (one per item for the moments, all for the full
# univariate margins), and the groups' statistics add up.
null_m2 <- function(parts, design) {
  one <- lapply(parts, function(part) {
    probs <- lapply(part$proportions, function(p) matrix(p, 1))
    node <- node_margins(probs, design)
    columns <- lapply(seq_along(probs), function(i) {
      k <- length(probs[[i]])
      vapply(seq_len(k - 1L), function(c) {
        moved <- matrix(0, 1, k)
        moved[1, c(1L, c + 1L)] <- c(-1, 1)
        margins_derivative(design, node, 1, i, moved)
      }, numeric(nrow(design$stats)))
    })
    delta <- do.call(cbind, columns)
    keep <- part$present
    residual <- part$observed - drop(node$margins)
    delta <- delta[keep, , drop = FALSE]
    rank <- qr(delta)$rank
    closed <- if (is.null(part$overlap)) independence_m2(part, design, residual)
    if (!is.null(closed)) return(c(M2 = closed, df = sum(keep) - rank))
    xi <- observed_covariance(margin_covariance(node, 1, design), part)[keep, keep, drop = FALSE]
    c(M2 = quadratic_form(delta, xi, residual[keep], rank, "null model parameters"),
      df = sum(keep) - rank)
  })
  colSums(do.call(rbind, one))
}

# The null model's statistic on complete data, without the margins'
# covariance. Under independence, the margins taken as the univariate ones
# and the centred products (g(y_i) - E g)(h(y_j) - E h)' of each pair, which
# the bivariate ones give by a fixed linear change (the functions of G lie
# in the span of those of F and 1), are uncorrelated between pairs and with
# the univariate margins; a pair's covariance is cov(g) x cov(h) (a
# Kronecker product), and the univariate residuals and the bivariate
# derivatives are 0 in these coordinates. So M2 is n times the sum over the
# pairs of vec(E)' (cov(g)^-1 x cov(h)^-1) vec(E), E the pair's residuals.
# NULL where some cov(g) is singular or nearly so (a category nobody chose),
# for the general route.
independence_m2 <- function(part, design, residual) {
  inverses <- lapply(seq_along(part$proportions), function(i) {
    p <- part$proportions[[i]]
    g <- design$G[[i]]
    mean <- drop(crossprod(g, p))
    spread <- crossprod(g, p * g) - tcrossprod(mean)
    factor <- tryCatch(chol(spread), error = function(e) NULL)
    if (is.null(factor) || !(min(diag(factor)) > 1e-6 * max(diag(factor)))) return(NULL)
    chol2inv(factor)
  })
  if (any(vapply(inverses, is.null, logical(1)))) return(NULL)
  s <- design$stats
  bivariate <- which(s[, "item2"] != 0L)
  total <- 0
  for (at in split(bivariate, s[bivariate, "unit"])) {
    i <- s[at[1], "item1"]
    j <- s[at[1], "item2"]
    # The pair's residuals with the columns of G_j fastest.
    e <- matrix(residual[at], ncol(design$G[[j]]), ncol(design$G[[i]]))
    total <- total + sum(e * (inverses[[j]] %*% e %*% inverses[[i]]))
  }
  part$n * total
}

# The comparative fit index and the Tucker-Lewis index of a statistic x2
# on df against the null model's.
comparative_fit <- function(x2, df, null, null_df) {
  worst <- max(null - null_df, x2 - df, 0)
  if (worst == 0) 1 else 1 - max(x2 - df, 0) / worst
}
tucker_lewis <- function(x2, df, null, null_df) (null / null_df - x2 / df) / (null / null_df - 1)

# Item pairs (i, j), i < j, in the order (1, 2), (1, 3), ..., (2, 3), ...
item_pairs <- function(items) {
  below <- which(lower.tri(diag(items)), arr.ind = TRUE)
  unname(below[, 2:1, drop = FALSE])
}

# Covariance matrix of the margins of `design` for one examinee under the
# model, from the items' category probabilities at the nodes (node$probs,
# see node_margins()), in the core: the covariance of the margins' node
# values plus the mean of the covariances within a node, where the items
# are independent. Within a node two margins without a common item are
# uncorrelated; for margins a(y_s) A and b(y_s) B that share item s alone,
# with A and B functions of other items (or 1), the covariance is
# cov(a, b | s) E(A) E(B); for two margins of one pair (i, j) it is
# E(g g' | i) E(h h' | j) - E(g) E(h) E(g') E(h').
margin_covariance <- function(node, density, design) {
  as_double <- function(m) { storage.mode(m) <- "double"; m }
  probs <- lapply(node$probs, as_double)
  density <- rep_len(as.double(density), nrow(probs[[1]]))
  .Call("Quenmire_margin_covariance", probs, density, lapply(design$F, as_double),
        lapply(design$G, as_double), design$stats, PACKAGE = "Quenmire")
}

# Derivatives of the margins of `design` with respect to one item's
# category probabilities moving by dp (nodes x categories) at the nodes,
# averaged over the node weights.
margins_derivative <- function(design, node, density, item, dp) {
  s <- design$stats
  out <- numeric(nrow(s))
  w <- rep_len(density, nrow(dp))
  df <- crossprod(w, dp %*% design$F[[item]])
  # The derivatives of item's functions of G times every item's node means.
  cross <- crossprod(w * (dp %*% design$G[[item]]), node$mg)
  uni <- s[, "item2"] == 0L
  own <- uni & s[, "item1"] == item
  out[own] <- df[s[own, "f1"]]
  first <- !uni & s[, "item1"] == item
  out[first] <- cross[cbind(s[first, "f1"], design$g_offset[s[first, "item2"]] + s[first, "f2"])]
  second <- !uni & s[, "item2"] == item
  out[second] <- cross[cbind(s[second, "f2"], design$g_offset[s[second, "item1"]] + s[second, "f1"])]
  out
}

# Derivatives of the margins with respect to the free item parameters, by
# central differences of the quadrature-computed category probabilities:
# column(i, slope) turns item i's probability slope (nodes x categories)
# into that parameter's column of derivatives (`rows` margins).
free_parameter_jacobian <- function(fit, mask, rows, column) {
  free <- which(mask, arr.ind = TRUE)
  delta <- matrix(0, rows, nrow(free))
  for (r in seq_len(nrow(free))) {
    i <- free[r, 1]
    value <- fit$core$zetas[i, free[r, 2]]
    h <- 1e-5 * max(1, abs(value))
    probability_at <- function(x) {
      moved <- fit
      moved$core$zetas[i, free[r, 2]] <- x
      item_probabilities(moved, fit$grid$nodes, items = i)[[1]]
    }
    # A guessing or upper asymptote at or near its bound is moved inside
    # [0, 1] only, where its probabilities are defined (they are linear in it).
    low <- value - h
    high <- value + h
    if (colnames(fit$coefficients)[free[r, 2]] %in% c("g", "u")) {
      low <- max(low, 0)
      high <- min(high, 1)
    }
    slope <- (probability_at(high) - probability_at(low)) / (high - low)
    delta[, r] <- column(i, slope)
  }
  delta
}

margin_jacobian <- function(fit, mask, node, density, design)
  free_parameter_jacobian(fit, mask, nrow(design$stats),
                          function(i, slope) margins_derivative(design, node, density, i, slope))

# RMSEA interval from the noncentral chi-square: the noncentralities at which
# the statistic is the 95th and the 5th percentile.
rmsea_interval <- function(x2, df, n, level = 0.90) {
  noncentrality <- function(prob) {
    gap <- function(ncp) stats::pchisq(x2, df, ncp = ncp) - prob
    if (gap(0) <= 0) return(0)
    high <- max(x2, df, 1)
    while (gap(high) > 0) high <- 2 * high
    stats::uniroot(gap, c(0, high), tol = 1e-10)$root
  }
  tail <- (1 - level) / 2
  sqrt(c(noncentrality(1 - tail), noncentrality(tail)) / (n * df))
}

# Root mean square of the differences between the observed and the
# model-implied correlations of the item scores, over the item pairs that
# some row answered together.
srmsr <- function(observed, model, pairs) {
  difference <- observed - score_correlations(model)
  sqrt(mean(difference[pairs]^2, na.rm = TRUE))
}

# Correlations of the item scores from their means, second moments and
# cross-products E[y_i y_j] (the off-diagonal entries of cross).
score_correlations <- function(m) {
  covariance <- m$cross - tcrossprod(m$means)
  diag(covariance) <- m$second - m$means^2
  scale <- 1 / sqrt(diag(covariance))
  covariance * tcrossprod(scale)
}
