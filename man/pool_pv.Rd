\name{pool_pv}
\alias{pool_pv}
\title{Rubin's rules over an analysis of plausible values}
\description{
  Combines the results of one analysis repeated on each of \eqn{M}
  plausible values (\code{irt_scores(fit, method = "PV", draws = M)}):
  the pooled estimate, the within-, between- and total variance and the
  degrees of freedom.
}
\usage{
pool_pv(estimates, variances = NULL, df_complete = Inf)
}
\arguments{
  \item{estimates}{a numeric matrix with one row per plausible value and
    one column per estimate (a vector for one estimate); or a list of
    \eqn{M} fitted analyses with \code{coef()} and \code{vcov()} methods
    (such as \code{lm} fits), whose coefficients and covariance matrices
    are taken.}
  \item{variances}{with \code{estimates} as a matrix: the squared standard
    errors in the same shape, or a list of \eqn{M} covariance matrices.}
  \item{df_complete}{the degrees of freedom of the analysis with complete
    data: \code{Inf} (default) for the classic degrees of freedom of Rubin
    (1987), a finite number for those of Barnard and Rubin (1999).}
}
\details{
  With estimates \eqn{Q_m} and variances \eqn{U_m}: \eqn{\bar Q} their
  mean, \eqn{\bar U} the mean of the variances (within), \eqn{B} the
  variance of the estimates over the draws (between, divisor
  \eqn{M - 1}), \eqn{T = \bar U + (1 + 1/M) B} (total),
  \eqn{\lambda = (1 + 1/M) B / T} and the classic degrees of freedom
  \eqn{\nu = (M - 1) / \lambda^2}. With a finite \code{df_complete}
  \eqn{\nu_c}: \eqn{\nu_{obs} = (\nu_c + 1)/(\nu_c + 3)\, \nu_c (1 - \lambda)}
  and \eqn{\nu = 1 / (1/\nu_{classic} + 1/\nu_{obs})}.
}
\value{
  A data frame with one row per estimate: \code{term}, \code{estimate}
  (\eqn{\bar Q}), \code{within}, \code{between}, \code{total}, \code{se}
  (\eqn{\sqrt T}), \code{df}, \code{riv} (the relative increase in
  variance \eqn{(1 + 1/M) B / \bar U}), \code{lambda}, \code{statistic}
  (\eqn{\bar Q / \sqrt T}) and \code{p} (two-sided, \eqn{t} on
  \code{df}); attribute \code{"draws"} is \eqn{M}.
}
\references{
  Rubin, D. B. (1987). \emph{Multiple Imputation for Nonresponse in
  Surveys}. Wiley.

  Barnard, J. and Rubin, D. B. (1999). Small-sample degrees of freedom
  with multiple imputation. \emph{Biometrika}, 86, 948--955.
}
\seealso{\code{\link{irt_scores}}, \code{\link{latent_regression}}}
\examples{
set.seed(2)
n <- 500
covariates <- data.frame(ses = rnorm(n))
theta <- 0.4 * covariates$ses + rnorm(n)
x <- sapply(seq(-1, 1, length.out = 8), function(d) rbinom(n, 1, plogis(1.2 * theta + d)))
fit <- irt_fit(x, covariates = ~ ses, covariate_data = covariates)
pv <- irt_scores(fit, method = "PV", draws = 5, format = "matrix")
analyses <- lapply(pv, function(m) lm(m[, 1] ~ covariates$ses))
pool_pv(analyses)
}
