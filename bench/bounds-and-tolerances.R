# Two checks at the edges of the standard routine, against the reference
# package: (1) the 3PL and 4PL maxima reached from the default start on
# simulated tests (10 items, 1,000 examinees, seeds 21 and 1 ... 10), with
# the number of estimates at a bound; (2) the iterations the graded and
# GPCM fits of the attitude data (Science, 4 items) need for tolerances
# down to 1e-10. Run from the repository root:
#   QUENMIRE_LIB=path/to/lib Rscript bench/bounds-and-tolerances.R
source(file.path("bench", "install-mirt.R"))
load_engines()

cat("(1) log-likelihood at the default start: Quenmire, reference, and from the generating values\n")
for (model in c("3PL", "4PL")) {
  for (seed in c(21, 1:10)) {
    set.seed(seed)
    P <- cbind(a1 = runif(10, .8, 2.5), d = rnorm(10), g = runif(10, 0, .25), u = runif(10, .85, 1))
    if (model == "3PL") P <- P[, 1:3]
    x <- simulate_responses(P, n = 1000, model = model)
    fit <- suppressWarnings(irt_fit(x, model = model, se = FALSE))
    truth <- suppressWarnings(irt_fit(x, model = model, se = FALSE, start = `dimnames<-`(P, dimnames(coef(fit)))))
    reference <- mirt::mirt(as.data.frame(x), 1, itemtype = model, verbose = FALSE, SE = FALSE)
    cat(sprintf("%s seed %2d: %.4f (%3d it, %d at a bound)  reference %.4f  from the truth %.4f\n", model, seed,
                fit$loglik, fit$iterations, sum(fit$at_bound), mirt::extract.mirt(reference, "logLik"),
                truth$loglik))
  }
}

cat("\n(2) iterations to reach tol on the attitude data\n")
e <- new.env()
utils::data("Science", package = "mirt", envir = e)
x <- as.matrix(e$Science) - 1L
for (model in c("graded", "gpcm")) {
  for (tol in 10^-(4:10)) {
    fit <- suppressWarnings(irt_fit(x, model = model, tol = tol, max_iterations = 5000, se = FALSE))
    cat(sprintf("%-6s tol %.0e: %4d iterations, %s, log-likelihood %.10f\n", model, tol, fit$iterations,
                fit$core$stop_reason, fit$loglik))
  }
  reference <- mirt::mirt(as.data.frame(x), 1, itemtype = model, TOL = 1e-9, verbose = FALSE,
                          technical = list(NCYCLES = 10000))
  cat(sprintf("reference at TOL 1e-9: %d cycles, log-likelihood %.10f\n",
              mirt::extract.mirt(reference, "iterations"), mirt::extract.mirt(reference, "logLik")))
}
