/*
 * Converts between nanosecond counts and unit-suffixed text. Parsing reads one number and unit at
 * a time from the left, adds each part to an unsigned total and applies the sign last. Formatting
 * fills a buffer from its last byte towards the front, smallest unit first, so the digits need no
 * reversing.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>

namespace kestro::core {

namespace {

Error InvalidDuration(std::string_view text) {
  return Error("time: invalid duration \"" + std::string(text) + "\"");
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  // One sign covers the whole text; a second one, as in "--1s", fails the digit check in the loop.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return InvalidDuration(orig);

  // Accumulate in nanoseconds as an unsigned 64-bit value, refusing overflow.
  const std::uint64_t max_abs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);
    std::uint64_t whole = 0;
    bool have_digits = false;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying, so whole * 10 plus the digit cannot pass max_abs.
      if (whole > (max_abs - (s[i] - '0')) / 10) return InvalidDuration(orig);
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      have_digits = true;
    }
    std::uint64_t frac = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        have_digits = true;
        // Further digits are still consumed, but frac and scale stop growing together, which keeps
        // their ratio right.
        if (frac <= (max_abs - 9) / 10) {  // ignore digits beyond precision
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!have_digits) return InvalidDuration(orig);
    s.remove_prefix(i);
    // The unit runs up to the next digit or dot, so "1m30s" yields "m" and leaves "30s" for the
    // next round.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Error("time: missing unit in duration \"" + std::string(orig) + "\"");
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1000;
    } else if (unit == "ms") {
      mult = 1000000;
    } else if (unit == "s") {
      mult = 1000000000ULL;
    } else if (unit == "m") {
      mult = 60ULL * 1000000000ULL;
    } else if (unit == "h") {
      mult = 3600ULL * 1000000000ULL;
    } else {
      return Error("time: unknown unit \"" + std::string(unit) + "\" in duration \"" +
                   std::string(orig) + "\"");
    }
    if (whole > max_abs / mult) return InvalidDuration(orig);
    std::uint64_t v = whole * mult;
    // For "1.5h", frac is 5 and scale 10, so half of the hour's 3600 s is added to the whole hour,
    // giving 90 minutes.
    if (frac > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(mult) / scale));
      if (v > max_abs) return InvalidDuration(orig);
    }
    total += v;
    // Both terms are at most max_abs, so their sum fits in 64 unsigned bits and can be checked
    // after the addition.
    if (total > max_abs) return InvalidDuration(orig);
  }
  auto signed_total = static_cast<std::int64_t>(total);
  return Duration(neg ? -signed_total : signed_total);
}

namespace {

// Writes the fraction of v / 10^prec into buf ending at w, dropping trailing zeros; returns the
// new write position and v / 10^prec.
std::size_t FormatFrac(char* buf, std::size_t w, std::uint64_t v, int prec, std::uint64_t* rest) {
  // Digits come out lowest first, and print turns on at the first nonzero one. With v 1500000 and
  // prec 6, five zeros are dropped, ".5" is written and rest becomes 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

std::size_t FormatInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest result, for the most negative count, takes 25 characters.
  char buf[32];
  std::size_t w = sizeof buf;
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negating the most negative count directly would overflow, so it is moved up by one first and
  // the one is added back unsigned.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  if (u < 1000000000ULL) {
    // Below one second: a single sub-second unit.
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before 's' for the unit's prefix, which the branches below fill in.
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µs" in UTF-8 takes two bytes.
      buf[w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec, &u);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9, &u);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    // Minutes appear once there is a full minute, and stay when zero if hours follow: 12 hours
    // gives "12h0m0s", 90 seconds "1m30s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace kestro::core
