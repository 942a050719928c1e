# Fails when an include runs up the floors: websocket/ may include only
# websocket/ (and the Redis client, redis/, and the counters, metrics/, only
# themselves); signalling/ and security/ nothing from server/. Of metrics/,
# the floors below server/ may include the plain counters only, never the
# exposition that prometheus-cpp renders.
# Run as: cmake -DSOURCE_DIR=<repository> -P check_floors.cmake

set(upward "")
set(exposition "metrics/metrics|metrics/counters_collector|metrics/process|metrics/loop_lag|metrics/build_info")
foreach(rule "websocket|signalling/|security/|server/|redis/|${exposition}"
             "redis|websocket/|signalling/|security/|server/|metrics/"
             "metrics|websocket/|signalling/|security/|server/|redis/"
             "signalling|server/|${exposition}" "security|server/|${exposition}")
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
