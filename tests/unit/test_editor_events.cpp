// The page-to-native events: the token check, parameter writes with balanced host gestures,
// drags that span one gesture, the handshake events, the commands and the focus hand-back.
// The page is played by the in-process test backend.

#include "EditorBridgeTestSupport.h"
#include "params/ParameterIDs.h"

#include <gtest/gtest.h>

#include <limits>

using testsupport::EditorBridgeTest;
using testsupport::object;
using Strings = std::vector<std::string>;

namespace
{
    /** Runs every message already queued (the focus hand-back is posted as one). */
    void runQueuedMessages()
    {
        // Posts a marker behind whatever is already on the message queue; once the marker has run,
        // the earlier posts such as the focus hand-back have run too, so the caller can check the
        // pending flag afterwards.
        bool done = false;
        juce::MessageManager::callAsync ([&done] { done = true; });

        // At most 200 passes of 5 ms each, so the helper waits about one second before it stops
        // looking for the marker.
        for (int i = 0; i < 200 && ! done; ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

        // Fails the test when the marker never ran, which means the queued messages were not
        // drained either.
        ASSERT_TRUE (done);
    }

    // Wraps the items in a juce::Array so the resulting var is array-shaped, for payloads that
    // must look like a JSON array and not an object.
    juce::var arrayOf (std::initializer_list<juce::var> items)
    {
        return juce::Array<juce::var> (items);
    }
} // namespace

// The editor, host, page, processor, nowMs, token and the change, gesture and command helpers used
// below come from EditorBridgeTest or its support header, not from this class.
class EditorEventsTest : public EditorBridgeTest
{
protected:
    // True while a focus hand-back has been posted but has not run yet; runQueuedMessages clears
    // it.
    bool focusQueued() const { return Access::focusReturnPending (*editor); }
};

//==============================================================================
TEST_F (EditorEventsTest, TrustedChangeOutsideADragIsOneBracketedHostWrite)
{
    // The before value checked further down relies on mix starting at 100 in the fixture.
    ASSERT_FLOAT_EQ (real (ParameterIDs::mix), 100.0f);
    // Outside a drag, a single page change must bring its own begin and end around the host write.
    change ("mix", 55.5);

    EXPECT_EQ (host.events, (Strings { "begin:mix", "set:mix", "end:mix" }));
    EXPECT_NEAR (real (ParameterIDs::mix), 55.5f, 1e-4f);

    // Each undo entry lists its parameter changes with before and after values, whether it came
    // from a drag, and a time.
    const auto& undo = Access::undoStack (*editor);
    ASSERT_EQ (undo.size(), 1u);
    ASSERT_EQ (undo[0].changes.size(), 1u);
    EXPECT_EQ (undo[0].changes[0].paramId, "mix");
    EXPECT_FLOAT_EQ (undo[0].changes[0].before, 100.0f);
    EXPECT_NEAR (undo[0].changes[0].after, 55.5f, 1e-4f);
    EXPECT_FALSE (undo[0].fromGesture);
    // The time comes from the fixture's nowMs and not from the wall clock, so tests can move time
    // forward on purpose.
    EXPECT_EQ (undo[0].timeMs, nowMs);

    // The page's edit hands the keyboard back to the host, later on the message thread.
    EXPECT_TRUE (focusQueued());
    // Draining the queue runs the hand-back, and the pending flag then reads false.
    runQueuedMessages();
    EXPECT_FALSE (focusQueued());
}

TEST_F (EditorEventsTest, ValuesAreNarrowedPerParameterBeforeTheParameterRangeApplies)
{
    // Each row holds a parameter, the value the host sets first, the value the page sends, and the
    // value expected after narrowing and the range. For example, sidechainHpf sent 1000 lands at
    // 500 and sent 5 lands at 20, so the page may only reach 20 to 500 on it.
    const struct
    {
        const char* id;
        float start;
        double sent;
        float expected;
    } cases[] = {
        { "sidechainHpf", 100, 1000, 500 },
        { "sidechainHpf", 100, 5, 20 },
        { "sidechainLpf", 5000, 500, 1000 },
        { "sidechainLpf", 5000, 30000, 20000 },
        { "sidechainBellFreq", 1000, 50, 100 },
        { "sidechainBell2Freq", 1000, 20000, 10000 },
        { "sidechainBell3Freq", 1000, 99, 100 },
        { "sidechainBellGain", 0, 20, 12 },
        { "sidechainBell2Gain", 0, -20, -12 },
        { "sidechainBell3Gain", 0, 12.5, 12 },
        { "sidechainBellQ", 1, 0.1, 0.3f },
        { "sidechainBell2Q", 1, 9, 8 },
        { "sidechainBell3Q", 1, -4, 0.3f },
        { "sidechainBell3Type", 0, 3, 2 },
        { "sidechainBell3Type", 2, -1, 0 },
        { "attack", 2, 7, 5 },
        { "release", 2, -2, 0 },
        { "attack", 0, 2.6, 3 }, // the choice's own step takes 2.6 to 3
        { "mode", 0, 9, 5 },
        { "pentode", 50, 150, 100 },
        { "triode", 50, -5, 0 },
        { "air", 50, 101, 100 },
        { "bypass", 1, 0.5, 0 }, // a switch is on only above one half
        { "bypass", 0, 0.51, 1 },
        { "peakTame", 0, 0.7, 1 },
        { "feedback", 1, 0.2, 0 },
        { "sidechainSource", 0, 0.9, 1 },
        { "autoGain", 0, 37, 1 },
        { "autoGain", 1, -3, 0 },
        // Unnarrowed: the parameter's own range limits these.
        { "threshold", -18, -80, -60 },
        { "inputGain", 0, 30, 24 },
        { "outputGain", 0, -30, -24 },
        { "ratio", 4, 0.5, 1 },
        { "mix", 50, 120, 100 },
        { "stereoLink", 50, -1, 0 },
        { "drive", 50, 99.5, 99.5f },
    };

    // Every row's expected value differs from its start value, so each row checks a real move and
    // not a value that was left alone.
    for (const auto& c : cases)
    {
        setFromHost (c.id, c.start);
        // Clearing here drops whatever the host-side set recorded, so only the page write's
        // bracket is compared.
        host.events.clear();
        change (c.id, c.sent);

        // A tolerance is used because the value passes through float storage and the parameter's
        // range.
        EXPECT_NEAR (real (c.id), c.expected, 1e-4f) << c.id << " sent " << c.sent;
        // Even a value that has been clamped or snapped still reaches the host as one begin, set
        // and end.
        EXPECT_EQ (host.events,
                   (Strings { std::string ("begin:") + c.id, std::string ("set:") + c.id, std::string ("end:") + c.id }))
            << c.id << " sent " << c.sent;
    }

    // Every switch ID maps exactly one half to off.
    for (const auto* id : { "peakTame", "feedback", "sidechainSource", "bypass", "autoGain" })
    {
        // Calling the sanitiser directly pins the switch threshold: exactly 0.5 gives off, and
        // anything just above it gives on.
        EXPECT_EQ (editorSupport::sanitisePageValue (id, 0.5f), 0.0f) << id;
        EXPECT_EQ (editorSupport::sanitisePageValue (id, 0.50001f), 1.0f) << id;
    }
}

TEST_F (EditorEventsTest, AnIdNotOnThePagesListSetsNothingButStillHandsFocusBack)
{
    // The IDs differ from real ones only in case or spacing, or are unknown or empty, so the
    // lookup must be exact.
    for (const auto* id : { "Mix", "THRESHOLD", "sidechainhpf", "gain", "", " mix" })
    {
        change (id, 42.0);
        EXPECT_TRUE (host.events.empty()) << "'" << id << "'";
        EXPECT_TRUE (Access::undoStack (*editor).empty()) << "'" << id << "'";
        EXPECT_TRUE (focusQueued()) << "'" << id << "'";
        // The sanitiser returns no value for these IDs, so the write is dropped before it reaches
        // the host or the history.
        EXPECT_FALSE (editorSupport::sanitisePageValue (id, 1.0f).has_value()) << "'" << id << "'";
        // Draining clears the hand-back so the next ID's focusQueued check starts from false.
        runQueuedMessages();
    }

    // Both parameters keep their fixture defaults after all the rejected IDs.
    EXPECT_FLOAT_EQ (real (ParameterIDs::mix), 100.0f);
    EXPECT_FLOAT_EQ (real (ParameterIDs::threshold), -18.0f);
}

TEST_F (EditorEventsTest, TokenMatchesOnlyThisEditorsExactToken)
{
    // The token has a part before a hyphen and a part after it; the cases below change one part at
    // a time, so each part must match.
    const auto mine = token();
    const struct
    {
        const char* what;
        juce::var payload;
        bool matches;
    } cases[] = {
        { "exact", object ({ { "token", mine } }), true },
        { "exact, ready false", object ({ { "token", mine }, { "ready", false } }), true },
        { "upper case", object ({ { "token", mine.toUpperCase() } }), false },
        { "trailing space", object ({ { "token", mine + " " } }), false },
        { "random part only", object ({ { "token", mine.upToFirstOccurrenceOf ("-", false, false) } }), false },
        { "other serial", object ({ { "token", mine.upToFirstOccurrenceOf ("-", true, false) + "999" } }), false },
        { "missing", object ({ { "ready", true } }), false },
        { "empty", object ({ { "token", "" } }), false },
        { "number", object ({ { "token", 1 } }), false },
        { "not an object", juce::var (mine), false },
        { "array", arrayOf ({ mine }), false },
        { "nothing", juce::var(), false },
    };

    // payloadMatches looks only at the token: "ready false" still matches, so readiness is checked
    // somewhere else.
    for (const auto& c : cases)
        EXPECT_EQ (Access::payloadMatches (*editor, c.payload), c.matches) << c.what;

    // Another editor's token is not this one's.
    CompAudioProcessor otherProcessor;
    // A second processor and editor get a token of their own, and this editor rejects it.
    CompAudioProcessorEditor other (otherProcessor);
    EXPECT_FALSE (Access::payloadMatches (*editor, object ({ { "token", Access::bridgeToken (other) } })));
}

TEST_F (EditorEventsTest, UntrustedEditsAreDroppedAndAnsweredWithAFreshState)
{
    const auto mine = token();
    // Keeps the part up to and including the first hyphen and swaps the rest for "77", so only the
    // tail differs from the real token.
    const auto stranger = mine.upToFirstOccurrenceOf ("-", true, false) + "77";

    struct Credentials
    {
        const char* what;
        std::vector<std::pair<const char*, juce::var>> fields;
    };

    // Each set either lacks a true "ready" or lacks the exact token; each set is tried with each
    // of the four edits below.
    const std::vector<Credentials> credentials = {
        { "ready false", { { "ready", false }, { "token", mine } } },
        { "ready missing", { { "token", mine } } },
        { "ready 0", { { "ready", 0 }, { "token", mine } } },
        { "wrong token", { { "ready", true }, { "token", stranger } } },
        { "token in upper case", { { "ready", true }, { "token", mine.toUpperCase() } } },
        { "no token", { { "ready", true } } },
    };

    for (const auto& cred : credentials)
    {
        // Builds one payload: the edit's own fields first, then the credential fields, so a
        // credential field would overwrite an edit field of the same name.
        const auto withCredentials = [&] (std::initializer_list<std::pair<const char*, juce::var>> fields)
        {
            juce::DynamicObject::Ptr o (new juce::DynamicObject());

            for (const auto& [name, value] : fields)
                o->setProperty (name, value);

            for (const auto& [name, value] : cred.fields)
                o->setProperty (name, value);

            return juce::var (o.get());
        };

        // Covers a value write, a drag begin and both history commands, so every edit path is
        // checked against the same credentials.
        const std::pair<const char*, juce::var> edits[] = {
            { "paramChange", withCredentials ({ { "id", "mix" }, { "value", 20.0 } }) },
            { "paramGesture", withCredentials ({ { "id", "threshold" }, { "begin", true } }) },
            { "uiCommand", withCredentials ({ { "cmd", "undo" } }) },
            { "uiCommand", withCredentials ({ { "cmd", "redo" } }) },
        };

        for (const auto& [event, payload] : edits)
        {
            // The page has acknowledged the current state, so only a forced send goes out.
            Access::sendControlState (*editor);
            // The correct acknowledgement clears the waiting flag, so any state emitted after this
            // line comes from the rejected edit.
            page.injectPageEvent ("nativeStateAck", object ({ { "token", mine } }));
            ASSERT_FALSE (Access::stateAwaitingAck (*editor));
            page.clearEmittedEvents();
            host.events.clear();

            // Delivers the edit through the page channel, the same route a real page event takes.
            page.injectPageEvent (event, payload);

            EXPECT_TRUE (host.events.empty()) << event << ", " << cred.what;
            EXPECT_TRUE (Access::openGestures (*editor).empty()) << event << ", " << cred.what;
            // The rejection is answered with exactly one fresh state carrying this editor's token,
            // and the editor then waits for an acknowledgement again.
            ASSERT_EQ (statesSent(), 1u) << event << ", " << cred.what;
            EXPECT_EQ (latestState()["token"].toString(), mine) << event << ", " << cred.what;
            EXPECT_TRUE (Access::stateAwaitingAck (*editor));

            // A dropped edit leaves the keyboard where it is; a command hands it back anyway.
            EXPECT_EQ (focusQueued(), juce::String (event) == "uiCommand") << event << ", " << cred.what;
            // Clears any posted hand-back before the next edit is tried.
            runQueuedMessages();
        }
    }

    // After all 24 rejected edits, mix keeps its default and the history is still empty.
    EXPECT_FLOAT_EQ (real (ParameterIDs::mix), 100.0f);
    EXPECT_TRUE (Access::undoStack (*editor).empty());
}

TEST_F (EditorEventsTest, UntrustedUndoStillHandsFocusBackAndUndoesNothing)
{
    // Makes one history step to undo; draining then removes that change's hand-back, so the check
    // below sees only the one the command posts.
    change ("mix", 40.0);
    runQueuedMessages();
    page.clearEmittedEvents();

    // The token is correct but "ready" is false, so the undo is refused.
    page.injectPageEvent ("uiCommand", object ({ { "cmd", "undo" }, { "ready", false }, { "token", token() } }));

    EXPECT_NEAR (real (ParameterIDs::mix), 40.0f, 1e-4f);
    EXPECT_EQ (Access::undoStack (*editor).size(), 1u);
    // Like the other refused edits, it is answered with one fresh state.
    EXPECT_EQ (statesSent(), 1u);
    EXPECT_TRUE (focusQueued());
}

TEST_F (EditorEventsTest, PayloadsThatAreNotObjectsAreIgnored)
{
    // The width is recorded to prove that no uiCommand below resized the editor.
    const auto width = editor->getWidth();
    // The last item is a complete, valid edit wrapped in an array; it must not be unwrapped and
    // applied.
    const juce::var notObjects[] = {
        juce::var(), juce::var (5), juce::var ("mix"), arrayOf ({ "mix", 20 }),
        arrayOf ({ object ({ { "id", "mix" }, { "value", 20.0 }, { "ready", true }, { "token", token() } }) })
    };

    for (const auto& payload : notObjects)
    {
        for (const auto* event : { "paramChange", "paramGesture", "uiCommand", "nativeStateAck" })
        {
            // Sending a state first leaves the editor waiting, so a malformed acknowledgement can
            // be shown not to clear the flag.
            Access::sendControlState (*editor);
            page.clearEmittedEvents();
            page.injectPageEvent (event, payload);

            // Unlike refused object payloads, these get no reply at all: nothing is emitted.
            EXPECT_TRUE (page.getEmittedEvents().empty()) << event << " " << juce::JSON::toString (payload, true);
            EXPECT_TRUE (Access::stateAwaitingAck (*editor)) << event;
            EXPECT_FALSE (focusQueued()) << event << " " << juce::JSON::toString (payload, true);
        }
    }

    EXPECT_TRUE (host.events.empty());
    EXPECT_EQ (editor->getWidth(), width);

    // These two never read their payload.
    page.clearEmittedEvents();
    // webReady still sends a state even though its payload is a number.
    page.injectPageEvent ("webReady", juce::var (3));
    EXPECT_EQ (statesSent(), 1u);
    // The focus request still hands the keyboard back even though its payload is a string.
    page.injectPageEvent ("releaseKeyboardFocus", juce::var ("x"));
    EXPECT_TRUE (focusQueued());
}

//==============================================================================
TEST_F (EditorEventsTest, ADragIsOneHostGestureAndOneHistoryStep)
{
    // Opening a drag does not hand the keyboard back by itself.
    gesture ("threshold", true);
    EXPECT_FALSE (focusQueued());

    // Ten steps move threshold from -19 down to -28.
    for (int i = 1; i <= 10; ++i)
        change ("threshold", -18.0 - i);

    // While the drag is open the page's changes do not hand the keyboard back.
    EXPECT_FALSE (focusQueued());

    // One begin and ten unbracketed sets, with no end while the drag is open, is what makes it a
    // single host gesture.
    Strings expected { "begin:threshold" };
    expected.insert (expected.end(), 10, "set:threshold");
    EXPECT_EQ (host.events, expected);
    EXPECT_TRUE (Access::undoStack (*editor).empty());
    EXPECT_EQ (Access::openGestures (*editor), (std::set<juce::String> { "threshold" }));
    // The value at the moment of the begin is kept and becomes the history step's before value.
    EXPECT_FLOAT_EQ (Access::gestureStartValues (*editor).at ("threshold"), -18.0f);

    // The end closes the host gesture and records one step from -18 to the final -28, not one step
    // per set.
    gesture ("threshold", false);
    expected.push_back ("end:threshold");
    EXPECT_EQ (host.events, expected);
    EXPECT_FLOAT_EQ (real (ParameterIDs::threshold), -28.0f);

    const auto& undo = Access::undoStack (*editor);
    ASSERT_EQ (undo.size(), 1u);
    ASSERT_EQ (undo[0].changes.size(), 1u);
    EXPECT_FLOAT_EQ (undo[0].changes[0].before, -18.0f);
    EXPECT_FLOAT_EQ (undo[0].changes[0].after, -28.0f);
    EXPECT_TRUE (undo[0].fromGesture);
    EXPECT_TRUE (Access::openGestures (*editor).empty());
    EXPECT_TRUE (Access::gestureStartValues (*editor).empty());
    EXPECT_TRUE (focusQueued());

    // A change to another parameter during a drag has its own bracket.
    host.events.clear();
    // mix has no open drag, so its write gets its own begin and end nested inside ratio's drag,
    // while ratio's set stays unbracketed.
    gesture ("ratio", true);
    change ("mix", 10.0);
    change ("ratio", 6.0);
    gesture ("ratio", false);
    EXPECT_EQ (host.events, (Strings { "begin:ratio", "begin:mix", "set:mix", "end:mix", "set:ratio", "end:ratio" }));
}

TEST_F (EditorEventsTest, WritesInsideADragAreNarrowedLikeAnyOther)
{
    gesture ("sidechainHpf", true);
    // Narrowing still applies inside a drag: 1000 lands at 500, as in the table.
    change ("sidechainHpf", 1000.0);
    EXPECT_FLOAT_EQ (real (ParameterIDs::sidechainHpf), 500.0f);
    gesture ("bypass", true);
    // The switch rule also holds inside a drag: 0.5 is off and 0.75 is on.
    change ("bypass", 0.5);
    EXPECT_FLOAT_EQ (real (ParameterIDs::bypass), 0.0f);
    change ("bypass", 0.75);
    EXPECT_FLOAT_EQ (real (ParameterIDs::bypass), 1.0f);
    // Wrong case is rejected even though a bypass drag is open, so bypass stays at 1.
    change ("Bypass", 0.0);
    EXPECT_FLOAT_EQ (real (ParameterIDs::bypass), 1.0f);
    // Closing both drags gives two steps, bypass first because its ID sorts before sidechainHpf;
    // each step stores the last value written.
    page.injectPageEvent ("paramGesture", object ({ { "cancelAll", true } }));

    ASSERT_EQ (Access::undoStack (*editor).size(), 2u);
    EXPECT_EQ (Access::undoStack (*editor)[0].changes[0].paramId, "bypass");
    EXPECT_FLOAT_EQ (Access::undoStack (*editor)[0].changes[0].after, 1.0f);
    EXPECT_FLOAT_EQ (Access::undoStack (*editor)[1].changes[0].after, 500.0f);
}

TEST_F (EditorEventsTest, RepeatedBeginsAndUnmatchedEndsChangeNothing)
{
    // An end without a begin sends nothing to the host and does not hand focus back.
    gesture ("attack", false);
    EXPECT_TRUE (host.events.empty());
    EXPECT_FALSE (focusQueued());

    // A repeated begin is ignored, so the host sees only one begin, and the set inside the drag
    // has no bracket of its own.
    gesture ("attack", true);
    gesture ("attack", true);
    change ("attack", 4.0);
    gesture ("attack", true);
    EXPECT_EQ (host.events, (Strings { "begin:attack", "set:attack" }));

    gesture ("attack", false);
    // The second end finds nothing open and adds neither a host event nor a history step.
    gesture ("attack", false);
    EXPECT_EQ (host.events, (Strings { "begin:attack", "set:attack", "end:attack" }));
    EXPECT_EQ (Access::undoStack (*editor).size(), 1u);

    // An ID the parameter tree does not know opens nothing.
    host.events.clear();
    // An unknown ID and a wrong-case ID both leave the set of open drags empty.
    gesture ("volume", true);
    gesture ("Attack", true);
    EXPECT_TRUE (host.events.empty());
    EXPECT_TRUE (Access::openGestures (*editor).empty());
}

TEST_F (EditorEventsTest, CancelAllEndsEveryOpenDragWithoutAToken)
{
    gesture ("threshold", true);
    gesture ("ratio", true);
    change ("threshold", -30.0);
    change ("ratio", 8.0);
    host.events.clear();

    // No token is sent here, and every open drag is still closed.
    page.injectPageEvent ("paramGesture", object ({ { "cancelAll", true } }));

    // Ended in ascending ID order, each drag its own step.
    EXPECT_EQ (host.events, (Strings { "end:ratio", "end:threshold" }));
    EXPECT_TRUE (Access::openGestures (*editor).empty());
    EXPECT_TRUE (Access::gestureStartValues (*editor).empty());
    EXPECT_TRUE (focusQueued());

    const auto& undo = Access::undoStack (*editor);
    ASSERT_EQ (undo.size(), 2u);
    EXPECT_EQ (undo[0].changes[0].paramId, "ratio");
    // The before value is 4, ratio's value when its drag began.
    EXPECT_FLOAT_EQ (undo[0].changes[0].before, 4.0f);
    EXPECT_NEAR (undo[0].changes[0].after, 8.0f, 1e-4f);
    EXPECT_EQ (undo[1].changes[0].paramId, "threshold");
    EXPECT_FLOAT_EQ (undo[1].changes[0].after, -30.0f);
    EXPECT_TRUE (undo[0].fromGesture && undo[1].fromGesture);

    // With nothing open a cancel changes nothing.
    host.events.clear();
    // With nothing open, a cancel has no effect whatever token it carries.
    page.injectPageEvent ("paramGesture", object ({ { "cancelAll", true }, { "token", "nonsense" } }));
    EXPECT_TRUE (host.events.empty());
    EXPECT_EQ (Access::undoStack (*editor).size(), 2u);
}

TEST_F (EditorEventsTest, ClosingTheEditorEndsOpenDragsTowardsTheHost)
{
    gesture ("threshold", true);
    gesture ("mix", true);
    change ("threshold", -24.0);

    // Destroying the editor must close drags still open, including mix, which never wrote a value.
    editor.reset();

    EXPECT_TRUE (host.balanced ("threshold"));
    EXPECT_TRUE (host.balanced ("mix"));
    EXPECT_EQ (host.count ("end:threshold"), 1);
    EXPECT_EQ (host.count ("end:mix"), 1);
    // Closing the editor also turns the processor's analysis flag off.
    EXPECT_FALSE (processor.analysisActive.load());
}

//==============================================================================
TEST_F (EditorEventsTest, WebReadyAndAcknowledgementsDriveTheStateHandshake)
{
    // Acknowledged state is not repeated...
    Access::sendControlState (*editor);
    page.injectPageEvent ("nativeStateAck", object ({ { "token", token() } }));
    page.clearEmittedEvents();
    // Once the last state is acknowledged and nothing has changed, sendControlState emits nothing.
    Access::sendControlState (*editor);
    EXPECT_EQ (statesSent(), 0u);

    // ...but a page announcing itself gets it at once, without any token.
    page.injectPageEvent ("webReady", object ({}));
    ASSERT_EQ (statesSent(), 1u);
    EXPECT_EQ (latestState()["token"].toString(), token());
    EXPECT_TRUE (Access::stateAwaitingAck (*editor));

    // A mismatching acknowledgement changes nothing: the state keeps being repeated.
    for (const auto& wrong : { object ({ { "token", token().toUpperCase() } }), object ({}), object ({ { "ready", true } }) })
    {
        // A wrong, empty or token-less acknowledgement leaves the editor waiting and emits
        // nothing.
        page.injectPageEvent ("nativeStateAck", wrong);
        EXPECT_TRUE (Access::stateAwaitingAck (*editor));
    }

    EXPECT_EQ (statesSent(), 1u) << "an acknowledgement sent something";
    // While it waits, each send repeats the state, until an acknowledgement matches.
    Access::sendControlState (*editor);
    EXPECT_EQ (statesSent(), 2u);

    page.injectPageEvent ("nativeStateAck", object ({ { "token", token() } }));
    EXPECT_FALSE (Access::stateAwaitingAck (*editor));
    // Acknowledgements never hand the keyboard back.
    EXPECT_FALSE (focusQueued());
}

TEST_F (EditorEventsTest, CommandsCycleTheScaleUndoAndRedo)
{
    // The scale toggle needs no token.
    editor->setSize (1280, 836);
    // The scale cycles 1280 wide to 1440 to 1080, with the height following, as the next checks
    // trace.
    page.injectPageEvent ("uiCommand", object ({ { "cmd", "cycleScale" } }));
    EXPECT_EQ (editor->getWidth(), 1440);
    EXPECT_EQ (editor->getHeight(), 940);
    EXPECT_TRUE (focusQueued());
    // A false "ready" and a bogus token do not stop the scale change.
    page.injectPageEvent ("uiCommand", object ({ { "cmd", "cycleScale" }, { "ready", false }, { "token", "x" } }));
    EXPECT_EQ (editor->getWidth(), 1080);
    runQueuedMessages();

    // Undo and redo with nothing to do: nothing, but the keyboard goes back.
    command ("undo");
    command ("redo");
    EXPECT_TRUE (host.events.empty());
    EXPECT_TRUE (focusQueued());

    change ("mix", 30.0);
    // Moving the clock forward 1000 ms between the two changes leaves them as two separate steps;
    // the redo stack later holds two.
    nowMs += 1000;
    change ("drive", 70.0);
    host.events.clear();
    page.clearEmittedEvents();

    command ("undo");
    EXPECT_NEAR (real (ParameterIDs::drive), 30.0f, 1e-4f);
    EXPECT_NEAR (real (ParameterIDs::mix), 30.0f, 1e-4f);
    // Undo writes back through the host with its own begin, set and end, and restores drive to 30,
    // its value before the change.
    EXPECT_EQ (host.events, (Strings { "begin:drive", "set:drive", "end:drive" }));
    command ("undo");
    EXPECT_NEAR (real (ParameterIDs::mix), 100.0f, 1e-4f);
    EXPECT_EQ (Access::undoStack (*editor).size(), 0u);
    EXPECT_EQ (Access::redoStack (*editor).size(), 2u);

    // Redo applies the steps in their first order, mix first and drive after it.
    command ("redo");
    EXPECT_NEAR (real (ParameterIDs::mix), 30.0f, 1e-4f);
    EXPECT_NEAR (real (ParameterIDs::drive), 30.0f, 1e-4f);
    command ("redo");
    EXPECT_NEAR (real (ParameterIDs::drive), 70.0f, 1e-4f);
    EXPECT_EQ (Access::undoStack (*editor).size(), 2u);
    EXPECT_TRUE (Access::redoStack (*editor).empty());

    // Undo and redo send nothing themselves.
    EXPECT_EQ (statesSent(), 0u);

    // An unknown command, trusted, does nothing but hand the keyboard back.
    runQueuedMessages();
    host.events.clear();
    // Command names are exact: "Undo" and "reset" are treated as unknown.
    command ("Undo");
    command ("reset");
    EXPECT_TRUE (host.events.empty());
    EXPECT_TRUE (focusQueued());
}

TEST_F (EditorEventsTest, ValuesThatAreNotFiniteNumbersAreDroppedAndAnsweredWithAFreshState)
{
    const auto mine = token();
    // Apart from the value, every payload is valid and matching, so the value alone decides
    // whether the write goes through.
    const auto withValue = [&mine] (const juce::var& value) {
        return object ({ { "id", "mix" }, { "value", value }, { "ready", true }, { "token", mine } });
    };

    const auto infinity = std::numeric_limits<double>::infinity();
    const struct
    {
        const char* what;
        juce::var value;
        bool throughTheChannel; // false: handed to the listener as the parser could give it
    } cases[] = {
        { "the string nan", "nan", true },
        { "a numeric string", "55", true },
        { "null", juce::var(), true },
        { "true", true, true },
        { "an array", arrayOf ({ 55.0 }), true },
        { "an object", object ({ { "v", 55.0 } }), true },
        { "beyond the float range", 1.0e300, true },
        { "NaN", std::numeric_limits<double>::quiet_NaN(), false },
        { "+infinity", infinity, false },
        { "-infinity", -infinity, false },
    };

    // NaN and infinities cannot be written in JSON text, so the registered paramChange listener is
    // looked up and called directly, skipping the page channel.
    webview::NativeEventListener paramChangeListener;
    const auto options = Access::browserOptions (*editor);

    for (const auto& [name, listener] : options.getEventListeners())
        if (name.toString() == "paramChange")
            paramChangeListener = listener;

    ASSERT_NE (paramChangeListener, nullptr);

    for (const auto& c : cases)
    {
        // Starting from an acknowledged state means statesSent counts only the reply to the bad
        // value.
        Access::sendControlState (*editor);
        page.injectPageEvent ("nativeStateAck", object ({ { "token", mine } }));
        page.clearEmittedEvents();
        host.events.clear();

        if (c.throughTheChannel)
            page.injectPageEvent ("paramChange", withValue (c.value));
        else
            paramChangeListener (withValue (c.value));

        // Each bad value is dropped with no host write, mix stays 100, one fresh state is sent,
        // and focus is not handed back, the same as a refused edit.
        EXPECT_TRUE (host.events.empty()) << c.what;
        EXPECT_FLOAT_EQ (real (ParameterIDs::mix), 100.0f) << c.what;
        EXPECT_EQ (statesSent(), 1u) << c.what;
        EXPECT_FALSE (focusQueued()) << c.what;
        runQueuedMessages();
    }

    EXPECT_TRUE (Access::undoStack (*editor).empty());

    // Whole numbers are numbers: an integer in the JSON text sets the value.
    page.injectPageEvent ("paramChange", withValue (juce::var (40)));
    EXPECT_NEAR (real (ParameterIDs::mix), 40.0f, 1e-4f);
}

TEST_F (EditorEventsTest, APageThatFailsMidDragClosesItsGesturesAndStopsTheAnalysisAtOnce)
{
    // Two drags are open but only threshold is moved, so the failure has to close a drag that
    // wrote nothing as well.
    gesture ("threshold", true);
    change ("threshold", -30.0);
    gesture ("ratio", true);
    ASSERT_EQ (Access::openGestures (*editor).size(), 2u);
    ASSERT_TRUE (processor.analysisActive.load());
    page.clearEmittedEvents();

    // simulateFailure makes the page fail while both drags are still open.
    page.simulateFailure();

    // No timer tick and no closing needed: the host sees both drags end now.
    EXPECT_TRUE (host.balanced ("threshold"));
    EXPECT_TRUE (host.balanced ("ratio"));
    // The failure alone ends both host gestures, clears the open drags, turns analysis off and
    // marks the view as failed and hidden.
    EXPECT_TRUE (Access::openGestures (*editor).empty());
    EXPECT_FALSE (processor.analysisActive.load());
    EXPECT_FALSE (Access::webView (*editor).isBrowserShowing());
    EXPECT_TRUE (Access::webView (*editor).hasFailed());

    // The drag that moved the threshold is one undoable step.
    ASSERT_EQ (Access::undoStack (*editor).size(), 1u);
    EXPECT_EQ (Access::undoStack (*editor)[0].changes[0].paramId, "threshold");

    // The timer leaves the dead page alone and the analysis off.
    for (int i = 0; i < 3; ++i)
        Access::tick (*editor);

    EXPECT_TRUE (page.getEmittedEvents().empty());
    EXPECT_FALSE (processor.analysisActive.load());

    // Closing after the failure adds no host events, since the failure already ended every drag.
    const auto events = host.events.size();
    editor.reset();
    EXPECT_EQ (host.events.size(), events) << "closing ended nothing twice";
}
