\name{irt_dtf}
\alias{irt_dtf}
\alias{print.quenmire_dtf}
\title{Differential test functioning}
\description{
  The differential test function of a multiple-group fit in one
  dimension: how far each focal group's expected summed score lies from the
  reference group's at the same trait, averaged over the focal group's
  estimated trait distribution, signed and unsigned.
}
\usage{
irt_dtf(fit)
\method{print}{quenmire_dtf}(x, digits = 4, ...)
}
\arguments{
  \item{fit}{a fit of \code{\link{irt_fit}} with \code{group}, whose items
    with DIF are free across groups (\code{invariance}).}
  \item{x}{a \code{quenmire_dtf}.}
  \item{digits}{significant digits printed.}
  \item{...}{not used: an argument given here is an error that names it.}
}
\details{
  With \eqn{T_g(\theta)} group \eqn{g}'s expected summed score (items held
  equal add the same to every group), the signed DTF is \eqn{\sum_q w_q
  (T_F(\theta_q) - T_R(\theta_q))} and the unsigned one the same sum of
  absolute differences, \eqn{w_q} the focal group's latent density on the
  fit's grid; \code{largest} is the largest absolute difference where that
  density is not negligible. Signed differences of items that favour
  different groups cancel in the signed DTF and add in the unsigned one.
}
\value{
  A data frame with one row per focal group: \code{focal}, \code{signed},
  \code{unsigned} and \code{largest}.
}
\seealso{\code{\link{irt_dif}}}
\examples{
set.seed(2)
x <- as.matrix(lsat7)
group <- factor(sample(c("a", "b"), nrow(x), replace = TRUE))
irt_dtf(irt_fit(x, group = group, invariance = 2:5, se = FALSE))
}
