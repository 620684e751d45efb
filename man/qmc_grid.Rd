\name{qmc_grid}
\alias{qmc_grid}
\title{Quasi-Monte Carlo point set over the latent trait space}
\description{
  Builds the fixed low-discrepancy point set on which
  \code{irt_fit(method = "QMCEM")} integrates over the latent traits of a
  model with many dimensions: the first points of the Halton sequence,
  mapped to the normal distribution.
}
\usage{
qmc_grid(dims, points = 5000, mean = NULL, covariance = NULL)
}
\arguments{
  \item{dims}{number of latent dimensions, 1 to 20.}
  \item{points}{number of points, at least \code{2 * dims + 1}.}
  \item{mean}{the mean of the normal distribution the points sample
    (\code{NULL}: 0 in every dimension).}
  \item{covariance}{its covariance matrix, symmetric and positive
    definite (\code{NULL}: the identity).}
}
\details{
  Point \eqn{j = 1, \dots, M} has coordinates \eqn{z_{jk} =
  \Phi^{-1}(h_b(j))}, where \eqn{h_b} is the radical inverse in base
  \eqn{b}, the \eqn{k}-th prime (2, 3, 5, \dots, 71); the origin
  (\eqn{j = 0}) is left out. With \code{mean} and \code{covariance} the
  points are \eqn{\mu + R^\top z_j}, \eqn{R} the Cholesky factor
  (\code{chol(covariance)}). Every point has weight \eqn{1/M}. The set is
  the same at every call: it uses no random numbers.

  The nodes carry the points' log density (attribute
  \code{"point_density"}, that of \eqn{z_j} under the standard normal, up
  to a constant) and the distribution they sample (attribute
  \code{"placed"}), from which the estimation weights them under an
  estimated latent distribution.
}
\value{
  A list with
  \item{nodes}{a numeric matrix with one row per point and \code{dims}
    columns.}
  \item{weights}{\code{rep(1 / points, points)}.}
}
\seealso{\code{\link{irt_fit}}, section \sQuote{Many dimensions};
  \code{\link{quadrature_grid}} for product grids.}
\examples{
g <- qmc_grid(6, points = 2000)
dim(g$nodes)                # 2000 x 6
round(colMeans(g$nodes), 3) # near 0
round(cov(g$nodes)[1:3, 1:3], 2)
}
