#pragma once
// Blocking file calls shared by the page stores (run them on the runtime's
// blocking pool, never on a runtime worker thread): private directory
// creation, write-to-temporary-then-rename, identity files, removals. The
// local store uses all of them; the io_uring store uses them for directories,
// renames, clean-up and identities, so both keep the same files and texts.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "cache/page_id.h"
#include "error.h"

namespace korvane::cache {

// An SdkError::Internal with `message` and the OS error as its source.
SdkError store_error(std::string message, std::error_code ec);
// The failure of `step` for a file id that is not one plain name
// (is_valid_file_id): such an id is never stored, whatever the store.
SdkError invalid_file_id(std::string_view step);

// Creates `dir` and its missing ancestors with mode 0700 (before the umask);
// existing directories are fine.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Removes a file; not-found counts as success.
std::error_code remove_file(const std::filesystem::path& path);

struct AtomicWriteTexts {
  const char* create;  // creating the temporary file
  const char* write;   // writing it
  const char* rename;  // renaming it over the target
};

// Writes `data` to a fresh "<target>.tmp-<uuid>" (0600, O_EXCL|O_NOFOLLOW)
// and renames it over `target`. On failure the temporary file is removed and
// the target left as it was. No fsync: a lost page is fetched again and
// restore drops what a crash left unfinished.
Result<void> write_atomically(const std::filesystem::path& target, std::span<const std::byte> data,
                              const AtomicWriteTexts& texts);

// The identity file operations, as both stores perform them.
Result<void> write_identity_file(const std::filesystem::path& root, std::string_view file_id,
                                 FileIdentity identity);
std::optional<FileIdentity> read_identity_file(const std::filesystem::path& root,
                                               std::string_view file_id);
// Reads and parses an identity from an open descriptor (not closed here).
std::optional<FileIdentity> read_identity_from(int fd);
Result<void> delete_identity_file(const std::filesystem::path& root, std::string_view file_id);

}  // namespace korvane::cache
