\name{item_fit_groups}
\alias{item_fit_groups}
\alias{empirical_plot}
\title{Item fit by fixed trait groups, and empirical item plots}
\description{
  Examinees ordered by their EAP traits and cut into groups of equal size;
  per item, the observed proportion of each category in every group
  against the model's probability at the group's mean trait. \code{"X2"}
  is the Pearson statistic over these tables (with 10 groups, Yen's Q1),
  \code{"G2"} the likelihood-ratio statistic. \code{empirical_plot} draws
  the observed proportions with 95 \% intervals over the model curve.
}
\usage{
item_fit_groups(fit, statistic = c("X2", "G2", "Q1"), groups = 10, min_expected = 0)
empirical_plot(fit, items = NULL, groups = 10, theta = seq(-4, 4, length.out = 201), ...)
}
\arguments{
  \item{fit}{a \code{quenmire_fit} in one dimension, of matrix data
    without groups.}
  \item{statistic}{\code{"X2"}, \code{"G2"}, or \code{"Q1"} (\code{"X2"}
    with 10 groups).}
  \item{groups}{the number of trait groups.}
  \item{min_expected}{cells with a smaller expected count are left out.}
  \item{items}{the items to draw, by number or name; \code{NULL} for all.}
  \item{theta}{the trait points of the model curves.}
  \item{...}{graphical parameters passed to \code{plot}.}
}
\details{
  The groups are cut at the ranks of the EAP traits of all examinees;
  each item's table counts the examinees who answered it (weighted by the
  fit's weights). The degrees of freedom are the groups with responses
  times \eqn{K - 1} less the item's free parameters. With EAP traits the
  model probability at a group's mean trait is steeper than the group's
  proportions, whose traits spread about that mean, so these statistics
  exceed their chi-square reference for well-fitting items in large
  samples; \code{\link{item_fit}}'s S-X2 does not have that bias.
  For polytomous items \code{empirical_plot} shows the observed mean item
  score against the expected score curve, with normal intervals.
}
\value{
  \code{item_fit_groups}: a data frame with \code{item}, the statistic,
  \code{df}, \code{p} and \code{groups}. \code{empirical_plot}: the group
  tables of the items drawn (invisibly).
}
\seealso{\code{\link{item_fit}}}
\examples{
fit <- irt_fit(lsat7, "2PL", se = FALSE)
item_fit_groups(fit, "Q1", groups = 10)
empirical_plot(fit, items = 1:2, groups = 6)
}
