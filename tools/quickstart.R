# Installs what Quenmire needs, builds Quenmire with its vignette and
# installs it into your library (R_LIBS_USER, or the directory named by the
# environment variable QUENMIRE_LIB), then fits the two-parameter model to
# the bundled LSAT7 data and shows a few latent trait estimates. Run from
# the repository root:
#   Rscript tools/quickstart.R
#   QUENMIRE_LIB=~/R/quenmire Rscript tools/quickstart.R
started <- Sys.time()
source("tools/install-deps.R")
source("tools/install-package.R")
lib <- install_quenmire(vignette = TRUE)

library(Quenmire, lib.loc = lib)
cat(sprintf("Installed Quenmire %s into %s in %.0f seconds\n", packageVersion("Quenmire", lib.loc = lib),
            lib, as.numeric(difftime(Sys.time(), started, units = "secs"))))
if (!lib %in% normalizePath(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep)[[1]], mustWork = FALSE))
  cat("That library is not on R's default path: use .libPaths(", shQuote(lib),
      ") or library(Quenmire, lib.loc = ", shQuote(lib), ")\n", sep = "")

cat("\nTwo-parameter logistic model for LSAT7 (1000 examinees, 5 items)\n\n")
fit <- irt_fit(lsat7, model = "2PL")
print(summary(fit))

cat("\nEAP latent trait estimates and their standard errors for three examinees, with their responses\n\n")
rows <- c(1, 500, 1000)
print(cbind(lsat7[rows, ], irt_scores(fit)[rows, , drop = FALSE]))
cat('\nNext: vignette("getting-started", package = "Quenmire") and ?irt_fit\n')
