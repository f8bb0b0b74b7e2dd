/*
 * Cuts a list value into entries in one left-to-right scan; pieces stay views into the argument
 * until emplace_back copies them, so "a, ,b," gives "a" and "b".
 */
#include "config/split_list.h"

#include "text/unicode.h"

namespace korvane::config {

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text::trim(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace korvane::config
