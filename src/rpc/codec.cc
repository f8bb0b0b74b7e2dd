/*
 * Converts protobuf messages to gRPC buffers and back. Encoding first completes a message that
 * lacks required fields, on a copy, and then writes it into one slice. Decoding views the buffer
 * as segments, has check_wire judge them, and only then lets protobuf build the message, directly
 * or, if it refuses, from a canonical rewrite of the same content. A decode that fails leaves the
 * target message cleared.
 */
#include "rpc/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>
#include <grpc/slice.h>
#include <grpcpp/support/slice.h>

#include <climits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rpc/wire_check.h"

namespace korvane::rpc {
namespace {

namespace pb = google::protobuf;

// ---------------------------------------------------------------------------
// Encoding

void set_default(pb::Message& msg, const pb::Reflection& refl, const pb::FieldDescriptor* f) {
  // Setting a field even to its default marks it as present, which is what makes protobuf write
  // it. A message field is only created here; its own required fields are filled when
  // fill_required descends into it.
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      refl.SetInt32(&msg, f, f->default_value_int32());
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      refl.SetInt64(&msg, f, f->default_value_int64());
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      refl.SetUInt32(&msg, f, f->default_value_uint32());
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      refl.SetUInt64(&msg, f, f->default_value_uint64());
      break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      refl.SetDouble(&msg, f, f->default_value_double());
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      refl.SetFloat(&msg, f, f->default_value_float());
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      refl.SetBool(&msg, f, f->default_value_bool());
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      refl.SetEnumValue(&msg, f, f->default_value_enum()->number());
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING:
      refl.SetString(&msg, f, f->default_value_string());
      break;
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      refl.MutableMessage(&msg, f);
      break;
  }
}

// A required field has no presence on the wire: it is written whenever its
// message is. Protobuf writes only the set ones, so set the missing ones to
// their defaults, all the way down.
void fill_required(pb::Message& msg) {
  const pb::Descriptor* type = msg.GetDescriptor();
  const pb::Reflection& refl = *msg.GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    // This comes before the descent below, so that a message created here is found by HasField and
    // filled in turn.
    if (f->is_required() && !refl.HasField(msg, f)) set_default(msg, refl, f);
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || f->is_map()) continue;
    if (f->is_repeated()) {
      for (int j = 0; j < refl.FieldSize(msg, f); ++j) {
        pb::Message* sub = refl.MutableRepeatedMessage(&msg, f, j);
        // IsInitialized looks at the whole subtree, so a complete submessage is left without a
        // walk.
        if (!sub->IsInitialized()) fill_required(*sub);
      }
    } else if (refl.HasField(msg, f)) {
      pb::Message* sub = refl.MutableMessage(&msg, f);
      if (!sub->IsInitialized()) fill_required(*sub);
    }
  }
}

grpc::Status serialize(const pb::Message& msg, grpc::ByteBuffer* out) {
  // This also caches the sizes of nested messages, which SerializeWithCachedSizesToArray relies
  // on, so the message must not change between the two calls.
  std::size_t size = msg.ByteSizeLong();
  if (size > static_cast<std::size_t>(INT_MAX)) {
    return grpc::Status(
        grpc::StatusCode::RESOURCE_EXHAUSTED,
        "Protobuf message of " + std::to_string(size) + " bytes is too large to encode");
  }
  // STEAL_REF hands the slice the one reference grpc_slice_malloc returns. The bytes are written
  // before the buffer takes the slice, while nothing else shares it, which is why casting away
  // const is allowed.
  grpc::Slice slice(grpc_slice_malloc(size), grpc::Slice::STEAL_REF);
  msg.SerializeWithCachedSizesToArray(const_cast<std::uint8_t*>(slice.begin()));
  // Swapped in: assigning would copy the fresh buffer (ByteBuffer cannot move).
  grpc::ByteBuffer fresh(&slice, 1);
  out->Swap(&fresh);
  return grpc::Status::OK;
}

// ---------------------------------------------------------------------------
// Decoding

// Feeds protobuf's parser the received slices without joining them.
class SegmentStream final : public pb::io::ZeroCopyInputStream {
 public:
  // Borrows the segments and the bytes they point to; both must outlive the stream.
  explicit SegmentStream(std::span<const WireSegment> segments) : segments_(segments) {}

  bool Next(const void** data, int* size) override {
    while (index_ < segments_.size()) {
      const WireSegment& s = segments_[index_];
      // Passes over empty and used-up segments, so a successful call always yields at least one
      // byte. Segments of 3, 0 and 5 bytes come out as two pieces, 3 and 5.
      if (used_ < s.size) {
        *data = s.data + used_;
        *size = static_cast<int>(s.size - used_);
        count_ += static_cast<std::int64_t>(s.size - used_);
        used_ = s.size;
        return true;
      }
      ++index_;
      used_ = 0;
    }
    return false;
  }

  // By protobuf's contract this follows a Next and returns at most what that call gave, so the
  // position stays within the current segment and the next call hands out the returned tail again.
  void BackUp(int count) override {
    used_ -= static_cast<std::size_t>(count);
    count_ -= count;
  }

  // Skipping 4 bytes over segments of 3 and 5 takes both and gives 4 back, leaving used_ at 1 and
  // the byte count at 4. False means the input ended first.
  bool Skip(int count) override {
    const void* data;
    int size;
    while (count > 0) {
      if (!Next(&data, &size)) return false;
      if (size > count) {
        BackUp(size - count);
        return true;
      }
      count -= size;
    }
    return true;
  }

  std::int64_t ByteCount() const override { return count_; }

 private:
  std::span<const WireSegment> segments_;
  std::size_t index_ = 0;
  // Bytes of the current segment already handed out; it returns to zero whenever index_ advances.
  std::size_t used_ = 0;
  std::int64_t count_ = 0;
};

// A single segment is contiguous and parsed in place; several, or none, go through the stream. The
// partial parse calls do not fail on a missing required field.
bool parse(std::span<const WireSegment> input, pb::Message* msg) {
  if (input.size() == 1 && input[0].size <= static_cast<std::size_t>(INT_MAX)) {
    return msg->ParsePartialFromArray(input[0].data, static_cast<int>(input[0].size));
  }
  SegmentStream stream(input);
  return msg->ParsePartialFromZeroCopyStream(&stream);
}

grpc::Status decode_segments(std::span<const WireSegment> input, pb::Message* msg) {
  // The walker decides what is valid and words every fault; protobuf then
  // builds the message from bytes known to be sound.
  WireCheckResult check = check_wire(msg->GetDescriptor(), input);
  // Clearing keeps content from an earlier use of the message from passing for a decoded result.
  if (check.error) {
    msg->Clear();
    return grpc::Status(grpc::StatusCode::INTERNAL, *check.error);
  }
  if (parse(input, msg)) {
    if (check.has_unknown_fields) msg->DiscardUnknownFields();
    return grpc::Status::OK;
  }
  // Protobuf refuses a few valid encodings (keys or lengths padded beyond
  // five bytes, unknown groups nested deeper than its own limit). Parse the
  // canonical form of the same content instead.
  std::string canonical;
  WireCheckOptions rewrite;
  rewrite.canonical = &canonical;
  // The result is not looked at, since the same input has just passed this check; this pass is run
  // for the rewritten bytes.
  check_wire(msg->GetDescriptor(), input, rewrite);
  if (msg->ParsePartialFromString(canonical)) return grpc::Status::OK;
  // A parse that fails midway can leave some fields set.
  msg->Clear();
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      "failed to decode Protobuf message: invalid message");
}

}  // namespace

grpc::Status encode_message(const google::protobuf::Message& msg, grpc::ByteBuffer* out) {
  // A complete message is serialized as it is, which spares the copy below. The copy is needed
  // because the caller's message is const and must not gain fields.
  if (msg.IsInitialized()) return serialize(msg, out);
  std::unique_ptr<pb::Message> filled(msg.New());
  filled->CopyFrom(msg);
  fill_required(*filled);
  return serialize(*filled, out);
}

grpc::Status decode_message(const grpc::ByteBuffer& in, google::protobuf::Message* msg) {
  // A buffer without content is decoded as a message of zero bytes.
  if (!in.Valid()) return decode_segments({}, msg);
  grpc::Slice single;
  // A buffer held in one slice needs no slice list and reaches parse as one segment. `single`
  // keeps the bytes alive during the call.
  if (in.TrySingleSlice(&single).ok()) {
    WireSegment segment{single.begin(), single.size()};
    return decode_segments({&segment, 1}, msg);
  }
  std::vector<grpc::Slice> slices;
  if (!in.Dump(&slices).ok()) {
    msg->Clear();
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "failed to decode Protobuf message: unreadable buffer");
  }
  // These point into `slices`, which therefore has to live until decode_segments returns.
  std::vector<WireSegment> segments;
  segments.reserve(slices.size());
  for (const grpc::Slice& s : slices) segments.push_back({s.begin(), s.size()});
  return decode_segments(segments, msg);
}

}  // namespace korvane::rpc
