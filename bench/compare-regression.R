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
parts <- strsplit(Sys.getenv("REGRESSION_PARTS", "agreement,pv,grid,speed,covariates,two"), ",")[[1]]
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
  cat("\nStandard errors (3000 x 20): Quenmire from the joint observed information (Louis) and from differences of the gradient, and with the item parameters held (fixed =); mirt from its full information (SE = TRUE, its default SE.type) and from its numerical Hessian (SE.type = \"numerical\"); TAM's (tam.se)\n\n")
  sim <- simulate(3000, 20, 1)
  s_louis <- seconds(f <- irt_fit(sim$x, covariates = ~ age + sex + ses, covariate_data = sim$df, tol = 1e-6))
  qs <- latent_regression(f)$coefficients$se
  qn <- sqrt(diag(vcov(f, method = "numerical")))[c("age:theta", "sexm:theta", "ses:theta")]
  held <- irt_fit(sim$x, covariates = ~ age + sex + ses, covariate_data = sim$df, tol = 1e-6, fixed = coef(f))
  qh <- latent_regression(held)$coefficients$se
  s_mirt <- seconds(m <- mirt(as.data.frame(sim$x), 1, covdata = sim$df, formula = ~ age + sex + ses, verbose = FALSE,
                              SE = TRUE, TOL = 1e-6))
  their <- coef(m, printSE = TRUE)$lr.betas$SE[, 1]
  mn <- mirt(as.data.frame(sim$x), 1, covdata = sim$df, formula = ~ age + sex + ses, verbose = FALSE,
             SE = TRUE, SE.type = "numerical", TOL = 1e-6)
  their_numerical <- tryCatch(coef(mn, printSE = TRUE)$lr.betas$SE[, 1], error = function(e) rep(NA_real_, 4))
  X <- model.matrix(~ age + sex + ses, sim$df)[, -1]
  tm <- tam.mml.2pl(sim$x, Y = X, control = list(nodes = seq(-6, 6, length = 61), progress = FALSE,
                                                 conv = 1e-6, convD = 1e-5, maxiter = 5000))
  tam_se <- tryCatch(tam.se(tm)$beta[, "se.Dim1"], error = function(e) rep(NA_real_, 4))
  cat("| term | Quenmire (Louis) | Quenmire (gradient differences) | Quenmire, items held | mirt | mirt (numerical) | TAM |\n|---|---|---|---|---|---|---|\n")
  for (k in 2:4) cat(sprintf("| %s | %.5f | %.5f | %.5f | %.5f | %.5f | %.5f |\n", c("", "age", "sexm", "ses")[k], qs[k],
                             qn[k - 1], qh[k], their[k], their_numerical[k], tam_se[k]))
  cat(sprintf("\nSeconds with the standard errors: Quenmire %.2f (se = TRUE), mirt %.2f (SE = TRUE)\n\n", s_louis, s_mirt))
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
  for (tol in c(1e-4, 1e-5)) {
    s <- seconds(f <- irt_fit(sim$x, covariates = sim$formula, covariate_data = sim$df, se = FALSE,
                              threads = threads, tol = tol))
    cat(sprintf("| Quenmire (tol %g) | %d | %d | %.1f | %d | %.2f |\n", tol, N, threads, s, f$iterations, f$loglik))
  }
  # REGRESSION_PEERS=no times Quenmire alone.
  if (identical(Sys.getenv("REGRESSION_PEERS"), "no")) parts <- setdiff(parts, "speed")
}

if ("speed" %in% parts) {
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

# The 2-D booklet design with two groups: the same blocks, the odd items on
# the first trait and the even ones on the second (every block measures
# both), 40 covariates, and a focal group with a mean of its own on each
# trait and a residual covariance of its own. 21 x 21 nodes on [-6, 6] in
# all programs. Quenmire's group = and TAM's group = fit that model (the
# focal group's intercepts as a dummy covariate in TAM, whose 2-D groups
# need its 3PL routine with the guessing held at 0); mirt's
# multipleGroup() takes no covariates, so beside it both fit the group as a
# covariate under one residual covariance.
booklet_2d <- function(n, seed) {
  set.seed(seed)
  blocks <- 8L
  per <- 15L
  items <- blocks * per
  book <- sample(blocks, n, TRUE)
  focal <- rbinom(n, 1, 0.5)
  z <- matrix(rnorm(n * 20), n)
  level <- factor(sample(21, n, TRUE))
  df <- as.data.frame(cbind(z, model.matrix(~ level)[, -1]))
  names(df) <- paste0("c", seq_len(ncol(df)))
  beta <- cbind(rep(c(0.1, -0.1), length.out = 40), rep(c(-0.05, 0.1), length.out = 40))
  residual <- chol(matrix(c(1, 0.5, 0.5, 1), 2))
  residual_focal <- chol(matrix(c(1.3, 0.4, 0.4, 0.8), 2))
  e <- matrix(rnorm(2 * n), n)
  e[focal == 0, ] <- e[focal == 0, ] %*% residual
  e[focal == 1, ] <- e[focal == 1, ] %*% residual_focal
  theta <- as.matrix(df) %*% beta + outer(focal, c(0.3, -0.2)) + e
  dim_of <- rep(1:2, length.out = items)
  a <- runif(items, 0.8, 2)
  d <- rnorm(items)
  x <- matrix(NA_integer_, n, items, dimnames = list(NULL, paste0("i", seq_len(items))))
  for (b in seq_len(blocks)) {
    rows <- which(book == b)
    cols <- c((b - 1L) * per + seq_len(per), (b %% blocks) * per + seq_len(per))
    eta <- theta[rows, dim_of[cols], drop = FALSE] * rep(a[cols], each = length(rows)) + rep(d[cols], each = length(rows))
    x[rows, cols] <- (matrix(runif(length(eta)), length(rows)) < plogis(eta)) * 1L
  }
  list(x = x, df = df, group = ifelse(focal == 1, "focal", "reference"), dim_of = dim_of,
       formula = stats::as.formula(paste("~", paste(names(df), collapse = " + "))))
}

if ("two" %in% parts) {
  cat("## 2-D booklet design with two groups, 120 items (each examinee answers 30), 40 covariates, 21 x 21 nodes\n\n")
  cat("| model | program | examinees | threads | seconds | EM cycles | log-likelihood |\n|---|---|---|---|---|---|---|\n")
  grid <- quadrature_grid(2, points = 21)
  fit_two <- function(sim, grouped, tol) {
    loadings <- list(F1 = which(sim$dim_of == 1), F2 = which(sim$dim_of == 2))
    df <- sim$df
    formula <- sim$formula
    if (!grouped) {
      df$focal <- as.numeric(sim$group == "focal")
      formula <- stats::update(formula, ~ . + focal)
    }
    irt_fit(sim$x, loadings = loadings, covariates = formula, covariate_data = df,
            group = if (grouped) factor(sim$group, c("reference", "focal")), grid = grid, se = FALSE,
            threads = threads, tol = tol)
  }
  models <- c(grouped = "groups, focal residual covariance free", covariate = "group as a covariate, one residual covariance")
  sim <- booklet_2d(N, 11)
  peer <- if (peer_N < N) booklet_2d(peer_N, 11) else sim
  for (grouped in c(TRUE, FALSE)) {
    label <- models[[if (grouped) "grouped" else "covariate"]]
    for (data in unique(list(sim, peer))) {
      # The peers' size at both tolerances, the full size at the tighter.
      for (tol in if (nrow(data$x) == nrow(peer$x)) c(1e-4, 1e-5) else 1e-5) {
        s <- seconds(f <- fit_two(data, grouped, tol))
        cat(sprintf("| %s | Quenmire (tol %g) | %d | %d | %.1f | %d | %.2f |\n", label, tol, nrow(data$x), threads, s,
                    f$iterations, f$loglik))
      }
    }
    if (identical(Sys.getenv("REGRESSION_PEERS"), "no")) next
    Q <- cbind(peer$dim_of == 1, peer$dim_of == 2) * 1
    nodes <- seq(-6, 6, length.out = 21)
    Y <- as.matrix(peer$df)
    if (grouped) {
      # tam.mml.2pl() fits several groups in one dimension only; its 3PL
      # routine with the guessing held at 0 is the 2PL, the reference
      # group's variances held at 1.
      Y <- cbind(Y, focal = as.numeric(peer$group == "focal"))
      s <- seconds(tm <- tam.mml.3pl(peer$x, Y = Y, group = as.integer(peer$group == "focal") + 1L, Q = Q,
                                     gammaslope.des = "2PL", est.variance = TRUE,
                                     variance.fixed = rbind(c(1, 1, 1, 1), c(1, 2, 2, 1)),
                                     control = list(nodes = nodes, progress = FALSE)))
    } else {
      Y <- cbind(Y, focal = as.numeric(peer$group == "focal"))
      s <- seconds(tm <- tam.mml.2pl(peer$x, Y = Y, Q = Q, control = list(nodes = nodes, progress = FALSE)))
    }
    cat(sprintf("| %s | TAM | %d | default | %.1f | %d | %.2f |\n", label, nrow(peer$x), s, tm$iter, -tm$ic$deviance / 2))
    if (!grouped) {
      df <- peer$df
      df$focal <- as.numeric(peer$group == "focal")
      traits <- mirt.model(sprintf("F1 = %s\nF2 = %s\nCOV = F1*F2", paste(which(peer$dim_of == 1), collapse = ","),
                                 paste(which(peer$dim_of == 2), collapse = ",")))
      s <- seconds(m <- mirt(as.data.frame(peer$x), traits, covdata = df,
                             formula = stats::update(peer$formula, ~ . + focal), verbose = FALSE, SE = FALSE,
                             quadpts = 21, theta_lim = c(-6, 6)))
      cat(sprintf("| %s | mirt | %d | default | %.1f | %d | %.2f |\n", label, nrow(peer$x), s,
                  extract.mirt(m, "iterations"), logLik(m)))
    }
  }
  cat("\n")
}
