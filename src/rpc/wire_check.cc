#include "rpc/wire_check.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text/utf8.h"

namespace korvane::rpc {
namespace {

namespace pb = google::protobuf;

// Protocol-buffers wire types, by their numbers on the wire.
enum WireType : std::uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

constexpr std::string_view kWireTypeNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                               "StartGroup", "EndGroup",     "ThirtyTwoBit"};

// Nesting allowed below the outermost message, skipped groups included.
constexpr int kRecursionLimit = 100;

// ---------------------------------------------------------------------------
// Per-message decoding rules, built once per descriptor from its fields.

enum class Kind : std::uint8_t { kNumber, kString, kBytes, kMessage };

struct MessageRules;

struct FieldRule {
  const pb::FieldDescriptor* field = nullptr;  // null: the tag is not defined
  std::uint8_t wire = kVarint;
  Kind kind = Kind::kNumber;
  bool packable = false;  // a repeated number, also accepted packed
  const MessageRules* sub = nullptr;
};

struct MessageRules {
  std::string_view name;
  // The entries of a map field: a fault inside one names only the map field.
  bool is_map_entry = false;
  std::vector<FieldRule> by_tag;  // indexed by tag; tags are small here
  std::uint32_t dense_count = 0;  // by_tag.size(), kept apart for the hot path
  std::unordered_map<std::uint32_t, FieldRule> far_tags;

  const FieldRule* find(std::uint32_t tag) const {
    if (tag < dense_count) [[likely]] {
      const FieldRule& rule = by_tag[tag];
      return rule.field != nullptr ? &rule : nullptr;
    }
    if (far_tags.empty()) return nullptr;
    auto it = far_tags.find(tag);
    return it == far_tags.end() ? nullptr : &it->second;
  }
};

constexpr std::uint32_t kDenseTagLimit = 1024;

FieldRule rule_for(const pb::FieldDescriptor* field) {
  FieldRule rule;
  rule.field = field;
  switch (field->type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      rule.wire = kFixed64;
      break;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      rule.wire = kFixed32;
      break;
    case pb::FieldDescriptor::TYPE_STRING:
      rule.wire = kLengthDelimited;
      rule.kind = Kind::kString;
      break;
    case pb::FieldDescriptor::TYPE_BYTES:
      rule.wire = kLengthDelimited;
      rule.kind = Kind::kBytes;
      break;
    case pb::FieldDescriptor::TYPE_MESSAGE:
      rule.wire = kLengthDelimited;
      rule.kind = Kind::kMessage;
      break;
    default:  // the varint types: int32/64, uint32/64, sint32/64, bool, enum
      rule.wire = kVarint;
      break;
  }
  rule.packable = field->is_repeated() && rule.kind == Kind::kNumber;
  return rule;
}

// Rules of every message type met so far. Generated descriptors live as long
// as the process, and so does this cache (leaked on purpose: decoding may
// still run on other threads while the process exits).
class RulesRegistry {
 public:
  const MessageRules& get(const pb::Descriptor* type) {
    {
      std::shared_lock lock(mu_);
      auto it = rules_.find(type);
      if (it != rules_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    return build(type);
  }

 private:
  MessageRules& build(const pb::Descriptor* type) {
    auto it = rules_.find(type);
    if (it != rules_.end()) return *it->second;
    // Registered before its fields are filled, so that a type which nests
    // itself finds its own entry.
    MessageRules& rules = *rules_.emplace(type, std::make_unique<MessageRules>()).first->second;
    rules.name = type->name();
    rules.is_map_entry = type->options().map_entry();
    for (int i = 0; i < type->field_count(); ++i) {
      const pb::FieldDescriptor* field = type->field(i);
      if (field->type() == pb::FieldDescriptor::TYPE_GROUP) continue;  // skipped as unknown
      FieldRule rule = rule_for(field);
      if (rule.kind == Kind::kMessage) rule.sub = &build(field->message_type());
      auto tag = static_cast<std::uint32_t>(field->number());
      if (tag < kDenseTagLimit) {
        if (rules.by_tag.size() <= tag) rules.by_tag.resize(tag + 1);
        rules.by_tag[tag] = rule;
      } else {
        rules.far_tags.emplace(tag, rule);
      }
    }
    rules.dense_count = static_cast<std::uint32_t>(rules.by_tag.size());
    return rules;
  }

  std::shared_mutex mu_;
  std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessageRules>> rules_;
};

RulesRegistry& registry() {
  static RulesRegistry* const instance = new RulesRegistry();  // never destroyed
  return *instance;
}

// ---------------------------------------------------------------------------
// A read position over the input segments. Invariant: when bytes remain, the
// current segment has at least one of them. The one-byte cases, by far the
// most common, stay inline; the rest goes through out-of-line slow paths.

class Cursor {
 public:
  explicit Cursor(std::span<const WireSegment> segments) : segments_(segments) {
    for (const WireSegment& s : segments_) total_ += s.size;
    if (!segments_.empty()) enter(0);
    settle();
  }

  std::size_t total() const { return total_; }
  std::size_t position() const { return base_ + static_cast<std::size_t>(p_ - begin_); }
  std::size_t remaining() const { return total_ - position(); }

  bool read_varint(std::uint64_t& value) {
    if (p_ != end_ && *p_ < 0x80) [[likely]] {
      value = *p_++;
      if (p_ == end_) [[unlikely]]
        settle();
      return true;
    }
    return read_long_varint(value);
  }

  // Requires n <= remaining().
  void skip(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) >= n) [[likely]] {
      p_ += n;
      if (p_ == end_) settle();
      return;
    }
    skip_across(n);
  }

  // The next n bytes (n <= remaining()) as one view: in place when they lie
  // in one segment, else gathered into `scratch`. Consumes them.
  std::string_view take(std::size_t n, std::string& scratch) {
    if (static_cast<std::size_t>(end_ - p_) >= n) [[likely]] {
      std::string_view view(reinterpret_cast<const char*>(p_), n);
      p_ += n;
      if (p_ == end_) settle();
      return view;
    }
    scratch.clear();
    append(n, scratch);
    return scratch;
  }

  // Appends the next n bytes (n <= remaining()) to out and consumes them.
  void append(std::size_t n, std::string& out) {
    while (n > 0) {
      auto here = static_cast<std::size_t>(end_ - p_);
      std::size_t step = n < here ? n : here;
      out.append(reinterpret_cast<const char*>(p_), step);
      p_ += step;
      n -= step;
      settle();
    }
  }

 private:
  [[gnu::noinline]] bool read_long_varint(std::uint64_t& value) {
    if (end_ - p_ >= 10) {  // the whole varint lies in this segment
      std::uint64_t v = 0;
      for (int i = 0; i < 10; ++i) {
        std::uint8_t b = p_[i];
        v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (b < 0x80) {
          if (i == 9 && b > 1) return false;  // beyond 64 bits
          p_ += i + 1;
          settle();
          value = v;
          return true;
        }
      }
      return false;  // longer than ten bytes
    }
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;  // cut off by the end of the data
      std::uint8_t b = *p_++;
      settle();
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        if (i == 9 && b > 1) return false;
        value = v;
        return true;
      }
    }
    return false;
  }

  [[gnu::noinline]] void skip_across(std::size_t n) {
    while (n > 0) {
      auto here = static_cast<std::size_t>(end_ - p_);
      std::size_t step = n < here ? n : here;
      p_ += step;
      n -= step;
      settle();
    }
  }

  void enter(std::size_t index) {
    index_ = index;
    begin_ = p_ = segments_[index].data;
    end_ = p_ + segments_[index].size;
  }

  void settle() {
    while (p_ == end_ && index_ + 1 < segments_.size()) {
      base_ += segments_[index_].size;
      enter(index_ + 1);
    }
  }

  std::span<const WireSegment> segments_;
  std::size_t index_ = 0;
  const std::uint8_t* begin_ = nullptr;
  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::size_t base_ = 0;  // bytes in the segments before the current one
  std::size_t total_ = 0;
};

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_key(std::string& out, std::uint32_t tag, std::uint8_t wire) {
  put_varint(out, (static_cast<std::uint64_t>(tag) << 3) | wire);
}

// ---------------------------------------------------------------------------
// The walker. Each step returns false on a fault, after recording the reason;
// the fields it returns through add their contexts on the way out, so the
// innermost context comes first. `out`, when not null, receives the canonical
// encoding of the message being walked.
//
// A nested message's fields are read against the whole input, not against
// its length: a field that runs past the nested length is "delimited length
// exceeded", one that runs past the input "buffer underflow" or "invalid
// varint".

class Walker {
 public:
  Walker(Cursor& cursor, std::span<FieldCapture> captures) : cur_(cursor), captures_(captures) {}

  bool top(const MessageRules& rules, std::string* out) {
    return fields(rules, cur_.total(), kRecursionLimit, out);
  }

  std::string error_text() const {
    std::string text = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : contexts_) {
      text.append(message).append(".").append(field).append(": ");
    }
    text += reason_;
    return text;
  }

  bool saw_unknown() const { return saw_unknown_; }

 private:
  [[gnu::cold, gnu::noinline]] bool fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  [[gnu::cold, gnu::noinline]] bool fail_wire_type(std::uint8_t got, std::uint8_t expected) {
    return fail(std::string("invalid wire type: ")
                    .append(kWireTypeNames[got])
                    .append(" (expected ")
                    .append(kWireTypeNames[expected])
                    .append(")"));
  }

  // The fields of one message, up to the input position `stop`.
  bool fields(const MessageRules& rules, std::size_t stop, int budget, std::string* out) {
    while (cur_.position() < stop) {
      std::uint32_t tag = 0;
      std::uint8_t wire = 0;
      if (!key(tag, wire)) [[unlikely]]
        return false;
      const FieldRule* rule = rules.find(tag);
      if (rule == nullptr) {
        saw_unknown_ = true;
        if (!skip(wire, tag, budget)) [[unlikely]]
          return false;
        continue;
      }
      if (!field(*rule, tag, wire, budget, out)) [[unlikely]] {
        if (!rules.is_map_entry) contexts_.emplace_back(rules.name, rule->field->name());
        return false;
      }
    }
    return true;
  }

  bool key(std::uint32_t& tag, std::uint8_t& wire) {
    std::uint64_t key = 0;
    if (!cur_.read_varint(key)) [[unlikely]]
      return fail("invalid varint");
    wire = static_cast<std::uint8_t>(key & 7);
    tag = static_cast<std::uint32_t>(key >> 3);
    if (key > 0xFFFFFFFFULL || wire > kFixed32 || tag == 0) [[unlikely]]
      return bad_key(key);
    return true;
  }

  [[gnu::cold, gnu::noinline]] bool bad_key(std::uint64_t key) {
    if (key > 0xFFFFFFFFULL) return fail("invalid key value: " + std::to_string(key));
    if ((key & 7) > kFixed32) return fail("invalid wire type value: " + std::to_string(key & 7));
    return fail("invalid tag value: 0");
  }

  bool field(const FieldRule& rule, std::uint32_t tag, std::uint8_t wire, int budget,
             std::string* out) {
    if (wire == rule.wire) [[likely]] {
      switch (rule.kind) {
        case Kind::kNumber:
          return number(rule.wire, tag, out);
        case Kind::kString:
        case Kind::kBytes:
          return text_or_bytes(rule, tag, out);
        case Kind::kMessage:
          return message(rule, tag, budget, out);
      }
    }
    if (wire == kLengthDelimited && rule.packable) return packed(rule, tag, out);
    return fail_wire_type(wire, rule.wire);
  }

  bool number(std::uint8_t wire, std::uint32_t tag, std::string* out) {
    if (wire == kVarint) {
      std::uint64_t v = 0;
      if (!cur_.read_varint(v)) [[unlikely]]
        return fail("invalid varint");
      if (out != nullptr) {
        put_key(*out, tag, wire);
        put_varint(*out, v);
      }
      return true;
    }
    std::size_t width = wire == kFixed64 ? 8 : 4;
    if (cur_.remaining() < width) [[unlikely]]
      return fail("buffer underflow");
    if (out != nullptr) {
      put_key(*out, tag, wire);
      cur_.append(width, *out);
    } else {
      cur_.skip(width);
    }
    return true;
  }

  bool length(std::size_t& len) {
    std::uint64_t v = 0;
    if (!cur_.read_varint(v)) [[unlikely]]
      return fail("invalid varint");
    if (v > cur_.remaining()) [[unlikely]]
      return fail("buffer underflow");
    len = static_cast<std::size_t>(v);
    return true;
  }

  void capture(const FieldRule& rule, std::size_t len) {
    for (FieldCapture& c : captures_) {
      if (c.field == rule.field) {
        c.seen = true;
        c.offset = cur_.position();
        c.length = len;
      }
    }
  }

  bool text_or_bytes(const FieldRule& rule, std::uint32_t tag, std::string* out) {
    std::size_t len = 0;
    if (!length(len)) [[unlikely]]
      return false;
    if (!captures_.empty()) capture(rule, len);
    if (out != nullptr) {
      put_key(*out, tag, kLengthDelimited);
      put_varint(*out, len);
    }
    if (rule.kind == Kind::kString) {
      std::string_view bytes = cur_.take(len, scratch_);
      if (!text::is_valid_utf8(bytes)) [[unlikely]] {
        return fail("invalid string value: data is not UTF-8 encoded");
      }
      if (out != nullptr) out->append(bytes);
    } else if (out != nullptr) {
      cur_.append(len, *out);
    } else {
      cur_.skip(len);  // block data is never scanned
    }
    return true;
  }

  bool message(const FieldRule& rule, std::uint32_t tag, int budget, std::string* out) {
    if (budget == 0) [[unlikely]]
      return fail("recursion limit reached");
    std::size_t len = 0;
    if (!length(len)) [[unlikely]]
      return false;
    if (!captures_.empty()) capture(rule, len);
    std::size_t stop = cur_.position() + len;
    if (out == nullptr) [[likely]] {
      if (!fields(*rule.sub, stop, budget - 1, nullptr)) return false;
      if (cur_.position() != stop) [[unlikely]]
        return fail("delimited length exceeded");
      return true;
    }
    std::string body;
    if (!fields(*rule.sub, stop, budget - 1, &body)) return false;
    if (cur_.position() != stop) return fail("delimited length exceeded");
    put_key(*out, tag, kLengthDelimited);
    put_varint(*out, body.size());
    out->append(body);
    return true;
  }

  // One length-delimited record of consecutive numbers; the canonical form
  // writes them unpacked.
  bool packed(const FieldRule& rule, std::uint32_t tag, std::string* out) {
    std::size_t len = 0;
    if (!length(len)) return false;
    std::size_t stop = cur_.position() + len;
    while (cur_.position() < stop) {
      if (!number(rule.wire, tag, out)) return false;
    }
    if (cur_.position() != stop) return fail("delimited length exceeded");
    return true;
  }

  // Skips a field whose tag the message does not define.
  bool skip(std::uint8_t wire, std::uint32_t tag, int budget) {
    if (budget == 0) [[unlikely]]
      return fail("recursion limit reached");
    std::size_t len = 0;
    switch (wire) {
      case kVarint: {
        std::uint64_t v = 0;
        if (!cur_.read_varint(v)) return fail("invalid varint");
        return true;
      }
      case kFixed64:
        len = 8;
        break;
      case kFixed32:
        len = 4;
        break;
      case kLengthDelimited: {
        std::uint64_t v = 0;
        if (!cur_.read_varint(v)) return fail("invalid varint");
        if (v > cur_.remaining()) return fail("buffer underflow");
        cur_.skip(static_cast<std::size_t>(v));
        return true;
      }
      case kStartGroup:
        for (;;) {
          std::uint32_t inner_tag = 0;
          std::uint8_t inner_wire = 0;
          if (!key(inner_tag, inner_wire)) return false;
          if (inner_wire == kEndGroup) {
            if (inner_tag != tag) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner_wire, inner_tag, budget - 1)) return false;
        }
      default:  // an end-group key without its start
        return fail("unexpected end group tag");
    }
    if (cur_.remaining() < len) return fail("buffer underflow");
    cur_.skip(len);
    return true;
  }

  Cursor& cur_;
  std::span<FieldCapture> captures_;
  std::string reason_;
  std::vector<std::pair<std::string_view, std::string_view>> contexts_;
  std::string scratch_;
  bool saw_unknown_ = false;
};

}  // namespace

WireCheckResult check_wire(const google::protobuf::Descriptor* type,
                           std::span<const WireSegment> input, const WireCheckOptions& options) {
  const MessageRules& rules = registry().get(type);
  Cursor cursor(input);
  Walker walker(cursor, options.captures);
  WireCheckResult result;
  if (options.canonical != nullptr) options.canonical->clear();
  if (!walker.top(rules, options.canonical)) result.error = walker.error_text();
  result.has_unknown_fields = walker.saw_unknown();
  return result;
}

}  // namespace korvane::rpc
