\name{irt_scores}
\alias{irt_scores}
\title{Latent trait estimates}
\description{
  Expected a posteriori (EAP) or maximum a posteriori (MAP) estimates of the
  latent traits, for the data a model was fitted to or for new responses to
  the same items, per examinee or per distinct response pattern.
}
\usage{
irt_scores(fit, data = NULL, method = c("EAP", "MAP"),
           per = c("examinee", "pattern"), threads = NULL, parameters = NULL,
           grid = NULL, cluster = NULL)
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
    grid, or \code{"MAP"}, the posterior mode (each search starts at the
    pattern's EAP estimate).}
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
  \item{cluster}{for a fit of long-format data made over a cluster
    (\code{irt_fit(..., cluster = cl)}): that cluster, whose workers still
    hold the fit's examinees. The scores are computed on the workers and
    returned in the order of the examinees, as for a fit in one process:
    one row per examinee in the order of its first response, named by its
    id. For a fit whose workers loaded their own shards
    (\code{irt_fit(..., shards = )}): a list of such matrices, one per
    shard in the order of \code{shards}.}
}
\details{
  The prior of the latent traits is the standard normal distribution of
  the fit's grid. Missing responses follow the fit's \code{na_action}: with
  \code{"missing"} (standard models) each examinee's score comes from the
  responses observed, and an examinee with no observed response gets the
  prior's answer (EAP: the prior mean 0), with a message; with
  \code{"fail"} they are an error; with \code{"omit"} the rows concerned get
  missing scores per examinee and are left out per pattern. With
  \code{data = NULL} and \code{per = "examinee"} the result has one row per
  row of the original data, rows left out of the fit included (as
  \code{NA}).
}
\value{
  For \code{per = "examinee"}, a numeric matrix with one row per row of
  \code{data} and one column per dimension (\code{theta}, or \code{theta1},
  \code{theta2}, \dots), with the row names of \code{data} (of the
  calibration data for \code{data = NULL}) where these were given. EAP
  scores of the standard models carry their posterior standard deviations,
  a matrix of the same shape, as attribute \code{"sd"}.

  For \code{per = "pattern"}, a numeric matrix with one row per distinct
  response pattern, in increasing order of the patterns: the item columns
  (the responses, in the codes of the data), \code{freq} (the number of
  rows showing the pattern, unweighted) and the latent trait columns.
}
\seealso{\code{\link{irt_fit}}.}
\examples{
fit <- irt_fit(lsat7, "2PL")
head(irt_scores(fit))
irt_scores(fit, per = "pattern")[1:5, ]
irt_scores(fit, data = rbind(c(1, 1, 0, 1, 1), c(0, 0, 0, 0, 0)), method = "MAP")
# From item parameters alone, with a missing response
irt_scores(parameters = coef(fit), data = rbind(c(1, NA, 0, 1, 1)))
}
