\name{irt_link}
\alias{irt_link}
\alias{link_scores}
\alias{print.quenmire_link}
\alias{irt_equate}
\alias{print.quenmire_equating}
\title{Linking two calibrations through common items, and equating their forms}
\description{
  The linear map \eqn{\theta_{to} = A \theta_{from} + B} that puts the
  scale of one fit (\code{from}) on the scale of another (\code{to}),
  estimated from the items the two fits share by name: by the moments of
  their parameters (mean/mean, mean/sigma) or by their characteristic
  curves (Haebara, Stocking-Lord), with delta-method standard errors.
  \code{link_scores} moves traits (and their standard errors) of
  \code{from} to the scale of \code{to}. \code{irt_equate} converts the
  summed scores of the form of \code{from} to the form of \code{to}, by
  IRT true-score or observed-score equating.
}
\usage{
irt_link(from, to, method = c("stocking-lord", "haebara", "mean/sigma", "mean/mean"),
         items = NULL, se = TRUE)
link_scores(link, theta, se = NULL)
irt_equate(from, to, link = NULL, method = c("true-score", "observed-score"))
\method{print}{quenmire_link}(x, digits = 4, ...)
\method{print}{quenmire_equating}(x, digits = 4, ...)
}
\arguments{
  \item{from, to}{fits from \code{\link{irt_fit}} in one dimension, of
    separate calibrations with items in common.}
  \item{method}{the linking method (matched in any case; \code{"sl"} for
    Stocking-Lord).}
  \item{items}{names of the common items to use; \code{NULL} for every
    item of the same name in both fits. They need the same model and number
    of categories in both.}
  \item{se}{whether to compute standard errors of \eqn{A} and \eqn{B}; both
    fits then need their covariance matrices (\code{se = TRUE} in
    \code{irt_fit}).}
  \item{link}{the result of \code{irt_link}; for \code{irt_equate}, of
    \code{irt_link(from, to)}, or \code{NULL} when both fits are on one
    scale already (fixed-item or concurrent calibration).}
  \item{theta}{traits on the scale of \code{from}.}
  \item{x}{the result of \code{irt_link} or \code{irt_equate}.}
  \item{digits}{digits printed.}
  \item{...}{not used: an argument given here is an error that names it.}
}
\details{
  With \eqn{a} the slopes and \eqn{b = -d/a} the locations of the common
  items (every intercept of a polytomous item; the steps \eqn{d + t_k} of
  rating scale items), mean/mean takes \eqn{A = \bar a_{from} / \bar
  a_{to}} and mean/sigma \eqn{A = s(b_{to}) / s(b_{from})}, both with
  \eqn{B = \bar b_{to} - A \bar b_{from}}; nominal items have no
  locations and link by the curve methods only. Haebara minimises the
  squared differences of the common items' category curves, summed over
  the items, and Stocking-Lord the squared difference of their test curves
  (expected summed scores), both integrated over the grid and latent
  density of \code{to}, with the curves of \code{from} at
  \eqn{(\theta - B)/A}; they start from mean/sigma.

  Standard errors treat the two calibrations as independent samples: the
  derivatives of \eqn{(A, B)} with respect to every estimated parameter of
  both fits (through the criterion's optimality condition for the curve
  methods) combine the fits' covariance matrices.

  \code{irt_equate} with \code{"true-score"} maps a summed score \eqn{x}
  of the first form to \eqn{T_{to}(\theta_x)}, the second form's expected
  score at the trait where the first form's expected score is \eqn{x};
  scores at or below the sum of the first form's lower asymptotes map to
  the second form's (with a message), the maximum to the maximum. With
  \code{"observed-score"} it forms both forms' summed-score distributions
  under the model in the population of \code{to} (its grid and latent
  density) and equates them by the equipercentile method: the percentile
  rank \eqn{F(x - 1) + f(x)/2} of each score, and the score of the other
  distribution with that rank, each discrete score spread uniformly over
  \eqn{[y - 1/2, y + 1/2]}.

  Fixed-item calibration is the other route to a common scale: fit the
  second form with the common items held at the first fit's estimates,
  \code{irt_fit(x2, fixed = coef(fit1)[common, ])} with the other rows
  \code{NA}, and its scale is the first's without a transformation.
}
\value{
  A list of class \code{quenmire_link}: \code{method}, \code{A}, \code{B},
  \code{se} (of \code{A} and \code{B}), \code{vcov}, \code{items} (the
  common items) and \code{parameters}, the item parameters of \code{from}
  in the layout of \code{coef()} on the scale of \code{to} (slopes
  \eqn{a/A}, intercepts \eqn{d - a B / A}; guessing, upper asymptotes and
  rating-scale thresholds unchanged).
  \code{link_scores}: the moved traits, or with \code{se} a list of
  \code{theta} and \code{se}. \code{irt_equate}: a data frame with the
  first form's \code{score}, its \code{theta} (true-score) or model
  \code{probability} (observed-score), and the \code{equated} score.
}
\examples{
set.seed(1)
truth <- cbind(a1 = runif(15, 0.8, 2), d = rnorm(15))
rownames(truth) <- paste0("i", 1:15)
form1 <- simulate_responses(truth[1:10, ], theta = matrix(rnorm(1000)), model = "2PL")
form2 <- simulate_responses(truth[6:15, ], theta = matrix(rnorm(1000, 0.5, 1.2)), model = "2PL")
link <- irt_link(irt_fit(form2), irt_fit(form1))
link
link_scores(link, c(-1, 0, 1))
irt_equate(irt_fit(form2, se = FALSE), irt_fit(form1, se = FALSE), link = link)
}
