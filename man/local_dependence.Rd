\name{local_dependence}
\alias{local_dependence}
\alias{print.quenmire_ld}
\alias{plot.quenmire_ld}
\title{Local dependence of item pairs: Q3, adjusted Q3 and the LD chi-square}
\description{
  Item x item matrices of local dependence statistics: Yen's Q3, the
  correlation of two items' residuals at the examinees' EAP traits; the
  adjusted Q3, Q3 less its mean over all pairs (under the model Q3 is about
  \eqn{-1/(I - 1)}, not 0); and the standardised LD chi-square of
  \code{residuals(fit, type = "LD")}. \code{plot} draws the matrix.
}
\usage{
local_dependence(fit, statistic = c("Q3", "aQ3", "LD"))
\method{print}{quenmire_ld}(x, digits = 3, ...)
\method{plot}{quenmire_ld}(x, main = attr(x, "label"), ...)
}
\arguments{
  \item{fit}{a \code{quenmire_fit} of matrix data without groups.}
  \item{statistic}{\code{"Q3"}, \code{"aQ3"} or \code{"LD"}.}
  \item{x}{a matrix from \code{local_dependence}.}
  \item{digits}{digits printed.}
  \item{main}{the plot's title.}
  \item{...}{passed to \code{image} by \code{plot}; for \code{print} an error that names it.}
}
\details{
  The residual of item \eqn{i} for examinee \eqn{j} is its score less its
  expected score at the EAP trait \eqn{\hat\theta_j}; each pair is
  correlated over the examinees who answered both. An adjusted Q3 above
  about 0.2 is the usual flag of a dependent pair (a testlet, a repeated
  stem). The LD statistic is \eqn{(X^2 - df) / \sqrt{2 df}} of the pair's
  table of observed against expected counts, over complete rows.
}
\value{
  A symmetric matrix with \code{NA} on the diagonal, of class
  \code{quenmire_ld}, with attributes \code{statistic} and \code{label}.
}
\examples{
fit <- irt_fit(lsat7, "2PL", se = FALSE)
local_dependence(fit, "aQ3")
plot(local_dependence(fit))
}
