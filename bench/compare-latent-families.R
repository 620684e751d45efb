# Loading patterns and groups of the item families beside mirt on the same
# data and grid: a confirmatory two-trait model of five generalised partial
# credit and five 2PL items (correlation 0.3, N = 2,000), and a two-group
# generalised partial credit model (focal mean -0.5, SD 1.2, N = 2 x 2,000).
# Both programs fit to tol = 1e-7; the times are of those fits.
# Run from the repository root:
#   Rscript bench/compare-latent-families.R LIB
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else .libPaths()[1]
source(file.path("bench", "install-mirt.R"))
.libPaths(c(lib, bench_library(), .libPaths()))
suppressPackageStartupMessages({library(Quenmire, lib.loc = lib); library(mirt)})
# Generalised partial credit responses at traits t for slope a and steps b.
gp <- function(t, a, b) { k <- length(b)+1; eta <- outer(t, 0:(k-1))*a + matrix(c(0,cumsum(b)), length(t), k, byrow=TRUE); p <- exp(eta); p <- p/rowSums(p); apply(p,1,function(r) sample(0:(k-1),1,prob=r)) }
set.seed(1); n <- 2000
theta <- matrix(rnorm(n*2), n) %*% chol(matrix(c(1,.3,.3,1),2))
x <- cbind(sapply(1:5, function(j) gp(theta[,1], runif(1,1.2,2), c(-0.5,0.5)+rnorm(1,0,.3))),
           sapply(1:5, function(j) rbinom(n,1,plogis(runif(1,1.2,2)*theta[,2]+rnorm(1)))))
colnames(x) <- paste0("i",1:10)
grid <- quadrature_grid(2)
models <- rep(c("gpcm","2PL"), each=5)
t1 <- system.time(ours <- irt_fit(x, model=models, loadings=list(F1=1:5,F2=6:10), grid=grid, tol=1e-7, max_iterations=10000, se=FALSE))[["elapsed"]]
t2 <- system.time(theirs <- mirt(as.data.frame(x), mirt.model("F1 = 1-5\nF2 = 6-10\nCOV = F1*F2"), itemtype=models, TOL=1e-7, verbose=FALSE,
   technical=list(customTheta=grid$nodes, NCYCLES=10000)))[["elapsed"]]
cat(sprintf("confirmatory gpcm+2PL N=%d: loglik ours %.4f mirt %.4f diff %.2e; cor ours %.5f mirt %.5f; seconds ours %.2f mirt %.2f\n",
  n, ours$loglik, logLik(theirs), ours$loglik - logLik(theirs), ours$latent$correlations[[1]][1,2],
  coef(theirs, simplify=TRUE)$cov[2,1], t1, t2))
mc <- coef(theirs, simplify=TRUE)$items
cat(sprintf("max |slope diff| %.2e\n", max(abs(coef(ours)[, c("a1","a2")] - mc[, c("a1","a2")]))))
# two groups gpcm
set.seed(2)
g <- rep(c("ref","focal"), each=n)
th <- c(rnorm(n), rnorm(n,-0.5,1.2))
y <- sapply(1:10, function(j) gp(th, runif(1,1,2), c(-0.5,0.5)+rnorm(1,0,.3))); colnames(y) <- paste0("i",1:10)
g1 <- quadrature_grid(1)
t1 <- system.time(ours <- irt_fit(y, model="gpcm", group=factor(g, levels=c("ref","focal")), grid=g1, tol=1e-7, max_iterations=10000, se=FALSE))[["elapsed"]]
t2 <- system.time(theirs <- multipleGroup(as.data.frame(y), 1, group=factor(g, levels=c("ref","focal")), itemtype="gpcm", TOL=1e-7, verbose=FALSE,
   invariance=c("free_means","free_var",colnames(y)), technical=list(customTheta=g1$nodes, NCYCLES=10000)))[["elapsed"]]
fc <- coef(theirs, simplify=TRUE)$focal$means; fv <- coef(theirs, simplify=TRUE)$focal$cov
cat(sprintf("two-group gpcm N=2x%d: loglik ours %.4f mirt %.4f diff %.2e; focal mean ours %.5f mirt %.5f; focal SD ours %.5f mirt %.5f; seconds ours %.2f mirt %.2f\n",
  n, ours$loglik, logLik(theirs), ours$loglik - logLik(theirs), ours$latent$means[2,1], fc[1], ours$latent$sds[2,1], sqrt(fv[1,1]), t1, t2))
