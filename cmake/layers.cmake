# One static library per top-level folder of the server, linking only the
# folders below it. The floors run one way: an include of a folder that a
# library does not link (directly or through the folders it links) fails
# the build of that library.

set(SIMPLE_SERVER_LAYERS "")

# simple_server_layer(<folder> [BELOW <folder>...] [LIBRARIES <target>...]
#                     [SOURCES <extra source>...])
function(simple_server_layer folder)
    cmake_parse_arguments(LAYER "" "" "BELOW;LIBRARIES;SOURCES" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.hpp)
    list(FILTER sources EXCLUDE REGEX ".*/server/main\\.cpp$")
    set(target simple_server_${folder})
    if(sources OR LAYER_SOURCES)
        add_library(${target} STATIC ${sources} ${LAYER_SOURCES})
        set(scope PUBLIC)
        simple_server_instrument(${target})
    else()
        add_library(${target} INTERFACE)  # headers only
        set(scope INTERFACE)
    endif()
    target_include_directories(${target} ${scope} ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(${target} ${scope} BOOST_ASIO_NO_DEPRECATED)

    # What this folder may include: itself and everything it links, down to
    # the bottom.
    set(allowed ${folder})
    foreach(below IN LISTS LAYER_BELOW)
        target_link_libraries(${target} ${scope} simple_server_${below})
        get_property(below_allowed GLOBAL PROPERTY SIMPLE_SERVER_ALLOWED_${below})
        list(APPEND allowed ${below_allowed})
    endforeach()
    list(REMOVE_DUPLICATES allowed)
    set_property(GLOBAL PROPERTY SIMPLE_SERVER_ALLOWED_${folder} ${allowed})
    target_link_libraries(${target} ${scope} ${LAYER_LIBRARIES})

    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/floors/${folder}.checked)
    string(REPLACE ";" "," allowed_words "${allowed}")
    string(REPLACE ";" "," our_words "${SIMPLE_SERVER_FOLDERS}")
    add_custom_command(OUTPUT ${stamp}
        COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR} -DFOLDER=${folder}
                -DALLOWED=${allowed_words} -DOURS=${our_words} -DSTAMP=${stamp}
                -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_includes.cmake
        DEPENDS ${sources} ${headers} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_includes.cmake
        COMMENT "Checking that ${folder}/ includes only what it links"
        VERBATIM)
    add_custom_target(${target}_floors DEPENDS ${stamp})
    add_dependencies(${target} ${target}_floors)
endfunction()
