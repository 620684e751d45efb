\name{irt_rotate}
\alias{irt_rotate}
\alias{print.quenmire_rotation}
\title{Rotate the loadings of an exploratory fit}
\description{
  Rotates the standardised loadings of an exploratory multidimensional fit
  (orthogonal varimax or oblique promax with the stats package; oblique
  oblimin, quartimin or geomin with the GPArotation package) and reports the
  rotated loadings with the factor correlations; the unrotated loadings stay
  in the result.
}
\usage{
irt_rotate(fit, method = c("oblimin", "varimax", "quartimin", "geomin", "promax"))
\method{print}{quenmire_rotation}(x, digits = 3, ...)
}
\arguments{
  \item{fit}{a fit of \code{\link{irt_fit}} with \code{dims} of 2 or more and no
    loading pattern (a confirmatory pattern fixes the orientation).}
  \item{method}{the rotation criterion, matched in any case.}
  \item{x}{a \code{quenmire_rotation}.}
  \item{digits}{digits printed.}
  \item{...}{not used: an argument given here is an error that names it.}
}
\details{
  The unrotated loadings are those of \code{summary()}: with \eqn{a^* =
  a / 1.702}, \eqn{\lambda_k = a^*_k / \sqrt{1 + \sum a^{*2}}} (the
  normal-ogive metric). The rotation changes neither the fit nor its
  log-likelihood, only the reported loadings: for an oblique rotation the
  communalities \eqn{\mathrm{diag}(\Lambda \Phi \Lambda')} are the unrotated
  ones.

  Varimax is \code{stats::varimax(normalize = FALSE)} (the raw varimax
  criterion, without Kaiser's row normalisation) and promax
  \code{stats::promax()}, so these two need no other package and give the
  same result whether GPArotation is installed or not. GPArotation is
  suggested, not required: without it, oblimin, quartimin and geomin stop
  with a message.

  A rotation leaves the sign of each factor free. Each rotated factor is
  reflected so that its loadings sum to a positive number (with its row and
  column of the factor correlations and its column of the rotation matrix),
  so that the factors point the way most of the items do and the sign of a
  factor correlation is that of the factors so oriented.
}
\value{
  An object of class \code{quenmire_rotation}: a list with \code{method},
  \code{loadings} (items x factors), \code{correlations} (the factor
  correlation matrix \eqn{\Phi}; the identity for varimax),
  \code{unrotated} and \code{rotation} (the rotation matrix \eqn{T}, after the
  reflection: the loadings are \code{unrotated \%*\% T} for varimax and promax,
  and \code{unrotated \%*\% solve(t(T))} for oblimin, quartimin and geomin).
}
\seealso{\code{\link{irt_fit}}}
\examples{
\donttest{
if (requireNamespace("GPArotation", quietly = TRUE)) {
  set.seed(1)
  theta <- matrix(rnorm(1000 * 2), 1000)
  A <- cbind(c(2, 2, 2, 0, 0, 0), c(0, 0, 0, 2, 2, 2))
  x <- (matrix(runif(6000), 1000) < plogis(theta \%*\% t(A))) * 1L
  fit <- irt_fit(x, dims = 2, grid = quadrature_grid(2, points = 15))
  irt_rotate(fit, "oblimin")
}
}
}
