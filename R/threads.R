# The number of threads of the core's parallel loops. irt_fit() and
# irt_scores() set the OpenMP team size for their own calls and put the
# previous size back afterwards, so that other OpenMP code in the session
# keeps its own setting.

thread_state <- function() .Call("Quenmire_thread_state", PACKAGE = "Quenmire")

# R CMD check (--as-cran) sets _R_CHECK_LIMIT_CORES_; parallel reads it the same way.
under_check_core_limit <- function() {
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  nzchar(limit) && !identical(tolower(limit), "false")
}

# The default team: OMP_NUM_THREADS when the user set it, otherwise the
# processors this process may use, at most default_team_size. It does not
# shrink with the machine's load: the core sizes each loop's team by its work
# and gives each thread its own block of patterns, so a team of 8 is not
# slower than one thread on a busy machine, and on a busy machine a large
# fit gains most from it (bench/results.md, "Team sizes on a busy machine").
# Always within the runtime's thread limit and at most 2 under R CMD check.
default_team_size <- 8L
default_threads <- function(state = thread_state()) {
  if (!state$openmp) return(1L)
  given <- suppressWarnings(as.integer(strsplit(Sys.getenv("OMP_NUM_THREADS"), ",")[[1]][1]))
  if (length(given) && !is.na(given) && given >= 1L) return(bounded_threads(given, state))
  bounded_threads(default_team_size, state)
}

# Within the processors (a larger team only waits; a team of a million
# threads would exhaust the process), the runtime's thread limit, 2 under
# R CMD check, and 1 in a child of fork.
bounded_threads <- function(n, state = thread_state()) {
  if (!state$openmp || state$forked) return(1L)
  n <- min(n, state$processors, state$limit)
  if (under_check_core_limit()) n <- min(n, 2L)
  as.integer(max(1L, n))
}

quenmire_threads <- function(threads) {
  option <- getOption("quenmire.threads")
  current <- if (is.null(option)) default_threads()
             else bounded_threads(check_count(option, "options(quenmire.threads)"))
  if (missing(threads)) return(current)
  if (!is.null(threads)) threads <- check_count(threads, "threads")
  options(quenmire.threads = threads)
  invisible(current)
}

# The team size for one call: `threads` as the caller gave it, or the
# session's setting when NULL.
resolve_threads <- function(threads) {
  if (is.null(threads)) return(quenmire_threads())
  bounded_threads(check_count(threads, "threads"))
}

# Sets the team size and returns the size before, for on.exit().
set_threads <- function(n) .Call("Quenmire_set_threads", as.integer(n), PACKAGE = "Quenmire")
