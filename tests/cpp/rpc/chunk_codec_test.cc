// Block data in and out without copies of the chunk bytes.

#include "rpc/chunk_codec.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "korvane/block.pb.h"
#include "rpc/codec.h"
#include "rpc/pb.h"
#include "testing/support/hex.h"

namespace korvane {
namespace {

using testing::hex;
using testing::unhex;

// The data must come back as views into the slices it arrived in.
TEST(ReadChunk, DataStaysInReceivedSlices) {
  const std::string data(1 << 20, 'z');
  // Both lengths are varints. The inner one, 80 80 40, is 1048576, the size of the data; the outer
  // one, 84 80 40, is 1048580, which adds the four bytes of the inner key and length.
  std::string header = unhex("0A 84 80 40 0A 80 80 40");  // chunk { data: <1 MiB> }
  // The first cut falls inside the outer length varint and the last one 1000 bytes into the data,
  // so both a header and a payload span slices.
  grpc::Slice parts[] = {grpc::Slice(header.substr(0, 3)), grpc::Slice(header.substr(3)),
                         grpc::Slice(data.substr(0, 1000)), grpc::Slice(data.substr(1000))};
  grpc::ByteBuffer in(parts, 4);  // shares the slices' memory

  rpc::ReadChunk chunk;
  ASSERT_TRUE(rpc::decode_read_response(in, &chunk).ok());
  EXPECT_TRUE(chunk.has_chunk);
  EXPECT_TRUE(chunk.has_data);
  ASSERT_EQ(chunk.data.size(), data.size());
  ASSERT_EQ(chunk.data.piece_count(), 2u);
  // Comparing addresses rather than contents is what proves that no copy was made: each piece
  // starts exactly where its slice does.
  EXPECT_EQ(static_cast<const void*>(chunk.data.piece(0).data()), parts[2].begin());
  EXPECT_EQ(static_cast<const void*>(chunk.data.piece(1).data()), parts[3].begin());
  EXPECT_EQ(chunk.data.to_string(), data);
}

// One wire input with the presence flags and data expected from it. Presence is separate from
// content: "0A 00" and "0A 02 0A 00" both give empty data, but only the second has the data field.
struct ReadCase {
  const char* name;
  const char* input;
  bool has_chunk;
  bool has_data;
  const char* data;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadChunkCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadChunkCases, MatchesGenericDecode) {
  const ReadCase& c = GetParam();
  rpc::ReadChunk chunk;
  // The true argument cuts the input into one slice per byte, so every key, length and value
  // crosses slice boundaries.
  ASSERT_TRUE(rpc::decode_read_response(testing::buffer_of(unhex(c.input), true), &chunk).ok());
  EXPECT_EQ(chunk.has_chunk, c.has_chunk);
  EXPECT_EQ(chunk.has_data, c.has_data);
  EXPECT_EQ(chunk.data.to_string(), c.data);

  // The generic decoder reads the same bytes uncut and must meet the same expectations, which ties
  // the special decoder to its behaviour.
  pb::block::ReadResponse generic;
  ASSERT_TRUE(rpc::decode_message(testing::buffer_of(unhex(c.input)), &generic).ok());
  EXPECT_EQ(generic.has_chunk(), c.has_chunk);
  EXPECT_EQ(generic.chunk().has_data(), c.has_data);
  EXPECT_EQ(generic.chunk().data(), c.data);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ReadChunkCases,
    ::testing::Values(
        ReadCase{"empty", "", false, false, ""},
        ReadCase{"chunk_without_data", "0A 00", true, false, ""},
        ReadCase{"empty_data", "0A 02 0A 00", true, true, ""},
        // Repeated chunks merge: the last data wins, a later
        // chunk without data keeps it.
        ReadCase{"merged_chunks", "0A 03 0A 01 41 0A 03 0A 01 42 0A 00", true, true, "B"},
        ReadCase{"unknown_fields_around", "10 01 0A 05 0A 01 43 18 02 1A 00", true, true, "C"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadChunk, FaultHasTheGenericText) {
  rpc::ReadChunk chunk;
  // The input is a chunk of two bytes whose field 1 arrives as a varint. The error text names the
  // innermost field first, then the one that holds it.
  grpc::Status status = rpc::decode_read_response(testing::buffer_of(unhex("0A 02 08 01")), &chunk);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(),
            "failed to decode Protobuf message: Chunk.data: ReadResponse.chunk: "
            "invalid wire type: Varint (expected LengthDelimited)");
}

TEST(WriteChunk, SameBytesAsTheMessage) {
  // The sizes cover length varints of one, two and three bytes: 3 fits in one, 200 needs two and
  // 70000 needs three. Zero checks that empty data is still written as a present field.
  for (std::size_t size : {0u, 3u, 200u, 70000u}) {
    std::string data(size, 'd');
    pb::block::WriteRequest request;
    request.mutable_chunk()->set_data(data);
    grpc::ByteBuffer expected;
    ASSERT_TRUE(rpc::encode_message(request, &expected).ok());

    grpc::ByteBuffer fast = rpc::encode_write_chunk(
        std::span(reinterpret_cast<const std::byte*>(data.data()), data.size()));
    EXPECT_EQ(hex(testing::bytes_of(fast)), hex(testing::bytes_of(expected))) << size;
  }
}

}  // namespace
}  // namespace korvane
