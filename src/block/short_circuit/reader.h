#pragma once

// LocalBlockReader: reads of one block straight from the memory mapping of
// the worker's block file, without a system call per read.
//
// Ownership (drawn once):
//
//   ShortCircuitReaderFactory cache ─┐
//   callers ─────────────────────────┴─> LocalBlockReader ─┐
//   SliceBytes from read_bytes() ──────────────────────────┴─> MappedBlock
//                                                   { SigbusRegion, mapping, OpenLocalBlockGuard }
//
// The MappedBlock owns the mapping and the worker's lock on the block. It
// goes with its last holder, reader or slice: first the SIGBUS registration,
// then munmap, then the lock. So a slice that outlives its reader still
// keeps the worker from truncating the file it reads, and the worker
// unlocks only once the client holds nothing of the file.
//
// Exact texts (ShortCircuitError::to_string):
//   NotLocal              "short-circuit: block source is not local"
//   OpenLocalBlockFailed  "short-circuit: OpenLocalBlock failed: " + SdkError text
//   OpenLocalBlockNoPath  "short-circuit: OpenLocalBlock response had no path"
//   FileOpen              "short-circuit: open local block file failed: " + OS error
//   Mmap                  "short-circuit: mmap failed: " + OS error
//   SizeMismatch          "short-circuit: logical block size <e> exceeds mapped file size <m>"
//   Madvise               "short-circuit: madvise failed: " + OS error
//   OutOfRange            "short-circuit: out of range (off=<o>, len=<l>, file_size=<n>)"
//   Sigbus                "short-circuit: SIGBUS on mapping"
// OS errors read "<description> (os error <errno>)".
//
// Metrics: counters Client.ShortCircuitOpenSuccess, Client.ShortCircuitFileOpenFail,
// Client.ShortCircuitMmapFail, Client.ShortCircuitReadCalls, Client.ShortCircuitReadBytes;
// gauge Client.ShortCircuitActiveReaders (readers alive, never below 0).
// Log target: korvane_sdk::block::short_circuit::reader.
//
// Thread safety: a reader is immutable after open(); any number of threads
// read through it at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "block/short_circuit/local_block.h"
#include "block/short_circuit/sigbus.h"
#include "config/enums.h"
#include "error.h"
#include "metrics_registry.h"
#include "rpc/chunk_codec.h"

namespace korvane {

class ShortCircuitError {
 public:
  enum class Kind : std::uint8_t {
    NotLocal,
    OpenLocalBlockFailed,
    OpenLocalBlockNoPath,
    FileOpen,
    Mmap,
    SizeMismatch,
    Madvise,
    OutOfRange,
    Sigbus,
  };

  static ShortCircuitError not_local() { return ShortCircuitError(Kind::NotLocal); }
  static ShortCircuitError open_local_block_failed(SdkError error);
  static ShortCircuitError open_local_block_no_path() {
    return ShortCircuitError(Kind::OpenLocalBlockNoPath);
  }
  static ShortCircuitError file_open(int os_errno);
  static ShortCircuitError mmap(int os_errno);
  static ShortCircuitError size_mismatch(std::uint64_t expected, std::uint64_t mapped);
  static ShortCircuitError madvise(int os_errno);
  static ShortCircuitError out_of_range(std::uint64_t offset, std::uint64_t length,
                                        std::uint64_t size);
  static ShortCircuitError sigbus() { return ShortCircuitError(Kind::Sigbus); }

  Kind kind() const { return kind_; }
  // OpenLocalBlockFailed: the worker-side error.
  const SdkError* sdk_error() const { return sdk_error_ ? &*sdk_error_ : nullptr; }
  // FileOpen, Mmap, Madvise: the errno.
  int os_errno() const { return os_errno_; }
  // A block file open refused for lack of permission (EACCES or EPERM).
  bool is_permission_denied() const;
  std::string to_string() const;

 private:
  explicit ShortCircuitError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<SdkError> sdk_error_;
  int os_errno_ = 0;
  std::uint64_t a_ = 0, b_ = 0, c_ = 0;
};

std::ostream& operator<<(std::ostream& os, const ShortCircuitError& error);

// The shared owner of one read-only mapping and of the lock that keeps its
// file intact. See the drawing above.
class MappedBlock {
  struct Key {
    explicit Key() = default;
  };

 public:
  MappedBlock(Key, const std::byte* data, std::size_t size, OpenLocalBlockGuard guard);
  ~MappedBlock();
  MappedBlock(const MappedBlock&) = delete;
  MappedBlock& operator=(const MappedBlock&) = delete;

  std::span<const std::byte> bytes() const { return {data_, size_}; }

 private:
  friend class LocalBlockReader;

  // Destroyed in reverse order: the region is unregistered and the file
  // unmapped (in the destructor body) before the guard lets the lock go.
  OpenLocalBlockGuard guard_;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  SigbusRegion region_;
};

class LocalBlockReader {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Ref = std::shared_ptr<const LocalBlockReader>;

  // Opens and maps the whole file at `path` (read-only, shared), checks that
  // it holds at least `expected` bytes, gives the advice (and MADV_HUGEPAGE
  // when `thp`), and takes over `guard`. On failure the file is closed and
  // unmapped first, then the guard is dropped. Blocking (open, fstat, mmap).
  static Result<Ref, ShortCircuitError> open(std::int64_t block_id, const std::string& path,
                                             std::uint64_t expected, ShortCircuitAdvise advise,
                                             bool thp, OpenLocalBlockGuard guard);

  LocalBlockReader(Key, std::shared_ptr<const MappedBlock> mapping, std::int64_t block_id,
                   std::uint64_t length);
  ~LocalBlockReader();
  LocalBlockReader(const LocalBlockReader&) = delete;
  LocalBlockReader& operator=(const LocalBlockReader&) = delete;

  // The mapped bytes [offset, offset + length), borrowed while the reader
  // is. OutOfRange when the range overflows or passes length(); a read of 0
  // bytes at length() succeeds. Counts a read and its bytes.
  Result<std::span<const std::byte>, ShortCircuitError> read_slice(std::uint64_t offset,
                                                                   std::uint64_t length) const;
  // The same bytes as a shared buffer that keeps the mapping (and the lock)
  // alive, without a copy; an empty read holds nothing.
  Result<rpc::SliceBytes, ShortCircuitError> read_bytes(std::uint64_t offset,
                                                        std::uint64_t length) const;

  std::int64_t block_id() const { return block_id_; }
  // The block's expected length; never more than the mapping.
  std::uint64_t length() const { return length_; }
  std::size_t mapped_length() const { return mapping_->size_; }

 private:
  Result<void, ShortCircuitError> check(std::uint64_t offset, std::uint64_t length) const;

  std::shared_ptr<const MappedBlock> mapping_;
  std::int64_t block_id_;
  std::uint64_t length_;
  MetricCellRef read_calls_;
  MetricCellRef read_bytes_;
  MetricCellRef active_;
};

}  // namespace korvane
