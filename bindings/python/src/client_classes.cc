// Frames of the client, stream and worker classes: name, docstring, traits
// and a placeholder layout, so that the module has all its classes before
// their methods exist. When a class gets its methods, its description
// function moves next to them (with its own value type and the docstring
// from class_docs.h) and its frame here is deleted.

#include "class_docs.h"
#include "types.h"

namespace korvane::py {
namespace {

// Placeholder value until the class's own subsystem defines it.
struct Unbound {};

}  // namespace

ClassSpec async_file_writer_class_spec() { return basic_spec<Unbound>(kAsyncFileWriterDoc); }

ClassSpec file_writer_class_spec() { return basic_spec<Unbound>(kFileWriterDoc); }

}  // namespace korvane::py
