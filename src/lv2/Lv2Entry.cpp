// The LV2 entry points: the stereo and the mono plug-in, and their UI.
#include "lv2/Lv2Plugin.h"
#include "lv2/Lv2Ui.h"

#include <cstring>

namespace
{
    // The host's handle is always the pointer instantiate released from a Plugin's unique_ptr, so
    // a static_cast back is all each callback needs.
    lv2::Plugin* asPlugin (LV2_Handle instance)
    {
        return static_cast<lv2::Plugin*> (instance);
    }

    // Both descriptors share this function, and the descriptor's URI picks the variant. An unknown
    // URI, or a create() that fails (no URID map, or a rate that is not positive), gives the host
    // a null handle. Otherwise the host owns the instance until cleanup.
    LV2_Handle instantiate (const LV2_Descriptor* descriptor, double sampleRate, const char*, const LV2_Feature* const* features)
    {
        const auto* variant = lv2::findVariant (descriptor->URI);
        if (variant == nullptr)
            return nullptr;
        return lv2::Plugin::create (*variant, sampleRate, features).release();
    }

    void connectPort (LV2_Handle instance, uint32_t port, void* data)
    {
        asPlugin (instance)->connect (port, data);
    }

    void activate (LV2_Handle instance)
    {
        asPlugin (instance)->activate();
    }

    void run (LV2_Handle instance, uint32_t numSamples)
    {
        asPlugin (instance)->run (numSamples);
    }

    void deactivate (LV2_Handle instance)
    {
        asPlugin (instance)->deactivate();
    }

    void cleanup (LV2_Handle instance)
    {
        // Ends the ownership that release() in instantiate passed to the host.
        delete asPlugin (instance);
    }

    LV2_State_Status save (LV2_Handle instance, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t,
                           const LV2_Feature* const*)
    {
        return asPlugin (instance)->save (store, handle);
    }

    LV2_State_Status restore (LV2_Handle instance, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, uint32_t,
                              const LV2_Feature* const*)
    {
        return asPlugin (instance)->restore (retrieve, handle);
    }

    // The state interface is the only extension offered; any other URI gets null.
    const void* extensionData (const char* uri)
    {
        // Static, so the address handed to the host stays valid for as long as the library is
        // loaded.
        static const LV2_State_Interface state { save, restore };
        if (std::strcmp (uri, LV2_STATE__interface) == 0)
            return &state;
        return nullptr;
    }

    // The two descriptors differ only in their URI, which instantiate reads back to pick the
    // channel variant.
    const LV2_Descriptor stereoDescriptor { lv2::stereoUri, instantiate, connectPort,  activate, run,
                                            deactivate,     cleanup,     extensionData };
    const LV2_Descriptor monoDescriptor { lv2::monoUri, instantiate, connectPort, activate,
                                          run,          deactivate,  cleanup,     extensionData };

    lv2::Ui* asUi (LV2UI_Handle ui)
    {
        return static_cast<lv2::Ui*> (ui);
    }

    // Accepts either plug-in URI that findVariant knows and refuses others. A null result from
    // Ui::create (no parent window or no widget slot) means the host gets no UI.
    LV2UI_Handle instantiateUi (const LV2UI_Descriptor*, const char* pluginUri, const char*, LV2UI_Write_Function write,
                                LV2UI_Controller controller, LV2UI_Widget* widget, const LV2_Feature* const* features)
    {
        if (lv2::findVariant (pluginUri) == nullptr)
            return nullptr;
        return lv2::Ui::create (features, write, controller, widget).release();
    }

    void cleanupUi (LV2UI_Handle ui)
    {
        delete asUi (ui);
    }

    // The page follows the processor's parameters, which the plug-in updates from the ports itself.
    void portEvent (LV2UI_Handle, uint32_t, uint32_t, uint32_t, const void*) {}

    // The idle interface treats a non-zero result as the UI having closed; Ui::idle returns 0 in
    // every case, so the host keeps calling.
    int idleUi (LV2UI_Handle ui)
    {
        return asUi (ui)->idle();
    }

    // As extension data, this function receives the UI instance as its handle, which is why it is
    // cast like the other UI callbacks.
    int resizeUi (LV2UI_Feature_Handle ui, int width, int height)
    {
        return asUi (ui)->resize (width, height);
    }

    const void* uiExtensionData (const char* uri)
    {
        static const LV2UI_Idle_Interface idle { idleUi };
        // The handle is left null because the host passes the UI instance in its place when
        // calling through extension data.
        static const LV2UI_Resize resize { nullptr, resizeUi };
        if (std::strcmp (uri, LV2_UI__idleInterface) == 0)
            return &idle;
        if (std::strcmp (uri, LV2_UI__resize) == 0)
            return &resize;
        return nullptr;
    }

    const LV2UI_Descriptor uiDescriptor { lv2::uiUri, instantiateUi, cleanupUi, portEvent, uiExtensionData };
} // namespace

// Index 0 is the stereo plug-in and 1 the mono one; any higher index returns null, which ends the
// host's enumeration.
extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    switch (index)
    {
        case 0: return &stereoDescriptor;
        case 1: return &monoDescriptor;
        default: return nullptr;
    }
}

// One UI serves both plug-ins.
extern "C" LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor (uint32_t index)
{
    return index == 0 ? &uiDescriptor : nullptr;
}
