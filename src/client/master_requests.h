#pragma once

// The requests of the master's file-system service, built from a call's
// arguments: pure functions, so that their bytes are tested without a
// cluster. Every field the client sets, and every field it leaves out, is
// decided here; the calls in master.cc only send what these return.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "rpc/pb.h"

namespace com::drelna::vey::korvane::grpc::file {
class GetStatusPRequest;
class ListStatusPRequest;
class CreateDirectoryPRequest;
class RemovePRequest;
class RenamePRequest;
class RemoveBlocksPRequest;
class CreateFilePRequest;
class CreateFilePOptions;
class CompleteFilePRequest;
class ScheduleAsyncPersistencePRequest;
}  // namespace com::drelna::vey::korvane::grpc::file

namespace korvane {

// The SDK's delete options, in this order; passed to the master unchanged.
struct DeleteOptions {
  bool recursive = false;
  bool unchecked = false;
  bool korvane_only = false;
};

// The identifier of a writing operation, sent with the completion of its
// file (an FsOpPId on the wire: two optional 64-bit halves).
struct OperationId {
  std::optional<std::int64_t> most_significant_bits;
  std::optional<std::int64_t> least_significant_bits;
};

// Paths go out unchanged (no check, no normalisation; an empty path is still
// written). Options messages are always present, empty where nothing is set.

// Path; options empty.
pb::file::GetStatusPRequest get_status_request(std::string_view path);
// Path; options: field 2 = 2 only when recursive, field 4 = recursive always.
pb::file::ListStatusPRequest list_status_request(std::string_view path, bool recursive);
// Path; options: recursive, allow_exists = true, mode owner 8 / group 6 / other 6.
pb::file::CreateDirectoryPRequest create_directory_request(std::string_view path, bool recursive);
// Path; options: all three flags always written, on the wire in the order
// recursive, korvane_only, unchecked (not the record's order).
pb::file::RemovePRequest remove_request(std::string_view path, DeleteOptions options);
// Source, destination; options empty.
pb::file::RenamePRequest rename_request(std::string_view src, std::string_view dst);
// The ids in the caller's order, duplicates kept, unpacked.
pb::file::RemoveBlocksPRequest remove_blocks_request(const std::vector<std::int64_t>& block_ids);
// Path; the caller's options copied unchanged.
pb::file::CreateFilePRequest create_file_request(std::string_view path,
                                                 const pb::file::CreateFilePOptions& options);
// Path; options: ufs_length when given (0 included); the common options only
// with an operation id, and then holding only that id.
pb::file::CompleteFilePRequest complete_file_request(
    std::string_view path, std::optional<std::int64_t> ufs_length,
    const std::optional<OperationId>& operation_id);
// Path; options: the wait time when given (0 included).
pb::file::ScheduleAsyncPersistencePRequest schedule_async_persistence_request(
    std::string_view path, std::optional<std::int64_t> persistence_wait_time);

}  // namespace korvane
