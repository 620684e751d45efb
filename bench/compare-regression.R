# Latent regression beside mirt (mirt(covdata =, formula =)) and TAM
# (tam.mml.2pl(resp, Y = X)) on the same data, and plausible values against
# the posterior moments.
#
# Agreement: 1-D 2PL, 20 items, 3,000 examinees, covariates ~ age + sex + ses
# (a factor among them), 61 nodes from -6 to 6 in all three programs, each
# fitted to a tolerance of 1e-6; the largest coefficient difference, the
# residual variance and the log-likelihoods. The same on 2,000 x 16 items
# with 10% of the responses missing and case weights (mirt only: TAM's 2PL
# weights enter differently).
# Plausible values: 200 draws per examinee; their mean and variance over the
# draws against the EAP and the posterior variance.
# Grid: the fixed 61-node grid with each examinee's prior weights beside a
# 201-node grid (the likelihood and coefficients on the finer grid).
# Speed: a 2PL booklet design of `N` examinees (default 200,000), 120 items
# in 8 blocks of 15, each examinee answering two adjacent blocks (30 items),
# and 40 covariates (20 normal, a 21-level factor as 20 dummies); Quenmire
# at `threads` threads (default 8), the peers at their defaults, tol 1e-4;
# then Quenmire's time with 0, 1, 40 and 200 covariates on the same design.
# Run from the repository root:
#   QUENMIRE_BENCH_LIB=/work/wt/mirt-lib Rscript bench/compare-regression.R LIB [N] [threads] [peer_N]
# peer_N (default N) is the size the peers are timed at.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else .libPaths()[1]
N <- if (length(args) > 1) as.numeric(args[2]) else 200000
threads <- if (length(args) > 2) as.integer(args[3]) else 8L
peer_N <- if (length(args) > 3) as.numeric(args[4]) else N
parts <- strsplit(Sys.getenv("REGRESSION_PARTS", "agreement,pv,grid,speed,covariates"), ",")[[1]]
source(file.path("bench", "install-mirt.R"))
.libPaths(c(lib, bench_library(), .libPaths()))
suppressPackageStartupMessages({
  library(Quenmire, lib.loc = lib)
  library(mirt)
  library(TAM)
})
seconds <- function(expr) system.time(expr)[["elapsed"]]

simulate <- function(n, items, seed, missing = 0) {
  set.seed(seed)
  df <- data.frame(age = rnorm(n), sex = factor(sample(c("f", "m"), n, TRUE)), ses = runif(n))
  theta <- 0.5 * df$age - 0.4 * (df$sex == "m") + 0.8 * df$ses + rnorm(n)
  a <- runif(items, 0.8, 2)
  d <- rnorm(items)
  x <- (matrix(runif(n * items), n) < plogis(outer(theta, a) + rep(d, each = n))) * 1L
  if (missing > 0) x[sample(length(x), round(missing * length(x)))] <- NA
  colnames(x) <- paste0("i", seq_len(items))
  list(x = x, df = df)
}

if ("agreement" %in% parts) {
  cat("## Agreement\n\n")
  cat("| data | program | age | sexm | ses | residual var | log-likelihood | seconds |\n|---|---|---|---|---|---|---|---|\n")
  row <- function(data, program, b, v, ll, s)
    cat(sprintf("| %s | %s | %.6f | %.6f | %.6f | %.6f | %.4f | %.2f |\n", data, program, b[1], b[2], b[3], v, ll, s))
  sim <- simulate(3000, 20, 1)
  s <- seconds(f <- irt_fit(sim$x, covariates = ~ age + sex + ses, covariate_data = sim$df, tol = 1e-6, se = FALSE))
  lr <- latent_regression(f)
  row("3000 x 20", "Quenmire", lr$coefficients$estimate[2:4], lr$residual[[1]][1, 1], f$loglik, s)
  s <- seconds(m <- mirt(as.data.frame(sim$x), 1, covdata = sim$df, formula = ~ age + sex + ses,
                         verbose = FALSE, SE = FALSE, TOL = 1e-6))
  row("3000 x 20", "mirt", coef(m, simplify = TRUE)$lr.betas[2:4, 1], 1, logLik(m), s)
  X <- model.matrix(~ age + sex + ses, sim$df)[, -1]
  s <- seconds(tm <- tam.mml.2pl(sim$x, Y = X, control = list(nodes = seq(-6, 6, length = 61), progress = FALSE,
                                                             conv = 1e-6, convD = 1e-5, maxiter = 5000)))
  row("3000 x 20", "TAM", tm$beta[2:4, 1], tm$variance[1, 1], -tm$ic$deviance / 2, s)
  # Missing responses (beside mirt) and missing responses with case
  # weights (beside TAM's pweights; mirt's formula route leaves its
  # survey.weights out of the regression step).
  sim <- simulate(2000, 16, 2, missing = 0.1)
  label <- "2000 x 16, 10% missing"
  s <- seconds(f <- irt_fit(sim$x, covariates = ~ age + sex + ses, covariate_data = sim$df, tol = 1e-6, se = FALSE))
  lr <- latent_regression(f)
  row(label, "Quenmire", lr$coefficients$estimate[2:4], lr$residual[[1]][1, 1], f$loglik, s)
  s <- seconds(m <- mirt(as.data.frame(sim$x), 1, covdata = sim$df, formula = ~ age + sex + ses,
                         verbose = FALSE, SE = FALSE, TOL = 1e-6))
  row(label, "mirt", coef(m, simplify = TRUE)$lr.betas[2:4, 1], 1, logLik(m), s)
  w <- runif(2000, 0.5, 2)
  w <- w * 2000 / sum(w)
  label <- "2000 x 16, 10% missing, weights"
  s <- seconds(f <- irt_fit(sim$x, covariates = ~ age + sex + ses, covariate_data = sim$df, weights = w,
                            tol = 1e-6, se = FALSE))
  lr <- latent_regression(f)
  row(label, "Quenmire", lr$coefficients$estimate[2:4], lr$residual[[1]][1, 1], f$loglik, s)
  X <- model.matrix(~ age + sex + ses, sim$df)[, -1]
  s <- seconds(tm <- tam.mml.2pl(sim$x, Y = X, pweights = w, control = list(nodes = seq(-6, 6, length = 61),
                                 progress = FALSE, conv = 1e-6, convD = 1e-5, maxiter = 5000)))
  row(label, "TAM", tm$beta[2:4, 1], tm$variance[1, 1], -tm$ic$deviance / 2, s)
  s <- seconds(m <- mirt(as.data.frame(sim$x), 1, covdata = sim$df, formula = ~ age + sex + ses,
                         survey.weights = w, verbose = FALSE, SE = FALSE, TOL = 1e-6))
  row(label, "mirt (survey.weights)", coef(m, simplify = TRUE)$lr.betas[2:4, 1], 1, logLik(m), s)
  cat("\nStandard errors (3000 x 20): Quenmire from the observed information of the coefficients (items held); mirt from its full information (SE = TRUE, Oakes)\n\n")
  sim <- simulate(3000, 20, 1)
  f <- irt_fit(sim$x, covariates = ~ age + sex + ses, covariate_data = sim$df, tol = 1e-6, se = FALSE)
  m <- mirt(as.data.frame(sim$x), 1, covdata = sim$df, formula = ~ age + sex + ses, verbose = FALSE,
            SE = TRUE, TOL = 1e-6)
  ms <- coef(m, printSE = TRUE)$lr.betas
  their <- ms$SE[, 1]
  cat(sprintf("| term | Quenmire SE | mirt SE |\n|---|---|---|\n"))
  qs <- latent_regression(f)$coefficients$se
  for (k in 2:4) cat(sprintf("| %s | %.5f | %.5f |\n", c("", "age", "sexm", "ses")[k], qs[k], their[k]))
  cat("\n")
}

if ("pv" %in% parts) {
  cat("## Plausible values against the posterior (3000 x 20, 200 draws)\n\n")
  sim <- simulate(3000, 20, 1)
  f <- irt_fit(sim$x, covariates = ~ age + sex + ses, covariate_data = sim$df, se = FALSE)
  eap <- irt_scores(f)
  set.seed(5)
  s <- seconds(pv <- irt_scores(f, method = "PV", draws = 200, format = "matrix"))
  v <- sapply(pv, function(m) m[, 1])
  cat(sprintf("mean |mean over draws - EAP| %.4f; largest %.4f; mean variance over draws / posterior variance %.4f; correlation of the per-examinee variances %.4f; %.2f s\n\n",
              mean(abs(rowMeans(v) - eap$theta)), max(abs(rowMeans(v) - eap$theta)),
              mean(apply(v, 1, var)) / mean(eap$se_theta^2), cor(apply(v, 1, var), eap$se_theta^2), s))
}

if ("grid" %in% parts) {
  cat("## The fixed grid with each examinee's prior weights beside a finer grid (3000 x 20)\n\n")
  sim <- simulate(3000, 20, 1)
  cat("| grid | age | sexm | ses | log-likelihood |\n|---|---|---|---|---|\n")
  for (points in c(21, 41, 61, 201)) {
    f <- irt_fit(sim$x, covariates = ~ age + sex + ses, covariate_data = sim$df, tol = 1e-7, se = FALSE,
                 grid = quadrature_grid(1, points = points))
    b <- latent_regression(f)$coefficients$estimate
    cat(sprintf("| %d nodes on [-6, 6] | %.6f | %.6f | %.6f | %.4f |\n", points, b[2], b[3], b[4], f$loglik))
  }
  cat("\n")
}

booklet <- function(n, covariates, seed) {
  set.seed(seed)
  blocks <- 8L
  per <- 15L
  items <- blocks * per
  book <- sample(blocks, n, TRUE)
  z <- matrix(rnorm(n * 20), n)
  level <- factor(sample(21, n, TRUE))
  X <- cbind(z, model.matrix(~ level)[, -1])
  df <- as.data.frame(X[, seq_len(covariates), drop = FALSE])
  names(df) <- paste0("c", seq_len(ncol(df)))
  beta <- rep(c(0.1, -0.1), length.out = ncol(df))
  theta <- drop(as.matrix(df) %*% beta) + rnorm(n)
  a <- runif(items, 0.8, 2)
  d <- rnorm(items)
  x <- matrix(NA_integer_, n, items, dimnames = list(NULL, paste0("i", seq_len(items))))
  for (b in seq_len(blocks)) {
    rows <- which(book == b)
    cols <- c((b - 1L) * per + seq_len(per), (b %% blocks) * per + seq_len(per))
    x[rows, cols] <- (matrix(runif(length(rows) * length(cols)), length(rows)) <
                        plogis(outer(theta[rows], a[cols]) + rep(d[cols], each = length(rows)))) * 1L
  }
  list(x = x, df = df, formula = stats::as.formula(paste("~", paste(names(df), collapse = " + "))))
}

if ("speed" %in% parts) {
  cat(sprintf("## Speed: 2PL booklet design, 120 items (each examinee answers 30), 40 covariates\n\n"))
  cat("| program | examinees | threads | seconds | EM cycles | log-likelihood |\n|---|---|---|---|---|---|\n")
  sim <- booklet(N, 40, 7)
  s <- seconds(f <- irt_fit(sim$x, covariates = sim$formula, covariate_data = sim$df, se = FALSE, threads = threads))
  cat(sprintf("| Quenmire | %d | %d | %.1f | %d | %.2f |\n", N, threads, s, f$iterations, f$loglik))
  peer <- if (peer_N < N) booklet(peer_N, 40, 7) else sim
  if (peer_N < N) {
    s <- seconds(f <- irt_fit(peer$x, covariates = peer$formula, covariate_data = peer$df, se = FALSE, threads = threads))
    cat(sprintf("| Quenmire | %d | %d | %.1f | %d | %.2f |\n", peer_N, threads, s, f$iterations, f$loglik))
  }
  s <- seconds(m <- mirt(as.data.frame(peer$x), 1, covdata = peer$df, formula = peer$formula, verbose = FALSE, SE = FALSE))
  cat(sprintf("| mirt | %d | default | %.1f | %d | %.2f |\n", peer_N, s, extract.mirt(m, "iterations"), logLik(m)))
  s <- seconds(tm <- tam.mml.2pl(peer$x, Y = as.matrix(peer$df), control = list(nodes = seq(-6, 6, length = 61), progress = FALSE)))
  cat(sprintf("| TAM | %d | default | %.1f | %d | %.2f |\n", peer_N, s, tm$iter, -tm$ic$deviance / 2))
  cat("\n")
}

if ("covariates" %in% parts) {
  cat(sprintf("## Cost per covariate (the booklet design, %d examinees, %d threads)\n\n", N, threads))
  cat("| covariates | seconds | EM cycles | seconds per cycle |\n|---|---|---|---|\n")
  for (p in c(0, 1, 40, 200)) {
    sim <- booklet(N, min(max(p, 1), 40), 7)
    if (p > 40) {
      extra <- as.data.frame(matrix(rnorm(N * (p - 40)), N))
      names(extra) <- paste0("e", seq_len(p - 40))
      sim$df <- cbind(sim$df, extra)
      sim$formula <- stats::as.formula(paste("~", paste(names(sim$df), collapse = " + ")))
    }
    s <- seconds(f <- if (p == 0) irt_fit(sim$x, se = FALSE, threads = threads)
                      else irt_fit(sim$x, covariates = sim$formula, covariate_data = sim$df, se = FALSE, threads = threads))
    cat(sprintf("| %d | %.1f | %d | %.3f |\n", p, s, f$iterations, s / f$iterations))
  }
  cat("\n")
}
