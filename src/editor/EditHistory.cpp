/*
 * Keeps undo and redo stacks of parameter steps. record either merges a quick non-drag edit into
 * the newest step or pushes a new one. undo and redo pop a step, write its values through the
 * parameters and push it onto the other stack.
 */
#include "EditHistory.h"

#include <cmath>

namespace
{
    constexpr float kSmallestRecordedChange = 0.0001f;
    constexpr std::uint32_t kMergeWindowMs = 299;
    constexpr size_t kMaxUndoSteps = 64;
} // namespace

void EditHistory::record (const juce::String& paramId, float before, float after, bool fromGesture)
{
    if (std::abs (after - before) < kSmallestRecordedChange)
        return;

    // Even a change that merges into the last step clears the redo stack here.
    redoSteps.clear();
    const auto now = millisecondCounter();

    if (! fromGesture && ! undoSteps.empty())
    {
        auto& last = undoSteps.back();

        // Unsigned arithmetic keeps the gap right across the counter's wrap.
        if (! last.fromGesture && static_cast<std::uint32_t> (now - last.timeMs) <= kMergeWindowMs)
        {
            // Restamping makes the window slide, so edits 200 ms apart keep merging for as long as
            // the run lasts.
            last.timeMs = now;

            for (auto& change : last.changes)
            {
                // A parameter already in the step keeps its first before value and takes the
                // newest after value.
                if (change.paramId == paramId)
                {
                    change.after = after;
                    return;
                }
            }

            last.changes.push_back ({ paramId, before, after });
            return;
        }
    }

    Step step;
    step.changes.push_back ({ paramId, before, after });
    step.timeMs = now;
    step.fromGesture = fromGesture;
    undoSteps.push_back (std::move (step));

    // Pushing the 65th step drops the oldest one.
    if (undoSteps.size() > kMaxUndoSteps)
        undoSteps.erase (undoSteps.begin());
}

void EditHistory::moveStep (std::vector<Step>& from, std::vector<Step>& to, bool undo)
{
    if (from.empty())
        return;

    auto step = std::move (from.back());
    from.pop_back();
    applyStep (step, undo);
    to.push_back (std::move (step));
}

void EditHistory::applyStep (const Step& step, bool undo)
{
    // Changes are written newest first. A parameter that is not found is skipped and the rest
    // still apply.
    for (auto change = step.changes.rbegin(); change != step.changes.rend(); ++change)
    {
        auto* parameter = apvts.getParameter (change->paramId);

        if (parameter == nullptr)
            continue;

        const auto value = undo ? change->before : change->after;
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        parameter->endChangeGesture();
    }
}
