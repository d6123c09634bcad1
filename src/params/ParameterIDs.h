/*
 * Declares each parameter ID as an inline constexpr string, so every file that includes this
 * header shares one definition. Each string's text equals its constant's name.
 */
#pragma once

/** The 30 parameter IDs: the vocabulary shared by the parameter tree, the state blob,
    the settings snapshot, the editor's events and the page. */
namespace ParameterIDs
{
    // ParamUtil registers this ID and the ones down to air at version 1. The string text is the
    // key, so changing the text, not only the constant's name, changes which parameter it names.
    inline constexpr const char* inputGain = "inputGain";
    inline constexpr const char* threshold = "threshold";
    inline constexpr const char* ratio = "ratio";
    inline constexpr const char* attack = "attack";
    inline constexpr const char* release = "release";
    inline constexpr const char* outputGain = "outputGain";
    inline constexpr const char* mix = "mix";
    inline constexpr const char* stereoLink = "stereoLink";
    inline constexpr const char* drive = "drive";
    inline constexpr const char* bypass = "bypass";
    inline constexpr const char* peakTame = "peakTame";
    inline constexpr const char* feedback = "feedback";
    inline constexpr const char* mode = "mode";
    inline constexpr const char* pentode = "pentode";
    inline constexpr const char* triode = "triode";
    inline constexpr const char* air = "air";
    // ParamUtil registers sidechainSource through autoGain at version 2, and the last six IDs,
    // from sidechainBell3Freq on, at version 3.
    inline constexpr const char* sidechainSource = "sidechainSource";
    inline constexpr const char* sidechainHpf = "sidechainHpf";
    inline constexpr const char* sidechainBellFreq = "sidechainBellFreq";
    inline constexpr const char* sidechainBellGain = "sidechainBellGain";
    inline constexpr const char* sidechainBell2Freq = "sidechainBell2Freq";
    inline constexpr const char* sidechainBell2Gain = "sidechainBell2Gain";
    inline constexpr const char* sidechainLpf = "sidechainLpf";
    inline constexpr const char* autoGain = "autoGain";
    inline constexpr const char* sidechainBell3Freq = "sidechainBell3Freq";
    inline constexpr const char* sidechainBell3Gain = "sidechainBell3Gain";
    inline constexpr const char* sidechainBell3Type = "sidechainBell3Type";
    inline constexpr const char* sidechainBellQ = "sidechainBellQ";
    inline constexpr const char* sidechainBell2Q = "sidechainBell2Q";
    inline constexpr const char* sidechainBell3Q = "sidechainBell3Q";
} // namespace ParameterIDs
