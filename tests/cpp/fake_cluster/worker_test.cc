// Smoke tests of the fake block worker through the generated sync stubs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_cluster/fake_cluster.h"
#include "stubs.h"
#include "testing/support/faults.h"

namespace korvane::fake::testing {
namespace {

using grpc::StatusCode;
using korvane::testing::only_questions;
using korvane::testing::status_fault;

// GoogleTest builds a new fixture for each test, so the tests share no blocks, faults or call
// records. Indexes such as records("ReadBlock").at(0) and exact record counts rely on that.
class FakeWorker : public ::testing::Test {
 protected:
  FakeCluster cluster;
  // Members initialise in declaration order, and this initialiser asks the cluster for its
  // worker's address, so the stub must stay declared after the cluster.
  std::unique_ptr<pb::BlockWorker::Stub> stub =
      pb::BlockWorker::NewStub(channel_to(cluster.worker_address(0)));

  // Leaves position_short unset, which makes a streamed read that expects acknowledgements; tests
  // of positioned reads set the flag on the result themselves.
  static pb::ReadRequest read_request(int64_t block, int64_t offset, int64_t length,
                                      int64_t chunk) {
    pb::ReadRequest r;
    r.set_block_id(block);
    r.set_offset(offset);
    r.set_length(length);
    r.set_chunk_size(chunk);
    return r;
  }

  struct ReadResult {
    std::vector<std::string> chunks;
    grpc::Status status;
  };

  // Reads a block stream, acknowledging every chunk as the client does.
  ReadResult read(const pb::ReadRequest& first, bool ack = true) {
    auto ctx = context();
    auto stream = stub->ReadBlock(ctx.get());
    ReadResult out;
    EXPECT_TRUE(stream->Write(first));
    pb::ReadResponse resp;
    int64_t received = 0;
    while (stream->Read(&resp)) {
      // Frames without bytes are neither collected nor acknowledged, so chunks compares equal with
      // or without padding; the padding shows only in the response count the cluster records.
      if (!resp.chunk().has_data() || resp.chunk().data().empty()) continue;
      out.chunks.push_back(resp.chunk().data());
      received += static_cast<int64_t>(resp.chunk().data().size());
      if (ack) {
        pb::ReadRequest a;
        // The acknowledged offset is a position in the block, not a count of bytes received. A
        // read from offset 2 that gets chunks of 3, 3 and 1 bytes acknowledges 5, 8 and 9.
        a.set_offset_received(first.offset() + received);
        // The result is ignored because the worker may already have ended the stream; Finish below
        // reports the status either way.
        stream->Write(a);
      }
    }
    // Reached only once Read has returned false. The client never half-closes here, so the worker
    // has to end the stream by itself, or the context's deadline does.
    out.status = stream->Finish();
    return out;
  }

  // The questions a client asks a worker it remembers as silent: a positioned
  // read of no bytes of block -1, and a chunk before any command.
  static pb::ReadRequest read_question() {
    pb::ReadRequest q = read_request(-1, 0, 0, 1 << 20);
    q.set_position_short(true);
    return q;
  }
  static pb::WriteRequest write_question() {
    pb::WriteRequest q;
    q.mutable_chunk()->set_data("");
    return q;
  }

  // Sends `first` and waits for the status without half-closing, as the
  // client does with its write question: a worker that waited for the
  // half-close would leave the call to its deadline.
  grpc::Status ask_writes(const pb::WriteRequest& first) {
    auto ctx = context();
    auto stream = stub->WriteBlock(ctx.get());
    EXPECT_TRUE(stream->Write(first));
    pb::WriteResponse ignored;
    // Read returns false only when the call has ended, so Finish then has a status to return
    // although the client's side is still open.
    while (stream->Read(&ignored)) {
    }
    return stream->Finish();
  }
};

TEST_F(FakeWorker, ReadBlockSendsChunksOfTheRequestedRange) {
  auto info = cluster.put_file("/r", "abcdefghij", 10);
  const int64_t block = info.block_ids(0);

  // Seven bytes from offset 2 are "cdefghi"; cut in threes they leave a last chunk of one byte.
  auto streamed = read(read_request(block, 2, 7, 3));
  EXPECT_TRUE(streamed.status.ok()) << streamed.status.error_message();
  EXPECT_EQ(streamed.chunks, (std::vector<std::string>{"cde", "fgh", "i"}));
  // The worker ends the stream only after the last acknowledgement.
  auto acks = cluster.records("ReadBlock").at(0).requests;
  // The opening request plus one acknowledgement for each of the three chunks.
  ASSERT_EQ(acks.size(), 4u);
  pb::ReadRequest last;
  ASSERT_TRUE(last.ParseFromString(acks.back()));
  // The start offset 2 plus the 7 bytes read.
  EXPECT_EQ(last.offset_received(), 9);

  // A positioned read needs no acknowledgement and ends after exactly `length`.
  auto req = read_request(block, 0, 10, 4);
  req.set_position_short(true);
  auto positioned = read(req, /*ack=*/false);
  EXPECT_TRUE(positioned.status.ok());
  EXPECT_EQ(positioned.chunks, (std::vector<std::string>{"abcd", "efgh", "ij"}));

  // An unknown block and an offset beyond the block's 10 bytes fail with different codes, so a
  // client can tell them apart.
  EXPECT_EQ(read(read_request(block + 5, 0, 1, 1)).status.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(read(read_request(block, 11, 1, 1)).status.error_code(), StatusCode::OUT_OF_RANGE);
}

TEST_F(FakeWorker, ReadBlockFaultsCutOrPadTheStream) {
  const int64_t block = cluster.put_file("/r", "abcdefghij", 10).block_ids(0);
  Fault cut;
  cut.method = "ReadBlock";
  cut.action = Fault::Action::kEndAfterBytes;
  // The limit need not fall on a chunk boundary: with chunks of 3, the first passes whole and the
  // second is trimmed to one byte. The status is still OK, so only the byte count shows that the
  // stream was short.
  cut.bytes = 4;
  cluster.add_fault(cut);
  auto early = read(read_request(block, 0, 10, 3));
  EXPECT_TRUE(early.status.ok());
  EXPECT_EQ(early.chunks, (std::vector<std::string>{"abc", "d"}));

  Fault pad;
  pad.method = "ReadBlock";
  pad.action = Fault::Action::kEmptyFrames;
  // The cut above served one call only: this read gets all ten bytes.
  cluster.add_fault(pad);
  auto padded = read(read_request(block, 0, 10, 5));
  EXPECT_TRUE(padded.status.ok());
  EXPECT_EQ(padded.chunks, (std::vector<std::string>{"abcde", "fghij"}));
  // Two chunks of data and three empty frames: before, between and after them.
  EXPECT_EQ(cluster.records("ReadBlock").back().responses, 5)
      << "an empty frame around every chunk";
}

TEST_F(FakeWorker, WriteBlockAcknowledgesFlushesAndCommitsOnHalfClose) {
  auto ctx = context();
  auto stream = stub->WriteBlock(ctx.get());
  pb::WriteRequest open;
  open.mutable_command()->set_request_type(pb::CacheBlock);
  open.mutable_command()->set_block_id(77);
  open.mutable_command()->set_offset(0);
  ASSERT_TRUE(stream->Write(open));
  pb::WriteRequest data;
  data.mutable_chunk()->set_data("ab");
  ASSERT_TRUE(stream->Write(data));
  pb::WriteRequest flush;
  flush.mutable_command()->set_flush(true);
  ASSERT_TRUE(stream->Write(flush));
  pb::WriteResponse ack;
  // Waiting for the flush's answer before sending more fixes the acknowledged offset at 2, the
  // bytes written so far.
  ASSERT_TRUE(stream->Read(&ack));
  EXPECT_EQ(ack.offset(), 2);
  EXPECT_FALSE(cluster.block(77).has_value()) << "nothing is committed before the half-close";
  // The same two bytes again, so the committed block is "abab"; the flush in between neither ends
  // the block nor drops what came before it.
  ASSERT_TRUE(stream->Write(data));
  // The half-close is what commits the block, and the OK from Finish confirms it before the
  // cluster is asked for the content.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_EQ(cluster.block(77), "abab");
}

TEST_F(FakeWorker, QuestionFaultsMeetOnlyTheQuestions) {
  const int64_t block = cluster.put_file("/q", "question", 8).block_ids(0);
  // The last argument is how many calls the fault serves: one read question here, two write
  // questions below. The calls further down are counted to use up exactly these.
  cluster.add_fault(only_questions(status_fault("ReadBlock", StatusCode::INTERNAL, 1)));
  cluster.add_fault(only_questions(status_fault("WriteBlock", StatusCode::INTERNAL, 2)));
  // Calls that ask no question come first: they must neither meet the
  // faults nor use them up.
  auto positioned = read_request(block, 0, 8, 8);
  positioned.set_position_short(true);
  auto real_read = read(positioned, /*ack=*/false);
  EXPECT_TRUE(real_read.status.ok()) << real_read.status.error_message();
  EXPECT_EQ(real_read.chunks, std::vector<std::string>{"question"});
  {
    auto ctx = context();
    auto stream = stub->WriteBlock(ctx.get());
    pb::WriteRequest open;
    open.mutable_command()->set_block_id(90);
    pb::WriteRequest data;
    data.mutable_chunk()->set_data("ab");
    ASSERT_TRUE(stream->Write(open) && stream->Write(data));
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
    EXPECT_EQ(cluster.block(90), "ab");
  }

  const auto read_asked = read(read_question(), /*ack=*/false).status;
  EXPECT_EQ(read_asked.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(read_asked.error_message(), "injected");
  EXPECT_EQ(ask_writes(write_question()).error_code(), StatusCode::INTERNAL);
  // An empty request names no block either.
  EXPECT_EQ(ask_writes(pb::WriteRequest()).error_code(), StatusCode::INTERNAL);
  // Used up: the unscripted answers, the write's too without a half-close.
  EXPECT_EQ(read(read_question(), /*ack=*/false).status.error_code(), StatusCode::NOT_FOUND);
  // The third write question finds the fault spent, so the worker's own check of the first message
  // answers it.
  const auto write_refused = ask_writes(write_question());
  EXPECT_EQ(write_refused.error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(write_refused.error_message(), "the first WriteRequest must be a command");

  // A scripted question is recorded as an unscripted one: its request, and
  // the status it got.
  const auto reads = cluster.records("ReadBlock");
  // The real read, the question that met the fault and the one answered after it, in that order.
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[1].requests, std::vector<std::string>{read_question().SerializeAsString()});
  EXPECT_EQ(reads[1].status_code, StatusCode::INTERNAL);
  const auto writes = cluster.records("WriteBlock");
  // The real write, the scripted chunk question, the scripted empty request and the refused chunk
  // question. Records 1 and 3 come from the same request, so their recorded bytes must match.
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[1].requests, writes[3].requests);
  EXPECT_EQ(writes[1].status_code, StatusCode::INTERNAL);
}

TEST_F(FakeWorker, OtherFaultsMeetQuestionsAsAnyCall) {
  // Without the only_questions wrapper a fault meets whichever call to the method comes next, a
  // question included.
  cluster.add_fault(status_fault("WriteBlock"));
  EXPECT_EQ(ask_writes(write_question()).error_code(), StatusCode::UNAVAILABLE);
  cluster.add_fault(status_fault("ReadBlock"));
  EXPECT_EQ(read(read_question(), /*ack=*/false).status.error_code(), StatusCode::UNAVAILABLE);
  // Only the block methods carry questions: elsewhere the fault could never apply.
  EXPECT_THROW(cluster.add_fault(only_questions(status_fault("GetStatus"))), std::invalid_argument);
  // Both status faults are used up by now, and the rejected one must not have been queued before
  // the throw.
  EXPECT_TRUE(cluster.faults().empty());
}

TEST_F(FakeWorker, CancelledWriteIsDiscarded) {
  auto ctx = context();
  auto stream = stub->WriteBlock(ctx.get());
  pb::WriteRequest open;
  open.mutable_command()->set_block_id(78);
  ASSERT_TRUE(stream->Write(open));
  pb::WriteRequest data;
  data.mutable_chunk()->set_data("zz");
  ASSERT_TRUE(stream->Write(data));
  // Cancel only once the worker holds the data, so that a commit would show.
  ASSERT_TRUE(eventually([&] {
    auto records = cluster.records("WriteBlock");
    // The opening command and the data make two requests. The record may not exist yet on the
    // first polls, hence the check for empty before indexing.
    return !records.empty() && records[0].requests.size() == 2;
  }));
  ctx->TryCancel();
  stream->Finish();
  // The client's Finish can return before the worker has dealt with the cancellation. Without this
  // wait, the block could be missing merely because the handler was still running.
  ASSERT_TRUE(cluster.wait_idle());
  EXPECT_FALSE(cluster.block(78).has_value());
}

TEST_F(FakeWorker, CompleteFileTakesTheBlocksCommittedUnderTheFileId) {
  auto master = pf::FileSystemMasterClientService::NewStub(channel_to(cluster.master_address(0)));
  pf::CreateFilePRequest create;
  create.set_path("/w");
  // With blocks of 4 bytes the six bytes written below take two blocks, "abcd" and a partial "ef".
  create.mutable_options()->set_block_size_bytes(4);
  pf::CreateFilePResponse created;
  ASSERT_TRUE(master->CreateFile(context().get(), create, &created).ok());
  const int64_t file_id = created.file_info().file_id();

  for (auto [index, bytes] : {std::pair<int64_t, std::string>{0, "abcd"}, {1, "ef"}}) {
    auto ctx = context();
    auto stream = stub->WriteBlock(ctx.get());
    pb::WriteRequest open;
    // A block's id is the file's id with the block index in its low bits, so block 0 has the file
    // id itself and block 1 has file_id | 1.
    open.mutable_command()->set_block_id(file_id | index);
    pb::WriteRequest chunk;
    chunk.mutable_chunk()->set_data(bytes);
    ASSERT_TRUE(stream->Write(open) && stream->Write(chunk));
    stream->WritesDone();
    ASSERT_TRUE(stream->Finish().ok());
  }
  pf::CompleteFilePRequest complete;
  complete.set_path("/w");
  // The request carries the path and empty options but no length or block list, so the length of 6
  // and the two ids checked below have to come from the committed blocks.
  complete.mutable_options();
  pf::CompleteFilePResponse done;
  ASSERT_TRUE(master->CompleteFile(context().get(), complete, &done).ok());

  auto info = cluster.status("/w");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->completed());
  EXPECT_EQ(info->length(), 6);
  EXPECT_EQ(std::vector<int64_t>(info->block_ids().begin(), info->block_ids().end()),
            (std::vector<int64_t>{file_id, file_id | 1}));
  EXPECT_EQ(cluster.read_file("/w"), "abcdef");
}

TEST_F(FakeWorker, OpenLocalBlockLocksTheBlockWhileItsStreamIsOpen) {
  const int64_t block = cluster.put_file("/local", "local bytes").block_ids(0);
  auto ctx = context();
  auto stream = stub->OpenLocalBlock(ctx.get());
  pb::OpenLocalBlockRequest req;
  req.set_block_id(block);
  req.set_block_size(11);
  ASSERT_TRUE(stream->Write(req));
  pb::OpenLocalBlockResponse resp;
  ASSERT_TRUE(stream->Read(&resp));
  EXPECT_EQ(resp.block_size(), 11);
  // The response names a file on this host, and the test reads the bytes straight from it rather
  // than through the stream.
  std::ifstream file(resp.path(), std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "local bytes");
  // Checked before the half-close, while the lock is still held; the map gives the number of locks
  // for each block.
  EXPECT_EQ(cluster.locked_blocks(), (std::map<int64_t, int>{{block, 1}}));

  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  // The lock is already gone when the client sees the final status, so no polling is needed here.
  EXPECT_TRUE(cluster.locked_blocks().empty());
}

}  // namespace
}  // namespace korvane::fake::testing
