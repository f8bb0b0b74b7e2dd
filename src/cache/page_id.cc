/*
 * Hashes a page key by streaming the file id and then a nine-byte tail, without joining them in
 * one buffer.
 */
#include "cache/page_id.h"

#define XXH_STATIC_LINKING_ONLY  // the state type on the stack
#include <xxhash.h>

#include <array>

namespace korvane::cache {

std::uint64_t page_hash(const PageId& page) noexcept {
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  const std::string_view file = page.file();
  XXH3_64bits_update(&state, file.data(), file.size());
  std::array<unsigned char, 9> tail{};
  tail[0] = 0xFF;
  // Shifting fixes the byte order on every host: index 258 gives 2, 1, then six zeros.
  for (int i = 0; i < 8; ++i) tail[1 + i] = static_cast<unsigned char>(page.page_index >> (8 * i));
  XXH3_64bits_update(&state, tail.data(), tail.size());
  return XXH3_64bits_digest(&state);
}

}  // namespace korvane::cache
