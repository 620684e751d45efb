# M2 and item fit of a two-group fit beside mirt's M2() and itemfit() on a
# multipleGroup fit: the two-group data of bench/compare-latent.R (2PL, 20
# items, 2 x 3,000, focal group N(-0.5, 1.2^2), items 4 and 13 with uniform
# DIF of 0.7), every item held equal across the groups, the focal mean and
# variance free, both programs on the same 61-node grid at tol 1e-6.
# Prints the markdown tables of bench/model-fit.md. Run from the repository
# root, with Quenmire in QUENMIRE_LIB and mirt in QUENMIRE_BENCH_LIB (or
# bench/lib):
#   QUENMIRE_LIB=/tmp/lib QUENMIRE_BENCH_LIB=/work/main/bench/lib Rscript bench/compare-model-fit-groups.R
source("bench/install-mirt.R")
load_engines()

source(file.path("bench", "latent-data.R"))
f <- function(v, digits = 4) formatC(signif(v, digits), digits = digits, format = "fg", flag = "#")

two <- two_group_data()
xg <- two$x
group <- two$group
grid <- quadrature_grid(1)
tol <- 1e-6

ours <- irt_fit(xg, group = group, tol = tol, max_iterations = 10000, se = FALSE)
theirs <- mirt::multipleGroup(as.data.frame(xg), 1, group = group, TOL = tol, verbose = FALSE,
                              invariance = c("free_means", "free_var", colnames(xg)),
                              technical = list(customTheta = grid$nodes, NCYCLES = 10000))
cat(sprintf("\nLog-likelihood: Quenmire %.4f, mirt %.4f; largest difference of the item parameters %.1e\n\n",
            ours$loglik, mirt::logLik(theirs),
            max(abs(coef(ours)[, 1:2] - mirt::coef(theirs, simplify = TRUE)$reference$items[, 1:2]))))

qm <- model_fit(ours)
mm <- mirt::M2(theirs)
row("global fit", "Quenmire", "mirt")
row("---", "---", "---")
row("M2", f(qm$M2), f(mm$M2))
row("df", qm$df, mm$df)
row("p", f(qm$p, 3), f(mm$p, 3))
row("RMSEA", f(qm$RMSEA), f(mm$RMSEA))
row("RMSEA 90% interval", paste(f(qm$RMSEA_lower), f(qm$RMSEA_upper)), paste(f(mm$RMSEA_5), f(mm$RMSEA_95)))
row("SRMSR reference", f(qm$SRMSR.reference), f(mm$SRMSR.reference))
row("SRMSR focal", f(qm$SRMSR.focal), f(mm$SRMSR.focal))
row("CFI", f(qm$CFI, 6), f(mm$CFI, 6))
row("TLI", f(qm$TLI, 6), f(mm$TLI, 6))

qi <- item_fit(ours)
mi <- mirt::itemfit(theirs, fit_stats = c("S_X2", "infit"))
for (level in levels(group)) {
  q <- qi[qi$group == level, ]
  m <- mi[[level]]
  cat(sprintf("\nGroup %s: largest difference S-X2 %.2e, outfit %.2e, infit %.2e; df equal for %d of %d items\n\n",
              level, max(abs(q$S_X2 - m$S_X2)), max(abs(q$outfit - m$outfit)), max(abs(q$infit - m$infit)),
              sum(q$df == m$df.S_X2), nrow(q)))
  row("item", "S-X2 Quenmire", "S-X2 mirt", "df Q", "df mirt", "p Q", "p mirt", "outfit Q", "outfit mirt",
      "infit Q", "infit mirt")
  row(paste(rep("---", 11), collapse = " | "))
  for (i in c(1:5, 13))
    row(q$item[i], f(q$S_X2[i]), f(m$S_X2[i]), q$df[i], m$df.S_X2[i], f(q$p[i], 3), f(m$p.S_X2[i], 3),
        f(q$outfit[i]), f(m$outfit[i]), f(q$infit[i]), f(m$infit[i]))
}
