// Decoding of received messages: values, merging, skipping, and the exact
// text of every decode fault, with the input whole or cut into one slice per
// byte.

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "korvane/block.pb.h"
#include "korvane/file.pb.h"
#include "korvane/metric.pb.h"
#include "korvane/sasl.pb.h"
#include "korvane/version.pb.h"
#include "rpc/codec.h"
#include "rpc/pb.h"
#include "testing/support/hex.h"
#include "testing/support/matchers.h"

namespace korvane {
namespace {

using google::protobuf::Message;
using korvane::testing::IsOk;
using testing::unhex;

// One input and what decoding it must give. The outcome serves both kinds of case: text that
// starts with kPrefix is an expected error, and anything else is the expected message.
struct DecodeCase {
  std::string name;
  // Points at a generated default instance, which lives as long as the program, so the case does
  // not own it. It serves only as a prototype for making fresh messages.
  const Message* type;
  std::string input;    // raw bytes
  std::string outcome;  // the decoded message in text form, or the error text
};

// Test listings show the case's name rather than its raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Does two jobs: it completes the expected error texts, and it is how the test tells a fault from
// a value.
const std::string kPrefix = "failed to decode Protobuf message: ";

// Builds a success case. The text must match ShortDebugString, so fields stand on one line in
// field-number order whatever their order on the wire.
DecodeCase ok(std::string name, const Message& type, std::string_view hex_input, std::string text) {
  return {std::move(name), &type, unhex(hex_input), std::move(text)};
}

// Builds a failure case from the part of the error that follows kPrefix. Without the prefix the
// test would take the case for a success.
DecodeCase fails(std::string name, const Message& type, std::string_view hex_input,
                 std::string error) {
  return {std::move(name), &type, unhex(hex_input), kPrefix + error};
}

// n unknown groups (tag 30) nested in each other.
std::string nested_groups(int n) {
  // F3 01 is the varint 243, which is 30 * 8 + 3, tag 30 with the start-group wire type; F4 01 is
  // 244, the matching end. All starts come before all ends, so the depth is n and the size is 4n
  // bytes.
  std::string out;
  for (int i = 0; i < n; ++i) out += unhex("F3 01");
  for (int i = 0; i < n; ++i) out += unhex("F4 01");
  return out;
}

// Wraps a body as field 1, length-delimited, with the length written as a varint. The 396 bytes of
// 99 nested groups get the header 0A 8C 03: the low seven bits of 396 are 12, sent as 8C with the
// continuation bit, and the remaining 3 follows.
std::string in_file_info_of_get_status(const std::string& body) {
  std::string out = unhex("0A");
  // The loop has no end condition because the last byte is written inside it. An empty body
  // therefore still gets its one length byte, 00.
  for (std::size_t n = body.size();; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<char>(n));
      break;
    }
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
  }
  return out + body;
}

// Inputs that must decode. They fix how repeated occurrences combine: scalars and strings keep the
// last value, singular messages merge field by field, repeated fields append, and a map entry with
// a known key replaces the earlier one. Unknown fields of any wire type are skipped, and the
// expected text shows nothing of them.
std::vector<DecodeCase> values_and_merging() {
  const auto& file_info = pb::file::FileInfo::default_instance();
  // Some inputs worked through: 62 02 05 07 is field 12 packed with 5 and 7, and 60 09 adds 9
  // unpacked. The varint 81 80 80 80 10 is 2^32 + 1, which an int32 field cuts to 1. The padded
  // key 88 80 80 80 80 00 still means 8, field 1 as a varint. The last two cases sit right at the
  // nesting limit: 100 groups pass at the top level, but only 99 inside a submessage, since that
  // uses up one level itself.
  return {
      ok("packed_then_unpacked_block_ids", file_info, "62 02 05 07 60 09",
         "block_ids: 5 block_ids: 7 block_ids: 9"),
      ok("bool_from_varint_two", file_info, "40 02", "completed: true"),
      ok("bool_false_counts_as_set", file_info, "40 00", "completed: false"),
      ok("int32_from_ten_byte_minus_one", file_info, "80 01 FF FF FF FF FF FF FF FF FF 01",
         "mode: -1"),
      ok("int32_keeps_low_32_bits", file_info, "80 01 81 80 80 80 10", "mode: 1"),
      ok("last_string_wins", file_info, "12 01 61 12 01 62", "name: \"b\""),
      ok("repeated_acl_merges", file_info,
         "C2 01 08 0A 01 6F 1A 03 12 01 78 C2 01 08 12 01 67 1A 03 12 01 79",
         "acl { owner: \"o\" owning_group: \"g\" entries { subject: \"x\" } "
         "entries { subject: \"y\" } }"),
      ok("xattr_duplicate_key_keeps_last", file_info,
         "DA 01 06 0A 01 6B 12 01 01 DA 01 06 0A 01 6B 12 01 02",
         "xattr { key: \"k\" value: \"\\002\" }"),
      ok("xattr_key_only", file_info, "DA 01 03 0A 01 6B", "xattr { key: \"k\" value: \"\" }"),
      ok("xattr_value_only", file_info, "DA 01 03 12 01 78", "xattr { key: \"\" value: \"x\" }"),
      ok("unknown_tag_skipped", file_info, "F0 01 05 08 07", "file_id: 7"),
      ok("unknown_tag_of_block_location", pb::file::BlockLocation::default_instance(),
         "08 07 1A 01 00", "worker_id: 7"),
      ok("unknown_fields_of_every_wire_type", file_info,
         "F0 01 05 F1 01 01 02 03 04 05 06 07 08 F2 01 01 00 F3 01 08 01 F4 01 F5 01 01 02 03 04",
         ""),
      ok("padded_key_and_length", file_info, "88 80 80 80 80 00 05 1A 81 80 80 80 80 00 61",
         "file_id: 5 path: \"a\""),
      ok("acl_actions_packed_and_unpacked", pb::file::PAclEntry::default_instance(),
         "1A 02 01 02 18 03", "actions: 1 actions: 2 actions: 3"),
      ok("empty_list", pb::file::ListStatusPResponse::default_instance(), "", ""),
      ok("status_without_file_info", pb::file::GetStatusPResponse::default_instance(), "", ""),
      ok("worker_list_empty", pb::block::GetWorkerInfoListPResponse::default_instance(), "", ""),
      ok("worker_infos_keep_duplicates", pb::block::GetWorkerInfoListPResponse::default_instance(),
         "0A 02 08 01 0A 02 08 01 10 05",
         "worker_infos { id: 1 } worker_infos { id: 1 } last_updated_timestamp: 5"),
      ok("worker_rate_limit_double", pb::block::WorkerInfo::default_instance(),
         "61 00 00 00 00 00 00 F8 3F 70 01 08 02", "id: 2 sync_cache_rate_limit: 1.5"),
      ok("read_response_unknown_before_chunk", pb::block::ReadResponse::default_instance(),
         "10 05 0A 03 0A 01 41", "chunk { data: \"A\" }"),
      ok("sasl_unknown_tag", pb::sasl::SaslMessage::default_instance(), "30 01 08 01",
         "message_type: 1"),
      ok("version_absent", pb::version::GetServiceVersionPResponse::default_instance(), "", ""),
      ok("field_less_reply_skips", pb::file::RemovePResponse::default_instance(), "08 05", ""),
      ok("heartbeat_reply_skips", pb::metric::MetricsHeartbeatPResponse::default_instance(),
         "0A 01 00", ""),
      {"hundred_nested_groups", &file_info, nested_groups(100), ""},
      {"ninety_nine_groups_one_level_down", &pb::file::GetStatusPResponse::default_instance(),
       in_file_info_of_get_status(nested_groups(99)), "file_info { }"},
  };
}

// Inputs that must fail, each with its full error text. The text lists the fields from the
// innermost outwards and then the cause. A fault in a key, or in skipping an unknown field, names
// no field of that message, because none had been identified.
std::vector<DecodeCase> faults() {
  const auto& file_info = pb::file::FileInfo::default_instance();
  const auto& status = pb::file::GetStatusPResponse::default_instance();
  // In the first case 0A 07 opens file_info, 9A 01 04 a file block info, 0A 02 the block info, and
  // 10 FF is a length whose varint never ends; hence four names before the cause. A tenth varint
  // byte may only add bit 63, so 02 there is too large. "Buffer underflow" means that the input
  // ran out, while "delimited length exceeded" means that bytes were there but lay beyond the
  // enclosing length: in 62 01 80 01 the packed length is 1 but the varint takes two bytes.
  return {
      fails("bad_varint_four_levels_down", status, "0A 07 9A 01 04 0A 02 10 FF",
            "BlockInfo.length: FileBlockInfo.block_info: FileInfo.file_block_infos: "
            "GetStatusPResponse.file_info: invalid varint"),
      fails("varint_longer_than_ten_bytes", file_info, "08 FF FF FF FF FF FF FF FF FF FF 01",
            "FileInfo.file_id: invalid varint"),
      fails("varint_beyond_64_bits", file_info, "08 FF FF FF FF FF FF FF FF FF 02",
            "FileInfo.file_id: invalid varint"),
      fails("key_cut_off", file_info, "80", "invalid varint"),
      fails("key_above_32_bits", file_info, "80 80 80 80 10", "invalid key value: 4294967296"),
      fails("wire_type_six", file_info, "0E", "invalid wire type value: 6"),
      fails("wire_type_seven", file_info, "0F", "invalid wire type value: 7"),
      fails("tag_zero_in_field_less_reply", pb::file::RenamePResponse::default_instance(), "00",
            "invalid tag value: 0"),
      fails("file_id_length_delimited", status, "0A 03 0A 01 00",
            "FileInfo.file_id: GetStatusPResponse.file_info: "
            "invalid wire type: LengthDelimited (expected Varint)"),
      fails("file_infos_as_varint", pb::file::ListStatusPResponse::default_instance(), "08 01",
            "ListStatusPResponse.file_infos: invalid wire type: Varint (expected LengthDelimited)"),
      fails("known_field_as_group", file_info, "2B 2C",
            "FileInfo.length: invalid wire type: StartGroup (expected Varint)"),
      // An end-group key of a known tag is a wrong wire type, not a stray end.
      fails("known_field_as_end_group", file_info, "0C",
            "FileInfo.file_id: invalid wire type: EndGroup (expected Varint)"),
      fails("actions_as_fixed32", pb::file::PAclEntry::default_instance(), "1D 01 00 00 00",
            "PAclEntry.actions: invalid wire type: ThirtyTwoBit (expected Varint)"),
      fails("rate_limit_as_varint", pb::block::GetWorkerInfoListPResponse::default_instance(),
            "0A 02 60 01",
            "WorkerInfo.sync_cache_rate_limit: GetWorkerInfoListPResponse.worker_infos: "
            "invalid wire type: Varint (expected SixtyFourBit)"),
      fails("write_offset_length_delimited", pb::block::WriteResponse::default_instance(),
            "0A 01 00",
            "WriteResponse.offset: invalid wire type: LengthDelimited (expected Varint)"),
      fails("sasl_type_length_delimited", pb::sasl::SaslMessage::default_instance(), "0A 00",
            "SaslMessage.message_type: invalid wire type: LengthDelimited (expected Varint)"),
      fails(
          "version_as_fixed64", pb::version::GetServiceVersionPResponse::default_instance(),
          "09 00 00 00 00 00 00 00 00",
          "GetServiceVersionPResponse.version: invalid wire type: SixtyFourBit (expected Varint)"),
      // An xattr entry under another wire type is refused, not read as if it
      // were length-delimited (which would consume the following bytes).
      fails("xattr_as_varint", file_info, "D8 01 05 08 07",
            "FileInfo.xattr: invalid wire type: Varint (expected LengthDelimited)"),
      fails("xattr_as_fixed32", file_info, "DD 01 02 0A 00 00",
            "FileInfo.xattr: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"),
      fails("xattr_entry_fault_names_only_xattr", file_info, "DA 01 02 08 01",
            "FileInfo.xattr: invalid wire type: Varint (expected LengthDelimited)"),
      fails("xattr_key_not_utf8", file_info, "DA 01 03 0A 01 FF",
            "FileInfo.xattr: invalid string value: data is not UTF-8 encoded"),
      fails("path_not_utf8", file_info, "1A 01 FF",
            "FileInfo.path: invalid string value: data is not UTF-8 encoded"),
      fails("surrogate_not_utf8", file_info, "1A 03 ED A0 80",
            "FileInfo.path: invalid string value: data is not UTF-8 encoded"),
      fails("overlong_not_utf8", file_info, "1A 02 C0 AF",
            "FileInfo.path: invalid string value: data is not UTF-8 encoded"),
      fails("block_path_not_utf8", pb::block::OpenLocalBlockResponse::default_instance(),
            "0A 02 61 FE",
            "OpenLocalBlockResponse.path: invalid string value: data is not UTF-8 encoded"),
      fails("string_past_end", file_info, "1A 05 61", "FileInfo.path: buffer underflow"),
      fails("double_past_end", pb::block::WorkerInfo::default_instance(), "61 00 00 00",
            "WorkerInfo.sync_cache_rate_limit: buffer underflow"),
      fails("unknown_fixed64_past_end", file_info, "F1 01 00 00", "buffer underflow"),
      fails("unknown_bytes_past_end", file_info, "F2 01 02 00", "buffer underflow"),
      fails("nested_message_past_end", status, "0A 05 08 01",
            "GetStatusPResponse.file_info: buffer underflow"),
      fails("fields_past_nested_length", status, "0A 01 08 05",
            "GetStatusPResponse.file_info: delimited length exceeded"),
      fails("string_past_nested_length", status, "0A 02 12 02 61 62",
            "GetStatusPResponse.file_info: delimited length exceeded"),
      fails("packed_past_its_length", file_info, "62 01 80 01",
            "FileInfo.block_ids: delimited length exceeded"),
      fails("end_group_without_start", file_info, "F4 01", "unexpected end group tag"),
      fails("end_group_of_other_tag", file_info, "F3 01 FC 01", "unexpected end group tag"),
      fails("group_never_ended", file_info, "F3 01 08 01", "invalid varint"),
      {"hundred_and_one_nested_groups", &file_info, nested_groups(101),
       kPrefix + "recursion limit reached"},
      {"hundred_groups_one_level_down", &status, in_file_info_of_get_status(nested_groups(100)),
       kPrefix + "GetStatusPResponse.file_info: recursion limit reached"},
  };
}

using Param = std::tuple<DecodeCase, bool>;

class Decode : public ::testing::TestWithParam<Param> {};

TEST_P(Decode, GivesValueOrExactError) {
  // The flag decides whether the input arrives as one slice or as one slice per byte; the expected
  // outcome is the same for both.
  const auto& [c, one_slice_per_byte] = GetParam();
  // The prototype makes an empty message of its own concrete type, so a single test body serves
  // every message type in the tables.
  std::unique_ptr<Message> msg(c.type->New());
  // F8 07 is the key 1016, tag 127 as a varint. If decode_message did not clear its target, the
  // leftover would make the size nonzero after a fault, and would show in the text or the
  // unknown-field count after a success.
  msg->ParseFromString(unhex("F8 07 01"));  // stale content must not survive
  grpc::Status status =
      rpc::decode_message(testing::buffer_of(c.input, one_slice_per_byte), msg.get());
  // The expected outcome picks the branch, not the returned status, so an input that wrongly
  // decodes, or wrongly fails, is caught by the status check of its branch.
  if (c.outcome.starts_with(kPrefix)) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), c.outcome);
    // Matters most for faults late in the input, where earlier fields had already been read: those
    // must be gone as well.
    EXPECT_EQ(msg->ByteSizeLong(), 0u) << "a failed decode hands on nothing";
  } else {
    // Fatal, so that a failed decode is reported with its status and not also as a confusing
    // mismatch of the text.
    ASSERT_THAT(status, IsOk());
    EXPECT_EQ(msg->ShortDebugString(), c.outcome);
    // Unknown fields are dropped, not kept for re-encoding.
    EXPECT_EQ(msg->GetReflection()->GetUnknownFields(*msg).field_count(), 0);
  }
}

// GoogleTest needs names that are unique within a suite and made of letters, digits and
// underscores. Each case runs twice, so the suffix keeps the two runs apart.
std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  return std::get<0>(info.param).name + (std::get<1>(info.param) ? "_sliced" : "");
}

// Combine pairs each case with false and true, so every input is decoded both whole and sliced.
INSTANTIATE_TEST_SUITE_P(Values, Decode,
                         ::testing::Combine(::testing::ValuesIn(values_and_merging()),
                                            ::testing::Bool()),
                         param_name);
// Faults are sliced too, which checks that the error text does not depend on where a slice happens
// to end.
INSTANTIATE_TEST_SUITE_P(Faults, Decode,
                         ::testing::Combine(::testing::ValuesIn(faults()), ::testing::Bool()),
                         param_name);

// Presence survives decoding: an int field sent as 0 is set, one not sent is not.
TEST(DecodePresence, ZeroIsDistinctFromAbsent) {
  pb::block::WorkerInfo info;
  // 08 00 is field 1 with the value 0. The id must count as set although it equals the default,
  // while the fields that were not sent stay unset.
  ASSERT_TRUE(rpc::decode_message(testing::buffer_of(unhex("08 00")), &info).ok());
  EXPECT_TRUE(info.has_id());
  EXPECT_FALSE(info.has_address());
  EXPECT_FALSE(info.has_alive());
}

TEST(DecodePresence, InvalidBufferIsAnEmptyBody) {
  pb::version::GetServiceVersionPResponse reply;
  // A default-constructed ByteBuffer holds no buffer at all, unlike one with zero bytes. It must
  // decode as a message without fields instead of being reported as an error.
  ASSERT_TRUE(rpc::decode_message(grpc::ByteBuffer(), &reply).ok());
  EXPECT_FALSE(reply.has_version());
}

}  // namespace
}  // namespace korvane
