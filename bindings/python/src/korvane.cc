// Korvane, the blocking file-system client: construction (connect), close,
// the context manager and __repr__. Its operation methods are the rows of
// the file-system method table (filesystem.cc), run on the blocking road.
//
// A client belongs to the process that constructed it. In a forked child the
// parent's connections and runtime threads are gone, so every method that
// takes the handle, close() and __exit__ refuse with the fork text naming
// both process ids; __enter__ and __repr__ touch no connection and still work.
//
// close() takes the handle out before it asks whether this thread may block.
// When it may not (a running event loop, a runtime thread), the context's
// close is started detached on the runtime and then the refusal is raised:
// the client reads as closed either way, and a refused close must not leave
// the context's background tasks (worker and configuration refreshes, the
// metrics heartbeat) running for a client nobody can close any more.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "args.h"
#include "call_guard.h"
#include "class_docs.h"
#include "config_class.h"
#include "convert.h"
#include "errors.h"
#include "filesystem.h"
#include "korvane_docs.h"
#include "rt/task.h"
#include "runtime.h"
#include "types.h"

namespace korvane::py {
namespace {

constexpr const char* kClass = "Korvane";

// ---- construction ----

// The process id is read after the connection has been made, when the object
// is created under the interpreter lock.
Operation connect_op(KorvaneConfig config) {
  auto r = co_await FileSystemContext::connect(std::move(config));
  if (!r) co_return sdk_error_to_py_err(std::move(r).error());
  FsHandle h{r.value(), BaseFileSystem::make(r.value())};
  co_return Outcome::convert([h = std::move(h)]() mutable {
    return new_weak_instance(ClassId::Korvane, HandleSlot(std::move(h), current_pid()));
  });
}

constexpr SignatureOf<1> kNew{kClass, "__new__", {{{"config", false, true}}}};

// No process check: a new client may be built in any process (the road
// itself refuses in a child whose runtime did not survive the fork).
PyObject* korvane_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    auto [config] = bind_tuple(kNew, args, kwargs);
    return guarded_block_on(connect_op(config_arg(config)), kKorvaneGuardTexts);
  });
}

// ---- close ----

boost::asio::awaitable<void> close_context(std::shared_ptr<FileSystemContext> context) {
  (void)co_await context->close();  // always succeeds
}

Operation close_op(FsHandle handle) {
  co_await close_context(std::move(handle.context));
  co_return Outcome::none();
}

// Called when the blocking guard refused a close after the handle was taken.
void close_detached(FsHandle handle) {
  rt::spawn(mark_runtime_in_use(), close_context(std::move(handle.context))).detach();
}

// The core of close() and __exit__: the fork check, then the handle taken
// out (nothing to do when it was already gone or the lock is poisoned), then
// the guard, then the context's close with the interpreter lock released.
PyObject* close_core(PyObject* self) {
  HandleSlot& slot = slot_of(self);
  slot.check_process(kClass);
  std::optional<FsHandle> handle = slot.take();
  if (!handle) Py_RETURN_NONE;
  try {
    refuse_blocking_here(kKorvaneGuardTexts);
  } catch (const PendingError&) {
    close_detached(std::move(*handle));
    throw;
  } catch (const PyErrOccurred&) {
    close_detached(std::move(*handle));
    throw;
  }
  return block_on_released(close_op(std::move(*handle)));
}

PyObject* close_method(PyObject* self, PyObject*) {
  return call_guarded([&] {
    check_receiver(self, ClassId::Korvane);
    return close_core(self);
  });
}

// ---- the context manager and the representation ----

PyObject* enter_method(PyObject* self, PyObject*) {
  return call_guarded([&] {
    check_receiver(self, ClassId::Korvane);
    return Py_NewRef(self);
  });
}

// Returns False: an exception of the `with` block propagates.
PyObject* exit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&] {
    PyObject* bound[3] = {};
    bind_args(Signature{kClass, "__exit__", kExitParams, 3}, args, nargs, kwnames, bound);
    check_receiver(self, ClassId::Korvane);
    check_exc_type(bound[0]);
    PyRef closed = PyRef::steal(check(close_core(self)));
    Py_RETURN_FALSE;
  });
}

PyObject* repr_method(PyObject* self) {
  return call_guarded([&] {
    check_receiver(self, ClassId::Korvane);
    return str_from(client_repr(kClass, slot_of(self))).release();
  });
}

std::vector<PyMethodDef> korvane_methods() {
  std::vector<PyMethodDef> defs;
  add_fs_methods(ClassId::Korvane, defs);
  defs.push_back(
      {"close", close_method, METH_NOARGS, method_doc("close", "($self)", korvane_doc::close)});
  defs.push_back({"__enter__", enter_method, METH_NOARGS, method_doc("__enter__", "($self)", "")});
  defs.push_back(
      {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&exit_method)),
       METH_FASTCALL | METH_KEYWORDS,
       method_doc("__exit__", "($self, _exc_type=None, _exc_value=None, _traceback=None)", "")});
  defs.push_back({nullptr, nullptr, 0, nullptr});
  return defs;
}

}  // namespace

ClassSpec korvane_class_spec() {
  // Built once, with the class; the interpreter keeps pointing into it.
  static std::vector<PyMethodDef> methods = korvane_methods();
  ClassSpec s = weakref_spec<HandleSlot>(kKorvaneDoc);
  s.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&korvane_new)});
  s.slots.push_back({Py_tp_methods, methods.data()});
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&repr_method)});
  return s;
}

}  // namespace korvane::py
