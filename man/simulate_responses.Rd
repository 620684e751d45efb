\name{simulate_responses}
\alias{simulate_responses}
\alias{simulate.quenmire_fit}
\title{Simulate item responses from a model}
\description{
  Draws responses to dichotomous (1PL, 2PL, 3PL) or graded (1PL, 2PL)
  items in one or more dimensions, from given item parameters
  (\code{simulate_responses}) or from a fitted model (\code{simulate}), so
  that parameter recovery and power can be checked by refitting with
  \code{\link{irt_fit}}.
}
\usage{
simulate_responses(parameters, n = NULL, model = "2PL",
                   type = c("dichotomous", "graded"), dims = NULL, theta = NULL)

\method{simulate}{quenmire_fit}(object, nsim = 1, seed = NULL, n = NULL, theta = NULL, ...)
}
\arguments{
  \item{parameters}{a numeric matrix (or data frame) with one row per item
    in the layout of \code{coef()} of a fit: the slopes \code{a1} \dots
    \code{a<dims>}, then for dichotomous items the intercept \code{d} and
    optionally the guessing probability \code{g}, for graded items the
    intercepts \code{d1}, \code{d2}, \dots, padded with \code{NA} on the
    right for items with fewer categories. Row names become the item
    names.}
  \item{n}{number of examinees; not needed when \code{theta} is given. For
    \code{simulate}, \code{NULL} means the number of rows of the fitted
    data.}
  \item{model}{\code{"1PL"} (all slopes must be 1), \code{"2PL"} or
    \code{"3PL"} (dichotomous only; needs the guessing column); or an item
    family of \code{\link{irt_fit}} (\code{"4PL"}, \code{"graded"},
    \code{"sequential"}, \code{"gpcm"}, \code{"pcm"}, \code{"rsm"}, \code{"nominal"}), or one
    name per item, with \code{parameters} in the layout of \code{coef()}
    of such a fit (its column names are required; \code{type} is then not
    used, and polytomous items get scores from 0).}
  \item{type}{\code{"dichotomous"} or \code{"graded"}; an item of a graded
    model has one category more than it has intercepts.}
  \item{dims}{number of dimensions, that is of slope columns; \code{NULL}
    counts the columns named \code{a1}, \code{a2}, \dots (1 when the
    columns have no such names).}
  \item{theta}{\code{NULL} to draw each examinee's latent traits from the
    standard normal distribution of \code{dims} independent dimensions, or
    the traits themselves: a matrix with one row per examinee and one
    column per dimension (a vector for one dimension).}
  \item{object}{a \code{quenmire_fit} from \code{\link{irt_fit}}.}
  \item{nsim}{number of data sets.}
  \item{seed}{\code{NULL}, or a seed for \code{\link{set.seed}}; the random
    number state of the session is restored afterwards, as in the
    \code{simulate} methods of \pkg{stats}.}
  \item{\dots}{not used: an argument given here is an error that names it.}
}
\details{
  The category probabilities are those of the estimation core (computed
  with the same formulas, including the bound on probabilities and, for
  graded items, the cap of each boundary curve by the one before it), so
  that data simulated from out-of-order intercepts follow the model that
  \code{irt_fit} fits. Dichotomous items: \eqn{P = g + (1 - g)\,
  \mathrm{logistic}(a'\theta + d)}; graded items: \eqn{P(X \ge k) =
  \mathrm{logistic}(a'\theta + d_k)}.

  \code{simulate} draws the traits from the fit's latent distribution;
  for a fit with a latent regression (\code{irt_fit(covariates = )}),
  \code{n} equal to the fit's examinees (the default) draws each of them
  around its own regression mean, any other \code{n} from the normal
  with the traits' marginal mean and covariance.
}
\value{
  \code{simulate_responses}: an integer matrix with one row per examinee
  and one column per item, coded 0/1 for dichotomous items and 0, 1,
  \dots, \eqn{K - 1} for graded items, with the latent traits as attribute
  \code{"theta"}.

  \code{simulate}: a list of \code{nsim} such matrices (\code{sim_1},
  \dots), with the codes of the fitted data (graded codes from 0 or from 1,
  as there) and the item names of the fit, and the random number state
  used as attribute \code{"seed"}.
}
\seealso{\code{\link{irt_fit}}, \code{\link{coef.quenmire_fit}}.}
\examples{
parameters <- cbind(a1 = c(0.8, 1.2, 1.6, 2), d = c(1, 0.5, 0, -0.5))
x <- simulate_responses(parameters, n = 2000)
coef(irt_fit(x))

graded <- cbind(a1 = c(1, 1.5, 2), d1 = c(1.5, 1, 2), d2 = c(-0.5, -1, NA))
table(simulate_responses(graded, n = 500, type = "graded")[, 3])

fit <- irt_fit(lsat7)
sims <- simulate(fit, nsim = 2, seed = 1)
colMeans(sims$sim_1)
}
