#include "numeric/vector_kernels.h"

#include <atomic>
#include <cstdlib>

namespace quenmire {

namespace {

bool processor_has_avx2() {
#ifdef QUENMIRE_WIDE_KERNELS
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

const bool has_avx2 = processor_has_avx2();
// QUENMIRE_GENERIC_KERNELS=1 in the environment when the library loads
// starts with the generic variants (for benchmarks that compare them).
bool generic_from_environment() {
    const char* v = std::getenv("QUENMIRE_GENERIC_KERNELS");
    return v != nullptr && v[0] == '1';
}
std::atomic<bool> generic_only{generic_from_environment()};

}  // namespace

bool wide_kernels() { return has_avx2 && !generic_only.load(std::memory_order_relaxed); }

bool use_generic_kernels(bool generic) { return generic_only.exchange(generic); }

}  // namespace quenmire
