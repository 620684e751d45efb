\name{person_fit}
\alias{person_fit}
\title{Person fit: Zh, infit and outfit}
\description{
  The standardised log-likelihood statistic Zh (also called lz) and the
  infit and outfit mean squares of every examinee over the items the
  examinee answered, at the examinee's EAP score; for a fit of several
  groups each examinee under the group's items and trait distribution.
}
\usage{
person_fit(fit)
}
\arguments{
  \item{fit}{a \code{quenmire_fit} from \code{\link{irt_fit}}.}
}
\details{
  With \eqn{P_{ik}}{P_ik} the probability of category \eqn{k} of item
  \eqn{i} at the examinee's EAP score and \eqn{x_i} the category given,
  \deqn{l_0 = \sum_i \log P_{i x_i}, \quad E(l_0) = \sum_i \sum_k P_{ik}
  \log P_{ik},}{l0 = sum_i log P_i,x_i,  E(l0) = sum_i sum_k P_ik log P_ik,}
  \deqn{Var(l_0) = \sum_i \left[\sum_k P_{ik} (\log P_{ik})^2 - \left(\sum_k
  P_{ik} \log P_{ik}\right)^2\right],}{Var(l0) = sum_i [sum_k P_ik (log P_ik)^2 - (sum_k P_ik log P_ik)^2],}
  and \eqn{Z_h = (l_0 - E(l_0)) / \sqrt{Var(l_0)}}{Zh = (l0 - E(l0)) /
  sqrt(Var(l0))}: the dichotomous statistic of Drasgow, Levine and Williams
  and, for graded items, its polytomous generalisation with the same
  formula over all categories. Large negative values point to aberrant
  response vectors. Infit and outfit are those of \code{\link{item_fit}},
  summed over the items of one examinee instead of the examinees of one
  item (\eqn{N} is then the number of items); the standard deviation of
  the outfit in its standardised form is not capped.
}
\section{Missing responses and groups}{
  The sums run over the items an examinee answered: the EAP score is that
  of the responses given, and \eqn{N} of the mean squares is the number
  of items answered. So person fit is defined on designs in which no
  examinee takes every item, such as booklet designs. Rows without any
  response get \code{NA} (with a message). For a fit of several groups
  (\code{irt_fit(group = )}) each examinee's EAP score and probabilities
  are taken under the group's latent distribution, with the group's own
  parameters of items free across groups.
}
\value{
  A data frame with one row per row of the original data (rows left out of
  the calibration, or without any response, are \code{NA}): the EAP
  scores (\code{theta}, or \code{theta1}, \dots), \code{Zh}, \code{outfit},
  \code{z_outfit}, \code{infit}, \code{z_infit}.
}
\references{
  Drasgow, F., Levine, M. V. and Williams, E. A. (1985). Appropriateness
  measurement with polychotomous item response models and standardized
  indices. \emph{British Journal of Mathematical and Statistical
  Psychology}, 38, 67--86.
}
\seealso{\code{\link{item_fit}}, \code{\link{irt_scores}}.}
\examples{
fit <- irt_fit(lsat7, "2PL")
pf <- person_fit(fit)
head(pf)
summary(pf$Zh)
}
