# Quadrature grids over the latent trait space. The core has no quadrature
# rule of its own: every call gets its nodes and weights from here.

# Largest grid that quadrature_grid() builds. The E-step keeps a posterior
# weight per node and response pattern, so memory grows with this number.
max_grid_nodes <- 50000L

# Points per dimension when none are given, for 1 to 5 dimensions.
default_grid_points <- c(61L, 31L, 15L, 9L, 7L)

quadrature_grid <- function(dims = 1, points = NULL, range = c(-6, 6)) {
  dims <- check_count(dims, "dims")
  if (is.null(points)) {
    if (dims > length(default_grid_points))
      stop_input("there are default points only for 1 to %d dimensions; give points for dims = %d",
                 length(default_grid_points), dims)
    points <- default_grid_points[dims]
  }
  if (!is.numeric(points) || !length(points) || anyNA(points) ||
      any(points != round(points)) || any(points < 2))
    stop_input("points must be whole numbers of at least 2 (one per dimension, or one for all)")
  if (length(points) == 1L) points <- rep(points, dims)
  if (length(points) != dims)
    stop_input("points has %d values, but dims = %d: give one value, or one per dimension",
               length(points), dims)
  if (!is.numeric(range) || length(range) != 2L || !all(is.finite(range)) || range[1] >= range[2])
    stop_input("range must be two finite numbers, the lower first")
  size <- prod(points)
  if (size > max_grid_nodes)
    stop_input("a grid of %s = %s nodes exceeds the limit of %s nodes; use fewer points per dimension",
               paste(points, collapse = " x "), format(size, big.mark = ","),
               format(max_grid_nodes, big.mark = ","))
  axes <- lapply(points, function(p) seq(range[1], range[2], length.out = p))
  nodes <- as.matrix(expand.grid(axes, KEEP.OUT.ATTRS = FALSE))
  dimnames(nodes) <- NULL
  # Product of standard normal densities, in log space so that far corners
  # of high-dimensional grids do not underflow before normalising.
  log_density <- rowSums(stats::dnorm(nodes, log = TRUE))
  weights <- exp(log_density - max(log_density))
  list(nodes = nodes, weights = weights / sum(weights))
}

# Refuses dims beyond the default grids (1 to 5 dimensions) with a grid
# that quadrature_grid() builds within its node limit, or, beyond 2^d
# nodes over that limit, with the word that no grid fits.
check_grid_dims <- function(dims) {
  points <- min(5L, floor(max_grid_nodes^(1 / dims) + 1e-9))
  if (points < 2L)
    stop_input("there is no quadrature grid for dims = %s: a grid has at least 2 points per dimension, so 2^%s nodes, beyond the limit of %s nodes (reached beyond %d dimensions); use fewer dimensions",
               format(dims), format(dims), format(max_grid_nodes, big.mark = ","),
               floor(log2(max_grid_nodes)))
  stop_input("there is a default grid for 1 to %d dimensions only; for dims = %d give one, for example grid = quadrature_grid(%d, points = %d)%s",
             length(default_grid_points), dims, dims, points,
             if (points < 5L) sprintf(", the most points per dimension within the limit of %s nodes (fewer than 5 bias the estimates)",
                                      format(max_grid_nodes, big.mark = ",")) else "")
}

