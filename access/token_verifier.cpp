/*
 * Verifies HS256 tokens in compact form with libjwt and reads their claims with jansson. verify
 * first screens the text by length and alphabet, then decodes it with the key. On failure it
 * decodes again without the key, only to tell a malformed token from a wrong algorithm or
 * signature. A token that passes the key is still refused unless its algorithm is HS256;
 * check_claims then reads exp, nbf, sub and rooms from the claims as JSON.
 */
#include "access/token_verifier.hpp"

#include "security/secret_file.hpp"

#include <jansson.h>
#include <jwt.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace access_control {

namespace {

struct JwtFree {
    void operator()(jwt_t* jwt) const { jwt_free(jwt); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

struct JsonDecref {
    void operator()(json_t* json) const { json_decref(json); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDecref>;

// On an error jwt is freed here; on success the returned pointer owns it and frees it through
// JwtFree.
JwtPtr decode(const std::string& token, const std::string* secret) {
    jwt_t* jwt = nullptr;
    const int error = secret ? jwt_decode(&jwt, token.c_str(), reinterpret_cast<const unsigned char*>(secret->data()),
                                          static_cast<int>(secret->size()))
                             : jwt_decode(&jwt, token.c_str(), nullptr, 0);
    if (error != 0) {
        jwt_free(jwt);
        return nullptr;
    }
    return JwtPtr(jwt);
}

// Three base64url parts, the signature not empty: anything else is not worth
// handing to the parser.
bool is_compact_form(std::string_view token) {
    if (token.size() > TokenVerifier::max_token_bytes) return false;
    const bool alphabet = std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
    const auto first = token.find('.');
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    // "a.b.c" passes. "a..c" fails on an empty middle part (second is not past first + 1), "a.b."
    // fails on an empty signature, and a third dot fails the last find.
    return alphabet && second != std::string_view::npos && token.find('.', second + 1) == std::string_view::npos &&
           first > 0 && second > first + 1 && second + 1 < token.size();
}

TokenCheck refused(std::string_view reason) { return TokenCheck{std::nullopt, reason}; }

// The claims as typed JSON: libjwt hands out only strings and integers,
// and `exp` may be a fraction and `rooms` is an array.
TokenCheck check_claims(jwt_t* jwt, std::int64_t now) {
    // Freed with std::free when text goes out of scope; a null result is refused as malformed.
    std::unique_ptr<char, decltype(&std::free)> text(jwt_get_grants_json(jwt, nullptr), &std::free);
    if (!text) return refused(token_refusal::MALFORMED);
    const JsonPtr claims(json_loads(text.get(), 0, nullptr));
    if (!claims || !json_is_object(claims.get())) return refused(token_refusal::MALFORMED);

    const json_t* exp = json_object_get(claims.get(), "exp");
    if (!exp || !json_is_number(exp)) return refused(token_refusal::NO_EXPIRY);
    const auto now_seconds = static_cast<double>(now);
    const double leeway = TokenVerifier::leeway_seconds;
    // The leeway widens both bounds. With exp at 1000, every second from 1000 + leeway on is
    // expired; with nbf at 1000, the token is accepted from 1000 - leeway.
    if (now_seconds >= json_number_value(exp) + leeway) return refused(token_refusal::EXPIRED);

    // nbf is optional, but when present it must be a number.
    if (const json_t* nbf = json_object_get(claims.get(), "nbf")) {
        if (!json_is_number(nbf)) return refused(token_refusal::MALFORMED);
        if (now_seconds + leeway < json_number_value(nbf)) return refused(token_refusal::NOT_YET_VALID);
    }

    const json_t* sub = json_object_get(claims.get(), "sub");
    if (!sub || !json_is_string(sub) || json_string_length(sub) == 0) return refused(token_refusal::NO_SUBJECT);

    TokenClaims granted;
    granted.subject.assign(json_string_value(sub), json_string_length(sub));
    // Without a rooms claim, rooms stays unset and may_join allows every room. An empty array sets
    // an empty list that allows none, and one non-string element refuses the whole token.
    if (const json_t* rooms = json_object_get(claims.get(), "rooms")) {
        if (!json_is_array(rooms)) return refused(token_refusal::BAD_ROOMS);
        auto& allowed = granted.rooms.emplace();
        std::size_t index;
        const json_t* room;
        json_array_foreach(rooms, index, room) {
            if (!json_is_string(room)) return refused(token_refusal::BAD_ROOMS);
            allowed.emplace_back(json_string_value(room), json_string_length(room));
        }
    }
    return TokenCheck{std::move(granted), {}};
}

}  // namespace

bool TokenClaims::may_join(std::string_view room) const {
    return !rooms || std::find(rooms->begin(), rooms->end(), room) != rooms->end();
}

TokenVerifier::TokenVerifier(std::string secret) : secret_(std::move(secret)) {
    // A short key is refused at construction, so a constructed verifier holds at least
    // min_secret_bytes bytes.
    if (secret_.size() < min_secret_bytes)
        throw std::invalid_argument("token secret holds " + std::to_string(secret_.size()) + " bytes; at least " +
                                    std::to_string(min_secret_bytes) + " are needed");
}

TokenVerifier TokenVerifier::from_file(const std::string& path) {
    return TokenVerifier(security::read_secret_file(path, min_secret_bytes));
}

TokenCheck TokenVerifier::verify(std::string_view token, std::int64_t now) const {
    if (token.empty()) return refused(token_refusal::MISSING);
    if (!is_compact_form(token)) return refused(token_refusal::MALFORMED);
    // libjwt reads a terminated C string, so the view is copied.
    const std::string terminated(token);

    auto jwt = decode(terminated, &secret_);
    if (!jwt) {
        // Tell a token we cannot parse from one whose signature or algorithm
        // is wrong; the unverified parse is used for nothing else. Without a
        // key libjwt reports every algorithm as none: read the header instead.
        const auto unverified = decode(terminated, nullptr);
        if (!unverified) return refused(token_refusal::MALFORMED);
        const char* alg = jwt_get_header(unverified.get(), "alg");
        // The key did not fit. A header naming any algorithm but HS256 is reported as such;
        // otherwise the signature is wrong.
        if (!alg || std::string_view(alg) != "HS256") return refused(token_refusal::ALGORITHM);
        return refused(token_refusal::BAD_SIGNATURE);
    }
    // The pin: libjwt verifies with whatever algorithm the token names.
    if (jwt_get_alg(jwt.get()) != JWT_ALG_HS256) return refused(token_refusal::ALGORITHM);
    return check_claims(jwt.get(), now);
}

TokenCheck TokenVerifier::verify(std::string_view token) const {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // Seconds since the epoch from the system clock, the unit exp and nbf are compared in.
    return verify(token, now.count());
}

}  // namespace access_control
