\name{irt_fit}
\alias{irt_fit}
\alias{quenmire_fit}
\title{Fit an item response model}
\description{
  Calibrates dichotomous (1PL, 2PL, 3PL, 4PL) items and items with ordered
  or nominal categories (graded, sequential, generalized partial credit,
  partial credit, rating scale, nominal), one model per item if need be, in
  one or more latent dimensions, with confirmatory loading patterns,
  multiple groups and the Rasch model, by marginal maximum likelihood (EM
  over a quadrature grid, accelerated by squared extrapolation in the
  standard models and by Ramsay's step in the classic one), optionally
  under normal priors, or by the classic Bayesian mode for dichotomous
  items. By default every item parameter is
  free under a standard normal trait, missing responses are left out of the
  likelihood, and parameters can be fixed at given values (see
  \sQuote{Identification}).
}
\usage{
irt_fit(data, model = "2PL", dims = 1, grid = quadrature_grid(dims),
        type = c("auto", "dichotomous", "graded"), weights = NULL,
        anchors = NULL, start = NULL, prior = FALSE, fixed_guessing = TRUE,
        tol = 1e-4, verbose = FALSE, na_action = c("missing", "fail", "omit"),
        threads = NULL, identification = c("standard", "anchors"),
        constrained_items = NULL, fixed = NULL, max_iterations = 500,
        loadings = NULL, group = NULL, invariance = "all",
        person = NULL, item = NULL, response = NULL, cluster = NULL,
        shards = NULL, responses, se = TRUE, se_method = "observed",
        cluster_timeout = 600, density = "normal", density_smooth = 0,
        density_degree = NULL, structure = "auto", checkpoint = NULL,
        resume = NULL, covariates = NULL, covariate_data = NULL, method = "auto",
        seed = NULL)
}
\arguments{
  \item{data}{a matrix or data frame of whole-number responses, one row per
    examinee and one column per item. Dichotomous items are coded 0 (wrong)
    and 1 (correct); graded items by ordered category codes (see Details).
    Columns may be integer, double or logical; factors and text are
    refused.}
  \item{model}{the item model: \code{"1PL"}, \code{"2PL"} or
    \code{"3PL"}, in any case (\code{"2pl"} too), for dichotomous items
    (the 1PL and 2PL also for graded items, which the data codes or
    \code{type = "graded"} choose); or one of the item families
    \code{"4PL"}, \code{"graded"} (or \code{"grm"}), \code{"sequential"}
    (or \code{"continuation_ratio"}), \code{"gpcm"},
    \code{"pcm"}, \code{"rsm"} and \code{"nominal"} (see \sQuote{Item
    families}). For a mixed test, one name per item, by position or named
    by item, e.g. \code{c(rep("2PL", 30), rep("gpcm", 5))}. The 3PL and 4PL
    are for dichotomous items only. \code{"Rasch"} and
    \code{"common-slope"} (also \code{"common_slope"}), for dichotomous or
    graded items: the Rasch model holds the slopes at 1 and estimates the
    trait's variance; the common-slope model is the same model with the
    trait N(0, 1) and one slope per dimension shared by the items, equal to
    the Rasch model's standard deviation (\code{fit$common_slope}); the
    intercepts, the log-likelihood and \code{df} are the same in both
    (\code{coef()} shows the common slope in every item's row).}
  \item{dims}{number of latent dimensions.}
  \item{grid}{quadrature grid, a list with \code{nodes} (one row per node,
    \code{dims} columns) and \code{weights}, as \code{\link{quadrature_grid}}
    returns, or a quasi-Monte Carlo point set from \code{\link{qmc_grid}}
    (with \code{method = "QMCEM"}). The default product grid exists for 1
    to 5 dimensions; beyond, the default \code{method = "auto"} takes
    \code{qmc_grid(dims)}, or give a product grid such as
    \code{quadrature_grid(6, points = 5)} with \code{method = "grid"}. Weights that do not sum
    to 1 are divided by their sum (with a message). A grid of one node is
    refused; a grid with fewer than 5 distinct values in a dimension, or
    whose nodes span less than -3 \dots 3 or more than -8 \dots 8 in a
    dimension, gives a warning, since it cannot represent the standard
    normal trait distribution. A bifactor model (\code{structure}) takes
    \code{list(general = , specific = )}: the grid of its one or two
    general traits (default \code{quadrature_grid(1, points = 61)}, or
    \code{quadrature_grid(2, points = 31)} for two) and the
    one-dimensional grid of every specific trait (default
    \code{quadrature_grid(1, points = 21)}); either may be left out.}
  \item{type}{\code{"auto"} takes data coded only 0 and 1 (or only 1 and
    2) as dichotomous and any other codes as graded; \code{"dichotomous"}
    requires two codes, 0/1 or 1/2; \code{"graded"} (or \code{"grm"})
    treats the codes as ordered categories (0/1 and 1/2 data then become
    two-category graded items). Matched in any case. Data coded 1 and 2
    only are fitted as dichotomous items with 1 read as 0 (the lower
    response) and 2 as 1, with a message; \code{irt_scores} then takes new
    data in the same codes and reports patterns in them. When
    \code{"auto"} fits graded items while some items have only two codes
    (a stray code 2 in 0/1 data, say), a message names the item with more
    codes; give \code{"graded"} to fit graded items without it.}
  \item{weights}{\code{NULL}, or one positive finite case weight per row of
    \code{data}, as a plain numeric vector; when both the vector and the
    rows of \code{data} have names, the weights are matched to the rows by
    name (every row named once), otherwise taken in the order of the rows.
    Whole numbers are frequency
    weights, other values sampling weights; see \sQuote{Weights}. With
    \code{prior = TRUE} the weights must be reciprocals of whole numbers
    (1, 1/2, 1/3, ...) and are used as given. With long-format data
    (\code{person}, \code{item}, \code{response}): one weight per
    examinee, named by the examinee ids (in any order) or unnamed in the
    order of the examinees' first rows.}
  \item{anchors}{with \code{identification = "anchors"} (which giving
    \code{anchors} selects) and \code{dims} of 2 or more: \code{NULL} for the default
    anchor items, or one item per dimension, by number or name (names only
    when the item names are distinct and not empty), in
    increasing order. The \eqn{k}-th anchor loads on dimension \eqn{k} only
    and its parameters are held at their starting values, which identifies
    the dimensions. Must be \code{NULL} when \code{dims = 1}.}
  \item{start}{\code{NULL} for starting values from the responses
    (classical item statistics; with free guessing parameters or upper
    asymptotes, the EM first fits the other parameters with these held at
    their starts, 0.1006 and 0.8994, to a largest change of
    \code{max(tol, 0.01)}, and the full EM starts from there), or a matrix in the layout of
    \code{coef()} of a fit of the same items (or such a fit itself). For
    the standard models its finite entries replace the computed starting
    values, so a 3PL can start from a 2PL fit (its guessing column of 0
    keeps the usual start, 0.1006). For the classic model the matrix must
    have the model's layout, and for the 3PL the guessing column must lie
    strictly between 0 and 1 (from 0 with \code{prior = TRUE}). Rows and
    columns are matched as for \code{fixed}; entries for parameters an
    item does not have are ignored (a start is only a start).}
  \item{prior}{\code{FALSE} (maximum likelihood); a list of normal priors
    for the standard models, with any of \code{slope}, \code{intercept},
    \code{guessing} and (4PL) \code{upper}, each \code{c(mean, sd)} (the
    guessing and upper priors on the logit scale of \eqn{g} and \eqn{u};
    \code{slope} covers the category slopes of nominal items,
    \code{intercept} the steps and thresholds), which puts that prior on every free
    parameter of the type and maximises the log-likelihood plus the log
    prior (the fit's \code{core$log_prior} holds the latter; AIC and BIC
    are \code{NA}); or \code{TRUE}, the classic Bayesian mode for
    dichotomous items:
    each M-step adds a normal prior penalty around the starting values, and
    the guessing parameter of the 3PL is held at 0.1006 (the logit
    \eqn{-2.19}), whatever \code{start} says. The Bayesian 3PL needs \code{dims} of 2 or
    more and \code{fixed_guessing = TRUE}: in the other cases the core's
    Bayesian model reads the guessing entry of an item's parameters as its
    intercept, so \code{irt_fit} refuses them.}
  \item{fixed_guessing}{used with \code{prior = TRUE} and the 3PL only:
    whether the guessing parameter is kept outside the estimated parameter
    vector (the core's \code{fixed_guessing} flag); it must be \code{TRUE}
    there (see \code{prior}). Ignored otherwise.}
  \item{tol}{EM convergence tolerance: the iterations stop when the largest
    parameter change of an iteration is below it, or after
    \code{max_iterations} iterations (500 in the classic routines). In the standard models, every two iterations are followed
    by a step extrapolated along the path of the estimates, kept only when
    the log-likelihood there is no lower than two iterations before; an
    E-step at a step that is not kept does not count as an iteration.
    Below \code{1e-6} the M-steps of the items whose parameters are
    searched without an analytic Hessian (all but the 1PL and 2PL
    dichotomous items) end with Newton steps on their gradient, so that
    tolerances down to \code{1e-10} can be reached.}
  \item{verbose}{standard models: print one line per EM iteration
    (log-likelihood and largest change) to the R console. Classic model:
    the core's progress (one line updated per iteration), also on the R
    console. Without \code{verbose}, a standard fit in an
    interactive session that runs longer than two seconds shows one
    progress line, rewritten each iteration
    (\code{options(quenmire.progress = FALSE)} turns it off); nothing is
    printed in non-interactive sessions. Press Ctrl-C to stop a fit: the
    core stops after the iteration under way, frees its memory and ends
    the call with R's interrupt, as Ctrl-C ends any R code
    (\code{tryCatch(..., interrupt = )} sees it). Ctrl-C while the
    standard errors are computed keeps the fit without them, with a
    warning.}
  \item{na_action}{(in any case) what to do with missing responses:
    \code{"missing"} (the default) leaves them out of the likelihood;
    \code{"fail"} stops with an error that names the rows;
    \code{"omit"} leaves those rows out of the calibration, with a message
    that says how many. \code{NaN} is not a missing response: data with
    \code{NaN} are refused (use \code{NA}). See
    \sQuote{Missing responses}.}
  \item{identification}{\code{"standard"} (the default): every item
    parameter free, the trait standard normal, and in several dimensions
    the minimal rotational constraints of \code{constrained_items}.
    \code{"anchors"}: the classic model of the core's calibration routine,
    which holds anchor items (and, with graded items in one dimension, the
    item with the most categories) at their starting values; its results
    equal that routine's on the same input. \code{prior = TRUE} always
    fits the classic model.}
  \item{constrained_items}{standard models with \code{dims} of 2 or more:
    the \code{dims - 1} items (numbers or names) that carry the rotational
    constraints; the \eqn{k}-th of them has slopes fixed at 0 on
    dimensions \eqn{k + 1, \dots, d}. Default: items 1 to \code{dims - 1}.}
  \item{fixed}{standard models: \code{NULL}, or a matrix in the layout of
    \code{coef()} (or a fit) with \code{NA} where a parameter is free and
    the value at which it is held elsewhere. An item whose parameters are
    all given is a bank item: calibrating new items with the bank items
    fixed puts them on the bank's scale.
    Rows are matched to the items by their names and columns to the
    parameters by theirs (\code{a1}, \code{d}, \code{g}, ... as in
    \code{coef()}), in any order: a table with row names may give some of
    the items only, and a row named by an item that \code{invariance}
    splits across groups holds each of its copies (\code{item.group}). A
    table without row names must have one row per item, in the order of
    the items (the columns of \code{data}, or the sorted item ids of
    long-format data); columns without names are taken in the order of
    \code{coef()}. A name that is no item or parameter of the model, a
    value for a parameter an item does not have (a guessing parameter of a
    2PL item; its 0 in \code{coef()} of a 2PL fit is accepted), and
    guessing or upper asymptotes outside (0, 1), or a guessing parameter
    not below the upper asymptote, are refused.}
  \item{max_iterations}{the EM iteration limit of the standard models, at
    most 1e7 (the classic routines stop at 500).}
  \item{loadings}{standard models: \code{NULL} (exploratory), or a
    confirmatory loading pattern, as a list of the items (numbers or names)
    of each trait, such as \code{list(F1 = 1:5, F2 = 6:10)}, or as a
    matrix with one row per item (matched to the items by its row names
    when it has them, in any order) and one column per trait, \code{TRUE}
    (or non-zero) where the item has a slope on the trait. The other
    slopes are fixed at 0 (for a nominal item, all its category slopes on
    a trait it does not load on; the one-slope families \code{"pcm"} and
    \code{"rsm"} are for one dimension), \code{dims} is taken from the
    pattern, the
    traits keep mean 0 and variance 1 and their correlations are
    estimated (see \sQuote{Latent structure}). A trait with no item, or an
    item on no trait, is refused.}
  \item{group}{standard models of every item family: \code{NULL}, or one
    group per row of \code{data} (a factor, or values made into one; at
    most 127 groups), matched to the rows by name as \code{weights} are. With long-format data, the name of the column of
    \code{data} that holds each examinee's group, the same in all of the
    examinee's rows.
    The first level is the reference group, whose traits are N(0, I) (its
    correlations free under \code{loadings}, its variance free for the
    Rasch model); the other groups' means, standard deviations and
    correlations are estimated. Every group needs at least 10 examinees.}
  \item{invariance}{with \code{group}: the items whose parameters are the
    same in every group, \code{"all"} (the default), \code{"none"}, or
    item numbers or names. Every other item gets its own parameters in each
    group (its coefficients appear as rows \code{item.group}; parameters a
    partial credit or rating scale item shares with the other items of its
    family stay shared). With
    \code{"none"} the other groups' latent distributions are held like the
    reference group's, since nothing links the scales.}
  \item{se}{whether to compute the standard errors of the item parameters
    (and of the latent parameters a fit estimates) after the fit (see \sQuote{Standard errors}); with \code{FALSE},
    \code{vcov(fit)} computes them when asked. With long-format data
    (\code{person}, \code{item}, \code{response}) a design whose
    information would not fit in half the available memory is kept
    without them, with a warning; over a \code{cluster} they are computed
    only here (see \sQuote{Calibration over a cluster}).}
  \item{se_method}{how the standard errors are computed: \code{"observed"}
    (default), \code{"numerical"}, \code{"crossprod"} or \code{"sandwich"};
    see \sQuote{Standard errors}.}
  \item{density}{the trait's distribution: \code{"normal"} (default),
    \code{"EH"}, an empirical histogram on the grid, or \code{"davidian"},
    a Davidian curve, estimated along with the items (one dimension,
    standard models, response matrices; see \sQuote{Empirical histogram}
    and \sQuote{Davidian curves}).}
  \item{density_degree}{with \code{density = "davidian"}: the degree of
    the curve's polynomial, 1 to 10 (\code{NULL}: 4).}
  \item{structure}{how a loading pattern is integrated: \code{"auto"}
    (default) integrates a bifactor pattern of three or more traits by
    dimension reduction (with a message) and any other on the product
    grid; \code{"bifactor"} insists on the reduction, with an error that
    says why when the pattern does not qualify; \code{"testlet"} fits the
    testlet model by the same reduction; \code{"product"} uses the
    product grid. A bifactor pattern has one or two general traits that
    every item loads on, and specific traits, each item on one at most
    (two general traits: the two-tier model, whose general traits have
    their correlation estimated). Its specific traits are uncorrelated
    with every other trait, all traits have variance 1 in the reference
    group, and the integral is the general traits'
    grid times one one-dimensional integral per specific trait, so the
    work grows with the number of specific traits, not exponentially. It
    takes the normal density and \code{group}: in every group after the
    reference group (which keeps N(0, 1) traits) the general traits' means
    and SDs are estimated, and the SD of each specific trait that an item
    held equal across groups (\code{invariance}) loads on, the specific
    traits keeping mean 0 and no correlation. The testlet model
    (\code{"testlet"}, one general trait, a specific trait per testlet)
    is the bifactor model with each item's slope on its testlet's trait
    tied to its slope on the general trait, \eqn{a_i(\theta + \gamma_{s(i)})}
    with \eqn{\gamma_s \sim N(0, \sigma_s^2)}, and every testlet's SD
    \eqn{\sigma_s} estimated (in every group) in place of its slopes: the
    parameterisation of Bradlow, Wainer and Wang (1999), in which
    \eqn{\sigma_s^2} is the variance of the testlet effect; with
    \code{model = "1PL"} the slopes stay 1 (the Rasch testlet model).
    \code{fit$latent$sds} holds the testlet SDs. Scores of every kind, the
    log-likelihood and standard errors work for it (\code{se_method =
    "observed"} and \code{"numerical"} take the Hessian from differences
    of the gradient of the reduced log-likelihood; \code{"crossprod"} and
    \code{"sandwich"} each pattern's score from differences of its reduced
    log-likelihood); \code{\link{model_fit}} takes it (its margins'
    moments under the same reduction); the other fit statistics do not
    yet.}
  \item{covariates}{a one-sided formula, such as \code{~ age + sex + ses},
    for a latent regression: the trait means are linear in these person
    covariates (one coefficient column per dimension) around the residual
    covariance, which the model estimates as it estimates the latent
    covariance without covariates (see \sQuote{Latent regression}). The
    formula must keep the intercept; \code{~ 1} is the model without
    covariates. Standard models with the normal density. Long-format data
    with covariates are fitted as a response matrix (one row per person,
    in the order of their first rows; a message says so), without
    \code{cluster}, \code{shards}, \code{weights} and \code{group}.}
  \item{covariate_data}{with \code{covariates}: a data frame with one row
    per row of \code{data}, in the same order (or with the row names of
    \code{data}), holding the formula's variables. For long-format data,
    either \code{NULL}, the covariates then being columns of \code{data}
    with one value per person, or a data frame with one row per person
    and a column named as \code{person} holding the ids. A missing or infinite
    covariate value is an error naming the covariate and the first row:
    no examinee is dropped for it.}
  \item{method}{how the model is estimated (standard models of response
    matrices): \code{"grid"}, EM on a product grid; \code{"QMCEM"},
    quasi-Monte Carlo EM on a fixed point set (\code{grid}, by default
    \code{qmc_grid(dims)}, 5,000 points); \code{"MHRM"},
    Metropolis-Hastings Robbins-Monro, with \code{grid} (by default the
    product grid up to 3 dimensions, \code{qmc_grid(dims)} beyond) for the
    log-likelihood, the scores and the methods that integrate over the
    traits; or \code{"auto"} (default), the product grid for 1 to 5
    dimensions or when \code{grid} is given, QMCEM beyond, with a message
    that says so. See \sQuote{Many dimensions}.}
  \item{seed}{with \code{method = "MHRM"}: a whole number from 0 to
    \eqn{2^{53}} that fixes its random draws; \code{NULL} (default) draws
    one from R's generator, so that \code{set.seed()} does. The fit is the
    same for every number of threads.}
  \item{density_smooth}{with \code{density = "EH"}: passes of a
    [1, 2, 1] / 4 kernel over each group's histogram in every EM cycle,
    before it is standardised; 0 (default) for none.}
  \item{threads}{number of threads of the core's parallel loops for this
    call; \code{NULL} takes \code{\link{quenmire_threads}()}. The estimates
    are the same for every number of threads. With \code{cluster}, the
    number of threads of each worker.}
  \item{person, item, response}{long-format data: the names of the columns
    of \code{data} (a data frame with one row per response) that hold the
    examinee id, the item id and the response code. See the section
    \sQuote{Long-format data}.}
  \item{cluster}{long-format data only: where the E-step runs. A cluster
    of the \pkg{parallel} package (\code{parallel::makeCluster()}, PSOCK
    workers on this machine or on SSH hosts), a cluster made by
    \code{mirai::make_cluster()}, or \code{"mirai"}: the daemons set by
    \code{mirai::daemons()} (local, over SSH or through a scheduler),
    which take the blocks as they come. See the section \sQuote{Calibration
    over a cluster}.}
  \item{shards}{with \code{cluster}: one source per worker (with
    \code{cluster = "mirai"}, any number of them) from which a worker loads its own long-format data frame (with the columns
    \code{person}, \code{item} and \code{response}), as a path to an
    \code{.rds} file readable on the worker or a function that returns the
    data frame when called there; \code{data} is then left out, and this
    process never holds the responses. Each shard's examinees must be its
    own (an id in two shards counts as two examinees). \code{weights} are
    not available with \code{shards}. See \sQuote{Calibration over a
    cluster}.}
  \item{cluster_timeout}{with \code{cluster}: the seconds every worker may
    take to answer one exchange with it (loading the package, receiving,
    loading or opening its shard, the E-step of one EM iteration, the
    log-likelihood, and later its scores); a worker that has not answered
    by then (its process stopped, its host stalled) is taken for lost, as
    one whose process ended: its blocks go to the workers left. The default,
    600, is ten minutes; give more for shards that take longer than that
    to load or for E-steps as long, or \code{Inf} to wait without limit.}
  \item{checkpoint}{long-format data only: the path of a file to which the
    state of the EM is written at the start of every cycle of its
    acceleration (every two or three iterations), replacing the previous
    state, so that a fit that stops (its process ended, the cluster lost
    all its workers, \code{max_iterations} reached) can go on with
    \code{resume}.}
  \item{resume}{long-format data only: the path of a file written by a fit
    with \code{checkpoint}: the fit goes on from that state, with the data
    and arguments of the fit that wrote it (a message says so). It repeats
    the rest of the original fit exactly, so it ends at the estimates an
    uninterrupted fit reaches; a checkpoint of other items, item models,
    free parameters or grid is refused. \code{tol} and
    \code{max_iterations} may differ (the iterations count on from those
    done).}
  \item{responses}{the data, by another name: \code{irt_fit(responses =
    df, person = "id", item = "item", response = "score")}.}
}
\details{
  \strong{Models.} With slopes \eqn{a}, intercept \eqn{d} and guessing
  \eqn{g}, a dichotomous item has \eqn{P(x = 1 \mid \theta) = g + (1 - g)
  / (1 + \exp(-(a'\theta + d)))}; the 1PL fixes every slope at 1 and the
  1PL and 2PL have \eqn{g = 0}. A graded item with \eqn{K} categories has
  \eqn{K - 1} intercepts \eqn{d_1 > \dots > d_{K-1}} and
  \eqn{P(x > k \mid \theta) = 1 / (1 + \exp(-(a'\theta + d_k)))}. The latent
  traits have a standard normal distribution, represented by \code{grid}.

  \strong{Graded codes.} The categories of an item run from the lowest code
  in the whole data set (0 or 1) to the item's highest code, and every code
  in between must occur for that item; data coded from 0 and from 1 give
  the same fit. Codes must be whole numbers from 0 to 127 (126 when the
  coding starts at 0), since the core keeps each response in one byte.
  Every item, dichotomous or graded, must show at least two different
  responses.

  \strong{Items held fixed.} Some items keep their starting values, which
  sets the scale of the latent traits; \code{summary()} marks them and
  they add nothing to the parameter count. With several dimensions these
  are the anchor items: \code{anchors}, or by default items
  \eqn{1, 1 + s, 1 + 2s, \dots} with \eqn{s = \lceil I / d \rceil}, where
  the \eqn{k}-th anchor has a slope of 1 (its starting value) on dimension
  \eqn{k} and 0 on the others. With one dimension, dichotomous items are all
  estimated; for graded items the core holds one item fixed: the item with
  the most categories (the first of them on a tie) when it computes the
  starting values itself, and item 1 when \code{start} is given.

  \strong{Parameter count.} \code{logLik()} reports as its \code{df} the
  number of item parameters the core estimated, that is, the slopes,
  intercepts and (3PL) guessing parameters of the items not held fixed; it
  is the count behind the AIC and BIC, so \code{AIC(fit)} and
  \code{BIC(fit)} equal \code{fit$aic} and \code{fit$bic}, computed from
  the log-likelihood, this count and \code{nobs(fit)} (see
  \sQuote{Weights}). The Bayesian mode
  reports no AIC or BIC; its \code{df} counts the slopes and intercepts of
  the items not held fixed (its guessing parameters are not estimated), and
  the prior is not taken into account. With \code{density = "EH"} the
  count includes the histogram's free weights (see \sQuote{Empirical
  histogram}).
}
\section{Latent regression}{
  With \code{covariates}, examinee \eqn{i}'s trait is
  \eqn{\theta_i \sim N(x_i'B, \Sigma_g)}, where \eqn{x_i} holds the
  model matrix of the formula (intercept first), \eqn{B} one column per
  dimension and \eqn{\Sigma_g} the residual covariance of the examinee's
  group, free where the latent covariance would be without covariates
  (fixed at the identity for the 2PL in one group, the variances free for
  the Rasch model, the correlations free under a loading pattern, every
  entry of the focal groups free when items are held equal). The
  intercept is held at 0, as the trait mean is without covariates; with
  \code{group}, the intercept becomes one column per group, the reference
  group's at 0 and the others free where their means would be.

  On the fixed grid each examinee's prior is the normal density at the
  nodes around \eqn{x_i'B}, normalised over the nodes, so that examinees
  with the same responses but other covariates are not pooled. After every
  E-step the coefficients take the weighted least-squares step on the
  difference between each examinee's posterior mean and prior mean on the
  grid, and the free entries of \eqn{\Sigma_g} the matching step on the
  second moments; the fixed point is the maximum of the grid likelihood
  that the fit reports. The cost per EM cycle grows with the examinees,
  the items answered and the nodes, plus \eqn{N p d} per cycle for
  \eqn{p} covariates (and \eqn{N p^2} once); each examinee's prior takes
  \eqn{G} numbers of memory.

  \code{\link{latent_regression}(fit)} gives the coefficients with
  standard errors, the residual covariances and \eqn{R^2}; EAP, MAP and
  plausible values from \code{\link{irt_scores}} condition on the
  covariates. The standard errors (\code{se}, \code{vcov(fit)}) cover the
  item parameters, the free entries of the residual covariances (named
  \code{residual_sd_theta.group} and the like) and the free coefficients
  (named \code{term:trait}) together, from one information matrix.
}

\section{Empirical histogram}{
  With \code{density = "EH"} the trait's distribution is not taken to be
  normal: its weights on the nodes of the grid are estimated with the items.
  After each E-step a group's node weights become its examinees' posterior
  node totals, normalised to sum 1 (smoothed with \code{density_smooth}
  passes of the [1, 2, 1] / 4 kernel, the end nodes reflected). The
  reference group's histogram (every group's, when no item is held equal
  across groups) is then moved back to mean 0 and SD 1, which identifies
  the scale of the items: with \eqn{m} and \eqn{s} the weights' mean and SD
  on the nodes, the new weight of node \eqn{x_j} is the old weights' linear
  interpolation at \eqn{m + s x_j} (0 beyond the grid),
  normalised. The other groups' histograms keep their location and scale,
  as their normal means and SDs would. The grid must have one dimension
  and at least 5 equally spaced nodes, as \code{quadrature_grid(1)} has;
  the Rasch model, whose SD is a parameter, takes the normal density.

  A standardised histogram of \eqn{G} nodes has \eqn{G - 3} free
  parameters (\eqn{G} weights less one for their sum and two for the fixed
  mean and SD), any other \eqn{G - 1}: the EH adds \eqn{G - 3} parameters per
  group to those of the normal model, and \code{logLik()}, \code{AIC()} and
  \code{BIC()} count them (\code{fit$latent$estimated}). The estimated
  weights are \code{fit$latent$histogram} (nodes x groups; the reference
  group's also \code{fit$grid$weights}), and
  \code{plot(fit, which = "density")} draws them against the normal. EAP
  scores and the fit statistics integrate over each group's histogram; MAP
  scores and plausible values take as the prior the smooth mixture of
  normals \eqn{N(x_g, h^2)} at the nodes (spacing \eqn{h}) weighted by the
  histogram. The standard errors treat the histogram as known: they are
  those of the item parameters at the estimated density (the summary says
  so). The histogram's free weights make the EM slower to settle than
  under the normal density; a smaller \code{tol} brings the estimates
  closer to the maximum.
}
\section{Davidian curves}{
  With \code{density = "davidian"} each group's trait follows a Davidian
  curve of degree \eqn{k} (\code{density_degree}; Woods and Lin, 2009):
  the density \eqn{P_m(z)^2 \phi(z)} (normalised), with \eqn{\phi} the
  standard normal density and \eqn{P_m} the polynomial of degree \eqn{k}
  whose coefficients \eqn{m_0, \dots, m_k} form a unit vector, given by
  \eqn{k} angles (\eqn{m_0 = \cos a_1}, \eqn{m_1 = \sin a_1 \cos a_2},
  \dots, \eqn{m_k = \sin a_1 \cdots \sin a_k}). The curve is standardised
  to mean 0 and SD 1 (its moments follow from the normal's) and, for a
  group whose normal mean and SD are free, moved to them; its node weights
  on the grid are the density at the nodes, normalised. Each EM cycle's
  latent step maximises \eqn{\sum_g n_g \log w_g} over the angles (and
  the free mean and SD) numerically; the angles start at 0.1, off the
  normal (all angles 0), which is a stationary point of that step. The
  curve adds \eqn{k} parameters per group, counted by \code{logLik()},
  \code{AIC()} and \code{BIC()}; \code{fit$latent$davidian} holds the
  coefficients (groups x \eqn{k + 1}) and \code{fit$latent$histogram}
  the node weights, which the scores, the fit statistics, the standard
  errors (density taken as known, as for the EH) and
  \code{plot(fit, which = "density")} use as for the EH.
}
\section{Many dimensions}{
  A product grid of \eqn{p} points per dimension has \eqn{p^d} nodes, so
  beyond five dimensions it either exceeds the limit of 50,000 nodes or
  has too few points to represent the trait. \code{method = "QMCEM"}
  integrates on a fixed quasi-Monte Carlo point set instead
  (\code{\link{qmc_grid}}: Halton points mapped to the standard normal,
  each of weight \eqn{1/M}). The point set is fixed, so the EM is that of
  one discrete model, with the stop rule, the acceleration, the
  log-likelihood and the standard errors of the grid; the estimates are
  deterministic, the same for every number of threads, and their Monte
  Carlo error shrinks as the number of points grows (\code{grid =
  qmc_grid(dims, points = )}). The reported log-likelihood is the point
  set's estimate of the marginal log-likelihood.

  With an estimated latent distribution (the correlations of a
  confirmatory model, or groups) the points are weighted by the ratio of
  its density to the density they sample (importance weights). Since
  that ratio varies widely when the two differ much, the points are moved
  to the estimated distribution (\eqn{\mu + L z}, \eqn{L} the Cholesky
  factor of the covariance) and the EM run again from its estimates, at
  most three times, until the points' distribution is within 0.05 of the
  estimate in every mean, standard deviation and correlation
  (\code{fit$core$point_moves} says how many moves were made;
  \code{fit$iterations} counts the iterations of every run); with
  several groups the points follow the reference group. Exploratory
  models keep the standard normal points; since their likelihood is
  nearly flat along rotations of the trait, along which EM moves slowly,
  every M-step is followed by a move of the items to the trait's
  posterior mean and covariance (parameter expansion, with a lower
  triangular map that keeps the zero slopes of \code{constrained_items}),
  for items of the logistic, graded and sequential kinds without priors,
  shared parameters or fixed entries that such a move would change. The
  model and its parametrisation stay as they are; the EM reaches a given
  log-likelihood in fewer iterations. MH-RM moves the items and the draws
  of exploratory models in the same way after every cycle, by its gain.

  QMCEM is for the standard models of response matrices with a normal
  trait (not the classic routines, long-format data or the histogram
  densities).

  \code{method = "MHRM"} (Cai, 2010) draws every examinee's traits by
  five Metropolis-Hastings random-walk steps per cycle (the walk's scale
  tuned in the burn-in to an acceptance rate of 0.2 to 0.4) and moves the
  parameters by a Robbins-Monro step on the complete-data log-likelihood
  of the draws: 300 burn-in cycles and 100 cycles averaged into a start,
  both with gain 1, then gains \eqn{1/k} until every change is below
  \code{tol} in 3 successive cycles (default \code{tol = 1e-3}) or
  \code{max_iterations} cycles of that stage (default 2,000). The draws of
  an examinee come from a stream of its own for each cycle (splitmix64 on
  the seed, the cycle and the row), so the fit is the same for every
  number of threads. \code{fit$iterations} counts every cycle;
  \code{fit$core$mhrm} has the cycles of the last stage
  (\code{final_cycles}), its acceptance rate and the walk's scale; a run
  that reaches the cycle limit warns. The observed information, from
  which the standard errors (\code{se_method = "observed"}) come, is
  accumulated over 200 further cycles of draws at the estimates by
  Louis' identity, the variance of the complete-data score taken examinee
  by examinee (with \code{se = FALSE} these cycles are not run, and
  standard errors asked for later by \code{vcov()} come from the observed
  information integrated on \code{grid}, as do those of the other
  \code{se_method}s). The log-likelihood is that of the estimates integrated on
  \code{grid}. MH-RM fits one group with a normal trait and items
  without shared parameters. It is interrupted by Ctrl-C and shows a
  progress line in long runs.
}

\section{Standard errors}{
  The standard errors come from the curvature of the marginal
  log-likelihood at the estimates, over the parameters that were estimated
  (fixed parameters, items held at their starting values, the slopes of
  the 1PL, the unused guessing column of the 1PL and 2PL and the guessing
  parameter of the Bayesian 3PL have none: \code{NA}). With priors
  (\code{prior = list(...)} or \code{prior = TRUE}) it is the curvature of
  the log posterior, the penalised objective that was maximised, and the
  printed output says so.
  The guessing parameter \code{g} (and the upper asymptote \code{u} of the
  4PL) is estimated on the logit scale; its SE is given on the probability
  scale, \eqn{g (1 - g)} times that of the logit (the delta method), and
  \code{confint} turns the logit's Wald interval back into probabilities,
  so that it stays inside (0, 1). A parameter that items share (the slope
  of \code{"pcm"} items, the slope and thresholds of \code{"rsm"} items) is
  one parameter, with one row in \code{vcov} (named after its first item)
  and its SE in the row of every item that shares it.

  Fits that estimate latent parameters (loading patterns, groups, the
  Rasch and common-slope models) have them in the same information as the
  item parameters, so every method accounts for the uncertainty of both.
  The core estimates each group's means \eqn{\mu}, log standard deviations
  and atanh of the canonical partial correlations; their SEs are reported
  for the means, the standard deviations and the correlations by the delta
  method, in rows of \code{vcov} after the items' named
  \code{mean_F1}, \code{sd_F1}, \code{cor_F1_F2} (traits as in
  \code{fit$latent}; with groups the group after a dot, as in
  \code{mean_F1.focal}). In the common-slope model the reference group's
  SD is the common slope, \code{common_slope_theta}, whose SE the slope
  column of every item shows; the other groups' means and SDs are in its
  units. \code{confint} takes the intervals of SDs and slopes on the log
  scale and of correlations on the atanh scale, so that they stay above 0
  and inside (-1, 1). The complete-data score of a latent parameter
  \eqn{\xi} of an examinee at node \eqn{g} is
  \eqn{\partial \log w_g / \partial \xi} of the examinee's group's node
  weights, which enters Louis' identity and the per-pattern scores like the
  items' scores.

  Every method takes one E-step at the estimates (a pass over the response
  patterns, the cost of one EM iteration) and then:
  \describe{
    \item{\code{"observed"}}{the observed information by Louis' identity:
      the expected complete-data curvature minus the posterior variance of
      the complete-data score. Besides the E-step this counts pairs of
      responses at every node, about \eqn{I/2} times the work of one
      E-step, with a table of \eqn{I^2 K^2 G / 2} numbers for \eqn{I}
      items of \eqn{K} categories on \eqn{G} nodes. The default: exact up
      to rounding, and cheaper than the fit.}
    \item{\code{"numerical"}}{the observed information by central
      differences of the gradient (Fisher's identity), at two step sizes
      combined by Richardson's rule: four E-steps per free parameter, so
      about \eqn{4P} EM iterations for \eqn{P} parameters. A check of
      \code{"observed"}, with which it agrees to about five digits or
      better.}
    \item{\code{"crossprod"}}{the sum over response patterns of the outer
      products of their scores (plus the prior curvature): one E-step and
      a pass of \eqn{P^2/2} operations per pattern. Cheap, but it needs
      large samples to approach the observed information.}
    \item{\code{"sandwich"}}{\eqn{H^{-1} B H^{-1}} with \eqn{H} the
      observed information and \eqn{B} the score cross products: the cost
      of both. Robust when the model is misspecified. With sampling
      weights (see \sQuote{Weights}) \eqn{B} sums the squared weights;
      with frequency weights, the weights.}
  }
  All derivatives of the item response functions are finite differences
  of the core's own functions, so every item kind has them. When the
  information matrix is not positive definite (the estimates are not at a
  strict maximum: the model is not identified by the data, or the EM did
  not get there), a warning names the items whose parameters lie in the
  offending directions and their SEs are \code{NA}.
}
\section{Warnings}{
  \code{irt_fit} warns when the EM stopped at its limit of 500 iterations
  (\code{converged} is then \code{FALSE}), when the model has more
  parameters than there are examinees, when an item not held fixed ends
  with a slope beyond 20 or an intercept beyond 30 in size (the data do not
  identify it: too few examinees, or responses that the trait orders
  perfectly), and when \code{start} has slopes beyond 20 in size.
}
\section{Memory}{
  The core keeps a posterior weight for every quadrature node and every
  distinct response pattern, and tables of every item and category at
  every node. Where the system reports the memory it has available (Linux:
  \code{MemAvailable} in \file{/proc/meminfo}), \code{irt_fit} and
  \code{irt_scores} estimate this need before calling the core and refuse
  with an error that names the figure, the grid size and the number of
  patterns when it exceeds what is available. Should an allocation in the
  core still fail, the error says that memory ran out and during which
  step.
}
\section{Weights}{
  The estimates do not change when every weight is multiplied by the same
  constant: the core works with the weights scaled to a mean of 1. What the
  weights mean decides the number of examinees \eqn{N} (\code{nobs()},
  the BIC) and the scale of the log-likelihood:
  \itemize{
    \item \strong{Frequency weights}: when every weight is a whole number
      (and their total is below \eqn{2^{53}}), a row of weight \eqn{w}
      stands for \eqn{w} examinees with that row's responses.
      \eqn{N} is the total of the weights and the log-likelihood is that of
      the expanded data, so a table of distinct response patterns with
      \code{weights = freq} gives the \eqn{N} of the data it tabulates,
      and its estimates, log-likelihood, AIC and BIC up to the EM
      tolerance.
    \item \strong{Sampling weights}: any other weights are scaled to sum to
      the number of rows, which is \eqn{N}; the log-likelihood is the
      weighted total with the weights so scaled.
  }
  Survey weights that sum to 1 are therefore sampling weights with
  \eqn{N} the number of rows. With \code{prior = TRUE} the weights are
  passed as given and \eqn{N} is the number of rows. \code{fit$weights}
  holds the weights as given (rows left out removed) and
  \code{fit$weights_kind} says \code{"frequency"}, \code{"sampling"},
  \code{"divisors"} (\code{prior = TRUE}) or \code{"none"}.
}
\section{Identification}{
  In one dimension the standard normal trait identifies the model: every
  item parameter is free (the 1PL holds the slopes at 1). With \eqn{d \ge
  2} dimensions the traits are N(0, I) and only the minimal rotational
  constraints are added: the \eqn{k}-th of \code{constrained_items}
  (\eqn{k = 1, \dots, d - 1}) has zero slopes on the dimensions after
  \eqn{k}, \eqn{d(d - 1)/2} zeros in all. The fit's \code{free} matrix
  says which parameters were estimated; \code{df}, \code{logLik()},
  \code{AIC()} and \code{BIC()} count them.

  Before fitting a standard model, \code{irt_fit} checks that the items
  can carry it. An exploratory model (no \code{loadings}) in \eqn{d \ge 2}
  dimensions on \eqn{I} items is refused unless \eqn{(I - d)^2 \ge I + d}
  (the bound of Ledermann: below it the item correlations cannot determine
  the slopes, whose estimates would be arbitrary and whose EM would wander
  to its iteration limit, so 2 dimensions need 5 items and 3 need 6); a
  loading pattern fits a constrained structure instead. A model with more
  free parameters (those of the latent distribution included) than the
  response patterns have free probabilities (per group, the number of
  possible patterns less one) gets a warning at once: no data identify its
  parameters, though its fitted pattern probabilities and log-likelihood
  are defined. Models with normal priors (\code{prior} as a list) are not
  checked, as the priors identify what the data leave open.
}
\section{Latent structure}{
  The latent distribution's parameters (the means, standard deviations and
  correlations of each group's traits) are estimated in the same EM loop as
  the items. On the fixed grid a group's normal distribution is its
  density at the nodes, normalised to sum 1; after each item M-step the
  free latent parameters maximise \eqn{\sum_g n_g \log w_g} over the
  group's posterior node totals \eqn{n_g}, with the normalisation inside,
  which is the exact M-step of the model on the grid (so the
  log-likelihood increases at every cycle and the estimates are its
  maximum), and the nodes are re-weighted. \code{fit$latent} holds the
  groups, \code{means}, \code{sds}, \code{covariances} and
  \code{correlations} (one matrix per group), and \code{estimated}, their
  number, which \code{df} counts. \code{fit$grid$weights} are the
  reference group's estimated node weights. A model whose item parameters
  are all fixed but whose latent distribution has free parameters is
  estimated (for instance a correlation under items of a bank). Exploratory
  solutions are rotated with \code{\link{irt_rotate}}; multiple-group fits
  are tested for differential item functioning with \code{\link{irt_dif}}.
  Scores (\code{\link{irt_scores}}) use each examinee's group
  distribution. \code{\link{item_fit}}, \code{\link{model_fit}} and
  \code{\link{summed_scores}} take fits of several groups (each group under
  its own latent distribution) and fits with estimated latent parameters;
  \code{plot(fit, group = )} draws the items as one group answers them;
  person fit, residuals and simulation refuse fits of several groups (fit a
  group alone for them). Loading patterns and groups take every item
  family (\code{"pcm"} and \code{"rsm"} are for one dimension) as well as
  \code{"Rasch"} and \code{"common-slope"}.
}
\section{Item families}{
  Every family is a standard model (trait N(0, 1), or N(0, I) with the
  rotational constraints), works with missing responses, \code{weights},
  \code{fixed}, \code{start}, normal priors, \code{\link{irt_scores}},
  \code{\link{item_fit}}, \code{\link{model_fit}}, \code{plot} and
  \code{simulate}, and may be mixed with the others in one test. With
  \eqn{\eta = a'\theta} and columns of \code{coef()}:
  \describe{
    \item{\code{"4PL"}}{\eqn{P = g + (u - g)\,\mathrm{logistic}(\eta + d)};
      columns \code{a1} \dots, \code{d}, \code{g}, \code{u}. The guessing
      and upper asymptotes stay inside (0, 1): the core searches their
      logits (starting at 0.1 and 0.9).}
    \item{\code{"sequential"}}{sequential (continuation-ratio) model for
      ordered categories: step \eqn{k} is passed by those who reached it
      with \eqn{P(X \ge k \mid X \ge k - 1) = \mathrm{logistic}(\eta +
      d_k)}, so \eqn{P(X = c) = S_1 \cdots S_c (1 - S_{c+1})}; columns
      \code{a1} \dots, \code{d1} \dots \code{d}\eqn{_{K-1}} as for graded
      items, but the intercepts need no order. In several dimensions too.}
    \item{\code{"gpcm"}}{generalized partial credit: category \eqn{k} has
      \eqn{P_k \propto \exp\sum_{j \le k}(\eta + d_j)}, \eqn{P_0 \propto
      1}; step intercepts \code{d1} \dots \code{d}\eqn{_{K-1}}, one per
      category boundary (the boundary location is \eqn{-d_j / a}). In
      several dimensions too.}
    \item{\code{"pcm"}}{partial credit: the generalized model with one
      slope shared by all its items (the Rasch partial credit model with the
      trait variance \eqn{a^2}). Slopes fixed at 1 instead: \code{model =
      "gpcm"} with the slope column of \code{fixed} set to 1. One dimension.}
    \item{\code{"rsm"}}{rating scale: steps \eqn{d_j = d + t_j}, an item
      location \code{d} and thresholds \code{t1} \dots shared by all
      its items, with \eqn{t_1 = 0}, and one shared slope. The items need
      the same number of categories. One dimension.}
    \item{\code{"nominal"}}{nominal response: \eqn{P_k \propto
      \exp(a_k'\theta + d_k)} with the first category as reference
      (\eqn{a_0 = 0}, \eqn{d_0 = 0}); columns \code{a1.1} (dimension 1,
      category 1) \dots, then \code{d1} \dots. Category slopes \eqn{k a}
      and intercepts \eqn{d_1 + \dots + d_k} give the generalized partial
      credit model.}
  }
  Parameters shared by items (the slopes of \code{"pcm"}, the slopes and
  thresholds of \code{"rsm"}) are one parameter each in \code{df}; the
  M-step estimates the items that share them together. A normal prior
  given by \code{prior} applies to every item's copy of a shared
  parameter.
}
\section{Missing responses}{
  By default (\code{na_action = "missing"}) a missing response adds nothing
  to its examinee's likelihood (missing at random), so booklet designs and
  omitted items need no special treatment; each item's M-step uses the
  examinees who answered it. The classic routines have no code for a
  missing response (they would read one as 0), so with
  \code{identification = "anchors"} or \code{prior = TRUE} a missing
  response is an error that names the rows concerned, unless
  \code{na_action = "omit"}. With \code{"fail"} missing values are always
  refused; with \code{na_action = "omit"} rows with any are dropped
  before the calibration, the fit's \code{nobs} counts only the rows used,
  \code{fit$omitted} holds the numbers of the rows dropped, and
  \code{\link{irt_scores}} reports missing scores for them.
}
\section{Long-format data}{
  With \code{person}, \code{item} and \code{response}, \code{data} holds
  one row per observed response, in any order, for the standard models and
  every item family of \code{model} (one name, or one per item named by
  item or in the order of the items below). No examinee x item
  matrix is built: the core keeps per examinee the items it answered, so
  memory and the time of an E-step follow the number of responses (about
  17 bytes per response and 32 per examinee, beside tables of the items
  and a tile of posteriors of fixed size). Examinees come in the order of their first row, items in the
  order of the levels of a factor item column, otherwise sorted. A pair of
  rows for the same examinee and item is refused, and so are codes that are
  not whole numbers in 0 ... 127; a response code \code{NA} is left out
  (refused with \code{na_action = "fail"}; with \code{"omit"} too only
  that response is left out, with a message); an examinee whose every
  response is \code{NA} stays in the fit and counts in \code{nobs()}, as
  an all-missing row of a matrix does, while an item (or a level of a
  factor item column) without any observed response is refused, as an
  empty column of a matrix is. The codes are read as for a
  matrix (0/1 dichotomous items, 1/2 coding, graded categories). The
  default starting values follow the rules of the matrix path from the
  same per-item summaries: in one dimension the item-total correlations,
  computed in the core by the very routine of the matrix path (so the
  starting values equal those of the matrix with \code{NA}), and in
  several the pairwise-complete item correlations, computed from sparse
  cross-products of the responses. The rows are grouped by examinee and
  item, and their codes checked, in the core, on the threads of
  \code{threads}.
  \code{loadings} (by item id or number), \code{group} (a column),
  \code{invariance} (by item id) and the Rasch and common-slope models
  work as for a matrix: an item free across groups becomes one item per
  group, \code{item.group}, as it would be one column per group of a
  matrix, and \code{\link{irt_dif}} refits such fits from the long data.
  Over a cluster the workers receive their examinees' groups with their
  responses and, every iteration, the latent parameters beside the item
  parameters, so such fits equal those in one process too; shards loaded
  by the workers (\code{shards}) take none of them.
  The expected counts are added as exact fixed-point sums, so the estimates
  do not depend on how the examinees are split over workers; they equal
  those of the same data as a matrix with \code{NA} within the stopping
  tolerance. \code{\link{irt_scores}(fit)} scores the examinees of the fit
  (rows named by their ids), each under its group's latent distribution;
  the standard errors (every \code{se_method}) are those of the same data
  as a matrix, computed from the long-format responses. The methods that
  need the response matrix (item and person fit, residuals, model fit)
  are not available for such fits.
}
\section{Calibration over a cluster}{
  With \code{cluster}, the examinees are split into blocks, one per worker,
  and each worker receives its block once, with the package loaded from
  the library of this session where the worker has it (otherwise from its
  own library). Each EM iteration then sends the item parameters to every
  worker, which computes the exact expected counts and the log-likelihood
  of each of its blocks; this process adds the log-likelihoods in block
  order and runs the M-step on the counts, with the acceleration and stop
  rules of the fit in one process. On a \pkg{parallel} cluster of two
  workers or more the counts are added among the workers over a binary
  tree (worker \eqn{i} adds its own and those of workers \eqn{2i} and
  \eqn{2i + 1} and sends the sum to worker \eqn{i / 2}; the first sends
  the total here), so this process receives one table of counts per
  iteration however many workers there are; the workers reach each other
  by the host names given to \code{makeCluster()}, on ports they choose
  above 20000. mirai daemons, which cannot be addressed one by one, send
  their counts here. Only parameters and counts travel, so the bytes per
  iteration do not depend on the number of examinees: \code{fit$cluster} records
  them (\code{bytes_per_iteration}, about the serialised messages both
  ways, with \code{setup_bytes} for sending the blocks), the seconds of
  each exchange (\code{seconds_per_iteration}) and of this process's work
  between exchanges (\code{seconds_between}, the M-step), the examinees,
  worker (\code{placement}) and process id of each block, and the
  workers lost (\code{lost}). The estimates are identical to those of the
  same long-format fit in one process whatever the number of workers; the
  log-likelihood agrees to rounding.

  The engines: \code{cl <- parallel::makeCluster(4)} (PSOCK workers; give
  host names for other machines), \code{cl <- mirai::make_cluster(4)},
  or \code{mirai::daemons(4)} (or daemons on other machines with
  \code{url} and \code{remote}) followed by \code{irt_fit(...,
  cluster = "mirai")}. A task names the blocks it asks for; a worker that
  does not hold one (a daemon that took another block's task) is sent its
  source and the task repeated, so daemons may take the blocks in any
  order, at the cost of reloading a block that changes daemon.

  A worker that cannot be reached (its process ended, its host went away)
  or does not answer within \code{cluster_timeout} seconds is left out of
  the fit: its blocks are loaded again on the workers left (from the
  responses this process sent, or from the worker's \code{shards} source),
  the step is repeated there, and a message names the worker and the
  iteration. Since the counts are exact sums, the estimates are those of
  the undisturbed fit. After a loss (or a worker in the tree that does
  not answer within half of \code{cluster_timeout}), the counts travel
  to this process directly for the rest of the fit. Only when no worker is left does the fit end with an
  error (continue it on a new cluster with \code{resume} when it wrote a
  \code{checkpoint}). A worker whose R code fails ends the fit with its
  error. The blocks stay on the workers until a later fit on the same
  cluster replaces them, so that \code{\link{irt_scores}(fit, cluster =
  cl)} can score them there (a worker lost since then can be made up for
  with \code{shards}, whose sources the fit keeps, and over mirai, where
  the fit keeps the blocks it sent, as a fit in one process keeps its
  responses). With
  \code{shards}, each worker loads and checks its own data frame and sends
  back its items and the tally of their codes, from which this process
  decides the items (all the shards' items, sorted) and their categories;
  the sums for the starting values (per item, or per pair of items in
  several dimensions) come back the same way, added in shard order. Scores
  of such a fit are a list with one matrix per shard, its examinees in the
  order of their first rows in that shard.

  The standard errors of a fit over a cluster are computed during
  \code{irt_fit()} (with \code{se = TRUE}), where the blocks are: every
  worker returns its blocks' exact expected counts and their terms of the
  information (the cross products of the examinees' scores and, for
  \code{se_method = "observed"}, Louis' complete-data term, each a square
  matrix over the item parameters), this process adds them in block order
  and finishes the information from the counts. They equal those of the
  fit in one process to rounding. \code{se_method = "numerical"} needs
  E-steps at other parameters and is refused over a cluster, as is
  \code{"sandwich"} with sampling weights; \code{vcov()} of such a fit
  gives the kept standard errors, and another method needs a new fit.
}
\value{
  An object of class \code{quenmire_fit}, a list with the same fields
  whatever the model and the form of the data (a field that a model does
  not use is \code{NULL}):
  \item{core}{the list returned by the core, unchanged (standard models:
    \code{parameters}, \code{free}, \code{loglik}, \code{iterations},
    \code{stop_reason}, \code{converged}, \code{last_change},
    \code{parameter_count}, \code{patterns}, and \code{zetas}, the
    parameters in the layout below); for the classic routines:
    \code{zetas}, \code{Loglik}, \code{iterations}, \code{r}, \code{f}
    (dichotomous only) and, except with \code{prior = TRUE}, \code{aic}
    and \code{bic}.}
  \item{coefficients}{the item parameters, \code{core$zetas} with item
    names as row names and columns \code{a1} \dots \code{ad} (slopes),
    then \code{d} and \code{g} (intercept and guessing probability) for
    dichotomous items or \code{d1} \dots (category intercepts, \code{NA}
    beyond an item's categories) for graded items. With the item families,
    the columns of every item's parameters (see \sQuote{Item families}),
    \code{NA} where an item has no such parameter.}
  \item{item_models, families, layout, shared}{the model of each item,
    whether \code{model} named item families, the core's layout of each
    item's parameters, and the shared parameters (equal positive numbers
    in the layout of \code{coef()}, 0 where none).}
  \item{loglik, aic, bic}{the log-likelihood and the information criteria
    (\code{NA} for the Bayesian mode).}
  \item{iterations, converged}{the number of EM iterations and whether the
    largest change fell below \code{tol} (a warning says when it did not).}
  \item{free, identification, constrained_items}{the free/fixed mask in
    the layout of \code{coef()}, the identification and the items carrying
    the rotational constraints.}
  \item{df, nobs}{the parameter count and the number of examinees
    \eqn{N}: the rows calibrated, or the total of frequency weights (see
    \sQuote{Weights}).}
  \item{model, type, dims, prior, fixed_guessing, tol, grid}{the settings
    used, with \code{type} resolved to \code{"dichotomous"} or
    \code{"graded"} (\code{"polytomous"} with the item families).}
  \item{format}{\code{"matrix"}, \code{"long"} or \code{"shards"}: the
    form of the data calibrated.}
  \item{long, cluster}{with long-format data: the examinee ids and the
    responses kept for scoring, and the shards of a cluster.}
  \item{data, weights, weights_kind}{the integer response matrix calibrated
    (rows with missing responses removed), the case weights and their
    kind (see \sQuote{Weights}).}
  \item{categories, code_shift, code_offset}{the number of categories of
    every item (2 for dichotomous items), 1 when graded codes start at 0
    (else 0), and 1 when dichotomous data were coded 1 and 2 (else 0).}
  \item{fixed_items}{the numbers of the items held fixed.}
  \item{at_bound}{a logical matrix in the layout of \code{coef()},
    \code{TRUE} for the free guessing parameters and upper asymptotes whose
    estimates lie at the bound of their range: within \eqn{10^{-6}} of 0
    or 1, where the likelihood rises all the way to the bound (the core
    keeps their logits inside \eqn{[-30, 30]}, within \eqn{10^{-13}} of
    the bound). They are kept; their standard errors are \code{NA} (a
    warning names them), and the other standard errors are computed with
    them held at their estimates. \code{summary()} lists them.}
  \item{na_action, omitted, n_rows, row_names}{the missing-value policy,
    the rows left out, the number of rows of \code{data} and its row names
    (\code{NULL} unless given).}
  \item{se}{with \code{se = TRUE}: a list with
    \code{method}, \code{vcov} (the covariance matrix of the free
    parameters on the scale of \code{coef()}, rows named
    \code{item:column}), \code{information} (the matrix inverted, guessing
    parameters on the logit scale), \code{item} and \code{column} (the row
    and column of each parameter in \code{coef()}), \code{gradient} (of the
    log-likelihood or log posterior at the estimates) and \code{posterior}
    (whether priors were used).}
  \item{kinds, priors, prior_matrices, core_weights}{the item kinds the
    scores are computed with, the normal priors as given and their matrices
    as the core took them, and the case weights as the core counts them,
    from which the standard errors are computed.}
  \item{call}{the call.}
  \item{core_model}{the core's model of the fit (an external pointer to
    the pattern table and tables of the fit's responses), on which
    \code{vcov()} and \code{irt_scores()} of the fit's own responses
    compute without building them again; \code{NULL} for fits of
    long-format data and of the classic routines. It holds memory outside
    R's heap, of the order of the response matrix, for as long as the fit
    lives. A fit saved with \code{saveRDS()} and read back has it empty;
    the first such call builds it again.}
  \item{pattern, latent, group_info, common_slope}{with \code{loadings},
    \code{group} or the Rasch and common-slope models: the loading pattern
    (items x traits), the latent distribution (see \sQuote{Latent
    structure}), the groups (their levels, each row's 0-based group, the
    original items and those held equal), and the common slopes.}
  Methods: \code{print}, \code{summary}, \code{coef}, \code{vcov},
  \code{confint}, \code{logLik},
  \code{nobs} (see \code{\link{quenmire_fit-methods}}), \code{plot} (see
  \code{\link{plot.quenmire_fit}}); latent traits with
  \code{\link{irt_scores}}.
}
\seealso{\code{\link{quadrature_grid}}, \code{\link{irt_scores}},
  \code{\link{lsat7}}.}
\examples{
fit <- irt_fit(lsat7, "2PL")
fit
summary(fit)
AIC(fit)

# Three parameters, and the Bayesian mode; several guessing estimates of
# LSAT7 end at 0, which at_bound lists (their standard errors would be NA)
fit3 <- irt_fit(lsat7, "3PL", se = FALSE)
coef(fit3)
fit3$at_bound
bayes <- irt_fit(lsat7, "2PL", prior = TRUE)
logLik(bayes)

# Two dimensions: exploratory (item 1 has no slope on dimension 2), and the
# classic model with items 1 and 3 as anchors
small <- quadrature_grid(2, points = 15)
fit2 <- irt_fit(lsat7, dims = 2, grid = small)
fit2$free
anchored <- irt_fit(lsat7, dims = 2, anchors = c(1, 3), grid = small)
summary(anchored)

# Items 1 and 2 fixed at bank values, the others calibrated onto that scale
bank <- matrix(NA, 5, 2)
bank[1:2, ] <- coef(fit)[1:2, 1:2]
coef(irt_fit(lsat7, fixed = bank))

# Graded items coded 0, 1, 2: the number correct on items 1-2 and 3-4,
# plus item 5 (two categories); type = "graded" says that all three are
# ordered categories
graded <- data.frame(a = lsat7$item1 + lsat7$item2,
                     b = lsat7$item3 + lsat7$item4,
                     c = lsat7$item5)
irt_fit(graded, "2PL", type = "graded")

# The same items as partial credit items, and a mixed test: dichotomous
# items beside the generalized partial credit model, one model per item by
# name. (Each response belongs to one item only: an item that counted
# item3 twice, as item3 and inside b, would break local independence.)
irt_fit(graded, "gpcm")
coef(irt_fit(graded, "pcm"))
mixed <- cbind(lsat7[, c("item1", "item2", "item5")], b = graded$b)
mixed_fit <- irt_fit(mixed, model = c(item1 = "2PL", item2 = "2PL", item5 = "2PL", b = "gpcm"))
mixed_fit$converged
coef(mixed_fit, se = TRUE)

# Missing responses: left out of the likelihood, refused, or their rows left out
holes <- lsat7
holes[c(3, 10), 2] <- NA
logLik(irt_fit(holes))
try(irt_fit(holes, na_action = "fail"))
irt_fit(holes, na_action = "omit")$omitted
}
