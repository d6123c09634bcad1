/*
 * Builds the Turtle text of the LV2 bundle from the processor's real parameters. describeBundle
 * writes the manifest and UI description itself and calls describePlugin once per variant.
 * describePlugin numbers every port through PortMap: audio ports first, then one control port per
 * parameter, then the latency, enabled and free-wheeling ports, then the three port groups. The
 * per-control and per-port helpers each return one bracketed Turtle node, and the plug-in text
 * joins these nodes with " ,\n". Every file starts with the shared prefixes text.
 */
#include "Lv2Description.h"

#include <cstdio>

namespace lv2
{
    // Built on first call; the reference and its string pointers stay valid for the rest of the
    // program.
    const Variant& stereoVariant()
    {
        static const Variant variant { stereoUri, "Rode Tarnwick", "dsp.ttl", 2 };
        return variant;
    }

    // Same layout as the stereo variant, with one channel and its own URI, name and description
    // file.
    const Variant& monoVariant()
    {
        static const Variant variant { monoUri, "Rode Tarnwick (Mono)", "dsp-mono.ttl", 1 };
        return variant;
    }

    // Matches the URI exactly, byte for byte; a null URI fails the check for both variants and
    // yields null.
    const Variant* findVariant (const char* uri)
    {
        for (const auto* variant : { &stereoVariant(), &monoVariant() })
            if (uri != nullptr && std::strcmp (uri, variant->uri) == 0)
                return variant;
        return nullptr;
    }

    namespace
    {
        // Every generated file begins with this block, so each file can use any of these prefixes
        // whether or not it needs them.
        const char* const prefixes = "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
                                     "@prefix doap:  <http://usefulinc.com/ns/doap#> .\n"
                                     "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
                                     "@prefix opts:  <http://lv2plug.in/ns/ext/options#> .\n"
                                     "@prefix pg:    <http://lv2plug.in/ns/ext/port-groups#> .\n"
                                     "@prefix pprop: <http://lv2plug.in/ns/ext/port-props#> .\n"
                                     "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
                                     "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
                                     "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                                     "@prefix ui:    <http://lv2plug.in/ns/extensions/ui#> .\n"
                                     "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
                                     "@prefix urid:  <http://lv2plug.in/ns/ext/urid#> .\n"
                                     "\n";

        /** A decimal literal (Turtle reads it as xsd:decimal): shortest text that reads back as the same float. */
        juce::String decimal (float value)
        {
            // Tries 1 to 9 decimal places and keeps the first text that strtof reads back as
            // exactly the same float. For example, 0.5f stops at "0.5" and 20000.0f at "20000.0".
            // The output always keeps a decimal point, so Turtle never reads it as an integer. If
            // no width matches, the nine-place text is returned.
            char text[32];
            for (int digits = 1; digits <= 9; ++digits)
            {
                std::snprintf (text, sizeof (text), "%.*f", digits, (double) value);
                if (std::strtof (text, nullptr) == value)
                    break;
            }
            return text;
        }

        juce::String quoted (const juce::String& text)
        {
            // Backslashes are doubled before quotes are escaped, so the backslashes added for
            // quotes are not doubled again: a"b becomes "a\"b".
            return "\"" + text.replace ("\\", "\\\\").replace ("\"", "\\\"") + "\"";
        }

        /** LV2's unit for a parameter's label; the ratio gets a unit of its own, shown as "4.00:1". */
        juce::String unitFor (const juce::String& label)
        {
            // Labels must match exactly; any other label gets no units:unit line.
            if (label == "dB")
                return "units:db";
            if (label == "Hz")
                return "units:hz";
            if (label == "%")
                return "units:pc";
            if (label == ":1")
                return "[\n\t\t\ta units:Unit ;\n\t\t\trdfs:label \"ratio\" ;\n\t\t\tunits:symbol \":1\" ;\n"
                       "\t\t\tunits:render \"%.2f:1\" ;\n\t\t]";
            // An empty result tells describeControl to write no unit.
            return {};
        }

        juce::String escapedFileName (const juce::String& name)
        {
            // Percent-escapes the file name so it can stand inside <...> as a relative IRI.
            return juce::URL::addEscapeChars (name, false);
        }

        juce::String describeControl (const juce::AudioProcessorParameter& parameter, int port)
        {
            const auto* withId = dynamic_cast<const juce::AudioProcessorParameterWithID*> (&parameter);
            const auto* ranged = dynamic_cast<const juce::RangedAudioParameter*> (&parameter);
            // Every parameter must have both an ID and a range; the casts are only checked in
            // debug builds.
            jassert (withId != nullptr && ranged != nullptr);
            const auto& range = ranged->getNormalisableRange();
            // getDefaultValue is normalised to 0 ... 1; this converts it to the parameter's own
            // units, which is an index for a choice and 0 or 1 for a switch.
            const float defaultValue = ranged->convertFrom0to1 (ranged->getDefaultValue());

            juce::String text;
            // The port index comes from PortMap::control, and the symbol is the parameter ID, so a
            // host saving by symbol finds the same parameter again.
            text << "\t[\n"
                 << "\t\ta lv2:InputPort , lv2:ControlPort ;\n"
                 << "\t\tlv2:index " << port << " ;\n"
                 << "\t\tlv2:symbol " << quoted (withId->paramID) << " ;\n"
                 << "\t\tlv2:name " << quoted (parameter.getName (1024)) << " ;\n";

            // A choice becomes an integer enumeration whose values are the choice indices. With
            // three choices, for example, the maximum is 2 and the scale points are 0, 1 and 2.
            if (const auto* choice = dynamic_cast<const juce::AudioParameterChoice*> (&parameter))
            {
                // The cast truncates, which is exact here because the converted default of a
                // choice is a whole index.
                text << "\t\tlv2:default " << (int) defaultValue << " ;\n"
                     << "\t\tlv2:minimum 0 ;\n"
                     << "\t\tlv2:maximum " << choice->choices.size() - 1 << " ;\n"
                     << "\t\tlv2:portProperty lv2:integer , lv2:enumeration ;\n"
                     << "\t\tlv2:scalePoint ";
                for (int i = 0; i < choice->choices.size(); ++i)
                    text << (i > 0 ? " , " : "") << "[ rdfs:label " << quoted (choice->choices[i]) << " ; rdf:value " << i
                         << " ]";
                text << " ;\n";
            }
            else if (dynamic_cast<const juce::AudioParameterBool*> (&parameter) != nullptr)
            {
                // A switch is an integer port limited to 0 and 1 and marked toggled.
                text << "\t\tlv2:default " << (int) defaultValue << " ;\n"
                     << "\t\tlv2:minimum 0 ;\n"
                     << "\t\tlv2:maximum 1 ;\n"
                     << "\t\tlv2:portProperty lv2:integer , lv2:toggled ;\n";
            }
            else
            {
                // Any other parameter is continuous and uses the shortest exact decimals for its
                // default and its bounds.
                text << "\t\tlv2:default " << decimal (defaultValue) << " ;\n"
                     << "\t\tlv2:minimum " << decimal (range.start) << " ;\n"
                     << "\t\tlv2:maximum " << decimal (range.end) << " ;\n";
                // A skewed control gives the low end more travel; a host's log scale does the same.
                if (range.skew < 1.0f && range.start > 0.0f)
                    text << "\t\tlv2:portProperty pprop:logarithmic ;\n";
                // Only continuous controls get a unit, and only when their label is one that
                // unitFor knows.
                const auto unit = unitFor (parameter.getLabel());
                if (unit.isNotEmpty())
                    text << "\t\tunits:unit " << unit << " ;\n";
            }
            text << "\t]";
            return text;
        }

        // The designation ties each port to one channel of its group, and the sidechain flag adds
        // lv2:isSideChain.
        juce::String describeAudioPort (int port, const juce::String& direction, const juce::String& symbol,
                                        const juce::String& name, const juce::String& group, const juce::String& designation,
                                        bool sidechain)
        {
            juce::String text;
            text << "\t[\n"
                 << "\t\ta lv2:" << direction << " , lv2:AudioPort ;\n"
                 << "\t\tlv2:index " << port << " ;\n"
                 << "\t\tlv2:symbol " << quoted (symbol) << " ;\n"
                 << "\t\tlv2:name " << quoted (name) << " ;\n"
                 << "\t\tpg:group <" << group << "> ;\n"
                 << "\t\tlv2:designation pg:" << designation << " ;\n";
            if (sidechain)
                text << "\t\tlv2:portProperty lv2:isSideChain ;\n";
            text << "\t]";
            return text;
        }

        // The extra text goes before the label; for the sidechain group it is the sideChainOf
        // link. The trailing " ." ends the Turtle statement.
        juce::String describeGroup (const juce::String& uri, const juce::String& kind, const juce::String& shape,
                                    const juce::String& symbol, const juce::String& label, const juce::String& extra)
        {
            juce::String text;
            text << "<" << uri << ">\n"
                 << "\ta pg:" << kind << " , pg:" << shape << " ;\n"
                 << "\tlv2:symbol " << quoted (symbol) << " ;\n"
                 << extra << "\trdfs:label " << quoted (label) << " .\n\n";
            return text;
        }

        juce::String describePlugin (juce::AudioProcessor& processor, const Variant& variant)
        {
            const auto& parameters = processor.getParameters();
            // For example, a mono variant with 20 parameters has main input 0, sidechain 1, output
            // 2, controls 3 to 22, latency 23, enabled 24 and free-wheeling 25. In stereo these
            // become audio 0 to 5, controls 6 to 25, then 26, 27 and 28.
            const PortMap map { variant.channels, parameters.size() };
            const bool stereo = variant.channels == 2;
            const juce::String uri (variant.uri);
            const auto mainIn = uri + "#main-in", sidechainIn = uri + "#sidechain-in", mainOut = uri + "#main-out";
            const auto shape = stereo ? "StereoGroup" : "MonoGroup";
            // Both arrays are indexed by channel. Mono uses only entry 0, so its single ports are
            // designated center and named without a side suffix ("In", "Sidechain", "Out").
            const char* const designations[] = { stereo ? "left" : "center", "right" };
            const char* const sides[] = { stereo ? " L" : "", " R" };

            juce::StringArray ports;
            for (int ch = 0; ch < variant.channels; ++ch)
                ports.add (describeAudioPort (map.mainInput (ch), "InputPort", "audio_in_" + juce::String (ch + 1),
                                              juce::String ("In") + sides[ch], mainIn, designations[ch], false));
            // Sidechain symbols continue after the main inputs: audio_in_3 and audio_in_4 in
            // stereo, audio_in_2 in mono.
            for (int ch = 0; ch < variant.channels; ++ch)
                ports.add (describeAudioPort (map.sidechainInput (ch), "InputPort",
                                              "audio_in_" + juce::String (variant.channels + ch + 1),
                                              juce::String ("Sidechain") + sides[ch], sidechainIn, designations[ch], true));
            for (int ch = 0; ch < variant.channels; ++ch)
                ports.add (describeAudioPort (map.output (ch), "OutputPort", "audio_out_" + juce::String (ch + 1),
                                              juce::String ("Out") + sides[ch], mainOut, designations[ch], false));
            // Parameters keep the processor's order, so parameter i is always at port control(i),
            // and parameterOfPort can reverse the mapping.
            for (int i = 0; i < parameters.size(); ++i)
                ports.add (describeControl (*parameters[i], map.control (i)));

            // The engine's latency is below a few hundred samples at any rate; the maximum only scales a meter.
            juce::String latency, enabled;
            // This is an integer output reported to the host as the plug-in's latency in frames
            // and kept off generic interfaces.
            latency << "\t[\n"
                    << "\t\ta lv2:OutputPort , lv2:ControlPort ;\n"
                    << "\t\tlv2:index " << map.latency() << " ;\n"
                    << "\t\tlv2:symbol \"latency\" ;\n"
                    << "\t\tlv2:name \"Latency\" ;\n"
                    << "\t\tlv2:minimum 0 ;\n"
                    << "\t\tlv2:maximum 8192 ;\n"
                    << "\t\tlv2:designation lv2:latency ;\n"
                    << "\t\tlv2:portProperty lv2:reportsLatency , lv2:integer , pprop:notOnGUI ;\n"
                    << "\t\tunits:unit units:frame ;\n"
                    << "\t]";
            // The host's bypass switch defaults to 1 (running). It is connection-optional, so a
            // host may leave it unconnected.
            enabled << "\t[\n"
                    << "\t\ta lv2:InputPort , lv2:ControlPort ;\n"
                    << "\t\tlv2:index " << map.enabled() << " ;\n"
                    << "\t\tlv2:symbol \"enabled\" ;\n"
                    << "\t\tlv2:name \"Enabled\" ;\n"
                    << "\t\tlv2:default 1 ;\n"
                    << "\t\tlv2:minimum 0 ;\n"
                    << "\t\tlv2:maximum 1 ;\n"
                    << "\t\tlv2:designation lv2:enabled ;\n"
                    << "\t\tlv2:portProperty lv2:integer , lv2:toggled , lv2:connectionOptional , pprop:notOnGUI ;\n"
                    << "\t]";
            // Sessions saved with JUCE's wrapper name this port (and "enabled") by symbol; a host that
            // cannot find a symbol falls back to the port number, which now belongs to a parameter.
            juce::String freeWheeling;
            freeWheeling << "\t[\n"
                         << "\t\ta lv2:InputPort , lv2:ControlPort ;\n"
                         << "\t\tlv2:index " << map.freeWheeling() << " ;\n"
                         << "\t\tlv2:symbol \"freeWheeling\" ;\n"
                         << "\t\tlv2:name \"Free-wheeling\" ;\n"
                         << "\t\tlv2:default 0 ;\n"
                         << "\t\tlv2:minimum 0 ;\n"
                         << "\t\tlv2:maximum 1 ;\n"
                         << "\t\tlv2:designation lv2:freeWheeling ;\n"
                         << "\t\tlv2:portProperty lv2:integer , lv2:toggled , lv2:connectionOptional , pprop:notOnGUI ;\n"
                         << "\t]";
            // These three are added last, which matches their indices following the last control
            // port.
            ports.add (latency);
            ports.add (enabled);
            ports.add (freeWheeling);

            juce::String text (prefixes);
            // The plug-in node names its UI and its main groups, then lists all ports as one
            // comma-separated object list closed by " .".
            text << "<" << uri << ">\n"
                 << "\ta lv2:Plugin , lv2:CompressorPlugin ;\n"
                 << "\tdoap:name " << quoted (variant.name) << " ;\n"
                 << "\tlv2:minorVersion 0 ;\n"
                 << "\tlv2:microVersion 0 ;\n"
                 << "\tlv2:requiredFeature urid:map ;\n"
                 << "\tlv2:optionalFeature lv2:hardRTCapable , bufsz:boundedBlockLength , opts:options ;\n"
                 << "\tlv2:extensionData state:interface ;\n"
                 << "\topts:supportedOption bufsz:maxBlockLength ;\n"
                 << "\tui:ui <" << uiUri << "> ;\n"
                 << "\tpg:mainInput <" << mainIn << "> ;\n"
                 << "\tpg:mainOutput <" << mainOut << "> ;\n"
                 << "\tlv2:port\n"
                 << ports.joinIntoString (" ,\n") << " .\n\n";

            // One node per group; the sidechain group points back at the main input group.
            text << describeGroup (mainIn, "InputGroup", shape, "main_in", "Input", {})
                 << describeGroup (sidechainIn, "InputGroup", shape, "sidechain_in", "Sidechain",
                                   "\tpg:sideChainOf <" + mainIn + "> ;\n")
                 << describeGroup (mainOut, "OutputGroup", shape, "main_out", "Output", {});
            return text;
        }
    } // namespace

    std::vector<std::pair<juce::String, juce::String>> describeBundle (juce::AudioProcessor& processor,
                                                                       const juce::String& binaryFileName)
    {
        // Escaped once and shared by both plug-in entries and the UI entry, since a single binary
        // holds them all.
        const auto binary = escapedFileName (binaryFileName);

        juce::String manifest (prefixes);
        // Both variants share the binary; rdfs:seeAlso sends the host to each variant's own
        // description file.
        for (const auto* variant : { &stereoVariant(), &monoVariant() })
            manifest << "<" << variant->uri << ">\n"
                     << "\ta lv2:Plugin ;\n"
                     << "\tlv2:binary <" << binary << "> ;\n"
                     << "\trdfs:seeAlso <" << variant->ttlFile << "> .\n\n";
        // The UI entry names the same binary and points to ui.ttl for its details.
        manifest << "<" << uiUri << ">\n"
                 << "\ta ui:X11UI ;\n"
                 << "\tlv2:binary <" << binary << "> ;\n"
                 << "\trdfs:seeAlso <ui.ttl> .\n";

        // The editor reaches the processor through instance access for its meters and spectra; a host
        // without it gets a window that says so, so the feature is optional.
        juce::String ui (prefixes);
        // The idle interface and a parent window are required; resize, touch and instance access
        // are optional.
        ui << "<" << uiUri << ">\n"
           << "\ta ui:X11UI ;\n"
           << "\tlv2:requiredFeature ui:idleInterface , ui:parent ;\n"
           << "\tlv2:optionalFeature ui:resize , ui:touch , <http://lv2plug.in/ns/ext/instance-access> ;\n"
           << "\tlv2:extensionData ui:idleInterface , ui:resize .\n";

        // The file names here match the rdfs:seeAlso targets in the manifest. The plug-in text is
        // generated separately for each variant, so the two files differ only in channel count,
        // URI and name.
        return { { "manifest.ttl", manifest },
                 { stereoVariant().ttlFile, describePlugin (processor, stereoVariant()) },
                 { monoVariant().ttlFile, describePlugin (processor, monoVariant()) },
                 { "ui.ttl", ui } };
    }
} // namespace lv2
