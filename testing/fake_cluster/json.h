#pragma once
// A small JSON value for the fake cluster's line-based control protocol.
// Integers keep their exact 64-bit value (block and file ids do not fit a
// double), everything else is plain JSON.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::fake {

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Json {
 public:
  using Array = std::vector<Json>;
  // Keys keep insertion order, so replies read in the order they were built.
  using Object = std::vector<std::pair<std::string, Json>>;

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool v) : v_(v) {}
  Json(int v) : v_(int64_t{v}) {}
  Json(int64_t v) : v_(v) {}
  Json(uint64_t v) : v_(static_cast<int64_t>(v)) {}
  Json(double v) : v_(v) {}
  Json(const char* v) : v_(std::string(v)) {}
  Json(std::string v) : v_(std::move(v)) {}
  Json(std::string_view v) : v_(std::string(v)) {}
  Json(Array v) : v_(std::move(v)) {}
  Json(Object v) : v_(std::move(v)) {}

  static Json array() { return Json(Array{}); }
  static Json object() { return Json(Object{}); }
  // A value whose text is already JSON (inserted verbatim by dump()).
  static Json raw(std::string text);

  static Json parse(std::string_view text);
  std::string dump() const;

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_int() const { return std::holds_alternative<int64_t>(v_); }
  bool is_number() const { return is_int() || std::holds_alternative<double>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  bool as_bool() const;
  int64_t as_int() const;
  double as_double() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;

  // Object access: find() returns nullptr when the key is absent.
  const Json* find(std::string_view key) const;
  Json& operator[](std::string_view key);  // inserts null when absent
  void push_back(Json v) { as_array().push_back(std::move(v)); }

  // Typed lookups with defaults; a present key of the wrong type throws.
  int64_t get_int(std::string_view key, int64_t dflt) const;
  bool get_bool(std::string_view key, bool dflt) const;
  std::string get_string(std::string_view key, std::string dflt = {}) const;

 private:
  struct Raw {
    std::string text;
  };
  std::variant<std::monostate, bool, int64_t, double, std::string, Array, Object, Raw> v_;

  void dump_to(std::string& out) const;
};

// Lower-case hexadecimal text of bytes, and back (throws JsonError).
std::string to_hex(std::string_view bytes);
std::string from_hex(std::string_view hex);

}  // namespace korvane::fake
