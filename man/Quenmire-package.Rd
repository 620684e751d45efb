\name{Quenmire-package}
\alias{Quenmire-package}
\alias{Quenmire}
\docType{package}
\title{Fast item response theory estimation}
\description{
  Marginal maximum likelihood calibration of dichotomous (1PL, 2PL, 3PL)
  and graded (1PL, 2PL) items in one or more latent dimensions, Bayesian
  calibration of dichotomous items under normal priors, and EAP or MAP
  latent trait estimates, computed by a C++ core.
}
\details{
  \code{\link{irt_fit}} calibrates a model, \code{\link{irt_scores}}
  estimates latent traits, \code{\link{quadrature_grid}} builds the grid
  both integrate over, and the methods in
  \code{\link{quenmire_fit-methods}} and \code{\link{plot.quenmire_fit}}
  show the results, and \code{\link{simulate_responses}} and
  \code{simulate()} draw data from given or fitted parameters.
  \code{vignette("getting-started", package = "Quenmire")} walks through
  a first analysis. The core's three native routines,
  \code{Quenmire_itemfitcpp}, \code{Quenmire_itemfitcpp_bayesian} and
  \code{Quenmire_personfitcpp}, can also be called directly with
  \code{.Call}; \code{fit$core} is exactly what the first two return.
}
\examples{
fit <- irt_fit(lsat7)
summary(fit)
head(irt_scores(fit))
}
\keyword{package}
