# Installs what Quenmire needs, builds and installs it, and fits the
# two-parameter model to the bundled LSAT7 data. Run from the repository root:
#   Rscript tools/quickstart.R
source("tools/install-deps.R")
source("tools/install-package.R")
install_quenmire()

library(Quenmire)
cat("\nFitting the two-parameter logistic model to LSAT7 (1000 examinees, 5 items)\n")
cat("on 61 equally spaced nodes in [-6, 6] with standard normal weights\n\n")
d <- read.csv(system.file("extdata", "lsat7.csv", package = "Quenmire"))
x <- as.matrix(d[rep(seq_len(nrow(d)), d$freq), 1:5])
storage.mode(x) <- "integer"
nodes <- matrix(seq(-6, 6, length.out = 61))
weights <- dnorm(nodes[, 1])
weights <- weights / sum(weights)
fit <- .Call("Quenmire_itemfitcpp", x, 1L, 2L, 1e-4, nodes, weights, numeric(0), TRUE,
             integer(0), matrix(0, 0, 0), FALSE, PACKAGE = "Quenmire")
params <- fit$zetas[, 1:2]
dimnames(params) <- list(colnames(d)[1:5], c("slope", "intercept"))
print(round(params, 4))
cat(sprintf("\nLoglik %.4f   AIC %.4f   BIC %.4f   iterations %d\n",
            fit$Loglik, fit$aic, fit$bic, as.integer(fit$iterations)))
