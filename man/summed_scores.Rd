\name{summed_scores}
\alias{summed_scores}
\alias{expected_score}
\alias{expected_score_inverse}
\title{Summed scores: their distribution, EAP traits and the expected score curve}
\description{
  For a fit in one dimension, the model probability of every summed score
  (by the Lord-Wingersky recursion over the fit's grid), the expected and
  observed numbers of examinees at it, and the EAP trait and posterior SD
  of an examinee with that summed score: the conversion table from summed
  scores to traits. \code{expected_score} is the expected summed score at
  given traits (the test characteristic curve) and
  \code{expected_score_inverse} its inverse.
}
\usage{
summed_scores(fit, group = NULL)
expected_score(fit, theta, items = NULL)
expected_score_inverse(fit, score, items = NULL, range = c(-10, 10))
}
\arguments{
  \item{fit}{a \code{quenmire_fit} from \code{\link{irt_fit}} in one
    dimension.}
  \item{group}{for a fit with groups, one group's name; \code{NULL} gives
    every group's table, one below the other with a column \code{group}.}
  \item{theta}{trait values.}
  \item{items}{the items to sum, by number or name; \code{NULL} for all.}
  \item{score}{expected summed scores to find the traits of.}
  \item{range}{the trait interval searched by \code{expected_score_inverse}.}
}
\details{
  Item scores are \eqn{0, \dots, K - 1} for an item with \eqn{K}
  categories. With \eqn{L(s \mid \theta_g)} the probability of summed score
  \eqn{s} at node \eqn{\theta_g} and \eqn{w_g} the latent density there,
  \eqn{P(s) = \sum_g w_g L(s \mid \theta_g)} and
  \eqn{EAP(s) = \sum_g w_g L(s \mid \theta_g) \theta_g / P(s)}. The observed
  counts are those of the examinees who answered every item (weighted by
  the fit's weights); \code{expected} is \eqn{P(s)} times their number.

  A score at or beyond the limits of the expected score curve over
  \code{range} (0 and the maximum, or the sum of the lower asymptotes of
  guessing items) has no finite trait: \code{expected_score_inverse} gives
  \code{NA} for it, with a warning.
}
\value{
  \code{summed_scores}: a data frame with columns \code{score},
  \code{probability}, \code{expected}, \code{observed}, \code{eap} and
  \code{sd} (and \code{group}). \code{expected_score}: one expected summed
  score per trait value. \code{expected_score_inverse}: one trait per score.
}
\seealso{\code{\link{item_fit}}, whose S-X2 uses the same recursion;
  \code{\link{irt_link}}.}
\examples{
fit <- irt_fit(lsat7, "2PL", se = FALSE)
summed_scores(fit)
expected_score(fit, c(-1, 0, 1))
expected_score_inverse(fit, c(1.5, 3, 4.5))
}
