#pragma once

#include <string>

#include "rpc/pb.h"

namespace com::drelna::vey::korvane::grpc::file {
class FsOpPId;
}

namespace korvane::rpc {

// Log text of an operation id: the message name and both halves, each with
// its value or marked unset, e.g.
// "FsOpPId { most_significant_bits: Some(1), least_significant_bits: None }".
std::string fs_op_pid_text(const pb::file::FsOpPId& id);

}  // namespace korvane::rpc
