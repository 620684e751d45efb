\name{irt_reliability}
\alias{irt_reliability}
\title{Marginal and empirical reliability}
\description{
  The marginal reliability of a fitted test, from its test information over
  the latent distribution, and the empirical reliability of the EAP scores
  of the fit's data. \code{summary()} of a fit shows both.
}
\usage{
irt_reliability(fit)
}
\arguments{
  \item{fit}{a \code{quenmire_fit} from \code{\link{irt_fit}}.}
}
\details{
  Marginal reliability: the reliability at \eqn{\theta},
  \eqn{\sigma^2 / (\sigma^2 + SE(\theta)^2)} with \eqn{SE(\theta)^2 =
  1 / I(\theta)} (see \code{\link{test_information}}) and \eqn{\sigma^2} the
  variance of the latent distribution (1), averaged over the latent
  distribution (the fit's quadrature grid and weights). In several
  dimensions, per dimension, with \eqn{SE_k^2} the \eqn{k}-th diagonal
  element of \eqn{I(\theta)^{-1}}.

  Empirical reliability: \eqn{v / (v + m)}, with \eqn{v} the variance of
  the EAP scores of the fit's data and \eqn{m} the mean of their posterior
  variances (case weights, if the fit has them, weight both). For a fit of
  long-format data made over a cluster, whose responses stay on its
  workers, the empirical reliability is \code{NA}.
}
\value{
  A matrix with rows \code{marginal} and \code{empirical} and one column
  per dimension.
}
\seealso{\code{\link{test_information}}, \code{\link{irt_scores}}.}
\examples{
fit <- irt_fit(lsat7, "2PL")
irt_reliability(fit)
}
