#pragma once

// A folder of a test's own under the system's temporary folder, for the
// files it hands the server (secrets, configuration, scrapes); removed with
// everything in it when the object goes.

#include <filesystem>
#include <string>
#include <string_view>

namespace support {

class TempFolder {
public:
    /// Makes "<tmp>/simple-server-<purpose>-XXXXXX".
    explicit TempFolder(std::string_view purpose = "test");
    ~TempFolder();

    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

    /// Writes `content` and a line feed to the file `name` in the folder, and
    /// gives the file's path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

}  // namespace support
