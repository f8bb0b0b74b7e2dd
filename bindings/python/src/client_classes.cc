// Frames of the client, stream and worker classes: name, docstring, traits
// and a placeholder layout, so that the module is complete before their
// subsystems land. Each frame is a weak definition: a subsystem defines the
// same description function (strong) next to its methods, with its own value type
// and the docstring from class_docs.h, and the linker takes that one.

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
    throw PendingError{ExcClass::RuntimeError, "the blocking Korvane client is not available in this build"};
  });
}

}  // namespace

[[gnu::weak]] ClassSpec async_korvane_class_spec() {
  return weakref_spec<Unbound>("AsyncKorvane", kAsyncKorvaneDoc);
}

[[gnu::weak]] ClassSpec korvane_class_spec() {
  ClassSpec s = weakref_spec<Unbound>("Korvane", kKorvaneDoc);
  s.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&korvane_new)});
  return s;
}

[[gnu::weak]] ClassSpec async_file_reader_class_spec() {
  return basic_spec<Unbound>("AsyncFileReader", kAsyncFileReaderDoc);
}

[[gnu::weak]] ClassSpec async_file_writer_class_spec() {
  return basic_spec<Unbound>("AsyncFileWriter", kAsyncFileWriterDoc);
}

[[gnu::weak]] ClassSpec file_reader_class_spec() { return basic_spec<Unbound>("FileReader", kFileReaderDoc); }

[[gnu::weak]] ClassSpec file_writer_class_spec() { return basic_spec<Unbound>("FileWriter", kFileWriterDoc); }

[[gnu::weak]] ClassSpec async_worker_client_class_spec() {
  return basic_spec<Unbound>("AsyncWorkerClient", kAsyncWorkerClientDoc);
}

[[gnu::weak]] ClassSpec worker_client_class_spec() {
  return basic_spec<Unbound>("WorkerClient", kWorkerClientDoc);
}

}  // namespace korvane::py
