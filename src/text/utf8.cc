#include "text/utf8.h"

#include <array>
#include <cstring>

namespace korvane::text {
namespace {

// What a first byte says about its sequence: the total width (0 when the byte
// cannot begin one) and the range the second byte must lie in. The narrowed
// ranges after E0, ED, F0 and F4 are what exclude overlong forms, surrogates
// and code points above U+10FFFF.
struct Lead {
  std::uint8_t width = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
};

constexpr std::array<Lead, 256> make_leads() {
  std::array<Lead, 256> leads{};
  for (unsigned b = 0; b < 0x80; ++b) leads[b].width = 1;
  for (unsigned b = 0xC2; b <= 0xDF; ++b) leads[b].width = 2;
  for (unsigned b = 0xE0; b <= 0xEF; ++b) leads[b].width = 3;
  for (unsigned b = 0xF0; b <= 0xF4; ++b) leads[b].width = 4;
  leads[0xE0].lo = 0xA0;
  leads[0xED].hi = 0x9F;
  leads[0xF0].lo = 0x90;
  leads[0xF4].hi = 0x8F;
  return leads;
}

constexpr std::array<Lead, 256> kLeads = make_leads();

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const Lead lead = kLeads[b];
    if (lead.width == 0 || n - i < lead.width) return false;
    if (s[i + 1] < lead.lo || s[i + 1] > lead.hi) return false;
    for (std::size_t k = 2; k < lead.width; ++k) {
      if (!is_continuation(s[i + k])) return false;
    }
    i += lead.width;
  }
  return true;
}

Utf8Char decode_utf8(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data()) + pos;
  const std::size_t n = text.size() - pos;
  const std::uint8_t b0 = s[0];
  if (b0 < 0x80) return {b0, 1, true};
  const Lead lead = kLeads[b0];
  if (lead.width == 0) return {kReplacementCharacter, 1, false};
  // The payload bits of the first byte: 5, 4 or 3 for widths 2, 3 and 4.
  char32_t cp = b0 & (0x7Fu >> lead.width);
  std::uint8_t k = 1;
  for (; k < lead.width && k < n; ++k) {
    const std::uint8_t b = s[k];
    const std::uint8_t lo = k == 1 ? lead.lo : 0x80;
    const std::uint8_t hi = k == 1 ? lead.hi : 0xBF;
    if (b < lo || b > hi) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (k < lead.width) return {kReplacementCharacter, k, false};
  return {cp, k, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace korvane::text
