# Many dimensions: quasi-Monte Carlo EM. Beyond five dimensions a product
# grid either exceeds the node limit or has too few points per dimension to
# represent the trait, so the integrals over the trait are taken on a fixed
# low-discrepancy point set instead: Halton points mapped to the standard
# normal by qnorm(), each with weight 1 / M. The point set is a grid to the
# core (the same E-step, M-step, stop rules and standard errors), so EM on
# it is EM on one fixed discrete model and keeps its monotone ascent and
# its convergence test.
#
# An estimated latent distribution N(mu, Sigma) weights the points by the
# importance ratio phi(theta; mu, Sigma) / q(theta), q being the density the
# points sample (engine::latent_distribution::point_density). That ratio has
# a heavy tail when Sigma is far from q's covariance (infinite variance once
# an eigenvalue of Sigma reaches twice q's), so the points are moved to the
# estimated distribution, theta = mu + L z with L the Cholesky factor, and
# the EM run again from its estimates until the points' distribution is
# within point_move_tol of the estimate; the last run's weights are then
# near 1 / M.

# The point set's distribution is moved when it differs from the estimate by
# more than this in a mean, a standard deviation or a correlation; at most
# max_point_moves times (each move starts from the estimates of the last).
point_move_tol <- 0.05
max_point_moves <- 3L
# The runs before the last stop at this tolerance: their estimates place
# the points, and the last run moves them on to tol.
point_move_run_tol <- 1e-2

# Dimensions with a product grid of the default points (default_grid_points,
# at least 7 per dimension): beyond them the default method is QMCEM.
grid_method_dims <- length(default_grid_points)

# The Halton sequence's bases: the first 20 primes, one per dimension.
halton_bases <- c(2L, 3L, 5L, 7L, 11L, 13L, 17L, 19L, 23L, 29L, 31L, 37L, 41L, 43L, 47L,
                  53L, 59L, 61L, 67L, 71L)

# The default of 5,000 points is enough for the first two decimals of the
# slopes in 5 to 10 dimensions at a few thousand examinees.
qmc_grid <- function(dims, points = 5000, mean = NULL, covariance = NULL) {
  dims <- check_count(dims, "dims", max = length(halton_bases))
  points <- check_count(points, "points", min = 2 * dims + 1)
  mean <- if (is.null(mean)) rep(0, dims) else mean
  if (!is.numeric(mean) || length(mean) != dims || !all(is.finite(mean)))
    stop_input("mean must be %d finite numbers (one per dimension)", dims)
  factor <- diag(dims)
  if (!is.null(covariance)) {
    if (!is.numeric(covariance) || !is.matrix(covariance) || any(dim(covariance) != dims) ||
        !all(is.finite(covariance)) || !isSymmetric(unname(covariance)))
      stop_input("covariance must be a symmetric %d x %d matrix of finite numbers", dims, dims)
    factor <- tryCatch(chol(covariance), error = function(e)
      stop_input("covariance must be positive definite"))
  }
  moved_points(stats::qnorm(halton_points(points, dims)), mean, crossprod(factor))
}

# The first `n` points of the Halton sequence in `dims` dimensions (n x dims,
# in (0, 1)): the radical inverse of the indices 1 ... n in the first dims
# primes. Index 0, the origin, would map to -Inf.
halton_points <- function(n, dims) {
  out <- matrix(0, n, dims)
  index <- seq_len(n)
  for (k in seq_len(dims)) {
    base <- halton_bases[k]
    i <- index
    scale <- 1 / base
    value <- numeric(n)
    while (any(i > 0)) {
      value <- value + (i %% base) * scale
      i <- i %/% base
      scale <- scale / base
    }
    out[, k] <- value
  }
  out
}

# Whether a grid is a quasi-Monte Carlo point set (qmc_grid()).
# Anything else, a malformed grid too, is not one (check_grid() says why).
is_point_set <- function(grid) is.list(grid) && !is.null(attr(grid[["nodes"]], "point_density"))

# The latent matrix for the core with the point set's log density (see
# add_point_density in src/standard_routines.cpp); unchanged for a grid.
with_point_density <- function(latent, grid) {
  density <- attr(grid$nodes, "point_density")
  if (!is.null(density) && length(latent)) attr(latent, "point_density") <- as.double(density)
  latent
}

# The method of integration that irt_fit() uses, and its grid: "grid", the
# product grid (`grid`, or the default one for dims); "QMCEM", the point
# set (`grid` when it is one, or qmc_grid(dims)). "auto" takes the product
# grid up to grid_method_dims dimensions and a grid that is given, and
# otherwise says that it uses QMCEM (up to the 20 dimensions of the point
# set; beyond, the product grid's refusal says what to do). `grid` is NULL
# when not given.
choose_method <- function(method, dims, grid, defer = FALSE) {
  method <- match_name(method, c("auto", "grid", "QMCEM", "MHRM"), "method",
                       c(qmcem = "QMCEM", QMC = "QMCEM", qmc = "QMCEM", quadrature = "grid",
                         mhrm = "MHRM", "MH-RM" = "MHRM"))
  if (defer && method %in% c("auto", "grid")) return(list(method = "grid", grid = NULL, deferred = TRUE))
  if (method == "MHRM") {
    # The grid integrates the log-likelihood, the scores and the other
    # standard errors of the estimates: the default product grid up to
    # mhrm_grid_dims dimensions, beyond them the point set, whose error
    # is far smaller than that of 9 or 7 points per dimension.
    if (is.null(grid))
      grid <- if (dims <= mhrm_grid_dims) quadrature_grid(dims)
              else if (dims <= length(halton_bases)) qmc_grid(dims) else check_grid_dims(dims)
    return(list(method = "MHRM", grid = grid))
  }
  if (method == "auto") {
    if (!is.null(grid) || dims <= grid_method_dims || dims > length(halton_bases))
      return(list(method = if (!is.null(grid) && is_point_set(grid)) "QMCEM" else "grid",
                  grid = if (!is.null(grid)) grid
                         else if (dims <= grid_method_dims) quadrature_grid(dims)
                         else check_grid_dims(dims)))
    points <- default_grid_points[length(default_grid_points)]
    message(sprintf("dims = %d: fitted by quasi-Monte Carlo EM (method = \"QMCEM\") on %s points, since a product grid of %d points per dimension would have %s nodes, beyond the limit of %s; method = \"grid\" with a grid = quadrature_grid() of your own takes a product grid",
                    dims, format(formals(qmc_grid)$points, big.mark = ","), points,
                    format(points^dims, big.mark = ",", scientific = FALSE),
                    format(max_grid_nodes, big.mark = ",")))
    return(list(method = "QMCEM", grid = qmc_grid(dims)))
  }
  if (method == "grid") {
    if (is.null(grid)) {
      if (dims > length(default_grid_points)) check_grid_dims(dims)
      grid <- quadrature_grid(dims)
    }
    if (is_point_set(grid))
      stop_input("grid is a quasi-Monte Carlo point set (qmc_grid()), but method = \"grid\"; use method = \"QMCEM\" with it, or a product grid (quadrature_grid())")
    return(list(method = "grid", grid = grid))
  }
  if (is.null(grid)) grid <- qmc_grid(dims)
  else if (!is_point_set(grid))
    stop_input("method = \"QMCEM\" integrates on a quasi-Monte Carlo point set: leave grid out, or give grid = qmc_grid(%d, points = )",
               dims)
  list(method = "QMCEM", grid = grid)
}

# The EM run of a standard model on its grid or point set.
# `run(start, grid, latent, tol, verbose)` fits from `start` and returns the
# core's result; `restart(core)` gives the start of a further run from it.
# On a point set with an estimated latent distribution, the points are
# moved to the estimate (reference group) until they are within
# point_move_tol of it, and the last run goes on to tol on those points.
# Returns the core's result and the grid of the last run.
#
# An MH-RM run (`mhrm` its control list) runs once; on a point set with a
# latent distribution, its log-likelihood is then that of the points
# moved to its estimate, from `evaluate(core, grid, latent)`.
fit_on_points <- function(run, restart, start, grid, latent, tol, verbose, mhrm = NULL,
                          evaluate = NULL) {
  if (!is.null(mhrm)) {
    core <- run(start, grid, latent, tol, verbose)
    if (mhrm$information_cycles == 0) core$mhrm$information <- NULL
    if (is_point_set(grid) && !is.null(latent) && is.null(latent$histogram)) {
      mean <- core$latent$means[1, ]
      grid <- moved_points(standard_points(grid, point_moments(grid)), mean,
                           matrix(core$latent$covariances[, , 1], length(mean)))
      latent$start <- core$latent$parameters
      core$loglik <- evaluate(core, grid, latent)
    }
    return(list(core = core, grid = grid))
  }
  if (!is_point_set(grid) || is.null(latent) || !is.null(latent$histogram))
    return(list(core = run(start, grid, latent, tol, verbose), grid = grid))
  at <- point_moments(grid)
  z <- standard_points(grid, at)
  moves <- 0L
  iterations <- 0L
  repeat {
    core <- run(start, grid, latent, max(tol, point_move_run_tol), FALSE)
    iterations <- iterations + as.integer(core$iterations)
    start <- restart(core)
    latent$start <- core$latent$parameters
    mean <- core$latent$means[1, ]
    covariance <- matrix(core$latent$covariances[, , 1], length(mean))
    if (moves >= max_point_moves || moments_distance(at, mean, covariance) < point_move_tol) break
    grid <- moved_points(z, mean, covariance)
    at <- list(mean = mean, covariance = covariance)
    moves <- moves + 1L
  }
  core <- run(start, grid, latent, tol, verbose)
  core$point_moves <- moves
  core$iterations <- iterations + as.integer(core$iterations)
  list(core = core, grid = grid)
}

# The standard normal points z of a point set placed at `at` (theta =
# mean + R' z, R'R the covariance).
standard_points <- function(grid, at) {
  centred <- sweep(grid$nodes, 2, at$mean)
  z <- centred %*% solve(chol(at$covariance))
  dimnames(z) <- NULL
  z
}

# The normal distribution a point set samples (its mean and covariance).
point_moments <- function(grid) {
  placed <- attr(grid$nodes, "placed")
  if (is.null(placed))
    stop_input("grid is a point set without its distribution; build it with qmc_grid()")
  placed
}

# The point set theta = mean + R' z (R'R = covariance) of the standard
# normal points z; its log density, up to a constant, is that of z under
# N(0, I), and attribute "placed" keeps the distribution it samples.
moved_points <- function(z, mean, covariance) {
  nodes <- sweep(z %*% chol(covariance), 2, mean, "+")
  attr(nodes, "point_density") <- -0.5 * rowSums(z^2)
  attr(nodes, "placed") <- list(mean = mean, covariance = covariance)
  list(nodes = nodes, weights = rep(1 / nrow(z), nrow(z)))
}

# The largest difference in a mean, a standard deviation or a correlation.
moments_distance <- function(at, mean, covariance) {
  sd_at <- sqrt(diag(at$covariance))
  sd <- sqrt(diag(covariance))
  max(abs(mean - at$mean), abs(sd - sd_at),
      abs(stats::cov2cor(covariance) - stats::cov2cor(at$covariance)))
}

# ---------------------------------------------------------------- MH-RM

# Stage 1 (burn-in) and stage 2 (averaged) cycles of MH-RM, and the stop
# rule's number of successive cycles with every change below tol.
mhrm_burn_in <- 300L
mhrm_averaged <- 100L
mhrm_window <- 3L
# Dimensions up to which MH-RM integrates on the default product grid (15
# points per dimension in three; in four and five the 9 and 7 points over
# [-6, 6] are too far apart for the narrow posteriors of tests of ten items
# per trait: their log-likelihood of a 5-D fit of 5,000 x 50 was 3,771
# below that of 100,000 draws, the point set's within 15).
mhrm_grid_dims <- 3L
# Cycles of draws at the estimates whose averages give the information.
mhrm_information_cycles <- 200L
# MH-RM's defaults of tol and of the stage 3 cycle limit: its changes are
# those of stochastic steps of gain 1/k, which fall below 1e-3 within some
# hundreds of cycles near the maximum.
mhrm_default_tol <- 1e-3
mhrm_default_cycles <- 2000L

# The control list of an MH-RM fit for the core: `seed` a whole number (NULL:
# drawn from R's generator, so that set.seed() makes the fit reproducible),
# `tol` and `cycles` NULL for the defaults.
# With `information` FALSE (se = FALSE) no cycles of draws are spent on the
# information, and standard errors asked for later (vcov()) come from the
# grid.
mhrm_control <- function(seed, tol, cycles, information = TRUE) {
  if (is.null(seed)) seed <- floor(stats::runif(1) * 2^31)
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) || seed != round(seed) ||
      seed < 0 || seed > 2^53)
    stop_input("seed must be a whole number from 0 to 2^53 (or NULL to draw one from R's generator)")
  list(burn_in = mhrm_burn_in, averaged = mhrm_averaged,
       max_cycles = if (is.null(cycles)) mhrm_default_cycles else check_count(cycles, "max_iterations", max = 1e7),
       tol = if (is.null(tol)) mhrm_default_tol else tol, window = mhrm_window, seed = as.double(seed),
       information_cycles = if (information) mhrm_information_cycles else 0L)
}

# Refuses what MH-RM does not fit: several groups, histogram densities and
# items that share parameters.
check_mhrm_model <- function(group, density, model) {
  if (!is.null(group))
    stop_input("method = \"MHRM\" fits one group; leave group out, or use method = \"QMCEM\" or \"grid\" for several")
  if (!is.null(density))
    stop_input("method = \"MHRM\" fits a normal trait; use density = \"normal\"")
  shared <- intersect(tolower(model), c("pcm", "rsm", "rasch", "common-slope"))
  if (length(shared))
    stop_input("method = \"MHRM\" fits items with parameters of their own, but model \"%s\" shares parameters across items; use method = \"QMCEM\" or \"grid\"",
               shared[1])
}
