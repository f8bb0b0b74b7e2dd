#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

// "0A 02 2F 61" -> the four bytes. Spaces are ignored.
inline std::string unhex(std::string_view text) {
  std::string out;
  int nibble = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// The bytes as "0A 02 2F 61".
inline std::string hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

// A gRPC buffer holding `bytes`, in one slice or one slice per byte (which
// puts every field boundary on a slice boundary).
inline grpc::ByteBuffer buffer_of(std::string_view bytes, bool one_slice_per_byte = false) {
  std::vector<grpc::Slice> slices;
  if (!one_slice_per_byte) {
    slices.emplace_back(bytes.data(), bytes.size());
  } else {
    for (char c : bytes) slices.emplace_back(&c, 1);
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

inline std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace korvane::testing
