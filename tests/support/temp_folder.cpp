/*
 * Makes a uniquely named folder under the system's temporary directory with mkdtemp and writes
 * files into it. The folder is removed with everything in it when the object is destroyed.
 */
#include "support/temp_folder.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace support {

TempFolder::TempFolder(std::string_view purpose) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("simple-server-" + std::string(purpose) + "-XXXXXX")).string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern holds the real path afterwards.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder '" + pattern + "': " + std::strerror(errno));
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // The error_code overload keeps remove_all from throwing inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::write(const std::string& name, const std::string& content) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream out(file);
    out << content << "\n";
    if (!out) throw std::runtime_error("cannot write '" + file.string() + "'");
    return file.string();
}

}  // namespace support
