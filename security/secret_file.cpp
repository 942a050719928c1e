/*
 * Reads a whole secret file in binary mode, strips trailing CR and LF bytes, and enforces a
 * minimum length.
 */
#include "security/secret_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace security {

std::string read_secret_file(const std::string& path, std::size_t min_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read secret file '" + path + "': " + std::strerror(errno));
    std::string secret{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Reaching the end sets only eofbit and failbit; badbit means the read itself failed.
    if (in.bad()) throw std::runtime_error("cannot read secret file '" + path + "'");
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    // The length is counted after stripping, so a file holding just "\n" has zero bytes.
    if (secret.size() < min_bytes)
        throw std::runtime_error("secret file '" + path + "' holds " + std::to_string(secret.size()) +
                                 " bytes; at least " + std::to_string(min_bytes) + " are needed");
    return secret;
}

}  // namespace security
