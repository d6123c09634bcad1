/*
 * Shows the processor's editor inside the host's parent window as an LV2 UI. Ui::create reads the
 * parent, instance-access, resize and touch features from the host. The first Ui opened creates
 * the process-wide JUCE initialiser and host-driven event loop, and the last one closed destroys
 * them. The Window embeds the editor, or a message when no plug-in instance is reachable, and
 * keeps its size in step with the host's. It also listens to the processor, sending editor edits
 * as control-port writes and gestures as touch calls. idle() settles the plug-in's port values
 * into the parameters and then runs pending JUCE events.
 */
#include "lv2/Lv2Ui.h"

#include <lv2/instance-access/instance-access.h>

#include <cstring>

namespace lv2
{
    namespace
    {
        const void* findFeature (const LV2_Feature* const* features, const char* uri)
        {
            for (auto* const* feature = features; feature != nullptr && *feature != nullptr; ++feature)
                if (std::strcmp ((*feature)->URI, uri) == 0)
                    return (*feature)->data;
            return nullptr;
        }
    } // namespace

    // The Window listens to the editor's size and to the processor's parameter changes and
    // gestures, forwarding them to the host through the features it was given.
    struct Ui::Window : juce::Component, private juce::ComponentListener, private juce::AudioProcessorListener
    {
        explicit Window (const HostFeatures& hostFeatures) : host (hostFeatures)
        {
            // Without instance-access there is no processor to edit, so a message label takes the
            // editor's place.
            if (host.plugin != nullptr)
                editor.reset (host.plugin->getProcessor().createEditorIfNeeded());

            if (editor != nullptr)
            {
                auto& processor = host.plugin->getProcessor();
                // One flag per parameter, true between a gesture's begin and its end. isEditorEdit
                // requires this flag to be set.
                touched.assign ((size_t) processor.getParameters().size(), false);
                processor.addListener (this);
                addAndMakeVisible (*editor);
                editor->addComponentListener (this);
                setSize (editor->getWidth(), editor->getHeight());
            }
            else
            {
                message.setText (noInstanceAccessText(), juce::dontSendNotification);
                message.setJustificationType (juce::Justification::centred);
                message.setColour (juce::Label::textColourId, juce::Colours::white);
                message.setFont (juce::Font (16.0f));
                addAndMakeVisible (message);
                setSize (640, 200);
            }

            setOpaque (true);
            // Kept hidden while it is placed on the desktop inside the host's parent, then shown,
            // and the host is told the size it needs.
            setVisible (false);
            addToDesktop (0, host.parent);
            setVisible (true);
            askHostForSize();
        }

        ~Window() override
        {
            if (editor != nullptr)
            {
                auto& processor = host.plugin->getProcessor();
                editor->removeComponentListener (this);
                processor.removeListener (this);
                // A gesture the editor leaves open as it closes is closed towards the host too.
                for (size_t i = 0; i < touched.size(); ++i)
                    if (touched[i])
                        touch ((int) i, false);
                // The processor is told first, so it drops its pointer to the editor before the
                // editor is destroyed.
                processor.editorBeingDeleted (editor.get());
                editor.reset();
            }
        }

        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }

        void resized() override
        {
            // The flag stops componentMovedOrResized from echoing this resize back to the host.
            const juce::ScopedValueSetter<bool> resizing (resizingFromHere, true);
            if (editor != nullptr)
                editor->setBoundsConstrained (getLocalBounds());
            else
                message.setBounds (getLocalBounds().reduced (16));
        }

        Plugin* plugin() const noexcept { return host.plugin; }

        int resizeFromHost (int width, int height)
        {
            const juce::ScopedValueSetter<bool> resizing (resizingFromHere, true);
            setSize (width, height);
            // Always 0, which the host reads as success.
            return 0;
        }

    private:
        void componentMovedOrResized (juce::Component&, bool, bool wasResized) override
        {
            // Only a resize the editor makes on its own asks the host. Resizes made here or by the
            // host would otherwise loop back.
            if (wasResized && ! resizingFromHere)
                askHostForSize();
        }

        void askHostForSize()
        {
            const auto size = editor != nullptr ? editor->getBounds() : getLocalBounds();
            if (host.resize != nullptr && host.resize->ui_resize != nullptr)
                host.resize->ui_resize (host.resize->handle, size.getWidth(), size.getHeight());
            // The guard keeps the window's own setSize from reaching the host a second time.
            const juce::ScopedValueSetter<bool> resizing (resizingFromHere, true);
            setSize (size.getWidth(), size.getHeight());
        }

        /** Only the editor's own edits go to the host: they come on the message thread, inside a
            gesture. What settle() hands over came from the host, and a restored state is the host's. */
        bool isEditorEdit (int index) const
        {
            // Checked per index, so a parameter's changes count only while its gesture is open on
            // the message thread and no settle() is running there.
            return juce::isPositiveAndBelow (index, (int) touched.size()) && touched[(size_t) index]
                && juce::MessageManager::existsAndIsCurrentThread() && ! Plugin::isSettlingOnThisThread();
        }

        void audioProcessorParameterChanged (juce::AudioProcessor* processor, int index, float normalised) override
        {
            if (! isEditorEdit (index) || host.write == nullptr)
                return;
            auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (processor->getParameters()[index]);
            if (parameter == nullptr)
                return;
            const float value = parameter->convertFrom0to1 (normalised);
            // The port index comes from PortMap and the value is in the parameter's real range,
            // the unit control ports use.
            host.write (host.controller, (uint32_t) host.plugin->getPortMap().control (index), sizeof (float), 0, &value);
        }

        void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override
        {
            // Gestures arriving off the message thread or for unknown indices are ignored, which
            // also keeps touched consistent with what was sent.
            if (! juce::MessageManager::existsAndIsCurrentThread() || ! juce::isPositiveAndBelow (index, (int) touched.size()))
                return;
            touched[(size_t) index] = true;
            touch (index, true);
        }

        void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override
        {
            if (! juce::MessageManager::existsAndIsCurrentThread() || ! juce::isPositiveAndBelow (index, (int) touched.size()))
                return;
            touched[(size_t) index] = false;
            touch (index, false);
        }

        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}

        void touch (int index, bool grabbed)
        {
            if (host.touch != nullptr && host.touch->touch != nullptr)
                host.touch->touch (host.touch->handle, (uint32_t) host.plugin->getPortMap().control (index), grabbed);
        }

        HostFeatures host;
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        juce::Label message;
        std::vector<bool> touched;
        bool resizingFromHere = false;
    };

    struct UiResources
    {
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        // While a UI is open, the host's UI thread is the message thread, driven by the idle calls.
        HostDrivenEvents eventLoop;
    };

    namespace
    {
        // One set per process while any UI lives: the event loop is shared by all of them.
        std::unique_ptr<UiResources>& uiResources()
        {
            static std::unique_ptr<UiResources> resources;
            return resources;
        }
        // Count of live Ui objects; only Ui's constructor and destructor change it.
        int openUis = 0;
    } // namespace

    std::unique_ptr<Ui> Ui::create (const LV2_Feature* const* features, LV2UI_Write_Function write, LV2UI_Controller controller,
                                    LV2UI_Widget* widget)
    {
        HostFeatures host;
        host.parent = const_cast<void*> (findFeature (features, LV2_UI__parent));
        if (host.parent == nullptr || widget == nullptr)
            return {};
        host.plugin = static_cast<Plugin*> (const_cast<void*> (findFeature (features, LV2_INSTANCE_ACCESS_URI)));
        host.resize = static_cast<const LV2UI_Resize*> (findFeature (features, LV2_UI__resize));
        host.touch = static_cast<const LV2UI_Touch*> (findFeature (features, LV2_UI__touch));
        host.write = write;
        host.controller = controller;

        std::unique_ptr<Ui> ui (new Ui (host));
        *widget = ui->window->getWindowHandle();
        return ui;
    }

    Ui::Ui (const HostFeatures& host)
    {
        decideMessageThread();
        // Created before the Window, so JUCE is initialised and the loop exists before any
        // component is made.
        if (openUis++ == 0)
            uiResources() = std::make_unique<UiResources>();
        window = std::make_unique<Window> (host);
    }

    Ui::~Ui()
    {
        // The window goes first, since its components need JUCE until they are gone.
        window.reset();
        if (--openUis == 0)
            uiResources().reset();
    }

    int Ui::idle()
    {
        if (window == nullptr)
            return 0;
        // Settled first, so the parameters hold the host's port values before the pending events,
        // such as the editor's timers, run.
        if (auto* plugin = window->plugin())
            plugin->settle();
        if (auto* resources = uiResources().get())
            resources->eventLoop.processPendingEvents();
        return 0;
    }

    int Ui::resize (int width, int height)
    {
        // Returns 1 when there is no window, which the host reads as a failure.
        return window != nullptr ? window->resizeFromHost (width, height) : 1;
    }

    juce::String Ui::noInstanceAccessText()
    {
        return "This host does not give the editor access to the plug-in (LV2 instance-access), so the "
               "editor cannot be shown. The host's own controls set every parameter.";
    }
} // namespace lv2
