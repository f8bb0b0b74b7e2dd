// The file-system clients' operations (one start function and one operation
// per SDK call, registered by one row of kFsMethods), the methods both
// clients make of the table, and AsyncKorvane itself: connect, close, the
// asynchronous context manager and __repr__. Korvane's own lifecycle is in
// korvane.cc.

#include "filesystem.h"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "batch.h"
#include "bytes_arg.h"
#include "call_guard.h"
#include "class_docs.h"
#include "config_class.h"
#include "convert.h"
#include "enums.h"
#include "errors.h"
#include "file_readers.h"
#include "file_writer.h"
#include "io/file_reader.h"
#include "io/file_writer.h"
#include "korvane_docs.h"
#include "options.h"
#include "positioned_read.h"
#include "pyref.h"
#include "quote.h"
#include "result_bytes.h"
#include "runtime.h"
#include "status.h"
#include "worker_client.h"

namespace korvane::py {
namespace {

using FsPtr = std::shared_ptr<BaseFileSystem>;
using boost::asio::awaitable;

// ---- results as Python objects (under the lock, at delivery) ----

PyObject* status_object(URIStatus s) { return new_uri_status(std::move(s)); }

// Turns one listing into a list of `URIStatus` objects. The list is made at its full size and its
// slots start out null, so no Python code may see it before the loop has filled every slot. The
// `PyRef` owns it until then and drops it if a conversion throws. An empty listing gives an empty
// list.
PyObject* status_list(std::vector<URIStatus> records) {
  PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(records.size()))));
  for (std::size_t i = 0; i < records.size(); ++i) {
    // PyList_SetItem takes over the reference to the new object, so nothing is released here. The
    // record is moved out, which is fine because `records` was passed by value and belongs to this
    // function.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_uri_status(std::move(records[i])));
  }
  // release() gives the one reference up to the caller; without it the `PyRef` would drop the list
  // on return.
  return list.release();
}

// Makes a single Python object however many records there are: the shared vector goes into the
// list object as it is, and no `URIStatus` is built here, unlike in `status_list`.
PyObject* grouped_object(StatusVector records) { return new_uri_status_list(std::move(records)); }

// The converters from here on return a new reference as a raw pointer, the shape sdk_outcome and
// batch_outcome take, so the owning wrapper has to let go of it with release().
PyObject* bool_object(bool v) { return bool_from(v).release(); }

PyObject* count_object(std::uint64_t n) { return uint_from(n).release(); }

// One Python list of what `one` makes of each value.
template <class T, class One>
PyObject* list_of(std::vector<T> values, One one) {
  PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Moving each value matters when the values are whole listings, which would otherwise be
    // copied. It also works for a std::vector<bool>: `values[i]` is then a proxy that converts to
    // the plain bool `bool_object` takes.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), one(std::move(values[i])));
  }
  return list.release();
}

// Joins the two ends of a batch: an error becomes the outcome at once, while the values are only
// stored with their converter. The Python list is built when the outcome is delivered, because
// building it needs the interpreter lock. `one` is applied to each element, so its parameter must
// accept a T.
template <class T, class One>
Outcome batch_outcome(std::variant<std::vector<T>, PendingError> r, One one) {
  if (auto* e = std::get_if<PendingError>(&r)) return std::move(*e);
  // The lambda is mutable because it moves its captured values into `list_of`; it can therefore
  // produce its list only once.
  return Outcome::convert([values = std::move(std::get<0>(r)), one]() mutable {
    return list_of(std::move(values), one);
  });
}

// The overload for batches without values, such as renames and deletes. A vector of results has
// nothing to offer here, so success is plain None and only the error needs carrying over.
Outcome batch_outcome(BatchResult<void> r) {
  if (auto* e = std::get_if<PendingError>(&r)) return std::move(*e);
  return Outcome::none();
}

// ---- operations ----

// A listing moved into the shared, immutable form a URIStatusList holds.
awaitable<Result<StatusVector>> grouped_listing(FsPtr fs, std::string path, bool recursive) {
  // The strong type of the result stays a Result, not an Outcome, so that this coroutine can serve
  // both the single grouped listing and, once per directory, the batch one.
  auto r = co_await fs->list_status(std::move(path), recursive);
  if (!r) co_return std::move(r).error();
  // The vector is moved into the shared allocation, so the records themselves are not copied. From
  // here on they are const, which lets several holders share them without copying.
  co_return StatusVector(std::make_shared<const std::vector<URIStatus>>(std::move(r).value()));
}

// The pattern of the single-call operations: await the SDK, then pair the result with the
// converter that runs at delivery. Parameters are taken by value because a coroutine keeps its
// parameters in its own frame; a reference to a local of the start function would dangle after the
// first suspension. The `fs` in the frame also keeps the file system alive until the operation
// ends.
Operation get_status_op(FsPtr fs, std::string path) {
  auto r = co_await fs->get_status(std::move(path));
  co_return sdk_outcome(std::move(r), status_object);
}

// Builds one Python object per entry at delivery, so a listing of 10000 entries makes 10000
// `URIStatus` objects and a list while the lock is held. `list_status_grouped_op` makes the same
// remote call and avoids that cost.
Operation list_status_op(FsPtr fs, std::string path, bool recursive) {
  auto r = co_await fs->list_status(std::move(path), recursive);
  co_return sdk_outcome(std::move(r), status_list);
}

Operation list_status_grouped_op(FsPtr fs, std::string path, bool recursive) {
  auto r = co_await grouped_listing(std::move(fs), std::move(path), recursive);
  co_return sdk_outcome(std::move(r), grouped_object);
}

Operation exists_op(FsPtr fs, std::string path) {
  auto r = co_await fs->exists(std::move(path));
  co_return sdk_outcome(std::move(r), bool_object);
}

// No converter is passed, since creating a directory has no value to hand to Python; the same
// holds for delete and rename below.
Operation mkdir_op(FsPtr fs, std::string path, bool recursive) {
  co_return sdk_outcome(co_await fs->create_directory(std::move(path), recursive));
}

Operation delete_op(FsPtr fs, std::string path, bool recursive, bool unchecked, bool korvane_only) {
  // DeleteOptions is filled by position and all three fields are given as bool, so swapping two of
  // them would still compile. The order here must stay that of the struct's fields;
  // `batch_delete_op` relies on it as well.
  DeleteOptions options{recursive, unchecked, korvane_only};
  co_return sdk_outcome(co_await fs->delete_path(std::move(path), options));
}

// Both paths are plain strings, so only their order tells source from destination: `src` comes
// first here, in `kSrcDst` and in the pairs of `batch_rename_op`.
Operation rename_op(FsPtr fs, std::string src, std::string dst) {
  co_return sdk_outcome(co_await fs->rename(std::move(src), std::move(dst)));
}

// The pattern of the batches: `item` makes the awaitable for one input, and run_batch drives these
// and gathers the results or an error. `item` copies `fs` instead of moving it, because it is
// called once per path; the parameter stays in this frame too, so the file system outlives all the
// requests.
Operation batch_get_status_op(FsPtr fs, std::vector<std::string> paths) {
  auto item = [fs](std::string p) { return fs->get_status(std::move(p)); };
  auto r = co_await run_batch<URIStatus>(std::move(paths), std::move(item));
  co_return batch_outcome(std::move(r), status_object);
}

Operation batch_exists_op(FsPtr fs, std::vector<std::string> paths) {
  auto item = [fs](std::string p) { return fs->exists(std::move(p)); };
  auto r = co_await run_batch<bool>(std::move(paths), std::move(item));
  co_return batch_outcome(std::move(r), bool_object);
}

Operation batch_list_status_op(FsPtr fs, std::vector<std::string> dirs, bool recursive) {
  auto item = [fs, recursive](std::string d) { return fs->list_status(std::move(d), recursive); };
  // Here the value of one item is itself a vector, and `status_list` converts each of them, which
  // gives a list of lists. Two directories with 3 and 0 entries yield an outer list of length 2
  // holding lists of length 3 and 0.
  auto r = co_await run_batch<std::vector<URIStatus>>(std::move(dirs), std::move(item));
  co_return batch_outcome(std::move(r), status_list);
}

Operation batch_list_status_grouped_op(FsPtr fs, std::vector<std::string> dirs, bool recursive) {
  auto item = [fs, recursive](std::string d) {
    // `fs` is passed as a copy, so each `grouped_listing` holds its own share of the file system
    // in its frame and does not depend on the lambda object staying alive.
    return grouped_listing(fs, std::move(d), recursive);
  };
  auto r = co_await run_batch<StatusVector>(std::move(dirs), std::move(item));
  co_return batch_outcome(std::move(r), grouped_object);
}

Operation batch_create_dir_op(FsPtr fs, std::vector<std::string> paths, bool recursive) {
  auto item = [fs, recursive](std::string p) {
    return fs->create_directory(std::move(p), recursive);
  };
  co_return batch_outcome(co_await run_batch<void>(std::move(paths), std::move(item)));
}

// Takes pairs already split by `start_batch_rename`, so the item type of the batch is a pair and
// not a string. The renames run concurrently, so a pair must not count on an earlier one having
// finished: a to b and b to c in one batch have no fixed order.
Operation batch_rename_op(FsPtr fs, std::vector<std::pair<std::string, std::string>> pairs) {
  auto item = [fs](std::pair<std::string, std::string> p) {
    return fs->rename(std::move(p.first), std::move(p.second));
  };
  co_return batch_outcome(co_await run_batch<void>(std::move(pairs), std::move(item)));
}

Operation batch_delete_op(FsPtr fs, std::vector<std::string> paths, bool recursive, bool unchecked,
                          bool korvane_only) {
  DeleteOptions options{recursive, unchecked, korvane_only};
  // The options are captured by value, so each delete of the batch works with the same three
  // flags.
  auto item = [fs, options](std::string p) { return fs->delete_path(std::move(p), options); };
  co_return batch_outcome(co_await run_batch<void>(std::move(paths), std::move(item)));
}

// The read gathers straight into a bytes object where its thread may take
// the interpreter lock, else into heap memory copied once at delivery
// (result_bytes.h).
Outcome read_outcome(Result<FileBytes> r, std::shared_ptr<ResultBytes> target) {
  // Has to come before the general error path: when the read failed because its target could not
  // be allocated, Python should get a MemoryError and not the class sdk_outcome would pick for the
  // SDK's error.
  if (!r && target->out_of_memory()) return Outcome::memory_error();
  // The closure takes over the target, so the memory the bytes were read into lives until the
  // conversion has turned it into a Python object.
  return sdk_outcome(std::move(r), [target = std::move(target)](FileBytes b) mutable {
    return ResultBytes::to_python(std::move(target), std::move(b));
  });
}

Operation read_file_op(std::shared_ptr<FileSystemContext> context, std::string path) {
  // The target is shared between the reader, which asks its allocator for memory, and
  // `read_outcome`, which looks at it afterwards. That is why it is copied into the allocator and
  // moved only in the last line.
  auto target = std::make_shared<ResultBytes>();
  auto r = co_await KorvaneFileReader::read_file_with_context(std::move(context), std::move(path),
                                                              ResultBytes::allocator(target));
  co_return read_outcome(std::move(r), std::move(target));
}

// Works like `read_file_op` with a range. `offset` and `length` go on unchecked against the file's
// size; they have only been checked as unsigned 64-bit integers by `start_read_range`.
Operation read_range_op(std::shared_ptr<FileSystemContext> context, std::string path,
                        std::uint64_t offset, std::uint64_t length) {
  auto target = std::make_shared<ResultBytes>();
  auto r = co_await KorvaneFileReader::read_range_with_context(
      std::move(context), std::move(path), offset, length, ResultBytes::allocator(target));
  co_return read_outcome(std::move(r), std::move(target));
}

// `data` is owned here, so the writer's borrowed view stays valid until the
// operation ends, however it ends.
Operation write_file_op(std::shared_ptr<FileSystemContext> context, std::string path,
                        OwnedBytes data, std::optional<pb::file::CreateFilePOptions> options) {
  auto r = co_await KorvaneFileWriter::write_file(std::move(context), std::move(path), data.span(),
                                                  std::move(options));
  co_return sdk_outcome(std::move(r), count_object);
}

// Every file gets empty content: the one-shot write creates it, writes
// nothing and completes it, so each count is 0.
Operation batch_create_file_op(std::shared_ptr<FileSystemContext> context,
                               std::vector<std::string> paths,
                               std::optional<pb::file::CreateFilePOptions> options) {
  // The context and the options are copied into each call, since a batch makes one call per path
  // and a move would leave nothing for the second. The empty span refers to no memory, so no
  // buffer has to outlive the writes.
  auto item = [context, options](std::string p) {
    return KorvaneFileWriter::write_file(context, std::move(p), std::span<const std::byte>(),
                                         options);
  };
  auto r = co_await run_batch<std::uint64_t>(std::move(paths), std::move(item));
  co_return batch_outcome(std::move(r), count_object);
}

// ---- start functions: conversions in signature order, then the handle ----

// Argument conversions, each of one parameter (named by the row).
struct PathArg {
  static std::string get(PyObject* o, const char* name) { return to_string(o, name); }
};
// For the optional keywords: one the caller left out arrives as a null pointer, not as a Python
// object, and stands for the False shown in the signatures.
struct FlagArg {
  static bool get(PyObject* o, const char* name) { return to_bool_or_false(o, name); }
};
// For a parameter that holds several paths. The strings are copied out of Python objects while the
// call is running, so the operation can use them later without the interpreter lock.
struct ListArg {
  static std::vector<std::string> get(PyObject* o, const char* name) {
    return extract_path_list(o, name);
  }
};

// The start function of an operation over the BaseFileSystem whose
// arguments are converted one by one, in signature order (a braced list is
// evaluated left to right), before the handle is taken.
template <auto Op, class... Conv, std::size_t... I>
Operation start_with(const FsCall& c, std::index_sequence<I...>) {
  std::tuple<decltype(Conv::get(nullptr, nullptr))...> values{
      Conv::get(c.args[I], c.params[I].name)...};
  // Taking the handle after the conversions means a bad argument is reported first, even on a
  // client that has been closed.
  FsPtr fs = c.handle().fs;
  // The values are moved into the coroutine's parameters, and so into its frame, before the tuple
  // goes out of scope.
  return std::apply([&](auto&... v) { return Op(std::move(fs), std::move(v)...); }, values);
}

template <auto Op, class... Conv>
Operation start_fs(const FsCall& c) {
  // Supplies the index sequence 0, 1, ... for the converters, so that a table row has to name only
  // the operation and its converters. Each instantiation is an ordinary function that fits the
  // row's `start` field.
  return start_with<Op, Conv...>(c, std::index_sequence_for<Conv...>());
}

// Not a `start_fs` row because the flat list has to be checked and regrouped first. [a, b, c, d]
// becomes (a, b), (c, d); a list of 3 paths raises ValueError before any rename is sent; an empty
// list passes the check and gives an empty batch.
Operation start_batch_rename(const FsCall& c) {
  auto flat = extract_path_list(c.args[0], "pairs");
  if (flat.size() % 2 != 0) {
    throw PendingError{ExcClass::ValueError,
                       "pairs must have even length (flat src, dst, src, dst, ...)"};
  }
  FsHandle h = c.handle();
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(flat.size() / 2);
  // Stepping by 2 and reading `i + 1` stays inside the list only because the length was found even
  // above.
  for (std::size_t i = 0; i < flat.size(); i += 2) {
    pairs.emplace_back(std::move(flat[i]), std::move(flat[i + 1]));
  }
  return batch_rename_op(std::move(h.fs), std::move(pairs));
}

// Written out because `start_fs` hands an operation the handle's `fs`, while the file reader works
// on its `context`. The path is still converted before the handle is taken, as in `start_with`.
Operation start_read_file(const FsCall& c) {
  std::string path = to_string(c.args[0], "path");
  return read_file_op(c.handle().context, std::move(path));
}

// Each client's reader class: AsyncKorvane's readers return awaitables.
Operation start_open_file(const FsCall& c) {
  std::string path = to_string(c.args[0], "path");
  const ReaderClass cls = c.client == ClassId::Korvane ? ReaderClass::Blocking : ReaderClass::Async;
  return open_file_op(c.handle().context, std::move(path), cls);
}

// Passes no reader class, unlike `start_open_file`: the row of `batch_open_file` has no blocking
// docstring, so this is reached from AsyncKorvane alone.
Operation start_batch_open_file(const FsCall& c) {
  auto paths = extract_path_list(c.args[0], "paths");
  return batch_open_file_op(c.handle().context, std::move(paths));
}

Operation start_read_range(const FsCall& c) {
  std::string path = to_string(c.args[0], "path");
  // Each conversion is a statement of its own because C++ does not fix the order in which function
  // arguments are evaluated; this way the first bad argument in signature order is the one
  // reported.
  std::uint64_t offset = to_u64(c.args[1], "offset");
  std::uint64_t length = to_u64(c.args[2], "length");
  return read_range_op(c.handle().context, std::move(path), offset, length);
}

// The create options of the Python keywords: none when no write type, no
// block size and no true `recursive` is given (the SDK's defaults then create
// missing parents); otherwise `recursive` as given and the others when given.
// Any block size of the signed 64-bit range goes on as given: 0 means the
// configured size, and what a negative one means is the master's to say (the
// writer itself refuses to split data into blocks of no positive size).
std::optional<pb::file::CreateFilePOptions> create_options_arg(PyObject* write_type,
                                                               PyObject* block_size,
                                                               PyObject* recursive) {
  std::optional<std::int32_t> type;
  // A null pointer means the keyword was left out and None means it was given as None; both leave
  // the field unset. The same test guards the block size below.
  if (write_type && write_type != Py_None) type = write_type_arg(write_type, "write_type");
  std::optional<std::int64_t> size;
  if (block_size && block_size != Py_None) size = to_i64(block_size, "block_size_bytes");
  bool parents = to_bool_or_false(recursive, "recursive");
  // The result differs from a set of options whose `recursive` is false. With no keywords, or with
  // only `recursive=False`, nothing is sent and the defaults create missing parents. With
  // `block_size_bytes=1048576` alone, the options exist and carry `recursive` as false, so parents
  // are not asked for.
  if (!type && !size && !parents) return std::nullopt;
  pb::file::CreateFilePOptions options;
  if (size) options.set_block_size_bytes(*size);
  // Set even when false, since options that exist must state the caller's choice; the block size
  // and write type are set only when given, so that an unset field stays distinguishable from a
  // value.
  options.set_recursive(parents);
  if (type) options.set_write_type(*type);
  return options;
}

Operation start_write_file(const FsCall& c) {
  std::string path = to_string(c.args[0], "path");
  auto options = create_options_arg(c.args[2], c.args[3], c.args[4]);
  auto context = c.handle().context;
  // The payload is converted last, out of signature order, because this step copies it: a wrong
  // option or a closed client then fails before a possibly large copy is made. The price is that a
  // bad `data` is reported after a bad keyword.
  OwnedBytes data = extract_bytes_like(c.args[1]);
  return write_file_op(std::move(context), std::move(path), std::move(data), std::move(options));
}

Operation start_batch_create_file(const FsCall& c) {
  auto paths = extract_path_list(c.args[0], "paths");
  // The three keywords sit at positions 1 to 3 here, as in `kPathsCreate`; in `start_write_file`
  // they are at 2 to 4 because `data` comes before them.
  auto options = create_options_arg(c.args[1], c.args[2], c.args[3]);
  return batch_create_file_op(c.handle().context, std::move(paths), std::move(options));
}

Operation start_create_file(const FsCall& c) {
  std::string path = to_string(c.args[0], "path");
  auto options = create_options_arg(c.args[1], c.args[2], c.args[3]);
  // The writer's class follows the client that made the call, so one start function serves both
  // rows' classes. The path and the options are converted by now, so the handle is again taken
  // after them.
  return create_file_writer(writer_class_for(c.client), c.handle().context, std::move(path),
                            std::move(options));
}

Operation start_delete_with_options(const FsCall& c) {
  std::string path = to_string(c.args[0], "path");
  // Only the source of the flags differs from `delete`: they come out of one object instead of
  // three keywords, and both then run the same `delete_op`.
  DeleteFlags f = delete_options_arg(c.args[1], "options");
  return delete_op(c.handle().fs, std::move(path), f.recursive, f.unchecked, f.korvane_only);
}

// ---- the table ----

constexpr Param kPath[] = {{"path", false, true}};
// In these arrays the first flag marks the parameters that follow `*` in the text signature, and
// the second those that have no default. The position in the array is the index a start function
// uses in `c.args`, so reordering an array means changing its start function or converter list
// too.
constexpr Param kPathRecursive[] = {{"path", false, true}, {"recursive", true}};
constexpr Param kPaths[] = {{"paths", false, true}};
constexpr Param kPathsRecursive[] = {{"paths", false, true}, {"recursive", true}};
constexpr Param kPairs[] = {{"pairs", false, true}};
// The three flags stand in the order of the bool parameters of `batch_delete_op`. `start_fs` maps
// them by position alone, so a swap here would silently exchange their meaning.
constexpr Param kPathsDelete[] = {
    {"paths", false, true}, {"recursive", true}, {"unchecked", true}, {"korvane_only", true}};
constexpr Param kDirsRecursive[] = {{"dirs", false, true}, {"recursive", true}};
constexpr Param kPathDelete[] = {
    {"path", false, true}, {"recursive", true}, {"unchecked", true}, {"korvane_only", true}};
constexpr Param kPathOptions[] = {{"path", false, true}, {"options", false, true}};
constexpr Param kSrcDst[] = {{"src", false, true}, {"dst", false, true}};
constexpr Param kPathRange[] = {
    {"path", false, true}, {"offset", false, true}, {"length", false, true}};
constexpr Param kPathsCreate[] = {
    {"paths", false, true}, {"write_type", true}, {"block_size_bytes", true}, {"recursive", true}};
constexpr Param kPositionedRead[] = {{"path", false, true},
                                     {"block_index", true},
                                     {"offset", true},
                                     {"length", true},
                                     {"chunk_size", true}};
// The longest arrays, this one and `kPositionedRead`, have five entries, which is within the limit
// of `kMaxParams`.
constexpr Param kPathData[] = {{"path", false, true},
                               {"data", false, true},
                               {"write_type", true},
                               {"block_size_bytes", true},
                               {"recursive", true}};
constexpr Param kBlockId[] = {{"block_id", false, true}};
constexpr Param kPathCreate[] = {
    {"path", false, true}, {"write_type", true}, {"block_size_bytes", true}, {"recursive", true}};

// A row of both clients.
template <std::size_t N>
constexpr FsMethod row(const char* name, const char* sig, const char* async_doc,
                       const char* blocking_doc, const Param (&params)[N], FsStart start) {
  return FsMethod{name, sig, async_doc, blocking_doc, params, N, start};
}

// A row of AsyncKorvane alone.
template <std::size_t N>
constexpr FsMethod row(const char* name, const char* sig, const char* async_doc,
                       const Param (&params)[N], FsStart start) {
  return row(name, sig, async_doc, nullptr, params, start);
}

// The order of the class. A row with a blocking docstring (korvane_docs.h)
// is a method of Korvane as well.
constexpr FsMethod kFsMethods[] = {
    row("get_status", "($self, path)", "Awaiting it yields the path's `URIStatus`.",
        korvane_doc::get_status, kPath, start_fs<get_status_op, PathArg>),
    row("list_status", "($self, path, *, recursive=False)",
        "Awaiting it yields a `list` of `URIStatus`: the entries of the directory,\n"
        "in the master's order. With `recursive=True` the tree is walked\n"
        "breadth-first (the entries of `path`, then those of each subdirectory in\n"
        "the order they were met); `path` itself is not listed.",
        korvane_doc::list_status, kPathRecursive, start_fs<list_status_op, PathArg, FlagArg>),
    row("list_status_grouped", "($self, path, *, recursive=False)",
        "Like `list_status`, but awaiting it yields one `URIStatusList` instead of a\n"
        "`list`.\n\n"
        "Only the making of Python objects is deferred: every remote call, the\n"
        "decoding and the conversion into status records are finished when the\n"
        "awaitable completes. `len()` of the result makes no object and each\n"
        "indexing makes one. It suits callers that need the length or a few\n"
        "entries, or many concurrent listings; `list_status` suits callers that\n"
        "need a real `list` (slicing, other libraries).",
        korvane_doc::list_status_grouped, kPathRecursive,
        start_fs<list_status_grouped_op, PathArg, FlagArg>),
    row("exists", "($self, path)",
        "Awaiting it yields a `bool`: True for a directory or a completed file,\n"
        "False for a missing path or a file still being written.",
        korvane_doc::exists, kPath, start_fs<exists_op, PathArg>),
    row("batch_get_status", "($self, paths)",
        "await fs.batch_get_status(paths) -> list[URIStatus]\n\n"
        "The status of every path, in input order. At most BATCH_CONCURRENCY_LIMIT\n"
        "(64) requests are in flight. The whole batch fails on the first error (in\n"
        "input order); use single `get_status` calls to isolate errors per path.",
        korvane_doc::batch_get_status, kPaths, start_fs<batch_get_status_op, ListArg>),
    row("batch_exists", "($self, paths)",
        "await fs.batch_exists(paths) -> list[bool]\n\n"
        "`exists` for every path, in input order. At most BATCH_CONCURRENCY_LIMIT\n"
        "(64) requests are in flight.",
        korvane_doc::batch_exists, kPaths, start_fs<batch_exists_op, ListArg>),
    row("batch_open_file", "($self, paths)",
        "await fs.batch_open_file(paths) -> list[AsyncFileReader]\n\n"
        "One reader per path, in input order; duplicate paths give independent\n"
        "readers. At most BATCH_CONCURRENCY_LIMIT (64) opens are in flight. Every\n"
        "open runs to its end; the whole batch then fails on the first error (in\n"
        "input order) and no reader is returned.",
        kPaths, start_batch_open_file),
    row("batch_create_file",
        "($self, paths, *, write_type=None, block_size_bytes=None, recursive=False)",
        "await fs.batch_create_file(paths, ...) -> list[int]\n\n"
        "Creates every file empty and completes it; the counts of bytes written\n"
        "come in input order and are 0. The keywords apply to every file, as for\n"
        "`write_file`. At most BATCH_CONCURRENCY_LIMIT (64) requests are in\n"
        "flight; the whole batch fails on the first error (in input order), and\n"
        "the files that were created stay. Use single `write_file` calls to\n"
        "isolate errors per path.",
        korvane_doc::batch_create_file, kPathsCreate, start_batch_create_file),
    row("batch_create_dir", "($self, paths, *, recursive=False)",
        "await fs.batch_create_dir(paths, recursive=False) -> None\n\n"
        "Creates every directory; an existing directory is no error. At most\n"
        "BATCH_CONCURRENCY_LIMIT (64) requests are in flight; the whole batch fails\n"
        "on the first error (in input order), and the entries that succeeded stay\n"
        "applied.",
        korvane_doc::batch_create_dir, kPathsRecursive,
        start_fs<batch_create_dir_op, ListArg, FlagArg>),
    row("batch_rename", "($self, pairs)",
        "await fs.batch_rename(pairs) -> None\n\n"
        "`pairs` is one flat list of even length: [src0, dst0, src1, dst1, ...].\n"
        "Each pair is its own rename, sent concurrently with the others. At most\n"
        "BATCH_CONCURRENCY_LIMIT (64) requests are in flight; the whole batch fails\n"
        "on the first error (in input order), and the renames that succeeded stay\n"
        "applied.",
        korvane_doc::batch_rename, kPairs, start_batch_rename),
    row("batch_delete", "($self, paths, *, recursive=False, unchecked=False, korvane_only=False)",
        "await fs.batch_delete(paths, ...) -> None\n\n"
        "Deletes every path with the same flags. At most BATCH_CONCURRENCY_LIMIT (64)\n"
        "requests are in flight; the whole batch fails on the first error (in input\n"
        "order), and the deletes that succeeded stay applied.",
        korvane_doc::batch_delete, kPathsDelete,
        start_fs<batch_delete_op, ListArg, FlagArg, FlagArg, FlagArg>),
    row("batch_list_status", "($self, dirs, *, recursive=False)",
        "await fs.batch_list_status(dirs, recursive=False) -> list[list[URIStatus]]\n\n"
        "One listing per directory, in input order. At most BATCH_CONCURRENCY_LIMIT\n"
        "(64) requests are in flight. The whole batch fails on the first error (in\n"
        "input order).",
        korvane_doc::batch_list_status, kDirsRecursive,
        start_fs<batch_list_status_op, ListArg, FlagArg>),
    row("batch_list_status_grouped", "($self, dirs, *, recursive=False)",
        "await fs.batch_list_status_grouped(dirs, recursive=False) -> list[URIStatusList]\n\n"
        "The lazy counterpart of `batch_list_status`: one Python object per\n"
        "directory instead of one per entry.",
        korvane_doc::batch_list_status_grouped, kDirsRecursive,
        start_fs<batch_list_status_grouped_op, ListArg, FlagArg>),
    row("mkdir", "($self, path, *, recursive=False)",
        "Creates the directory; `recursive=True` also creates missing parent\n"
        "directories. A directory that already exists is not an error.",
        korvane_doc::mkdir, kPathRecursive, start_fs<mkdir_op, PathArg, FlagArg>),
    row("delete", "($self, path, *, recursive=False, unchecked=False, korvane_only=False)",
        "Deletes the path. The keyword flags map one to one onto the fields of\n"
        "`DeleteOptions`; an already built `DeleteOptions` goes to\n"
        "`delete_with_options`.",
        korvane_doc::delete_, kPathDelete, start_fs<delete_op, PathArg, FlagArg, FlagArg, FlagArg>),
    row("delete_with_options", "($self, path, options)",
        "The same as `delete`, with the flags taken from a `DeleteOptions` object.",
        korvane_doc::delete_with_options, kPathOptions, start_delete_with_options),
    row("rename", "($self, src, dst)", "Renames `src` to `dst`.", korvane_doc::rename, kSrcDst,
        start_fs<rename_op, PathArg, PathArg>),
    row("read_file", "($self, path)",
        "Awaiting it yields the whole file as one `bytes` object.\n\n"
        "The whole payload is held in memory, so the streaming reader\n"
        "(`open_file`) suits large files. The bytes are copied once from the\n"
        "client's buffer into Python memory.",
        korvane_doc::read_file, kPath, start_read_file),
    row("read_range", "($self, path, offset, length)",
        "Awaiting it yields a `bytes` object with at most `length` bytes of the\n"
        "file from byte `offset`; both are non-negative. A range that runs past\n"
        "the end of the file yields the bytes that exist, without an error.",
        korvane_doc::read_range, kPathRange, start_read_range),
    row("write_file",
        "($self, path, data, *, write_type=None, block_size_bytes=None, recursive=False)",
        "Creates, writes and completes the file in one call; awaiting it yields\n"
        "the number of bytes written.\n\n"
        "`data` accepts `bytes`, `bytearray`, `memoryview` and other sequences\n"
        "of byte values (integers from 0 to 255). The payload is copied once\n"
        "into an owned buffer when the method is called, so the streaming writer\n"
        "(`create_file`) suits very large writes. `write_type` names the write\n"
        "type; `block_size_bytes` overrides the file's block size (None: the\n"
        "configured default); `recursive` creates missing parent directories.\n"
        "When none of the three is given, the file is created with the defaults,\n"
        "which include creating missing parent directories.",
        korvane_doc::write_file, kPathData, start_write_file),
    row("open_file", "($self, path)",
        "Awaiting it yields an `AsyncFileReader` over the file: a seekable reader\n"
        "with a read-ahead buffer. The file must exist and be complete; a directory\n"
        "raises IsADirectory. The reader keeps working after the client is closed.",
        korvane_doc::open_file, kPath, start_open_file),
    row("create_file", "($self, path, *, write_type=None, block_size_bytes=None, recursive=False)",
        "Creates the file; awaiting it yields an `AsyncFileWriter` to stream its\n"
        "contents with `write()` and to finish it with `close()` (or `cancel()`).\n\n"
        "The options are those of `write_file`: `write_type` names the write type,\n"
        "`block_size_bytes` overrides the file's block size (None: the configured\n"
        "default), `recursive` creates missing parent directories. When none of\n"
        "the three is given, the file is created with the defaults, which include\n"
        "creating missing parent directories. The writer does not depend on the\n"
        "client: it can be written and closed after the client was closed.",
        korvane_doc::create_file, kPathCreate, start_create_file),
    row("acquire_worker_for_block", "($self, block_id)",
        "Awaiting it yields an `AsyncWorkerClient` of the worker that serves\n"
        "`block_id`, chosen by the client's router (any id is routed, negative\n"
        "ones too). The object holds its own copy of the pooled client of that\n"
        "worker and shares the pool's connection; closing it leaves the pool's\n"
        "connection open, and closing this file-system client does not close it.",
        korvane_doc::acquire_worker_for_block, kBlockId, start_acquire_worker_for_block),
    row("positioned_read", "($self, path, *, block_index=0, offset=0, length=..., chunk_size=...)",
        "Awaiting it yields `bytes`: one block of `path`, or part of it, read\n"
        "straight from a worker.\n\n"
        "The master's status of the file picks the block (`block_index` counts\n"
        "from 0; default the first), the block is routed to a worker, and one\n"
        "positioned read over a pooled worker client gathers the block stream,\n"
        "which is then copied into the `bytes` object. No cache is used and no\n"
        "other worker is tried. `offset` is a byte offset inside the block. A\n"
        "negative `length` (the default, -1) reads from `offset` to the end of\n"
        "the block's data, which for the last block of a file is the end of the\n"
        "file; a larger `length` is cut to `block_size_bytes - offset`, and one\n"
        "that asks for bytes past the block's data fails the read.\n"
        "`chunk_size` is the block stream's chunk size (default 1 MiB).\n\n"
        "Raises ValueError for a negative offset, a chunk size not above 0, a\n"
        "block index out of range or an offset not below the block size;\n"
        "NotFound for a missing path; the library's classes for I/O and gRPC\n"
        "failures.",
        korvane_doc::positioned_read, kPositionedRead, start_positioned_read),
};

// The size of the array of bound arguments in `call_fs_method`. It is fixed so that a call needs
// no allocation for its arguments.
constexpr std::size_t kMaxParams = 8;
// Binding fills one slot per parameter of the row, so a longer row would write past the end of
// that array. Checking the whole table at compile time spares a test on each call.
static_assert(std::all_of(std::begin(kFsMethods), std::end(kFsMethods),
                          [](const FsMethod& m) { return m.param_count <= kMaxParams; }),
              "kFsMethods: a row with more parameters than call_fs_method binds");

// ---- the two clients of the table ----

constexpr FsClientKind kAsyncClient{ClassId::AsyncKorvane, "AsyncKorvane", run_as_awaitable,
                                    &FsMethod::async_doc};

// The road decides how an Operation's result gets back to Python; the start functions are the same
// for both clients. This wrapper fixes the guard texts, which gives it the one-argument shape of
// `run_as_awaitable`.
PyObject* korvane_road(Operation op) { return guarded_block_on(std::move(op), kKorvaneGuardTexts); }

// The last field is a pointer to a member of FsMethod: it selects the docstring that belongs to
// this client and, through it, which rows the client has at all.
constexpr FsClientKind kBlockingClient{ClassId::Korvane, "Korvane", korvane_road,
                                       &FsMethod::blocking_doc};

// The C entry of row I for one client.
template <const FsClientKind& Kind, std::size_t I>
PyObject* table_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // A method's C function receives only `self` and the arguments, nothing that says which method
  // was called. The row and the client are therefore template parameters, and each pair gets a
  // function of its own.
  return call_fs_method(kFsMethods[I], Kind, self, args, nargs, kwnames);
}

// The table's methods of one client, in the table's order: every row that has
// the client's docstring.
template <const FsClientKind& Kind, std::size_t... I>
void add_table_methods(std::vector<PyMethodDef>& defs, std::index_sequence<I...>) {
  using Entry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
  // Adds one row, or skips it when this client has no docstring for it. The fold below calls it
  // for row 0, then row 1 and so on, since the comma operator runs left to right, and that keeps
  // the table's order.
  auto add = [&](const FsMethod& row, Entry entry) {
    const char* prose = row.*Kind.doc;
    if (!prose) return;
    // A PyMethodDef stores a two-argument function pointer, while METH_FASTCALL with METH_KEYWORDS
    // makes the interpreter call it with four. The flags and the real signature must therefore
    // agree; the step through void (*)() only keeps compilers from warning about the cast.
    defs.push_back({row.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
                    METH_FASTCALL | METH_KEYWORDS,
                    method_doc(row.name, row.text_signature, prose)});
  };
  (add(kFsMethods[I], &table_entry<Kind, I>), ...);
}

// ---- AsyncKorvane ----

Operation connect_op(KorvaneConfig config) {
  auto r = co_await FileSystemContext::connect(std::move(config));
  if (!r) co_return sdk_error_to_py_err(std::move(r).error());
  // Both members come from the same context: one keeps it directly, for readers, writers and
  // close(), and the other is the file system built over it.
  FsHandle h{r.value(), BaseFileSystem::make(r.value())};
  // The Python instance is made at delivery, not here, because creating an object needs the
  // interpreter lock. Until then the closure owns the handle.
  co_return Outcome::convert([h = std::move(h)]() mutable {
    return new_weak_instance(ClassId::AsyncKorvane, HandleSlot(std::move(h)));
  });
}

constexpr SignatureOf<1> kConnect{"AsyncKorvane", "connect", {{{"config", false, true}}}};

PyObject* connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&] {
    auto [config] = bind(kConnect, args, nargs, kwnames);
    // The Config is turned into a C++ value during the call itself, so the operation does not
    // touch the Python object later and a wrong argument raises at once instead of when awaited.
    return run_as_awaitable(connect_op(config_arg(config)));
  });
}

// An empty optional means the handle was already taken by an earlier close, and the operation then
// just yields None; that is what makes repeated closing harmless. Otherwise the handle lives in
// this frame while the context shuts down.
Operation close_op(std::optional<FsHandle> handle) {
  if (handle) {
    // Always succeeds; waits a bounded time for the metrics tasks.
    auto r = co_await handle->context->close();
    (void)r;
  }
  co_return Outcome::none();
}

// The core of close() and __aexit__. The handle is taken before the
// awaitable exists, so the client reads as closed from the call on, awaited
// or not. Without a running loop the call raises after the take: the client
// stays closed and the unstarted close operation lets go of the handle,
// whose last release stops the context's background work without waiting.
PyObject* close_handle(PyObject* self) { return run_as_awaitable(close_op(slot_of(self).take())); }

PyObject* close(PyObject* self, PyObject*) {
  return call_guarded([&] {
    // Comes before `slot_of`, which reads the object's memory as a HandleSlot and does not itself
    // look at its class.
    check_receiver(self, ClassId::AsyncKorvane);
    return close_handle(self);
  });
}

PyObject* aenter(PyObject* self, PyObject*) {
  return call_guarded([&] {
    check_receiver(self, ClassId::AsyncKorvane);
    // Connecting has happened before the object exists, so entering the context has nothing to set
    // up: the awaitable just hands back the client.
    return awaitable_of_self(self);
  });
}

// The three arguments are bound to accept a standard exit call, but only the first is looked at.
// The awaitable yields None, which is false, so an exception raised in the `async with` body is
// not suppressed.
PyObject* aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&] {
    PyObject* bound[3] = {};
    bind_args(Signature{"AsyncKorvane", "__aexit__", kExitParams, 3}, args, nargs, kwnames, bound);
    check_receiver(self, ClassId::AsyncKorvane);
    check_exc_type(bound[0]);
    // Last on purpose: this takes the handle, so a call that fails one of the checks above leaves
    // the client open.
    return close_handle(self);
  });
}

// Returns its string directly, without a road. It also works on a closed client, because
// `client_repr` inspects the slot instead of asking for the handle.
PyObject* repr(PyObject* self) {
  return call_guarded([&] {
    check_receiver(self, ClassId::AsyncKorvane);
    return str_from(client_repr("AsyncKorvane", slot_of(self))).release();
  });
}

std::vector<PyMethodDef> async_methods() {
  std::vector<PyMethodDef> defs;
  defs.push_back(
      {"connect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&connect)),
       METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
       method_doc("connect", "(config)",
                  "Awaiting it yields a connected `AsyncKorvane`.\n\n"
                  "Connecting is asynchronous because it performs the first exchanges\n"
                  "with the master and the workers. The configuration is copied, so the\n"
                  "caller may go on using its `Config`.")});
  // Adds the table's methods between `connect` and `close`, so this position sets where they
  // appear in the class.
  add_fs_methods(ClassId::AsyncKorvane, defs);
  defs.push_back(
      {"close", close, METH_NOARGS,
       method_doc("close", "($self)",
                  "Shuts the client down; awaiting it yields None. It may be called any\n"
                  "number of times; afterwards the client's operations raise\n"
                  "RuntimeError.")});
  defs.push_back({"__aenter__", aenter, METH_NOARGS, method_doc("__aenter__", "($self)", "")});
  defs.push_back(
      {"__aexit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&aexit)),
       METH_FASTCALL | METH_KEYWORDS,
       method_doc("__aexit__", "($self, _exc_type=None, _exc_value=None, _traceback=None)", "")});
  // The interpreter reads the array up to an entry whose name is null, so this one must stay last;
  // a method added after it would not be seen.
  defs.push_back({nullptr, nullptr, 0, nullptr});
  return defs;
}

}  // namespace

// The bound for `fs_method`, which does no range check: valid indexes run from 0 to one below this
// count, in the table's order.
std::size_t fs_method_count() { return std::size(kFsMethods); }
const FsMethod& fs_method(std::size_t i) { return kFsMethods[i]; }

// Appends to `defs` and leaves out the closing null entry, so the caller can put more methods
// behind the table's and must end the array itself. Any id other than Korvane gets the
// asynchronous methods.
void add_fs_methods(ClassId client, std::vector<PyMethodDef>& defs) {
  constexpr auto rows = std::make_index_sequence<std::size(kFsMethods)>();
  if (client == ClassId::Korvane) {
    add_table_methods<kBlockingClient>(defs, rows);
  } else {
    add_table_methods<kAsyncClient>(defs, rows);
  }
}

// Builds a docstring in the form CPython parses: the name and signature, a line with two dashes
// and a blank line, then the prose. For `exists` the first line is exists($self, path), which
// inspect can then show as the signature.
const char* method_doc(const char* name, const char* sig, const char* prose) {
  // A PyMethodDef keeps only the pointer, so the text must stay at one address for good. A deque
  // does not move its elements on push_back; a vector would when it grows, which can invalidate
  // the pointers already handed out. Nothing is removed, so each call adds one string.
  static std::deque<std::string> docs;
  docs.push_back(std::string(name) + sig + "\n--\n\n" + prose);
  return docs.back().c_str();
}

// The caller must have checked the receiver's class first, as the methods in this code do with
// check_receiver.
HandleSlot& slot_of(PyObject* self) { return weak_value_of<HandleSlot>(self); }

std::string client_repr(const char* class_name, const HandleSlot& slot) {
  // The handle is used only after the switch, which only the Open state reaches; the other two
  // return a fixed text first. An open client shows its master address, quoted, in the form
  // AsyncKorvane(master=...).
  return slot.inspect([&](HandleSlot::State s, const FsHandle* h) {
    switch (s) {
      case HandleSlot::State::Poisoned:
        return std::string(class_name) + "(<poisoned>)";
      case HandleSlot::State::Closed:
        return std::string(class_name) + "(<closed>)";
      case HandleSlot::State::Open:
        break;
    }
    return std::string(class_name) + "(master=" + quote(h->context->config().master_addr) + ")";
  });
}

// The one path of every table method for both clients: bind the arguments, check the receiver, let
// the row convert the arguments and build the operation, then send it down the client's road. All
// of it runs inside call_guarded, so the start functions may throw, as `start_batch_rename` does.
PyObject* call_fs_method(const FsMethod& row, const FsClientKind& kind, PyObject* self,
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&] {
    // The zero initialisation matters: a slot that binding leaves alone stays null, and that is
    // how the start functions recognise a keyword the caller left out.
    std::array<PyObject*, kMaxParams> bound{};
    bind_args(Signature{kind.class_name, row.name, row.params, row.param_count}, args, nargs,
              kwnames, bound.data());
    check_receiver(self, kind.id);
    // The call refers to the local array and to the client's slot, so it is good only while the
    // start function runs. An operation must own what it needs, which is why the start functions
    // pass on converted values and handles instead of this object.
    FsCall call{bound.data(), row.params, kind.class_name, slot_of(self), kind.id};
    return kind.road(row.start(call));
  });
}

ClassSpec async_korvane_class_spec() {
  // Built once, with the class; the interpreter keeps pointing into it.
  static std::vector<PyMethodDef> methods = async_methods();
  ClassSpec s = weakref_spec<HandleSlot>(kAsyncKorvaneDoc);
  s.slots.push_back({Py_tp_methods, methods.data()});
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&repr)});
  return s;
}

}  // namespace korvane::py
