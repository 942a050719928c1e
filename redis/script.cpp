/*
 * Builds a Script whose SHA1 is computed once, at construction, with OpenSSL, so sha1() is a plain
 * lookup afterwards.
 */
#include "redis/script.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace redis {

namespace {

std::string sha1_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("cannot compute the SHA1 of a Redis script");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // Each digest byte gives two hex digits, high nibble first: 0x3a gives "3a", so SHA1's 20
        // bytes make 40 characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace

// The hash is taken from source_, because source has already been moved; this depends on source_
// being declared before sha1_.
Script::Script(std::string name, std::string source)
    : name_(std::move(name)), source_(std::move(source)), sha1_(sha1_hex(source_)) {}

}  // namespace redis
