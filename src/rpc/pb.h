#pragma once

// Short names for the generated protocol packages, without pulling in any
// generated header: `pb::file::FileInfo`, `pb::block::ReadRequest`, ...
// Include "korvane/<package>.pb.h" for the messages themselves.

namespace com::drelna::vey::korvane::grpc {
namespace file {}
namespace block {}
namespace sasl {}
namespace metric {}
namespace version {}
}  // namespace com::drelna::vey::korvane::grpc

namespace korvane::pb {
namespace file = ::com::drelna::vey::korvane::grpc::file;
namespace block = ::com::drelna::vey::korvane::grpc::block;
namespace sasl = ::com::drelna::vey::korvane::grpc::sasl;
namespace metric = ::com::drelna::vey::korvane::grpc::metric;
namespace version = ::com::drelna::vey::korvane::grpc::version;
}  // namespace korvane::pb
