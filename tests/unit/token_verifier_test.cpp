// Token verification: which tokens pass and, for each refusal, the reason
// given; where a client may put its token; the key file.

#include "access/token_verifier.hpp"
#include "access/token_extraction.hpp"
#include "security/secret_file.hpp"
#include "support/test_tokens.hpp"

#include <gtest/gtest.h>
#include <jwt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace {

using access_control::TokenVerifier;
namespace reason = access_control::token_refusal;

// Exactly 32 bytes, the shortest key TokenVerifier accepts, shared by the verifier and the tokens
// the tests sign.
const std::string key = "0123456789abcdef0123456789abcdef";
// Fixed verification time passed to verify, so the expiry cases do not depend on the clock.
constexpr std::int64_t now = 1'700'000'000;

// A token built by hand, so that a test can forge what libjwt would never
// write: any header, any signing key, no signature. `md` null: no signature.
std::string forge(std::string_view header, std::string_view payload, const EVP_MD* md = EVP_sha256(),
                  std::string_view signing_key = key) {
    // With the defaults a token is signed with SHA-256 and the verifier's key, so it passes unless
    // a test changes the header, payload, digest or key.
    return support::forge_token(header, payload, signing_key, md);
}

// The only algorithm the tables show being accepted.
const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";

// exp comes first, then extra, which must be JSON members without braces: claims(5,
// R"("sub":"x")") gives {"exp":5,"sub":"x"}.
std::string claims(std::int64_t exp, std::string_view extra = R"("sub":"alice")") {
    return "{\"exp\":" + std::to_string(exp) + "," + std::string(extra) + "}";
}

// A token as an issuer would make it with libjwt.
std::string issue(jwt_alg_t alg, std::string_view grants_json) {
    // grants_json becomes the claims, signed under the shared key; a failed encode yields an empty
    // string.
    jwt_t* jwt = nullptr;
    jwt_new(&jwt);
    jwt_set_alg(jwt, alg, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
    jwt_add_grants_json(jwt, std::string(grants_json).c_str());
    char* encoded = jwt_encode_str(jwt);
    std::string token = encoded ? encoded : "";
    std::free(encoded);
    jwt_free(jwt);
    return token;
}

// Each row names one way a token is wrong and the reason verify must report for it. The leeway is
// 30 seconds: an exp of now - 30 is already expired while now - 29 passes, and an nbf of now + 31
// is refused while now + 30 passes. Cutting ten characters leaves three parts, so that token fails
// on its signature, while an empty or missing signature part is malformed. Only HS256 passes, even
// under HS512 with the right key. A string exp counts as no expiry, but a string nbf counts as
// malformed.
TEST(TokenVerifier, RefusesEachFaultWithItsReason) {
    const TokenVerifier verifier(key);
    const std::string valid = forge(hs256, claims(now + 60));
    const struct {
        const char* name;
        std::string token;
        std::string_view reason;
    } cases[] = {
        {"empty", "", reason::MISSING},
        {"not a jwt", "hello", reason::MALFORMED},
        {"truncated", valid.substr(0, valid.size() - 10), reason::BAD_SIGNATURE},
        {"cut before the signature", valid.substr(0, valid.rfind('.') + 1), reason::MALFORMED},
        {"two parts", valid.substr(0, valid.rfind('.')), reason::MALFORMED},
        {"four parts", valid + ".x", reason::MALFORMED},
        {"blank inside", valid.substr(0, 5) + " " + valid.substr(5), reason::MALFORMED},
        {"header not json", support::base64url("{nope") + "." + support::base64url(claims(now + 60)) + ".c2ln",
         reason::MALFORMED},
        {"far too long", std::string(TokenVerifier::max_token_bytes, 'a') + ".b.c", reason::MALFORMED},
        {"bad signature", forge(hs256, claims(now + 60), EVP_sha256(), "another key of thirty-two bytes!"),
         reason::BAD_SIGNATURE},
        {"payload altered",
         support::base64url(hs256) + "." + support::base64url(claims(now + 60, R"("sub":"mallory")")) +
             valid.substr(valid.rfind('.')),
         reason::BAD_SIGNATURE},
        {"alg none, no signature", forge(R"({"alg":"none"})", claims(now + 60), nullptr), reason::MALFORMED},
        {"alg none with a signature", forge(R"({"alg":"none"})", claims(now + 60)), reason::ALGORITHM},
        {"HS512 with the right key", issue(JWT_ALG_HS512, claims(now + 60)), reason::ALGORITHM},
        {"RS256 header, HMAC with the key", forge(R"({"alg":"RS256","typ":"JWT"})", claims(now + 60)),
         reason::ALGORITHM},
        {"expired", forge(hs256, claims(now - 31)), reason::EXPIRED},
        {"expired at the edge of the leeway", forge(hs256, claims(now - 30)), reason::EXPIRED},
        {"no exp", forge(hs256, R"({"sub":"alice"})"), reason::NO_EXPIRY},
        {"exp a string", forge(hs256, R"({"exp":"1800000000","sub":"alice"})"), reason::NO_EXPIRY},
        {"in the future", forge(hs256, claims(now + 600, R"("sub":"alice","nbf":)" + std::to_string(now + 31))),
         reason::NOT_YET_VALID},
        {"nbf a string", forge(hs256, claims(now + 600, R"("sub":"alice","nbf":"0")")), reason::MALFORMED},
        {"no sub", forge(hs256, claims(now + 60, R"("name":"alice")")), reason::NO_SUBJECT},
        {"sub a number", forge(hs256, claims(now + 60, R"("sub":7)")), reason::NO_SUBJECT},
        {"sub empty", forge(hs256, claims(now + 60, R"("sub":"")")), reason::NO_SUBJECT},
        {"rooms a string", forge(hs256, claims(now + 60, R"("sub":"a","rooms":"r1")")), reason::BAD_ROOMS},
        {"rooms with a number", forge(hs256, claims(now + 60, R"("sub":"a","rooms":["r1",2])")), reason::BAD_ROOMS},
    };
    for (const auto& c : cases) {
        const auto check = verifier.verify(c.token, now);
        EXPECT_FALSE(check.valid()) << c.name;
        EXPECT_EQ(check.reason, c.reason) << c.name;
    }
}

// A token that passes must expose its subject, and rooms stays empty when the claim is absent. A
// fractional exp of now + 0.5 is still in the future, and the header needs no typ.
TEST(TokenVerifier, AcceptsValidTokensWithinTheLeeway) {
    const TokenVerifier verifier(key);
    const struct {
        const char* name;
        std::string token;
    } cases[] = {
        {"made by libjwt", issue(JWT_ALG_HS256, claims(now + 3600))},
        {"made by hand", forge(hs256, claims(now + 1))},
        {"expired within the leeway", forge(hs256, claims(now - 29))},
        {"fractional exp", forge(hs256, R"({"exp":1700000000.5,"sub":"alice"})")},
        {"nbf passed", forge(hs256, claims(now + 60, R"("sub":"alice","nbf":)" + std::to_string(now - 100)))},
        {"nbf ahead within the leeway",
         forge(hs256, claims(now + 60, R"("sub":"alice","nbf":)" + std::to_string(now + 30)))},
        {"no typ", forge(R"({"alg":"HS256"})", claims(now + 60))},
    };
    for (const auto& c : cases) {
        const auto check = verifier.verify(c.token, now);
        ASSERT_TRUE(check.valid()) << c.name << ": " << check.reason;
        EXPECT_EQ(check.claims->subject, "alice") << c.name;
        EXPECT_FALSE(check.claims->rooms) << c.name;
    }
}

// The rooms claim limits joins to exact, case-sensitive matches. An empty list allows no room, and
// a token without the claim may join any room.
TEST(TokenVerifier, RoomsClaimLimitsTheRooms) {
    const TokenVerifier verifier(key);
    const auto with_rooms =
        verifier.verify(issue(JWT_ALG_HS256, claims(now + 60, R"("sub":"bob","rooms":["r1","r 2"])")), now);
    ASSERT_TRUE(with_rooms.valid()) << with_rooms.reason;
    EXPECT_EQ(with_rooms.claims->subject, "bob");
    EXPECT_TRUE(with_rooms.claims->may_join("r1"));
    EXPECT_TRUE(with_rooms.claims->may_join("r 2"));
    EXPECT_FALSE(with_rooms.claims->may_join("r3"));
    EXPECT_FALSE(with_rooms.claims->may_join("R1"));

    const auto no_rooms = verifier.verify(forge(hs256, claims(now + 60, R"("sub":"bob","rooms":[])")), now);
    ASSERT_TRUE(no_rooms.valid());
    EXPECT_FALSE(no_rooms.claims->may_join("r1"));

    const auto any_room = verifier.verify(forge(hs256, claims(now + 60)), now);
    ASSERT_TRUE(any_room.valid());
    EXPECT_TRUE(any_room.claims->may_join("anything"));
}

// Without a time argument verify reads the clock; 60 seconds either side of it is well clear of
// the 30-second leeway.
TEST(TokenVerifier, UsesTheClockWhenNoTimeIsGiven) {
    const TokenVerifier verifier(key);
    const auto current = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_TRUE(verifier.verify(forge(hs256, claims(current + 60))).valid());
    EXPECT_EQ(verifier.verify(forge(hs256, claims(current - 60))).reason, reason::EXPIRED);
}

// A key shorter than 32 bytes is refused at construction.
TEST(TokenVerifier, KeyMustBeLongEnough) {
    EXPECT_THROW(TokenVerifier(std::string(31, 'k')), std::invalid_argument);
    EXPECT_NO_THROW(TokenVerifier(std::string(32, 'k')));
}

// Each test writes a temporary key file named after the process id, and TearDown removes it.
class SecretFile : public ::testing::Test {
protected:
    // The stream opens with truncation, so each write replaces the previous content.
    void write(std::string_view content) { std::ofstream(path_, std::ios::binary) << content; }
    std::string path_ = (std::filesystem::temp_directory_path() / ("secret-test-" + std::to_string(getpid()))).string();
    void TearDown() override { std::filesystem::remove(path_); }
};

// Only trailing line endings are stripped, any number of them, \n or \r\n; a leading newline and
// surrounding spaces stay part of the key.
TEST_F(SecretFile, TrailingLineEndingsAreNotPartOfTheKey) {
    const struct {
        std::string content;
        std::string expected;
    } cases[] = {
        {key, key},          {key + "\n", key},        {key + "\r\n", key},
        {key + "\n\n", key}, {"\n" + key, "\n" + key}, {" " + key + " ", " " + key + " "},
    };
    for (const auto& c : cases) {
        write(c.content);
        EXPECT_EQ(security::read_secret_file(path_, 32), c.expected);
    }
}

// The error from from_file names the file and its length after stripping, so 31 k's and a newline
// are reported as 31 bytes. The file is then removed so that the second read finds nothing, and
// that error must name the path too.
TEST_F(SecretFile, ShortOrMissingFileFailsNamingIt) {
    write(std::string(31, 'k') + "\n");
    try {
        TokenVerifier::from_file(path_);
        FAIL() << "a 31-byte key was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path_), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("31 bytes"), std::string::npos) << e.what();
    }
    std::filesystem::remove(path_);
    try {
        security::read_secret_file(path_, 1);
        FAIL() << "a missing file was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path_), std::string::npos) << e.what();
    }
}

// Names and values in the query are percent-decoded, so %74oken matches token and %2E gives a dot.
// The first token wins, and an empty or valueless token counts as none. The fragment ends the
// query, malformed escapes are kept as written, and %00 gives a NUL byte.
TEST(TokenExtraction, FromTheQuery) {
    const struct {
        std::string_view target;
        std::optional<std::string> token;
    } cases[] = {
        {"/", std::nullopt},
        {"/?token=abc.def.ghi", "abc.def.ghi"},
        {"/?room=1&token=abc&x=2", "abc"},
        {"/?token=a%2Eb%2ec", "a.b.c"},
        {"/?%74oken=abc", "abc"},
        {"/?token=first&token=second", "first"},
        {"/?xtoken=abc&tokens=def", std::nullopt},
        {"/?token=", std::nullopt},
        {"/?token", std::nullopt},
        {"/?token=abc#token=def", "abc"},
        {"/#?token=abc", std::nullopt},
        {"/?token=a%zzb%4", "a%zzb%4"},
        {"/?token=%00", std::string(1, '\0')},
    };
    for (const auto& c : cases) EXPECT_EQ(access_control::token_from_target(c.target), c.token) << c.target;
}

// Only the Bearer scheme counts, in any letter case, followed by whitespace and a non-empty token;
// spaces around the token are trimmed.
TEST(TokenExtraction, FromTheAuthorizationHeader) {
    const struct {
        std::string_view value;
        std::optional<std::string_view> token;
    } cases[] = {
        {"Bearer abc.def.ghi", "abc.def.ghi"},
        {"bearer abc", "abc"},
        {"BEARER  abc  ", "abc"},
        {"Bearer", std::nullopt},
        {"Bearer ", std::nullopt},
        {"Bearerabc", std::nullopt},
        {"Basic dXNlcjpwYXNz", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(access_control::token_from_authorization(c.value), c.token) << c.value;

    // find_token prefers a Bearer header and falls back to the query when the header is absent or
    // uses another scheme.
    EXPECT_EQ(access_control::find_token("/?token=query", "Bearer header"), "header");
    EXPECT_EQ(access_control::find_token("/?token=query", "Basic x"), "query");
    EXPECT_EQ(access_control::find_token("/?token=query", std::nullopt), "query");
    EXPECT_EQ(access_control::find_token("/", std::nullopt), std::nullopt);
}

// A signed token passes through the query unchanged, so the extracted text still verifies.
TEST(TokenExtraction, ExtractedTokenVerifies) {
    const TokenVerifier verifier(key);
    const std::string token = forge(hs256, claims(now + 60));
    const auto from_query = access_control::find_token("/?room=x&token=" + token, std::nullopt);
    ASSERT_TRUE(from_query);
    EXPECT_TRUE(verifier.verify(*from_query, now).valid());
}

}  // namespace
