// The blocking file writer before the blocking client hands it out: a
// FileWriter made by the same operation as every client's create_file.

#include <cstdint>
#include <optional>
#include <utility>

#include "args.h"
#include "call_guard.h"
#include "config_class.h"
#include "context.h"
#include "convert.h"
#include "enums.h"
#include "errors.h"
#include "file_writer.h"
#include "hooks.h"
#include "runtime.h"

namespace korvane::py {
namespace {

// Connects, creates the file, then closes the context: the writer keeps what
// it needs, as it does after its client's close().
Operation blocking_writer_op(KorvaneConfig config, std::string path,
                             std::optional<pb::file::CreateFilePOptions> options) {
  auto context = co_await FileSystemContext::connect(std::move(config));
  if (!context) co_return sdk_error_to_py_err(std::move(context).error());
  Outcome writer = co_await create_file_writer(ClassId::FileWriter, context.value(),
                                               std::move(path), std::move(options));
  (void)co_await context.value()->close();
  co_return writer;
}

constexpr SignatureOf<4> kBlockingWriter{nullptr,
                                         "blocking_writer",
                                         {{{"config", false, true},
                                           {"path", false, true},
                                           {"block_size_bytes", true},
                                           {"write_type", true}}}};

}  // namespace

PyObject* blocking_writer(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return call_guarded([&] {
    auto [c, p, b, w] = bind(kBlockingWriter, a, n, kw);
    KorvaneConfig config = config_arg(c);
    std::string path = to_string(p, "path");
    std::optional<pb::file::CreateFilePOptions> options;
    if (b && b != Py_None) {
      options.emplace().set_block_size_bytes(to_i64(b, "block_size_bytes"));
    }
    if (w && w != Py_None) {
      if (!options) options.emplace();
      options->set_write_type(write_type_arg(w, "write_type"));
    }
    if (options) options->set_recursive(true);
    return guarded_block_on(
        blocking_writer_op(std::move(config), std::move(path), std::move(options)),
        kKorvaneGuardTexts);
  });
}

}  // namespace korvane::py
