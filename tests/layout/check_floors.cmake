# Fails when an include runs up the floors: websocket/ may include only
# websocket/ (and the Redis client, redis/, and the counters, metrics/, only
# themselves); signalling/ and security/ nothing from server/.
# Run as: cmake -DSOURCE_DIR=<repository> -P check_floors.cmake

set(upward "")
foreach(rule "websocket|signalling/|security/|server/|redis/"
             "redis|websocket/|signalling/|security/|server/|metrics/"
             "metrics|websocket/|signalling/|security/|server/|redis/"
             "signalling|server/" "security|server/")
    string(REPLACE "|" ";" parts "${rule}")
    list(POP_FRONT parts floor)
    file(GLOB_RECURSE files "${SOURCE_DIR}/${floor}/*.hpp" "${SOURCE_DIR}/${floor}/*.cpp")
    foreach(file IN LISTS files)
        file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
        foreach(line IN LISTS includes)
            foreach(above IN LISTS parts)
                if(line MATCHES "\"${above}")
                    file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
                    string(APPEND upward "  ${shown}: ${line}\n")
                endif()
            endforeach()
        endforeach()
    endforeach()
endforeach()

if(upward)
    message(FATAL_ERROR "includes that run up the floors:\n${upward}")
endif()
