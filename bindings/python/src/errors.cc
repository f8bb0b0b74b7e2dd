#include "errors.h"

namespace korvane::py {

PendingError sdk_error_to_py_err(SdkError error) {
  using K = SdkError::Kind;
  ExcClass cls = ExcClass::KorvaneError;
  switch (error.kind()) {
    case K::Grpc:
    case K::Transport:
      cls = ExcClass::RpcError;
      break;
    case K::NotFound:
      cls = ExcClass::NotFound;
      break;
    case K::AlreadyExists:
      cls = ExcClass::AlreadyExists;
      break;
    case K::PermissionDenied:
      cls = ExcClass::PermissionDenied;
      break;
    case K::InvalidArgument:
    case K::InvalidPath:
      cls = ExcClass::InvalidArgument;
      break;
    case K::MissingField:
    case K::Internal:
      cls = ExcClass::KorvaneError;
      break;
    case K::BlockIo:
      cls = ExcClass::IoError;
      break;
    case K::NoWorkerAvailable:
      cls = ExcClass::NoWorkerAvailable;
      break;
    case K::MasterUnavailable:
      cls = ExcClass::MasterUnavailable;
      break;
    case K::Config:
      cls = ExcClass::ConfigError;
      break;
    case K::FileIncomplete:
      cls = ExcClass::FileIncomplete;
      break;
    case K::DirectoryNotEmpty:
      cls = ExcClass::DirectoryNotEmpty;
      break;
    case K::IsADirectory:
      cls = ExcClass::IsADirectory;
      break;
    case K::AuthenticationFailed:
      cls = ExcClass::AuthenticationFailed;
      break;
  }
  return PendingError{cls, error.to_string()};
}

}  // namespace korvane::py
