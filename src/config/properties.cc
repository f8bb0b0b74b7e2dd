#include "config/properties.h"

#include "config/number_parse.h"
#include "config/settings.h"
#include "config/split_list.h"
#include "config/value_kinds.h"
#include "text/unicode.h"

namespace korvane {

using namespace config;

namespace {

class Properties {
 public:
  explicit Properties(std::string_view text) : map_(parse_properties_map(text)) {}

  // The value of a key, or nullptr when the key is absent.
  const std::string* get(std::string_view key) const {
    auto it = map_.find(std::string(key));
    return it == map_.end() ? nullptr : &it->second;
  }

  bool empty() const { return map_.empty(); }

 private:
  std::unordered_map<std::string, std::string> map_;
};

// The three master keys act together; returns whether they set master_addr.
bool apply_master_keys(const Properties& p, KorvaneConfig& c) {
  if (const std::string* addresses = p.get("korvane.master.rpc.addresses")) {
    std::vector<std::string> pieces = split_list(*addresses);
    if (pieces.empty()) return false;  // and the host name key is not consulted
    c.master_addr = pieces.front();
    if (pieces.size() >= 2) c.master_addrs = std::move(pieces);
    return true;
  }
  if (const std::string* host = p.get("korvane.master.hostname")) {
    std::uint16_t port = 9200;
    if (const std::string* port_text = p.get("korvane.master.rpc.port")) {
      set_port(*port_text, port);
    }
    c.master_addr = *host + ":" + std::to_string(port);
    return true;
  }
  return false;
}

}  // namespace

std::unordered_map<std::string, std::string> parse_properties_map(std::string_view text) {
  std::unordered_map<std::string, std::string> map;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    // A carriage return before the line feed goes with it; trimming below
    // would drop it anyway, being white space.
    const std::string_view line = text::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    std::size_t sep = line.find('=');
    if (sep == std::string_view::npos) sep = line.find(':');
    if (sep == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, sep));
    if (key.empty()) continue;
    map.insert_or_assign(std::string(key), std::string(text::trim(line.substr(sep + 1))));
    if (nl == std::string_view::npos) break;
  }
  return map;
}

namespace config {

bool set_size(std::string_view v, std::uint64_t& field, bool zero_ok) {
  auto n = parse_byte_size(v);
  if (!n || (!zero_ok && *n == 0)) return false;
  field = *n;
  return true;
}

}  // namespace config

Result<std::uint64_t, std::string> parse_byte_size(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  // Upper-casing matters only for the suffix test, and no letter other than
  // the ASCII k, m, g, b upper-cases to K, M, G or B, so ASCII is enough.
  const std::string upper = text::ascii_upper(trimmed);
  std::uint64_t multiplier = 1;
  std::string_view number = trimmed;
  auto ends_with = [&](std::string_view suffix) {
    return upper.size() >= 2 && std::string_view(upper).substr(upper.size() - 2) == suffix;
  };
  if (ends_with("KB")) {
    multiplier = 1ull << 10;
  } else if (ends_with("MB")) {
    multiplier = 1ull << 20;
  } else if (ends_with("GB")) {
    multiplier = 1ull << 30;
  }
  if (multiplier != 1) number = text::trim(trimmed.substr(0, trimmed.size() - 2));

  auto n = parse_u64(number);
  if (!n) {
    return "invalid byte size '" + std::string(trimmed) +
           "': " + std::string(reason_text(n.error()));
  }
  if (*n > UINT64_MAX / multiplier) {
    return "byte size '" + std::string(trimmed) + "' overflows u64";
  }
  return Result<std::uint64_t, std::string>::success(*n * multiplier);
}

PropertiesConfig parse_properties(std::string_view text) {
  PropertiesConfig out;
  const Properties p(text);
  if (p.empty()) return out;
  KorvaneConfig& c = out.config;

  out.sets_master_addr = apply_master_keys(p, c);
  for (const Setting& s : kSettings) {
    if (const std::string* v = p.get(s.property.name)) set_setting(s, s.property, *v, c);
  }
  return out;
}

KorvaneConfig KorvaneConfig::from_properties_str(std::string_view text) {
  return parse_properties(text).config;
}

}  // namespace korvane
