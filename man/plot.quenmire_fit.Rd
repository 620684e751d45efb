\name{plot.quenmire_fit}
\alias{plot.quenmire_fit}
\title{Item and test information curves of a fitted model}
\description{
  Draws, with base graphics, the item characteristic curves of dichotomous
  items (one panel) or the category response curves of graded items (one
  panel per item), and the test information curve.
}
\usage{
\method{plot}{quenmire_fit}(x, which = c("curves", "information"), items = NULL,
     dim = 1, theta = seq(-4, 4, length.out = 201), ...)
}
\arguments{
  \item{x}{a \code{quenmire_fit} from \code{\link{irt_fit}}.}
  \item{which}{the plots to draw: \code{"curves"}, \code{"information"} or
    both; several panels share one page.}
  \item{items}{the items to draw and to sum into the test information, by
    number or name; \code{NULL} for all.}
  \item{dim}{the dimension along which the curves are drawn; the other
    latent traits are held at 0.}
  \item{theta}{the latent trait values at which the curves are computed.}
  \item{\dots}{further graphical parameters for the plotting functions.}
}
\details{
  The information of an item at \eqn{\theta} is \eqn{\sum_c P_c'(\theta)^2
  / P_c(\theta)} over its categories \eqn{c} (for a dichotomous item
  \eqn{P'^2 / (P (1 - P))}), the derivative taken along dimension
  \code{dim}; the test information is the sum over \code{items}.
}
\value{
  Invisibly, a list with \code{theta}, \code{probabilities} (per item, a
  matrix with one row per \code{theta} value and one column per category;
  for dichotomous items the columns are wrong and correct) and
  \code{information} (one column of item information per item).
}
\seealso{\code{\link{irt_fit}}.}
\examples{
fit <- irt_fit(lsat7, "2PL")
plot(fit)
curves <- plot(fit, which = "information", items = c("item1", "item3"))
max(rowSums(curves$information[, c("item1", "item3")]))
}
