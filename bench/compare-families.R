# The item families (generalized partial credit, partial credit, rating
# scale, nominal, 4PL, and a mixed 2PL + GPCM test) beside mirt's fits of the
# same models on the same data and grid: log-likelihoods and parameters after
# matching the parameterisations; then the recovery of known parameters at
# N = 5,000 and the times of a GPCM and a mixed workload.
# Writes its tables to QUENMIRE_FAMILY_OUT (default: a file in the
# session's temporary directory), from which bench/families.md is written
# by hand. Run from the repository root:
#   QUENMIRE_LIB=/tmp/lib QUENMIRE_BENCH_LIB=/work/main/bench/lib Rscript bench/compare-families.R
# Environment: QUENMIRE_BENCH_THREADS (default 8), QUENMIRE_FAMILY_PARTS
# (default "1 2 3": accuracy, recovery, times).
source(file.path("bench", "install-mirt.R"))
mirt_lib <- load_engines()
.libPaths(c(mirt_lib, .libPaths()))
threads <- as.integer(Sys.getenv("QUENMIRE_BENCH_THREADS", "8"))
parts <- as.integer(strsplit(trimws(Sys.getenv("QUENMIRE_FAMILY_PARTS", "1 2 3")), "[ ,]+")[[1]])
mirtCluster(NULL, omp_threads = threads)
out <- character(0)
say <- function(...) {
  line <- sprintf(...)
  message(line)
  out <<- c(out, line)
}

grid <- quadrature_grid(1)
technical <- function(cycles = 20000L)
  list(customTheta = grid$nodes, customPriorFun = function(Theta, Etable) grid$weights, NCYCLES = cycles)

# mirt's coefficients in Quenmire's layout (see the table in the report).
steps_of <- function(d) diff(d)  # mirt's d0 = 0, d1, ..., d_{K-1}: steps d_k - d_{k-1}
named <- function(m, columns) {
  colnames(m) <- columns
  m
}
from_mirt <- function(model, cf, x) {
  K <- max(x, na.rm = TRUE) - min(x, na.rm = TRUE) + 1L
  dcols <- paste0("d", 0:(K - 1L))
  switch(model,
    gpcm = , pcm = named(cbind(cf[, "a1"], t(apply(cf[, dcols, drop = FALSE], 1, steps_of))),
                         c("a1", paste0("d", 1:(K - 1L)))),
    nominal = named(cbind(cf[, paste0("ak", 1:(K - 1L)), drop = FALSE] * cf[, "a1"], cf[, dcols[-1], drop = FALSE]),
                    c(paste0("a1.", 1:(K - 1L)), paste0("d", 1:(K - 1L)))),
    rsm = {
      a <- cf[, "a1"]
      b <- cf[, paste0("b", 1:(K - 1L)), drop = FALSE]
      named(cbind(a, cf[, "c"] - a * b[, 1], -a * (b - b[, 1])), c("a1", "d", paste0("t", 1:(K - 1L))))
    },
    "4PL" = cf[, c("a1", "d", "g", "u")])
}

# mirt's parameter table for the model that Quenmire fits under each name.
mirt_pars <- function(x, model) {
  type <- switch(model, pcm = "gpcm", model)
  sv <- mirt(x, 1, itemtype = type, pars = "values", technical = technical())
  if (model %in% c("pcm", "rsm")) {
    slope <- sv$name == "a1"
    sv$est[slope] <- TRUE
    sv$value[slope] <- 1
  }
  sv
}

mirt_fit <- function(x, model, itemtype = NULL) {
  pars <- if (is.null(itemtype)) mirt_pars(x, model) else NULL
  constrain <- if (model %in% c("pcm", "rsm")) list(pars$parnum[pars$name == "a1"]) else NULL
  t <- system.time(m <- mirt(x, 1, itemtype = if (is.null(itemtype)) switch(model, pcm = "gpcm", model) else itemtype,
                             pars = pars, constrain = constrain, TOL = 1e-8,
                             technical = technical(), verbose = FALSE))[["elapsed"]]
  list(model = m, seconds = t, loglik = extract.mirt(m, "logLik"),
       coef = coef(m, simplify = TRUE)$items, iterations = extract.mirt(m, "iterations"))
}

compare <- function(label, x, model, q_model = model, map = model, itemtype = NULL) {
  m <- mirt_fit(x, model, itemtype)
  q <- irt_fit(x, model = q_model, tol = 1e-7, max_iterations = 100000, threads = threads)
  ours <- coef(q)
  theirs <- if (is.function(map)) map(m$coef) else from_mirt(map, m$coef, x)
  diff <- max(abs(unname(ours[, colnames(theirs), drop = FALSE]) - unname(theirs)))
  say("| %s | %s | %.4f | %.4f | %.1e | %.1e | %d | %d |", label, q_model_name(q_model), q$loglik,
      m$loglik, abs(q$loglik - m$loglik), diff, q$iterations, m$iterations)
  invisible(list(q = q, m = m, diff = diff))
}
q_model_name <- function(m) if (length(m) > 1L) paste(unique(m), collapse = " + ") else m

if (1 %in% parts) {
  say("## Accuracy beside mirt")
  say("")
  say("| data | model | log-lik. Quenmire | log-lik. mirt | difference | largest parameter difference | iterations Q | iterations mirt |")
  say("|---|---|---|---|---|---|---|---|")
  science <- as.matrix(Science)
  for (model in c("gpcm", "pcm", "rsm", "nominal")) compare("Science", science, model)

  set.seed(4)
  n <- 5000
  theta <- rnorm(n)
  a <- runif(12, 1.2, 2.2); d <- rnorm(12); g <- runif(12, 0.1, 0.25); u <- runif(12, 0.8, 0.95)
  x4 <- sapply(1:12, function(j) rbinom(n, 1, g[j] + (u[j] - g[j]) * plogis(a[j] * theta + d[j])))
  colnames(x4) <- paste0("q", 1:12)
  four <- compare("simulated 4PL (N = 5,000, 12 items)", x4, "4PL")
  # mirt started at Quenmire's 4PL estimates: does it move?
  sv <- mirt(x4, 1, itemtype = "4PL", pars = "values", technical = technical())
  cf <- coef(four$q)
  for (name in c("a1", "d", "g", "u")) {
    rows <- sv$name == name
    sv$value[rows] <- cf[match(sv$item[rows], rownames(cf)), name]
  }
  again <- suppressWarnings(mirt(x4, 1, itemtype = "4PL", pars = sv, TOL = 1e-8, technical = technical(),
                                 verbose = FALSE))
  say("| simulated 4PL, mirt started at Quenmire's estimates | 4PL | %.4f | %.4f | %.1e | %.1e | | %d |",
      four$q$loglik, extract.mirt(again, "logLik"), abs(four$q$loglik - extract.mirt(again, "logLik")),
      max(abs(coef(again, simplify = TRUE)$items[, c("a1", "d", "g", "u")] - cf)),
      extract.mirt(again, "iterations"))

  set.seed(5)
  n <- 3000
  theta <- rnorm(n)
  binary <- sapply(1:10, function(j) rbinom(n, 1, plogis(runif(1, 0.8, 2) * theta + rnorm(1))))
  gpcm_item <- function(a, steps) {
    z <- cbind(0, t(apply(outer(a * theta, rep(1, length(steps))) + rep(steps, each = n), 1, cumsum)))
    p <- exp(z) / rowSums(exp(z))
    rowSums(runif(n) > t(apply(p, 1, cumsum))[, -ncol(p), drop = FALSE])
  }
  poly <- sapply(1:5, function(j) gpcm_item(runif(1, 0.8, 1.8), sort(rnorm(3), decreasing = TRUE) + 0.5))
  xm <- cbind(binary, poly)
  colnames(xm) <- c(paste0("mc", 1:10), paste0("open", 1:5))
  models <- c(rep("2PL", 10), rep("gpcm", 5))
  m <- mirt_fit(xm, "mixed", itemtype = models)
  q <- irt_fit(xm, model = models, tol = 1e-7, max_iterations = 100000, threads = threads)
  cf <- m$coef
  theirs <- cbind(a1 = cf[, "a1"], d = ifelse(seq_len(nrow(cf)) <= 10, cf[, "d"], NA),
                  t(apply(cbind(0, cf[, c("d1", "d2", "d3")]), 1, diff)))
  theirs[1:10, 3:5] <- NA
  ours <- coef(q)[, c("a1", "d", "d1", "d2", "d3")]
  diff <- max(abs(ours - theirs), na.rm = TRUE)
  say("| simulated mixed (N = 3,000, 10 2PL + 5 GPCM) | 2PL + gpcm | %.4f | %.4f | %.1e | %.1e | %d | %d |",
      q$loglik, m$loglik, abs(q$loglik - m$loglik), diff, q$iterations, m$iterations)
  say("")
}

# ------------------------------------------------------------------ recovery
if (2 %in% parts) {
  say("## Recovery at N = 5,000")
  say("")
  say("| model | items | largest slope error | largest intercept/step error | largest g/u error | RMSE of the free parameters | largest category probability error on [-3, 3] |")
  say("|---|---|---|---|---|---|---|")
  n <- 5000
  recover <- function(model, truth, categories, seed) {
    set.seed(seed)
    theta <- matrix(rnorm(n), n)
    layout <- Quenmire:::item_layout(rep(Quenmire:::item_models[[model]]$kind, nrow(truth)), 1, rep(categories, nrow(truth)))
    fit <- list(core = list(zetas = truth), dims = 1, type = if (categories == 2) "dichotomous" else "polytomous",
                categories = rep(categories, nrow(truth)), layout = layout)
    x <- Quenmire:::draw_responses(fit, theta)
    if (categories > 2) x <- x - 1L
    colnames(x) <- paste0("i", seq_len(ncol(x)))
    q <- irt_fit(x, model = model, tol = 1e-6, max_iterations = 10000, threads = threads)
    e <- coef(q) - truth
    cols <- colnames(coef(q))
    slope <- grepl("^a", cols); prob <- cols %in% c("g", "u")
    free <- q$free
    # The category probabilities of the estimates beside the true ones on
    # [-3, 3]: the curves, which the data determine even where parameters
    # trade off against each other (the 4PL).
    points <- matrix(seq(-3, 3, by = 0.05))
    truth_fit <- fit
    fitted <- Quenmire:::item_probabilities(q, points)
    true_p <- Quenmire:::item_probabilities(truth_fit, points)
    curve <- max(mapply(function(a, b) max(abs(a - b)), fitted, true_p))
    say("| %s | %d | %.3f | %.3f | %s | %.3f | %.3f |", model, nrow(truth),
        max(abs(e[, slope][free[, slope]])), max(abs(e[, !slope & !prob][free[, !slope & !prob]])),
        if (any(prob)) sprintf("%.3f", max(abs(e[, prob]))) else "", sqrt(mean(e[free]^2)), curve)
  }
  set.seed(10)
  steps <- t(replicate(10, sort(rnorm(4, 0, 1), decreasing = TRUE)))
  recover("gpcm", cbind(runif(10, 0.8, 2), steps), 5, 11)
  recover("pcm", cbind(1.2, steps), 5, 12)
  recover("rsm", cbind(1.2, rnorm(10, 0.3, 0.8), 0, -0.4, -1, -1.8), 5, 13)
  recover("nominal", cbind(t(replicate(10, sort(runif(3, 0.3, 3)))), t(replicate(10, rnorm(3, 0.5, 0.5)))), 4, 14)
  recover("4PL", cbind(runif(25, 1.8, 2.5), seq(-0.6, 0.6, length.out = 25), 0.15, 0.85), 2, 15)
  say("")
}

# --------------------------------------------------------------------- times
if (3 %in% parts) {
  say("## Times beside mirt (tolerance 1e-4 both, %d threads, median of 3 runs)", threads)
  say("")
  say("| workload | Quenmire s | mirt s | log-lik. Quenmire | log-lik. mirt | iterations Q | iterations mirt |")
  say("|---|---|---|---|---|---|---|")
  set.seed(20)
  n <- 10000
  theta <- rnorm(n)
  gp <- function(a, steps) {
    z <- cbind(0, t(apply(outer(a * theta, rep(1, length(steps))) + rep(steps, each = n), 1, cumsum)))
    p <- exp(z) / rowSums(exp(z))
    rowSums(runif(n) > t(apply(p, 1, cumsum))[, -ncol(p), drop = FALSE])
  }
  x_gpcm <- sapply(1:20, function(j) gp(runif(1, 0.7, 2), sort(rnorm(4), decreasing = TRUE)))
  colnames(x_gpcm) <- paste0("g", 1:20)
  x_mixed <- cbind(sapply(1:30, function(j) rbinom(n, 1, plogis(runif(1, 0.7, 2) * theta + rnorm(1)))),
                   x_gpcm[, 1:10])
  colnames(x_mixed) <- c(paste0("mc", 1:30), paste0("open", 1:10))
  mixed_models <- c(rep("2PL", 30), rep("gpcm", 10))
  time_both <- function(label, x, models) {
    tq <- numeric(3); tm <- numeric(3)
    for (r in 1:3) {
      tq[r] <- system.time(q <- irt_fit(x, model = models, threads = threads))[["elapsed"]]
      tm[r] <- system.time(m <- mirt(x, 1, itemtype = models, TOL = 1e-4, technical = technical(500L),
                                     verbose = FALSE))[["elapsed"]]
    }
    say("| %s | %.2f | %.2f | %.2f | %.2f | %d | %d |", label, median(tq), median(tm), q$loglik,
        extract.mirt(m, "logLik"), q$iterations, extract.mirt(m, "iterations"))
  }
  time_both("GPCM, 10,000 x 20, 5 categories", x_gpcm, "gpcm")
  time_both("mixed, 10,000 x (30 2PL + 10 GPCM, 5 categories)", x_mixed, mixed_models)
  say("")
}

target <- Sys.getenv("QUENMIRE_FAMILY_OUT", file.path(tempdir(), "families.md"))
writeLines(out, target)
message("tables written to ", target)
