#pragma once

// Which web pages may open connections: the `Origin` header of a browser's
// request against a list of exact origins. Native clients send no Origin and
// are not concerned.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace access_control {

/// "scheme://host[:port]" with scheme and host in lower case, or "null";
/// nullopt for anything else (a path, a user part, a bad port, blanks).
std::optional<std::string> normalise_origin(std::string_view origin);

class OriginAllowList {
public:
    /// Everything allowed.
    OriginAllowList() = default;

    /// A comma-separated list of origins and the literal `null` (pages opened
    /// from the file system); blanks around entries are ignored. Throws
    /// std::invalid_argument naming the first entry that is no origin.
    static OriginAllowList parse(std::string_view list);

    /// True when no list was given: every origin is allowed.
    bool allows_any() const { return origins_.empty(); }

    /// An absent header (nullopt) is allowed; a present one must equal a
    /// listed origin after lower-casing scheme and host, nothing looser.
    bool allows(std::optional<std::string_view> origin) const;

private:
    std::vector<std::string> origins_;  // normalised
};

}  // namespace access_control
