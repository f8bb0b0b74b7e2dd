#pragma once
// Immutable, reference-counted bytes with cheap slicing: the buffers that
// pages travel in between the stores, the manager and the caching reader.
// Copies and slices share the memory; the owner keeps it alive (a vector, a
// gRPC slice, a mapping: anything behind a shared pointer).

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace korvane::cache {

class Bytes {
 public:
  Bytes() = default;

  // Takes the vector over without copying.
  static Bytes from_vector(std::vector<std::byte> v) {
    auto owner = std::make_shared<std::vector<std::byte>>(std::move(v));
    const std::byte* data = owner->data();
    const std::size_t size = owner->size();
    return Bytes(std::move(owner), data, size);
  }
  // One copy of `data`.
  static Bytes copy_of(std::span<const std::byte> data) {
    return from_vector(std::vector<std::byte>(data.begin(), data.end()));
  }
  static Bytes copy_of(std::string_view text) {
    return copy_of(std::as_bytes(std::span<const char>(text.data(), text.size())));
  }
  // Memory that `owner` keeps alive; no copy.
  static Bytes borrowed(std::shared_ptr<const void> owner, const std::byte* data,
                        std::size_t size) {
    return Bytes(std::move(owner), data, size);
  }

  const std::byte* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::byte> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

  // Bytes [offset, offset + length) sharing this memory, clamped to the end.
  Bytes slice(std::size_t offset, std::size_t length) const {
    if (offset >= size_) return {};
    const std::size_t n = length < size_ - offset ? length : size_ - offset;
    return Bytes(owner_, data_ + offset, n);
  }

  // Whether both view the same memory (a zero-copy result shares its source).
  bool same_memory(const Bytes& other) const noexcept {
    return data_ == other.data_ && size_ == other.size_;
  }

 private:
  Bytes(std::shared_ptr<const void> owner, const std::byte* data, std::size_t size)
      : owner_(std::move(owner)), data_(size ? data : nullptr), size_(size) {}

  std::shared_ptr<const void> owner_;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace korvane::cache
