#pragma once

#include "VectorKernels.h"

#include <type_traits>

namespace dsp
{
    // The engine's sample loops are compiled twice: for the x86-64 baseline, and with AVX2 and FMA, where
    // multiply-adds are fused (half the latency through a filter's recurrence) and every operation has
    // its three-operand form. The path the engine prepared for picks one per call.
    //
    // A loop's body is an always-inline lambda without target options. Only the two wrappers below carry
    // options, and their names are unique to the lambda, so nothing built for AVX2 can stand in for code
    // the baseline shares: any inline function (ours, the standard library's or JUCE's) that the compiler
    // does not inline into the AVX2 wrapper is emitted from its own definition, for the baseline.

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TARNWICK_LOOP_BODY __attribute__ ((always_inline))

    template <typename Body>
    __attribute__ ((target ("avx2,fma"), noinline)) void runFused (const Body& body) noexcept
    {
        body();
    }

    template <typename Body>
    __attribute__ ((noinline)) void runBaseline (const Body& body) noexcept
    {
        body();
    }

    /** Runs body as compiled for the kernels' path: the AVX2 + FMA form on the AVX2 and AVX-512 paths. */
    template <typename Body>
    inline void runOnPath (const VectorKernels& kernels, const Body& body) noexcept
    {
        if (kernels.path != VectorPath::baseline)
            runFused (body);
        else
            runBaseline (body);
    }
#else
#define TARNWICK_LOOP_BODY

    template <typename Body>
    inline void runOnPath (const VectorKernels&, const Body& body) noexcept
    {
        body();
    }
#endif

    /** Calls body (std::integral_constant<int, count>()) for a count in [1, maxCount] known only at run
        time, so that a loop over a few chains side by side is compiled for each number of them. */
    template <int maxCount, typename Body>
    TARNWICK_LOOP_BODY inline void withCount (int count, const Body& body) noexcept
    {
        if (count == maxCount)
            body (std::integral_constant<int, maxCount>());
        else if constexpr (maxCount > 1)
            withCount<maxCount - 1> (count, body);
    }
} // namespace dsp
