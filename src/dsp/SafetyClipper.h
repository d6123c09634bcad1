#pragma once

#include <array>
#include <cstddef>

namespace dsp
{
    /** Output ceiling at -0.4 dBFS. Above the threshold the output glides towards +-T with a one-pole
        recursion whose fixed point is exactly T; below it the signal passes unchanged. The result
        comes out delayed by the look-ahead length, which the engine's latency accounts for. */
    class SafetyClipper
    {
    public:
        static constexpr double threshold = 0.9549925859;
        static constexpr int maxLookahead = 16;

        void setLookahead (int samples) noexcept;
        void clear() noexcept;
        float process (float input) noexcept;

    private:
        static constexpr double a = 0.2609148, b = 0.7058208, c = 0.7390851, d = 0.2491717;

        double s = 0.0;
        bool up = false, down = false;
        std::array<float, maxLookahead> delay {};
        int length = 1, index = 0;
    };

    /** The dry path's copy of the clipper's look-ahead delay. */
    class DryAlignDelay
    {
    public:
        void setLength (int samples) noexcept;
        void clear() noexcept;

        float process (float input) noexcept
        {
            const float out = ring[(std::size_t) index];
            ring[(std::size_t) index] = input;
            index = index + 1 >= length ? 0 : index + 1;
            return out;
        }

    private:
        std::array<float, SafetyClipper::maxLookahead> ring {};
        int length = 1, index = 0;
    };
} // namespace dsp
