\name{irt_scores}
\alias{irt_scores}
\title{Latent trait estimates}
\description{
  Expected a posteriori (EAP), maximum a posteriori (MAP), maximum
  likelihood (ML) or Warm's weighted likelihood (WLE) estimates of the
  latent traits with their standard errors, or plausible values (draws from
  each examinee's posterior), for the data a model was fitted to or for new
  responses to the same items, per examinee or per distinct response
  pattern.
}
\usage{
irt_scores(fit, data = NULL, method = c("EAP", "MAP", "ML", "WLE", "PV"),
           per = c("examinee", "pattern"), threads = NULL, parameters = NULL,
           grid = NULL, draws = 5, cluster = NULL, group = NULL,
           format = c("data.frame", "matrix"), covariate_data = NULL,
           parameter_draws = FALSE, shape = c("wide", "long"))
}
\arguments{
  \item{fit}{a \code{quenmire_fit} from \code{\link{irt_fit}}.}
  \item{data}{\code{NULL} for the data of the fit, or a matrix or data
    frame of responses to the fit's items (the same number of columns;
    columns with names are matched to the items by name, so the names must
    then be distinct and not empty or \code{NA}, in the data and in the
    fit; without names the columns are taken in the order of the items),
    in the codes of the calibration data.}
  \item{method}{\code{"EAP"}, the posterior mean over the fit's quadrature
    grid; \code{"MAP"}, the posterior mode (each search starts at the
    pattern's EAP estimate); \code{"ML"}, the maximum of the likelihood;
    \code{"WLE"}, Warm's weighted likelihood estimate; or \code{"PV"},
    plausible values. See Details.}
  \item{per}{(\code{method} and \code{per} are matched in any case)
    \code{"examinee"} for one row per row of \code{data};
    \code{"pattern"} for one row per distinct response pattern.}
  \item{threads}{number of threads of the core's parallel loops for this
    call; \code{NULL} takes \code{\link{quenmire_threads}()}.}
  \item{parameters}{instead of \code{fit}: item parameters in the layout
    of \code{coef()}, with its column names (\code{a1} \dots \code{ad},
    then \code{d} and \code{g} for dichotomous items, \code{g} = 0 for
    the 1PL and 2PL, or \code{d1}, \code{d2}, \dots for graded items,
    \code{NA} beyond an item's categories), to score \code{data} without a
    fit. Dichotomous data are then coded 0 and 1, graded data 0 \dots
    \eqn{K - 1}; missing responses are left out.}
  \item{grid}{with \code{parameters}: the quadrature grid (default
    \code{quadrature_grid(d)}).}
  \item{group}{with new \code{data} for a fit of several groups
    (\code{irt_fit(group = )}): the group of every row, one of the fit's
    groups; the data have the original items, and items free across groups
    are split into their groups' columns as in the fit. The fit's own data
    keep their groups.}
  \item{draws}{with \code{method = "PV"}: the number of plausible values
    per examinee, a whole number of at least 1. Giving it with another
    method is an error.}
  \item{cluster}{for a fit of long-format data made over a cluster
    (\code{irt_fit(..., cluster = cl)}): that cluster (or \code{"mirai"}),
    whose workers still hold the fit's examinees. The scores are computed on the workers and
    returned in the order of the examinees, as for a fit in one process:
    one row per examinee in the order of its first response, named by its
    id. For a fit whose workers loaded their own shards
    (\code{irt_fit(..., shards = )}): a list of such results, one per
    shard in the order of \code{shards}.}
  \item{covariate_data}{for new \code{data} of a fit with a latent
    regression (\code{irt_fit(covariates = )}): the covariates of the new
    rows, a data frame with one row per row of \code{data}; the fit's own
    examinees are scored with their own covariates. Scores and plausible
    values condition on the covariates (and, with groups, on the groups
    given as \code{group}). A fit of long-format data with covariates
    also takes new long-format \code{data} (its person, item and response
    columns, one row per response): one row per person in the order of
    its first response, the covariates from columns of \code{data} or
    from \code{covariate_data} keyed by the person column.}
  \item{parameter_draws}{with \code{method = "PV"}: \code{TRUE} draws,
    for each plausible value, the item slopes and intercepts (guessing and
    upper asymptotes stay at their estimates) from the normal distribution
    of their estimates and \code{vcov(fit)}, and the latent regression's
    coefficients from theirs, then the plausible value under them;
    \code{FALSE} (default) draws under the estimates.}
  \item{shape}{with \code{method = "PV"} and \code{format = "data.frame"}:
    \code{"wide"} (default), one row per examinee and one column per draw
    and trait (\code{pv1_theta}, ...); \code{"long"}, one row per examinee
    and draw, with columns \code{row}, \code{draw} and the traits.
    \code{\link{pool_pv}} combines an analysis repeated on each draw.}
  \item{format}{\code{"data.frame"} (the default) for the data frame
    described under Value, with the standard errors as columns;
    \code{"matrix"} for a numeric matrix of the estimates with the
    standard errors as attributes (see Value).}
}
\details{
  The prior of the latent traits is the standard normal distribution of
  the fit's grid, or, for fits with an estimated latent distribution
  (loading patterns, groups, the Rasch and common-slope models), the
  normal distribution of each examinee's group, for EAP and MAP alike. Missing responses follow the fit's \code{na_action}: with
  \code{"missing"} (standard models) each examinee's score comes from the
  responses observed, and an examinee with no observed response gets the
  prior's answer (EAP: the prior mean 0), with a message; with
  \code{"fail"} they are an error; with \code{"omit"} the rows concerned get
  missing scores per examinee and are left out per pattern. With
  \code{data = NULL} and \code{per = "examinee"} the result has one row per
  row of the original data, rows left out of the fit included (as
  \code{NA}).

  The methods and their standard errors:
  \describe{
    \item{EAP}{the posterior mean over the grid; its posterior standard
      deviation (the \code{se_} columns).}
    \item{MAP}{the posterior mode; the standard error from the curvature
      of the log posterior at the mode, the square roots of the diagonal of
      the inverse of minus its Hessian (observed information plus the
      prior's: the identity of the standard normal, or minus the Hessian of
      the log density of the examinee's group where the fit estimates its
      trait distribution).}
    \item{ML}{the maximum of the likelihood of the observed responses,
      found by Newton steps from the EAP estimate; the standard error from
      the observed information (minus the Hessian of the log-likelihood) at
      the estimate. An examinee whose observed responses all lie in their
      items' lowest (highest) categories has no finite maximum: the
      estimate is \code{-Inf} (\code{Inf}) in every dimension and its
      standard error \code{NA}, with a message naming the rows. Estimates
      that do not stay within \eqn{\pm 50}, or where the likelihood is
      flat (observed information not positive definite or below
      \eqn{10^{-8}}, as for some 3PL patterns whose likelihood is largest
      at \eqn{-\infty}), are \code{NA} with a message, and so are those of
      examinees without an observed response.}
    \item{WLE}{the root of Warm's weighted likelihood equation, the
      score plus the correction \eqn{J(\theta) / (2 I(\theta))} with
      \eqn{J = \sum_i \sum_k P'_{ik} P''_{ik} / P_{ik}} (in several
      dimensions its analogue, \eqn{c_r = \frac{1}{2} \sum_{ik}
      (\partial_r P_{ik} / P_{ik}) \mathrm{tr}(I^{-1} \nabla^2 P_{ik})}),
      which is finite for all-extreme patterns of the logistic and graded
      models; the standard error \eqn{1 / \sqrt{I(\hat\theta)}} (expected
      test information at the estimate; in several dimensions from the
      diagonal of its inverse).}
    \item{PV}{\code{draws} draws from each examinee's posterior (standard
      normal prior), from an independence Metropolis-Hastings chain per
      examinee whose proposal is a multivariate t distribution with 4
      degrees of freedom centred at the pattern's MAP estimate, scaled by
      the inverse curvature there; after 20 steps of burn-in every fifth
      state is kept. Examinees with the same responses get independent
      draws. The draws follow R's random number generator
      (\code{set.seed()}).}
  }
  The derivatives in \eqn{\theta} that ML, WLE and the MAP standard
  errors need are central differences of the item category probabilities
  (with one Richardson extrapolation), so they hold for every item kind.
  ML, WLE and plausible values of fits with \code{identification =
  "anchors"} come from the same routine as those of the standard models.
}
\value{
  With \code{format = "data.frame"}, a data frame. Per examinee
  (\code{per = "examinee"}) it has one row per row of \code{data}, with the
  row names of \code{data} (of the calibration data for \code{data =
  NULL}) where these were given (repeated names made unique as by
  \code{\link{make.unique}}), and the columns
  \describe{
    \item{\code{theta}, or one per dimension}{the estimates, named after
      the fit's dimensions: \code{theta} for one dimension,
      \code{theta1}, \code{theta2}, \dots for several, or, for fits with
      \code{loadings}, the names of its traits (\code{F1}, \code{F2},
      \dots where these are not named).}
    \item{\code{se_theta}, or \code{se_} and the name of each dimension}{their
      standard errors: for EAP the posterior standard deviations, for MAP,
      ML and WLE the standard errors described under Details (\code{NA}
      where there is none, and for MAP scores of fits of long-format data,
      whose core gives the estimates only).}
    \item{\code{status}}{for ML and WLE only: how each estimate came out,
      \code{"finite"}, \code{"lowest"} or \code{"highest"} (all responses
      in the lowest or the highest categories: estimate \code{-Inf} or
      \code{Inf}), \code{"unidentified"} (no finite estimate),
      \code{"no response"}, or \code{NA} for rows left out of the fit.}
  }
  Per pattern (\code{per = "pattern"}) there is one row per distinct
  response pattern, in increasing order of the patterns, and the columns
  above follow the item columns (the responses, in the codes of the data)
  and \code{freq} (the number of rows showing the pattern, unweighted).

  For \code{method = "PV"} the data frame has one row per examinee and one
  column per draw and dimension, draw by draw: \code{pv1_theta},
  \code{pv2_theta}, \dots for one dimension, \code{pv1_theta1},
  \code{pv1_theta2}, \code{pv2_theta1}, \dots for several (the draws
  themselves carry the uncertainty, so there are no \code{se_} columns).

  With \code{format = "matrix"}, a numeric matrix with one column per
  dimension (per pattern after the item columns and \code{freq}) holding
  the estimates, with the same rows and names (per examinee, row names
  only where \code{data} had them); the posterior standard deviations of
  EAP scores are attached as attribute \code{"sd"}, the standard errors of
  MAP, ML and WLE scores as attribute \code{"se"} (matrices of the shape
  of the estimates), and the status of ML and WLE estimates as attribute
  \code{"status"}. For \code{method = "PV"}, a list of \code{draws} such
  matrices, one per draw.
}
\seealso{\code{\link{irt_fit}}.}
\examples{
fit <- irt_fit(lsat7, "2PL")
head(irt_scores(fit))
irt_scores(fit, per = "pattern")[1:5, ]
irt_scores(fit, data = rbind(c(1, 1, 0, 1, 1), c(0, 0, 0, 0, 0)), method = "MAP")
# Maximum likelihood and weighted likelihood estimates with standard errors
irt_scores(fit, method = "ML", per = "pattern")[1:5, ]
head(irt_scores(fit, method = "WLE"))
# Five plausible values per examinee
set.seed(1)
head(irt_scores(fit, method = "PV", draws = 5))
# The estimates as a matrix, the posterior SDs as its attribute "sd"
eap <- irt_scores(fit, format = "matrix")
head(attr(eap, "sd"))
# From item parameters alone, with a missing response
irt_scores(parameters = coef(fit), data = rbind(c(1, NA, 0, 1, 1)))
}
