#pragma once

#include <memory>
#include <vector>

#include "py.h"
#include "uri_status.h"

namespace korvane::py {

using StatusVector = std::shared_ptr<const std::vector<URIStatus>>;

// A new URIStatus object holding `status` (moved in). Throws on failure.
PyObject* new_uri_status(URIStatus status);

// A new URIStatusList over the shared records. Throws on failure.
PyObject* new_uri_status_list(StatusVector records);

// The record of a URIStatus object (borrowed), or TypeError naming the
// expected class (thrown).
const URIStatus& uri_status_ref(PyObject* obj, const char* arg);

}  // namespace korvane::py
