\name{model_fit}
\alias{model_fit}
\title{Global fit: M2, M2*, C2, RMSEA, SRMSR, CFI and TLI}
\description{
  The limited-information goodness-of-fit statistics of Maydeu-Olivares
  and Joe from the univariate and bivariate margins (for graded items M2*
  on the item score moments, C2 of Cai and Monroe, or M2 on every category
  margin), its df and p-value, the RMSEA with its 90\% interval, the SRMSR
  and the CFI and TLI against the independence model; for fits of several
  groups and fits with an estimated latent distribution as well.
}
\usage{
model_fit(fit, statistic = c("M2*", "C2", "M2"))
}
\arguments{
  \item{fit}{a \code{quenmire_fit} from \code{\link{irt_fit}}.}
  \item{statistic}{which margins of graded items the statistic takes:
    \code{"M2*"} (the default) the means and cross-products of the item
    scores, \code{"C2"} the univariate category proportions and the
    cross-products, \code{"M2"} every univariate and bivariate category
    proportion (see Details). For dichotomous items the three are one
    statistic, reported as \code{"M2"}.}
}
\details{
  For dichotomous items the margins are the univariate and bivariate
  proportions correct and the statistic is M2. For graded items (scores
  \eqn{0, \dots, K_i - 1}) \code{statistic} chooses among three sets of
  margins:
  \describe{
    \item{\code{"M2*"}}{the means of the item scores \eqn{E(y_i)} and the
      cross-products \eqn{E(y_i y_j)}, \eqn{i < j} (the ordinal statistic of
      Maydeu-Olivares and Joe, M2* of Cai and Hansen): \eqn{I + I(I-1)/2}
      margins, few enough to be refused for short tests of many
      categories (four items of four categories have 10 margins for 16
      parameters).}
    \item{\code{"C2"}}{the statistic of Cai and Monroe: the full univariate
      margins \eqn{P(y_i = k)}, \eqn{k = 1, \dots, K_i - 1}, with the
      cross-products \eqn{E(y_i y_j)}: \eqn{\sum_i (K_i - 1) + I(I-1)/2}
      margins (18 for four items of four categories, df 2).}
    \item{\code{"M2"}}{every univariate and bivariate category margin,
      \eqn{P(y_i = k)} and \eqn{P(y_i = k, y_j = l)} for \eqn{k, l \ge 1}
      (those of category 0 follow from them), the statistic of
      Maydeu-Olivares and Joe: \eqn{\sum_i (K_i - 1) + \sum_{i<j} (K_i -
      1)(K_j - 1)} margins. Their number, and the size of \eqn{\Xi}{Xi},
      grows with the square of the number of categories (7,080 margins
      for 30 items of five categories), so it is the slowest of the three.}
  }
  When M2* has too few df, the refusal says what C2 and M2 would have.
  The model-implied margins \eqn{\pi} are sums over the fit's grid
  weighted by the latent density; \eqn{\Xi}{Xi}, the covariance matrix of
  the margins of one examinee, is the covariance of the node-wise margins
  plus the mean of the within-node covariances (items being independent
  given the latent traits). \eqn{\Delta}{Delta}, the derivatives of
  \eqn{\pi} with respect to the free item parameters, is taken by central
  differences. With the observed margins \eqn{p},
  \deqn{M_2 = N (p - \pi)' C_2 (p - \pi),\quad C_2 = \Xi^{-1} - \Xi^{-1}
  \Delta (\Delta' \Xi^{-1} \Delta)^{-1} \Delta' \Xi^{-1},}{M2 = N (p - pi)'
  C2 (p - pi),  C2 = Xi^-1 - Xi^-1 D (D' Xi^-1 D)^-1 D' Xi^-1,}
  computed as \eqn{\Delta_c (\Delta_c' \Xi \Delta_c)^{-1} \Delta_c'}{Dc
  (Dc' Xi Dc)^-1 Dc'} with \eqn{\Delta_c}{Dc} an orthogonal complement of
  \eqn{\Delta}{D} where \eqn{\Xi}{Xi} is singular (the same matrix when
  it is invertible). df = number of margins minus the number of free
  parameters that the margins determine: the rank of \eqn{\Delta}{Delta}
  taken with respect to the parameters as the calibration estimates them
  (guessing and upper-asymptote parameters as logits). Items held fixed
  have no free parameters, the 1PL has no free slopes, and the guessing
  parameter of the 3PL is free except in the Bayesian mode. A parameter
  estimated at (or within about \eqn{10^{-6}}{1e-6} of) a boundary of its
  range, typically a guessing parameter driven to 0, has vanishing
  derivatives on that scale: the data moved it against its bound, and its
  estimate is that of the model with the parameter held there. Such
  parameters do not count: \eqn{\Delta}{Delta} keeps the columns found
  by a QR decomposition with column pivoting whose remaining part exceeds
  \eqn{10^{-6}}{1e-6} of the largest column, \eqn{C_2}{C2} is built from
  those columns, and M2 and its df are then those of the model with the
  other parameters held at their estimates. The same rule leaves out, in
  M2* of graded items, intercepts whose derivatives of the score moments
  are within that bound of what the other parameters' give (two close
  intercepts of one item, or many items): the moments determine them only
  weakly, while the univariate category margins of C2 determine them. A
  message names the parameters left out, and the column \code{parameters} of the result gives the
  number counted. When df < 1 the statistic is not defined and
  \code{model_fit} stops with an error. The Bayesian mode's estimates are
  treated as if they were maximum likelihood estimates.

  \strong{Estimated latent distributions and groups.} The implied margins
  of each group are taken under its own estimated normal trait
  distribution (the reference group's for a fit of one group, such as the
  Rasch or common-slope model or a loading pattern with estimated
  correlations), from that group's rows and with the group's own
  parameters of items free across groups. The free latent parameters
  (means, standard deviations, correlations) are columns of
  \eqn{\Delta}{Delta} beside the item parameters, by central differences
  of the node weights. With several groups, which are independent samples,
  the groups' residuals \eqn{p_g - \pi_g} are stacked, \eqn{\Xi}{Xi} is
  block-diagonal with blocks \eqn{\Xi_g / N_g}{Xi_g / N_g}, and
  \eqn{\Delta}{Delta} stacks each group's derivatives with respect to every
  free parameter of the joint model (zero where a parameter does not touch
  the group); \eqn{M_2}{M2} is the quadratic form of the stacked residuals
  as above (without the factor N, which is in the blocks), and df = the
  number of margins of all groups minus the free parameters of the joint
  model.

  \strong{Bifactor, two-tier and testlet fits.} A fit integrated by the
  bifactor reduction (\code{structure} in \code{\link{irt_fit}}) has its
  margins' moments taken under the same reduction: given the general
  traits the specific traits are independent, so a margin's mean is the
  general nodes' average of a product, over the specific traits its items
  load on, of one sum over that trait's points, and the cross moments of
  two margins (up to four items) are formed the same way. These are the
  sums that the product grid of the same points gives, so \eqn{M_2}{M2}
  is the product grid's, at a cost that grows with the number of specific
  traits rather than exponentially.

  \eqn{RMSEA = \sqrt{\max(M_2 - df, 0) / (N\,df)}}{RMSEA = sqrt(max(M2 - df,
  0) / (N df))}; its 90\% interval comes from the noncentralities at which
  the noncentral chi-square with df degrees of freedom puts \eqn{M_2}{M2}
  at its 95th and 5th percentiles. SRMSR is the root mean square, over
  the item pairs, of the differences between the observed and the
  model-implied correlations of the item scores, one per group (columns
  \code{SRMSR.<group>}) for a fit of several groups. \eqn{N} is the number of
  rows used, or the sum of the case weights (of all groups).

  \strong{CFI and TLI} compare \eqn{M_2}{M2} with \eqn{M_0}{M0}, the statistic
  of the independence model on the same margins: within each group the items
  are independent with every category probability as observed there. Its
  df \eqn{df_0}{df0} is the number of margins minus the number of those
  probabilities the margins determine: one mean per item and group for
  M2* (its margins depend on the item score means alone), all
  \eqn{\sum_i (K_i - 1)} per group for C2 and M2.
  \eqn{CFI = 1 - \max(M_2 - df, 0) / \max(M_0 - df_0, M_2 - df, 0)}{CFI = 1 -
  max(M2 - df, 0) / max(M0 - df0, M2 - df, 0)} (1 when both are 0) and
  \eqn{TLI = (M_0/df_0 - M_2/df) / (M_0/df_0 - 1)}{TLI = (M0/df0 - M2/df) /
  (M0/df0 - 1)}.
}
\section{Missing responses}{
  Each observed margin is taken from the rows that have it: a mean from
  the rows that answered the item, a cross-product from those that
  answered both items of the pair, so designs in which no examinee takes
  every item (booklet designs) are covered. The covariance of two observed
  margins is then \eqn{\Xi_{ab} N_{ab} / (N_a N_b)}{Xi_ab N_ab / (N_a
  N_b)}, with \eqn{N_a}{N_a} and \eqn{N_b}{N_b} the (weighted) numbers of
  rows of each and \eqn{N_{ab}}{N_ab} the number of rows in both (this is
  \eqn{\Xi / N}{Xi / N} for complete data); \eqn{M_2}{M2} is the quadratic
  form of the residuals with this covariance, as for several groups. Pairs
  that no row answered together are no margins: they are left out, df
  counts the margins used, and a message says so. The implied margins are
  those of the whole population, which assumes that which items an
  examinee answered does not depend on the examinee's trait (as when
  booklets are assigned at random). SRMSR takes each pair's observed
  correlation from the rows that answered both, and \eqn{N}{N} is the
  number of rows with at least one response.
}
\value{
  A one-row data frame: \code{statistic} (\code{"M2"}, \code{"M2*"} or
  \code{"C2"}), \code{M2} (the value of that statistic), \code{df}, \code{parameters} (the free parameters counted
  in df, see Details), \code{p}, \code{RMSEA}, \code{RMSEA_lower},
  \code{RMSEA_upper}, \code{SRMSR} (or one \code{SRMSR.<group>} per group),
  \code{CFI}, \code{TLI} and \code{n}. Attribute \code{not_counted}
  names the free parameters that df does not count (\code{"item g"}, or
  \code{"latent parameter k of group g"}); it is empty when all count.
}
\references{
  Maydeu-Olivares, A. and Joe, H. (2006). Limited information goodness-of-fit
  testing in multidimensional contingency tables. \emph{Psychometrika}, 71,
  713--732.

  Cai, L. and Hansen, M. (2013). Limited-information goodness-of-fit
  testing of hierarchical item factor models. \emph{British Journal of
  Mathematical and Statistical Psychology}, 66, 245--276.

  Cai, L. and Monroe, S. (2014). A new statistic for evaluating item
  response theory models for ordinal data. \emph{CRESST Report 839}.
  University of California, Los Angeles.

  Maydeu-Olivares, A. (2013). Goodness-of-fit assessment of item response
  theory models. \emph{Measurement}, 11, 71--101.
}
\seealso{\code{\link{item_fit}}, \code{\link{residuals.quenmire_fit}},
  \code{\link{anova.quenmire_fit}}.}
\examples{
model_fit(irt_fit(lsat7, "2PL"))
model_fit(irt_fit(lsat7, "1PL"))
# Five items give 15 margins, too few for the 15 parameters of the 3PL
try(model_fit(irt_fit(lsat7, "3PL", se = FALSE)))
# Two groups (the reference group first), the second's mean and SD free
group <- rep(c("a", "b"), length.out = nrow(lsat7))
model_fit(irt_fit(lsat7, group = group))
# Four graded items of four categories: M2* has too few margins, C2 has df 2
set.seed(1)
theta <- rnorm(400)
x <- sapply(1:4, function(i) findInterval(theta + rnorm(400), c(-1, 0, 1)))
fit <- irt_fit(x, "graded", se = FALSE)
try(model_fit(fit))
model_fit(fit, statistic = "C2")
}
