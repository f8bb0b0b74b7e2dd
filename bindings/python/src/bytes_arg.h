#pragma once

// The payload argument of the write methods, copied into memory the
// operation owns, so the caller may change or reuse its object as soon as
// the call returns.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "py.h"

namespace korvane::py {

// An owned, immutable payload; copies share the bytes.
class OwnedBytes {
 public:
  OwnedBytes() : bytes_(std::make_shared<const std::vector<std::byte>>()) {}
  explicit OwnedBytes(std::vector<std::byte> bytes)
      : bytes_(std::make_shared<const std::vector<std::byte>>(std::move(bytes))) {}
  std::span<const std::byte> span() const { return *bytes_; }

 private:
  std::shared_ptr<const std::vector<std::byte>> bytes_;
};

// Lock held. In order:
//   - a str (or subclass): TypeError "`data` must be a bytes-like object
//     (bytes, bytearray, memoryview); got str. Encode it explicitly with
//     `s.encode("utf-8")` first.";
//   - a bytes or bytearray (or subclass): its contents, one copy;
//   - any other sequence (a memoryview, an array, a list, a range...):
//     each item an integer 0..255 (directly or through __index__), one
//     byte each, in iteration order; a contiguous one-dimensional buffer of
//     unsigned bytes gives the same bytes in one copy;
//   - anything else, or any failure of the items: TypeError "`data` must be
//     a bytes-like object (bytes, bytearray, memoryview)" with no cause.
// Throws a PendingError; never changes the object nor keeps a reference.
OwnedBytes extract_bytes_like(PyObject* data);

}  // namespace korvane::py
