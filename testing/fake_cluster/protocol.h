#pragma once
// The generated protocol messages, with short namespace names.
#include "korvane/block.pb.h"
#include "korvane/file.pb.h"
#include "korvane/metric.pb.h"
#include "korvane/sasl.pb.h"
#include "korvane/version.pb.h"

namespace korvane::fake {
namespace pf = ::com::drelna::vey::korvane::grpc::file;
namespace pb = ::com::drelna::vey::korvane::grpc::block;
namespace ps = ::com::drelna::vey::korvane::grpc::sasl;
namespace pm = ::com::drelna::vey::korvane::grpc::metric;
namespace pv = ::com::drelna::vey::korvane::grpc::version;
}  // namespace korvane::fake
