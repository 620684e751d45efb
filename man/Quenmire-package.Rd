\name{Quenmire-package}
\alias{Quenmire-package}
\alias{Quenmire}
\docType{package}
\title{Fast item response theory estimation}
\description{
  Item response models calibrated by marginal maximum likelihood (EM over
  a quadrature grid, computed by a C++ core): dichotomous 1PL to 4PL items
  and the graded, sequential, generalized partial credit, partial credit,
  rating scale and nominal models, mixed in one test, in one or more
  latent dimensions, with loading patterns, multiple groups, the Rasch
  model, normal priors and the classic Bayesian mode; latent trait
  estimates with standard errors; fit statistics, differential item
  functioning, linking and equating.
}
\details{
  \code{\link{irt_fit}} calibrates a model (from a response matrix or
  long-format data), \code{\link{irt_scores}} estimates latent traits,
  \code{\link{quadrature_grid}} builds the grid both integrate over, and
  the methods in \code{\link{quenmire_fit-methods}},
  \code{\link{predict.quenmire_fit}}, \code{\link{tidy.quenmire_fit}} and
  \code{\link{plot.quenmire_fit}} show the results.
  \code{\link{item_fit}}, \code{\link{item_fit_groups}},
  \code{\link{person_fit}}, \code{\link{model_fit}},
  \code{\link{local_dependence}} and \code{\link{summed_scores}} check a
  model, \code{\link{anova.quenmire_fit}} compares models,
  \code{\link{irt_dif}} and \code{\link{irt_dtf}} test groups for
  differential functioning, \code{\link{irt_rotate}} rotates exploratory
  solutions, \code{\link{irt_link}} and \code{irt_equate} put two
  calibrations on one scale, and \code{\link{simulate_responses}} and
  \code{simulate()} draw data from given or fitted parameters.
  \code{vignette("getting-started", package = "Quenmire")} walks through
  an analysis. The core's three classic native routines,
  \code{Quenmire_itemfitcpp}, \code{Quenmire_itemfitcpp_bayesian} and
  \code{Quenmire_personfitcpp}, can also be called directly with
  \code{.Call}; \code{fit$core} of a fit with \code{identification =
  "anchors"} or \code{prior = TRUE} is exactly what the first two return.
}
\examples{
fit <- irt_fit(lsat7)
summary(fit)
head(irt_scores(fit))
}
\keyword{package}
