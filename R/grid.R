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
