# Summed-score EAP tables, Q3 and linking of Quenmire beside mirt (EAPsum,
# residuals(type = "Q3")) and equateIRT (direc), on the same estimates.
# Both packages fit on the same grid (61 equally spaced nodes on [-6, 6])
# at TOL 1e-6. Prints markdown. Run from the repository root:
#   QUENMIRE_LIB=LIB Rscript bench/compare-toolbox.R
source("bench/install-mirt.R")
load_engines()
suppressPackageStartupMessages(library(equateIRT, lib.loc = bench_library()))

fit_mirt <- function(x, itemtype)
  mirt::mirt(as.data.frame(x), 1, itemtype = itemtype, quadpts = 61, theta_lim = c(-6, 6),
             TOL = 1e-6, verbose = FALSE)
row <- function(...) cat("|", paste(..., sep = " | "), "|\n")
e <- function(v) formatC(v, digits = 1, format = "e")

cat("### Summed-score EAP and SD (LSAT7, 2PL)\n\n")
q <- irt_fit(lsat7, "2PL", tol = 1e-7)
m <- fit_mirt(lsat7, "2PL")
cat(sprintf("Largest difference of the item parameters: %s\n\n",
            e(max(abs(coef(q)[, 1:2] - mirt::coef(m, simplify = TRUE)$items[, 1:2])))))
qs <- summed_scores(q)
ms <- mirt::fscores(m, method = "EAPsum", full.scores = FALSE, quadpts = 61, theta_lim = c(-6, 6),
                    verbose = FALSE)
row("score", "EAP Quenmire", "EAP mirt", "SD Quenmire", "SD mirt")
row("---", "---", "---", "---", "---")
for (s in seq_len(nrow(qs)))
  row(qs$score[s], sprintf("%.5f", qs$eap[s]), sprintf("%.5f", ms$F1[s]), sprintf("%.5f", qs$sd[s]),
      sprintf("%.5f", ms$SE_F1[s]))
cat(sprintf("\nLargest difference: EAP %s, SD %s\n\n", e(max(abs(qs$eap - ms$F1))),
            e(max(abs(qs$sd - ms$SE_F1)))))

cat("### Q3 (simulated 2PL, 12 items, 2,000 examinees, one testlet pair)\n\n")
set.seed(12)
n <- 2000
theta <- rnorm(n)
eta <- outer(theta, runif(12, 0.9, 1.8)) + matrix(rnorm(12), n, 12, byrow = TRUE)
eta[, 3:4] <- eta[, 3:4] + 1.8 * rnorm(n)
x <- matrix(rbinom(n * 12, 1, plogis(eta)), n, dimnames = list(NULL, paste0("i", 1:12)))
q <- irt_fit(x, tol = 1e-7)
m <- fit_mirt(x, "2PL")
q3q <- unclass(local_dependence(q, "Q3"))
q3m <- mirt::residuals(m, type = "Q3", verbose = FALSE, quadpts = 61, theta_lim = c(-6, 6))
upper <- upper.tri(q3q)
cat(sprintf("Q3 of the testlet pair: Quenmire %.4f, mirt %.4f; largest difference over the 66 pairs %s\n\n",
            q3q[3, 4], q3m[3, 4], e(max(abs(q3q[upper] - q3m[upper])))))

cat("### Linking (simulated 2PL forms of 20 items, 10 common, 3,000 examinees each)\n\n")
set.seed(3)
truth <- cbind(a1 = runif(30, 0.8, 2), d = rnorm(30))
rownames(truth) <- paste0("i", 1:30)
x1 <- simulate_responses(truth[1:20, ], theta = matrix(rnorm(3000)), model = "2PL")
x2 <- simulate_responses(truth[11:30, ], theta = matrix(rnorm(3000, 0.5, 1.2)), model = "2PL")
q1 <- irt_fit(x1, tol = 1e-7)
q2 <- irt_fit(x2, tol = 1e-7)
m1 <- mirt::mirt(as.data.frame(x1), 1, "2PL", quadpts = 61, theta_lim = c(-6, 6), TOL = 1e-6,
                 SE = TRUE, verbose = FALSE)
m2 <- mirt::mirt(as.data.frame(x2), 1, "2PL", quadpts = 61, theta_lim = c(-6, 6), TOL = 1e-6,
                 SE = TRUE, verbose = FALSE)
mods <- modIRT(est.mods = list(form2 = m2, form1 = m1), display = FALSE)
row("method", "A Quenmire", "A equateIRT", "B Quenmire", "B equateIRT", "SE(A) Q", "SE(A) eq",
    "SE(B) Q", "SE(B) eq")
row(paste(rep("---", 9), collapse = " | "))
for (method in c("mean/mean", "mean/sigma", "haebara", "stocking-lord")) {
  l <- irt_link(q2, q1, method = method)
  name <- c("mean/mean" = "mean-mean", "mean/sigma" = "mean-sigma", haebara = "Haebara",
            "stocking-lord" = "Stocking-Lord")[[method]]
  d <- direc(mods, which = c(1, 2), method = name)
  r <- list(StdErr = sqrt(diag(d$varAB)))
  row(method, sprintf("%.4f", l$A), sprintf("%.4f", d$A), sprintf("%.4f", l$B), sprintf("%.4f", d$B),
      sprintf("%.4f", l$se[["A"]]), sprintf("%.4f", r$StdErr[1]), sprintf("%.4f", l$se[["B"]]),
      sprintf("%.4f", r$StdErr[2]))
}

# The two packages' mean/sigma standard errors differ; the spread of A and
# B over draws of both fits' estimates from their sampling distributions
# says which follows the delta method.
draws <- function(fit, k) {
  v <- vcov(fit)
  p <- coef(fit)
  out <- MASS::mvrnorm(k, p[cbind(sub(":.*", "", rownames(v)), sub(".*:", "", rownames(v)))], v)
  colnames(out) <- rownames(v)
  out
}
common <- paste0("i", 11:20)
locations <- function(d) -d[, paste0(common, ":d")] / d[, paste0(common, ":a1")]
set.seed(4)
to <- locations(draws(q1, 20000))
from <- locations(draws(q2, 20000))
A <- apply(to, 1, stats::sd) / apply(from, 1, stats::sd)
B <- rowMeans(to) - A * rowMeans(from)
cat(sprintf("\nmean/sigma over 20,000 draws of both fits' estimates: SD(A) %.4f, SD(B) %.4f\n",
            stats::sd(A), stats::sd(B)))

cat("\n### Item fit by 10 trait groups: X2 (Yen's Q1) and G2 (simulated 2PL, 10 items, 2,000 examinees)\n\n")
set.seed(4)
x <- simulate_responses(cbind(a1 = runif(10, 0.8, 2), d = rnorm(10)), n = 2000, model = "2PL")
q <- irt_fit(x, tol = 1e-7)
m <- fit_mirt(x, "2PL")
qx <- item_fit_groups(q, "X2")
qg <- item_fit_groups(q, "G2")
mf <- mirt::itemfit(m, fit_stats = c("X2", "G2"), quadpts = 61, theta_lim = c(-6, 6))
row("item", "X2 Quenmire", "X2 mirt", "df Q", "df mirt", "G2 Quenmire", "G2 mirt", "df Q", "df mirt")
row(paste(rep("---", 9), collapse = " | "))
for (i in seq_len(nrow(qx)))
  row(qx$item[i], sprintf("%.4f", qx$X2[i]), sprintf("%.4f", mf$X2[i]), qx$df[i], mf$df.X2[i],
      sprintf("%.4f", qg$G2[i]), sprintf("%.4f", mf$G2[i]), qg$df[i], mf$df.G2[i])
cat(sprintf("\nLargest difference: X2 %s, G2 %s\n", e(max(abs(qx$X2 - mf$X2))), e(max(abs(qg$G2 - mf$G2)))))
