/*
 * Fills one protobuf message per master call from plain arguments and returns it by value, with no
 * shared state and no required order of calls. Where a request has options, mutable_options()
 * creates the submessage, which marks it present even if nothing in it is set afterwards. Optional
 * arguments become fields only when they hold a value, so an absent argument stays distinct from a
 * zero.
 */
#include "client/master_requests.h"

#include "korvane/file.pb.h"

namespace korvane {
namespace {

namespace pf = pb::file;

// Permission bits sent with every directory creation.
constexpr int kDirOwnerBits = 8;
constexpr int kDirGroupBits = 6;
constexpr int kDirOtherBits = 6;

// The value of ListStatusPOptions field 2 that goes with a recursive listing.
constexpr int kRecursiveListingHint = 2;

}  // namespace

pf::GetStatusPRequest get_status_request(std::string_view path) {
  pf::GetStatusPRequest request;
  request.set_path(std::string(path));
  // Called for its side effect: it creates the empty submessage, so the field is written with
  // length zero instead of being left out.
  request.mutable_options();
  return request;
}

pf::ListStatusPRequest list_status_request(std::string_view path, bool recursive) {
  pf::ListStatusPRequest request;
  request.set_path(std::string(path));
  pf::ListStatusPOptions* options = request.mutable_options();
  // Stays unset for a plain listing rather than being written as 0, unlike recursive below, which
  // is written even when false.
  if (recursive) options->set_opt_int32_2(kRecursiveListingHint);
  options->set_recursive(recursive);
  return request;
}

pf::CreateDirectoryPRequest create_directory_request(std::string_view path, bool recursive) {
  pf::CreateDirectoryPRequest request;
  request.set_path(std::string(path));
  pf::CreateDirectoryPOptions* options = request.mutable_options();
  options->set_recursive(recursive);
  options->set_allow_exists(true);
  pf::PModeBits* mode = options->mutable_mode();
  mode->set_owner_bits(kDirOwnerBits);
  mode->set_group_bits(kDirGroupBits);
  mode->set_other_bits(kDirOtherBits);
  return request;
}

// The flags are copied by name because DeleteOptions has another field order than these setters. A
// positional {true, false, true} means recursive and korvane_only, not recursive and unchecked.
pf::RemovePRequest remove_request(std::string_view path, DeleteOptions flags) {
  pf::RemovePRequest request;
  request.set_path(std::string(path));
  pf::RemovePOptions* options = request.mutable_options();
  options->set_recursive(flags.recursive);
  options->set_korvane_only(flags.korvane_only);
  options->set_unchecked(flags.unchecked);
  return request;
}

pf::RenamePRequest rename_request(std::string_view src, std::string_view dst) {
  pf::RenamePRequest request;
  request.set_src(std::string(src));
  request.set_dst(std::string(dst));
  request.mutable_options();
  return request;
}

pf::RemoveBlocksPRequest remove_blocks_request(const std::vector<std::int64_t>& block_ids) {
  pf::RemoveBlocksPRequest request;
  // Appends the whole range: {7, 7, 3} gives three entries, and an empty vector leaves the field
  // with none.
  request.mutable_block_ids()->Add(block_ids.begin(), block_ids.end());
  return request;
}

// The options are deep-copied, so the caller may reuse its own message afterwards, and what is
// unset there stays unset here.
pf::CreateFilePRequest create_file_request(std::string_view path,
                                           const pf::CreateFilePOptions& options) {
  pf::CreateFilePRequest request;
  request.set_path(std::string(path));
  *request.mutable_options() = options;
  return request;
}

pf::CompleteFilePRequest complete_file_request(std::string_view path,
                                               std::optional<std::int64_t> ufs_length,
                                               const std::optional<OperationId>& operation_id) {
  pf::CompleteFilePRequest request;
  request.set_path(std::string(path));
  pf::CompleteFilePOptions* options = request.mutable_options();
  if (ufs_length) options->set_ufs_length(*ufs_length);
  if (operation_id) {
    // Both mutable_ calls create their message, so they must stay inside this test. An id with
    // neither half set still sends an empty FsOpPId.
    pf::FsOpPId* id = options->mutable_common_options()->mutable_operation_id();
    if (operation_id->most_significant_bits) {
      id->set_most_significant_bits(*operation_id->most_significant_bits);
    }
    if (operation_id->least_significant_bits) {
      id->set_least_significant_bits(*operation_id->least_significant_bits);
    }
  }
  return request;
}

pf::ScheduleAsyncPersistencePRequest schedule_async_persistence_request(
    std::string_view path, std::optional<std::int64_t> persistence_wait_time) {
  pf::ScheduleAsyncPersistencePRequest request;
  request.set_path(std::string(path));
  pf::ScheduleAsyncPersistencePOptions* options = request.mutable_options();
  // Tests presence, not value: a zero or negative wait is passed on as given.
  if (persistence_wait_time) options->set_persistence_wait_time(*persistence_wait_time);
  return request;
}

}  // namespace korvane
