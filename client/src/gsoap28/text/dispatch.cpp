// The choice of the kernel: the kernels of this build, what each needs of
// the CPU, and the one that this CPU gets.
#include "kernel_for_tests.h"
#include "text_passes.h"

extern const TextKernel PORTABLE_KERNEL;
#if defined(__x86_64__)
extern const TextKernel SSE2_KERNEL;
extern const TextKernel SSSE3_KERNEL;
extern const TextKernel AVX2_KERNEL;
#endif

const TextKernel *text_kernel_for_tests = nullptr;

namespace {

const TextKernel *const KERNELS[] = {
    &PORTABLE_KERNEL,
#if defined(__x86_64__)
    &SSE2_KERNEL,
    &SSSE3_KERNEL,
    &AVX2_KERNEL,
#endif
    nullptr,
};

const TextKernel &kernel_for_cpu()
{
    const TextKernel *chosen = KERNELS[0];
    for (const TextKernel *const *k = KERNELS; *k != nullptr; ++k) {
        if (text_kernel_runs_here(**k))
            chosen = *k;
    }
    return *chosen;
}

} // namespace

const TextKernel *const *text_kernels()
{
    return KERNELS;
}

bool text_kernel_runs_here(const TextKernel &kernel)
{
#if defined(__x86_64__)
    // Every x86-64 CPU has SSE2. Both kernels built with SSSE3 count bits with POPCNT, which some CPUs
    // with SSSE3 lack.
    if (&kernel == &AVX2_KERNEL)
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    if (&kernel == &SSSE3_KERNEL)
        return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
#endif
    (void)kernel;
    return true;
}

const TextKernel &text_kernel()
{
    static const TextKernel &for_cpu = kernel_for_cpu();
    return text_kernel_for_tests != nullptr ? *text_kernel_for_tests : for_cpu;
}
