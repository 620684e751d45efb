# Fits a range of representative models with the Quenmire in the library
# given as the first argument and saves their coefficients, log-likelihoods,
# SEs and timings to the file given as the second; with "compare A B" prints
# the largest differences between two saved runs.
args <- commandArgs(TRUE)
if (args[1] == "compare") {
  a <- readRDS(args[2]); b <- readRDS(args[3])
  rows <- lapply(names(a), function(n) {
    x <- a[[n]]; y <- b[[n]]
    if (is.character(x) || is.character(y))
      return(data.frame(fit = n, coef = NA, loglik = NA, se = NA,
                        note = substr(paste(if (is.character(x)) x else "ok", "|", if (is.character(y)) y else "ok"), 1, 120)))
    cd <- if (identical(dim(x$coef), dim(y$coef))) max(abs(x$coef - y$coef), na.rm = TRUE) else Inf
    sd <- if (!is.null(x$se) && identical(dim(x$se), dim(y$se))) max(abs(x$se - y$se), na.rm = TRUE) else NA
    data.frame(fit = n, coef = cd, loglik = abs(x$loglik - y$loglik), se = sd,
               note = if (!identical(dimnames(x$coef), dimnames(y$coef))) "dimnames differ" else "")
  })
  out <- do.call(rbind, rows)
  print(out, digits = 3)
  cat("largest coefficient difference:", format(max(out$coef, na.rm = TRUE), digits = 3),
      " largest log-likelihood difference:", format(max(out$loglik, na.rm = TRUE), digits = 3), "\n")
  quit(save = "no")
}
.libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(Quenmire))
set.seed(11)
n <- 3000
theta <- matrix(rnorm(n * 2), n)
a <- runif(12, 0.7, 2); b <- rnorm(12)
p <- plogis(outer(theta[, 1], a) + matrix(b, n, 12, byrow = TRUE))
x <- (matrix(runif(n * 12), n) < p) * 1L
colnames(x) <- paste0("i", 1:12)
pg <- plogis(outer(theta[, 1], a[1:8]) + matrix(b[1:8], n, 8, byrow = TRUE))
g <- 0.15 + 0.85 * pg
x3 <- (matrix(runif(n * 8), n) < g) * 1L
colnames(x3) <- paste0("j", 1:8)
y <- matrix(0L, n, 8)
for (k in 1:3) y <- y + (matrix(runif(n * 8), n) < plogis(outer(theta[, 1], a[1:8]) + 1.5 - k)) * 1L
colnames(y) <- paste0("g", 1:8)
x2 <- (matrix(runif(n * 12), n) < plogis(cbind(outer(theta[, 1], a[1:6]), outer(theta[, 2], a[7:12])) +
                                            matrix(b, n, 12, byrow = TRUE))) * 1L
colnames(x2) <- paste0("i", 1:12)
xm <- x; xm[sample(length(xm), 2000)] <- NA
grp <- rep(c("A", "B"), length.out = n)
long <- data.frame(person = rep(seq_len(n), 12), item = rep(colnames(xm), each = n), response = c(xm))
w <- runif(n, 0.5, 2)
pat <- matrix(c(rep(c(TRUE, FALSE), each = 6), rep(c(FALSE, TRUE), each = 6)), 12)
fits <- list(
  "2PL" = function() irt_fit(x, "2PL"),
  "1PL" = function() irt_fit(x, "1PL"),
  "Rasch" = function() irt_fit(x, "Rasch"),
  "common-slope" = function() irt_fit(x, "common-slope"),
  "3PL" = function() irt_fit(x3, "3PL"),
  "graded 2PL" = function() irt_fit(y, "2PL"),
  "graded 1PL" = function() irt_fit(y, "1PL"),
  "rep 2PL" = function() irt_fit(x, rep("2PL", 12)),
  "mixed" = function() irt_fit(cbind(x[, 1:6], y[, 1:4]), c(rep("2PL", 3), rep("3PL", 3), "graded", "gpcm", "sequential", "nominal")),
  "pcm" = function() irt_fit(y, "pcm"),
  "rsm" = function() irt_fit(y, "rsm"),
  "4PL prior" = function() irt_fit(x3, "4PL", prior = list(guessing = c(-1.5, 1), upper = c(2, 1))),
  "2PL missing weights" = function() irt_fit(xm, "2PL", weights = w),
  "2 dims" = function() irt_fit(x2, "2PL", dims = 2),
  "loadings" = function() irt_fit(x2, "2PL", loadings = pat),
  "groups" = function() irt_fit(x, "2PL", group = grp, invariance = "all"),
  "fixed" = function() irt_fit(x, "2PL", fixed = matrix(c(1, NA), 2, 2, dimnames = list(c("i1", "i5"), c("a1", "d")))),
  "long 2PL" = function() irt_fit(long, "2PL", person = "person", item = "item", response = "response"),
  "long rep 2PL" = function() irt_fit(long, rep("2PL", 12), person = "person", item = "item", response = "response"),
  "long Rasch" = function() irt_fit(long, "Rasch", person = "person", item = "item", response = "response"),
  "classic anchors" = function() irt_fit(x2, "2PL", dims = 2, identification = "anchors"),
  "classic prior" = function() irt_fit(x, "2PL", prior = TRUE)
)
out <- list()
times <- c()
for (name in names(fits)) {
  r <- tryCatch({
    t0 <- proc.time()[["elapsed"]]
    f <- suppressWarnings(suppressMessages(fits[[name]]()))
    t1 <- proc.time()[["elapsed"]]
    se <- tryCatch(suppressWarnings(Quenmire:::se_matrix(f, Quenmire:::fit_se(f))), error = function(e) NULL)
    t2 <- proc.time()[["elapsed"]]
    times <- rbind(times, data.frame(fit = name, fit_s = t1 - t0, se_s = t2 - t1))
    list(coef = unclass(coef(f)), loglik = as.numeric(logLik(f)), se = if (is.matrix(se)) unclass(se))
  }, error = function(e) conditionMessage(e))
  out[[name]] <- r
}
saveRDS(out, args[2])
print(times, digits = 3)
