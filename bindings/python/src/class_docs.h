/*
 * Supplies the class docstrings as constant C strings, which the class specs pass on to Python.
 * The pointers are inline constexpr, so several source files can include them and share one
 * definition. CPython cuts a leading "Name(...)", up to the "--" line and the blank line after it,
 * off the text and offers it as `__text_signature__`; of these strings the blocking client's alone
 * starts that way. A class without a docstring is represented by a null pointer, so code that
 * takes these constants has to allow for null.
 */
#pragma once

// Docstrings of the client, stream and worker classes, shared by their class
// specs (a constructor's docstring starts with its text signature).

namespace korvane::py {

inline constexpr const char* kAsyncKorvaneDoc = "Async Korvane filesystem client.";

// The class name, the closing parenthesis and the "\n--\n\n" after it must stay exactly in this
// form: if they do not match, CPython leaves the signature in `__doc__` and `inspect.signature`
// cannot use it. The parameter name must agree with the one the constructor binds.
inline constexpr const char* kKorvaneDoc =
    "Korvane(config)\n--\n\n"
    "Synchronous (blocking) Korvane filesystem client.\n\n"
    "The convenient counterpart to `AsyncKorvane` for scripts, REPL sessions\n"
    "and code that does not run inside an `asyncio` event loop.\n\n"
    "It must not be instantiated or called from inside a coroutine.\n\n"
    "Calling sync methods while an asyncio loop is running on the same thread\n"
    "raises `RuntimeError` rather than dead-locking.";

// The double colon opens a literal block in reStructuredText, so the blank line and the four-space
// indent have to survive edits.
inline constexpr const char* kAsyncFileReaderDoc =
    "A seekable file reader whose methods return awaitables.\n\n"
    "Calls on one reader are serialised by a lock held for the whole call, so\n"
    "concurrent calls queue. Example::\n\n"
    "    async with await fs.open_file(\"/data/file\") as reader:\n"
    "        head = await reader.read(4096)\n"
    "        await reader.seek(1 << 20)\n"
    "        chunk = await reader.read_at(8192, 4096)";

inline constexpr const char* kAsyncFileWriterDoc =
    "Coroutine-returning streaming file writer.\n\n"
    "It wraps `KorvaneFileWriter` and uses the same locking model as\n"
    "`AsyncFileReader`: calls on one writer are serialised and take effect in\n"
    "the order they were made. Finish the file with `close()` or use the\n"
    "writer with `async with`: a writer released without `close()` or\n"
    "`cancel()` makes the client log a warning, and its written blocks and the\n"
    "incomplete file are removed in the background.";

inline constexpr const char* kFileReaderDoc =
    "Synchronous seekable file reader, the mirror of `AsyncFileReader`.\n\n"
    "Its read, read_at, seek and close methods run on the shared runtime with\n"
    "the interpreter lock released, behind the same guard as `Korvane`: they\n"
    "refuse to run inside an asyncio event loop or on a thread of the runtime.\n"
    "Only `tell()` and a `read(size)` that the read-ahead can serve wait for\n"
    "nothing and answer at once, also inside a running event loop.";

// FileWriter has no docstring.
inline constexpr const char* kFileWriterDoc = nullptr;

inline constexpr const char* kAsyncWorkerClientDoc =
    "A low-level client of one worker's block service; its methods return\n"
    "awaitables.\n\n"
    "Made by `AsyncWorkerClient.connect` (one authenticated channel to one\n"
    "worker) or by `AsyncKorvane.acquire_worker_for_block` (a pooled client of\n"
    "that worker). Example::\n\n"
    "    worker = await fs.acquire_worker_for_block(block_id)\n"
    "    data = await worker.read_block_positioned(block_id, 0, 4096)\n\n"
    "Most users should prefer `AsyncKorvane.positioned_read`, which chooses the\n"
    "worker itself.";

// Says the opposite of the file reader's text about the interpreter lock: there it is released
// during a call, here it is kept.
inline constexpr const char* kWorkerClientDoc =
    "The blocking twin of `AsyncWorkerClient`, for callers that already know\n"
    "the worker's address (benchmarks, custom routing).\n\n"
    "Each call keeps the interpreter lock while it waits for the worker, so\n"
    "other Python threads pause meanwhile, and a call made inside a running\n"
    "asyncio event loop blocks that loop. It refuses to run on a thread of the\n"
    "runtime. Prefer `AsyncWorkerClient` in async code.";

}  // namespace korvane::py
