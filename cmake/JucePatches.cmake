# Small fixes of our own to JUCE, applied to a build-time copy of the module files they touch.
# Debian's JUCE tree is never modified: each patched file is written under the build tree, in a
# modules folder of the same shape, and the plug-in's format targets compile against that copy.
#
#   tarnwick_patch_juce_file (MODULE <module> FILE <path in module> [WHOLE_MODULE] PATCH <patch file>...)
#       copies one module file and applies its patches to it, in order; the configure step stops with the
#       patch's own message when it no longer applies exactly (no fuzz, no offset tolerance is
#       needed for an unchanged JUCE, so any drift means the patch must be looked at again).
#       WHOLE_MODULE is for a file that the module's own source includes by a relative path: the
#       module is mirrored with the patched file in it, and every target that compiles the module
#       compiles the mirror (the patch is then in the shared code, the tools and the tests alike).
#   tarnwick_use_patched_juce (<target>...)
#       makes targets that compile JUCE's plug-in wrappers (or include their headers) see the
#       patched files. Call it after the last tarnwick_patch_juce_file.
#
# The wrappers reach their sibling files by relative paths ("../utility/...", "VST3/..."), which the
# compiler resolves next to the including file before it looks at any include path. So the whole
# juce_audio_plugin_client module is mirrored into the copy and the wrapper targets' sources are
# pointed at the mirror; files of other modules are found through the include path, on which the
# copy comes first, unless their module is mirrored whole (WHOLE_MODULE) for the same reason.

set(TARNWICK_JUCE_PATCHED_ROOT "${CMAKE_BINARY_DIR}/juce-patched/modules")
set(_tarnwick_juce_patch_staging "${CMAKE_BINARY_DIR}/juce-patched/staging")
get_target_property(TARNWICK_JUCE_MODULES_ROOT juce::juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
find_program(TARNWICK_PATCH_PROGRAM patch REQUIRED)

# Rewrites the copy only when its content changes, and then stamps it with the current time: a
# copy keeps its source's time, and a patch taken out and put back must still rebuild what uses it.
function(_tarnwick_copy_if_different from to)
    if(EXISTS "${to}")
        file(SHA256 "${from}" from_hash)
        file(SHA256 "${to}" to_hash)
        if(from_hash STREQUAL to_hash)
            return()
        endif()
    endif()
    get_filename_component(dir "${to}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(COPY_FILE "${from}" "${to}")
    file(TOUCH "${to}")
endfunction()

function(tarnwick_patch_juce_file)
    cmake_parse_arguments(ARG "WHOLE_MODULE" "MODULE;FILE" "PATCH" ${ARGN})
    if(NOT ARG_MODULE OR NOT ARG_FILE OR NOT ARG_PATCH)
        message(FATAL_ERROR "tarnwick_patch_juce_file needs MODULE, FILE and PATCH")
    endif()
    get_property(used GLOBAL PROPERTY TARNWICK_JUCE_PATCHES_IN_USE)
    if(used)
        message(FATAL_ERROR "tarnwick_patch_juce_file(${ARG_FILE}) comes after tarnwick_use_patched_juce")
    endif()

    set(relative "${ARG_MODULE}/${ARG_FILE}")
    set(original "${TARNWICK_JUCE_MODULES_ROOT}/${relative}")
    set(staged "${_tarnwick_juce_patch_staging}/${relative}")
    if(NOT EXISTS "${original}")
        message(FATAL_ERROR "JUCE has no ${relative} to patch (looked in ${TARNWICK_JUCE_MODULES_ROOT})")
    endif()
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${original}")

    # Patched afresh on every configure, from Debian's file, into a staging copy; the copy the
    # compiler reads is rewritten only when its content changes, so nothing rebuilds for nothing.
    get_filename_component(staged_dir "${staged}" DIRECTORY)
    file(MAKE_DIRECTORY "${staged_dir}")
    file(COPY_FILE "${original}" "${staged}")
    foreach(patch_name IN LISTS ARG_PATCH)
        get_filename_component(patch "${patch_name}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${patch}")
        execute_process(
            COMMAND "${TARNWICK_PATCH_PROGRAM}" --batch --forward --fuzz=0 --no-backup-if-mismatch
                    --reject-file=- "${staged}" "${patch}"
            RESULT_VARIABLE result
            OUTPUT_VARIABLE output
            ERROR_VARIABLE output)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "The JUCE patch ${patch} no longer applies to ${original}:\n${output}")
        endif()
        file(SHA256 "${patch}" patch_hash)
        set_property(GLOBAL APPEND PROPERTY TARNWICK_JUCE_PATCH_HASHES "${relative}:${patch_hash}")
        message(STATUS "JUCE ${relative}: ${patch_name} applied")
    endforeach()
    _tarnwick_copy_if_different("${staged}" "${TARNWICK_JUCE_PATCHED_ROOT}/${relative}")
    set_property(GLOBAL APPEND PROPERTY TARNWICK_JUCE_PATCHED_FILES "${relative}")
    if(ARG_WHOLE_MODULE)
        set_property(GLOBAL APPEND PROPERTY TARNWICK_JUCE_MIRRORED_MODULES "${ARG_MODULE}")
    endif()
endfunction()

# Copies every file of a module into the mirror (patched files are already there).
function(_tarnwick_mirror_module module patched)
    file(GLOB_RECURSE files LIST_DIRECTORIES FALSE RELATIVE "${TARNWICK_JUCE_MODULES_ROOT}"
         "${TARNWICK_JUCE_MODULES_ROOT}/${module}/*")
    foreach(relative IN LISTS files)
        if(NOT relative IN_LIST patched)
            _tarnwick_copy_if_different("${TARNWICK_JUCE_MODULES_ROOT}/${relative}" "${TARNWICK_JUCE_PATCHED_ROOT}/${relative}")
        endif()
    endforeach()
endfunction()

function(_tarnwick_mirror_modules)
    get_property(done GLOBAL PROPERTY TARNWICK_JUCE_PATCHES_IN_USE)
    if(done)
        return()
    endif()
    set_property(GLOBAL PROPERTY TARNWICK_JUCE_PATCHES_IN_USE TRUE)

    get_property(patched GLOBAL PROPERTY TARNWICK_JUCE_PATCHED_FILES)
    get_property(whole_modules GLOBAL PROPERTY TARNWICK_JUCE_MIRRORED_MODULES)
    set(modules juce_audio_plugin_client ${whole_modules})
    list(REMOVE_DUPLICATES modules)

    # A patch taken out must take its file with it, or the include path would still find it.
    file(GLOB_RECURSE present LIST_DIRECTORIES FALSE RELATIVE "${TARNWICK_JUCE_PATCHED_ROOT}"
         "${TARNWICK_JUCE_PATCHED_ROOT}/*")
    foreach(relative IN LISTS present)
        string(REGEX REPLACE "/.*" "" module_of_file "${relative}")
        if(NOT relative IN_LIST patched AND NOT module_of_file IN_LIST modules)
            file(REMOVE "${TARNWICK_JUCE_PATCHED_ROOT}/${relative}")
        endif()
    endforeach()

    get_property(targets DIRECTORY "${CMAKE_SOURCE_DIR}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(module IN LISTS modules)
        _tarnwick_mirror_module(${module} "${patched}")
        # Point the module's targets at the mirror: for the plug-in client, each format's wrapper
        # target (which lists the module's top-level wrapper sources); for any other module, its
        # own target, which every user of the module compiles.
        if(module STREQUAL "juce_audio_plugin_client")
            set(pattern "^${module}_")
        else()
            set(pattern "^${module}$")
        endif()
        foreach(target IN LISTS targets)
            if(target MATCHES "${pattern}" AND NOT target STREQUAL "${module}_utils")
                get_target_property(sources ${target} INTERFACE_SOURCES)
                list(TRANSFORM sources REPLACE "^${TARNWICK_JUCE_MODULES_ROOT}/${module}/"
                     "${TARNWICK_JUCE_PATCHED_ROOT}/${module}/")
                set_property(TARGET ${target} PROPERTY INTERFACE_SOURCES ${sources})
            endif()
        endforeach()
    endforeach()
endfunction()

function(tarnwick_use_patched_juce)
    _tarnwick_mirror_modules()
    # A patched header that appears on the include path, or leaves it, shadows or unshadows a file
    # the build's dependency records name by its other path; so the set of patches goes into the
    # command line, and any change to it recompiles what uses them.
    get_property(hashes GLOBAL PROPERTY TARNWICK_JUCE_PATCH_HASHES)
    string(SHA256 patch_set "${hashes}")
    string(SUBSTRING "${patch_set}" 0 16 patch_set)
    foreach(target IN LISTS ARGN)
        target_include_directories(${target} BEFORE PRIVATE "${TARNWICK_JUCE_PATCHED_ROOT}")
        target_compile_definitions(${target} PRIVATE TARNWICK_JUCE_PATCH_SET=${patch_set})
    endforeach()
endfunction()
