\name{latent_regression}
\alias{latent_regression}
\alias{print.quenmire_regression}
\title{The latent regression of a fit}
\description{
  The coefficients of a latent regression (\code{irt_fit(covariates = ,
  covariate_data = )}) with their standard errors, the residual covariance
  of each group and each trait's \eqn{R^2}.
}
\usage{
latent_regression(fit)
\method{print}{quenmire_regression}(x, digits = 4, ...)
}
\arguments{
  \item{fit}{a \code{quenmire_fit} from \code{\link{irt_fit}} with
    \code{covariates}.}
  \item{x}{the result of \code{latent_regression()}.}
  \item{digits}{decimals shown.}
  \item{...}{not used; anything given is refused.}
}
\details{
  The standard errors are those of \code{vcov(fit)}: from the information
  of the item parameters, the free entries of the residual covariances and
  the free coefficients together (observed information by Louis' identity
  unless the fit was made with another \code{se_method}), so that they
  allow for the estimation of the items. They are computed when
  \code{latent_regression()} is called if the fit did not keep them
  (\code{se = FALSE}). Under Louis' identity examinee \eqn{i}, whose
  prior on the grid is the normal density around \eqn{\mu_i = B'x_i},
  contributes to the block of the coefficients
  \eqn{(x_i x_i') \otimes \Sigma^{-1}(V_i - Q_i)\Sigma^{-1}} to the
  Hessian, where \eqn{V_i} is the posterior covariance of the trait on
  the grid and \eqn{Q_i} the covariance of the examinee's prior on it,
  and to the cross block of an item parameter and a coefficient the
  posterior covariance of the item's complete-data score with
  \eqn{x_i \otimes \Sigma^{-1}(\theta - \mu_i)}.

  \eqn{R^2} is the (weighted) variance of the fitted means \eqn{x_i'B}
  over that plus the residual variance (averaged over the groups by their
  weights), per trait.
}
\value{
  A list of class \code{quenmire_regression}: \code{coefficients}, a data
  frame with columns \code{term}, \code{trait}, \code{estimate},
  \code{se}, \code{z}, \code{p} and \code{fixed} (the intercept of the
  reference group is fixed at 0); \code{residual}, the residual covariance
  matrix of every group; \code{r2}, per trait; \code{formula}; and
  \code{vcov}, the covariance matrix of the free coefficients (named
  \code{term:trait}, as in \code{vcov(fit)}); \code{se_method}, the
  method of the standard errors.
}
\seealso{\code{\link{irt_fit}}, \code{\link{irt_scores}},
  \code{\link{pool_pv}}}
\examples{
set.seed(1)
n <- 1000
covariates <- data.frame(age = rnorm(n), sex = factor(sample(c("f", "m"), n, TRUE)))
theta <- 0.5 * covariates$age - 0.3 * (covariates$sex == "m") + rnorm(n)
x <- sapply(seq(-1, 1, length.out = 10), function(d) rbinom(n, 1, plogis(1.3 * theta + d)))
fit <- irt_fit(x, covariates = ~ age + sex, covariate_data = covariates)
latent_regression(fit)
}
