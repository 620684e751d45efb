\name{quenmire_fit-methods}
\alias{quenmire_fit-methods}
\alias{print.quenmire_fit}
\alias{summary.quenmire_fit}
\alias{print.summary.quenmire_fit}
\alias{coef.quenmire_fit}
\alias{vcov.quenmire_fit}
\alias{confint.quenmire_fit}
\alias{as.data.frame.quenmire_fit}
\alias{logLik.quenmire_fit}
\alias{nobs.quenmire_fit}
\title{Methods for fitted item response models}
\description{
  Printing, the table of item parameters, coefficients (also as a data
  frame) with their standard errors, covariance matrix and confidence
  intervals, log-likelihood and number of observations of a \code{quenmire_fit} from \code{\link{irt_fit}}.
}
\usage{
\method{print}{quenmire_fit}(x, digits = 4, items = 10, ...)
\method{summary}{quenmire_fit}(object, parameterisation = c("both", "slope-intercept", "irt"),
        IRTpars = NULL, ...)
\method{print}{summary.quenmire_fit}(x, digits = 4, ...)
\method{coef}{quenmire_fit}(object, se = FALSE, parameterisation = c("slope-intercept", "irt"),
     IRTpars = NULL, ...)
\method{vcov}{quenmire_fit}(object, method = NULL, ...)
\method{confint}{quenmire_fit}(object, parm, level = 0.95, method = NULL, ...)
\method{as.data.frame}{quenmire_fit}(x, row.names = NULL, optional = FALSE,
              stringsAsFactors = FALSE, ...)
\method{logLik}{quenmire_fit}(object, ...)
\method{nobs}{quenmire_fit}(object, use.fallback = FALSE, ...)
}
\arguments{
  \item{x, object}{a \code{quenmire_fit}, or for the second \code{print}
    method its summary.}
  \item{row.names}{\code{NULL} or row names for the data frame.}
  \item{optional, stringsAsFactors, use.fallback}{not used; there for the
    generics and for \code{data.frame()}, which passes them on.}
  \item{digits}{number of decimal places shown.}
  \item{items}{the number of items whose coefficients \code{print} shows
    (the first ones; 0 for none).}
  \item{parameterisation}{\code{"slope-intercept"}: the parameters as the
    model is estimated (slopes \code{a}, intercepts \code{d}, thresholds
    \code{t}, guessing \code{g}, upper asymptote \code{u});
    \code{"irt"}: the IRT (difficulty) form, see \sQuote{IRT form};
    \code{"both"} (\code{summary} only): the slope-intercept columns
    followed by the IRT columns that differ from them.}
  \item{IRTpars}{\code{NULL}, or \code{TRUE} for \code{parameterisation =
    "irt"} and \code{FALSE} for \code{"slope-intercept"}, for users of
    packages with that argument.}
  \item{se}{\code{TRUE} to add a column \code{se_a1}, \code{se_d}, \dots
    of standard errors after each column of parameters (\code{NA} where a
    parameter is fixed).}
  \item{method}{\code{NULL} (the standard errors kept with the fit, else
    \code{"observed"}) or one of the methods of \code{se_method} in
    \code{\link{irt_fit}}, computed now unless the fit kept that one.
    Their costs are given there.}
  \item{parm}{the parameters, by name (\code{"item:column"}, as in the row
    names of \code{vcov}) or number; default: all that are estimated.}
  \item{level}{the confidence level.}
  \item{\dots}{not used: an argument given here is an error that names
    it (with a pointer for names other packages use, e.g.
    \code{summary(fit, rotate = )} to \code{\link{irt_rotate}}).}
}
\details{
  \code{print} shows the model (the item families of a mixed test), the
  sample, the dimensions and groups, the log-likelihood with AIC
  and BIC, the EM iterations (and a note when they stopped at the limit of
  500 before converging), the items held fixed and the coefficients of
  the first \code{items} items; the
  guessing column, all zeros in the 1PL and 2PL, is shown for the 3PL
  only.

  \code{summary} shows both forms of the item parameters by default (see
  \sQuote{IRT form}), each with its standard errors, marks the items whose
  parameters the core held at their starting values (column \code{fixed},
  present only when there are such items), and prints the standard error
  of a guessing parameter or upper asymptote estimated within
  \eqn{10^{-6}} of 0 or 1 as \dQuote{at bound}: its logit has run off to
  where the likelihood is flat, and the delta method's value, near 0,
  means nothing. For \code{dims} of 2 or more it adds the standardised
  loadings and communalities of the normal-ogive factor model that the
  logistic slopes approximate: with \eqn{a^*_k = a_k / 1.702}, the loading
  on dimension \eqn{k} is \eqn{a^*_k / \sqrt{1 + \sum_j a^{*2}_j}} and the
  communality \eqn{h^2} is the sum of the squared loadings. They are
  unrotated: the dimensions are those the anchor items identify.
  Last, it shows the marginal and the empirical reliability of the test
  (\code{\link{irt_reliability}}).

  \code{vcov}, \code{confint}, \code{coef(fit, se = TRUE)} and the SE
  columns of \code{summary} are described in \sQuote{Standard errors} of
  \code{\link{irt_fit}}; \code{summary} shows
  SE columns when the fit kept its standard errors (\code{se = TRUE},
  the default) and says how they were computed. \code{confint} gives Wald
  intervals, estimate \eqn{\pm z} SE, for the guessing parameter on the
  logit scale and turned back into probabilities (latent SDs and
  correlations likewise on the log and atanh scales).

  \code{as.data.frame} gives the item parameters in long form, one row per
  item and parameter of the model (no guessing column in the 1PL and 2PL,
  no padding of graded items with fewer categories).

  \code{logLik} returns the log-likelihood with attributes \code{df} (the
  number of item parameters estimated) and \code{nobs} (the number of rows
  calibrated), so that \code{AIC()} and \code{BIC()} give the core's
  \code{aic} and \code{bic}; see \code{\link{irt_fit}} for the count in
  the Bayesian mode.
}
\section{IRT form}{
  \code{coef(fit, parameterisation = "irt")} and \code{summary} give the
  difficulty form of every item family, with standard errors by the
  delta method from \code{vcov(fit)} (the covariances of the parameters
  included, and parameters shared by items, such as the common slope of
  the partial credit model, counted once). The slopes \code{a1} \dots,
  \code{g} and \code{u} are as estimated. In one dimension:
  \describe{
    \item{1PL to 4PL}{\code{b = -d/a}.}
    \item{graded}{\code{b1} \dots: \eqn{b_k = -d_k/a}, so that
      \eqn{P(X \ge k) = 1 / (1 + \exp(-a(\theta - b_k)))}.}
    \item{gpcm, pcm}{step difficulties \code{b1} \dots, \eqn{b_k =
      -d_k/a}: category \eqn{k} has the numerator
      \eqn{\exp(\sum_{j \le k} a(\theta - b_j))}.}
    \item{rsm}{the item's step \eqn{k} is \eqn{a\theta + d + t_k}
      (\eqn{t_1 = 0}), that is \eqn{a(\theta - b - \tau_k)} with the
      location \code{b} \eqn{= -(d + \bar t)/a}, the mean step difficulty,
      and the thresholds \code{tau1} \dots \eqn{= -(t_k - \bar t)/a}, which
      sum to 0.}
    \item{nominal}{the model has no difficulties; it is given in Bock's
      form: the category slopes \code{alpha1.0} \dots and intercepts
      \code{gamma0} \dots of categories 0 \dots \eqn{K-1}, centred over the
      categories (each set sums to 0), in place of those relative to
      category 0 (\code{a1.1}, \code{d1}, \dots).}
  }
  With several dimensions the slopes stay as they are and \code{MDISC}
  \eqn{= \sqrt{\sum_j a_j^2}} is added; the difficulties above are
  divided by \code{MDISC} in place of \code{a} (the multidimensional
  difficulty: the signed distance from the origin along the item's
  direction), and the nominal items' category slopes are centred on each
  dimension (\code{alpha2.0}, \dots).
}
\value{
  \code{print} methods return their argument invisibly.

  \code{summary} returns an object of class \code{summary.quenmire_fit}, a
  list with \code{header} (the lines printed first) and \code{items}, a data
  frame with one row per item: the columns of the parameterisation asked
  for (by default slopes \code{a1} \dots, intercepts \code{d}
  (or \code{d1} \dots), the guessing probability \code{g}
  for the 3PL, then the IRT columns \code{MDISC}, \code{b}, \code{b1} \dots),
  with the fit's standard errors the column \code{se_} of each
  parameter after it, and when some item is held at its starting values
  \code{fixed}, \code{TRUE} for those; \code{parameterisation}; \code{bounds},
  per \code{se_g} or \code{se_u} column with an estimate at its bound, the
  items at it; and \code{loadings}, for \code{dims} of 2 or more, a matrix with
  one row per item and columns \code{F1} \dots (the loadings) and
  \code{h2} (the communality), \code{NULL} otherwise.
  \code{reliability} holds the matrix of \code{\link{irt_reliability}}.
  \code{latent}, for a fit with standard errors that estimates latent
  parameters, is a data frame of their reported values (\code{estimate})
  and standard errors (\code{se}), one row per parameter named as in
  \code{vcov}; \code{NULL} otherwise.

  \code{vcov} returns the covariance matrix of the estimated parameters
  on the scale of \code{coef()}, rows and columns named
  \code{item:column}, then those of the estimated latent parameters
  (\code{mean_F1.focal}, \code{sd_F1}, \code{cor_F1_F2},
  \code{common_slope_theta}; see \sQuote{Standard errors} of
  \code{\link{irt_fit}}), then under a latent regression those of its
  free coefficients (\code{term:trait}, such as \code{age:theta}; the
  residual SDs and correlations are then named \code{residual_sd_theta.focal}
  and the like). \code{confint} returns a matrix with one row per
  parameter and the lower and upper limits as columns.

  \code{coef} returns the matrix of item parameters (\code{fit$coefficients}),
  or of the IRT form (one row per item, \code{NA} where an item has no
  such parameter), with \code{se = TRUE} the same with a column of
  standard errors after each column;
  \code{as.data.frame(coef(fit))} is its wide form.

  \code{as.data.frame} returns a data frame with columns \code{item} (a
  factor in the order of the items), \code{parameter} (\code{"a1"},
  \code{"d"}, \code{"g"}, \code{"d1"}, \dots), \code{value} and
  \code{estimated} (\code{FALSE} for the parameters held fixed: the items
  held at their starting values, the slopes of the 1PL, and the guessing
  parameter of the Bayesian 3PL).

  \code{logLik} returns an object of class \code{"logLik"}.

  \code{nobs} returns the number of rows calibrated.
}
\seealso{\code{\link{irt_fit}}, \code{\link{plot.quenmire_fit}}.}
\examples{
fit <- irt_fit(lsat7, "2PL")
print(fit, digits = 2)
s <- summary(fit)
s$items[, c("a1", "b", "se_b")]
coef(fit)
coef(fit, parameterisation = "irt", se = TRUE)
head(as.data.frame(fit))
logLik(fit)
c(AIC(fit), BIC(fit), nobs(fit))
fit2 <- irt_fit(lsat7, dims = 2, grid = quadrature_grid(2, points = 15))
summary(fit2)$loadings
}
