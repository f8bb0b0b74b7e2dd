#pragma once
// The file-system clients' method table: one row per SDK operation, from
// which both the asynchronous client (AsyncKorvane: the method returns the
// loop's future) and the blocking one (Korvane: the method runs the same
// operation to its end with the interpreter lock released) get their method.
//
// A row's method, whichever client, fails in one fixed order before any
// operation exists: argument binding (the interpreter's wording, naming
// "<Class>.<method>()"), the receiver check, the row's conversions in
// signature order, the handle ("<Class> is closed"), then the road (no
// running loop for the asynchronous client; the guard for the blocking one).
// The row's start function does the conversions and takes the handle itself,
// so a method whose data is converted after the handle can say so.

#include <cstddef>
#include <string>
#include <vector>

#include "args.h"
#include "bridge.h"
#include "fs_handle.h"
#include "py.h"
#include "types.h"

namespace korvane::py {

// What a row's start function is given: the bound arguments in signature
// order (null: omitted) and the client's handle access.
struct FsCall {
  PyObject* const* args;
  const Param* params;  // the row's, for the argument names of messages
  const char* class_name;
  const HandleSlot& slot;
  // The client's class (which class of object a method hands out).
  ClassId client;

  // Copies of both pointers, or the client's closed / poisoned RuntimeError.
  FsHandle handle() const { return slot.copy(class_name); }
};

// Converts the arguments, takes the handle and returns the operation (not
// started). Lock held; throws for the caller's call_guarded.
using FsStart = Operation (*)(const FsCall& call);

struct FsMethod {
  const char* name;
  // The parameter list as the docstring's signature line shows it, without
  // the name: "($self, path, *, recursive=False)".
  const char* text_signature;
  // The prose after the signature line, per client. A null blocking text: the
  // blocking client has no such method (batch_open_file).
  const char* async_doc;
  const char* blocking_doc;
  const Param* params;
  std::size_t param_count;
  FsStart start;
};

// Which client a method belongs to, and its road to the runtime.
struct FsClientKind {
  ClassId id;
  const char* class_name;
  PyObject* (*road)(Operation op);
  // The client's docstring of a row (null: the client lacks the method).
  const char* FsMethod::*doc;
};

// The rows, in the order the methods appear in the classes.
std::size_t fs_method_count();
const FsMethod& fs_method(std::size_t i);

// One method call of a row for a client (the body of every generated entry).
PyObject* call_fs_method(const FsMethod& row, const FsClientKind& kind, PyObject* self,
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// ---- what both client classes share beyond the table ----

// Appends the table's methods of the client (AsyncKorvane or Korvane) to
// `defs`, in the table's order: every row that has the client's docstring.
void add_fs_methods(ClassId client, std::vector<PyMethodDef>& defs);

// "<name><sig>\n--\n\n<prose>", kept for the process (the interpreter keeps
// pointing at docstrings).
const char* method_doc(const char* name, const char* sig, const char* prose);

// The handle slot of a client object.
HandleSlot& slot_of(PyObject* self);

// "<Class>(master=\"<quoted master_addr>\")", "<Class>(<closed>)" or
// "<Class>(<poisoned>)". No process check: it is safe in a forked child.
std::string client_repr(const char* class_name, const HandleSlot& slot);

}  // namespace korvane::py
