#include "loop_registry.h"

#include <sys/eventfd.h>

#include <unordered_map>

#include "call_guard.h"
#include "py_calls.h"
#include "pyref.h"

namespace korvane::py {
namespace {

// Only touched with the interpreter lock held. Entries leave when their loop
// is destroyed (weak-reference callback), so a loop address is never reused
// for a stale entry; a closed loop's entry keeps no channel (see
// destroy_channel_capsule). Leaked: replaced in a forked child.
struct ChannelEntry {
  std::shared_ptr<LoopChannel> channel;  // null: a channel per operation
  PyRef watcher;                         // the weak reference whose callback erases the entry
};
using ChannelRegistry = std::unordered_map<PyObject*, ChannelEntry>;
ChannelRegistry* channel_registry = new ChannelRegistry;

constexpr const char* kChannelCapsule = "korvane._korvane.LoopChannel";

// The capsule lives as long as the loop's reader: it goes when the loop
// stops watching the eventfd (closed, or the reader removed), which may be
// long before the loop object itself goes. Such a loop never drains again:
// its channel goes stale for good and leaves the registry, so that the
// eventfd is closed once the operations still holding the channel end
// instead of staying open as long as the loop object is kept. The loop's
// later operations get a channel each, as a loop without add_reader does.
void destroy_channel_capsule(PyObject* capsule) {
  auto* ch =
      static_cast<std::shared_ptr<LoopChannel>*>(PyCapsule_GetPointer(capsule, kChannelCapsule));
  if (!ch) {
    PyErr_Clear();
    return;
  }
  auto it = channel_registry->find(static_cast<PyObject*>(PyCapsule_GetContext(capsule)));
  if (it != channel_registry->end() && it->second.channel == *ch) {
    it->second.channel->abandon();
    it->second.channel.reset();  // the entry stays until the loop goes, as a marker
  }
  delete ch;
}

// The loop's reader callback.
PyObject* drain_channel(PyObject* capsule, PyObject*) {
  auto* ch =
      static_cast<std::shared_ptr<LoopChannel>*>(PyCapsule_GetPointer(capsule, kChannelCapsule));
  if (!ch) return nullptr;
  std::shared_ptr<LoopChannel> keep = *ch;  // the reader may be removed by what the drain runs
  keep->drain();
  Py_RETURN_NONE;
}

PyMethodDef kDrainChannel = {"_korvane_drain", drain_channel, METH_NOARGS, nullptr};

// The weak-reference callback of a loop: its entry goes with it, and what
// its channel still holds goes to the runtime.
PyObject* forget_loop(PyObject* key, PyObject*) {
  auto it = channel_registry->find(static_cast<PyObject*>(PyLong_AsVoidPtr(key)));
  if (it != channel_registry->end()) {
    if (it->second.channel) it->second.channel->abandon();
    channel_registry->erase(it);
  }
  Py_RETURN_NONE;
}

PyMethodDef kForgetLoop = {"_korvane_forget_loop", forget_loop, METH_O, nullptr};

// Makes the loop's channel and starts watching it; null (errors cleared)
// when the loop cannot watch a descriptor.
std::shared_ptr<LoopChannel> open_channel(PyObject* loop) {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto ch = std::make_shared<LoopChannel>(fd);
  PyRef capsule = PyRef::steal(PyCapsule_New(new std::shared_ptr<LoopChannel>(ch), kChannelCapsule,
                                             destroy_channel_capsule));
  if (capsule && PyCapsule_SetContext(capsule.get(), loop) < 0) return nullptr;
  PyRef reader = PyRef::steal(capsule ? PyCFunction_New(&kDrainChannel, capsule.get()) : nullptr);
  PyRef fd_obj = PyRef::steal(PyLong_FromLong(fd));
  if (!reader || !fd_obj) return nullptr;
  PyRef added = PyRef::steal(
      PyObject_CallMethodObjArgs(loop, names().add_reader, fd_obj.get(), reader.get(), nullptr));
  if (!added) return nullptr;
  return ch;
}

}  // namespace

std::shared_ptr<LoopChannel> channel_for(PyObject* loop) {
  ChannelRegistry& reg = *channel_registry;
  if (auto it = reg.find(loop); it != reg.end()) {
    if (it->second.channel) return it->second.channel;
    return std::make_shared<LoopChannel>(-1);
  }
  PyRef key = PyRef::steal(PyLong_FromVoidPtr(loop));
  PyRef forget = PyRef::steal(key ? PyCFunction_New(&kForgetLoop, key.get()) : nullptr);
  PyRef watcher = PyRef::steal(forget ? PyWeakref_NewRef(loop, forget.get()) : nullptr);
  if (!watcher) {
    PyErr_Clear();  // no weak references: no entry can be kept safely
    return std::make_shared<LoopChannel>(-1);
  }
  std::shared_ptr<LoopChannel> ch = open_channel(loop);
  // A loop without add_reader gets a channel per operation. An interrupt
  // raised meanwhile (KeyboardInterrupt, SystemExit) says nothing about the
  // loop: swallowing it would lose the user's Ctrl-C, so it is raised, and
  // the loop's next operation asks it again.
  if (!ch && PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) throw_py_error();
  PyErr_Clear();
  reg[loop] = ChannelEntry{ch, std::move(watcher)};
  return ch ? ch : std::make_shared<LoopChannel>(-1);
}

void reset_loop_registry_after_fork() noexcept { channel_registry = new ChannelRegistry; }

}  // namespace korvane::py
