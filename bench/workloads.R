# The benchmark workloads: models, sizes, grids and the simulated data.
# Sourced by the other bench scripts; run from the repository root.

workloads <- list(
  W1  = list(model = "2PL", dims = 1, n = 10000, items = 40, points = 61, seed = 101),
  W1r = list(model = "1PL", dims = 1, data = "W1", points = 61),
  W2  = list(model = "3PL", dims = 1, n = 20000, items = 40, points = 61, seed = 102),
  W3  = list(model = "graded", dims = 1, n = 10000, items = 20, points = 61, seed = 103,
             categories = 5),
  W4  = list(model = "2PL", dims = 2, n = 5000, items = 30, points = 31, seed = 104),
  W5  = list(model = "2PL", dims = 3, n = 3000, items = 30, points = 15, seed = 105),
  W6  = list(model = "2PL", dims = 1, n = 1000000, items = 30, points = 61, seed = 106),
  W7  = list(model = "scoring", dims = 1, data = "W6", points = 61, map_rows = 10000),
  W4s = list(model = "2PL", dims = 2, n = 3000, items = 30, points = 31, seed = 107),
  W8  = list(model = "gpcm", dims = 1, n = 10000, items = 20, points = 61, seed = 108,
             categories = 5)
)

tolerance <- 1e-4
guessing <- 0.15

# Equally spaced nodes on [-6, 6] in every dimension (full grid) with standard
# normal weights summing to 1.
bench_grid <- function(points, dims) {
  axis <- seq(-6, 6, length.out = points)
  nodes <- as.matrix(expand.grid(rep(list(axis), dims)))
  dimnames(nodes) <- NULL
  w <- apply(stats::dnorm(nodes), 1, prod)
  list(nodes = nodes, weights = w / sum(w))
}

data_file <- function(id) file.path("bench", "data", paste0(id, ".rds"))

# Simulates one workload's responses with its fixed seed: slopes uniform on
# [0.7, 2] (on every dimension), intercepts N(0, 1), guessing 0.15 for the
# 3PL, latent traits independent standard normal. Graded items get K - 1
# decreasing intercepts (sorted N(0, 1) draws) and categories coded 1..K.
simulate_workload <- function(w) {
  set.seed(w$seed)
  n <- w$n
  i <- w$items
  d <- w$dims
  a <- matrix(stats::runif(i * d, 0.7, 2), i, d)
  theta <- matrix(stats::rnorm(n * d), n, d)
  eta0 <- theta %*% t(a)
  if (w$model == "graded") {
    k <- w$categories
    b <- t(apply(matrix(stats::rnorm(i * (k - 1)), i), 1, sort, decreasing = TRUE))
    x <- matrix(1L, n, i)
    u <- matrix(stats::runif(n * i), n, i)
    for (c in seq_len(k - 1)) {
      p <- stats::plogis(eta0 + matrix(b[, c], n, i, byrow = TRUE))
      x <- x + (u < p)
    }
    storage.mode(x) <- "integer"
    return(list(x = x, a = a, b = b))
  }
  if (w$model == "gpcm") {
    # P_k proportional to exp(sum_{j <= k} (a theta + d_j)), k = 0 ... K - 1,
    # step intercepts d_j ~ N(0, 1); categories coded 1..K.
    k <- w$categories
    b <- matrix(stats::rnorm(i * (k - 1)), i)
    x <- matrix(1L, n, i)
    u <- matrix(stats::runif(n * i), n, i)
    for (j in seq_len(i)) {
      z <- cbind(0, eta0[, j] %o% seq_len(k - 1) + matrix(cumsum(b[j, ]), n, k - 1, byrow = TRUE))
      p <- exp(z - apply(z, 1, max))
      cp <- t(apply(p / rowSums(p), 1, cumsum))
      x[, j] <- 1L + rowSums(u[, j] > cp[, -k, drop = FALSE])
    }
    storage.mode(x) <- "integer"
    return(list(x = x, a = a, b = b))
  }
  b <- stats::rnorm(i)
  c <- if (w$model == "3PL") guessing else 0
  p <- c + (1 - c) * stats::plogis(eta0 + matrix(b, n, i, byrow = TRUE))
  x <- (matrix(stats::runif(n * i), n, i) < p) * 1L
  storage.mode(x) <- "integer"
  list(x = x, a = a, b = b, c = rep(c, i))
}

# Writes the data file of every workload that simulates its own data.
write_workload_data <- function(ids = names(workloads)) {
  dir.create(file.path("bench", "data"), recursive = TRUE, showWarnings = FALSE)
  for (id in ids) {
    w <- workloads[[id]]
    if (!is.null(w$data) || file.exists(data_file(id))) next
    cat("Simulating", id, "\n")
    saveRDS(simulate_workload(w), data_file(id))
  }
}

read_workload_data <- function(id) {
  w <- workloads[[id]]
  readRDS(data_file(if (is.null(w$data)) id else w$data))
}
