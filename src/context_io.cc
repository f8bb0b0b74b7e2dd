// The file readers and writers on a context: io takes the context's
// services, never the context itself, so these forms live with the context.

#include "context.h"
#include "io/file_in_stream.h"
#include "io/file_reader.h"
#include "io/file_writer.h"

namespace korvane {

// Forwards each context-based form of the file reads, writes and opens to the overload that takes
// the context's io services, and returns that overload's awaitable unchanged. None of these
// functions is a coroutine, so the context is dereferenced during the call itself, before anything
// is awaited, and must not be null. Paths, allocators and options arrive by value and are moved
// on.
boost::asio::awaitable<Result<FileBytes>> KorvaneFileReader::read_file_with_context(
    std::shared_ptr<FileSystemContext> context, std::string path, FileBufferAllocator allocate) {
  return read_file(context->io_services(), std::move(path), std::move(allocate));
}

boost::asio::awaitable<Result<FileBytes>> KorvaneFileReader::read_range_with_context(
    std::shared_ptr<FileSystemContext> context, std::string path, std::uint64_t offset,
    std::uint64_t length, FileBufferAllocator allocate) {
  return read_range(context->io_services(), std::move(path), offset, length, std::move(allocate));
}

boost::asio::awaitable<Result<std::unique_ptr<KorvaneFileInStream>>> KorvaneFileInStream::open(
    std::shared_ptr<FileSystemContext> context, std::string path) {
  return open(context->io_services(), std::move(path));
}

boost::asio::awaitable<Result<std::unique_ptr<KorvaneFileWriter>>> KorvaneFileWriter::create(
    std::shared_ptr<FileSystemContext> context, std::string path,
    std::optional<pb::file::CreateFilePOptions> options) {
  return create(context->io_services(), std::move(path), std::move(options));
}

// The span does not own its bytes and passing it on copies none, so the caller keeps them alive
// while the returned awaitable runs.
boost::asio::awaitable<Result<std::uint64_t>> KorvaneFileWriter::write_file(
    std::shared_ptr<FileSystemContext> context, std::string path, std::span<const std::byte> data,
    std::optional<pb::file::CreateFilePOptions> options) {
  return write_file(context->io_services(), std::move(path), data, std::move(options));
}

}  // namespace korvane
