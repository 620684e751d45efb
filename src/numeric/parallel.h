// OpenMP helpers: a pragma macro that disappears where OpenMP is missing,
// and a trap that carries exceptions out of parallel regions.
#ifndef QUENMIRE_NUMERIC_PARALLEL_H
#define QUENMIRE_NUMERIC_PARALLEL_H

#include <exception>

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

// Collects the first exception raised by any worker of a parallel loop.
// Usage: wrap each loop body in run(), then call rethrow() on the calling
// thread after the region. run() never lets an exception escape, so no
// exception leaves an OpenMP worker.
class exception_trap {
public:
    template <typename Body>
    void run(Body&& body) noexcept {
        try {
            body();
        } catch (...) {
            QUENMIRE_OMP(omp critical(quenmire_exception_trap))
            {
                if (!first_) first_ = std::current_exception();
            }
        }
    }

    // Rethrows the first captured exception, if any.
    void rethrow() const {
        if (first_) std::rethrow_exception(first_);
    }

private:
    std::exception_ptr first_;
};

}  // namespace quenmire

#endif
