# The table at equal models from the last run of bench/standard-builds.R
# with mirt (bench/data/standard-builds.rds): per workload and thread
# count, the median wall seconds of the first Quenmire build and of mirt,
# mirt's time over Quenmire's, the iterations and the log-likelihoods.
# Run from the repository root: Rscript bench/standard-ratios.R [FILE]
args <- commandArgs(trailingOnly = TRUE)
runs <- readRDS(if (length(args)) args[1] else file.path("bench", "data", "standard-builds.rds"))
build <- runs[[1]]$build
field <- function(rs, f) vapply(rs, function(r) as.numeric(r[[f]][1]), 0)
pick <- function(id, team, b) Filter(function(r) r$id == id && r$threads == team && r$build == b, runs)
ids <- unique(vapply(runs, `[[`, "", "id"))
teams <- sort(unique(vapply(runs, function(r) as.integer(r$threads), 0L)))
show <- function(v, digits = 3) if (is.na(v)) "–" else formatC(v, digits = digits, format = "fg")
cat("| workload | threads | Quenmire s (runs) | mirt s (runs) | mirt / Quenmire | iterations Quenmire / mirt | log-likelihood Quenmire | log-likelihood mirt |\n")
cat("|---|---|---|---|---|---|---|---|\n")
for (id in ids) for (team in teams) {
  q <- pick(id, team, build)
  m <- pick(id, team, "mirt")
  if (!length(q) || !length(m)) next
  tq <- stats::median(field(q, "seconds"))
  tm <- stats::median(field(m, "seconds"))
  cat(sprintf("| %s | %d | %s (%d) | %s (%d) | %.1f | %s / %s | %s | %s |\n", id, team, show(tq), length(q),
              show(tm), length(m), tm / tq, show(stats::median(field(q, "iterations"))),
              show(stats::median(field(m, "iterations"))),
              format(stats::median(field(q, "loglik")), nsmall = 3), format(stats::median(field(m, "loglik")), nsmall = 3)))
}
