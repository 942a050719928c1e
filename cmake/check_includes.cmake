# Fails when a file of FOLDER includes a header of one of ours that FOLDER
# does not link: the floors run one way, and the build is where that is
# enforced. Writes STAMP when every include is allowed.
# Run as: cmake -DSOURCE_DIR=<repository> -DFOLDER=<folder> -DALLOWED=<a,b,..>
#               -DOURS=<every folder of ours, a,b,..> -DSTAMP=<file> -P check_includes.cmake

cmake_policy(SET CMP0057 NEW)
string(REPLACE "," ";" ALLOWED "${ALLOWED}")
string(REPLACE "," ";" OURS "${OURS}")

file(GLOB files "${SOURCE_DIR}/${FOLDER}/*.hpp" "${SOURCE_DIR}/${FOLDER}/*.cpp")
set(upward "")
foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
    foreach(line IN LISTS includes)
        string(REGEX MATCH "\"([a-z_]+)/" _ "${line}")
        set(folder "${CMAKE_MATCH_1}")
        if(folder IN_LIST OURS AND NOT folder IN_LIST ALLOWED)
            file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
            string(STRIP "${line}" line)
            string(APPEND upward "  ${shown}: ${line} (${FOLDER}/ does not link ${folder}/)\n")
        endif()
    endforeach()
endforeach()
if(upward)
    message(FATAL_ERROR "includes that run up the floors:\n${upward}")
endif()
file(TOUCH "${STAMP}")
