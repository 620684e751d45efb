\name{residuals.quenmire_fit}
\alias{residuals.quenmire_fit}
\alias{fitted.quenmire_fit}
\title{Expected item scores, residuals and local dependence}
\description{
  \code{fitted} gives the expected item scores of every examinee (or
  response pattern) at the EAP score; \code{residuals} the raw residuals,
  observed minus expected, or with \code{type = "LD"} the local dependence
  chi-square of Chen and Thissen for every pair of items.
}
\usage{
\method{fitted}{quenmire_fit}(object, per = c("examinee", "pattern"), ...)
\method{residuals}{quenmire_fit}(object, type = c("raw", "LD"),
          per = c("examinee", "pattern"), ...)
}
\arguments{
  \item{object}{a \code{quenmire_fit} from \code{\link{irt_fit}}.}
  \item{type}{\code{"raw"} for observed minus expected item scores,
    \code{"LD"} for the local dependence statistics of the item pairs.}
  \item{per}{\code{"examinee"} for one row per row of the original data,
    \code{"pattern"} for one row per distinct response pattern (ignored
    for \code{type = "LD"}).}
  \item{\dots}{not used: an argument given here is an error that names it.}
}
\details{
  The expected score of an item is \eqn{\sum_k c_k P_{k}(\hat\theta)}{sum_k
  c_k P_k(theta)} at the EAP score \eqn{\hat\theta}{theta}
  (\code{\link{irt_scores}}), with \eqn{c_k} the item's codes as in the
  data (0 and 1 for dichotomous items; for graded items the category codes,
  from 0 or from 1 like the data).

  \strong{LD chi-square.} For items \eqn{i} and \eqn{j} the observed table
  of their responses is compared with the expected counts \eqn{N \sum_g w_g
  P_{ik}(\theta_g) P_{jl}(\theta_g)} over the fit's grid: \eqn{X^2 = \sum
  (O - E)^2 / E} with \eqn{df = (K_i - 1)(K_j - 1)}, and the standardised
  value \eqn{z = (X^2 - df) / \sqrt{2\,df}}{z = (X2 - df) / sqrt(2 df)}.
  The chi-square has no sign; \code{cor_residual}, the observed minus the
  model-implied correlation of the two item scores, tells the direction
  (positive: the pair agrees more than the model says). No cells are
  merged.
}
\section{Missing responses}{
  Rows of the fit's data with a missing response get \code{NA} expected
  scores and residuals; the LD statistics use the rows without missing
  responses. A message says how many rows were left out.
}
\value{
  For \code{type = "raw"} and \code{fitted}: with \code{per = "examinee"} a
  matrix with one row per row of the original data (\code{NA} for rows
  left out of the calibration) and one column per item; with \code{per =
  "pattern"} one row per distinct pattern, in the order of
  \code{irt_scores(object, per = "pattern")}, whose table (in its matrix
  form, \code{format = "matrix"}) is attached as attribute
  \code{"patterns"}.

  For \code{type = "LD"}: a data frame with one row per item pair,
  \code{item1}, \code{item2}, \code{X2}, \code{df}, \code{p}, \code{z} and
  \code{cor_residual}.
}
\references{
  Chen, W.-H. and Thissen, D. (1997). Local dependence indexes for item
  pairs using item response theory. \emph{Journal of Educational and
  Behavioral Statistics}, 22, 265--289.
}
\seealso{\code{\link{item_fit}}, \code{\link{model_fit}}.}
\examples{
fit <- irt_fit(lsat7, "2PL")
head(fitted(fit))
head(residuals(fit))
residuals(fit, per = "pattern")[1:3, ]
residuals(fit, type = "LD")
}
