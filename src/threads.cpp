// The OpenMP thread team as the R front end sets it, and a fork handler.
//
// A child of fork() (parallel::mclapply, mcparallel and every package built
// on them) has only the thread that forked, but the OpenMP runtime still
// believes its team exists: the child's first parallel region would wait
// forever on threads that are not there. The handler below makes every
// child single-threaded before it runs any code, and the team size that R
// asks for afterwards stays 1 in that child.
#include <R.h>
#include <Rinternals.h>

#include "routines.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#if !defined(_WIN32) && (defined(__unix__) || defined(__APPLE__))
#include <pthread.h>
#define QUENMIRE_FORK_HANDLER 1
#endif

namespace {

// Set in a child process of fork(), in the child's only thread.
volatile bool forked_child = false;

#ifdef QUENMIRE_FORK_HANDLER
void after_fork_in_child() {
    forked_child = true;
#ifdef _OPENMP
    omp_set_num_threads(1);
#endif
}

// Installed when the library is loaded. glibc removes the handler again
// when the library is unloaded.
const bool fork_handler_installed = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
#else
const bool fork_handler_installed = false;
#endif

int team_limit() {
#ifdef _OPENMP
    return omp_get_thread_limit();
#else
    return 1;
#endif
}

}  // namespace

// A list: the team size the next parallel region would use ("current"),
// the processors available ("processors"), the runtime's thread limit
// ("limit"), whether OpenMP is compiled in ("openmp"), whether this process
// is a child of fork ("forked") and whether the fork handler is installed.
extern "C" SEXP Quenmire_thread_state() {
    int current = 1, processors = 1, openmp = 0;
#ifdef _OPENMP
    current = omp_get_max_threads();
    processors = omp_get_num_procs();
    openmp = 1;
#endif
    const char* names[] = {"current", "processors", "limit", "openmp", "forked",
                           "fork_handler", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(current));
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(processors));
    SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(team_limit()));
    SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(openmp));
    SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(forked_child));
    SET_VECTOR_ELT(out, 5, Rf_ScalarLogical(fork_handler_installed));
    UNPROTECT(1);
    return out;
}

// Sets the team size of the calling thread's later parallel regions to
// `threads` (a whole number of at least 1, checked in R), within the
// processors and the runtime's thread limit, and 1 in a child of fork;
// returns the size before.
extern "C" SEXP Quenmire_set_threads(SEXP threads) {
    int before = 1;
#ifdef _OPENMP
    before = omp_get_max_threads();
    int n = Rf_asInteger(threads);
    if (n == NA_INTEGER || n < 1) n = 1;
    if (n > omp_get_num_procs()) n = omp_get_num_procs();
    if (n > team_limit()) n = team_limit();
    if (forked_child) n = 1;
    omp_set_num_threads(n);
#else
    (void)threads;
#endif
    return Rf_ScalarInteger(before);
}
