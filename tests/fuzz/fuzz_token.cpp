// Token extraction from a request target and an Authorization header, then
// verification: the first line is the target, the second the header value;
// the whole input is also verified as a token.

#include "access/token_extraction.hpp"
#include "access/token_verifier.hpp"
#include "fuzz_input.hpp"

#include <cstdlib>

namespace {

const access_control::TokenVerifier verifier("fuzzing-key-0123456789abcdef0123");
constexpr std::int64_t now = 1'700'000'000;

void check(std::string_view token) {
    const auto result = verifier.verify(token, now);
    // Exactly one of: claims, or a reason.
    if (result.valid() == !result.reason.empty()) std::abort();
    if (result.valid() && result.claims->subject.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto fields = fuzz::lines(data, size);
    const std::optional<std::string_view> authorization =
        fields.size() > 1 ? std::optional<std::string_view>(fields[1]) : std::nullopt;
    if (const auto token = access_control::find_token(fields[0], authorization)) {
        if (token->empty()) std::abort();
        check(*token);
    }
    check(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
