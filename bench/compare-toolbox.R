# Summed-score EAP tables, Q3, linking, trait-group item fit, C2 and M2,
# Wald DIF and the DTF of Quenmire beside mirt (EAPsum, residuals(type =
# "Q3"), itemfit, M2(type = ), DIF(Wald = TRUE), DTF) and equateIRT
# (direc), on the same estimates.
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

# C2, M2* and the full-margin M2 of graded items: each statistic of
# Quenmire's own fit, and of Quenmire's fit with mirt's estimates put in
# its place (the same parameter values), beside mirt's M2(type = ).
limited <- function(title, x) {
  cat("\n###", title, "\n\n")
  q <- irt_fit(x, "graded", tol = 1e-7)
  m <- fit_mirt(x, "graded")
  same <- q
  same$core$zetas[] <- mirt::coef(m, simplify = TRUE)$items
  cat(sprintf("Largest difference of the item parameters: %s\n\n", e(max(abs(q$core$zetas - same$core$zetas)))))
  row("statistic", "Quenmire", "Quenmire on mirt's estimates", "mirt", "df Q", "df mirt", "RMSEA Q", "RMSEA mirt",
      "SRMSR Q", "SRMSR mirt", "CFI Q", "CFI mirt", "TLI Q", "TLI mirt")
  row(paste(rep("---", 14), collapse = " | "))
  for (s in c("M2*", "C2", "M2")) {
    own <- tryCatch(suppressMessages(model_fit(q, s)), error = function(err) NULL)
    on <- tryCatch(suppressMessages(model_fit(same, s)), error = function(err) NULL)
    peer <- tryCatch(mirt::M2(m, type = s), error = function(err) conditionMessage(err))
    v <- function(r, col, fmt = "%.4f") if (is.null(r)) "refused" else sprintf(fmt, r[[col]])
    pv <- function(col, fmt = "%.4f") if (is.character(peer)) "refused" else sprintf(fmt, peer[[col]])
    row(s, v(own, "M2"), v(on, "M2"), pv("M2"), v(own, "df", "%d"), pv("df", "%d"), v(on, "RMSEA"), pv("RMSEA"),
        v(on, "SRMSR"), pv("SRMSR"), v(on, "CFI"), pv("CFI"), v(on, "TLI"), pv("TLI"))
  }
  refusal <- tryCatch(model_fit(q), error = function(err) conditionMessage(err))
  if (is.character(refusal)) cat(sprintf("\nQuenmire's M2* refusal: \"%s\"\n", refusal))
}
limited("C2 and M2 (mirt's Science data: 4 graded items of 4 categories, N = 392)", mirt::Science)
set.seed(8)
a <- matrix(runif(8, 0.9, 2))
d <- matrix(rnorm(8, 0, 0.4), 8, 3) + matrix(c(1.6, 0, -1.6), 8, 3, byrow = TRUE)
limited("C2 and M2 (simulated: 8 graded items of 4 categories, N = 1,000)",
        mirt::simdata(a, d, 1000, itemtype = "graded"))

# Wald DIF and the DTF on two groups with one planted DIF item. mirt tests
# with DIF(Wald = TRUE) the free item of a multipleGroup fit in which the
# other items are anchors, Quenmire with irt_dif(method = "Wald") each item
# freed in turn; both from observed information (mirt's Oakes).
cat("\n### Wald DIF (simulated 2PL, 10 items, 2 x 1,500; item 4 with DIF; focal N(-0.3, 1))\n\n")
set.seed(1)
n <- 1500
make <- function(mu, shift) {
  eta <- outer(rnorm(n, mu), seq(0.8, 1.8, length.out = 10)) + matrix(seq(-1, 1, length.out = 10), n, 10, byrow = TRUE)
  eta[, 4] <- eta[, 4] + shift
  matrix(rbinom(n * 10, 1, plogis(eta)), n)
}
x <- rbind(make(0, 0), make(-0.3, -1))
colnames(x) <- paste0("i", 1:10)
group <- factor(rep(c("ref", "foc"), each = n), levels = c("ref", "foc"))
mg <- function(free)
  mirt::multipleGroup(as.data.frame(x), 1, group = group, quadpts = 61, theta_lim = c(-6, 6), TOL = 1e-6,
                      invariance = c(setdiff(colnames(x), free), "free_means", "free_var"), SE = TRUE,
                      verbose = FALSE)
equal <- irt_fit(x, group = group, tol = 1e-7, se = FALSE)
qw <- irt_dif(equal, method = "Wald")
# Quenmire's fit with item j free, given mirt's estimates (items, focal
# mean and SD) and its covariance recomputed there.
on_mirt <- function(q, m) {
  mc <- mirt::coef(m, simplify = TRUE)
  rows <- rownames(coef(q))
  for (r in seq_along(rows)) {
    item <- sub("\\.(ref|foc)$", "", rows[r])
    level <- if (grepl("\\.foc$", rows[r])) "foc" else "ref"
    q$core$zetas[r, 1:2] <- q$coefficients[r, 1:2] <- mc[[level]]$items[item, c("a1", "d")]
  }
  q$latent$means[2, 1] <- mc$foc$means[1]
  q$latent$covariances[[2]][1, 1] <- mc$foc$cov[1, 1]
  q$latent$sds[2, 1] <- sqrt(mc$foc$cov[1, 1])
  q$latent$parameters[2, ] <- c(mc$foc$means[1], log(sqrt(mc$foc$cov[1, 1])))
  q$se <- NULL
  q
}
row("item", "W Quenmire", "W Quenmire on mirt's estimates", "W mirt", "df Q", "df mirt", "p Quenmire", "p mirt")
row(paste(rep("---", 8), collapse = " | "))
w_diff <- w_same <- numeric(0)
for (j in 1:10) {
  m <- mg(colnames(x)[j])
  mw <- mirt::DIF(m, which.par = c("a1", "d"), Wald = TRUE, items2test = j, p.adjust = "none")
  qj <- on_mirt(irt_fit(x, group = group, invariance = setdiff(1:10, j), tol = 1e-7, se = FALSE), m)
  same_w <- Quenmire:::wald_dif(qj, colnames(x)[j], levels(group))$statistic
  w_diff[j] <- qw$statistic[j] - mw$W
  w_same[j] <- same_w - mw$W
  row(colnames(x)[j], sprintf("%.4f", qw$statistic[j]), sprintf("%.4f", same_w), sprintf("%.4f", mw$W), qw$df[j], mw$df,
      formatC(qw$p[j], digits = 3, format = "g"), formatC(mw$p, digits = 3, format = "g"))
}
cat(sprintf("\nLargest difference of W: own estimates %s (relative %s); on mirt's estimates %s (relative %s)\n",
            e(max(abs(w_diff))), e(max(abs(w_diff) / qw$statistic)), e(max(abs(w_same))),
            e(max(abs(w_same) / qw$statistic))))

cat("\n### DTF with standard errors (the same fit, item 4 free)\n\n")
free <- irt_fit(x, group = group, invariance = setdiff(1:10, 4), tol = 1e-7)
m <- mg("i4")
same <- on_mirt(free, m)
range <- seq(-6, 6, length.out = 1000)
qd <- irt_dtf(free, theta = range)
qs <- irt_dtf(same, theta = range)
set.seed(5)
qi <- irt_dtf(free, theta = range, se = "imputation", draws = 5000)
set.seed(5)
md <- mirt::DTF(m, draws = 5000)
cat("mirt's DTF() averages reference minus focal equally over 1,000 points on [-6, 6]; Quenmire's irt_dtf(theta = that range) the focal minus reference: the signs are flipped below to mirt's.\n\n")
mirt_se <- (md$CIs["CI_97.5", ] - md$CIs["CI_2.5", ]) / (2 * qnorm(0.975))
row("", "sDTF", "uDTF", "SE sDTF", "SE uDTF", "95% interval sDTF", "95% interval uDTF")
row(paste(rep("---", 7), collapse = " | "))
row("Quenmire, own estimates, delta method", sprintf("%.5f", -qd$signed), sprintf("%.5f", qd$unsigned),
    sprintf("%.5f", qd$signed_se), sprintf("%.5f", qd$unsigned_se),
    sprintf("%.4f, %.4f", -qd$signed_upper, -qd$signed_lower), sprintf("%.4f, %.4f", qd$unsigned_lower, qd$unsigned_upper))
row("Quenmire, own estimates, 5,000 imputations", sprintf("%.5f", -qi$signed), sprintf("%.5f", qi$unsigned),
    sprintf("%.5f", qi$signed_se), sprintf("%.5f", qi$unsigned_se),
    sprintf("%.4f, %.4f", -qi$signed_upper, -qi$signed_lower), sprintf("%.4f, %.4f", qi$unsigned_lower, qi$unsigned_upper))
row("Quenmire on mirt's estimates, delta method", sprintf("%.5f", -qs$signed), sprintf("%.5f", qs$unsigned),
    sprintf("%.5f", qs$signed_se), sprintf("%.5f", qs$unsigned_se),
    sprintf("%.4f, %.4f", -qs$signed_upper, -qs$signed_lower), sprintf("%.4f, %.4f", qs$unsigned_lower, qs$unsigned_upper))
row("mirt, 5,000 imputations", sprintf("%.5f", md$observed[["sDTF.score"]]), sprintf("%.5f", md$observed[["uDTF.score"]]),
    sprintf("%.5f (interval / 3.92)", mirt_se[["sDTF.score"]]), sprintf("%.5f (interval / 3.92)", mirt_se[["uDTF.score"]]),
    sprintf("%.4f, %.4f", md$CIs["CI_2.5", "sDTF.score"], md$CIs["CI_97.5", "sDTF.score"]),
    sprintf("%.4f, %.4f", md$CIs["CI_2.5", "uDTF.score"], md$CIs["CI_97.5", "uDTF.score"]))
cat(sprintf("\nOn mirt's estimates: sDTF difference %s, uDTF difference %s. Test of sDTF = 0: Quenmire p %s (delta), mirt %s.\n",
            e(abs(-qs$signed - md$observed[["sDTF.score"]])), e(abs(qs$unsigned - md$observed[["uDTF.score"]])),
            formatC(qd$signed_p, digits = 3, format = "g"), formatC(md$tests[[1]], digits = 3, format = "g")))
fd <- irt_dtf(free)
cat(sprintf("Over the focal trait distribution (Quenmire's default, which mirt does not offer): signed %.5f (SE %.5f), unsigned %.5f (SE %.5f).\n",
            fd$signed, fd$signed_se, fd$unsigned, fd$unsigned_se))
