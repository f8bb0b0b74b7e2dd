// The file readers on a context: io takes the context's services, never the
// context itself, so these forms live with the context.

#include "context.h"
#include "io/file_in_stream.h"
#include "io/file_reader.h"

namespace korvane {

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

}  // namespace korvane
