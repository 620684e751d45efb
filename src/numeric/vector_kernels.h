// Kernels compiled twice: for the processor the build targets (SSE2 on
// x86-64 under R's default flags) and, on x86-64 with GCC or Clang, for
// AVX2 as well, chosen when the library runs by what the processor has.
// Both variants do the same operations in the same order (AVX2 without
// fused multiply-adds), so they give the same numbers to the bit.
#ifndef QUENMIRE_NUMERIC_VECTOR_KERNELS_H
#define QUENMIRE_NUMERIC_VECTOR_KERNELS_H

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUENMIRE_WIDE_KERNELS 1
// A wrapper compiled for AVX2 with every call inside it inlined, so that
// the generic kernel it calls is compiled for AVX2 too.
#define QUENMIRE_AVX2_KERNEL __attribute__((target("avx2"), flatten))
#endif

namespace quenmire {

// Whether the kernels take their AVX2 variants: the processor has AVX2,
// and neither use_generic_kernels(true) nor QUENMIRE_GENERIC_KERNELS=1 in
// the environment when the library was loaded is in force.
bool wide_kernels();

// Makes the kernels take their generic variants (true) or, where the
// processor has AVX2, the AVX2 ones again (false), for tests and
// benchmarks that compare them. Returns the previous setting.
bool use_generic_kernels(bool generic);

}  // namespace quenmire

#endif
