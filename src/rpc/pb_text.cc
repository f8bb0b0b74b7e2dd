/*
 * Renders an operation id as one piece of log text, judging each half by its presence flag.
 */
#include "rpc/pb_text.h"

#include <fmt/format.h>

#include "korvane/file.pb.h"

namespace korvane::rpc {
namespace {

// The flag decides, not the value: a half set to 0 gives "Some(0)", an unset one "None".
std::string optional_text(bool present, long long value) {
  return present ? fmt::format("Some({})", value) : std::string("None");
}

}  // namespace

std::string fs_op_pid_text(const pb::file::FsOpPId& id) {
  return fmt::format("FsOpPId {{ most_significant_bits: {}, least_significant_bits: {} }}",
                     optional_text(id.has_most_significant_bits(), id.most_significant_bits()),
                     optional_text(id.has_least_significant_bits(), id.least_significant_bits()));
}

}  // namespace korvane::rpc
