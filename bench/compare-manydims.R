# Models of many dimensions beside mirt's QMCEM and MHRM on the same data:
#   cfa5: a 5-dimensional confirmatory 2PL, 5,000 examinees x 50 items (10
#         per trait), trait correlations 0.2 ... 0.5 estimated;
#   efa6: a 6-dimensional exploratory graded model, 5,000 examinees x 36
#         items of 4 categories, standard normal traits.
# Each estimate set's log-likelihood is computed by the same integration:
# 100,000 pseudo-random standard normal draws z (one fixed set), put on the
# set's own trait distribution as L z (L the Cholesky factor of its
# estimated correlation matrix), so that the two sets are compared on one
# Monte Carlo sample. Exploratory loadings are compared after an orthogonal
# Procrustes rotation of mirt's onto Quenmire's; confirmatory ones directly.
# Times are of one fit (se = FALSE in Quenmire; SE = FALSE in mirt) at 1
# and 8 threads for Quenmire; mirt runs at its default (one R process).
# Prints markdown tables.
# Run from the repository root:
#   QUENMIRE_BENCH_LIB=/work/wt/mirt-lib Rscript bench/compare-manydims.R LIB [models] [methods]
# LIB holds the Quenmire build; models: "cfa5,efa6" (default both);
# methods: the Quenmire methods to time, default "QMCEM" (MHRM takes
# seed = 1; "QMCEM:20000" a point set of 20,000 points; "QMCEM/80" at
# most 80 iterations). QUENMIRE_BENCH_PEER=0 leaves mirt out (the log-likelihoods stay
# comparable across runs: the data and the draws are fixed).
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else .libPaths()[1]
models <- if (length(args) > 1) strsplit(args[2], ",")[[1]] else c("cfa5", "efa6")
methods <- if (length(args) > 2) strsplit(args[3], ",")[[1]] else "QMCEM"
source(file.path("bench", "install-mirt.R"))
.libPaths(c(lib, bench_library(), .libPaths()))
suppressPackageStartupMessages({
  library(Quenmire, lib.loc = lib)
  library(mirt)
})

simulate_cfa5 <- function(seed = 51) {
  set.seed(seed)
  n <- 5000; items <- 50; d <- 5
  R <- matrix(0, d, d)
  R[lower.tri(R)] <- runif(d * (d - 1) / 2, 0.2, 0.5)
  R <- R + t(R); diag(R) <- 1
  theta <- matrix(rnorm(n * d), n) %*% chol(R)
  owner <- rep(seq_len(d), each = items / d)
  a <- matrix(0, items, d)
  a[cbind(seq_len(items), owner)] <- runif(items, 0.8, 2)
  b <- rnorm(items)
  x <- (matrix(runif(n * items), n) < plogis(theta %*% t(a) + matrix(b, n, items, byrow = TRUE))) * 1L
  colnames(x) <- sprintf("i%02d", seq_len(items))
  list(x = x, dims = d, loadings = split(seq_len(items), sprintf("F%d", owner)), graded = FALSE)
}

simulate_efa6 <- function(seed = 61) {
  set.seed(seed)
  n <- 5000; items <- 36; d <- 6
  a <- matrix(runif(items * d, 0, 0.5), items)
  a[cbind(seq_len(items), rep(seq_len(d), each = items / d))] <- runif(items, 1.2, 2.2)
  theta <- matrix(rnorm(n * d), n)
  eta <- theta %*% t(a)
  steps <- t(apply(matrix(rnorm(items * 3), items), 1, sort))
  x <- sapply(seq_len(items), function(i) rowSums(outer(eta[, i] + rlogis(n), steps[i, ], ">")))
  colnames(x) <- sprintf("i%02d", seq_len(items))
  list(x = x, dims = d, loadings = NULL, graded = TRUE)
}

# Parameters of an estimate set in one form: slopes A (I x d), intercepts D
# (I x (K - 1), boundary k = logistic(a'theta + d_k)) and the trait
# correlation matrix.
quenmire_set <- function(fit, d) {
  co <- coef(fit)
  A <- co[, seq_len(d), drop = FALSE]
  D <- co[, grepl("^d", colnames(co)), drop = FALSE]
  R <- if (is.null(fit$latent)) diag(d) else fit$latent$covariances[[1]]
  list(A = unname(A), D = unname(D), R = unname(R))
}

mirt_set <- function(fit, d) {
  co <- coef(fit, simplify = TRUE)
  items <- co$items
  A <- items[, grepl("^a", colnames(items)), drop = FALSE]
  D <- items[, grepl("^d", colnames(items)), drop = FALSE]
  R <- if (!is.null(co$cov)) co$cov else diag(d)
  list(A = unname(A), D = unname(D), R = unname(R))
}

# Marginal log-likelihood of `set` on the draws z (G x d) mapped to its
# trait distribution, in chunks of draws: per examinee the log of the mean
# over the draws of the likelihood of the responses.
monte_carlo_loglik <- function(set, x, z, chunk = 5000) {
  theta <- z %*% chol(set$R)
  n <- nrow(x)
  K <- ncol(set$D) + 1
  indicators <- lapply(seq_len(K) - 1L, function(k) (x == k) * 1)
  acc <- matrix(-Inf, n, 1)
  sums <- NULL
  for (first in seq(1, nrow(theta), by = chunk)) {
    rows <- first:min(nrow(theta), first + chunk - 1)
    eta <- theta[rows, , drop = FALSE] %*% t(set$A)
    boundary <- lapply(seq_len(K - 1), function(k) plogis(eta + matrix(set$D[, k], length(rows), nrow(set$A), byrow = TRUE)))
    upper <- c(list(1), boundary, list(0))
    ll <- 0
    for (k in seq_len(K)) {
      p <- pmax(upper[[k]] - upper[[k + 1]], 1e-300)
      ll <- ll + indicators[[k]] %*% t(log(p))
    }
    top <- apply(ll, 1, max)
    part <- top + log(rowSums(exp(ll - top)))
    sums <- if (is.null(sums)) part else pmax(sums, part) + log1p(exp(-abs(sums - part)))
  }
  sum(sums - log(nrow(theta)))
}

# Orthogonal Procrustes rotation of B onto A (both I x d).
procrustes <- function(B, A) {
  s <- svd(crossprod(B, A))
  B %*% (s$u %*% t(s$v))
}

loadings_of <- function(A) A / sqrt(1 + rowSums((A / 1.702)^2)) / 1.702

timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}

set.seed(2027)
rows <- list()
for (name in models) {
  data <- if (name == "cfa5") simulate_cfa5() else simulate_efa6()
  d <- data$dims
  z <- matrix(rnorm(100000 * d), ncol = d)
  sets <- list()
  times <- list()
  for (choice in methods) {
    # "QMCEM:20000": QMCEM on a point set of 20,000 points; "QMCEM/80": at
    # most 80 iterations.
    limit <- if (grepl("/", choice)) as.integer(sub(".*/", "", choice))
    method <- sub("[:/].*", "", choice)
    points <- if (grepl(":", choice)) as.integer(sub("/.*", "", sub(".*:", "", choice)))
    grid <- if (!is.null(points)) qmc_grid(d, points)
    for (threads in c(1, 8)) {
      seed <- if (method == "MHRM") 1
      args <- list(data$x, method = method, se = FALSE, threads = threads, seed = seed)
      args <- c(args, if (is.null(data$loadings)) list(dims = d) else list(loadings = data$loadings))
      if (!is.null(grid)) args$grid <- grid
      if (!is.null(limit)) args$max_iterations <- limit
      run <- timed(suppressWarnings(suppressMessages(do.call(irt_fit, args))))
      label <- sprintf("Quenmire %s", choice)
      times[[sprintf("%s, %d thread%s", label, threads, if (threads > 1) "s" else "")]] <-
        c(seconds = run$seconds, iterations = run$value$iterations)
      sets[[label]] <- quenmire_set(run$value, d)
    }
  }
  for (method in if (Sys.getenv("QUENMIRE_BENCH_PEER") == "0") character(0) else c("QMCEM", "MHRM")) {
    model <- if (is.null(data$loadings)) d
             else mirt.model(paste(c(sprintf("F%d = %s", seq_len(d),
                                               vapply(data$loadings, function(i) paste(i, collapse = ","), "")),
                                     sprintf("COV = %s", paste(sprintf("F%d", seq_len(d)), collapse = "*"))),
                                   collapse = "\n"))
    run <- timed(mirt(data$x, model, itemtype = if (data$graded) "graded" else "2PL",
                      method = method, SE = FALSE, verbose = FALSE))
    label <- sprintf("mirt %s", method)
    times[[label]] <- c(seconds = run$seconds, iterations = extract.mirt(run$value, "iterations"))
    sets[[label]] <- mirt_set(run$value, d)
  }
  reference <- sets[[1]]
  cat(sprintf("\n### %s (%d x %d, %d dimensions)\n\n", name, nrow(data$x), ncol(data$x), d))
  cat("| estimates | log-likelihood (100,000 draws) | largest loading difference to the first row | largest correlation difference |\n|---|---|---|---|\n")
  for (label in names(sets)) {
    set <- sets[[label]]
    L <- loadings_of(set$A)
    L0 <- loadings_of(reference$A)
    if (is.null(data$loadings)) L <- procrustes(L, L0)
    cat(sprintf("| %s | %.2f | %.3f | %.3f |\n", label, monte_carlo_loglik(set, data$x, z),
                max(abs(L - L0)), max(abs(set$R - reference$R))))
  }
  cat("\n| fit | seconds | iterations |\n|---|---|---|\n")
  for (label in names(times))
    cat(sprintf("| %s | %.1f | %d |\n", label, times[[label]][["seconds"]], as.integer(times[[label]][["iterations"]])))
}
