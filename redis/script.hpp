#pragma once

// A Lua script run by its SHA1 (EVALSHA), its text sent only when Redis does
// not know it yet (after a restart, say).

#include <string>

namespace redis {

class Script {
public:
    /// `name` names the script in errors.
    Script(std::string name, std::string source);

    const std::string& name() const noexcept { return name_; }
    const std::string& source() const noexcept { return source_; }
    /// Lower-case hex SHA1 of the source, as Redis names scripts.
    const std::string& sha1() const noexcept { return sha1_; }

private:
    std::string name_;
    std::string source_;
    std::string sha1_;
};

}  // namespace redis
