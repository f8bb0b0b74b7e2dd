/*
 * Turns JSON text into Json values and back, and converts between bytes and hex text. Parsing is a
 * single recursive descent over the text: parse_value looks at the next character and hands over
 * to the object, array, string or number routine, which come back to it for nested values. A
 * shared offset marks the next unread byte and also appears in error messages. Writing walks the
 * value tree and appends to one output string. Bad text and values of the wrong type are both
 * reported by throwing JsonError.
 */
#include "fake_cluster/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace korvane::fake {
namespace {

class Parser {
 public:
  // The text is viewed, not copied, so it has to outlive the parser.
  explicit Parser(std::string_view s) : s_(s) {}

  Json parse_document() {
    Json v = parse_value(0);
    skip_ws();
    // One value must fill the whole text, apart from white space around it: "1 2" fails here at
    // offset 2.
    if (pos_ != s_.size()) fail("trailing characters");
    return v;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;

  [[noreturn]] void fail(const std::string& what) const {
    throw JsonError("invalid JSON at offset " + std::to_string(pos_) + ": " + what);
  }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Moves past the word only on a full match, so a failed try leaves the offset for the next one.
  // What follows the word is not looked at: in "truex" the "x" is left over and the caller rejects
  // it.
  bool consume(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Json parse_value(int depth) {
    // Bounds the recursion, and with it the stack that hostile or broken text can use. The
    // outermost value has depth 0, so a value inside 64 containers still parses and one inside 65
    // fails.
    if (depth > 64) fail("nested too deeply");
    skip_ws();
    if (pos_ >= s_.size()) fail("unexpected end");
    char c = s_[pos_];
    if (c == '{') return parse_object(depth);
    if (c == '[') return parse_array(depth);
    if (c == '"') return Json(parse_string());
    if (consume("true")) return Json(true);
    if (consume("false")) return Json(false);
    if (consume("null")) return Json();
    // Whatever starts no other kind of value ends up here, so parse_number also reports stray
    // characters.
    return parse_number();
  }

  // Expects the offset on the opening brace, which parse_value has already seen.
  Json parse_object(int depth) {
    ++pos_;
    Json obj = Json::object();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return obj;
    }
    for (;;) {
      skip_ws();
      // This check also runs after a comma, so a trailing comma as in {"a":1,} is an error.
      if (pos_ >= s_.size() || s_[pos_] != '"') fail("expected a key");
      std::string key = parse_string();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("expected ':'");
      ++pos_;
      // A repeated key overwrites the earlier value and keeps the earlier position:
      // {"a":1,"b":2,"a":3} gives a=3, then b=2.
      obj[key] = parse_value(depth + 1);
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return obj;
      }
      fail("expected ',' or '}'");
    }
  }

  Json parse_array(int depth) {
    ++pos_;
    Json arr = Json::array();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return arr;
    }
    for (;;) {
      // After a trailing comma, parse_value meets the ']' and fails, so [1,] is rejected.
      arr.push_back(parse_value(depth + 1));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return arr;
      }
      fail("expected ',' or ']'");
    }
  }

  unsigned hex4() {
    if (pos_ + 4 > s_.size()) fail("short \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        fail("bad \\u escape");
    }
    return v;
  }

  // Writes a code point as one to four UTF-8 bytes: the lead byte holds the top bits and each
  // following byte holds six more. For 0x20AC the three-byte branch gives E2 82 AC.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string parse_string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) fail("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return out;
      // Bytes outside escapes are copied one by one. UTF-8 text survives this because no byte of a
      // multi-byte sequence equals a quote or a backslash.
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) fail("unterminated escape");
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            unsigned lo = hex4();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail("bad escape");
      }
    }
  }

  // First gathers every character that could belong to a number, then leaves the verdict to
  // from_chars. A misplaced sign such as "1-2" is gathered too, and fails because from_chars stops
  // before its end.
  Json parse_number() {
    size_t start = pos_;
    bool integral = true;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c >= '0' && c <= '9') {
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        integral = false;
        ++pos_;
      } else {
        break;
      }
    }
    std::string_view text = s_.substr(start, pos_ - start);
    if (text.empty() || text == "-") fail("unexpected character");
    if (integral) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // An integer that does not fit int64_t falls through and is read as a double, so
      // 9223372036854775808 loses its integer type instead of failing.
      if (ec == std::errc() && p == text.data() + text.size()) return Json(v);
    }
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars may stop early without an error, so the end pointer is compared as well. A value
    // out of a double's range, such as 1e400, also fails here.
    if (ec != std::errc() || p != text.data() + text.size()) fail("bad number");
    return Json(d);
  }
};

void escape_into(std::string& out, std::string_view s) {
  out += '"';
  // The unsigned type matters: as a signed char, a UTF-8 byte of 0x80 or above would be negative
  // and be taken for a control character below.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

// The text goes into the output of dump() as it stands, unchecked and unescaped, so the caller
// must pass complete, valid JSON.
Json Json::raw(std::string text) {
  Json j;
  j.v_ = Raw{std::move(text)};
  return j;
}

Json Json::parse(std::string_view text) { return Parser(text).parse_document(); }

std::string Json::dump() const {
  std::string out;
  dump_to(out);
  return out;
}

// Appends without any white space, and nested values write to the same string, so no partial
// results are copied. Object members come out in their stored order.
void Json::dump_to(std::string& out) const {
  if (is_null()) {
    out += "null";
  } else if (auto* b = std::get_if<bool>(&v_)) {
    out += *b ? "true" : "false";
  } else if (auto* i = std::get_if<int64_t>(&v_)) {
    out += std::to_string(*i);
  } else if (auto* d = std::get_if<double>(&v_)) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(*d)) {
      out += "null";
    } else {
      char buf[32];
      // Writes the shortest text that reads back as the same double, without a terminator, hence
      // the append up to p. A double 3.0 is written as "3", which parse() returns as an integer.
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, *d);
      out.append(buf, p);
    }
  } else if (auto* s = std::get_if<std::string>(&v_)) {
    escape_into(out, *s);
  } else if (auto* a = std::get_if<Array>(&v_)) {
    out += '[';
    for (size_t k = 0; k < a->size(); ++k) {
      if (k) out += ',';
      (*a)[k].dump_to(out);
    }
    out += ']';
  } else if (auto* o = std::get_if<Object>(&v_)) {
    out += '{';
    for (size_t k = 0; k < o->size(); ++k) {
      if (k) out += ',';
      escape_into(out, (*o)[k].first);
      out += ':';
      (*o)[k].second.dump_to(out);
    }
    out += '}';
  } else if (auto* r = std::get_if<Raw>(&v_)) {
    out += r->text;
  }
}

bool Json::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  throw JsonError("expected a boolean");
}

int64_t Json::as_int() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) {
    // Takes a double only when it is whole: 3.0 gives 3 and 2.5 throws. The limit lies just under
    // 2^63, which keeps the cast defined; NaN and infinity fail the test too.
    if (std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return static_cast<int64_t>(*d);
  }
  if (auto* s = std::get_if<std::string>(&v_)) {
    // Accept decimal text too: protobuf's JSON form writes 64-bit integers as strings.
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    if (ec == std::errc() && p == s->data() + s->size()) return v;
  }
  throw JsonError("expected an integer");
}

double Json::as_double() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  // Integers beyond 2^53 may be rounded here.
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  throw JsonError("expected a number");
}

const std::string& Json::as_string() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  throw JsonError("expected a string");
}

const Json::Array& Json::as_array() const {
  if (auto* a = std::get_if<Array>(&v_)) return *a;
  throw JsonError("expected an array");
}

Json::Array& Json::as_array() {
  if (auto* a = std::get_if<Array>(&v_)) return *a;
  throw JsonError("expected an array");
}

const Json::Object& Json::as_object() const {
  if (auto* o = std::get_if<Object>(&v_)) return *o;
  throw JsonError("expected an object");
}

// Returns null both for a missing key and for a value that is not an object, so callers need not
// check the type first. The search is linear.
const Json* Json::find(std::string_view key) const {
  auto* o = std::get_if<Object>(&v_);
  if (!o) return nullptr;
  for (auto& [k, v] : *o) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Makes building easy: a null value turns into an object, and a missing key is appended with a
// null value for the caller to assign. Even a plain read through it therefore adds the key; find()
// does not.
Json& Json::operator[](std::string_view key) {
  if (is_null()) v_ = Object{};
  auto* o = std::get_if<Object>(&v_);
  if (!o) throw JsonError("expected an object");
  for (auto& [k, v] : *o) {
    if (k == key) return v;
  }
  o->emplace_back(std::string(key), Json());
  return o->back().second;
}

// A missing key and an explicit null both give the default, while a value of the wrong type
// throws. Since as_int() does the conversion, 5.0 and "5" are accepted as 5.
int64_t Json::get_int(std::string_view key, int64_t dflt) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return dflt;
  try {
    return v->as_int();
  } catch (const JsonError&) {
    // Thrown anew so that the message names the field, which as_int() does not know.
    throw JsonError("field '" + std::string(key) + "' must be an integer");
  }
}

bool Json::get_bool(std::string_view key, bool dflt) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return dflt;
  // No conversion here, unlike get_int(): 1 or "true" is an error.
  if (!v->is_bool()) throw JsonError("field '" + std::string(key) + "' must be a boolean");
  return v->as_bool();
}

std::string Json::get_string(std::string_view key, std::string dflt) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return dflt;
  if (!v->is_string()) throw JsonError("field '" + std::string(key) + "' must be a string");
  return v->as_string();
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High half first, so byte 0xAF becomes "af".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reverses to_hex() and also accepts capital digits. Empty text gives an empty result.
std::string from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) throw JsonError("hex text has an odd length");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    // Checked before the halves are joined, since -1 marks a bad digit. For "4a" the halves 4 and
    // 10 give 74.
    if (hi < 0 || lo < 0) throw JsonError("invalid hex digit");
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace korvane::fake
