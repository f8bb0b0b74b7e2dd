/*
 * Holds static text only: the prose that completes the docstrings of the blocking client's
 * methods. A table row carries its text in FsMethod::blocking_doc, and add_fs_methods skips a row
 * where that pointer is null, so the text also decides whether Korvane gets the method. method_doc
 * then joins name, signature and prose into a string that lasts for the process.
 */
#pragma once

// The blocking client's method docstrings (the prose after the signature
// line), one per row of the file-system method table that Korvane has.
// Users read them with help(Korvane.<method>), so their wording is part of
// the class's surface.

namespace korvane::py::korvane_doc {

// The arrow is a non-ASCII character and the interpreter decodes docstrings as UTF-8, so these
// literals must reach the binary in that encoding.
inline constexpr const char* get_status = "`fs.get_status(path)` → `URIStatus`.";

// The call form repeats parameters and defaults that the row also states in text_signature.
// Nothing ties the two together, so a changed default has to be edited in both.
inline constexpr const char* list_status =
    "`fs.list_status(path, recursive=False)` → `list[URIStatus]`.";

inline constexpr const char* list_status_grouped =
    "`fs.list_status_grouped(path, recursive=False)` → `URIStatusList`.\n\n"
    "Synchronous lazy counterpart to `list_status`. See\n"
    "`AsyncKorvane.list_status_grouped` for performance rationale.";

inline constexpr const char* exists = "`fs.exists(path)` → `bool`.";

// The limit is given by name and not by value, so the text stays right when the number changes.
inline constexpr const char* batch_get_status =
    "`fs.batch_get_status(paths)` → `list[URIStatus]`.\n\n"
    "Concurrent `get_status` for every path with bounded concurrency\n"
    "(at most `BATCH_CONCURRENCY_LIMIT` RPCs in flight); results in\n"
    "input order. The\n"
    "whole batch fails on the first error.";

inline constexpr const char* batch_exists = "`fs.batch_exists(paths)` → `list[bool]`.";

inline constexpr const char* batch_create_dir = "`fs.batch_create_dir(paths, *, recursive=False)`.";

inline constexpr const char* batch_rename = "`fs.batch_rename(pairs)`.";

inline constexpr const char* batch_delete =
    "`fs.batch_delete(paths, *, recursive=False, unchecked=False, korvane_only=False)`.";

// The outer list has one entry per directory: for dirs of [a, b] the result is [[entries of a],
// [entries of b]].
inline constexpr const char* batch_list_status =
    "`fs.batch_list_status(dirs, *, recursive=False)` → `list[list[URIStatus]]`.\n\n"
    "Lists each directory with bounded concurrency (at most\n"
    "`BATCH_CONCURRENCY_LIMIT` RPCs in flight) and returns the entries\n"
    "for each directory in input order as a list-of-lists.";

inline constexpr const char* batch_list_status_grouped =
    "`fs.batch_list_status_grouped(dirs, *, recursive=False)` → `list[URIStatusList]`.\n\n"
    "Synchronous lazy counterpart to `batch_list_status`. See\n"
    "`AsyncKorvane.batch_list_status_grouped` for performance rationale.";

// No star precedes recursive, unlike in batch_create_dir: this text lets it be passed by position.
inline constexpr const char* mkdir =
    "`fs.mkdir(path, recursive=False)`.\n\n"
    "Idempotent: creating an already-existing directory is a no-op\n"
    "(the underlying SDK hard-wires `allow_exists=true`).";

// The trailing underscore is needed because delete is a C++ keyword; the text shows the Python
// name.
inline constexpr const char* delete_ =
    "`fs.delete(path, *, recursive=False, unchecked=False, korvane_only=False)`.";

inline constexpr const char* delete_with_options =
    "`fs.delete_with_options(path, opts)` — same as `delete()` but takes\n"
    "a pre-built `DeleteOptions` instance.";

inline constexpr const char* rename = "`fs.rename(src, dst)`.";

inline constexpr const char* read_file =
    "`fs.read_file(path)` → `bytes` (full file contents).\n\n"
    "Synchronous counterpart to the async `read_file`, with the same caveat:\n"
    "the whole file is held in memory.";

inline constexpr const char* read_range = "`fs.read_range(path, offset, length)` → `bytes`.";

// Adjacent literals join without a separator, so the space after the arrow keeps it apart from the
// result type.
inline constexpr const char* write_file =
    "`fs.write_file(path, data, *, write_type=None, block_size_bytes=None, recursive=False)` → "
    "`int`.\n\n"
    "Synchronous counterpart to the async `write_file`.";

// Not a table row: korvane_methods passes this text to method_doc itself. A repeated close is a
// no-op because take() has already emptied the slot, so close_core returns None before it reaches
// the blocking guard.
inline constexpr const char* close =
    "`fs.close()` — release master + worker connections.\n\n"
    "Idempotent: calling close on an already-closed instance is a no-op.\n"
    "After close, every other method raises `RuntimeError`.";

// ---- the streaming, worker and block methods ----
//
// open_file and create_file hand out FileReader / FileWriter for Korvane (the
// start function reads the client from FsCall::client); acquire_worker_for_block
// hands out an AsyncWorkerClient for both clients.

inline constexpr const char* batch_create_file =
    "`fs.batch_create_file(paths, *, write_type=None, block_size_bytes=None, recursive=False)` → "
    "`list[int]`.";

inline constexpr const char* open_file = "`fs.open_file(path)` → `FileReader` (sync).";

inline constexpr const char* create_file =
    "`fs.create_file(path, *, write_type=None, block_size_bytes=None, recursive=False)` → "
    "`FileWriter`.";

inline constexpr const char* acquire_worker_for_block =
    "`fs.acquire_worker_for_block(block_id)` → `AsyncWorkerClient`.\n\n"
    "Synchronous counterpart to the async method. The result is still an\n"
    "`AsyncWorkerClient`: its `read_block_positioned` must be awaited from\n"
    "async code. Purely synchronous code should use `positioned_read`; this\n"
    "class offers no blocking worker client.";

// With 64 MiB blocks, a 150 MiB file has 22 MiB in block 2, so offset=0 and length=-1 give 22 MiB
// there. The default chunk_size, 1<<20, is 1048576.
inline constexpr const char* positioned_read =
    "`fs.positioned_read(path, *, block_index=0, offset=0, length=-1, chunk_size=1<<20)` → "
    "`bytes`.\n\n"
    "Synchronous counterpart to the async `positioned_read`: it blocks the\n"
    "calling thread on the shared runtime through `guarded_block_on`. For the\n"
    "last block of a file, `length=-1` returns only the bytes that remain in\n"
    "that block, which may be fewer than the block size the master reports.";

}  // namespace korvane::py::korvane_doc
