#include "result_bytes.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "exit_guard.h"
#include "lock_state.h"
#include "os/memory.h"

namespace korvane::py {
namespace {

// Below this a copy at delivery costs less than taking the lock on a thread
// that let it go; from this size on the SDK asks on the read's own thread,
// never on gRPC's, so that the blocking road's waiting thread answers.
constexpr std::size_t kTakeLockMin = kLargeResultBytes;

// Whether the calling thread belongs to Python (it has a thread state of its
// own). Runtime threads never have one.
bool python_thread() { return PyGILState_GetThisThreadState() != nullptr; }

}  // namespace

FileBufferAllocator ResultBytes::allocator(std::shared_ptr<ResultBytes> target) {
  return [target = std::move(target)](std::size_t size) -> Result<FileBufferAllocation> {
    if (size == 0) return FileBufferAllocation{};
    // Once exit has begun no thread of ours touches Python again.
    if (exit_begun()) return allocate_heap_file_buffer(size);
    if (holds_lock()) return target->make_object(size);
    if (size >= kTakeLockMin && python_thread()) {
      std::optional<Result<FileBufferAllocation>> made;
      if (with_gil([&] { made.emplace(target->make_object(size)); })) {
        return std::move(*made);
      }
    }
    return allocate_heap_file_buffer(size);
  };
}

Result<FileBufferAllocation> ResultBytes::make_object(std::size_t size) {
  auto object = std::make_shared<PyRef>(PyRef::steal(new_unfilled_bytes(size)));
  if (!*object) {
    // The read fails with the error below, which its caller turns back into
    // MemoryError (out_of_memory).
    PyErr_Clear();
    out_of_memory_.store(true, std::memory_order_relaxed);
    return SdkError::internal("cannot allocate " + std::to_string(size) +
                              " bytes for the read result");
  }
  auto* data = reinterpret_cast<std::byte*>(PyBytes_AsString(object->get()));
  object_ = object;
  return FileBufferAllocation{data, std::move(object)};
}

namespace {

PyObject* bytes_copy_of(const std::byte* data, std::size_t size) {
  PyObject* obj = new_unfilled_bytes(size);
  if (obj && size > 0) std::memcpy(PyBytes_AsString(obj), data, size);
  return obj;
}

}  // namespace

PyObject* ResultBytes::to_python(std::shared_ptr<ResultBytes> target, FileBytes bytes) {
  const std::shared_ptr<PyRef> filled = std::move(target->object_);
  target.reset();
  PyObject* obj = filled ? filled->get() : nullptr;
  const bool filled_in_place =
      obj && bytes.data() == reinterpret_cast<const std::byte*>(PyBytes_AsString(obj)) &&
      static_cast<Py_ssize_t>(bytes.size()) == PyBytes_Size(obj);
  if (!filled_in_place) return bytes_copy_of(bytes.data(), bytes.size());
  const std::size_t size = bytes.size();
  bytes = FileBytes{};  // the read's own hold on the object
  if (filled.use_count() == 1) return filled->release();
  // `filled` keeps the object alive while the copy reads it.
  return bytes_copy_of(reinterpret_cast<const std::byte*>(PyBytes_AsString(obj)), size);
}

PyObject* new_unfilled_bytes(std::size_t size) {
  PyObject* obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (obj) os::advise_huge_pages(PyBytes_AsString(obj), size);
  return obj;
}

}  // namespace korvane::py
