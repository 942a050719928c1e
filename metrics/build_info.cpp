#include "metrics/build_info.hpp"

// Only this file is compiled with the version and commit, so a new commit
// rebuilds one small translation unit.
#ifndef SIMPLE_SERVER_VERSION
#define SIMPLE_SERVER_VERSION "unknown"
#endif
#ifndef SIMPLE_SERVER_GIT_COMMIT
#define SIMPLE_SERVER_GIT_COMMIT "unknown"
#endif

namespace metrics {

BuildInfo this_build() { return {SIMPLE_SERVER_VERSION, SIMPLE_SERVER_GIT_COMMIT}; }

}  // namespace metrics
