# Why the squared extrapolation gains less on W5 (2PL, d = 3) than on W4
# (d = 2): the EM map F of each workload is evaluated one step at a time
# (irt_fit() with start = p and max_iterations = 1), which gives
#   1. the plain EM sequence p, F(p), F(F(p)), ... and, from its last steps,
#      the leading eigenvalues of F's Jacobian at the maximum (Ritz values of
#      the differences p[t + 1] - p[t]): the rates of EM's slowest directions;
#   2. the squared extrapolation of the core's EM loop (src/engine/em.h)
#      replayed on the same F, with each cycle's step length, its bound and
#      whether the step was taken, and each cycle's factor on the slowest
#      directions, (1 - a (1 - lambda))^2 lambda for eigenvalue lambda.
# Run from the repository root:
#   Rscript bench/extrapolation-rates.R LIB [WORKLOADS]
# LIB holds the Quenmire build; WORKLOADS default to "W4 W5".
# Environment: QUENMIRE_BENCH_THREADS (threads per fit, default 4),
# QUENMIRE_BENCH_PLAIN (plain EM steps at most, default 1500),
# QUENMIRE_BENCH_OUT (a file for the sequences and the cycles),
# QUENMIRE_BENCH_BOUND ("core", the default: a refused step shrinks the
# bound fourfold when it was at the bound; "refused": a refused step sets
# the bound to a quarter of its own length; "refused" with
# QUENMIRE_BENCH_PLAIN=0 replays the extrapolation alone).
source(file.path("bench", "workloads.R"))

args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
ids <- if (length(args) > 1) args[-1] else c("W4", "W5")
threads <- as.integer(Sys.getenv("QUENMIRE_BENCH_THREADS", "4"))
plain_limit <- as.integer(Sys.getenv("QUENMIRE_BENCH_PLAIN", "1500"))
bound_rule <- Sys.getenv("QUENMIRE_BENCH_BOUND", "core")
suppressMessages(library(Quenmire, lib.loc = lib))
write_workload_data(ids)

study <- function(id) {
  w <- workloads[[id]]
  x <- read_workload_data(id)$x
  grid <- bench_grid(w$points, w$dims)
  fit <- function(...) irt_fit(x, dims = w$dims, grid = grid, tol = tolerance, se = FALSE,
                               threads = threads, ...)
  # One EM step from p: F(p) and the log-likelihood at p (the first
  # iteration's, as verbose prints it).
  step <- function(p) {
    out <- utils::capture.output(f <- suppressWarnings(fit(start = p, max_iterations = 1,
                                                             verbose = TRUE)))
    line <- grep("^Iteration 1:", out, value = TRUE)
    list(p = coef(f), loglik = as.numeric(sub(".*log-likelihood (\\S+),.*", "\\1", line)))
  }
  free <- function(p) p[, grepl("^(a[0-9]+|d)$", colnames(p))]
  change <- function(a, b) max(abs(free(a) - free(b)))
  # The core's fit, for its iteration count and maximum.
  core <- fit()
  # The start: one step from the core's starting values.
  start <- coef(suppressWarnings(fit(max_iterations = 1)))
  cat(sprintf("\n## %s: %d x %d, d = %d, %d nodes; the core's EM: %d iterations, log-likelihood %.4f\n\n",
              id, nrow(x), ncol(x), w$dims, nrow(grid$nodes), core$iterations, core$loglik))

  # 1. Plain EM.
  ritz <- c(NA, NA, NA)
  changes <- numeric(0)
  path <- NULL
  if (plain_limit > 0) {
  p <- start
  path <- list(free(p))
  changes <- numeric(0)
  for (t in seq_len(plain_limit)) {
    q <- step(p)$p
    changes[t] <- change(q, p)
    p <- q
    path[[t + 1]] <- free(p)
    if (changes[t] < tolerance) break
  }
  plain_iterations <- length(changes) + 1  # the step from the core's start
  # Ritz values from k + 1 differences where EM is close to linear but its
  # steps are still well above rounding: from the first step whose change is
  # below 100 tol (the last k + 1 when there are too few after it).
  k <- 6
  at <- which(changes < 100 * tolerance)[1]
  if (is.na(at) || at + k + 1 > length(path)) at <- length(path) - k - 1
  at <- max(1, at)
  diffs <- vapply(seq_len(k + 1), function(j) as.vector(path[[at + j]] - path[[at + j - 1]]),
                  numeric(length(path[[1]])))
  qr_d <- qr(diffs[, 1:k])
  h <- t(qr.Q(qr_d)) %*% diffs[, 2:(k + 1)] %*% solve(qr.R(qr_d))
  ritz <- sort(Mod(eigen(h, only.values = TRUE)$values), decreasing = TRUE)
  ratio <- changes[length(changes)] / changes[length(changes) - 1]
  cat(sprintf("Plain EM: %d iterations to a largest change below %g (log-likelihood %.4f).\n",
              plain_iterations, tolerance, step(p)$loglik))
  cat(sprintf("Last ratio of successive largest changes: %.5f; leading Ritz values: %s\n",
              ratio, paste(sprintf("%.5f", ritz[1:min(5, k)]), collapse = ", ")))
  cat(sprintf("Iterations per tenfold reduction at the leading rates: %s\n\n",
              paste(sprintf("%.0f", log(0.1) / log(ritz[1:min(3, k)])), collapse = ", ")))
  }

  # 2. The core's squared extrapolation, replayed.
  lambda <- ritz[1:3]
  p0 <- start
  longest <- 1
  iterations <- 1
  evaluations <- 0
  rows <- list()
  repeat {
    s0 <- step(p0); evaluations <- evaluations + 1
    iterations <- iterations + 1
    if (change(s0$p, p0) < tolerance) { final <- s0$p; break }
    p1 <- s0$p
    s1 <- step(p1); evaluations <- evaluations + 1
    iterations <- iterations + 1
    if (change(s1$p, p1) < tolerance) { final <- s1$p; break }
    p2 <- s1$p
    r <- free(p1) - free(p0)
    v <- free(p2) - 2 * free(p1) + free(p0)
    a <- sqrt(sum(r^2) / sum(v^2))
    if (is.nan(a) || a < 1) a <- 1
    bounded <- a > longest
    a <- min(a, longest)
    pe <- p0
    pe[, colnames(r)] <- free(p0) + 2 * a * r + a^2 * v
    se <- step(pe); evaluations <- evaluations + 1
    taken <- a == 1 || se$loglik >= s0$loglik
    rows[[length(rows) + 1]] <- data.frame(cycle = length(rows) + 1, iterations = iterations,
                                           a = a, wanted = sqrt(sum(r^2) / sum(v^2)), bound = longest,
                                           taken = taken, gain = se$loglik - s0$loglik)
    if (taken) {
      if (a == longest) longest <- longest * 4
      iterations <- iterations + 1
      if (change(se$p, pe) < tolerance) { final <- se$p; break }
      p0 <- se$p
    } else {
      if (bound_rule == "refused") longest <- max(1, a / 4)
      else if (a == longest) longest <- max(1, longest / 4)
      s2 <- step(p2); evaluations <- evaluations + 1
      iterations <- iterations + 1
      if (change(s2$p, p2) < tolerance) { final <- s2$p; break }
      p0 <- s2$p
    }
    if (iterations > 1500) { final <- p0; break }
  }
  cycles <- do.call(rbind, rows)
  cat(sprintf("Squared extrapolation (bound rule \"%s\"), replayed: %d iterations (%d E-steps), %d cycles, %d steps refused, %d cut to the bound.\n",
              bound_rule, iterations, evaluations + 1, nrow(cycles), sum(!cycles$taken), sum(cycles$wanted > cycles$bound)))
  cat(sprintf("Step lengths a (quartiles): %s; 1 / (1 - lambda) at the leading rates: %s\n",
              paste(sprintf("%.1f", stats::quantile(cycles$a, c(0.25, 0.5, 0.75))), collapse = " / "),
              paste(sprintf("%.1f", 1 / (1 - lambda)), collapse = ", ")))
  # Per cycle, the factor on each slow direction: the two EM steps, the
  # extrapolation and the EM step after it.
  factor <- function(a, l) (1 - a * (1 - l))^2 * l
  med <- stats::median(cycles$a[cycles$taken])
  cat(sprintf("At the median taken step (%.1f), factors per cycle on the leading directions: %s (plain EM over three steps: %s)\n\n",
              med, paste(sprintf("%.3f", factor(med, lambda)), collapse = ", "),
              paste(sprintf("%.3f", lambda^3), collapse = ", ")))
  print(utils::head(cycles, 12), row.names = FALSE)
  cat("...\n")
  print(utils::tail(cycles, 6), row.names = FALSE)
  list(cycles = cycles, ritz = ritz, changes = changes, path = path)
}

out <- Sys.getenv("QUENMIRE_BENCH_OUT", "")
results <- lapply(ids, study)
names(results) <- ids
if (nzchar(out)) saveRDS(results, out)
