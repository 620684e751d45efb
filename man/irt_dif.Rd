\name{irt_dif}
\alias{irt_dif}
\alias{print.quenmire_dif}
\title{Tests of differential item functioning: likelihood ratio, Wald and Mantel-Haenszel}
\description{
  Tests each item of a multiple-group fit for differential item
  functioning: the item's parameters are freed across the groups, every
  other item held equal as an anchor, and the likelihood-ratio statistic
  against the fit that holds every item equal is reported with its degrees
  of freedom, p-value and an effect size.
}
\usage{
irt_dif(fit, items = NULL, threads = NULL, method = c("LR", "Wald", "MH"), purify = FALSE)
\method{print}{quenmire_dif}(x, digits = 4, ...)
}
\arguments{
  \item{fit}{a fit of \code{\link{irt_fit}} with \code{group} and
    \code{invariance = "all"}.}
  \item{items}{the items to test, by number or name; \code{NULL} for all.}
  \item{threads}{threads of the refits (see \code{\link{irt_fit}}).}
  \item{method}{\code{"LR"}, the likelihood-ratio test; \code{"Wald"}, the
    Wald test of the item's parameter differences across groups from the
    multiple-group information of the fit that frees it; \code{"MH"}, the
    Mantel-Haenszel test of dichotomous items with its ETS classification
    (matched in any case).}
  \item{purify}{whether to purify the anchors: items flagged (adjusted
    \eqn{p < 0.05} for LR and Wald, ETS class B or C for MH) leave the
    anchors (the matching score for MH) and every item is tested again,
    until the flagged set no longer changes (at most 10 rounds).}
  \item{x}{a \code{quenmire_dif}.}
  \item{digits}{the effect sizes are printed with \code{digits - 1}
    decimals (the statistic with 2, p-values with 3).}
  \item{...}{not used: an argument given here is an error that names it.}
}
\details{
  Each test refits the model once, with the tested item's parameters per
  group (see \code{invariance} in \code{\link{irt_fit}}); the statistic
  is \eqn{2(\ell_{free} - \ell_{equal})} on as many degrees of freedom as
  parameters were added. The effect size is the difference between the
  expected item score of each focal group and that of the reference group,
  averaged over the focal group's estimated trait distribution (signed, and
  of the absolute difference, averaged over the focal groups), in the
  item's score units. A DIF item among the anchors shifts the focal
  groups' estimated means and so the other items' tests: \code{purify =
  TRUE} frees the flagged items and tests again.

  The Wald test takes, for each focal group, the differences of the item's
  parameters from the reference group's in the fit that frees the item,
  against their covariance from that fit's information (the refits then
  compute standard errors); its degrees of freedom are the number of
  differences.

  Mantel-Haenszel compares each focal group with the reference group,
  examinees matched on their summed score over the anchors and the
  studied item (complete rows only). It reports the common odds ratio
  \code{alpha} (reference over focal), the ETS delta \eqn{-2.35 \log\alpha}
  (negative where the item favours the reference group) with the
  Robins-Breslow-Greenland standard error, the continuity-corrected
  chi-square on 1 df and the ETS class: A where \eqn{|\Delta| < 1} or
  \eqn{p \ge 0.05}, C where \eqn{|\Delta| \ge 1.5} and \eqn{|\Delta|}
  exceeds 1 significantly (one-sided, 0.05), B otherwise.
  \code{\link{irt_dtf}} gives the differential test function of a fit
  whose DIF items are free.
}
\value{
  A data frame of class \code{quenmire_dif}, one row per tested item, with
  \code{item}, \code{statistic}, \code{df}, \code{p}, \code{signed_difference},
  \code{unsigned_difference}, \code{p_adjusted} (Benjamini-Hochberg over the
  tested items) and \code{flag} (\code{***}, \code{**}, \code{*} for adjusted
  p below 0.001, 0.01, 0.05). The print method shows the table with
  short column names (\code{p_adj}, \code{signed}, \code{unsigned}) and
  rounded numbers, one line per item in an 80-column console, below notes
  that say what the columns hold; the object keeps the full names and
  values.
}
\seealso{\code{\link{irt_fit}}}
\examples{
\donttest{
set.seed(1)
a <- runif(6, 1, 2)
d <- rnorm(6)
sim <- function(theta, d) (matrix(runif(length(theta) * 6), length(theta)) <
                           plogis(outer(theta, a) + rep(d, each = length(theta)))) * 1L
x <- rbind(sim(rnorm(500), d), sim(rnorm(500, -0.5), d - c(0, 0, 1, 0, 0, 0)))
g <- rep(c("reference", "focal"), each = 500)
fit <- irt_fit(x, group = factor(g, levels = c("reference", "focal")))
fit$latent$means
irt_dif(fit)
}
}
