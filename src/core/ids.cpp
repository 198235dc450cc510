/*
 * Makes random identifiers and converts them to and from text. Random bytes come from the kernel,
 * through a per-thread buffer when the request is small, and feed both the UUIDs and the last 16
 * bytes of a new KSUID. A KSUID is handled as one 160-bit big-endian number: writing it divides by
 * 62 repeatedly, and parsing multiplies back and refuses what does not fit. Time in the leading
 * bytes and digits in ascending ASCII order make bytes and text sort alike.
 */
#include "core/ids.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestro::core {

namespace {

void KernelRandomBytes(unsigned char* p, std::size_t n) {
  while (n > 0) {
    // The kernel may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from where it stopped until n reaches 0.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's random source is not optional
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

// Identifiers are made on every request (two or three per tool call), and a system call each is
// costly on virtual machines: small requests are served from a per-thread block of kernel
// randomness, each byte handed out once and wiped as it goes.
constexpr std::size_t kRandomBlock = 1024;
struct RandomBuffer {
  unsigned char bytes[kRandomBlock];
  std::size_t pos = kRandomBlock;
};

}  // namespace

void RandomBytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  if (n > kRandomBlock / 4) {
    KernelRandomBytes(p, n);
    return;
  }
  thread_local RandomBuffer buf;
  while (n > 0) {
    if (buf.pos == kRandomBlock) {
      KernelRandomBytes(buf.bytes, kRandomBlock);
      buf.pos = 0;
    }
    // A request may straddle a refill: with pos at 1020 and n at 16, it takes 4 bytes, refills,
    // then takes 12 from the start.
    const std::size_t take = std::min(n, kRandomBlock - buf.pos);
    std::memcpy(p, buf.bytes + buf.pos, take);
    // Writing through volatile keeps the compiler from dropping the wipe as a dead store.
    volatile unsigned char* used = buf.bytes + buf.pos;
    for (std::size_t i = 0; i < take; ++i) used[i] = 0;
    buf.pos += take;
    p += take;
    n -= take;
  }
}

std::string NewUUIDv4() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  // Sets the version in the high half of byte 6 and the variant in the top two bits of byte 8:
  // 0xff becomes 0x4f and 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0f]);
  }
  return s;
}

namespace {

constexpr std::int64_t kKSUIDEpoch = 1400000000;
constexpr char kBase62[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kKSUIDTextLen = 27;

// Must mirror kBase62: 'A' is 10, 'a' is 36, 'z' is 61.
int Base62Value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}

}  // namespace

KSUID KSUID::New() { return NewAt(std::chrono::system_clock::now()); }

KSUID KSUID::NewAt(std::chrono::system_clock::time_point t) {
  KSUID k;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Times must fall within 2^32 seconds after the epoch to fit; 1700000000 gives 300000000, stored
  // as 11 e1 a3 00.
  auto ts = static_cast<std::uint32_t>(secs - kKSUIDEpoch);
  k.bytes[0] = static_cast<std::uint8_t>(ts >> 24);
  k.bytes[1] = static_cast<std::uint8_t>(ts >> 16);
  k.bytes[2] = static_cast<std::uint8_t>(ts >> 8);
  k.bytes[3] = static_cast<std::uint8_t>(ts);
  RandomBytes(k.bytes.data() + 4, 16);
  return k;
}

std::string KSUID::String() const {
  // Base62 of the 160-bit big-endian number, left-padded with '0' to 27 characters.
  std::array<std::uint32_t, 5> parts;
  for (int i = 0; i < 5; ++i) {
    parts[i] = (std::uint32_t{bytes[i * 4]} << 24) | (std::uint32_t{bytes[i * 4 + 1]} << 16) |
               (std::uint32_t{bytes[i * 4 + 2]} << 8) | std::uint32_t{bytes[i * 4 + 3]};
  }
  char out[kKSUIDTextLen];
  std::size_t w = kKSUIDTextLen;
  std::size_t len = 5;
  std::size_t start = 0;
  // Each pass divides the whole number by 62, and its remainder is the next digit from the right.
  // Leading words that have become zero are skipped; a zero number still takes one pass and writes
  // one '0'.
  while (start < len) {
    std::uint64_t rem = 0;
    for (std::size_t i = start; i < len; ++i) {
      std::uint64_t v = (rem << 32) | parts[i];
      parts[i] = static_cast<std::uint32_t>(v / 62);
      rem = v % 62;
    }
    out[--w] = kBase62[rem];
    while (start < len && parts[start] == 0) ++start;
  }
  while (w > 0) out[--w] = '0';
  return std::string(out, kKSUIDTextLen);
}

Result<KSUID> KSUID::Parse(std::string_view text) {
  if (text.size() != kKSUIDTextLen) return Error("Valid encoded KSUIDs are 27 characters");
  // Multiply-accumulate base62 digits into 5 big-endian 32-bit words.
  std::array<std::uint64_t, 5> words{};
  for (char c : text) {
    int d = Base62Value(c);
    if (d < 0) return Error("invalid KSUID");
    std::uint64_t carry = static_cast<std::uint64_t>(d);
    for (int i = 4; i >= 0; --i) {
      std::uint64_t v = words[i] * 62 + carry;
      words[i] = v & 0xffffffffULL;
      carry = v >> 32;
    }
    // A carry out of the top word means the value exceeds 160 bits, which 27 digits can reach.
    if (carry != 0) return Error("invalid KSUID");
  }
  KSUID k;
  for (int i = 0; i < 5; ++i) {
    k.bytes[i * 4] = static_cast<std::uint8_t>(words[i] >> 24);
    k.bytes[i * 4 + 1] = static_cast<std::uint8_t>(words[i] >> 16);
    k.bytes[i * 4 + 2] = static_cast<std::uint8_t>(words[i] >> 8);
    k.bytes[i * 4 + 3] = static_cast<std::uint8_t>(words[i]);
  }
  return k;
}

std::chrono::system_clock::time_point KSUID::Time() const {
  std::uint32_t ts = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                     (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  return std::chrono::system_clock::time_point(std::chrono::seconds(kKSUIDEpoch + ts));
}

bool KSUID::IsNil() const {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string NewKSUIDString() { return KSUID::New().String(); }

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(data.size() * 2);
  // Unsigned, so that bytes from 0x80 up do not index below the table.
  for (unsigned char c : data) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0x0f]);
  }
  return s;
}

}  // namespace kestro::core
