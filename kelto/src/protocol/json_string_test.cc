#include "protocol/json_string.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace kelto::protocol {
namespace {

// What decode_string_escapes must give, one byte at a time: the decoded bytes, and the offset at
// which it stops (a quote or control byte, the backslash of an escape it does not decode, or the
// end).
struct Decoded {
  std::string bytes;
  std::size_t stop = 0;
  bool operator==(const Decoded&) const = default;
};

Decoded reference(const std::string& body) {
  Decoded out;
  std::size_t i = 0;
  while (i < body.size()) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '"' || c < 0x20) break;
    if (c == '\\') {
      if (i + 1 == body.size() || escaped_char(body[i + 1]) == 0) break;
      out.bytes += escaped_char(body[i + 1]);
      i += 2;
      continue;
    }
    out.bytes += body[i++];
  }
  out.stop = i;
  return out;
}

// Decoded in place from the first backslash, as the flat reader calls it, and then written back.
Decoded decode(const std::string& body) {
  std::string room = body;
  char* const first = room.data() + room.find('\\');
  char* out = first;
  std::vector<const char*> slashes;
  const char* const stop = decode_string_escapes(first, room.data() + room.size(), out, slashes);
  Decoded decoded{std::string(room.data(), out), static_cast<std::size_t>(stop - room.data())};
  encode_string_escapes(room.data(), out, room.data() + decoded.stop, slashes);
  EXPECT_TRUE(room == body) << "written back as it was";
  return decoded;
}

std::string filler(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// The fast decoding goes 64 bytes at a time and hands back to a byte-wise one at the blocks it
// cannot take whole, so escapes and stops are placed on both sides of every block boundary. Each
// decoding is also written back, which must give the body as it was.
TEST(JsonString, DecodesInPlaceLikeTheByteWiseRulesAroundBlockBoundaries) {
  const std::vector<std::string> pieces = {
      R"(\n)",   R"(\")",     R"(\\)", R"(\/)",       R"(\b\f\r\t)", R"(\\\n)",
      R"(\\\\)", R"(\u0041)", R"(\x)", "\"",          "\x01",        "\x1f",
      "\\\x01",  "\xc3\xa9",  "\\",    R"(\n\n\n\n)", R"(/\//)"};
  for (const std::string& piece : pieces) {
    for (std::size_t at = 0; at < 200; ++at) {
      // A leading escape puts the decoding's start where the flat reader puts it.
      const std::string body = R"(\t)" + filler(at) + piece + filler(70) + R"(\n)" + filler(3);
      SCOPED_TRACE(testing::Message() << "piece " << piece << " at " << at);
      ASSERT_EQ(decode(body), reference(body));
    }
  }
}

TEST(JsonString, DecodesRandomBodiesInPlaceLikeTheByteWiseRules) {
  std::mt19937 random(7);
  const std::vector<std::string> alphabet = {"a",     "/",     " ",     "\xe2\x94\x80", R"(\n)",
                                             R"(\\)", R"(\")", R"(\t)", R"(\/)",        "\\"};
  for (int round = 0; round < 2000; ++round) {
    std::string body = R"(\n)";
    const std::size_t length = random() % 400;
    while (body.size() < length) body += alphabet[random() % alphabet.size()];
    if (random() % 2) body += "\"tail";
    SCOPED_TRACE(body);
    ASSERT_EQ(decode(body), reference(body));
  }
}

TEST(JsonString, FindsTheFirstSpecialByte) {
  for (std::size_t at = 0; at < 150; ++at) {
    for (const char special : {'"', '\\', '\x00', '\x1f'}) {
      std::string body = filler(at) + special + filler(100);
      EXPECT_EQ(find_string_special(body.data(), body.data() + body.size()) - body.data(),
                static_cast<std::ptrdiff_t>(at));
    }
    const std::string plain = filler(at) + "\x7f\xc3\xa9";
    EXPECT_EQ(find_string_special(plain.data(), plain.data() + plain.size()),
              plain.data() + plain.size());
  }
}

}  // namespace
}  // namespace kelto::protocol
