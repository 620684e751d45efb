#include "numeric/task_team.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#if !defined(_WIN32) && (defined(__unix__) || defined(__APPLE__))
#include <pthread.h>
#define QUENMIRE_TASK_TEAM_FORK_HANDLER 1
#endif

namespace quenmire {

namespace {

// Polls of a waiting thread before it sleeps: a few microseconds, long
// enough to catch the next job of a loop that follows at once, too short to
// take a busy machine's processors from other work.
constexpr int polls_before_sleep = 2000;

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Set in the child of fork(), where the workers do not exist.
std::atomic<bool> forked_child{false};

#ifdef QUENMIRE_TASK_TEAM_FORK_HANDLER
void after_fork_in_child() { forked_child.store(true); }
const bool fork_handler = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
#endif

// Set while the calling thread runs tasks of a job: a job started from a
// task runs on that thread alone.
thread_local bool inside_a_job = false;

class workers {
public:
    ~workers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) {
            // In a child of fork the threads are the parent's.
            if (forked_child.load())
                t.detach();
            else if (t.joinable())
                t.join();
        }
    }

    // Runs the job on the calling thread and on the helpers that join it
    // while it has tasks left. A helper that the scheduler wakes late finds
    // the job closed and is not waited for: the caller waits only for the
    // helpers that are running tasks.
    void run(int tasks, int team, task_body body, void* context) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            grow(team - 1);
            body_ = body;
            context_ = context;
            tasks_ = tasks;
            helpers_ = team - 1;
            open_ = true;
            next_.store(0, std::memory_order_relaxed);
            generation_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        work();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = false;
        }
        // Wait for the helpers still at work: poll, then sleep.
        for (int k = 0; k < polls_before_sleep; ++k) {
            if (active_.load(std::memory_order_acquire) == 0) return;
            pause_briefly();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return active_.load(std::memory_order_acquire) == 0; });
    }

private:
    // Runs tasks of the current job until none is left.
    void work() {
        inside_a_job = true;
        for (;;) {
            const int task = next_.fetch_add(1, std::memory_order_relaxed);
            if (task >= tasks_) break;
            body_(context_, task);
        }
        inside_a_job = false;
    }

    // Starts workers until there are `count`. Called with the mutex held.
    void grow(int count) {
        while (static_cast<int>(threads_.size()) < count) {
            const int index = static_cast<int>(threads_.size());
            threads_.emplace_back([this, index] { loop(index); });
        }
    }

    void loop(int index) {
        unsigned seen = generation_.load(std::memory_order_acquire);
        for (;;) {
            // Poll for the next job, then sleep until it comes.
            bool found = false;
            for (int k = 0; k < polls_before_sleep && !found; ++k) {
                found = generation_.load(std::memory_order_acquire) != seen;
                if (!found) pause_briefly();
            }
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_.load(std::memory_order_acquire) != seen; });
            if (stopping_) return;
            seen = generation_.load(std::memory_order_acquire);
            // Not in this job's team, or too late for it.
            if (index >= helpers_ || !open_) continue;
            active_.fetch_add(1, std::memory_order_relaxed);
            lock.unlock();
            work();
            if (active_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                // The last helper at work: the caller may be asleep.
                std::lock_guard<std::mutex> relock(mutex_);
                done_.notify_one();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
    std::atomic<unsigned> generation_{0};
    task_body body_ = nullptr;
    void* context_ = nullptr;
    int tasks_ = 0;
    int helpers_ = 0;
    bool open_ = false;  // whether helpers may still join the job
    std::atomic<int> next_{0};
    std::atomic<int> active_{0};  // helpers running tasks of the job
};

workers& the_workers() {
    static workers w;
    return w;
}

// One job at a time: calls from different threads of the caller take turns.
std::mutex& job_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

void run_task_job(int tasks, int team, task_body body, void* context) {
    if (tasks <= 0) return;
    if (team > tasks) team = tasks;
    if (team <= 1 || inside_a_job || forked_child.load()) {
        for (int task = 0; task < tasks; ++task) body(context, task);
        return;
    }
    std::lock_guard<std::mutex> lock(job_mutex());
    the_workers().run(tasks, team, body, context);
}

}  // namespace quenmire
