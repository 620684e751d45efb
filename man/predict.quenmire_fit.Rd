\name{predict.quenmire_fit}
\alias{predict.quenmire_fit}
\title{Category probabilities and expected scores at given traits}
\description{
  The model's category probabilities, or the expected item scores, of
  every item at latent trait values.
}
\usage{
\method{predict}{quenmire_fit}(object, newdata, type = c("probabilities", "expected"), ...)
}
\arguments{
  \item{object}{a \code{quenmire_fit} from \code{\link{irt_fit}}.}
  \item{newdata}{the latent traits: a numeric vector for one dimension, or
    a matrix or data frame with one column per dimension (taken by name
    when it has columns \code{theta} or \code{theta1}, \code{theta2},
    \dots, as \code{\link{irt_scores}} names them, else by position).}
  \item{type}{\code{"probabilities"} or \code{"expected"}.}
  \item{\dots}{not used: an argument given here is an error that names it.}
}
\details{
  The probabilities are the estimation core's (with its clamp away from
  0 and 1). The expected score of an item is \eqn{\sum_k c_k P_k(\theta)}
  over its response codes \eqn{c_k} as the data have them (0 and 1 for
  dichotomous items, or 1 and 2 when the data were so coded; polytomous
  items from their lowest code). \code{\link{fitted.quenmire_fit}} gives
  the expected scores at the EAP estimates of the data.
}
\value{
  For \code{type = "probabilities"}, a list with one matrix per item
  (named by item), one row per trait point and one column per response
  code (named by the code); for \code{"expected"}, a matrix with one row
  per trait point and one column per item.
}
\seealso{\code{\link{plot.quenmire_fit}}, \code{\link{item_information}}.}
\examples{
fit <- irt_fit(lsat7, "2PL")
predict(fit, newdata = c(-1, 0, 1))$item1
predict(fit, newdata = c(-1, 0, 1), type = "expected")
}
