# Model-checking statistics of Quenmire beside mirt's on LSAT7 (2PL), LSAT6
# (1PL, mirt with every slope fixed at 1) and two graded sets (mirt's Science
# data and a simulated set), fitted by both on the same grid (61 equally
# spaced nodes on [-6, 6], normal weights). Prints the markdown tables of
# bench/model-fit.md. Run from the repository root, with Quenmire installed
# in the library named by QUENMIRE_LIB (or the default library):
#   QUENMIRE_LIB=/tmp/lib-checking Rscript bench/compare-model-fit.R
source("bench/install-mirt.R")
load_engines()

tol <- 1e-6
fit_mirt <- function(x, itemtype, pars = NULL)
  mirt::mirt(x, 1, itemtype = itemtype, pars = pars, quadpts = 61, theta_lim = c(-6, 6),
             TOL = tol, verbose = FALSE)

f <- function(v, digits = 4) formatC(signif(v, digits), digits = digits, format = "fg", flag = "#")
row <- function(...) cat("|", paste(..., sep = " | "), "|\n")

compare <- function(title, q, m) {
  cat("\n###", title, "\n\n")
  cat(sprintf("Largest difference of the item parameters: %.1e\n\n",
              max(abs(q$core$zetas[, 1:2] - mirt::coef(m, simplify = TRUE)$items[, 1:2]), na.rm = TRUE)))
  qi <- item_fit(q)
  mi <- mirt::itemfit(m, fit_stats = c("S_X2", "infit"))
  row("item", "S-X2 Quenmire", "S-X2 mirt", "df Q", "df mirt", "p Q", "p mirt",
      "outfit Q", "outfit mirt", "infit Q", "infit mirt")
  row(paste(rep("---", 11), collapse = " | "))
  for (i in seq_len(nrow(qi)))
    row(qi$item[i], f(qi$S_X2[i]), f(mi$S_X2[i]), qi$df[i], mi$df.S_X2[i], f(qi$p[i], 3), f(mi$p.S_X2[i], 3),
        f(qi$outfit[i]), f(mi$outfit[i]), f(qi$infit[i]), f(mi$infit[i]))

  qp <- person_fit(q)
  mp <- mirt::personfit(m)
  cat(sprintf("\nZh per examinee (%d): largest difference %.1e; correlation %.8f. First three distinct values: Quenmire %s; mirt %s. z_infit / z_outfit: largest difference %.1e / %.1e.\n",
              nrow(qp), max(abs(qp$Zh - mp$Zh)), cor(qp$Zh, mp$Zh),
              paste(f(unique(qp$Zh)[1:3]), collapse = ", "), paste(f(unique(mp$Zh)[1:3]), collapse = ", "),
              max(abs(qp$z_infit - mp$z.infit)), max(abs(qp$z_outfit - mp$z.outfit))))

  qm <- tryCatch(model_fit(q), error = function(e) conditionMessage(e))
  if (is.character(qm)) {
    cat("\nmodel_fit:", qm, "\n")
  } else {
    mm <- mirt::M2(m, type = "M2*")
    cat("\n")
    row("global fit", "Quenmire", "mirt")
    row("---", "---", "---")
    row(qm$statistic, f(qm$M2), f(mm$M2))
    row("df", qm$df, mm$df)
    row("p", f(qm$p, 3), f(mm$p, 3))
    row("RMSEA", f(qm$RMSEA), f(mm$RMSEA))
    row("RMSEA 90% interval", paste(f(qm$RMSEA_lower), f(qm$RMSEA_upper)),
        paste(f(mm$RMSEA_5), f(mm$RMSEA_95)))
    row("SRMSR", f(qm$SRMSR), f(mm$SRMSR))
  }

  ql <- residuals(q, type = "LD")
  ml <- mirt::residuals(m, type = "LD", verbose = FALSE)
  show <- head(order(-ql$X2), 4)
  cat("\n")
  row("pair (largest 4)", "LD X2 Quenmire", "LD X2 mirt", "df", "z Quenmire", "signed sqrt(X2/N) mirt")
  row(paste(rep("---", 6), collapse = " | "))
  items <- colnames(q$data)
  for (r in show) {
    i <- match(ql$item1[r], items)
    j <- match(ql$item2[r], items)
    row(paste(ql$item1[r], ql$item2[r]), f(ql$X2[r]), f(ml[j, i]), ql$df[r], f(ql$z[r], 3), f(ml[i, j], 3))
  }
  cat(sprintf("\nAll %d pairs: largest relative difference of LD X2 %.1e.\n", nrow(ql),
              max(abs(ql$X2 - ml[cbind(match(ql$item2, items), match(ql$item1, items))]) / ql$X2)))
}

# LSAT7, 2PL.
x7 <- mirt::expand.table(mirt::LSAT7)
colnames(x7) <- paste0("item", 1:5)
compare("LSAT7, 2PL (N = 1000)", irt_fit(x7, "2PL", tol = tol), fit_mirt(x7, "2PL"))

# LSAT6, 1PL: slopes 1 and a standard normal latent trait in both.
x6 <- mirt::expand.table(mirt::LSAT6)
colnames(x6) <- paste0("item", 1:5)
values <- fit_mirt(x6, "2PL", pars = "values")
values$est[values$name == "a1"] <- FALSE
values$value[values$name == "a1"] <- 1
compare("LSAT6, 1PL (N = 1000)", irt_fit(x6, "1PL", tol = tol), fit_mirt(x6, "2PL", pars = values))

# Graded 2PL. Quenmire holds one item at its starting values in one
# dimension (the item with the most categories); mirt gets that item fixed
# at the same values.
graded_pair <- function(x, title) {
  q <- irt_fit(x, "2PL", type = "graded", tol = tol)
  values <- fit_mirt(x, "graded", pars = "values")
  held <- q$fixed_items
  z <- q$core$zetas[held, ]
  at <- values$item == colnames(x)[held] & values$name %in% c("a1", paste0("d", seq_along(z[-1])))
  values$value[at] <- z[!is.na(z)]
  values$est[at] <- FALSE
  compare(title, q, fit_mirt(x, "graded", pars = values))
}
science <- as.matrix(mirt::Science)
graded_pair(science, "Science, graded 2PL (N = 392, 4 items with 4 categories)")

set.seed(14)
n <- 2000
a <- runif(8, 0.8, 2)
b <- t(apply(matrix(rnorm(8 * 3), 8), 1, sort, decreasing = TRUE))
theta <- rnorm(n)
xg <- sapply(1:8, function(i) 1L + rowSums(plogis(outer(theta * a[i], b[i, ], "+")) > runif(n)))
colnames(xg) <- paste0("item", 1:8)
graded_pair(xg, "Simulated graded 2PL (N = 2000, 8 items with 4 categories, seed 14)")
