# Estimates of the standard routine from two builds side by side: the
# largest absolute difference of the coefficients and the difference of the
# log-likelihoods (second minus first) per data set and model, at the
# default tolerance. For a change to the M-step's search, which moves the
# estimates only within the convergence tolerance. Run from the repository
# root:
#   Rscript bench/standard-agreement.R BEFORE_LIB AFTER_LIB
# Each fit runs in a process of its own (one build per process); threads 1.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 3 && args[1] == "fit") {
  case <- args[2]
  source(file.path("bench", "workloads.R"))
  library(Quenmire, lib.loc = Sys.getenv("QUENMIRE_LIB"))
  parts <- strsplit(case, ":")[[1]]
  data_set <- parts[1]
  model <- parts[2]
  x <- switch(data_set,
    LSAT7 = {
      d <- read.csv(system.file("extdata", "lsat7.csv", package = "Quenmire"))
      as.matrix(d[rep(seq_len(nrow(d)), d$freq), 1:5])
    },
    Science = {
      e <- new.env()
      utils::data("Science", package = "mirt", lib.loc = "/work/main/bench/lib", envir = e)
      as.matrix(e$Science)
    },
    read_workload_data(data_set)$x)
  dims <- if (data_set %in% names(workloads)) workloads[[data_set]]$dims else 1
  grid <- if (data_set %in% names(workloads)) bench_grid(workloads[[data_set]]$points, dims) else quadrature_grid(1)
  t <- system.time(fit <- irt_fit(x, model = model, dims = dims, grid = grid, threads = 1))[["elapsed"]]
  saveRDS(list(coef = unname(coef(fit)), loglik = fit$loglik, iterations = fit$iterations, seconds = t),
          args[3])
  quit(save = "no")
}
source(file.path("bench", "workloads.R"))
write_workload_data(c("W1", "W3", "W4"))
cases <- c("LSAT7:2PL", "LSAT7:3PL", "LSAT7:1PL", "LSAT7:4PL", "Science:2PL", "Science:gpcm",
           "Science:pcm", "Science:rsm", "Science:nominal", "W1:2PL", "W3:graded", "W4:2PL")
rscript <- file.path(R.home("bin"), "Rscript")
one <- function(lib, case) {
  out <- tempfile(fileext = ".rds")
  status <- system2(rscript, c(file.path("bench", "standard-agreement.R"), "fit", case, out),
                    env = paste0("QUENMIRE_LIB=", normalizePath(lib)))
  if (status != 0) stop(case, " failed for ", lib)
  readRDS(out)
}
cat("| data | model | largest coefficient difference | log-likelihood after - before | iterations before / after |\n")
cat("|---|---|---|---|---|\n")
for (case in cases) {
  a <- one(args[1], case)
  b <- one(args[2], case)
  parts <- strsplit(case, ":")[[1]]
  cat(sprintf("| %s | %s | %.1e | %.1e | %d / %d |\n", parts[1], parts[2],
              max(abs(a$coef - b$coef), na.rm = TRUE), b$loglik - a$loglik, a$iterations, b$iterations))
}
