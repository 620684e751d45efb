# Installs what Quenmire needs, builds and installs it, fits the
# two-parameter model to the bundled LSAT7 data and shows a few latent trait
# estimates. Run from the repository root:
#   Rscript tools/quickstart.R
source("tools/install-deps.R")
source("tools/install-package.R")
lib <- install_quenmire()

library(Quenmire, lib.loc = lib)
cat("\nTwo-parameter logistic model for LSAT7 (1000 examinees, 5 items)\n\n")
fit <- irt_fit(lsat7, model = "2PL")
print(summary(fit))

cat("\nEAP latent trait estimates of the first five response patterns\n\n")
print(irt_scores(fit, per = "pattern")[1:5, ])
cat("\nand of three examinees, with their responses\n\n")
rows <- c(1, 500, 1000)
print(cbind(lsat7[rows, ], irt_scores(fit)[rows, , drop = FALSE]))
