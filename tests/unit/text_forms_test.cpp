/*
 * Checks the text helpers used to build log and protocol lines. repr gives a quoted, escaped form
 * and plain copies text unchanged. format fills {} and {!r} placeholders from left to right, while
 * split and split_bytes break a line into words. is_whitespace, is_printable and decode_utf8 are
 * the rules underneath these helpers. Most tests walk a table of inputs and expected outputs, and
 * the local encode helper turns code points back into bytes so that sweeps over every code point
 * can build their inputs.
 */
#include "text/text_forms.hpp"
#include "signalling/address_text.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using text::Absent;
using text::Bytes;

// Encodes code points as UTF-8, turning surrogate escapes back into their byte.
std::string encode(const std::u32string& code_points) {
    // Expects code points no higher than U+10FFFF; a larger value would get a lead byte outside
    // the UTF-8 range.
    std::string out;
    for (const char32_t c : code_points) {
        // Checked first so that U+DC80 to U+DCFF become the single raw byte they escape (U+DCFF
        // gives 0xFF) rather than a three-byte sequence; other surrogates fall through to the
        // three-byte branch.
        if (c >= 0xDC80 && c <= 0xDCFF) {
            out.push_back(static_cast<char>(c - 0xDC00));
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // Two bytes for U+0080 to U+07FF: U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // Three bytes up to U+FFFF: the top four bits, then two groups of six.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // Four bytes for the supplementary planes: the top three bits, then three groups of
            // six.
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// One table row: the raw input bytes and the exact text repr must produce for them, quotes
// included.
struct ReprCase {
    std::string input;
    std::string expected;
};

// Texts as they arrive (UTF-8, possibly with bytes that are not UTF-8).
const ReprCase text_repr_cases[] = {
    {"bob", "'bob'"},
    {"", "''"},
    {"it's", R"("it's")"},
    {R"(a'b"c)", R"('a\'b"c')"},
    {R"(say "hi")", R"('say "hi"')"},
    {R"(a\b)", R"('a\\b')"},
    {R"('\)", R"("'\\")"},
    {"foo\n", R"('foo\n')"},
    {"\t\r", R"('\t\r')"},
    {std::string("\0", 1), R"('\x00')"},
    {"\x1b", R"('\x1b')"},
    {"\x1f", R"('\x1f')"},
    {"\x7f", R"('\x7f')"},
    {"a b~", "'a b~'"},
    {"\u00e9", "'\u00e9'"},
    {"\u0085", R"('\x85')"},
    {"\u00a0", R"('\xa0')"},
    {"\u00ad", R"('\xad')"},
    {"\u00a1", "'\u00a1'"},
    {"\u0378", R"('\u0378')"},  // unassigned
    {"\u200b", R"('\u200b')"},
    {"\u2028", R"('\u2028')"},
    {"\u3000", R"('\u3000')"},
    {"\ufeff", R"('\ufeff')"},
    {"\ue000", R"('\ue000')"},
    {"\ufffd", "'\ufffd'"},
    {"\uffff", R"('\uffff')"},
    {"\U0001F600", "'\U0001F600'"},
    // Assigned in Unicode 11.0.0, so printable.
    {"\U0001F97A", "'\U0001F97A'"},
    {"\u0560", "'\u0560'"},
    // Assigned only in later versions: still unassigned here.
    {"\U0001F971", R"('\U0001f971')"},
    {"\u0d04", R"('\u0d04')"},
    {"\U000E0001", R"('\U000e0001')"},
    {"\U000F0000", R"('\U000f0000')"},
    {"\U0010FFFF", R"('\U0010ffff')"},
    {"caf\u00e9 \u65e5\u672c", "'caf\u00e9 \u65e5\u672c'"},
    // Bytes that are not UTF-8 show as surrogate escapes, one per byte.
    {"\xff", R"('\udcff')"},
    {"a\x80z", R"('a\udc80z')"},
    {"\xc3", R"('\udcc3')"},
    {"\xc3(", R"('\udcc3(')"},
    {"\xe2\x82", R"('\udce2\udc82')"},
    {"\xc0\xaf", R"('\udcc0\udcaf')"},                      // overlong
    {"\xe0\x80\xaf", R"('\udce0\udc80\udcaf')"},            // overlong
    {"\xed\xa0\x80", R"('\udced\udca0\udc80')"},            // encoded surrogate
    {"\xf4\x90\x80\x80", R"('\udcf4\udc90\udc80\udc80')"},  // above U+10FFFF
    {"\xf0\x9f\x98", R"('\udcf0\udc9f\udc98')"},            // truncated
    {"\xc3\xa9\xff\xc3\xa9", "'\u00e9\\udcff\u00e9'"},
    {"\xe2\xe2\x80\x80", R"('\udce2\u2000')"},
};

TEST(TextRepr, QuotesAndEscapesEveryCodePointClass) {
    for (const auto& c : text_repr_cases) {
        EXPECT_EQ(text::repr(std::string_view(c.input)), c.expected) << "input bytes: " << c.input;
        EXPECT_EQ(text::format("{!r}", c.input), c.expected);
    }
}

// Sweeps U+0000 to U+00FF between two letters so that each code point is seen mid-text; no output
// byte may be a C0 control or DEL.
TEST(TextRepr, NeverContainsARawControlCharacter) {
    for (char32_t c = 0; c < 0x100; ++c) {
        const std::string quoted = text::repr(encode({U'x', c, U'y'}));
        for (const char ch : quoted) {
            const auto b = static_cast<unsigned char>(ch);
            EXPECT_FALSE(b < 0x20 || b == 0x7F) << "U+" << std::hex << static_cast<unsigned>(c);
        }
        // U+0080 to U+009F are controls too and must show as a \x escape instead of passing
        // through as their two UTF-8 bytes.
        if (c >= 0x80 && c < 0xA0) {
            EXPECT_NE(quoted.find("\\x"), std::string::npos) << "C1 control U+" << std::hex << unsigned(c);
        }
    }
}

// The plain form is a byte-for-byte copy: controls, quotes, backslashes, invalid UTF-8 and an
// embedded NUL all pass through, and a bare {} placeholder uses it.
TEST(PlainForm, TextIsCopiedUnchanged) {
    for (const std::string& s :
         {std::string(""), std::string("bob"), std::string("a\nb\t\x1b\x7f"), std::string("it's \"x\" \\"),
          std::string("\u00a0\u200b\U0010FFFF"), std::string("\xff\xc3", 2), std::string("\0x", 2)}) {
        EXPECT_EQ(text::plain(std::string_view(s)), s);
        EXPECT_EQ(text::format("<{}>", s), "<" + s + ">");
    }
}

// Integers read the same in both forms, down to LLONG_MIN, whose magnitude does not fit a long
// long. format also takes unsigned, size_t and uint16_t arguments, and the absent value prints as
// None either way.
TEST(PlainForm, IntegersAndAbsent) {
    const std::pair<long long, std::string> integers[] = {
        {0, "0"},
        {7, "7"},
        {-5, "-5"},
        {65535, "65535"},
        {1000000, "1000000"},
        {LLONG_MAX, "9223372036854775807"},
        {LLONG_MIN, "-9223372036854775808"},
    };
    for (const auto& [n, digits] : integers) {
        EXPECT_EQ(text::plain(n), digits);
        EXPECT_EQ(text::repr(n), digits);
    }
    EXPECT_EQ(text::format("{} {} {} {}", 8443, 4294967295u, std::size_t{16}, std::uint16_t{65535}),
              "8443 4294967295 16 65535");
    EXPECT_EQ(text::plain(Absent{}), "None");
    EXPECT_EQ(text::repr(Absent{}), "None");
}

// An address whose third field is false prints as a two-part tuple of quoted host and port. When
// that field is true it prints four parts, the last two taken from the fourth and fifth fields,
// which are zero when left out. Repr, plain and both placeholder kinds all give the same text.
TEST(RemoteAddress, PairForIpv4AndQuadrupleForIpv6) {
    struct Case {
        ws::RemoteAddress address;
        std::string expected;
    };
    const Case cases[] = {
        {{"192.0.2.7", 40001}, "('192.0.2.7', 40001)"},
        {{"127.0.0.1", 0}, "('127.0.0.1', 0)"},
        {{"::1", 40001, true}, "('::1', 40001, 0, 0)"},
        {{"2001:db8::7", 65535, true, 0, 0}, "('2001:db8::7', 65535, 0, 0)"},
        {{"fe80::1", 443, true, 4294967295u, 3}, "('fe80::1', 443, 4294967295, 3)"},
        {{"::ffff:192.0.2.7", 1, true}, "('::ffff:192.0.2.7', 1, 0, 0)"},
    };
    for (const auto& c : cases) {
        // format takes the address itself, while repr and plain take it through ws::value.
        EXPECT_EQ(text::repr(ws::value(c.address)), c.expected);
        EXPECT_EQ(text::plain(ws::value(c.address)), c.expected);
        EXPECT_EQ(text::format("{} {!r}", c.address, c.address), c.expected + " " + c.expected);
    }
}

// Byte strings get a b prefix and their own quote choice: a\0' holds a single quote and no double
// quote, so it is put in double quotes. Every byte outside printable ASCII becomes a \xNN escape
// except tab, newline and carriage return, so é shows as its two UTF-8 bytes, while the text repr
// keeps it as é.
TEST(BytesRepr, OwnQuoteChoiceAndHexEscapes) {
    const ReprCase cases[] = {
        {std::string("a\0'", 3), R"(b"a\x00'")"},
        {"", "b''"},
        {"hello", "b'hello'"},
        {R"(say "hi")", R"(b'say "hi"')"},
        {R"('")", R"(b'\'"')"},
        {R"(\)", R"(b'\\')"},
        {"\t\n\r", R"(b'\t\n\r')"},
        {"\x0b\x0c\x1f", R"(b'\x0b\x0c\x1f')"},
        {"\x7f\x80\xff", R"(b'\x7f\x80\xff')"},
        {"\u00e9", R"(b'\xc3\xa9')"},
        {" ~", "b' ~'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::repr(Bytes{c.input}), c.expected);
        EXPECT_EQ(text::plain(Bytes{c.input}), c.expected) << "plain form of bytes is their repr";
    }
}

// {} takes the plain form and {!r} the repr, one argument each, in order. Argument text is not
// scanned again, so braces inside a value come out as they are. Anything else in braces, such as
// {x} or {!s}, and a lone { stay literal and take no argument: {x}{} with 1 gives {x}1.
TEST(Fill, PlaceholdersTakeArgumentsLeftToRight) {
    struct Case {
        std::string result;
        std::string expected;
    };
    const ws::RemoteAddress v4{"192.0.2.7", 40001};
    const Case cases[] = {
        {text::format("ERROR peer {!r} not found", "bob"), "ERROR peer 'bob' not found"},
        {text::format("ERROR peer {!r} not found", "o'neil"), R"(ERROR peer "o'neil" not found)"},
        {text::format("ERROR peer {!r} not found", "bob\n"), R"(ERROR peer 'bob\n' not found)"},
        {text::format("{} -> {}: {}", "alice", "bob", "{\"sdp\": \"v=0\"}"), R"(alice -> bob: {"sdp": "v=0"})"},
        {text::format("room {}: {} -> {}: {}", "r1", "a", "b", "{!r} {}"), "room r1: a -> b: {!r} {}"},
        {text::format("{!r}{}{!r}", "x", "y", "z"), "'x'y'z'"},
        {text::format("Connected to {!r}", v4), "Connected to ('192.0.2.7', 40001)"},
        {text::format("status {} {!r}", Absent{}, Absent{}), "status None None"},
        {text::format("{} {}", Bytes{"\x01"}, Bytes{"a"}), R"(b'\x01' b'a')"},
        {text::format("Starting server..."), "Starting server..."},
        {text::format(""), ""},
        {text::format("{x} {!s} {"), "{x} {!s} {"},
        {text::format("{x}{}", 1), "{x}1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected);
}

// Too few or too many arguments for the placeholders throws invalid_argument. fill, which takes
// prepared values, checks the same way, so a template with no placeholder refuses one value.
TEST(Fill, ArgumentCountMismatchIsReported) {
    EXPECT_THROW(text::format("{} {}", "a"), std::invalid_argument);
    EXPECT_THROW(text::format("{}", "a", "b"), std::invalid_argument);
    EXPECT_THROW(text::fill("none", {text::value(1)}), std::invalid_argument);
}

// A maxsplit below zero means no limit, as the rows with -1 and -7 show.
struct SplitCase {
    std::string input;
    int maxsplit;
    std::vector<std::string> expected;
};

// Copies the views into owning strings so they can be compared with the expected vector.
std::vector<std::string> to_strings(const std::vector<std::string_view>& words) { return {words.begin(), words.end()}; }

// Leading whitespace is dropped. Once maxsplit cuts are made, the rest is kept with its trailing
// whitespace, so SESSION  bob  with 1 keeps bob  as it is; when fewer cuts are needed, trailing
// whitespace goes, and maxsplit 0 only trims the front. Whitespace is judged on decoded UTF-8, so
// U+00A0, U+3000 and \x1c to \x1f split but U+200B and U+FEFF do not. Undecodable bytes stay in
// the word and do not swallow a space that follows them.
TEST(Split, WordsAndLimits) {
    const SplitCase cases[] = {
        {"  a\tb  ", -1, {"a", "b"}},
        {"SESSION  bob  ", 1, {"SESSION", "bob  "}},
        {"SESSION bob\n", 1, {"SESSION", "bob\n"}},
        {"ROOM_PEER_MSG bob hello  world", 2, {"ROOM_PEER_MSG", "bob", "hello  world"}},
        {"ROOM_PEER_MSG bob", 2, {"ROOM_PEER_MSG", "bob"}},
        {"ROOM_PEER_MSG bob  ", 2, {"ROOM_PEER_MSG", "bob"}},
        {"HELLO", 1, {"HELLO"}},
        {"HELLO   ", 1, {"HELLO"}},
        {"", -1, {}},
        {"", 1, {}},
        {" \t\n\r\x0b\x0c ", -1, {}},
        {" \t\n ", 2, {}},
        {"a b c", 0, {"a b c"}},
        {"  a b ", 0, {"a b "}},
        {"a b", 5, {"a", "b"}},
        {"a  b c", -7, {"a", "b", "c"}},
        {"a\u00a0b", -1, {"a", "b"}},
        {"a\x1f"
         "b",
         -1,
         {"a", "b"}},
        {"a\x1c"
         "b",
         -1,
         {"a", "b"}},
        {"a\u3000b", -1, {"a", "b"}},
        {"a\u0085b\u1680c\u2000d\u200ae\u2028f\u2029g\u202fh\u205fi",
         -1,
         {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},
        {"a\u200bb", -1, {"a\u200bb"}},
        {"a\ufeffb\u180ec", -1, {"a\ufeffb\u180ec"}},
        {"\u3000x\u00a0 y\u3000", 1, {"x", "y\u3000"}},
        {"\u00e9t\u00e9 \u65e5", -1, {"\u00e9t\u00e9", "\u65e5"}},
        // Bytes that are not UTF-8 never count as whitespace and never hide it.
        {"a\xc2 b", -1, {"a\xc2", "b"}},
        {"a\xe2\x80"
         "b",
         -1,
         {"a\xe2\x80"
          "b"}},
        {"\xe2\xe2\x80\x80"
         "b",
         -1,
         {"\xe2", "b"}},
        {"\xa0 \x85", -1, {"\xa0", "\x85"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_strings(text::split(c.input, c.maxsplit)), c.expected)
            << "input: '" << c.input << "' maxsplit " << c.maxsplit;
    }
}

// With no limit every word comes back as a view into the input, not a copy: two starts at offset
// 5, so the input must outlive the result.
TEST(Split, DefaultIsUnlimitedAndWordsPointIntoTheInput) {
    const std::string s = " one two  three ";
    const auto words = text::split(s);
    ASSERT_EQ(to_strings(words), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(words[1].data(), s.data() + 5);
}

// Checks split against is_whitespace for every scalar value: a, then the code point, then b splits
// in two only for whitespace. Surrogates are skipped because encode turns some of them into raw
// bytes and the rest into sequences that are not UTF-8.
TEST(Split, MatchesTheWhitespaceSetForEveryCodePoint) {
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string s = encode({U'a', c, U'b'});
        const std::size_t expected = text::is_whitespace(c) ? 2 : 1;
        ASSERT_EQ(text::split(s).size(), expected) << "U+" << std::hex << static_cast<unsigned>(c);
    }
}

// The 29 listed code points are whitespace and no other code point is; the count confirms that the
// sweep found no extra member.
TEST(Whitespace, ExactlyTheListedSet) {
    const std::u32string members =
        U"\t\n\v\f\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004"
        U"\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
    std::size_t count = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const bool listed = members.find(c) != std::u32string::npos;
        EXPECT_EQ(text::is_whitespace(c), listed) << "U+" << std::hex << static_cast<unsigned>(c);
        count += text::is_whitespace(c);
    }
    EXPECT_EQ(count, members.size());
}

// split_bytes splits only on ASCII space, tab, newline, carriage return, vertical tab and form
// feed. The bytes \x1c to \x1f, \xa0 and \x85 and the UTF-8 form of U+00A0 stay inside words, and
// NUL is an ordinary byte.
TEST(SplitBytes, AsciiWhitespaceOnly) {
    const SplitCase cases[] = {
        {"  a\tb  ", -1, {"a", "b"}},
        {"a\x0b"
         "b\x0c"
         "c\rd\ne",
         -1,
         {"a", "b", "c", "d", "e"}},
        {"a\x1c"
         "b\x1f"
         "c",
         -1,
         {"a\x1c"
          "b\x1f"
          "c"}},
        {"a\xa0"
         "b\x85"
         "c",
         -1,
         {"a\xa0"
          "b\x85"
          "c"}},
        {"a\xc2\xa0"
         "b",
         -1,
         {"a\xc2\xa0"
          "b"}},
        {"x  y  ", 1, {"x", "y  "}},
        {"x y z w", 2, {"x", "y", "z w"}},
        {" \t ", -1, {}},
        {"", 0, {}},
        {std::string("\0 \0", 3), -1, {std::string("\0", 1), std::string("\0", 1)}},
    };
    for (const auto& c : cases) EXPECT_EQ(to_strings(text::split_bytes(c.input, c.maxsplit)), c.expected);
}

// Printable here excludes controls, format characters, surrogates, private-use code points,
// noncharacters, unassigned code points and separators other than U+0020, so U+00A0, U+1680 and
// U+3000 are refused while the combining U+0300 passes. Both values above U+10FFFF are refused.
TEST(Printable, GeneralCategoriesOfUnicode11) {
    const std::pair<char32_t, bool> cases[] = {
        {0x00, false},    {0x1F, false},    {0x20, true},      {0x41, true},      {0x7E, true},        {0x7F, false},
        {0x85, false},    {0x9F, false},    {0xA0, false},     {0xA1, true},      {0xAD, false},       {0xE9, true},
        {0x0300, true},   {0x0378, false},  {0x0560, true},    {0x061C, false},   {0x0D04, false},     {0x1680, false},
        {0x180E, false},  {0x2028, false},  {0x2029, false},   {0x200B, false},   {0x3000, false},     {0x4E00, true},
        {0xD800, false},  {0xDCFF, false},  {0xE000, false},   {0xF8FF, false},   {0xFEFF, false},     {0xFFFD, true},
        {0xFFFE, false},  {0x1F600, true},  {0x1F97A, true},   {0x1F971, false},  {0x1FA70, false},    {0x20000, true},
        {0xE0001, false}, {0xF0000, false}, {0x10FFFF, false}, {0x110000, false}, {0xFFFFFFFF, false},
    };
    for (const auto& [c, printable] : cases)
        EXPECT_EQ(text::is_printable(c), printable) << "U+" << std::hex << static_cast<unsigned>(c);
}

// Valid UTF-8 decodes to its code points. Each byte that cannot be part of a valid sequence
// becomes U+DC00 plus the byte, so encoded surrogates, values past U+10FFFF and cut-off sequences
// come out byte by byte, and encode gives the input back.
TEST(DecodeUtf8, ValidTextAndSurrogateEscapes) {
    const std::pair<std::string, std::u32string> cases[] = {
        {"", U""},
        {"ab", U"ab"},
        {"\u00e9\u20ac\U0001F600\U0010FFFF", U"\u00e9\u20ac\U0001F600\U0010FFFF"},
        {"\xff", U"\xdcff"},
        {"\xc3(", U"\xdcc3("},
        {"\xed\xa0\x80", U"\xdced\xdca0\xdc80"},
        {"\xf4\x90\x80\x80", U"\xdcf4\xdc90\xdc80\xdc80"},
        {"\xe2\x82", U"\xdce2\xdc82"},
    };
    for (const auto& [bytes, code_points] : cases) {
        EXPECT_EQ(text::decode_utf8(bytes), code_points);
        EXPECT_EQ(encode(text::decode_utf8(bytes)), bytes) << "escapes give the bytes back";
    }
}

}  // namespace
