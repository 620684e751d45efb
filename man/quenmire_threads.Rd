\name{quenmire_threads}
\alias{quenmire_threads}
\title{Threads of the estimation core}
\description{
  Gets or sets the number of threads that \code{\link{irt_fit}} and
  \code{\link{irt_scores}} use in the core's parallel loops when their
  \code{threads} argument is \code{NULL}.
}
\usage{
quenmire_threads(threads)
}
\arguments{
  \item{threads}{missing to get the current setting; a whole number of at
    least 1 to set it; \code{NULL} to go back to the default.}
}
\details{
  The setting is kept in \code{options(quenmire.threads = )}, which may
  also be set directly (for example in \file{.Rprofile}). Without it the
  default is the first value of the environment variable
  \env{OMP_NUM_THREADS} when that is set, and otherwise the number of
  processors available to the R process, but at most 8. The default does
  not shrink when the machine is busy: each parallel loop of the core takes
  no more threads than its work justifies (a small fit runs on fewer
  threads, or on one), and the threads of the E-step each work through
  their own blocks of response patterns, so that a busy machine costs a
  team little more than it costs one thread (see \file{bench/results.md} in
  the sources). The estimates do not depend on the number of threads.

  Every setting is bounded by the number of processors, by the OpenMP
  runtime's thread limit
  (\env{OMP_THREAD_LIMIT}), by 2 under \command{R CMD check} (when
  \env{_R_CHECK_LIMIT_CORES_} is set, as \option{--as-cran} does), and is 1
  in a child process made by \code{fork()}
  (\code{parallel::mclapply}, \code{parallel::mcparallel}): the OpenMP
  team of the parent does not exist in the child, so Quenmire runs
  single-threaded there, and the children run side by side instead.

  \code{irt_fit} and \code{irt_scores} set the OpenMP team size for their
  own call only and restore the previous size afterwards. The core's
  parallel loops run on threads of its own, sized from that setting and
  from each loop's work, which sleep after some tens of microseconds without
  work; it starts no OpenMP team, so \env{OMP_WAIT_POLICY} does not
  concern it. Without OpenMP the core runs on one thread and the setting
  has no effect.
}
\value{
  Without an argument, the number of threads that a call with
  \code{threads = NULL} would use. When setting, the number before,
  invisibly.
}
\seealso{\code{\link{irt_fit}}, \code{\link{irt_scores}}.}
\examples{
quenmire_threads()
old <- quenmire_threads(1)
fit <- irt_fit(lsat7)
quenmire_threads(NULL)
irt_scores(fit, threads = 1)[1:3, ]
}
