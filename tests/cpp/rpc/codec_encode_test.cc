// Wire bytes of the requests the client sends, byte for byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

#include "korvane/block.pb.h"
#include "korvane/file.pb.h"
#include "korvane/metric.pb.h"
#include "korvane/sasl.pb.h"
#include "korvane/version.pb.h"
#include "rpc/codec.h"
#include "rpc/pb.h"
#include "rpc/pb_text.h"
#include "testing/support/hex.h"
#include "testing/support/matchers.h"

namespace korvane {
namespace {

using google::protobuf::Message;
using korvane::testing::IsOk;
using testing::hex;

// Encodes a message and returns its bytes as hex text, which makes a mismatch readable. The check
// is EXPECT because ASSERT returns without a value and does not compile in a function that returns
// a string.
std::string encode_hex(const Message& msg) {
  grpc::ByteBuffer out;
  grpc::Status status = rpc::encode_message(msg, &out);
  EXPECT_THAT(status, IsOk());
  return hex(testing::bytes_of(out));
}

// One request and the exact bytes it must produce.
struct GoldenCase {
  const char* name;
  // A factory rather than a message, so each test builds its own instance and the static tables
  // hold no messages.
  std::function<std::unique_ptr<Message>()> build;
  // Hex bytes separated by spaces; they are parsed before the comparison, so the spacing carries
  // no meaning.
  const char* expected;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// Creates an M, lets the callback fill it and returns it through the base class. Callers must name
// M, because it cannot be deduced from a lambda; naming it also gives the lambda's auto& parameter
// its type.
template <class M>
std::unique_ptr<Message> make(const std::function<void(M&)>& fill) {
  auto msg = std::make_unique<M>();
  fill(*msg);
  return msg;
}

// Requests for the file service. Fields go out in field-number order, and a field that was set is
// written even when its value is false or 0. A negative write type is sign-extended to 64 bits and
// so takes ten bytes: nine from FF FF onwards and a final 01.
const GoldenCase kMasterRequests[] = {
    {.name = "get_status_with_empty_options",
     .build =
         [] {
           return make<pb::file::GetStatusPRequest>([](auto& m) {
             m.set_path("/a");
             // Calling the mutable accessor is enough to make the submessage present, and it is
             // written as 12 00: key and zero length. Without the call those two bytes would be
             // absent.
             m.mutable_options();
           });
         },
     .expected = "0A 02 2F 61 12 00"},
    {.name = "rename_with_empty_options",
     .build =
         [] {
           return make<pb::file::RenamePRequest>([](auto& m) {
             m.set_src("/a");
             m.set_dst("/b");
             m.mutable_options();
           });
         },
     .expected = "0A 02 2F 61 12 02 2F 62 1A 00"},
    {.name = "remove_blocks_unpacked_duplicates_kept",
     .build =
         [] {
           return make<pb::file::RemoveBlocksPRequest>([](auto& m) {
             // Each id gets its own 08 key, so the list is not packed, and the repeated 1 is sent
             // twice. 300 becomes AC 02: its low seven bits are 44, sent as AC with the
             // continuation bit, and 2 * 128 makes up the rest.
             for (std::int64_t id : {1, 300, 1}) m.add_block_ids(id);
           });
         },
     .expected = "08 01 08 AC 02 08 01"},
    {.name = "remove_blocks_without_ids",
     .build = [] { return make<pb::file::RemoveBlocksPRequest>([](auto&) {}); },
     .expected = ""},
    {.name = "remove_recursive_only",
     .build =
         [] {
           return make<pb::file::RemovePRequest>([](auto& m) {
             m.set_path("/a");
             m.mutable_options()->set_recursive(true);
             // Setting false explicitly still costs two bytes per field, here 10 00 and 18 00,
             // which brings the options to the six bytes given by their length.
             m.mutable_options()->set_korvane_only(false);
             m.mutable_options()->set_unchecked(false);
           });
         },
     .expected = "0A 02 2F 61 12 06 08 01 10 00 18 00"},
    {.name = "remove_options_unchecked_only",
     .build =
         [] {
           return make<pb::file::RemovePOptions>([](auto& m) {
             m.set_recursive(false);
             // Set before korvane_only but written after it: the wire order follows the field
             // numbers, not the order of the setters.
             m.set_unchecked(true);
             m.set_korvane_only(false);
           });
         },
     .expected = "08 00 10 00 18 01"},
    {.name = "schedule_persistence_wait_time_zero",
     .build =
         [] {
           return make<pb::file::ScheduleAsyncPersistencePRequest>([](auto& m) {
             m.set_path("/a");
             // An explicit zero is written as 10 00 inside the options. The next case leaves the
             // field unset and gets empty options, so the two requests differ on the wire.
             m.mutable_options()->set_persistence_wait_time(0);
           });
         },
     .expected = "0A 02 2F 61 12 02 10 00"},
    {.name = "schedule_persistence_without_wait_time",
     .build =
         [] {
           return make<pb::file::ScheduleAsyncPersistencePRequest>([](auto& m) {
             m.set_path("/a");
             m.mutable_options();
           });
         },
     .expected = "0A 02 2F 61 12 00"},
    {.name = "complete_options_with_operation_id",
     .build =
         [] {
           return make<pb::file::CompleteFilePOptions>([](auto& m) {
             m.set_ufs_length(5);
             // Reaching through common_options creates both levels. The inner id takes four bytes
             // (08 01 10 02); its key and length make six, which is the length of common_options.
             auto* id = m.mutable_common_options()->mutable_operation_id();
             id->set_most_significant_bits(1);
             id->set_least_significant_bits(2);
           });
         },
     .expected = "08 05 1A 06 22 04 08 01 10 02"},
    {.name = "complete_options_block_entry",
     .build =
         [] {
           return make<pb::file::CompleteFilePOptions>([](auto& m) {
             auto* e = m.add_entries();
             e->set_opt_int64_1(5);
             // This list is unpacked as well: 7 and 8 each follow their own key, 20.
             e->add_int64_list_4(7);
             e->add_int64_list_4(8);
           });
         },
     .expected = "32 06 08 05 20 07 20 08"},
    {.name = "create_file_mode_bits",
     .build =
         [] {
           return make<pb::file::CreateFilePOptions>([](auto& m) {
             m.mutable_mode()->set_owner_bits(7);
             m.mutable_mode()->set_group_bits(5);
             m.mutable_mode()->set_other_bits(5);
           });
         },
     .expected = "1A 06 08 07 10 05 18 05"},
    // Required fields travel even when nobody set them.
    {.name = "create_file_mode_bits_never_set",
     .build = [] { return make<pb::file::CreateFilePOptions>([](auto& m) { m.mutable_mode(); }); },
     .expected = "1A 06 08 00 10 00 18 00"},
    {.name = "create_file_negative_write_type",
     .build =
         [] { return make<pb::file::CreateFilePOptions>([](auto& m) { m.set_write_type(-1); }); },
     .expected = "20 FF FF FF FF FF FF FF FF FF 01"},
    {.name = "list_options_recursive_false_is_written",
     .build =
         [] { return make<pb::file::ListStatusPOptions>([](auto& m) { m.set_recursive(false); }); },
     .expected = "20 00"},
    {.name = "create_directory_full",
     .build =
         [] {
           return make<pb::file::CreateDirectoryPRequest>([](auto& m) {
             // An empty path is still a set field and is sent as 0A 00.
             m.set_path("");
             auto* o = m.mutable_options();
             o->set_recursive(true);
             o->set_allow_exists(true);
             // The mode takes eight bytes with its key and length, and the two flags take two
             // bytes each; together they make the options length 0C, which is 12.
             o->mutable_mode()->set_owner_bits(8);
             o->mutable_mode()->set_group_bits(6);
             o->mutable_mode()->set_other_bits(6);
           });
         },
     .expected = "0A 00 12 0C 08 01 10 01 1A 06 08 08 10 06 18 06"},
};

// Requests for the block services. Here presence carries meaning: a chunk without data is 12 00, a
// chunk with empty data is 12 02 0A 00, and a request with neither chunk nor command is empty. A
// capability that is merely touched still sends its three required fields, as 0A 00 12 00 18 00.
const GoldenCase kBlockRequests[] = {
    {.name = "read_ack",
     .build =
         [] {
           // 1048576 is 2^20, so the two low groups of seven bits are zero and the third is 64: 80
           // 80 40.
           return make<pb::block::ReadRequest>([](auto& m) { m.set_offset_received(1048576); });
         },
     .expected = "30 80 80 40"},
    {.name = "read_with_empty_capability",
     .build = [] { return make<pb::block::ReadRequest>([](auto& m) { m.mutable_capability(); }); },
     .expected = "4A 06 0A 00 12 00 18 00"},
    {.name = "positioned_read",
     .build =
         [] {
           return make<pb::block::ReadRequest>([](auto& m) {
             m.set_block_id(1);
             m.set_offset(0);
             m.set_length(300);
             m.set_chunk_size(1048576);
             m.set_position_short(true);
             // A negative value takes the full ten-byte varint after its key 58.
             m.set_prefetch_window(-1);
           });
         },
     .expected = "08 01 10 00 18 AC 02 20 80 80 40 38 01 58 FF FF FF FF FF FF FF FF FF 01"},
    {.name = "write_chunk_without_data",
     .build = [] { return make<pb::block::WriteRequest>([](auto& m) { m.mutable_chunk(); }); },
     .expected = "12 00"},
    {.name = "write_chunk_with_empty_data",
     .build =
         [] {
           // Setting the data to an empty string marks it present, which adds the 0A 00 that the
           // chunk without data lacks.
           return make<pb::block::WriteRequest>([](auto& m) { m.mutable_chunk()->set_data(""); });
         },
     .expected = "12 02 0A 00"},
    {.name = "write_neither_arm",
     .build = [] { return make<pb::block::WriteRequest>([](auto&) {}); },
     .expected = ""},
    {.name = "write_flush",
     .build =
         [] {
           return make<pb::block::WriteRequest>(
               [](auto& m) { m.mutable_command()->set_flush(true); });
         },
     .expected = "0A 02 20 01"},
    {.name = "write_ufs_file_command",
     .build =
         [] {
           return make<pb::block::WriteRequest>([](auto& m) {
             auto* c = m.mutable_command();
             c->set_request_type(pb::block::UfsFile);
             c->set_block_id(-1);
             c->set_offset(0);
             // 420 is A4 03 as a varint: 36 with the continuation bit, then 3 * 128.
             c->mutable_ufs_create_options()->set_mode(420);
             // The largest int64 has 63 one bits, which fill nine bytes exactly: eight times FF
             // and then 7F. A negative value such as the block id above needs a tenth byte.
             c->set_space_to_reserve(std::numeric_limits<std::int64_t>::max());
             c->set_async_through(false);
           });
         },
     .expected = "0A 20 08 01 10 FF FF FF FF FF FF FF FF FF 01 18 00 2A 03 20 A4 03"
                 " 30 FF FF FF FF FF FF FF FF 7F 48 00"},
    {.name = "write_cache_block_type_zero_is_written",
     .build =
         [] {
           return make<pb::block::WriteCommand>(
               [](auto& m) { m.set_request_type(pb::block::CacheBlock); });
         },
     .expected = "08 00"},
    {.name = "ufs_acl_empty_actions_present",
     .build = [] { return make<pb::block::UfsAcl>([](auto& m) { m.mutable_opt_actions_5(); }); },
     .expected = "2A 00"},
    {.name = "open_local_block_with_capability",
     .build =
         [] {
           return make<pb::block::OpenLocalBlockRequest>([](auto& m) {
             m.set_block_id(3);
             auto* cap = m.mutable_capability();
             // Only the content and the key id are set, yet the bytes also hold 12 00: the
             // required field between them is filled with its empty default.
             cap->set_content("c");
             cap->set_key_id(0);
             m.set_block_size(0);
           });
         },
     .expected = "08 03 12 07 0A 01 63 12 00 18 00 18 00"},
    {.name = "worker_list_request",
     .build = [] { return make<pb::block::GetWorkerInfoListPRequest>([](auto&) {}); },
     .expected = ""},
};

// Requests for authentication, the version query and metrics. A heartbeat metric writes its
// required metric type as 28 00 even when nothing was set. Tags are map entries with a rule of
// their own: an empty key or value is dropped from the entry, though the entry itself stays.
const GoldenCase kOtherRequests[] = {
    {.name = "sasl_first_message",
     .build =
         [] {
           return make<pb::sasl::SaslMessage>([](auto& m) {
             m.set_message_type(0);
             // The length is passed explicitly because the text starts with a null byte; built
             // from the pointer alone, the string would be empty.
             m.set_message(std::string("\0u\0p", 4));
             m.set_client_id("id");
             m.set_authentication_scheme(1);
             m.set_channel_ref("r");
           });
         },
     .expected = "08 00 12 04 00 75 00 70 1A 02 69 64 20 01 2A 01 72"},
    {.name = "sasl_later_message",
     .build =
         [] {
           return make<pb::sasl::SaslMessage>([](auto& m) {
             // The client id, scheme and channel reference are not set here, and no bytes stand in
             // for them.
             m.set_message_type(0);
             m.set_message(std::string("\0u\0p", 4));
           });
         },
     .expected = "08 00 12 04 00 75 00 70"},
    {.name = "version_probe",
     .build =
         [] {
           return make<pb::version::GetServiceVersionPRequest>([](auto& m) {
             m.set_service_type(7);
             m.set_flag(false);
           });
         },
     .expected = "08 07 10 00"},
    {.name = "heartbeat_metric_type_always_written",
     .build = [] { return make<pb::metric::HeartbeatMetric>([](auto&) {}); },
     .expected = "28 00"},
    {.name = "heartbeat_gauge_of_zero",
     .build =
         [] {
           return make<pb::metric::HeartbeatMetric>([](auto& m) {
             // A gauge of zero is sent in full, as key 21 and eight zero bytes, so a reader can
             // tell it from a metric without a value.
             m.set_value(0.0);
             m.set_metric_type(0);
           });
         },
     .expected = "21 00 00 00 00 00 00 00 00 28 00"},
    // An empty key or value is left out of its entry even when set.
    {.name = "heartbeat_tag_with_empty_key",
     .build =
         [] {
           return make<pb::metric::HeartbeatMetric>([](auto& m) {
             m.set_metric_type(1);
             auto* tag = m.add_tags();
             tag->set_key("");
             tag->set_value("x");
           });
         },
     .expected = "28 01 32 03 12 01 78"},
    {.name = "heartbeat_tags_with_empty_value_and_both_empty",
     .build =
         [] {
           return make<pb::metric::HeartbeatMetric>([](auto& m) {
             auto* tag = m.add_tags();
             tag->set_key("k");
             tag->set_value("");
             // A tag with neither key nor value still yields an entry, 32 00, so the number of
             // tags survives.
             m.add_tags();
           });
         },
     .expected = "28 00 32 03 0A 01 6B 32 00"},
    {.name = "heartbeat_options_without_metrics",
     .build =
         [] {
           return make<pb::metric::MetricsHeartbeatPRequest>([](auto& m) { m.mutable_options(); });
         },
     .expected = "0A 00"},
    {.name = "heartbeat_nested_metric",
     .build =
         [] {
           return make<pb::metric::MetricsHeartbeatPRequest>([](auto& m) {
             auto* client = m.mutable_options()->add_client_metrics();
             client->set_source("s");
             auto* metric = client->add_metrics();
             // The metric type is left unset, and the trailing 28 00 shows that required fields
             // are filled in nested messages too. The metric is 8 + 3 + 9 + 2 = 22 bytes, hex 16.
             // The source and the metric's header bring its parent to 27, hex 1B, and one more
             // header gives the outer 1D.
             metric->set_component("Client");
             metric->set_name("N");
             metric->set_value(1.0);
           });
         },
     .expected = "0A 1D 0A 1B 0A 01 73 12 16 0A 06 43 6C 69 65 6E 74 1A 01 4E"
                 " 21 00 00 00 00 00 00 F0 3F 28 00"},
};

class GoldenEncoding : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenEncoding, MatchesWireBytes) {
  std::unique_ptr<Message> msg = GetParam().build();
  // The expected text goes through unhex and hex again, so both sides have the same format and
  // only the bytes can differ.
  EXPECT_EQ(encode_hex(*msg), hex(testing::unhex(GetParam().expected)));
}

// The case name becomes part of the test name, so it has to be unique within its table and hold
// only letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<GoldenCase>& info) { return info.param.name; }

// Each table gets a prefix of its own, so one group of requests can be selected with a test
// filter.
INSTANTIATE_TEST_SUITE_P(MasterRequests, GoldenEncoding, ::testing::ValuesIn(kMasterRequests),
                         case_name);
INSTANTIATE_TEST_SUITE_P(BlockRequests, GoldenEncoding, ::testing::ValuesIn(kBlockRequests),
                         case_name);
INSTANTIATE_TEST_SUITE_P(OtherRequests, GoldenEncoding, ::testing::ValuesIn(kOtherRequests),
                         case_name);

// Filling required fields must not touch the caller's message.
TEST(Encode, LeavesCallerMessageUnchanged) {
  pb::file::CreateFilePOptions options;
  options.mutable_mode();
  // The returned hex is of no interest here; the call is made for any effect it might have on its
  // argument.
  encode_hex(options);
  // The encoded bytes contain the owner bits as 0, but the caller's mode must still report them as
  // unset. Filling the caller's object in place would turn "not given" into an explicit zero.
  EXPECT_FALSE(options.mode().has_owner_bits());
}

TEST(OperationIdText, ShowsEachHalfOrItsAbsence) {
  pb::file::FsOpPId id;
  EXPECT_EQ(rpc::fs_op_pid_text(id),
            "FsOpPId { most_significant_bits: None, least_significant_bits: None }");
  // The halves are signed, so -1 must appear as -1 and not as a large unsigned number. Some(...)
  // and None in the text keep a half that is 0 distinct from one that was not set.
  id.set_most_significant_bits(-1);
  id.set_least_significant_bits(2);
  EXPECT_EQ(rpc::fs_op_pid_text(id),
            "FsOpPId { most_significant_bits: Some(-1), least_significant_bits: Some(2) }");
}

}  // namespace
}  // namespace korvane
