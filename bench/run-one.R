# One timed run of one engine on one workload, in its own process so that
# its peak memory is its own. Run from the repository root:
#   Rscript bench/run-one.R ENGINE WORKLOAD THREADS OUT.rds
# ENGINE is "quenmire" or "mirt". The Quenmire library is taken from
# QUENMIRE_LIB, mirt from the benchmarks' library. Quenmire's threads come
# from OMP_NUM_THREADS, which the caller sets for this process; mirt runs
# in the configuration QUENMIRE_BENCH_MIRT names (bench/mirt-configurations.R:
# "socket_omp", the default, a socket cluster of THREADS workers beside
# THREADS OpenMP threads, its fastest there; "omp", OpenMP threads alone;
# "socket"; "mirai_omp"), one thread and no cluster at THREADS = 1.
args <- commandArgs(trailingOnly = TRUE)
engine <- args[1]
id <- args[2]
threads <- as.integer(args[3])
out <- args[4]

source(file.path("bench", "workloads.R"))
source(file.path("bench", "install-mirt.R"))
w <- workloads[[id]]
dat <- read_workload_data(id)
x <- dat$x
grid <- bench_grid(w$points, w$dims)

status_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(paste0("^", field, ":"), s, value = TRUE)))
}

# The generating parameters in the result layout (slopes, intercept, guessing).
true_zetas <- cbind(dat$a, dat$b, 0)

result <- list(engine = engine, id = id, threads = threads, iterations = NA_real_,
               loglik = NA_real_, zetas = NULL, traits = NULL)

run_quenmire <- function() {
  library(Quenmire, lib.loc = Sys.getenv("QUENMIRE_LIB"))
  none <- matrix(0, 0, 0)
  calibrate <- function(model, dichotomous = TRUE)
    .Call("Quenmire_itemfitcpp", x, as.integer(w$dims), model, tolerance, grid$nodes,
          grid$weights, numeric(0), dichotomous, integer(0), none, FALSE,
          PACKAGE = "Quenmire")
  if (w$model == "scoring") {
    rows <- seq_len(w$map_rows)
    s <- nrow(unique(x[rows, , drop = FALSE]))
    t_eap <- system.time(eap <- .Call("Quenmire_personfitcpp", x, 1L, 2L, true_zetas,
                                      grid$nodes, grid$weights, "EAP", TRUE, TRUE, none,
                                      PACKAGE = "Quenmire"))[["elapsed"]]
    xm <- x[rows, , drop = FALSE]
    t_map <- system.time(map <- .Call("Quenmire_personfitcpp", xm, 1L, 2L, true_zetas,
                                      grid$nodes, grid$weights, "MAP", TRUE, TRUE,
                                      matrix(0, s, 1), PACKAGE = "Quenmire"))[["elapsed"]]
    return(list(seconds = c(eap = t_eap, map = t_map),
                traits = list(eap = eap$latent_traits[, 1], map = map$latent_traits[, 1])))
  }
  code <- switch(w$model, "1PL" = 1L, "2PL" = 2L, "3PL" = 3L, graded = 2L)
  t <- system.time(fit <- calibrate(code, w$model != "graded"))[["elapsed"]]
  list(seconds = t, iterations = fit$iterations, loglik = fit$Loglik, zetas = fit$zetas)
}

run_mirt <- function() {
  .libPaths(c(bench_library(), .libPaths()))
  suppressPackageStartupMessages(library(mirt))
  source(file.path("bench", "mirt-configurations.R"), local = TRUE)
  conf <- configurations(threads)[[Sys.getenv("QUENMIRE_BENCH_MIRT", "socket_omp")]]
  if (threads == 1L) conf <- configurations(1L)$omp
  mirt_configure(conf)
  prior <- function(Theta, Etable) grid$weights
  technical <- list(customTheta = grid$nodes, customPriorFun = prior, NCYCLES = 500)
  colnames(x) <- paste0("i", seq_len(ncol(x)))
  fixed_model <- function(data, zetas) {
    sv <- mirt(data, 1, itemtype = "2PL", pars = "values", technical = technical)
    for (j in seq_len(ncol(data))) {
      item <- sv$item == colnames(data)[j]
      sv$value[item & sv$name == "a1"] <- zetas[j, 1]
      sv$value[item & sv$name == "d"] <- zetas[j, 2]
      sv$est[item] <- FALSE
    }
    mirt(data, 1, itemtype = "2PL", pars = sv, TOL = NaN, technical = technical,
         verbose = FALSE)
  }
  if (w$model == "scoring") {
    rows <- seq_len(w$map_rows)
    mod <- fixed_model(x, true_zetas)
    t_eap <- system.time(eap <- fscores(mod, method = "EAP", full.scores = TRUE,
                                        custom_theta = grid$nodes))[["elapsed"]]
    rm(mod)
    gc()
    mod_map <- fixed_model(x[rows, , drop = FALSE], true_zetas)
    t_map <- system.time(map <- fscores(mod_map, method = "MAP",
                                        full.scores = TRUE))[["elapsed"]]
    return(list(seconds = c(eap = t_eap, map = t_map),
                traits = list(eap = eap[, 1], map = map[, 1])))
  }
  pars <- NULL
  itemtype <- switch(w$model, "1PL" = "2PL", "2PL" = "2PL", "3PL" = "3PL", graded = "graded")
  if (w$model == "1PL") {
    # The one-parameter model: every slope fixed at 1, N(0, 1) traits.
    sv <- mirt(x, 1, itemtype = "2PL", pars = "values", technical = technical)
    sv$value[sv$name == "a1"] <- 1
    sv$est[sv$name == "a1"] <- FALSE
    pars <- sv
  }
  call <- function()
    mirt(x, w$dims, itemtype = itemtype, pars = pars, TOL = tolerance, technical = technical,
         verbose = FALSE)
  t <- system.time(mod <- call())[["elapsed"]]
  co <- coef(mod, simplify = TRUE)$items
  a <- co[, grep("^a[0-9]+$", colnames(co)), drop = FALSE]
  if (w$model == "graded") {
    zetas <- cbind(a, co[, grep("^d[0-9]+$", colnames(co)), drop = FALSE])
  } else {
    g <- if ("g" %in% colnames(co)) co[, "g"] else 0
    zetas <- cbind(a, co[, "d"], g)
  }
  dimnames(zetas) <- NULL
  list(seconds = t, iterations = extract.mirt(mod, "iterations"),
       loglik = extract.mirt(mod, "logLik"), zetas = zetas)
}

rss_before <- status_kb("VmRSS")
r <- if (engine == "quenmire") run_quenmire() else run_mirt()
result[names(r)] <- r
result$peak_mb <- status_kb("VmHWM") / 1024
result$rss_before_mb <- rss_before / 1024
result$mirt_version <- if (engine == "mirt") as.character(packageVersion("mirt")) else NA
saveRDS(result, out)
