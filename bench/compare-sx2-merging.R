# S-X2 under item_fit()'s two merging rules beside mirt's itemfit() on the
# same fits: the 32 keyed items of mirt's SAT12 (N = 600, 2PL), LSAT7 (2PL)
# and the graded Science items (one item held at Quenmire's values in both,
# as in bench/compare-model-fit.R). Run from the repository root, with
# Quenmire installed in the library named by QUENMIRE_LIB:
#   QUENMIRE_LIB=/tmp/lib Rscript bench/compare-sx2-merging.R
source("bench/install-mirt.R")
load_engines()

tol <- 1e-6
fit_mirt <- function(x, itemtype, pars = NULL)
  mirt::mirt(x, 1, itemtype = itemtype, pars = pars, quadpts = 61, theta_lim = c(-6, 6),
             TOL = tol, verbose = FALSE)
compare <- function(title, q, m) {
  mf <- mirt::itemfit(m)
  cat("\n###", title, "\n\n| rule | largest abs. difference of S-X2 | items differing by > 1e-3 | items with other df |\n| --- | --- | --- | --- |\n")
  for (rule in c("sequential", "tails")) {
    qi <- item_fit(q, merge = rule)
    cat(sprintf("| %s | %.3g | %d of %d | %d |\n", rule, max(abs(qi$S_X2 - mf$S_X2)),
                sum(abs(qi$S_X2 - mf$S_X2) > 1e-3), nrow(qi), sum(qi$df != mf$df.S_X2)))
  }
  invisible(mf)
}

key <- c(1, 4, 5, 2, 3, 1, 2, 1, 3, 1, 2, 4, 2, 1, 5, 3, 4, 4, 1, 4, 3, 3, 4, 1, 3, 5, 1, 3, 1, 5, 4, 5)
sat <- mirt::key2binary(mirt::SAT12, key)
sat[is.na(sat)] <- 0
colnames(sat) <- paste0("item", seq_len(ncol(sat)))
compare("SAT12 keyed, 2PL (N = 600, 32 items)", irt_fit(sat, "2PL", tol = tol), fit_mirt(sat, "2PL"))

x7 <- mirt::expand.table(mirt::LSAT7)
colnames(x7) <- paste0("item", 1:5)
compare("LSAT7, 2PL (N = 1000)", irt_fit(x7, "2PL", tol = tol), fit_mirt(x7, "2PL"))

science <- as.matrix(mirt::Science)
q <- irt_fit(science, "2PL", type = "graded", tol = tol)
values <- fit_mirt(science, "graded", pars = "values")
z <- q$core$zetas[q$fixed_items, ]
at <- values$item == colnames(science)[q$fixed_items] & values$name %in% c("a1", paste0("d", seq_along(z[-1])))
values$value[at] <- z[!is.na(z)]
values$est[at] <- FALSE
m <- fit_mirt(science, "graded", pars = values)
mf <- compare("Science, graded (N = 392, 4 items)", q, m)
qi <- item_fit(q)
cat("\n| item | S-X2 (df) Quenmire | S-X2 (df) mirt |\n| --- | --- | --- |\n")
for (i in seq_len(nrow(qi)))
  cat(sprintf("| %s | %.2f (%d) | %.2f (%d) |\n", qi$item[i], qi$S_X2[i], qi$df[i], mf$S_X2[i], mf$df.S_X2[i]))
