\name{item_fit}
\alias{item_fit}
\title{Item fit: S-X2, infit and outfit}
\description{
  The summed-score item fit statistic S-X2 of Orlando and Thissen (for
  graded items its generalisation to several categories), with its degrees
  of freedom and p-value, and the infit and outfit mean squares with their
  standardised forms, for every item of a fitted model.
}
\usage{
item_fit(fit, min_expected = 1, merge = "sequential", impute = 0)
}
\arguments{
  \item{fit}{a \code{quenmire_fit} from \code{\link{irt_fit}}.}
  \item{min_expected}{smallest expected count a cell of an S-X2 table may
    have before it is merged with a neighbour (see Details); 0 merges
    nothing.}
  \item{merge}{the rule by which sparse cells of the S-X2 tables are
    merged: \code{"sequential"} (the default) or \code{"tails"}; see
    Details.}
  \item{impute}{for data with missing responses: 0 (the default) computes
    S-X2 on the complete rows, a positive whole number computes it that
    many times on the data with the missing responses drawn from the model
    (see Missing responses).}
}
\details{
  \strong{S-X2.} Examinees are grouped by their summed score \eqn{s} (the
  sum of the item scores \eqn{0, \dots, K_i - 1} over all items, the item
  itself included). The expected proportion of category \eqn{k} of item
  \eqn{i} at summed score \eqn{s} is
  \deqn{E_{ik}(s) = \frac{\sum_g w_g P_{ik}(\theta_g) L_{-i}(s - k \mid \theta_g)}{\sum_g w_g L(s \mid \theta_g)},}{E_ik(s) = sum_g w_g P_ik(theta_g) L_-i(s - k | theta_g) / sum_g w_g L(s | theta_g),}
  where \eqn{\theta_g} and \eqn{w_g} are the nodes of the fit's grid and
  the latent density at them, \eqn{L(s \mid \theta)} is the probability of
  summed score \eqn{s} and \eqn{L_{-i}} that of the rest score (the summed
  score without item \eqn{i}), both by the Lord-Wingersky recursion. The
  same recursion runs over a multidimensional grid. The expected count of a
  cell is \eqn{N_s E_{ik}(s)}, with \eqn{N_s} the (weighted) number of
  examinees at score \eqn{s}; \eqn{S\textrm{-}X^2 = \sum (O - E)^2 / E}{S-X2
  = sum (O - E)^2 / E} over the cells.

  Scores at which the item's response is determined (one possible
  category, as at the lowest and the highest score) and scores that no
  examinee obtained are left out. \strong{Merging} (\code{merge}): the
  chi-square reference needs expected counts that are not too small, so
  cells whose expected count is below \code{min_expected} are merged with
  adjacent score groups or categories (Orlando and Thissen; Kang and Chen
  for several categories). The order of the merges changes the tables, and
  implementations differ in it; two rules are offered. In both, a score
  group is \emph{short} when, after its sparse categories are merged
  (while a cell's expected count is below \code{min_expected}, the
  smallest cell joins its neighbouring category with the smaller expected
  count), fewer than two cells are left; for dichotomous items, when an
  expected count is below \code{min_expected}.
  \describe{
    \item{\code{"sequential"}}{(the default) the short group with the
      lowest scores is merged, again and again until none is short: at an
      end of the score range it joins its only neighbour, elsewhere the
      neighbouring group with fewer examinees (the lower on a tie). Scores
      that no examinee obtained take part as groups of no examinees. This
      is the rule of the established implementations for dichotomous
      items: on the 32 dichotomous items of a 600-examinee test it gives
      the same score groups, and S-X2 values, as \pkg{mirt}'s
      \code{itemfit()} for every item.}
    \item{\code{"tails"}}{first the lowest group joins the next while it
      is short, then the highest group joins the one below while it is
      short, and then the short groups left in between are merged as by
      the sequential rule. Scores that no examinee obtained are left out
      first. Working in from both ends first changes where a short group
      next to the highest groups goes.}
  }
  Then the categories of each group are merged as above. For graded
  items the established implementations differ from both rules: when
  they merge score groups, they add the cells left after merging
  categories position by position, so that cells of different categories
  can end up together; both rules here add counts of the same category.
  The tables actually used are in the attribute \code{"tables"}.

  \strong{df} = the number of cells after merging minus the number of score
  groups minus the number of free parameters of the item (none for an item
  held fixed; see \code{\link{irt_fit}}); for dichotomous items that is
  the number of groups minus the free parameters. S-X2 and its p-value are
  \code{NA} when df < 1.

  \strong{Infit and outfit} are taken at each examinee's EAP score
  \eqn{\hat\theta_n}{theta_n} (\code{\link{irt_scores}}). With the item
  score \eqn{y_{ni}}{y_ni}, its expectation \eqn{E_{ni}}{E_ni}, variance
  \eqn{W_{ni}}{W_ni} and fourth central moment \eqn{C_{ni}}{C_ni} at
  \eqn{\hat\theta_n}{theta_n}: outfit \eqn{= \frac1N \sum_n (y_{ni} -
  E_{ni})^2 / W_{ni}}{= mean_n (y_ni - E_ni)^2 / W_ni}, infit \eqn{=
  \sum_n (y_{ni} - E_{ni})^2 / \sum_n W_{ni}}{= sum_n (y_ni - E_ni)^2 /
  sum_n W_ni}. Their standardised forms are the Wilson-Hilferty
  transformation \eqn{(MS^{1/3} - 1)(3/q) + q/3} with \eqn{q^2 = \sum_n
  C_{ni}/W_{ni}^2 / N^2 - 1/N}{q^2 = sum_n C_ni / W_ni^2 / N^2 - 1/N} for
  the outfit and \eqn{q^2 = \sum_n (C_{ni} - W_{ni}^2) / (\sum_n
  W_{ni})^2}{q^2 = sum_n (C_ni - W_ni^2) / (sum_n W_ni)^2} for the infit.
  Case weights count as numbers of examinees throughout.
}
\section{Small samples}{
  \code{item_fit} warns where the reference distribution of a statistic
  cannot hold: S-X2 left with df < 1 once sparse cells are merged (too few
  examinees for the summed-score table), standardised mean squares of an
  item answered by fewer than 30 examinees (the Wilson-Hilferty form treats
  the mean square as a mean of many terms), and items whose responses the
  model all but fixes at the EAP scores (their variances sum to less than
  1), where a residual divided by a vanishing variance makes the mean
  squares and their z values meaningless.
}
\section{Estimated latent distributions and groups}{
  The latent density is the fit's estimated one (for the Rasch and
  common-slope models, the estimated variance). A fit of several groups
  (\code{irt_fit(group = )}) is checked group by group: each group's rows,
  its items with the group's own parameters where an item is free across
  groups, its own estimated trait distribution for the S-X2 tables and
  its EAP scores for infit and outfit. The df of S-X2 count the item's
  own free parameters only, not those of the latent distribution.
}
\section{Missing responses}{
  Infit and outfit run over the responses given: \eqn{N} of an item is
  the number of examinees who answered it, at EAP scores of the responses
  each examinee gave. S-X2 groups examinees by their summed score over all
  items, which a row with a missing response does not have. With
  \code{impute = 0} it is computed on the rows without missing responses
  (a message says how many were left out); where every row has a missing
  response, as in a booklet design, S-X2 is \code{NA} with a warning.
  With \code{impute = m > 0}, for each of \eqn{m} plausible values of every
  examinee (draws of the trait from its posterior given the responses,
  \code{\link{irt_scores}(method = "PV")}) the missing responses are drawn
  from the model at that value and S-X2 is computed on the completed data;
  \code{S_X2}, \code{df} and \code{groups} are the means over the
  imputations (\code{df} and \code{groups} rounded), the p-value is that
  of the mean statistic on that df, and \code{"tables"} are those of the
  first imputation. The draws use R's random number generator
  (\code{set.seed()} makes them repeatable). The mean of the imputed
  statistics ignores the variation between imputations, so its p-value is
  an approximation; imputing from the fitted model also pulls the tables
  towards it where much is missing.
}
\value{
  A data frame with one row per item: \code{item}, \code{S_X2},
  \code{df}, \code{p}, \code{groups} (score groups after merging),
  \code{outfit}, \code{z_outfit}, \code{infit}, \code{z_infit}. Attribute
  \code{"tables"} holds, per item, the merged tables: \code{observed} and
  \code{expected} counts (groups x categories; \code{NA} for a category
  that cannot occur in the group or was merged into a lower one, whose
  column holds the merged cell), \code{possible}, \code{scores} (the summed
  scores of each group) and \code{df}. For a fit of several groups, one
  row per group and item (rows named \code{group.item}) with the group in
  a first column \code{group}, and \code{"tables"} is a list of the groups'
  lists of tables.
}
\references{
  Orlando, M. and Thissen, D. (2000). Likelihood-based item-fit indices for
  dichotomous item response theory models. \emph{Applied Psychological
  Measurement}, 24, 50--64.

  Kang, T. and Chen, T. T. (2008). Performance of the generalized S-X2 item
  fit index for polytomous IRT models. \emph{Journal of Educational
  Measurement}, 45, 391--406.

  Wright, B. D. and Masters, G. N. (1982). \emph{Rating Scale Analysis}.
  MESA Press.
}
\seealso{\code{\link{person_fit}}, \code{\link{model_fit}},
  \code{\link{residuals.quenmire_fit}}.}
\examples{
fit <- irt_fit(lsat7, "2PL")
item_fit(fit)
attr(item_fit(fit), "tables")$item2
}
