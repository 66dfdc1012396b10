// For the tests only: makes the string serializer's passes use a kernel of
// the test's choice rather than the one that the CPU gets. Nothing of the
// agent sets it; the agent always uses the CPU's kernel.
#ifndef CLIENT_TEXT_KERNEL_FOR_TESTS_H
#define CLIENT_TEXT_KERNEL_FOR_TESTS_H

#include "text_passes.h"

// The kernel to use instead of the CPU's; null: the CPU's.
extern const TextKernel *text_kernel_for_tests;

#endif
