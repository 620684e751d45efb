// A minimal test harness: TEST registers a case, the CHECK macros record
// failures, run_all() runs every case and prints "N passed, N failed".
#ifndef QUENMIRE_TESTS_HARNESS_H
#define QUENMIRE_TESTS_HARNESS_H

#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

#include "numeric/console.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace harness {

// Holds a plain function pointer, so a body takes no arguments and captures nothing. TEST fills
// `name` from a string literal, which lives for the whole program and needs no freeing.
struct test_case {
    const char* name;
    void (*body)();
};

// The vector is built on the first call, so a registrar that runs during static initialization
// finds it ready, whatever the order of the other globals.
inline std::vector<test_case>& registry() {
    static std::vector<test_case> cases;
    return cases;
}

// Counts for the running case alone: run_all() zeroes it before each body and reads it afterwards.
inline int& current_failures() {
    static int failures = 0;
    return failures;
}

struct registrar {
    registrar(const char* name, void (*body)()) { registry().push_back({name, body}); }
};

// Records the failure and returns, so the rest of the case still runs and one case can report
// several failures.
inline void fail(const char* file, int line, const char* what) {
    std::printf("  %s:%d: failed: %s\n", file, line, what);
    ++current_failures();
}

// |a - b| <= tolerance, with NaN never near anything and equal infinities near.
inline bool near(double a, double b, double tolerance) {
    // Needed for infinities: inf - inf is NaN, and NaN <= tolerance is false. A NaN argument fails
    // both tests.
    if (a == b) return true;
    return std::fabs(a - b) <= tolerance;
}

// Sets the team size of later parallel regions; returns the previous one.
inline int set_threads(int n) {
#ifdef _OPENMP
    // Read before the change, so a caller can pass the returned value back to restore the setting.
    const int previous = omp_get_max_threads();
    omp_set_num_threads(n);
    return previous;
#else
    (void)n;
    return 1;
#endif
}

// Runs every registered case, with the core's console lines on standard
// output; a case passes when none of its checks failed and it threw
// nothing. Returns 0 when every case passed, else 1.
inline int run_all() {
    quenmire::console::set_sink(quenmire::console::standard_output());
    int passed = 0;
    int failed = 0;
    for (const test_case& t : registry()) {
        current_failures() = 0;
        try {
            t.body();
        } catch (const std::exception& e) {
            // An exception counts as a failure, so the single test of the counter below covers
            // both ways to fail, and the loop goes on to the next case.
            std::printf("  %s: unexpected exception: %s\n", t.name, e.what());
            ++current_failures();
        } catch (...) {
            std::printf("  %s: unexpected exception\n", t.name);
            ++current_failures();
        }
        if (current_failures() == 0) {
            ++passed;
        } else {
            // Counts cases, not checks: a case with three failed checks adds 1 here.
            ++failed;
            std::printf("FAILED %s\n", t.name);
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

}  // namespace harness

// The function is declared first so that the registrar can take its address; the last line opens
// the definition, and the braces after TEST(...) become its body.
#define TEST(name)                                                 \
    static void name();                                            \
    static const harness::registrar name##_registrar(#name, name); \
    static void name()

// The do/while (0) makes the macro one statement, so it works as the unbraced branch of an if with
// an else.
#define CHECK(condition)                                                       \
    do {                                                                       \
        if (!(condition)) harness::fail(__FILE__, __LINE__, #condition);       \
    } while (0)

// Copies both values so that each argument is evaluated once, though it is used up to three times.
// A tolerance of 0.0 demands equality.
#define CHECK_NEAR(a, b, tolerance)                                                     \
    do {                                                                                \
        const double harness_a = (a), harness_b = (b);                                  \
        if (!harness::near(harness_a, harness_b, (tolerance))) {                        \
            std::printf("  %s:%d: %.17g vs %.17g\n", __FILE__, __LINE__, harness_a,     \
                        harness_b);                                                     \
            harness::fail(__FILE__, __LINE__, #a " near " #b);                          \
        }                                                                               \
    } while (0)

// An exception of another type is swallowed and leaves the flag false, so it is reported like no
// exception at all.
#define CHECK_THROWS(expression, exception_type)                                  \
    do {                                                                          \
        bool harness_thrown = false;                                              \
        try {                                                                     \
            (void)(expression);                                                   \
        } catch (const exception_type&) {                                         \
            harness_thrown = true;                                                \
        } catch (...) {                                                           \
        }                                                                         \
        if (!harness_thrown)                                                      \
            harness::fail(__FILE__, __LINE__, #expression " throws " #exception_type); \
    } while (0)

#endif
