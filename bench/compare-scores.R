# Latent trait scores with their standard errors, information and
# reliability beside mirt's, on the same item parameters (mirt's estimates
# scored by both), and the time of each scoring method.
# Run from the repository root (QUENMIRE_LIB: the library of the build):
#   Rscript bench/compare-scores.R
source(file.path("bench", "install-mirt.R"))
load_engines()

set.seed(7)
graded <- local({
  theta <- rnorm(1000)
  a <- c(1.2, 0.9, 1.6, 1.1, 0.8)
  sapply(a, function(s) {
    cuts <- sort(rnorm(3), decreasing = TRUE)
    rowSums(matrix(runif(1000), 1000, 3) < plogis(outer(s * theta, cuts, "+")))
  })
})
two <- local({
  slopes <- cbind(c(1.5, 1.2, 1, 0.8, 0.5, 0.3, 0.4, 0.6), c(0, 0.4, 0.3, 0.5, 1, 1.3, 1.1, 1.4))
  eta <- matrix(rnorm(2000), 1000) %*% t(slopes) + matrix(seq(-1, 1, length.out = 8), 1000, 8, byrow = TRUE)
  (matrix(runif(8000), 1000) < plogis(eta)) * 1L
})
cases <- list(
  "LSAT7 2PL" = list(x = Quenmire::lsat7, model = "2PL", dims = 1),
  "LSAT7 3PL" = list(x = Quenmire::lsat7, model = "3PL", dims = 1),
  "graded 2PL (5 items, 4 categories)" = list(x = graded, model = "graded", dims = 1),
  "two-dimensional 2PL (8 items)" = list(x = two, model = "2PL", dims = 2))

# mirt's item parameters in the layout of coef().
mirt_parameters <- function(m, case) {
  p <- coef(m, simplify = TRUE, IRTpars = FALSE)$items
  slopes <- p[, paste0("a", seq_len(case$dims)), drop = FALSE]
  colnames(slopes) <- paste0("a", seq_len(case$dims))
  if (case$model == "graded") {
    d <- p[, grep("^d[0-9]+$", colnames(p)), drop = FALSE]
    return(cbind(slopes, d))
  }
  cbind(slopes, d = p[, "d"], g = if (case$model == "3PL") p[, "g"] else 0)
}

rows <- list()
for (name in names(cases)) {
  case <- cases[[name]]
  items <- if (case$model == "graded") "graded" else case$model
  # Two dimensions: the first item on the first only, uncorrelated traits
  # (Quenmire's constraints), as a confirmatory model, so that the scores
  # are not rotated.
  structure <- if (case$dims == 1) 1 else mirt::mirt.model(sprintf("F1 = 1-%d\nF2 = 2-%d", ncol(case$x), ncol(case$x)))
  m <- mirt::mirt(as.data.frame(case$x), structure, itemtype = items, verbose = FALSE,
                  TOL = 1e-6, quadpts = if (case$dims == 1) 61 else 21)
  pars <- mirt_parameters(m, case)
  grid <- if (case$dims == 1) quadrature_grid(1, points = 61) else quadrature_grid(2, points = 21)
  patterns <- unique(case$x)
  for (method in c("EAP", "MAP", "ML", "WLE")) {
    q <- suppressMessages(irt_scores(parameters = pars, data = patterns, method = method, grid = grid,
                                     format = "matrix"))
    se <- attr(q, if (method == "EAP") "sd" else "se")
    f <- mirt::fscores(m, method = method, response.pattern = as.data.frame(patterns),
                       quadpts = if (case$dims == 1) 61 else 21, theta_lim = c(-6, 6))
    ft <- as.matrix(f[, paste0("F", seq_len(case$dims)), drop = FALSE])
    fs <- as.matrix(f[, paste0("SE_F", seq_len(case$dims)), drop = FALSE])
    ok <- is.finite(q) & is.finite(ft) & is.finite(se) & is.finite(fs)
    rows[[length(rows) + 1]] <- data.frame(
      model = name, what = method, compared = sum(ok),
      estimate = max(abs(q[ok] - ft[ok])), se = max(abs(se[ok] - fs[ok])),
      extreme = if (method == "ML") sum(is.infinite(q)) / case$dims else NA)
  }
  fit <- Quenmire:::parameter_fit(pars, grid)
  theta <- if (case$dims == 1) matrix(seq(-4, 4, by = 0.5)) else as.matrix(expand.grid(-2:2, -2:2))
  ours <- if (case$dims == 1) as.numeric(test_information(fit, theta))
          else as.numeric(test_information(fit, theta, direction = c(1, 0)))
  theirs <- if (case$dims == 1) mirt::testinfo(m, theta) else mirt::testinfo(m, theta, degrees = c(0, 90))
  rows[[length(rows) + 1]] <- data.frame(model = name, what = "test information", compared = nrow(theta),
                                         estimate = max(abs(ours - theirs) / theirs), se = NA, extreme = NA)
  if (case$dims == 1) {
    qfit <- irt_fit(case$x, if (case$model == "graded") "2PL" else case$model, tol = 1e-6,
                    grid = grid, type = if (case$model == "graded") "graded" else "auto")
    ours_r <- irt_reliability(qfit)
    theirs_r <- c(mirt::marginal_rxx(m),
                  mirt::empirical_rxx(mirt::fscores(m, full.scores.SE = TRUE, quadpts = 61, theta_lim = c(-6, 6))))
    rows[[length(rows) + 1]] <- data.frame(model = name, what = "reliability (marginal, empirical)",
                                           compared = 2, estimate = max(abs(ours_r[, 1] - theirs_r)),
                                           se = NA, extreme = NA)
    cat(sprintf("%s reliability: Quenmire %.4f %.4f, mirt %.4f %.4f\n", name, ours_r[1, 1], ours_r[2, 1],
                theirs_r[1], theirs_r[2]))
  }
}
table <- do.call(rbind, rows)
cat("\nLargest absolute differences on mirt's item parameters (information: relative)\n")
print(format(table, digits = 3), row.names = FALSE)

# Time of each scoring method: a 2PL with 30 items, 100,000 rows.
set.seed(106)
a <- runif(30, 0.5, 2)
b <- rnorm(30)
x <- (matrix(runif(3e6), 1e5) < plogis(outer(rnorm(1e5), a) + matrix(b, 1e5, 30, byrow = TRUE))) * 1L
pars <- cbind(a1 = a, d = b, g = 0)
cat("\nScoring 100,000 rows x 30 items (2PL), seconds, one thread:\n")
quenmire_threads(1)
for (method in c("EAP", "MAP", "ML", "WLE", "PV")) {
  time <- system.time(suppressMessages(irt_scores(parameters = pars, data = x, method = method)))[["elapsed"]]
  cat(sprintf("  %-4s %6.2f\n", method, time))
}
