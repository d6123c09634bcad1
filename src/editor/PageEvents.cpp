/*
 * Answers the events the editor's web page sends: parameter writes, drag gestures, ready and
 * acknowledgement notices, and commands. Each handler ignores a payload that is not a JSON object.
 * Most handlers answer a payload without ready, or with another editor's token, by sending fresh
 * state. A value passes pageNumber and sanitisePageValue before it reaches a parameter, and each
 * finished edit is recorded in EditHistory. A drag lives in openGestures, with its first value
 * kept in gestureStartValues, until its end, a cancelAll or closeOpenGestures.
 */
#include "PageEvents.h"
#include "params/ParameterIDs.h"

#include <atomic>
#include <cmath>
#include <limits>

namespace
{
    // Every listener registers in the capture phase. A pointer cancel, a window blur or a hidden
    // document sends cancelAll, so no host gesture is left open. Page zoom by ctrl or meta with
    // the wheel or keys is blocked, as are pinch, the context menu and drag starts. The wheel
    // listener is not passive because a passive listener cannot call preventDefault.
    constexpr const char* kPageGuardScript = R"js((function () {
    function emit(name, payload) {
        var juce = window.__JUCE__;
        if (juce && juce.backend && typeof juce.backend.emitEvent === 'function')
            juce.backend.emitEvent(name, payload);
    }
    function releaseFocusSoon() {
        setTimeout(function () { emit('releaseKeyboardFocus', {}); }, 0);
    }
    function cancelAllGestures() {
        emit('paramGesture', { cancelAll: true });
    }
    function block(event) {
        event.preventDefault();
    }
    var zoomKeys = ['+', '=', '-', '_', '0'];

    window.addEventListener('pointerup', releaseFocusSoon, true);
    window.addEventListener('pointercancel', function () {
        cancelAllGestures();
        releaseFocusSoon();
    }, true);
    window.addEventListener('blur', cancelAllGestures, true);
    document.addEventListener('visibilitychange', function () {
        if (document.hidden)
            cancelAllGestures();
    }, true);
    window.addEventListener('wheel', function (event) {
        if (event.ctrlKey || event.metaKey)
            event.preventDefault();
    }, { capture: true, passive: false });
    window.addEventListener('keydown', function (event) {
        if ((event.ctrlKey || event.metaKey) && zoomKeys.indexOf(event.key) >= 0)
            event.preventDefault();
    }, true);
    window.addEventListener('gesturestart', block, true);
    window.addEventListener('gesturechange', block, true);
    window.addEventListener('contextmenu', block, true);
    window.addEventListener('dragstart', block, true);
})();)js";

    // Arrays and plain values fail here, so no handler reads a property of one.
    bool isJsonObject (const juce::var& value)
    {
        return value.getDynamicObject() != nullptr;
    }

    /** A JSON number within the float range, or nothing: strings, booleans, null, arrays,
        objects, NaN and the infinities are not values (a var's own conversion would read
        "nan" as NaN and null as 0). */
    std::optional<float> pageNumber (const juce::var& value)
    {
        // Booleans and numeric strings fail here. Example: 1e39 is finite but above the float
        // maximum of about 3.4e38, so it is refused rather than turned into infinity; 1e38 passes.
        if (! (value.isInt() || value.isInt64() || value.isDouble()))
            return std::nullopt;

        const auto number = static_cast<double> (value);

        if (! std::isfinite (number) || std::abs (number) > std::numeric_limits<float>::max())
            return std::nullopt;

        return static_cast<float> (number);
    }

    /** A parameter's value in its own units (dB, ratio, %, Hz, Q, index, 0/1). */
    float realValueOf (const juce::RangedAudioParameter& parameter)
    {
        // History stores values in these units, so its 0.0001 smallest change is measured in dB,
        // Hz or percent, not on the 0 to 1 scale.
        return parameter.convertFrom0to1 (parameter.getValue());
    }
} // namespace

//==============================================================================
namespace editorSupport
{
    const char* pageGuardScript()
    {
        return kPageGuardScript;
    }

    juce::String createEditorBridgeToken()
    {
        // The counter is shared by every editor in the process, so tokens made in one process
        // differ in their serial.
        static std::atomic<std::uint64_t> tokenCounter { 0 };
        const auto serial = ++tokenCounter;

        return juce::Uuid().toString() + "-" + juce::String (static_cast<juce::uint64> (serial));
    }

    // Examples: 2.5 gives 3, -0.4 gives 0, and 7.2 with maxIndex 5 gives 5.
    int roundedIndex (float rawValue, int maxIndex)
    {
        // std::round takes halves away from zero.
        const auto rounded = std::round (static_cast<double> (rawValue));
        return static_cast<int> (juce::jlimit (0.0, static_cast<double> (maxIndex), rounded));
    }

    // Five pairs pass: attack 3 with release 3, attack 4 with release 3 or 4, and attack 5 with
    // release 4 or 5.
    bool tameAllowedFor (int attackIndex, int releaseIndex)
    {
        return (attackIndex == 3 && releaseIndex == 3) || (attackIndex == 4 && (releaseIndex == 3 || releaseIndex == 4))
            || (attackIndex == 5 && (releaseIndex == 4 || releaseIndex == 5));
    }

    std::optional<float> sanitisePageValue (const juce::String& paramId, float value)
    {
        namespace id = ParameterIDs;

        // clamp limits a value to its entry's range. toSwitch gives 1 above 0.5 and 0 otherwise,
        // so 0.5 itself gives 0. none passes the value on unchanged.
        enum class Rule
        {
            none,
            clamp,
            toSwitch
        };

        struct Entry
        {
            const char* paramId;
            Rule rule;
            float low, high;
        };

        // An identifier missing from this table is refused, so the page can write only these
        // parameters.
        static const Entry table[] = {
            { id::inputGain, Rule::none, 0, 0 },
            { id::threshold, Rule::none, 0, 0 },
            { id::ratio, Rule::none, 0, 0 },
            { id::drive, Rule::none, 0, 0 },
            { id::mix, Rule::none, 0, 0 },
            { id::stereoLink, Rule::none, 0, 0 },
            { id::outputGain, Rule::none, 0, 0 },
            { id::attack, Rule::clamp, 0, 5 },
            { id::release, Rule::clamp, 0, 5 },
            { id::mode, Rule::clamp, 0, 5 },
            { id::pentode, Rule::clamp, 0, 100 },
            { id::triode, Rule::clamp, 0, 100 },
            { id::air, Rule::clamp, 0, 100 },
            { id::peakTame, Rule::toSwitch, 0, 0 },
            { id::feedback, Rule::toSwitch, 0, 0 },
            { id::sidechainSource, Rule::toSwitch, 0, 0 },
            { id::bypass, Rule::toSwitch, 0, 0 },
            { id::autoGain, Rule::toSwitch, 0, 0 },
            { id::sidechainHpf, Rule::clamp, 20, 500 },
            { id::sidechainLpf, Rule::clamp, 1000, 20000 },
            { id::sidechainBellFreq, Rule::clamp, 100, 10000 },
            { id::sidechainBell2Freq, Rule::clamp, 100, 10000 },
            { id::sidechainBell3Freq, Rule::clamp, 100, 10000 },
            { id::sidechainBellGain, Rule::clamp, -12, 12 },
            { id::sidechainBell2Gain, Rule::clamp, -12, 12 },
            { id::sidechainBell3Gain, Rule::clamp, -12, 12 },
            { id::sidechainBellQ, Rule::clamp, 0.3f, 8 },
            { id::sidechainBell2Q, Rule::clamp, 0.3f, 8 },
            { id::sidechainBell3Q, Rule::clamp, 0.3f, 8 },
            { id::sidechainBell3Type, Rule::clamp, 0, 2 },
        };

        for (const auto& entry : table)
        {
            if (paramId != entry.paramId)
                continue;

            switch (entry.rule)
            {
                case Rule::clamp: return juce::jlimit (entry.low, entry.high, value);
                case Rule::toSwitch: return value > 0.5f ? 1.0f : 0.0f;
                case Rule::none: break;
            }

            return value;
        }

        return std::nullopt;
    }

    // Writes a var as JSON without spaces, with object keys in their stored order. Doubles keep
    // six decimals, then trailing zeros and a bare point are trimmed, so 3.0 gives 3. For example,
    // -0.0000001 rounds to -0.000000, trims to -0 and is written as 0. NaN and the infinities
    // become null.
    juce::String toCompactJson (const juce::var& value)
    {
        if (auto* object = value.getDynamicObject())
        {
            juce::String text ("{");
            bool first = true;

            for (const auto& property : object->getProperties())
            {
                if (! first)
                    text << ",";

                first = false;
                text << juce::JSON::toString (property.name.toString()) << ":" << toCompactJson (property.value);
            }

            return text + "}";
        }

        if (const auto* list = value.getArray())
        {
            juce::StringArray items;

            for (const auto& item : *list)
                items.add (toCompactJson (item));

            return "[" + items.joinIntoString (",") + "]";
        }

        if (value.isDouble())
        {
            const auto number = static_cast<double> (value);

            if (! std::isfinite (number))
                return "null";

            auto text = juce::String (number, 6, false);

            if (text.containsChar ('.'))
                text = text.trimCharactersAtEnd ("0").trimCharactersAtEnd (".");

            return text == "-0" ? juce::String ("0") : text;
        }

        if (value.isString() || value.isBool() || value.isInt() || value.isInt64() || value.isVoid())
            return juce::JSON::toString (value, true);

        // Any other kind of var, such as a method or binary data, is written as null.
        return "null";
    }
} // namespace editorSupport

//==============================================================================
PageEvents::PageEvents (juce::AudioProcessorValueTreeState& parameters, EditHistory& h, const juce::String& bridgeToken,
                        Actions a) :
    apvts (parameters),
    history (h),
    token (bridgeToken),
    actions (std::move (a))
{
}

// Needs only the token, not ready.
bool PageEvents::payloadMatchesThisEditor (const juce::var& payload) const
{
    return isJsonObject (payload) && payload["token"].toString() == token;
}

// A payload whose ready is missing or false fails before the token is compared.
bool PageEvents::payloadIsTrusted (const juce::var& payload) const
{
    return static_cast<bool> (payload["ready"]) && payloadMatchesThisEditor (payload);
}

void PageEvents::paramChange (const juce::var& payload)
{
    if (! isJsonObject (payload))
        return;

    const auto paramId = payload["id"].toString();
    const auto value = pageNumber (payload["value"]);

    // A page without this editor's token learns it from the state it gets instead; a value
    // that is not a number a parameter can hold is malformed, answered the same way.
    if (! payloadIsTrusted (payload) || ! value.has_value())
    {
        actions.sendFreshState();
        return;
    }

    // An unknown identifier writes nothing, but keyboard focus is still returned below.
    if (const auto sanitised = editorSupport::sanitisePageValue (paramId, *value))
    {
        if (auto* parameter = apvts.getParameter (paramId))
        {
            if (openGestures.count (paramId) == 0)
            {
                // The after value is read back from the parameter, so the step holds what the
                // parameter kept rather than what the page sent.
                const auto before = realValueOf (*parameter);
                parameter->beginChangeGesture();
                parameter->setValueNotifyingHost (parameter->convertTo0to1 (*sanitised));
                parameter->endChangeGesture();
                history.record (paramId, before, realValueOf (*parameter), false);
            }
            else
            {
                // Inside a page drag: the drag's own gesture brackets this write and its end
                // records the whole drag as one step.
                parameter->setValueNotifyingHost (parameter->convertTo0to1 (*sanitised));
            }
        }
    }

    // While any drag is open, focus stays with the page.
    if (openGestures.empty())
        actions.returnKeyboardFocus();
}

void PageEvents::paramGesture (const juce::var& payload)
{
    if (! isJsonObject (payload))
        return;

    // Checked before the token because the guard script's cancelAll carries neither token nor
    // ready.
    if (static_cast<bool> (payload["cancelAll"]))
    {
        closeOpenGestures();
        actions.returnKeyboardFocus();
        return;
    }

    if (! payloadIsTrusted (payload))
    {
        actions.sendFreshState();
        return;
    }

    const auto paramId = payload["id"].toString();
    const auto begin = static_cast<bool> (payload["begin"]);
    auto* parameter = apvts.getParameter (paramId);

    if (parameter == nullptr)
        return;

    if (begin)
    {
        // A repeated begin is ignored, so the host never sees a second begin for an open gesture.
        if (openGestures.count (paramId) != 0)
            return;

        parameter->beginChangeGesture();
        openGestures.insert (paramId);
        gestureStartValues[paramId] = realValueOf (*parameter);
        return;
    }

    // An end without an open begin does nothing, not even return focus.
    if (openGestures.count (paramId) == 0)
        return;

    parameter->endChangeGesture();
    openGestures.erase (paramId);

    if (const auto start = gestureStartValues.find (paramId); start != gestureStartValues.end())
    {
        const auto startValue = start->second;
        gestureStartValues.erase (start);
        history.record (paramId, startValue, realValueOf (*parameter), true);
    }

    actions.returnKeyboardFocus();
}

// Any payload gets fresh state, even one without a token; the page learns the token from that
// state.
void PageEvents::webReady (const juce::var&)
{
    actions.sendFreshState();
}

void PageEvents::nativeStateAck (const juce::var& payload)
{
    // Needs the token but not ready.
    if (payloadMatchesThisEditor (payload))
        actions.stateAcknowledged();
}

void PageEvents::uiCommand (const juce::var& payload)
{
    if (! isJsonObject (payload))
        return;

    const auto command = payload["cmd"].toString();

    // cycleScale runs for any object payload without checking ready or the token. undo and redo
    // need both, and an unknown command that passes does nothing. Focus is returned in every case.
    if (command == "cycleScale")
    {
        actions.cycleScale();
    }
    else if (! payloadIsTrusted (payload))
    {
        actions.sendFreshState();
    }
    else if (command == "undo")
    {
        history.undo();
    }
    else if (command == "redo")
    {
        history.redo();
    }

    actions.returnKeyboardFocus();
}

void PageEvents::releaseKeyboardFocus (const juce::var&)
{
    actions.returnKeyboardFocus();
}

void PageEvents::closeOpenGestures()
{
    // Each open drag ends its host gesture and is recorded as a normal end would record it; a
    // parameter that is no longer found is skipped. Both sets are cleared only after the loop,
    // because erasing inside it would invalidate the loop's iterator.
    for (const auto& paramId : openGestures)
    {
        auto* parameter = apvts.getParameter (paramId);

        if (parameter == nullptr)
            continue;

        parameter->endChangeGesture();

        if (const auto start = gestureStartValues.find (paramId); start != gestureStartValues.end())
            history.record (paramId, start->second, realValueOf (*parameter), true);
    }

    openGestures.clear();
    gestureStartValues.clear();
}
