\name{item_information}
\alias{item_information}
\alias{test_information}
\title{Item and test information}
\description{
  The Fisher information of each item, and of a set of items (the test),
  about the latent traits at given points, with the standard error curve
  \eqn{1 / \sqrt{I(\theta)}} of the test.
}
\usage{
item_information(fit, theta, items = NULL, direction = NULL)
test_information(fit, theta, items = NULL, direction = NULL)
}
\arguments{
  \item{fit}{a \code{quenmire_fit} from \code{\link{irt_fit}}.}
  \item{theta}{the points: for one dimension a numeric vector; for
    \eqn{d} dimensions a matrix (or data frame) with one row per point and
    \eqn{d} columns, or a vector of \eqn{d} values for one point. Finite
    values only.}
  \item{items}{the items, by number or name; \code{NULL} for all. For
    \code{test_information}, the items summed.}
  \item{direction}{for several dimensions: \code{NULL} for the information
    matrices, or \eqn{d} numbers (not all 0) giving a direction \eqn{u} in
    the latent space, scaled to length 1, for the information in that
    direction, \eqn{u' I(\theta) u}.}
}
\details{
  The information of item \eqn{i} at \eqn{\theta} is
  \eqn{I_i(\theta) = \sum_k \nabla P_{ik}(\theta) \nabla P_{ik}(\theta)' /
  P_{ik}(\theta)}, over its categories \eqn{k}, with the category
  probabilities of the fitted model (those of the response curves of
  \code{\link{plot.quenmire_fit}}) and their derivatives in \eqn{\theta};
  this is minus the expected second derivative of the item's
  log-likelihood. The test information is the sum over \code{items}.
  In one dimension the information is a number at each point; in several
  it is a \eqn{d \times d} matrix, or with \code{direction} the number
  \eqn{u' I u}. The standard error curve is \eqn{1 / \sqrt{I}} (in several
  dimensions without \code{direction}: the square roots of the diagonal of
  \eqn{I^{-1}}, \code{NA} where \eqn{I} is singular); it is the standard
  error of the ML estimate at \eqn{\theta} for long tests.
}
\value{
  \code{item_information}: in one dimension, or with \code{direction}, a
  matrix with one row per point and one column per item (named after the
  items). In several dimensions without \code{direction}, an array of
  dimensions points \eqn{\times} items \eqn{\times d \times d}: element
  \code{[p, i, , ]} is the information matrix of item \code{i} at point
  \code{p}.

  \code{test_information}: in one dimension, or with \code{direction}, a
  numeric vector with one value per point and the standard errors
  \eqn{1 / \sqrt{I}} as attribute \code{"se"}. In several dimensions
  without \code{direction}, an array points \eqn{\times d \times d} of
  information matrices, with attribute \code{"se"} a matrix points
  \eqn{\times d}.
}
\seealso{\code{\link{plot.quenmire_fit}} draws these curves;
  \code{\link{irt_reliability}}.}
\examples{
fit <- irt_fit(lsat7, "2PL")
theta <- seq(-3, 3, by = 1)
item_information(fit, theta)
info <- test_information(fit, theta)
cbind(theta, information = info, se = attr(info, "se"))
# Two dimensions: matrices, or the information along a direction
fit2 <- irt_fit(lsat7, "2PL", dims = 2, grid = quadrature_grid(2, points = 15))
test_information(fit2, rbind(c(0, 0), c(1, -1)))
test_information(fit2, rbind(c(0, 0), c(1, -1)), direction = c(1, 1))
}
