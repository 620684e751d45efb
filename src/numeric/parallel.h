// Parallel helpers: a pragma macro that disappears where OpenMP is missing
// (the core uses OpenMP for its simd loops and its team size setting),
// the team size for a loop's work, and a trap that carries exceptions out of
// parallel loops (the jobs of the core's task team, numeric/task_team.h).
#ifndef QUENMIRE_NUMERIC_PARALLEL_H
#define QUENMIRE_NUMERIC_PARALLEL_H

#include <exception>
#include <mutex>

#ifdef _OPENMP
#include <omp.h>
#define QUENMIRE_OMP(directive) _Pragma(#directive)
#else
#define QUENMIRE_OMP(directive)
#endif

namespace quenmire {

// A loop with less work than this (counted in inner-loop operations, about
// a tenth of a millisecond) runs on the calling thread: waking the team would
// cost more than it saves, and far more on a busy machine. Every loop gives
// the same numbers either way.
constexpr double minimum_parallel_work = 1e5;
inline bool worth_a_team(double work) { return work >= minimum_parallel_work; }

// The team for a loop of `work` inner-loop operations: the session's team
// size, but no more threads than give each at least `per_thread` of the
// work, and 1 below minimum_parallel_work. On a busy machine every thread of
// a team is one more that the loop's end may wait for until the scheduler
// runs it again, so small loops take small teams.
inline int session_team() {
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}
inline int team_for(double work, double per_thread) {
    if (!worth_a_team(work)) return 1;
    const int team = session_team();
    const double justified = work / (per_thread > 0.0 ? per_thread : 1.0);
    if (!(justified < team)) return team;
    return justified < 1.0 ? 1 : static_cast<int>(justified);
}

// Collects the first exception raised by any worker of a parallel loop.
// Usage: wrap each loop body in run(), then call rethrow() on the calling
// thread after the region. run() never lets an exception escape, so no
// exception leaves a worker thread.
class exception_trap {
public:
    template <typename Body>
    void run(Body&& body) noexcept {
        try {
            body();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!first_) first_ = std::current_exception();
        }
    }

    // Rethrows the first captured exception, if any.
    void rethrow() const {
        if (first_) std::rethrow_exception(first_);
    }

private:
    std::mutex mutex_;
    std::exception_ptr first_;
};

}  // namespace quenmire

#endif
