#pragma once

#include "lv2/Lv2Plugin.h"

#include <lv2/ui/ui.h>

namespace lv2
{
    /** The editor as an X11 LV2 UI.

        With instance access it shows the processor's own editor: the page's edits reach the host as
        writes to the control ports, wrapped in ui:touch for the length of each gesture, so the host
        records them as the user's own moves; the host's changes to the ports reach the parameters,
        and so the page, at the UI's idle calls. Without instance access the window says that the
        editor cannot be shown. */
    class Ui
    {
    public:
        struct HostFeatures
        {
            Plugin* plugin = nullptr;
            void* parent = nullptr;
            const LV2UI_Resize* resize = nullptr;
            const LV2UI_Touch* touch = nullptr;
            LV2UI_Write_Function write = nullptr;
            LV2UI_Controller controller = nullptr;
        };

        /** Null without a parent window to embed into. */
        static std::unique_ptr<Ui> create (const LV2_Feature* const* features, LV2UI_Write_Function write,
                                           LV2UI_Controller controller, LV2UI_Widget* widget);
        ~Ui();

        int idle();
        int resize (int width, int height);

        /** The text shown in place of the editor when the host gives no access to the plug-in. */
        static juce::String noInstanceAccessText();

    private:
        explicit Ui (const HostFeatures& host);

        struct Window;
        std::unique_ptr<Window> window;
    };
} // namespace lv2
