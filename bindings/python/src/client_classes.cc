// Frames of the client, stream and worker classes: name, docstring, traits
// and a placeholder layout, so that the module has all its classes before
// their methods exist. When a class gets its methods, its description
// function moves next to them (with its own value type and the docstring
// from class_docs.h) and its frame here is deleted.

#include "args.h"
#include "class_docs.h"
#include "config_class.h"
#include "types.h"

namespace korvane::py {
namespace {

// Placeholder value until the class's own subsystem defines it.
struct Unbound {};

constexpr SignatureOf<1> kKorvaneNew{"Korvane", "__new__", {{{"config", false, true}}}};

PyObject* korvane_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    auto [config] = bind_tuple(kKorvaneNew, args, kwargs);
    (void)config_ref(config);
    throw PendingError{ExcClass::RuntimeError,
                       "the blocking Korvane client is not available in this build"};
  });
}

}  // namespace

ClassSpec korvane_class_spec() {
  ClassSpec s = weakref_spec<Unbound>(kKorvaneDoc);
  s.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&korvane_new)});
  return s;
}

ClassSpec async_file_reader_class_spec() { return basic_spec<Unbound>(kAsyncFileReaderDoc); }

ClassSpec file_reader_class_spec() { return basic_spec<Unbound>(kFileReaderDoc); }

ClassSpec async_worker_client_class_spec() { return basic_spec<Unbound>(kAsyncWorkerClientDoc); }

ClassSpec worker_client_class_spec() { return basic_spec<Unbound>(kWorkerClientDoc); }

}  // namespace korvane::py
