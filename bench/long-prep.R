# A complete design as a matrix and in long form: N examinees x 30 items,
# 2PL, default grid. One configuration per process, so that its peak memory
# (VmHWM) is its own:
#   Rscript bench/long-prep.R LIB CONFIG N THREADS [ITERATIONS]
# CONFIG: matrix (irt_fit() of the N x 30 matrix) or long (the data frame
# id, item, score of the same responses, rows in random order). Prints the
# seconds of a fit of ITERATIONS iterations (default 1: preparation,
# starting values and one EM cycle), the seconds of the whole fit with the
# default tolerance when ITERATIONS is 0, the peak memory and the peak
# above the data.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
config <- args[2]
N <- as.numeric(args[3])
threads <- as.integer(args[4])
iterations <- if (length(args) >= 5) as.integer(args[5]) else 1L
.libPaths(c(lib, .libPaths()))
library(Quenmire)
I <- 30L
peak <- function() {
  line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  1024 * as.numeric(gsub("[^0-9]", "", line))
}
set.seed(20270101)
a <- runif(I, 0.8, 2)
d <- rnorm(I)
theta <- rnorm(N)
x <- matrix(rbinom(N * I, 1L, plogis(outer(theta, a) + rep(d, each = N))), N, I)
storage.mode(x) <- "integer"
colnames(x) <- sprintf("item%02d", seq_len(I))
rm(theta)
if (config == "long") {
  o <- sample.int(N * I)
  df <- data.frame(id = rep(seq_len(N), I)[o], item = rep(colnames(x), each = N)[o], score = as.vector(x)[o])
  rm(x, o)
  data <- df
} else {
  data <- x
}
invisible(gc())
# The peak from here on: simulating the data peaks higher than the data
# take (writing 5 to clear_refs resets VmHWM to the memory in use).
writeLines("5", "/proc/self/clear_refs")
base <- peak()
t0 <- proc.time()[["elapsed"]]
fit <- if (config == "long") {
  if (iterations > 0) irt_fit(data, person = "id", item = "item", response = "score", threads = threads,
                              max_iterations = iterations, se = FALSE)
  else irt_fit(data, person = "id", item = "item", response = "score", threads = threads, se = FALSE)
} else {
  if (iterations > 0) irt_fit(data, threads = threads, max_iterations = iterations, se = FALSE)
  else irt_fit(data, threads = threads, se = FALSE)
}
seconds <- proc.time()[["elapsed"]] - t0
cat(sprintf("%s N=%g threads=%d iterations=%d (ran %d): %.2f s, peak %.0f MB (%.0f MB above the data), loglik %.4f\n",
            config, N, threads, iterations, fit$iterations, seconds, peak() / 2^20, (peak() - base) / 2^20,
            as.numeric(logLik(fit))))
dir.create("/tmp/long-prep", showWarnings = FALSE)
saveRDS(coef(fit)[sprintf("item%02d", seq_len(I)), ], sprintf("/tmp/long-prep/coef-%s-%s-%d-%d.rds", basename(lib), config, threads, iterations))
