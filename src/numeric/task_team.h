// A team of threads of the core's own, for the loops of the EM iteration.
// OpenMP's idle threads spin while they wait for the next parallel region
// (how they wait is fixed when the runtime starts, and R starts it before
// any package loads): on a busy machine they take processor time from the
// threads that do the work, and every region then waits for its slowest
// thread to be run again. The helpers here poll for a few microseconds and
// then sleep, and a job does not wait for a helper that has not started
// one of its tasks.
#ifndef QUENMIRE_NUMERIC_TASK_TEAM_H
#define QUENMIRE_NUMERIC_TASK_TEAM_H

#include <algorithm>
#include <type_traits>
#include <utility>

#include "numeric/parallel.h"

namespace quenmire {

using task_body = void (*)(void* context, int task);

// Runs body(context, task) for task = 0 .. tasks - 1 on the calling thread
// and up to team - 1 helper threads, handing the tasks out one at a time in
// increasing order; returns when every task has finished. A job started from
// inside a task, with a team of 1, or in a child of fork() runs its tasks in
// order on the calling thread.
// Requires: body does not throw (wrap it in an exception_trap).
void run_task_job(int tasks, int team, task_body body, void* context);

// The same with any callable body(task).
template <typename Body>
void run_tasks(int tasks, int team, Body&& body) {
    using body_type = std::remove_reference_t<Body>;
    run_task_job(tasks, team,
                 [](void* context, int task) { (*static_cast<body_type*>(context))(task); },
                 const_cast<void*>(static_cast<const void*>(&body)));
}

// Runs a loop of `steps` steps of two stages on a team of `team`: stage one
// of step t has first_count(t) tasks, first(t, k), and stage two of step t
// has second_count tasks, second(t, k). Stage two of a step starts after
// stage one of that step and after stage two of the step before. With
// `overlap`, stage one of step t and stage two of step t - 1 form one job
// (steps + 1 jobs in all): with two buffers alternating between steps, a
// step's stage one may then write one while the step before's stage two
// reads the other. Without it, each stage is a job of its own.
// Requires: the bodies do not throw.
template <typename Count, typename First, typename Second>
void run_two_stage_steps(int steps, int team, bool overlap, Count first_count, int second_count,
                         First&& first, Second&& second) {
    if (!overlap) {
        for (int t = 0; t < steps; ++t) {
            run_tasks(first_count(t), team, [&](int k) { first(t, k); });
            run_tasks(second_count, team, [&](int k) { second(t, k); });
        }
        return;
    }
    for (int t = 0; t <= steps; ++t) {
        const int behind = t > 0 ? second_count : 0;
        const int ahead = t < steps ? first_count(t) : 0;
        run_tasks(behind + ahead, team, [&](int k) {
            if (k < behind)
                second(t - 1, k);
            else
                first(t, k - behind);
        });
    }
}

// Calls body(i) for i = 0 .. n - 1 on the task team, sized by `work` (the
// loop's inner-loop operations, team_for with minimum_parallel_work per
// thread); the indices go out as about four contiguous ranges per thread,
// in increasing order within each range.
// Requires: body does not throw, and bodies of different i may run at once.
template <typename Body>
void parallel_for(long n, double work, Body&& body) {
    if (n <= 0) return;
    const int team = team_for(work, minimum_parallel_work);
    const long pieces = std::min<long>(n, 4L * team);
    run_tasks(static_cast<int>(pieces), team, [&](int k) {
        const long begin = n / pieces * k + std::min<long>(k, n % pieces);
        const long end = begin + n / pieces + (k < n % pieces ? 1 : 0);
        for (long i = begin; i < end; ++i) body(i);
    });
}

// Calls body(i) for i = begin .. end - 1 on the task team, sized by `work`
// (team_for with minimum_parallel_work), handing out `chunk` consecutive
// indices at a time in increasing order (OpenMP's schedule(dynamic, chunk)).
// Requires: body does not throw, and bodies of different i may run at once.
template <typename Index, typename Body>
void for_each_index(Index begin, Index end, double work, int chunk, Body&& body) {
    if (!(begin < end)) return;
    const long n = static_cast<long>(end - begin);
    const long size = chunk > 1 ? chunk : 1;
    run_tasks(static_cast<int>((n + size - 1) / size), team_for(work, minimum_parallel_work), [&](int k) {
        const long last = std::min(n, (k + 1) * size);
        for (long j = k * size; j < last; ++j) body(static_cast<Index>(begin + j));
    });
}

}  // namespace quenmire

#endif
