// The editor's own undo history: when page edits merge into one step, when they stand
// alone, the 64-step limit, how undo and redo move steps and write parameters, and what
// the page is told about them. The clock that stamps steps is the test's.

#include "EditorBridgeTestSupport.h"
#include "params/ParameterIDs.h"

#include <gtest/gtest.h>

using testsupport::EditorBridgeTest;
using testsupport::object;
using Strings = std::vector<std::string>;

namespace
{
    struct ExpectedChange
    {
        const char* id;
        float before, after;
    };

    void expectStep (const CompAudioProcessorEditor::UndoStep& step, std::initializer_list<ExpectedChange> changes,
                     bool fromGesture)
    {
        ASSERT_EQ (step.changes.size(), changes.size());
        size_t i = 0;

        for (const auto& expected : changes)
        {
            const auto& actual = step.changes[i++];
            EXPECT_EQ (actual.paramId, expected.id);
            EXPECT_NEAR (actual.before, expected.before, 1e-4f) << expected.id;
            EXPECT_NEAR (actual.after, expected.after, 1e-4f) << expected.id;
        }

        EXPECT_EQ (step.fromGesture, fromGesture);
    }
} // namespace

class EditorHistoryTest : public EditorBridgeTest
{
protected:
    const std::vector<CompAudioProcessorEditor::UndoStep>& undo() const { return Access::undoStack (*editor); }
    const std::vector<CompAudioProcessorEditor::UndoStep>& redo() const { return Access::redoStack (*editor); }

    /** Runs a page drag from its current value to the given one. */
    void drag (const char* id, double to)
    {
        gesture (id, true);
        change (id, to);
        gesture (id, false);
    }
};

//==============================================================================
TEST_F (EditorHistoryTest, EditsWithinThreeHundredMillisecondsMergeIntoOneStep)
{
    const struct
    {
        std::uint32_t gapMs;
        size_t steps;
    } cases[] = { { 0, 1 }, { 100, 1 }, { 299, 1 }, { 300, 2 }, { 1000, 2 } };

    for (const auto& c : cases)
    {
        CompAudioProcessorEditor fresh (processor);
        std::uint32_t now = 5000;
        Access::setClock (fresh, [&now] { return now; });
        auto& freshPage = *scope.getLatest();
        setFromHost (ParameterIDs::threshold, -18.0f);

        const auto edit = [&] (double value)
        {
            freshPage.injectPageEvent (
                "paramChange",
                object (
                    { { "id", "threshold" }, { "value", value }, { "ready", true }, { "token", Access::bridgeToken (fresh) } }));
        };

        edit (-20.0);
        now += c.gapMs;
        edit (-25.0);

        const auto& steps = Access::undoStack (fresh);
        ASSERT_EQ (steps.size(), c.steps) << "gap " << c.gapMs;

        if (c.steps == 1)
        {
            // The first change's before, the last change's after, stamped with the last edit.
            expectStep (steps[0], { { "threshold", -18.0f, -25.0f } }, false);
            EXPECT_EQ (steps[0].timeMs, now);
        }
        else
        {
            expectStep (steps[0], { { "threshold", -18.0f, -20.0f } }, false);
            expectStep (steps[1], { { "threshold", -20.0f, -25.0f } }, false);
            EXPECT_EQ (steps[0].timeMs, now - c.gapMs);
        }
    }
}

TEST_F (EditorHistoryTest, AStreamOfQuickEditsIsOneStepUntilTheFirstPause)
{
    // Every merge moves the step's time on, so gaps of 250 ms chain far beyond 300 ms.
    for (int i = 1; i <= 12; ++i)
    {
        change ("drive", 30.0 + i);
        nowMs += 250;
    }

    ASSERT_EQ (undo().size(), 1u);
    expectStep (undo()[0], { { "drive", 30.0f, 42.0f } }, false);

    nowMs += 50; // 300 ms after the last edit
    change ("drive", 50.0);
    ASSERT_EQ (undo().size(), 2u);
    expectStep (undo()[1], { { "drive", 42.0f, 50.0f } }, false);
}

TEST_F (EditorHistoryTest, MergedEditsOfTwoParametersUndoTogetherLastFirst)
{
    change ("threshold", -30.0);
    nowMs += 100;
    change ("ratio", 10.0);
    nowMs += 100;
    change ("threshold", -32.0);

    ASSERT_EQ (undo().size(), 1u);
    expectStep (undo()[0], { { "threshold", -18.0f, -32.0f }, { "ratio", 4.0f, 10.0f } }, false);

    host.events.clear();
    command ("undo");
    EXPECT_FLOAT_EQ (real (ParameterIDs::threshold), -18.0f);
    EXPECT_NEAR (real (ParameterIDs::ratio), 4.0f, 1e-4f);
    EXPECT_EQ (host.events,
               (Strings { "begin:ratio", "set:ratio", "end:ratio", "begin:threshold", "set:threshold", "end:threshold" }));

    // Redo writes in the same order, last change first.
    host.events.clear();
    command ("redo");
    EXPECT_FLOAT_EQ (real (ParameterIDs::threshold), -32.0f);
    EXPECT_NEAR (real (ParameterIDs::ratio), 10.0f, 1e-4f);
    EXPECT_EQ (host.events,
               (Strings { "begin:ratio", "set:ratio", "end:ratio", "begin:threshold", "set:threshold", "end:threshold" }));
}

TEST_F (EditorHistoryTest, AGestureStepNeitherMergesNorIsMergedInto)
{
    change ("mix", 80.0); // step 1
    nowMs += 50;
    drag ("threshold", -25.0); // step 2, 50 ms later
    nowMs += 50;
    change ("mix", 60.0); // step 3, 50 ms after the drag
    nowMs += 50;
    change ("drive", 40.0); // merges into step 3

    ASSERT_EQ (undo().size(), 3u);
    expectStep (undo()[0], { { "mix", 100.0f, 80.0f } }, false);
    expectStep (undo()[1], { { "threshold", -18.0f, -25.0f } }, true);
    expectStep (undo()[2], { { "mix", 80.0f, 60.0f }, { "drive", 30.0f, 40.0f } }, false);

    // Two drags in quick succession are two steps.
    nowMs += 10;
    drag ("ratio", 6.0);
    nowMs += 10;
    drag ("ratio", 8.0);
    ASSERT_EQ (undo().size(), 5u);
    expectStep (undo()[3], { { "ratio", 4.0f, 6.0f } }, true);
    expectStep (undo()[4], { { "ratio", 6.0f, 8.0f } }, true);
}

TEST_F (EditorHistoryTest, ChangesThatChangeNothingLeaveTheHistoryAlone)
{
    // A switch set to what it already is, a value the parameter's step rounds away, and a
    // drag that ends where it began.
    change ("bypass", 0.0);
    change ("bypass", 0.3);
    change ("threshold", -18.0001);
    drag ("mix", 100.0);
    EXPECT_TRUE (undo().empty());

    // Nor do they empty the redo stack.
    change ("mix", 50.0);
    command ("undo");
    ASSERT_EQ (redo().size(), 1u);
    nowMs += 1000;
    change ("mix", 100.0);
    change ("threshold", -17.99996);
    EXPECT_EQ (redo().size(), 1u);
    EXPECT_TRUE (undo().empty());
}

TEST_F (EditorHistoryTest, ANewEditAfterUndoDropsTheRedoStepsAndThePageLearnsIt)
{
    change ("mix", 50.0);
    command ("undo");

    Access::sendControlState (*editor);
    EXPECT_FALSE (static_cast<bool> (latestState()["canUndo"]));
    EXPECT_TRUE (static_cast<bool> (latestState()["canRedo"]));

    nowMs += 1000;
    change ("drive", 60.0);
    EXPECT_TRUE (redo().empty());

    Access::sendControlState (*editor);
    EXPECT_TRUE (static_cast<bool> (latestState()["canUndo"]));
    EXPECT_FALSE (static_cast<bool> (latestState()["canRedo"]));
}

TEST_F (EditorHistoryTest, MergingLooksOnlyAtTheLastStepsTime)
{
    // Edit X (step A), edit Y 400 ms later (step B), undo, edit Z: A's last change is 500 ms
    // old, so Z starts a step of its own.
    change ("mix", 90.0);
    nowMs += 400;
    change ("drive", 50.0);
    nowMs += 50;
    command ("undo");
    nowMs += 50;
    change ("stereoLink", 40.0);

    ASSERT_EQ (undo().size(), 2u);
    expectStep (undo()[0], { { "mix", 100.0f, 90.0f } }, false);
    expectStep (undo()[1], { { "stereoLink", 100.0f, 40.0f } }, false);
    EXPECT_TRUE (redo().empty());
    EXPECT_NEAR (real (ParameterIDs::drive), 30.0f, 1e-4f);
}

TEST_F (EditorHistoryTest, AnUndoneStepCanTakeMergesAgainOnceRedone)
{
    // A at 0 ms, a drag as step B at 100 ms, undo at 150 ms, edit at 200 ms: A's last change
    // is 200 ms old and A is the last step again, so the edit joins it.
    const auto start = nowMs;
    change ("mix", 90.0);
    nowMs += 100;
    drag ("threshold", -20.0);
    nowMs += 50;
    command ("undo");
    nowMs += 50;
    change ("drive", 50.0);

    ASSERT_EQ (undo().size(), 1u);
    expectStep (undo()[0], { { "mix", 100.0f, 90.0f }, { "drive", 30.0f, 50.0f } }, false);
    EXPECT_EQ (undo()[0].timeMs, start + 200);

    // A redone step keeps its time and kind, and takes merges like any last step.
    nowMs += 1000;
    change ("air", 10.0);
    nowMs += 10;
    command ("undo");
    ASSERT_EQ (redo().size(), 1u);
    const auto stamped = redo()[0].timeMs;
    nowMs += 100;
    command ("redo");
    ASSERT_EQ (undo().size(), 2u);
    EXPECT_EQ (undo()[1].timeMs, stamped);
    nowMs += 100;
    change ("air", 20.0);
    ASSERT_EQ (undo().size(), 2u);
    expectStep (undo()[1], { { "air", 0.0f, 20.0f } }, false);
}

TEST_F (EditorHistoryTest, TheGapIsMeasuredAcrossTheCountersWrap)
{
    nowMs = 0xffffff00u;
    change ("mix", 90.0);
    nowMs = 0x10u; // 272 ms later
    change ("mix", 80.0);
    ASSERT_EQ (undo().size(), 1u);

    nowMs = 0x10u + 300u;
    change ("mix", 70.0);
    EXPECT_EQ (undo().size(), 2u);
}

TEST_F (EditorHistoryTest, TheHistoryKeepsTheNewestSixtyFourSteps)
{
    for (int i = 1; i <= 65; ++i)
    {
        change ("drive", i);
        nowMs += 300;
    }

    ASSERT_EQ (undo().size(), 64u);
    expectStep (undo().front(), { { "drive", 1.0f, 2.0f } }, false);
    expectStep (undo().back(), { { "drive", 64.0f, 65.0f } }, false);

    for (int i = 0; i < 70; ++i)
        command ("undo");

    EXPECT_TRUE (undo().empty());
    EXPECT_EQ (redo().size(), 64u);
    EXPECT_NEAR (real (ParameterIDs::drive), 1.0f, 1e-4f) << "the oldest step is gone, so drive stops at 1 %";
}

TEST_F (EditorHistoryTest, UndoAndRedoKeepHostGesturesBalancedAndRecordNothing)
{
    drag ("threshold", -40.0);
    nowMs += 500;
    change ("sidechainBell3Type", 2.0);
    nowMs += 100;
    change ("mode", 4.0);
    host.events.clear();

    for (const auto* cmd : { "undo", "undo", "redo", "undo", "redo", "redo" })
        command (cmd);

    for (const auto* id : { "threshold", "sidechainBell3Type", "mode" })
    {
        EXPECT_TRUE (host.balanced (id)) << id;
        EXPECT_EQ (host.count (std::string ("begin:") + id), host.count (std::string ("set:") + id)) << id;
    }

    EXPECT_EQ (undo().size(), 2u);
    EXPECT_TRUE (redo().empty());
    EXPECT_FLOAT_EQ (real (ParameterIDs::threshold), -40.0f);
    EXPECT_FLOAT_EQ (real (ParameterIDs::sidechainBell3Type), 2.0f);
    EXPECT_FLOAT_EQ (real (ParameterIDs::mode), 4.0f);
    EXPECT_TRUE (undo()[0].fromGesture);
    EXPECT_FALSE (undo()[1].fromGesture);
}

TEST_F (EditorHistoryTest, ChangesMadeOutsideThePageAreNotRecorded)
{
    setFromHost (ParameterIDs::threshold, -30.0f);
    setFromHost (ParameterIDs::mode, 3.0f);

    juce::MemoryBlock state;
    processor.getStateInformation (state);
    processor.setStateInformation (state.getData(), (int) state.getSize());

    EXPECT_TRUE (undo().empty());
    EXPECT_TRUE (redo().empty());

    // A page edit's before is whatever the parameter holds at that moment.
    change ("threshold", -35.0);
    expectStep (undo()[0], { { "threshold", -30.0f, -35.0f } }, false);
}
