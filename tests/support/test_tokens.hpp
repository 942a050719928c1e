#pragma once

// JWTs for tests, built by hand so that a test can also forge what an issuer
// would never write: any header, any key, no signature.

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

std::string base64url(std::string_view data);

/// "<header>.<payload>.<HMAC with `md` under `key`>", each part base64url;
/// `md` null: an empty signature.
std::string forge_token(std::string_view header_json, std::string_view payload_json, std::string_view key,
                        const EVP_MD* md = EVP_sha256());

/// An HS256 token for `sub` expiring at `exp` (Unix seconds), with any
/// further claims as JSON members (`"rooms":["a"]`).
std::string hs256_token(std::string_view key, std::string_view sub, std::int64_t exp,
                        std::string_view extra_claims = {});

/// The current Unix time.
std::int64_t unix_now();

}  // namespace support
