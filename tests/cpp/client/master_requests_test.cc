// The master requests' bytes, built without a cluster: every field the
// client sets or leaves out, for each call.

#include "client/master_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvane/file.pb.h"
#include "testing/support/hex.h"

namespace korvane {
namespace {

// Compares the serialized bytes of the master request builders with golden hex, with no master
// involved. Each table row pairs a name with a deferred builder and the expected wire bytes. The
// single test walks the table, builds one request at a time and compares both sides as normalized
// hex text. Because the comparison is on bytes, it also tells a field that was left out from one
// sent with a zero, false or empty value.
struct Row {
  const char* name;
  std::function<std::string()> bytes;  // the serialized request
  std::string hex;                     // blanks are ignored
};

// Turns a typed builder into a function that returns bytes, so requests of different message types
// fit in one table. Message has to be named at each use, because a lambda is not a std::function
// and the type cannot be deduced from it.
template <class Message>
std::function<std::string()> serialized(std::function<Message()> build) {
  // The builder is captured by value, since the parameter is gone by the time the row is run.
  return [build] { return build().SerializeAsString(); };
}

// In the hex, "0a 02 2f61" is field 1, two bytes long, holding "/a". "12 00" is field 2 present
// but empty, which differs from field 2 being absent.
TEST(MasterRequests, GoldenBytes) {
  using namespace pb::file;
  pb::file::CreateFilePOptions recursive_file;
  recursive_file.set_recursive(true);
  // 64 is 0x40, so the options serialize as "08 40 10 01": block size as field 1, then recursive
  // as field 2, although the setters ran in the other order.
  recursive_file.set_block_size_bytes(64);
  // An int64 of -1 has 64 one bits. As a varint it takes nine ff bytes of seven bits each (63
  // bits) and a last 01 for the remaining bit.
  const std::string ff9 = "ffffffffffffffffff";
  const std::vector<Row> rows = {
      {.name = "status",
       .bytes = serialized<GetStatusPRequest>([] { return get_status_request("/a"); }),
       .hex = "0a022f61 1200"},
      {.name = "status of the empty path",
       .bytes = serialized<GetStatusPRequest>([] { return get_status_request(""); }),
       .hex = "0a00 1200"},
      {.name = "listing",
       .bytes = serialized<ListStatusPRequest>([] { return list_status_request("/a", false); }),
       .hex = "0a022f61 1202 2000"},
      {.name = "recursive listing",
       .bytes = serialized<ListStatusPRequest>([] { return list_status_request("/a", true); }),
       .hex = "0a022f61 1204 1002 2001"},
      {.name = "directory",
       .bytes = serialized<CreateDirectoryPRequest>(
           [] { return create_directory_request("/a", false); }),
       .hex = "0a022f61 120c 0800 1001 1a06 0808 1006 1806"},
      {.name = "recursive directory at the empty path",
       .bytes =
           serialized<CreateDirectoryPRequest>([] { return create_directory_request("", true); }),
       .hex = "0a00 120c 0801 1001 1a06 0808 1006 1806"},
      {.name = "delete, no flag",
       .bytes = serialized<RemovePRequest>([] { return remove_request("/a", {}); }),
       .hex = "0a022f61 1206 0800 1000 1800"},
      {.name = "delete, recursive",
       .bytes =
           serialized<RemovePRequest>([] { return remove_request("/a", {.recursive = true}); }),
       .hex = "0a022f61 1206 0801 1000 1800"},
      {.name = "delete, unchecked",
       .bytes =
           serialized<RemovePRequest>([] { return remove_request("/a", {.unchecked = true}); }),
       .hex = "0a022f61 1206 0800 1000 1801"},
      {.name = "delete, korvane_only",
       .bytes =
           serialized<RemovePRequest>([] { return remove_request("/a", {.korvane_only = true}); }),
       .hex = "0a022f61 1206 0800 1001 1800"},
      {.name = "delete, every flag",
       .bytes = serialized<RemovePRequest>([] {
         // All three flags are true, so this positional form does not depend on the order in which
         // the option fields are declared.
         return remove_request("/a", {true, true, true});
       }),
       .hex = "0a022f61 1206 0801 1001 1801"},
      {.name = "rename",
       .bytes = serialized<RenamePRequest>([] { return rename_request("/a", "/b"); }),
       .hex = "0a022f61 12022f62 1a00"},
      {.name = "rename of empty paths",
       .bytes = serialized<RenamePRequest>([] { return rename_request("", ""); }),
       .hex = "0a00 1200 1a00"},
      {.name = "remove block -1",
       .bytes = serialized<RemoveBlocksPRequest>([] { return remove_blocks_request({-1}); }),
       .hex = "08" + ff9 + "01"},
      {.name = "remove blocks 5, 5 (duplicates kept, unpacked)",
       .bytes = serialized<RemoveBlocksPRequest>([] {
         // The tag 08 stands before each value. A packed field would have read "0a 02 05 05"
         // instead.
         return remove_blocks_request({5, 5});
       }),
       .hex = "0805 0805"},
      {.name = "create file without options",
       .bytes = serialized<CreateFilePRequest>(
           [] { return create_file_request("/a", CreateFilePOptions()); }),
       .hex = "0a022f61 1200"},
      {.name = "create file, options copied unchanged",
       .bytes = serialized<CreateFilePRequest>(
           [&] { return create_file_request("/a", recursive_file); }),
       .hex = "0a022f61 1204 0840 1001"},
      {.name = "complete file, nothing given",
       .bytes = serialized<CompleteFilePRequest>(
           [] { return complete_file_request("/a", std::nullopt, std::nullopt); }),
       .hex = "0a022f61 1200"},
      {.name = "complete file, ufs_length 0",
       .bytes = serialized<CompleteFilePRequest>(
           [] { return complete_file_request("/a", 0, std::nullopt); }),
       .hex = "0a022f61 1202 0800"},
      {.name = "complete file, operation id only",
       .bytes = serialized<CompleteFilePRequest>([] {
         // The lengths nest from the inside out: "0801 1002" is 4 bytes, with its tag and length
         // 6, and with the next tag and length 8, giving 1208, 1a06 and 2204.
         return complete_file_request("/a", std::nullopt, OperationId{1, 2});
       }),
       .hex = "0a022f61 1208 1a06 2204 0801 1002"},
      {.name = "complete file, operation id with one half",
       .bytes = serialized<CompleteFilePRequest>([] {
         // The missing half is left out rather than sent as 0, so each nested length is two less
         // than with both halves: 6, 4 and 2.
         return complete_file_request("/a", std::nullopt, OperationId{std::nullopt, 2});
       }),
       .hex = "0a022f61 1206 1a04 2202 1002"},
      {.name = "schedule persistence, no wait time",
       .bytes = serialized<ScheduleAsyncPersistencePRequest>(
           [] { return schedule_async_persistence_request("/a", std::nullopt); }),
       .hex = "0a022f61 1200"},
      {.name = "schedule persistence, wait time 0",
       .bytes = serialized<ScheduleAsyncPersistencePRequest>(
           [] { return schedule_async_persistence_request("/a", 0); }),
       .hex = "0a022f61 1202 1000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The expected text goes through unhex and back, which drops its blanks and gives both sides
    // the same format in a failure message.
    EXPECT_EQ(testing::hex(row.bytes()), testing::hex(testing::unhex(row.hex)));
  }
}

}  // namespace
}  // namespace korvane
