#pragma once

// The Lua scripts of the cluster directory, embedded at build time from
// redis/scripts/*.lua with the shared functions of common.lua in front. The
// key layout and the events they publish are described at the top of
// common.lua; each script says its arguments and replies at its top.

#include <string_view>

namespace redis::scripts {

extern const std::string_view node_join;
extern const std::string_view node_leave;
extern const std::string_view lease_renew;
extern const std::string_view claim;
extern const std::string_view release;
extern const std::string_view open_session;
extern const std::string_view join_room;
extern const std::string_view leave_room;
extern const std::string_view dead_owners;
extern const std::string_view reap;

}  // namespace redis::scripts
