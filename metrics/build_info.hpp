#pragma once

#include <string>

namespace metrics {

/// What was built, as CMake found it at configure time.
struct BuildInfo {
    std::string version;
    std::string commit;  // "unknown" outside a git checkout
};

BuildInfo this_build();

}  // namespace metrics
