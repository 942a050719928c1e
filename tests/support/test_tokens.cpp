/*
 * Builds JWTs by hand: each part is base64url-encoded, header and payload are joined with a dot,
 * and an HMAC of that joined text is appended. Tests can thus make valid tokens and also ones with
 * any header, any key or no signature.
 */
#include "support/test_tokens.hpp"

#include <openssl/hmac.h>

#include <chrono>

namespace support {

std::string base64url(std::string_view data) {
    // Room for standard base64 (4 characters per started 3 bytes) plus the NUL that
    // EVP_EncodeBlock writes; for example, 5 bytes give 4 * ((5 + 2) / 3) + 1 = 9.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    // n counts the encoded characters without the NUL, so this drops it.
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

std::string forge_token(std::string_view header_json, std::string_view payload_json, std::string_view key,
                        const EVP_MD* md) {
    const std::string signing_input = base64url(header_json) + "." + base64url(payload_json);
    // A null md gives "header.payload." with an empty signature part.
    if (!md) return signing_input + ".";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signing_input.data()),
         signing_input.size(), mac, &size);
    return signing_input + "." + base64url({reinterpret_cast<const char*>(mac), size});
}

std::string hs256_token(std::string_view key, std::string_view sub, std::int64_t exp, std::string_view extra_claims) {
    std::string payload = "{\"sub\":\"" + std::string(sub) + "\",\"exp\":" + std::to_string(exp);
    if (!extra_claims.empty()) payload += "," + std::string(extra_claims);
    payload += "}";
    return forge_token(R"({"alg":"HS256","typ":"JWT"})", payload, key);
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace support
