# Standard errors of fits that estimate the latent distribution, beside
# mirt's on the same data and grids (the data of bench/compare-latent.R):
# the 2-trait confirmatory model (N = 2,000, 31 x 31 grid) and the two-group
# 2PL (2 x 3,000, 61 nodes). Both programs fit to tol = 1e-7; Quenmire's
# SEs are the observed information by Louis' identity, mirt's by Oakes'
# identity (SE.type = "Oakes"). mirt reports the focal variance, whose SE
# is compared with 2 sd se(sd). Then the cost: seconds of the fit
# (se = FALSE) and of vcov() by each method, for the 2-trait and 3-trait
# confirmatory models and the two-group model, medians of three runs.
# Run from the repository root:
#   QUENMIRE_BENCH_LIB=/work/main/bench/lib Rscript bench/latent-se.R LIB
# LIB holds the Quenmire build; mirt comes from bench/lib.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else .libPaths()[1]
source(file.path("bench", "install-mirt.R"))
.libPaths(c(lib, bench_library(), .libPaths()))
suppressPackageStartupMessages({
  library(Quenmire, lib.loc = lib)
  library(mirt)
})
tol <- 1e-7
source(file.path("bench", "latent-data.R"))

two <- confirmatory_data(2000, c(5, 5), matrix(c(1, 0.3, 0.3, 1), 2), 1)
three <- confirmatory_data(3000, c(5, 5, 5), matrix(c(1, 0.3, 0.5, 0.3, 1, 0.4, 0.5, 0.4, 1), 3), 2)

# The two-group data of bench/compare-latent.R.
groups <- two_group_data()
xg <- groups$x
group <- groups$group
g1 <- quadrature_grid(1)

# mirt's SEs of one item's slopes and intercept, and of a group parameter.
item_se <- function(pars, item, d) unname(pars[[item]]["SE", c(paste0("a", seq_len(d)), "d")])

cat("\n### Standard errors beside mirt (observed information: Louis' identity in Quenmire, Oakes' in mirt)\n\n")
row("model", "parameter", "SE (Quenmire)", "SE (mirt)", "rel. diff")
row("---", "---", "---", "---", "---")

ours <- irt_fit(two$x, loadings = two$pattern, grid = two$grid, tol = tol, max_iterations = 10000)
theirs <- mirt(as.data.frame(two$x), mirt.model(two$mirt_syntax), itemtype = "2PL", TOL = tol, SE = TRUE,
               SE.type = "Oakes", verbose = FALSE,
               technical = list(customTheta = two$grid$nodes, NCYCLES = 10000))
pars <- coef(theirs, printSE = TRUE)
se_ours <- sqrt(diag(vcov(ours)))
items <- colnames(two$x)
their_items <- unlist(lapply(seq_along(items), function(j) {
  v <- item_se(pars, j, 2)
  k <- if (j %in% two$pattern$F1) 1 else 2
  c(v[k], v[3])
}))
our_items <- se_ours[grep("^i[0-9]+:", names(se_ours))]
label <- "2 traits, N = 2,000"
row(label, "slopes and intercepts (max rel. diff over 20)", "", "", signif(max(abs(our_items / their_items - 1)), 3))
their_cor <- unname(pars$GroupPars["SE", "COV_21"])
row(label, "correlation F1-F2", signif(se_ours[["cor_F1_F2"]], 5), signif(their_cor, 5),
    signif(abs(se_ours[["cor_F1_F2"]] / their_cor - 1), 3))

ours_g <- irt_fit(xg, group = group, tol = tol, max_iterations = 10000)
theirs_g <- multipleGroup(as.data.frame(xg), 1, group = group, TOL = tol, SE = TRUE, SE.type = "Oakes",
                          verbose = FALSE, invariance = c("free_means", "free_var", colnames(xg)),
                          technical = list(customTheta = g1$nodes, NCYCLES = 10000))
gp <- coef(theirs_g, printSE = TRUE)
se_g <- sqrt(diag(vcov(ours_g)))
their_items <- unlist(lapply(seq_len(ncol(xg)), function(j) item_se(gp$reference, j, 1)))
our_items <- se_g[grep("^i[0-9]+:", names(se_g))]
label <- "two groups, 2 x 3,000"
row(label, "slopes and intercepts (max rel. diff over 40)", "", "", signif(max(abs(our_items / their_items - 1)), 3))
their_mean <- unname(gp$focal$GroupPars["SE", "MEAN_1"])
row(label, "focal mean", signif(se_g[["mean_theta.focal"]], 5), signif(their_mean, 5),
    signif(abs(se_g[["mean_theta.focal"]] / their_mean - 1), 3))
their_var <- unname(gp$focal$GroupPars["SE", "COV_11"])
our_var <- 2 * ours_g$latent$sds[2, 1] * se_g[["sd_theta.focal"]]
row(label, "focal variance (2 sd se(sd))", signif(our_var, 5), signif(their_var, 5),
    signif(abs(our_var / their_var - 1), 3))

cat("\n### Cost of the standard errors (seconds, medians of three; default threads)\n\n")
row("model", "fit, se = FALSE", "observed", "numerical", "crossprod", "sandwich")
row("---", "---", "---", "---", "---", "---")
cost <- function(label, fit_call) {
  fit_seconds <- timed(fit <- fit_call())
  methods <- c("observed", "numerical", "crossprod", "sandwich")
  seconds <- vapply(methods, function(m) timed(vcov(fit, method = m)), numeric(1))
  row(label, round(fit_seconds, 2), round(seconds["observed"], 2), round(seconds["numerical"], 2),
      round(seconds["crossprod"], 2), round(seconds["sandwich"], 2))
}
cost("2 traits, 10 items, N = 2,000, 31 x 31 grid",
     function() irt_fit(two$x, loadings = two$pattern, grid = two$grid, se = FALSE))
cost("3 traits, 15 items, N = 3,000, 15^3 grid",
     function() irt_fit(three$x, loadings = three$pattern, grid = three$grid, se = FALSE))
cost("two groups, 20 items, 2 x 3,000, 61 nodes", function() irt_fit(xg, group = group, se = FALSE))
