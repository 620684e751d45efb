\name{tidy.quenmire_fit}
\alias{tidy.quenmire_fit}
\alias{glance.quenmire_fit}
\alias{augment.quenmire_fit}
\title{Fits in tidy pipelines}
\description{
  Methods for the \pkg{generics} package's \code{tidy}, \code{glance} and
  \code{augment} (also those of \pkg{broom}): the parameters of a fit one
  row each, the fit in one row, and the data with the latent trait
  estimates.
}
\usage{
\method{tidy}{quenmire_fit}(x, parameterisation = c("slope-intercept", "irt"),
     conf.int = FALSE, conf.level = 0.95, ...)
\method{glance}{quenmire_fit}(x, ...)
\method{augment}{quenmire_fit}(x, data = NULL, ...)
}
\arguments{
  \item{x}{a \code{quenmire_fit} from \code{\link{irt_fit}}.}
  \item{parameterisation}{the form of the item parameters, as in
    \code{\link{coef.quenmire_fit}}: as estimated, or the IRT form.}
  \item{conf.int}{\code{TRUE} to add the columns \code{conf.low} and
    \code{conf.high}.}
  \item{conf.level}{the confidence level of the intervals.}
  \item{data}{\code{NULL} for the fit's responses (in the codes of the
    data, rows left out by \code{na_action = "omit"} included as
    \code{NA}), or a data frame or matrix with one row per row of the
    fit's data, to which the estimates are added.}
  \item{\dots}{not used: an argument given here is an error that names it.}
}
\details{
  \code{tidy} gives the item parameters of the model (the guessing column
  of the 1PL and 2PL, all zeros, left out) and the estimated latent
  parameters. Standard errors are those of \code{\link{vcov.quenmire_fit}}
  (computed now when the fit has not kept them; \code{NA} for fixed
  parameters and for a fit over a cluster made with \code{se = FALSE}), those of the IRT form by
  the delta method. The intervals are Wald intervals, estimate
  \eqn{\pm z} SE; those of parameters as estimated are
  \code{\link{confint.quenmire_fit}}'s (on the logit scale for
  probabilities, the log scale for standard deviations and slopes, the
  atanh scale for correlations).

  \code{augment} adds the EAP estimates of \code{\link{irt_scores}}.
}
\value{
  \code{tidy}: a data frame with one row per parameter and columns
  \code{term} (\code{"item:parameter"}, as in the names of \code{vcov}
  for the slope-intercept form; the name of a latent parameter),
  \code{item} (\code{NA} for latent parameters), \code{parameter},
  \code{estimate}, \code{std.error} and, with \code{conf.int = TRUE},
  \code{conf.low} and \code{conf.high}.

  \code{glance}: a data frame of one row with \code{model} (the item
  models), \code{items}, \code{dims}, \code{groups}, \code{logLik},
  \code{AIC} and \code{BIC} (\code{NA} in the Bayesian mode), \code{nobs},
  \code{df} (the number of parameters), \code{iterations} and
  \code{converged}.

  \code{augment}: \code{data} as a data frame with the columns
  \code{.theta} (one dimension) or \code{.theta1}, \code{.theta2}, \dots,
  and the standard errors \code{.se_theta} \dots when \code{irt_scores}
  gives them.
}
\seealso{\code{\link{coef.quenmire_fit}}, \code{\link{irt_scores}},
  \code{\link{predict.quenmire_fit}}.}
\examples{
fit <- irt_fit(lsat7, "2PL")
head(tidy(fit, conf.int = TRUE))
tidy(fit, parameterisation = "irt")
glance(fit)
head(augment(fit))
}
