/*
 * Converts between bytes and Base64 text for two alphabets that differ in their last two
 * characters. One encoder and one decoder do the work; the public functions choose the alphabet
 * and deal with padding, which the shared decoder never accepts. Decoding tables are built at
 * compile time from the same alphabets that encoding uses, so the two directions cannot drift
 * apart.
 */
#include "secure/base64.h"

#include <array>
#include <cstdint>

namespace kestro::secure {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: 'A' maps to 0, and a byte outside the alphabet, "=" included, stays -1,
// which the decoder takes as a refusal.
constexpr std::array<std::int8_t, 256> MakeTable(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kStdTable = MakeTable(kStdAlphabet);
constexpr auto kURLTable = MakeTable(kURLAlphabet);

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give 6 / 3 * 4 = 8. Unpadded output may need less.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k]));
  };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes the unpadded body `text`; its length modulo 4 must not be 1.
std::optional<std::string> DecodeBody(std::string_view text,
                                      const std::array<std::int8_t, 256>& table) {
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  // Older bits shift out of the top harmlessly, since their bytes are already written. For "Zg"
  // the values 25 and 32 give 1632 with 12 bits: 1632 >> 4 is 102, "f", and the low 4 bits are
  // zero. "Zh" gives 1633, leaving 1, and is refused.
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits are padding and must be zero; otherwise two texts would decode alike.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStdAlphabet, true); }

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t body = text.size();
  // At most two "=" are removed; a third stays in the body and fails the table lookup, as in
  // "Z===".
  if (body > 0 && text[body - 1] == '=') --body;
  if (body > 0 && text[body - 1] == '=') --body;
  // Exactly the padding that the body length calls for.
  std::size_t want_pad = (4 - body % 4) % 4;
  if (text.size() - body != want_pad) return std::nullopt;
  return DecodeBody(text.substr(0, body), kStdTable);
}

std::string Base64URLEncode(std::string_view data) { return Encode(data, kURLAlphabet, false); }

std::optional<std::string> Base64URLDecode(std::string_view text) {
  return DecodeBody(text, kURLTable);
}

}  // namespace kestro::secure
