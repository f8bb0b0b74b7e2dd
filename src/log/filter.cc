#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "log/log.h"
#include "log/quote.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace korvane::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  if (auto level = parse_level(text)) return static_cast<LevelFilter>(*level);
  if (text::ascii_iequals(text, "off")) return LevelFilter::kOff;
  return std::nullopt;
}

// Characters a target may not contain: they belong to directive syntax or
// to span/field selectors that this filter does not offer.
bool valid_target(std::string_view t) {
  return !t.empty() && t.find_first_of("=[]{}\" \t\r\n") == std::string_view::npos;
}

}  // namespace

Filter Filter::all() {
  Filter f;
  f.default_ = LevelFilter::kTrace;
  return f;
}

std::optional<Filter> Filter::parse(std::string_view text, std::string* reason) {
  const auto fail = [&](std::string why) -> std::optional<Filter> {
    if (reason != nullptr) *reason = std::move(why);
    return std::nullopt;
  };
  // Directives come from the environment, which may hold arbitrary bytes.
  if (!text::is_valid_utf8(text)) return fail("directives are not valid UTF-8 text");

  Filter f;
  bool any = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t comma = std::min(text.find(',', pos), text.size());
    const std::string_view raw = text.substr(pos, comma - pos);
    pos = comma + 1;
    const std::string_view dir = trim(raw);
    if (dir.empty()) continue;
    any = true;

    const std::size_t eq = dir.find('=');
    std::string_view target = dir;
    LevelFilter level = LevelFilter::kTrace;
    if (eq == std::string_view::npos) {
      // A bare level sets the default; any other bare word is a target.
      if (auto l = parse_level_filter(dir)) {
        f.default_ = *l;
        continue;
      }
    } else {
      target = trim(dir.substr(0, eq));
      const std::string_view level_text = trim(dir.substr(eq + 1));
      auto l = parse_level_filter(level_text);
      if (!l) {
        return fail(
            fmt::format("invalid level {} in directive {}; expected one of "
                        "trace, debug, info, warn, error, off",
                        log::quoted(level_text), log::quoted(dir)));
      }
      level = *l;
    }
    if (!valid_target(target)) {
      return fail(fmt::format("invalid target in directive {}", log::quoted(dir)));
    }
    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != f.directives_.end()) {
      same->level = level;
    } else {
      f.directives_.push_back(Directive{std::string(target), level});
    }
  }
  // No directive at all: errors only, so an empty variable does not silence
  // everything.
  if (!any) f.default_ = LevelFilter::kError;
  // Longest target first, so the first prefix match is the most specific one.
  std::stable_sort(
      f.directives_.begin(), f.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

LevelFilter Filter::level_for(std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) return d.level;
  }
  return default_;
}

LevelFilter Filter::max_level() const {
  auto most = static_cast<std::uint8_t>(default_);
  for (const auto& d : directives_) most = std::min(most, static_cast<std::uint8_t>(d.level));
  return static_cast<LevelFilter>(most);
}

}  // namespace korvane::log
