#pragma once

#include <juce_data_structures/juce_data_structures.h>

/** The editor's size rules and the per-user settings file that remembers its scale. */
namespace editorSupport
{
    /** The full-scale editor width (100 %) and its height; the page is laid out for it. */
    constexpr int kFullWidth = 1440;
    constexpr int kFullHeight = 940;
    constexpr int kMinWidth = 960;
    constexpr int kMinHeight = 627;
    constexpr int kDefaultWidth = 1280;

    /** The per-user settings holding `uiScalePercent`, created on first use and shared by
        every editor in the process. */
    juce::PropertiesFile& uiSettingsFile();

    /** Width for a stored scale: round (percent x 1440 / 100) clamped to 960 ... 1440 when
        the percentage lies in 50 ... 140, otherwise the default 1280. */
    int widthForScalePercent (int percent);

    /** Percentage stored for a width: round (width x 100 / 1440), ties to even. */
    int scalePercentForWidth (int width);

    /** Height matching a width at the fixed 1440 : 940 aspect, rounded half up. */
    int heightForWidth (int width);

    /** The width the remembered scale asks for (the default when nothing is stored). */
    int rememberedWidth();

    /** Stores the scale of an editor this wide; the file is written only when the stored
        text changes. */
    void rememberScaleForWidth (int width);

    /** The width the scale button switches to from this one: 75 % (1080), or 100 % when the
        editor is between 75 % and 100 %. */
    int nextScaleWidth (int width);
} // namespace editorSupport
