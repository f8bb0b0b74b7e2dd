#pragma once

// BaseFileSystem: the metadata operations of a client (status, listing,
// existence, directory creation, deletion, rename) over one
// FileSystemContext. The Python clients keep one next to their context.
//
// Every operation picks one master client from the context's pool at its
// start and sends all its master calls to that client (a recursive listing
// included). The master client runs each call in its INFO span, under its
// retry rule; this class adds no log events and no errors of its own: a
// failure is the master operation's SdkError, unchanged.
//
// The file-information cache: get_status, list_status and exists neither read
// nor fill it (every call asks the master). After the master accepted them,
// delete invalidates `path`, rename `src` then `dst`, and create_directory
// `path`; each invalidation covers the keys below the path too, so a renamed
// or deleted directory leaves no stale child record. A failed create_directory
// leaves the cache alone, and so does a delete or rename that the master
// refused at once. A delete or rename that may have taken effect unseen
// invalidates as a successful one does: one that fails after a retriable
// error (that attempt may have been applied and its answer lost, so the
// retry met the state it left: NotFound), and one abandoned mid-call.
//
// Operations take their text arguments by value (they are lazy coroutines),
// hold this object (and so the context) until they end, and do not look at
// the context's closed flag. Abandoning one releases the picked client, the
// pending call and, for a recursive listing, the queue and the entries so far.
// Any number may run concurrently; the object takes no lock.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/master_requests.h"
#include "config/korvane_config.h"
#include "error.h"
#include "uri_status.h"

namespace korvane {

class FileSystemContext;
class MasterClient;

// How a file's blocks are read: without (1) or with (2) caching them.
enum class ReadType : int { NoCache = 1, Cache = 2 };
// "NoCache" for 1, "Cache" for every other value.
std::string_view read_type_text(int value);

class BaseFileSystem : public std::enable_shared_from_this<BaseFileSystem> {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Copies the context's configuration and keeps the context. Cannot fail.
  static std::shared_ptr<BaseFileSystem> make(std::shared_ptr<FileSystemContext> context);
  BaseFileSystem(Private, std::shared_ptr<FileSystemContext> context);

  // The master's record of `path`, converted. NotFound for a missing path.
  boost::asio::awaitable<Result<URIStatus>> get_status(std::string path) const;

  // The entries of the directory `path` in the master's order. With
  // `recursive`, a breadth-first walk done here (the master is only ever
  // asked for flat listings, one directory after another on the one picked
  // client): first the entries of `path`, then those of each sub-directory in
  // the order the sub-directories were found; `path` itself is not listed.
  // No depth limit and no cycle check. The first failing listing fails the
  // whole call; nothing partial is returned.
  boost::asio::awaitable<Result<std::vector<URIStatus>>> list_status(std::string path,
                                                                     bool recursive) const;

  // Creates the directory; an existing directory is no error (the master is
  // always asked to allow it).
  boost::asio::awaitable<Result<void>> create_directory(std::string path, bool recursive) const;

  // The master's remove with the three flags unchanged ("delete" itself is a
  // keyword in C++).
  boost::asio::awaitable<Result<void>> delete_path(std::string path, DeleteOptions options) const;

  // True for a directory or a completed file, false for a file still being
  // written and for a missing path (NotFound); other errors are returned.
  boost::asio::awaitable<Result<bool>> exists(std::string path) const;

  boost::asio::awaitable<Result<void>> rename(std::string src, std::string dst) const;

  const std::shared_ptr<FileSystemContext>& context() const { return context_; }
  const KorvaneConfig& config() const { return config_; }

 private:
  std::shared_ptr<MasterClient> pick() const;
  void invalidate(std::string_view path) const;

  boost::asio::awaitable<Result<URIStatus>> get_status_impl(std::string path) const;
  boost::asio::awaitable<Result<std::vector<URIStatus>>> list_status_impl(std::string path,
                                                                          bool recursive) const;
  boost::asio::awaitable<Result<void>> create_directory_impl(std::string path,
                                                             bool recursive) const;
  boost::asio::awaitable<Result<void>> delete_impl(std::string path, DeleteOptions options) const;
  boost::asio::awaitable<Result<bool>> exists_impl(std::string path) const;
  boost::asio::awaitable<Result<void>> rename_impl(std::string src, std::string dst) const;

  KorvaneConfig config_;
  std::shared_ptr<FileSystemContext> context_;
};

}  // namespace korvane
