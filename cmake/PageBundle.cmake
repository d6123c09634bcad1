# The editor page: npm installs the locked packages, our packer writes the one-file bundle,
# juceaide embeds it in the plug-in.
find_program(TARNWICK_NODE node REQUIRED)
find_program(TARNWICK_NPM npm REQUIRED)

set(TARNWICK_UI_DIR "${CMAKE_SOURCE_DIR}/ui")
set(TARNWICK_PAGE_BUNDLE "${CMAKE_BINARY_DIR}/page/Rode Tarnwick Standalone.html")
set(TARNWICK_NPM_STAMP "${CMAKE_BINARY_DIR}/page/npm-ci.stamp")

add_custom_command(
    OUTPUT "${TARNWICK_NPM_STAMP}"
    COMMAND "${TARNWICK_NPM}" ci --ignore-scripts --no-audit --no-fund --loglevel=error
    COMMAND "${CMAKE_COMMAND}" -E touch "${TARNWICK_NPM_STAMP}"
    WORKING_DIRECTORY "${TARNWICK_UI_DIR}"
    DEPENDS "${TARNWICK_UI_DIR}/package-lock.json" "${TARNWICK_UI_DIR}/package.json"
    COMMENT "Installing the page's npm packages"
    VERBATIM)

file(GLOB_RECURSE TARNWICK_UI_SOURCES CONFIGURE_DEPENDS
    "${TARNWICK_UI_DIR}/src/*" "${TARNWICK_UI_DIR}/packer/*")

add_custom_command(
    OUTPUT "${TARNWICK_PAGE_BUNDLE}"
    COMMAND "${TARNWICK_NODE}" pack.mjs "${TARNWICK_PAGE_BUNDLE}"
    WORKING_DIRECTORY "${TARNWICK_UI_DIR}"
    DEPENDS "${TARNWICK_NPM_STAMP}" "${TARNWICK_UI_DIR}/pack.mjs" ${TARNWICK_UI_SOURCES}
    COMMENT "Packing the editor page"
    VERBATIM)

# juceaide's rule wants the file to exist when CMake configures: pack it once now if missing.
if(NOT EXISTS "${TARNWICK_PAGE_BUNDLE}")
    if(NOT EXISTS "${TARNWICK_UI_DIR}/node_modules/react/package.json")
        execute_process(COMMAND "${TARNWICK_NPM}" ci --ignore-scripts --no-audit --no-fund --loglevel=error
            WORKING_DIRECTORY "${TARNWICK_UI_DIR}" RESULT_VARIABLE _npm_result)
        if(NOT _npm_result EQUAL 0)
            message(FATAL_ERROR "npm ci in ui/ failed")
        endif()
    endif()
    execute_process(COMMAND "${TARNWICK_NODE}" pack.mjs "${TARNWICK_PAGE_BUNDLE}"
        WORKING_DIRECTORY "${TARNWICK_UI_DIR}" RESULT_VARIABLE _pack_result)
    if(NOT _pack_result EQUAL 0)
        message(FATAL_ERROR "packing the editor page failed")
    endif()
endif()

juce_add_binary_data(TarnwickPageData NAMESPACE TarnwickPage SOURCES "${TARNWICK_PAGE_BUNDLE}")
# juceaide's rule depends only on the list of input files, not on their contents: without this
# a changed page would be packed but the plug-in would keep embedding the old bundle.
add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/juce_binarydata_TarnwickPageData/JuceLibraryCode/BinaryData1.cpp"
    APPEND DEPENDS "${TARNWICK_PAGE_BUNDLE}")
set_target_properties(TarnwickPageData PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(RodeTarnwick PRIVATE TarnwickPageData)
