# Small JUCE hosts of ours (the host tests, the editor benchmark) load the built VST3 and LV2 the
# way a DAW does. Hosting needs JUCE's plug-in hosting code, so they share one library holding
# their own copy of the modules, compiled once; only a target that links it builds it.
add_library(tarnwick-host-juce STATIC EXCLUDE_FROM_ALL)
target_link_libraries(tarnwick-host-juce
    PRIVATE
        juce::juce_audio_processors
        juce::juce_audio_formats
        juce::juce_gui_basics
    PUBLIC
        juce::juce_recommended_config_flags
        juce::pkgconfig_JUCE_IMG_LINUX_DEPS) # Debian's JUCE reads images with the system's libpng and libjpeg
target_compile_definitions(tarnwick-host-juce PUBLIC
    JUCE_PLUGINHOST_VST3=1
    JUCE_PLUGINHOST_LV2=1
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STANDALONE_APPLICATION=1)
# The hosts' shared helpers: tests/host/PluginLoading.h and the X display support in tests/support.
target_include_directories(tarnwick-host-juce INTERFACE $<TARGET_PROPERTY:tarnwick-host-juce,INCLUDE_DIRECTORIES>
                                                     ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/host)
target_compile_definitions(tarnwick-host-juce INTERFACE $<TARGET_PROPERTY:tarnwick-host-juce,COMPILE_DEFINITIONS>)

