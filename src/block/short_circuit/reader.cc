/*
 * Maps a block file that a worker has granted into memory and serves byte ranges from it without
 * copying. LocalBlockReader::open takes over the lock guard, maps the whole file, compares its
 * size with the expected length and puts mapping and guard into one shared MappedBlock. Both read
 * methods pass the same range check; read_slice lends a view, while read_bytes returns a gRPC
 * slice with its own reference to the mapping. The file therefore stays mapped and locked until
 * the reader and the last such slice are gone.
 */
#include "block/short_circuit/reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <ostream>

#include "log/log.h"
#include "os/c_string.h"
#include "os/fd.h"

namespace korvane {
namespace {

using os::Fd;
using os::os_error_text;

constexpr std::string_view kTarget = "korvane_sdk::block::short_circuit::reader";

// The whole mapping, its start rounded down to a page (mmap returns aligned
// addresses, so this is the mapping itself).
int advise_range(const std::byte* data, std::size_t size, int advice) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // The mask works because a page size is a power of two. With 4096-byte pages a start of 10000
  // becomes 8192, and the length grows by the 1808 bytes in between, so the end of the range stays
  // put.
  const std::uintptr_t aligned = start & ~(page - 1);
  if (::madvise(reinterpret_cast<void*>(aligned), size + (start - aligned), advice) != 0) {
    return errno;
  }
  return 0;
}

void advise(const std::byte* data, std::size_t size, ShortCircuitAdvise hint) {
  // An empty file has no mapping to advise, and Default leaves the kernel's own read-ahead in
  // place. A refused hint is only logged, since reads work without it.
  if (hint == ShortCircuitAdvise::Default || size == 0) return;
  const int advice = hint == ShortCircuitAdvise::Random ? MADV_RANDOM : MADV_SEQUENTIAL;
  if (int err = advise_range(data, size, advice); err != 0) {
    KLOG_DEBUG(kTarget, "madvise(advice) failed (non-fatal)",
               log::display("error", os_error_text(err)), log::display("hint", debug_text(hint)));
  }
}

void advise_hugepage(const std::byte* data, std::size_t size) {
  if (size == 0) return;
  if (int err = advise_range(data, size, MADV_HUGEPAGE); err != 0) {
    KLOG_DEBUG(kTarget, "madvise(HUGEPAGE) failed (non-fatal)",
               log::display("error", os_error_text(err)));
  }
}

// Frees the user data of a slice over a mapping: the reference it held.
void drop_mapping_ref(void* ref) {
  // Takes the heap-allocated shared_ptr back and deletes it. If it was the last reference, the
  // unmapping and the release of the worker's lock happen here, on whichever thread let the slice
  // go.
  std::unique_ptr<std::shared_ptr<const MappedBlock>>(
      static_cast<std::shared_ptr<const MappedBlock>*>(ref));
}

}  // namespace

// ---------------------------------------------------------------------------
// ShortCircuitError

ShortCircuitError ShortCircuitError::open_local_block_failed(SdkError error) {
  // to_string dereferences the stored error for this kind, so it has to be set here.
  ShortCircuitError e(Kind::OpenLocalBlockFailed);
  e.sdk_error_ = std::move(error);
  return e;
}

ShortCircuitError ShortCircuitError::file_open(int os_errno) {
  ShortCircuitError e(Kind::FileOpen);
  e.os_errno_ = os_errno;
  return e;
}

ShortCircuitError ShortCircuitError::mmap(int os_errno) {
  ShortCircuitError e(Kind::Mmap);
  e.os_errno_ = os_errno;
  return e;
}

ShortCircuitError ShortCircuitError::madvise(int os_errno) {
  ShortCircuitError e(Kind::Madvise);
  e.os_errno_ = os_errno;
  return e;
}

// The number fields a_, b_ and c_ change meaning with the kind: here expected and mapped size, in
// out_of_range offset, length and readable size. to_string reads them back in the same order.
ShortCircuitError ShortCircuitError::size_mismatch(std::uint64_t expected, std::uint64_t mapped) {
  ShortCircuitError e(Kind::SizeMismatch);
  e.a_ = expected;
  e.b_ = mapped;
  return e;
}

ShortCircuitError ShortCircuitError::out_of_range(std::uint64_t offset, std::uint64_t length,
                                                  std::uint64_t size) {
  ShortCircuitError e(Kind::OutOfRange);
  e.a_ = offset;
  e.b_ = length;
  e.c_ = size;
  return e;
}

// Looks at file opens only: an mmap that fails with EACCES doesn't count, nor does the EINVAL
// given for a path with a NUL.
bool ShortCircuitError::is_permission_denied() const {
  return kind_ == Kind::FileOpen && (os_errno_ == EACCES || os_errno_ == EPERM);
}

std::string ShortCircuitError::to_string() const {
  switch (kind_) {
    case Kind::NotLocal:
      return "short-circuit: block source is not local";
    case Kind::OpenLocalBlockFailed:
      return "short-circuit: OpenLocalBlock failed: " + sdk_error_->to_string();
    case Kind::OpenLocalBlockNoPath:
      return "short-circuit: OpenLocalBlock response had no path";
    case Kind::FileOpen:
      return "short-circuit: open local block file failed: " + os_error_text(os_errno_);
    case Kind::Mmap:
      return "short-circuit: mmap failed: " + os_error_text(os_errno_);
    case Kind::SizeMismatch:
      return "short-circuit: logical block size " + std::to_string(a_) +
             " exceeds mapped file size " + std::to_string(b_);
    case Kind::Madvise:
      return "short-circuit: madvise failed: " + os_error_text(os_errno_);
    case Kind::OutOfRange:
      return "short-circuit: out of range (off=" + std::to_string(a_) +
             ", len=" + std::to_string(b_) + ", file_size=" + std::to_string(c_) + ")";
    case Kind::Sigbus:
      return "short-circuit: SIGBUS on mapping";
  }
  // Reached only by a value that no case names; without a default label, a compiler can warn about
  // a kind that has no text.
  return {};
}

std::ostream& operator<<(std::ostream& os, const ShortCircuitError& error) {
  return os << error.to_string();
}

// ---------------------------------------------------------------------------
// MappedBlock

MappedBlock::MappedBlock(Key, const std::byte* data, std::size_t size, OpenLocalBlockGuard guard)
    : guard_(std::move(guard)), data_(data), size_(size), region_(data, size) {}

MappedBlock::~MappedBlock() {
  // The region is given up while the range is still mapped, because after munmap the kernel may
  // hand the same addresses to another mapping.
  region_ = SigbusRegion();
  // A block of size 0 was never mapped, and munmap refuses a zero length.
  if (size_ > 0) ::munmap(const_cast<std::byte*>(data_), size_);
  // guard_ goes last (first member): the worker unlocks a file no longer mapped.
}

// ---------------------------------------------------------------------------
// LocalBlockReader

Result<LocalBlockReader::Ref, ShortCircuitError> LocalBlockReader::open(
    std::int64_t block_id, const std::string& path, std::uint64_t expected, ShortCircuitAdvise hint,
    bool thp, OpenLocalBlockGuard guard) {
  // Declared first, so on every failure the file is closed and unmapped
  // before the lock goes.
  OpenLocalBlockGuard lock = std::move(guard);
  const std::byte* data = nullptr;
  std::size_t size = 0;
  {
    // The system sees a path only up to its first NUL, which would map
    // another file than the worker named.
    const bool has_nul = os::holds_nul(path);
    // O_NONBLOCK: a pipe made at the path would hold a blocking open (and
    // this runtime thread) until a writer came; it maps as 0 bytes instead,
    // which the length check below refuses. A regular file is unaffected.
    Fd fd(has_nul ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
      // errno is copied before the metric call, which could overwrite it; the failure branches
      // below do the same.
      const int err = has_nul ? EINVAL : errno;
      metrics_counter(metric::kShortCircuitFileOpenFail)->increment();
      return ShortCircuitError::file_open(err);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      metrics_counter(metric::kShortCircuitMmapFail)->increment();
      return ShortCircuitError::mmap(err);
    }
    // Pointer differences within a larger mapping would overflow. Where size_t has 32 bits, the
    // cast below would also cut a file of 4 GiB + 1 byte down to 1.
    if (st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) >
            static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
      metrics_counter(metric::kShortCircuitMmapFail)->increment();
      return ShortCircuitError::mmap(EOVERFLOW);
    }
    size = static_cast<std::size_t>(st.st_size);
    // mmap fails on a zero length, so an empty file keeps the null pointer and size 0. It still
    // opens when the expected length is 0 too.
    if (size > 0) {
      void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
      if (mapped == MAP_FAILED) {
        const int err = errno;
        metrics_counter(metric::kShortCircuitMmapFail)->increment();
        return ShortCircuitError::mmap(err);
      }
      data = static_cast<const std::byte*>(mapped);
    }
  }  // the file closes; the mapping stays valid without it
  // With 1000 bytes expected and 600 in the file, a read at 800 would pass the range check and
  // touch memory past the file. The opposite case is accepted: a 4096-byte file with 1000 expected
  // is mapped whole, but reads stop at 1000.
  if (expected > size) {
    metrics_counter(metric::kShortCircuitMmapFail)->increment();
    KLOG_WARN(kTarget,
              "short-circuit: logical block size exceeds mmap length, falling back to gRPC "
              "(metadata/block drift?)",
              log::display("block_id", block_id), log::display("logical", expected),
              log::display("mapped", size));
    // No MappedBlock owns the mapping yet, so this path has to unmap by hand; `lock` is released
    // after it, on return.
    if (size > 0) ::munmap(const_cast<std::byte*>(data), size);
    return ShortCircuitError::size_mismatch(expected, size);
  }
  advise(data, size, hint);
  if (thp) advise_hugepage(data, size);
  auto mapping =
      std::make_shared<const MappedBlock>(MappedBlock::Key(), data, size, std::move(lock));
  metrics_counter(metric::kShortCircuitOpenSuccess)->increment();
  KLOG_DEBUG(kTarget, "LocalBlockReader opened (whole-block mmap)",
             log::display("block_id", block_id), log::text("path", path),
             log::display("file_size", expected), log::display("mmap_len", size),
             log::display("hint", debug_text(hint)));
  return Ref(
      std::make_shared<const LocalBlockReader>(Key(), std::move(mapping), block_id, expected));
}

// Looks the metrics up once per reader, so that reads only touch the kept handles. The gauge
// follows reader objects, not mappings: a slice can keep a file mapped after its reader has been
// counted out.
LocalBlockReader::LocalBlockReader(Key, std::shared_ptr<const MappedBlock> mapping,
                                   std::int64_t block_id, std::uint64_t length)
    : mapping_(std::move(mapping)),
      block_id_(block_id),
      length_(length),
      read_calls_(metrics_counter(metric::kShortCircuitReadCalls)),
      read_bytes_(metrics_counter(metric::kShortCircuitReadBytes)),
      active_(metrics_gauge(metric::kShortCircuitActiveReaders)) {
  active_->raise();
}

LocalBlockReader::~LocalBlockReader() { active_->lower(); }

// Subtracts instead of adding, since offset + length could wrap: 60 plus 2^64 - 50 gives 10, which
// would seem to fit a block of 100. There, offset 90 with length 20 is refused because only 10
// bytes remain, while offset 100 with length 0 passes. A passing check also counts the read, so
// call it once per read.
Result<void, ShortCircuitError> LocalBlockReader::check(std::uint64_t offset,
                                                        std::uint64_t length) const {
  if (offset > length_ || length > length_ - offset) {
    return ShortCircuitError::out_of_range(offset, length, length_);
  }
  read_calls_->increment();
  read_bytes_->add(static_cast<std::int64_t>(length));
  return {};
}

// The span holds no reference: it is valid only while this reader, or something else that shares
// the mapping, is alive.
Result<std::span<const std::byte>, ShortCircuitError> LocalBlockReader::read_slice(
    std::uint64_t offset, std::uint64_t length) const {
  if (auto ok = check(offset, length); !ok) return std::move(ok).error();
  KLOG_TRACE(kTarget, "sc read (slice)", log::display("block_id", block_id_),
             log::display("offset", offset), log::display("len", length));
  return mapping_->bytes().subspan(static_cast<std::size_t>(offset),
                                   static_cast<std::size_t>(length));
}

Result<rpc::SliceBytes, ShortCircuitError> LocalBlockReader::read_bytes(
    std::uint64_t offset, std::uint64_t length) const {
  if (auto ok = check(offset, length); !ok) return std::move(ok).error();
  // Comes after the check, so an empty read beyond the end is still an error and one within range
  // is still counted.
  if (length == 0) return rpc::SliceBytes();
  // The slice's user data is one reference to the mapping, dropped by gRPC
  // when the last copy of the slice goes.
  auto ref = std::make_unique<std::shared_ptr<const MappedBlock>>(mapping_);
  // The cast only satisfies the slice's constructor. The pages are mapped read-only, so writing
  // through this pointer would fault.
  auto* start = const_cast<std::byte*>(mapping_->bytes().data() + offset);
  std::vector<grpc::Slice> slices;
  // `ref` keeps ownership until the slice exists, so nothing leaks if the vector's allocation
  // throws. Without the release that follows, the reference would be freed twice.
  slices.emplace_back(start, static_cast<std::size_t>(length), &drop_mapping_ref, ref.get());
  ref.release();  // owned by the slice now
  return rpc::SliceBytes(std::move(slices));
}

}  // namespace korvane
