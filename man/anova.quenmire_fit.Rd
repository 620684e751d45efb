\name{anova.quenmire_fit}
\alias{anova.quenmire_fit}
\title{Compare fitted item response models}
\description{
  Log-likelihood, number of parameters, AIC, BIC and sample-size adjusted
  BIC of one or more fits, with likelihood-ratio tests between adjacent
  models.
}
\usage{
\method{anova}{quenmire_fit}(object, ...)
}
\arguments{
  \item{object}{a \code{quenmire_fit} from \code{\link{irt_fit}}.}
  \item{\dots}{further fits, compared in the order given (a named
    argument that is not a fit, such as \code{test = "Chisq"}, is an
    error that names it).}
}
\details{
  With log-likelihood \eqn{\ell}, \eqn{q} estimated parameters (the
  \code{df} of \code{logLik()}) and \eqn{N} rows calibrated: AIC \eqn{=
  -2\ell + 2q}, BIC \eqn{= -2\ell + q \log N}, SABIC \eqn{= -2\ell + q
  \log((N + 2)/24)}. Each row after the first tests it against the row
  before: \eqn{\chi^2 = 2(\ell_{big} - \ell_{small})} on \eqn{q_{big} -
  q_{small}} degrees of freedom, the larger model being the one with more
  parameters, whatever the order.

  The test is left out, with a warning, when the two models are not nested
  in an obvious way: different item sets, different data or weights, a
  Bayesian calibration, dichotomous against graded items, the same number
  of parameters, or a model with more parameters that is not an extension
  of the other (a simpler model type or fewer dimensions). When the model
  with more parameters has the lower log-likelihood, the statistic is shown
  without a p-value, with a warning. Note that with several dimensions the
  anchor items are held at their starting values, so a multidimensional fit
  need not contain the one-dimensional one exactly.
}
\value{
  An object of class \code{c("anova", "data.frame")} with one row per fit
  (named by the arguments) and columns \code{logLik}, \code{npar},
  \code{AIC}, \code{BIC}, \code{SABIC}, \code{Chisq}, \code{Df} and
  \code{Pr(>Chisq)}; its heading describes each model.
}
\seealso{\code{\link{model_fit}}, \code{\link{logLik.quenmire_fit}}.}
\examples{
fit1 <- irt_fit(lsat7, "1PL")
fit2 <- irt_fit(lsat7, "2PL")
fit3 <- irt_fit(lsat7, "3PL", se = FALSE)  # guessing estimates at 0: no SEs needed here
anova(fit1, fit2, fit3)
}
