#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <functional>
#include <vector>

/** The page's undo and redo stacks. Edits that are not drags and arrive within 299 ms of
    the previous one merge into one step (a typed value, a run of wheel clicks); a drag is
    one step of its own. Applying a step writes each parameter inside its own gesture, so
    the host records undo and redo as edits. Message thread only. */
class EditHistory
{
public:
    /** One undoable step of page edits. */
    struct Step
    {
        struct Change
        {
            juce::String paramId;
            float before = 0.0f;
            float after = 0.0f;
        };

        std::vector<Change> changes;
        std::uint32_t timeMs = 0;
        bool fromGesture = false;
    };

    explicit EditHistory (juce::AudioProcessorValueTreeState& parameters) : apvts (parameters) {}

    /** Records a change in real units; changes smaller than 0.0001 are not steps. Any new
        step clears the redo stack; the oldest of more than 64 steps is forgotten. */
    void record (const juce::String& paramId, float before, float after, bool fromGesture);

    void undo() { moveStep (undoSteps, redoSteps, true); }
    void redo() { moveStep (redoSteps, undoSteps, false); }

    bool canUndo() const noexcept { return ! undoSteps.empty(); }
    bool canRedo() const noexcept { return ! redoSteps.empty(); }

    const std::vector<Step>& getUndoSteps() const noexcept { return undoSteps; }
    const std::vector<Step>& getRedoSteps() const noexcept { return redoSteps; }

    /** The clock that stamps steps; tests replace it to place edits in time. */
    std::function<std::uint32_t()> millisecondCounter { [] { return juce::Time::getMillisecondCounter(); } };

private:
    /** Applies the newest step of from (its old values when undoing) and moves it onto to. */
    void moveStep (std::vector<Step>& from, std::vector<Step>& to, bool undo);
    void applyStep (const Step& step, bool undo);

    juce::AudioProcessorValueTreeState& apvts;
    std::vector<Step> undoSteps;
    std::vector<Step> redoSteps;
};
