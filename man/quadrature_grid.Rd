\name{quadrature_grid}
\alias{quadrature_grid}
\title{Quadrature grid over the latent trait space}
\description{
  Builds the product grid of equally spaced nodes over which the
  calibration and the latent trait estimates integrate, with weights
  proportional to the standard normal density of the latent traits.
}
\usage{
quadrature_grid(dims = 1, points = NULL, range = c(-6, 6))
}
\arguments{
  \item{dims}{number of latent dimensions, a whole number of at least 1.}
  \item{points}{number of nodes per dimension: one value for every
    dimension, or one value per dimension. \code{NULL} takes the usual
    defaults of 61, 31, 15, 9 and 7 points for 1 to 5 dimensions; with
    more than 5 dimensions it must be given.}
  \item{range}{the lowest and the highest node of every dimension.}
}
\details{
  The nodes of each dimension are \code{seq(range[1], range[2], length.out
  = points)}; the grid is their Cartesian product, with the first dimension
  varying fastest. The weight of a node is the product of the standard
  normal densities of its coordinates, scaled so that the weights sum to 1.

  A grid may have at most 50,000 nodes (for example \eqn{21^3 = 9261} or
  \eqn{7^5 = 16807}); a larger one is refused with an error, since the
  estimation keeps a posterior weight for every node and response pattern.
}
\value{
  A list with
  \item{nodes}{a numeric matrix with one row per node and \code{dims}
    columns.}
  \item{weights}{a numeric vector with one weight per node, summing to 1.}
}
\seealso{\code{\link{irt_fit}}, which takes the grid as its \code{grid}
  argument.}
\examples{
g <- quadrature_grid()
dim(g$nodes)       # 61 nodes in one dimension
sum(g$weights)     # 1

g2 <- quadrature_grid(2, points = 21, range = c(-5, 5))
nrow(g2$nodes)     # 441

fit <- irt_fit(lsat7, grid = quadrature_grid(points = 41))
logLik(fit)
}
