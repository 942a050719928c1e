/*
 * Makes time-limited TURN credentials, checks a comma list of TURN and STUN URIs, and writes both
 * as one JSON body. The username is the expiry time and the subject; the password is the base64
 * HMAC-SHA1 of that username under the shared secret. The JSON gives the same values twice: flat,
 * and as a single iceServers entry.
 */
#include "routes/turn_credentials.hpp"

#include "text/words.hpp"

#include <jansson.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace routes {

namespace {

struct JsonDecref {
    void operator()(json_t* json) const { json_decref(json); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDecref>;

// json_stringn returns null for text that is not UTF-8; that becomes an exception.
json_t* json_text(std::string_view s) {
    json_t* value = json_stringn(s.data(), s.size());
    if (!value) throw std::invalid_argument("TURN credentials: text is not valid UTF-8");
    return value;
}

// Takes ownership of `value` even on failure, as jansson's *_new functions do.
void put(json_t* object, const char* key, json_t* value) {
    // On failure jansson has already released value, so the throw leaks nothing.
    if (json_object_set_new(object, key, value) != 0) throw std::runtime_error("TURN credentials: cannot build JSON");
}

}  // namespace

TurnCredentials make_turn_credentials(std::string_view secret, std::string_view subject, std::int64_t now,
                                      std::int64_t ttl) {
    TurnCredentials credentials;
    credentials.ttl = ttl;
    // Now 1000, ttl 3600 and subject "u1" give "4600:u1"; an empty subject becomes "anonymous".
    credentials.username = std::to_string(now + ttl) + ":" + std::string(subject.empty() ? "anonymous" : subject);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    // The message signed is the username itself; HMAC takes the key's length as an int.
    if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(credentials.username.data()), credentials.username.size(), digest,
              &digest_size))
        throw std::runtime_error("TURN credentials: HMAC-SHA1 failed");
    // EVP_EncodeBlock writes 4 characters per 3 bytes and a terminating NUL.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    // SHA1's 20 bytes give 28 characters ending in one '='; the returned size leaves out the NUL.
    const int encoded_size = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_size));
    credentials.password.assign(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(encoded_size));
    return credentials;
}

std::vector<std::string> parse_turn_uris(std::string_view list) {
    std::vector<std::string> uris;
    for (const std::string_view entry : text::comma_list(list)) {
        const bool known_scheme =
            entry.starts_with("turn:") || entry.starts_with("turns:") || entry.starts_with("stun:");
        // Spaces, control characters and bytes of 0x7f and above are refused, whether char is
        // signed or not.
        const bool printable = std::all_of(entry.begin(), entry.end(), [](char c) { return c > ' ' && c < 0x7f; });
        const auto colon = entry.find(':');
        // Once a scheme matched, the colon exists; colon + 1 == size refuses a bare scheme such as
        // "turn:".
        if (!known_scheme || !printable || colon + 1 == entry.size())
            throw std::invalid_argument("invalid TURN URI '" + std::string(entry) +
                                        "' (expected turn:, turns: or stun:host[:port])");
        uris.emplace_back(entry);
    }
    return uris;
}

std::string turn_credentials_json(const TurnCredentials& credentials, const std::vector<std::string>& uris) {
    // Each new value is handed to its parent at once, so a throw (text that
    // is not UTF-8) leaves nothing behind: `body` owns everything built.
    const JsonPtr body(json_object());
    put(body.get(), "username", json_text(credentials.username));
    put(body.get(), "password", json_text(credentials.password));
    put(body.get(), "ttl", json_integer(credentials.ttl));
    // Once put, uri_array is owned by body; the raw pointer stays valid while body lives.
    json_t* uri_array = json_array();
    put(body.get(), "uris", uri_array);
    // Each URI string goes straight into the array, so a URI that is not UTF-8 throws with nothing
    // leaked.
    for (const auto& uri : uris) json_array_append_new(uri_array, json_text(uri));

    json_t* ice_servers = json_array();
    put(body.get(), "iceServers", ice_servers);
    json_t* server = json_object();
    json_array_append_new(ice_servers, server);
    // urls gets a deep copy of the array rather than the same array a second time.
    put(server, "urls", json_deep_copy(uri_array));
    put(server, "username", json_text(credentials.username));
    put(server, "credential", json_text(credentials.password));

    // JSON_PRESERVE_ORDER keeps keys in insertion order: username, password, ttl, uris,
    // iceServers. The text from json_dumps is released with free.
    std::unique_ptr<char, decltype(&std::free)> text(json_dumps(body.get(), JSON_COMPACT | JSON_PRESERVE_ORDER),
                                                     &std::free);
    if (!text) throw std::runtime_error("TURN credentials: cannot write JSON");
    // The std::string copies the text before the unique_ptr frees it.
    return text.get();
}

}  // namespace routes
