\name{irt_dtf}
\alias{irt_dtf}
\alias{print.quenmire_dtf}
\title{Differential test functioning}
\description{
  The differential test function of a multiple-group fit in one
  dimension: how far each focal group's expected summed score lies from the
  reference group's at the same trait, averaged over the focal group's
  estimated trait distribution (or over given trait values), signed and
  unsigned, with standard errors and intervals by the delta method or by
  imputation of the estimates.
}
\usage{
irt_dtf(fit, theta = NULL, se = c("delta", "imputation", "none"),
        draws = 1000, level = 0.95)
\method{print}{quenmire_dtf}(x, digits = 4, ...)
}
\arguments{
  \item{fit}{a fit of \code{\link{irt_fit}} with \code{group}, whose items
    with DIF are free across groups (\code{invariance}).}
  \item{theta}{\code{NULL} (the default) to average over each focal
    group's estimated trait distribution on the fit's grid, or a vector of
    trait values over which the differences are averaged with equal
    weights (\code{seq(-6, 6, length.out = 1000)} gives the area between
    the test curves on that range divided by its length).}
  \item{se}{\code{"delta"} (the default): standard errors by the delta
    method with Wald intervals; \code{"imputation"}: the standard
    deviation and the percentile interval of the DTF over \code{draws}
    draws of the estimates from their estimated normal sampling
    distribution; \code{"none"}: no standard errors.}
  \item{draws}{the number of imputations for \code{se = "imputation"}.}
  \item{level}{the confidence level of the intervals.}
  \item{x}{a \code{quenmire_dtf}.}
  \item{digits}{significant digits printed.}
  \item{...}{not used: an argument given here is an error that names it.}
}
\details{
  With \eqn{T_g(\theta)} group \eqn{g}'s expected summed score (items held
  equal add the same to every group), the signed DTF is \eqn{\sum_q w_q
  (T_F(\theta_q) - T_R(\theta_q))} and the unsigned one the same sum of
  absolute differences, \eqn{w_q} the focal group's latent density on the
  fit's grid (or \eqn{1/Q} at the \eqn{Q} values of \code{theta});
  \code{largest} is the largest absolute difference where the weights are
  not negligible. Signed differences of items that favour different groups
  cancel in the signed DTF and add in the unsigned one.

  Both depend on the item parameters free across groups and, averaged
  over the focal distribution, on the focal group's mean and SD. Their
  sampling variability comes from \code{vcov(fit)} (computed for a fit of
  \code{se = FALSE}). The delta method takes the derivatives of the DTF in
  those estimates by central differences: \eqn{SE^2 = g' V g}. Imputation
  draws the estimates from \eqn{N(\hat\psi, V)}{N(psi, V)} and recomputes
  the DTF for each draw; it uses the random number generator (set a seed
  for reproducible figures), and its percentile interval keeps the
  unsigned DTF's bound at 0, where the delta method's symmetric interval
  does not: when the groups barely differ, prefer the imputation interval
  for the unsigned DTF. \code{signed_p} is the two-sided p-value of
  \code{signed / signed_se} against the standard normal, for the
  hypothesis of no signed DTF.
}
\value{
  A data frame with one row per focal group: \code{focal}, \code{signed},
  \code{signed_se}, \code{signed_lower}, \code{signed_upper},
  \code{signed_p}, \code{unsigned}, \code{unsigned_se},
  \code{unsigned_lower}, \code{unsigned_upper} and \code{largest} (the
  standard errors, intervals and p-value \code{NA} for \code{se = "none"}).
}
\seealso{\code{\link{irt_dif}}}
\examples{
set.seed(2)
x <- as.matrix(lsat7)
group <- factor(sample(c("a", "b"), nrow(x), replace = TRUE))
fit <- irt_fit(x, group = group, invariance = 2:5)
irt_dtf(fit)
irt_dtf(fit, theta = seq(-6, 6, length.out = 1000))
irt_dtf(fit, se = "imputation", draws = 200)
}
