#pragma once
// Blocking file calls shared by the page stores (run them on the runtime's
// blocking pool, never on a runtime worker thread): private directory
// creation, write-to-temporary-then-publish, identity files, removals. The
// local store uses all of them; the io_uring store uses them for directories,
// publishing, clean-up and identities, so both keep the same files and texts.
//
// Every path below a store root is resolved from the root's descriptor
// without following links (beneath.h).
//
// Durability: a file is published (renamed over its name) only after its
// bytes are durable (fdatasync). A rename may reach the disk before the data
// it names, so without that a crash could leave a page of the right size
// holding zeros, which restore would take and readers would be served. With
// it, a crash leaves the old file, no file, or the whole new one. It costs a
// disk flush per write, paid by the cache fill, which runs beside the reads
// it serves. What is assumed: the disk does not corrupt data at rest.

#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "cache/page_id.h"
#include "cache/store/root.h"
#include "error.h"

namespace korvane::cache {

// An SdkError::Internal with `message` and the OS error as its source.
SdkError store_error(std::string message, std::error_code ec);
// The failure of `step` for a file id that is not one plain name
// (is_valid_file_id): such an id is never stored, whatever the store.
SdkError invalid_file_id(std::string_view step);

// Creates `dir` and its missing ancestors with mode 0700 (before the umask);
// existing directories are fine; a path holding a NUL byte is refused
// (invalid argument). For store roots, which are given by the configuration;
// below a root, open_dirs_beneath.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Removes a file; not-found counts as success.
std::error_code remove_file(const std::filesystem::path& path);

// Makes a file's written bytes durable: fdatasync(2), unless a test has
// replaced it. 0, or -1 with errno set.
int sync_file_data(int fd);
using FileDataSync = int (*)(int fd);
// For tests: replaces how written files are made durable from now on (to
// watch which files are synced, and when); nullptr restores fdatasync.
void set_file_data_sync_for_testing(FileDataSync sync);

struct AtomicWriteTexts {
  const char* create;  // creating the temporary file
  const char* write;   // writing it
  const char* sync;    // making its bytes durable
  const char* rename;  // renaming it over the target
};

// Publishes the written temporary file `temp` (open as `fd`) in the
// directory `dirfd` under `name`: makes its bytes durable, then renames it.
// A flush interrupted by a signal (EINTR) is made again, up to 16 times.
// On failure the temporary file is removed and the failure carries
// texts.sync or texts.rename.
Result<void> publish_file(int dirfd, const std::string& temp, int fd, const std::string& name,
                          const AtomicWriteTexts& texts);

// Writes `data` to a fresh "<name>.tmp-<uuid>" in `dirfd` (0600,
// O_EXCL|O_NOFOLLOW) and publishes it as `name`. On failure the temporary
// file is removed and the old file left as it was.
Result<void> write_atomically(int dirfd, const std::string& name, std::span<const std::byte> data,
                              const AtomicWriteTexts& texts);

// The file directory of `file_id` below the root, opened without following
// links: made when missing with `create`, else -1 with ENOENT. -1 with
// errno set on failure.
int open_file_dir(const StoreRoot& root, std::string_view file_id, bool create);

// The identity file operations, as both stores perform them.
Result<void> write_identity_file(const StoreRoot& root, std::string_view file_id,
                                 FileIdentity identity);
std::optional<FileIdentity> read_identity_file(const StoreRoot& root, std::string_view file_id);
// How an identity file is opened: without waiting, since something else
// under its name (a pipe with no writer) would block the open for good.
inline constexpr int kIdentityOpenFlags = O_RDONLY | O_NONBLOCK;
// How a page file is opened for reading: without waiting, for the same
// reason. A read of a pipe found so then fails (pread refuses pipes) or ends
// at once; it never waits for a writer.
inline constexpr int kPageOpenFlags = O_RDONLY | O_NONBLOCK;
// Readies a descriptor opened with kPageOpenFlags for reads through a ring:
// true when it is a regular file, made blocking again (a ring answers EAGAIN
// to a read of a non-blocking file whose bytes are not in memory yet); false
// with errno set otherwise (EINVAL for anything but a regular file).
bool ready_page_fd(int fd);
// Reads and parses an identity from an open descriptor (not closed here);
// anything but a regular file has none.
std::optional<FileIdentity> read_identity_from(int fd);
Result<void> delete_identity_file(const StoreRoot& root, std::string_view file_id);

}  // namespace korvane::cache
