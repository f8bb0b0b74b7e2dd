/*
 * Keeps the fake cluster's namespace, cached blocks, UFS files and local block files in maps
 * behind one mutex. A file gets an id whose low 24 bits are zero, its blocks are committed under
 * that id plus an index, and complete_file() gathers them by id range and fixes the length.
 * Whole-file reads use the cache if it holds every block, else the UFS copy. The mutex is not
 * recursive, so private helpers that touch the maps expect the lock to be held, and put_file(),
 * which is built from public methods, must not hold it.
 */
#include "fake_cluster/state.h"

#include <grpcpp/support/status_code_enum.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

namespace korvane::fake {
namespace {

// UFS paths of files mirror their namespace paths under this root.
const char kUfsRoot[] = "/fake-ufs";

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Expects a normalized path: "/a/b" gives "/a", and "/a" gives "/" because its last slash is at
// index 0.
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  return path == "/" ? "" : path.substr(path.rfind('/') + 1);
}

// Whether `key` lies strictly below the directory `dir`.
bool is_below(const std::string& key, const std::string& dir) {
  // The general test below looks for a second slash right after the directory name, which "/a"
  // does not have, so the root needs its own case.
  if (dir == "/") return key != "/";
  // The slash check keeps siblings apart: "/abc" starts with "/a" but has 'b' at index 2, while
  // "/a/b" has the slash there.
  return key.size() > dir.size() + 1 && key.compare(0, dir.size(), dir) == 0 &&
         key[dir.size()] == '/';
}

// The permission codes of PModeBits are one more than the octal digit (a
// code of 8 grants rwx, 6 r-x, 5 r--).
int32_t mode_of(const pf::PModeBits* bits, int32_t dflt) {
  if (!bits) return dflt;
  // Codes 0 and 1 both give digit 0 and codes above 8 give 7, so a digit never spills into its
  // neighbour's bits.
  auto digit = [](int32_t code) { return std::clamp(code - 1, 0, 7); };
  // Codes 8, 6 and 5 become digits 7, 5 and 4, which combine to 0754.
  return digit(bits->owner_bits()) << 6 | digit(bits->group_bits()) << 3 |
         digit(bits->other_bits());
}

OpResult invalid_path(const std::string& path) {
  return {grpc::StatusCode::INVALID_ARGUMENT, "Path " + path + " is invalid"};
}
OpResult not_found(const std::string& path) {
  return {grpc::StatusCode::NOT_FOUND, "Path " + path + " does not exist"};
}

}  // namespace

std::optional<std::string> normalize_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::string out;
  std::istringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    // Empty parts come from the leading slash and from doubled slashes.
    if (part.empty()) continue;
    if (part == "." || part == "..") return std::nullopt;
    out += '/';
    out += part;
  }
  // No parts at all, as in "/" or "//", means the root.
  return out.empty() ? "/" : out;
}

ClusterState::ClusterState(std::filesystem::path block_dir) : block_dir_(std::move(block_dir)) {
  // The root must exist before any other call: make_parents() relies on finding it to end its
  // recursion.
  Inode root = new_dir("korvane", 0755);
  nodes_.emplace("/", root);
}

ClusterState::Inode ClusterState::new_dir(const std::string& owner, int32_t mode) {
  Inode n;
  // The shift leaves the low 24 bits free for block indexes: number 2 gives id 33554432, and block
  // 3 of that file is 33554435.
  n.id = next_id_++ << 24;
  n.folder = true;
  n.completed = true;
  n.creation_ms = n.modification_ms = now_ms();
  n.owner = n.group = owner;
  n.mode = mode;
  return n;
}

void ClusterState::set_worker(int index, pb::WorkerInfo info) {
  std::lock_guard lk(mu_);
  // The index must not be negative. Setting index 2 first leaves default records at 0 and 1.
  if (static_cast<size_t>(index) >= workers_.size()) workers_.resize(index + 1);
  workers_[index] = std::move(info);
}

std::vector<pb::WorkerInfo> ClusterState::workers() const {
  std::lock_guard lk(mu_);
  return workers_;
}

// Builds the client's view of a node from its inode plus the block and worker tables, so the lock
// must be held.
pf::FileInfo ClusterState::info_of(const std::string& path, const Inode& n) const {
  pf::FileInfo fi;
  fi.set_file_id(n.id);
  fi.set_name(name_of(path));
  fi.set_path(path);
  // Directories carry no UFS path of their own and mirror their namespace path; the root becomes
  // the bare UFS root, without a trailing slash.
  fi.set_ufs_path(n.ufs_path.empty() ? kUfsRoot + (path == "/" ? std::string() : path)
                                     : n.ufs_path);
  fi.set_length(n.length);
  fi.set_block_size_bytes(n.block_size);
  fi.set_creation_time_ms(n.creation_ms);
  fi.set_completed(n.completed);
  fi.set_folder(n.folder);
  fi.set_cacheable(true);
  fi.set_persisted(n.persisted);
  fi.set_last_modification_time_ms(n.modification_ms);
  fi.set_owner(n.owner);
  fi.set_group(n.group);
  fi.set_mode(n.mode);
  fi.set_persistence_state(n.folder ? "PERSISTED" : n.persistence_state);
  fi.set_mount_point(path == "/");
  fi.set_mount_id(1);
  fi.set_last_access_time_ms(n.modification_ms);
  int64_t cached = 0;
  for (size_t i = 0; i < n.block_ids.size(); ++i) {
    int64_t id = n.block_ids[i];
    fi.add_block_ids(id);
    auto* fbi = fi.add_file_block_infos();
    int64_t offset = static_cast<int64_t>(i) * n.block_size;
    fbi->set_offset(offset);
    auto* bi = fbi->mutable_block_info();
    bi->set_block_id(id);
    // The last block may be short: with length 150 and block size 64, block 2 starts at 128 and
    // gets 22. A block that starts past the length gets 0 rather than a negative value.
    bi->set_length(std::clamp<int64_t>(n.length - offset, 0, n.block_size));
    auto it = blocks_.find(id);
    // A block that is not cached still reports its offset and length, but has no location and does
    // not count towards the percentage.
    if (it == blocks_.end()) continue;
    ++cached;
    const Block& b = it->second;
    // A block whose worker has no record, such as index -1, counts as cached but gets no location.
    if (b.worker >= 0 && static_cast<size_t>(b.worker) < workers_.size()) {
      auto* loc = bi->add_locations();
      loc->set_worker_id(workers_[b.worker].id());
      *loc->mutable_worker_address() = workers_[b.worker].address();
    }
  }
  // The division rounds down, so 2 cached blocks of 3 give 66. Without blocks, a directory or
  // empty file counts as fully cached and a file with a length as not cached.
  int32_t percent =
      n.block_ids.empty()
          ? (n.folder || n.length == 0 ? 100 : 0)
          : static_cast<int32_t>(cached * 100 / static_cast<int64_t>(n.block_ids.size()));
  fi.set_in_korvane_percentage(percent);
  fi.set_in_memory_percentage(percent);
  return fi;
}

OpResult ClusterState::get_status(const std::string& path, pf::FileInfo* out) const {
  auto p = normalize_path(path);
  if (!p) return invalid_path(path);
  std::lock_guard lk(mu_);
  auto it = nodes_.find(*p);
  if (it == nodes_.end()) return not_found(*p);
  *out = info_of(it->first, it->second);
  return {};
}

// For a file, lists the file itself. For a directory, lists what is below it but not the
// directory; out is left untouched on an error.
OpResult ClusterState::list_status(const std::string& path, bool recursive,
                                   std::vector<pf::FileInfo>* out) const {
  auto p = normalize_path(path);
  if (!p) return invalid_path(path);
  std::lock_guard lk(mu_);
  auto it = nodes_.find(*p);
  if (it == nodes_.end()) return not_found(*p);
  out->clear();
  if (!it->second.folder) {
    out->push_back(info_of(it->first, it->second));
    return {};
  }
  std::string prefix = *p == "/" ? "/" : *p + "/";
  // The map is sorted, so all keys with the prefix are adjacent and the scan can stop at the first
  // one without it. The prefix's trailing slash keeps "/ab" out of a listing of "/a".
  for (auto c = nodes_.lower_bound(prefix);
       c != nodes_.end() && c->first.compare(0, prefix.size(), prefix) == 0; ++c) {
    // The root's own key equals the prefix when the root is listed.
    if (c->first == "/") continue;
    // For "/a" the search starts at index 3: "/a/b" has no further slash and is a direct child,
    // "/a/b/c" has one and is not.
    bool direct = c->first.find('/', prefix.size()) == std::string::npos;
    if (direct || recursive) out->push_back(info_of(c->first, c->second));
  }
  return {};
}

// Makes sure the parent is a directory. When recursive, it climbs to the nearest existing ancestor
// and inserts the missing ones on the way back: for "/a/b/c" with only "/" present, first "/a",
// then "/a/b". If that ancestor is a file, nothing is inserted. Needs the lock held and a
// normalized path.
OpResult ClusterState::make_parents(const std::string& path, bool recursive,
                                    const std::string& owner) {
  std::string parent = parent_of(path);
  auto it = nodes_.find(parent);
  if (it != nodes_.end()) {
    if (!it->second.folder)
      return {grpc::StatusCode::FAILED_PRECONDITION,
              "Parent path " + parent + " is not a directory"};
    return {};
  }
  if (!recursive) return {grpc::StatusCode::NOT_FOUND, "Parent path " + parent + " does not exist"};
  if (OpResult r = make_parents(parent, true, owner); !r.ok()) return r;
  nodes_.emplace(parent, new_dir(owner, 0755));
  return {};
}

OpResult ClusterState::create_directory(const std::string& path, bool recursive, bool allow_exists,
                                        const pf::PModeBits* mode, const std::string& owner) {
  auto p = normalize_path(path);
  if (!p) return invalid_path(path);
  std::lock_guard lk(mu_);
  if (auto it = nodes_.find(*p); it != nodes_.end()) {
    // allow_exists accepts an existing directory but not a file, and the directory keeps its old
    // mode and owner.
    if (it->second.folder && allow_exists) return {};
    return {grpc::StatusCode::ALREADY_EXISTS,
            (it->second.folder ? "Directory " : "File ") + *p + " already exists"};
  }
  if (OpResult r = make_parents(*p, recursive, owner); !r.ok()) return r;
  nodes_.emplace(*p, new_dir(owner, mode_of(mode, 0755)));
  return {};
}

OpResult ClusterState::create_file(const std::string& path, const pf::CreateFilePOptions& options,
                                   const std::string& owner, pf::FileInfo* out) {
  auto p = normalize_path(path);
  if (!p) return invalid_path(path);
  if (*p == "/") return {grpc::StatusCode::ALREADY_EXISTS, "Directory / already exists"};
  std::lock_guard lk(mu_);
  if (auto it = nodes_.find(*p); it != nodes_.end()) {
    return {grpc::StatusCode::ALREADY_EXISTS,
            (it->second.folder ? "Directory " : "File ") + *p + " already exists"};
  }
  if (OpResult r = make_parents(*p, options.recursive(), owner); !r.ok()) return r;
  Inode n;
  n.id = next_id_++ << 24;
  // The size must be positive, because complete_file() steps through the length by it and would
  // never finish with zero.
  n.block_size = options.block_size_bytes() > 0 ? options.block_size_bytes() : kDefaultBlockSize;
  n.creation_ms = n.modification_ms = now_ms();
  n.owner = n.group = owner;
  n.mode = mode_of(options.has_mode() ? &options.mode() : nullptr, 0644);
  // Set at creation, so that complete_file() can look for a UFS copy under this path.
  n.ufs_path = kUfsRoot + *p;
  auto [it, inserted] = nodes_.emplace(*p, n);
  *out = info_of(it->first, it->second);
  return {};
}

// Relies on blocks_ being sorted by id: file id 33554432 owns ids up to 50331647, so the scan
// starts at the base and ends at the first id with other high bits. Needs the lock held.
std::vector<int64_t> ClusterState::committed_blocks(int64_t file_id) const {
  std::vector<int64_t> ids;
  int64_t base = file_id & ~kBlockIndexMask;
  for (auto it = blocks_.lower_bound(base);
       it != blocks_.end() && (it->first & ~kBlockIndexMask) == base; ++it) {
    ids.push_back(it->first);
  }
  return ids;  // ascending id is ascending block index
}

// Works once per file. The length is ufs_length when given, else the total size of the committed
// blocks, so blocks must be committed before this call to be listed.
OpResult ClusterState::complete_file(const std::string& path, std::optional<int64_t> ufs_length) {
  auto p = normalize_path(path);
  if (!p) return invalid_path(path);
  std::lock_guard lk(mu_);
  auto it = nodes_.find(*p);
  if (it == nodes_.end()) return not_found(*p);
  Inode& n = it->second;
  if (n.folder)
    return {grpc::StatusCode::FAILED_PRECONDITION, "Cannot complete " + *p + ": Is a directory"};
  if (n.completed)
    return {grpc::StatusCode::FAILED_PRECONDITION, "File " + *p + " has already been completed"};
  n.block_ids = committed_blocks(n.id);
  int64_t cached = 0;
  for (int64_t id : n.block_ids) cached += static_cast<int64_t>(blocks_.at(id).data->size());
  n.length = ufs_length.value_or(cached);
  // These ids name blocks that are not in the cache. Length 150 with block size 64 gives indexes
  // 0, 1 and 2.
  if (n.block_ids.empty() && n.length > 0) {
    // Written to the UFS only: its blocks are read from there.
    for (int64_t off = 0, i = 0; off < n.length; off += n.block_size, ++i)
      n.block_ids.push_back(n.id | i);
  }
  // Only looks for an existing UFS copy, so a writer has to store it before completing the file.
  n.persisted = ufs_.count(n.ufs_path) > 0;
  n.persistence_state = n.persisted ? "PERSISTED" : "NOT_PERSISTED";
  n.completed = true;
  n.modification_ms = now_ms();
  return {};
}

// Searches by id range instead of using block_ids, because a file that was never completed has an
// empty list but may have committed blocks. Needs the lock held.
void ClusterState::drop_file_data(const Inode& n, bool keep_ufs) {
  for (int64_t id : committed_blocks(n.id)) blocks_.erase(id);
  if (!keep_ufs) ufs_.erase(n.ufs_path);
}

// With korvane_only the inodes and cached blocks go, but the UFS copies stay.
OpResult ClusterState::remove(const std::string& path, bool recursive, bool korvane_only) {
  auto p = normalize_path(path);
  if (!p) return invalid_path(path);
  if (*p == "/") return {grpc::StatusCode::INVALID_ARGUMENT, "Cannot remove the root path"};
  std::lock_guard lk(mu_);
  auto it = nodes_.find(*p);
  if (it == nodes_.end()) return not_found(*p);
  std::string prefix = *p + "/";
  auto first_child = nodes_.lower_bound(prefix);
  bool has_children =
      first_child != nodes_.end() && first_child->first.compare(0, prefix.size(), prefix) == 0;
  if (has_children && !recursive)
    return {grpc::StatusCode::FAILED_PRECONDITION, "Directory " + *p + " is not empty"};
  // The descendants form one unbroken run of keys, so their data can be dropped in a loop and
  // their nodes erased as a range.
  auto end = first_child;
  while (end != nodes_.end() && end->first.compare(0, prefix.size(), prefix) == 0) ++end;
  for (auto c = first_child; c != end; ++c) {
    if (!c->second.folder) drop_file_data(c->second, korvane_only);
  }
  // `it` stays valid here, because erasing from a std::map only invalidates iterators to the
  // erased elements.
  nodes_.erase(first_child, end);
  if (!it->second.folder) drop_file_data(it->second, korvane_only);
  nodes_.erase(it);
  return {};
}

OpResult ClusterState::rename(const std::string& src, const std::string& dst) {
  auto s = normalize_path(src);
  if (!s) return invalid_path(src);
  auto d = normalize_path(dst);
  if (!d) return invalid_path(dst);
  if (*s == "/" || *d == "/")
    return {grpc::StatusCode::INVALID_ARGUMENT, "Cannot rename the root path"};
  std::lock_guard lk(mu_);
  if (!nodes_.count(*s)) return not_found(*s);
  // Comes after the existence check, so renaming a missing path to itself still reports that it is
  // not found.
  if (*s == *d) return {};
  if (is_below(*d, *s))
    return {grpc::StatusCode::INVALID_ARGUMENT,
            "Cannot rename " + *s + " to a path below itself: " + *d};
  // An existing target is never replaced, not even an empty directory.
  if (nodes_.count(*d)) return {grpc::StatusCode::ALREADY_EXISTS, "Path " + *d + " already exists"};
  std::string parent = parent_of(*d);
  auto pit = nodes_.find(parent);
  if (pit == nodes_.end())
    return {grpc::StatusCode::NOT_FOUND, "Parent path " + parent + " does not exist"};
  if (!pit->second.folder)
    return {grpc::StatusCode::FAILED_PRECONDITION, "Parent path " + parent + " is not a directory"};
  // Map keys cannot be changed in place, so the subtree is taken out under its old keys and
  // inserted again under the new ones. Inode ids stay the same, so cached blocks need no change.
  std::vector<std::pair<std::string, Inode>> moved;
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (it->first == *s || is_below(it->first, *s)) {
      // Renaming "/a" to "/x/y" turns "/a/b" into "/x/y/b"; for the source itself the suffix is
      // empty. The key must be read before the erase below.
      moved.emplace_back(*d + it->first.substr(s->size()), std::move(it->second));
      it = nodes_.erase(it);
    } else {
      ++it;
    }
  }
  int64_t now = now_ms();
  for (auto& [key, node] : moved) {
    if (!node.folder) {
      // The UFS copy moves with the file.
      std::string ufs = kUfsRoot + key;
      if (auto u = ufs_.find(node.ufs_path); u != ufs_.end()) {
        ufs_[ufs] = u->second;
        ufs_.erase(node.ufs_path);
      }
      // Updated even when there is no UFS copy yet, so that persisting the file later writes to
      // the new path.
      node.ufs_path = ufs;
    }
    // Only the renamed node gets a new modification time; its descendants keep theirs.
    if (key == *d) node.modification_ms = now;
    nodes_.emplace(key, std::move(node));
  }
  return {};
}

// Drops cached data only. The inodes keep their block ids, so a later read of the file needs its
// UFS copy. Unknown ids are skipped.
void ClusterState::remove_blocks(const std::vector<int64_t>& ids) {
  std::lock_guard lk(mu_);
  for (int64_t id : ids) {
    blocks_.erase(id);
    // A locked block's file may still be in use by a local reader; release_local_block() deletes
    // it when the last lock goes.
    if (!locks_.count(id)) {
      if (auto f = local_files_.find(id); f != local_files_.end()) {
        // The error_code overload does not throw when the file is already gone or cannot be
        // removed.
        std::error_code ec;
        std::filesystem::remove(f->second, ec);
        local_files_.erase(f);
      }
    }
  }
}

// Returns the content from the cache if every block is there, else the whole UFS copy, else an
// empty string for length 0; nullopt means the data is lost. Cached and UFS parts are never mixed.
// Needs the lock held.
std::optional<std::string> ClusterState::assemble(const Inode& n) const {
  std::string out;
  bool all_cached = !n.block_ids.empty();
  for (int64_t id : n.block_ids) {
    auto it = blocks_.find(id);
    if (it == blocks_.end()) {
      all_cached = false;
      break;
    }
    out += *it->second.data;
  }
  if (all_cached) {
    // The length given to complete_file() may be smaller than the cached bytes, and the excess is
    // cut off. Taking the minimum avoids padding with zero bytes when it is larger.
    out.resize(std::min<size_t>(out.size(), static_cast<size_t>(n.length)));
    return out;
  }
  if (auto u = ufs_.find(n.ufs_path); u != ufs_.end()) return *u->second;
  if (n.length == 0) return std::string();
  return std::nullopt;
}

OpResult ClusterState::schedule_async_persistence(const std::string& path) {
  auto p = normalize_path(path);
  if (!p) return invalid_path(path);
  std::lock_guard lk(mu_);
  auto it = nodes_.find(*p);
  if (it == nodes_.end()) return not_found(*p);
  Inode& n = it->second;
  if (n.folder)
    return {grpc::StatusCode::FAILED_PRECONDITION, "Cannot persist " + *p + ": Is a directory"};
  if (!n.completed)
    return {grpc::StatusCode::FAILED_PRECONDITION,
            "Cannot persist " + *p + ": file " + *p + " is incomplete"};
  // Persisting is instant here: the UFS receives the file's data right away.
  auto data = assemble(n);
  if (!data) return {grpc::StatusCode::INTERNAL, "The data of " + *p + " is lost"};
  ufs_[n.ufs_path] = std::make_shared<const std::string>(std::move(*data));
  n.persisted = true;
  n.persistence_state = "PERSISTED";
  return {};
}

// The bytes are shared and const, so a reader holding the pointer keeps its data when the block is
// replaced or removed. The returned pointer also identifies this commit to uncommit_block().
std::shared_ptr<const std::string> ClusterState::commit_block(int64_t id, std::string data,
                                                              int worker) {
  auto stored = std::make_shared<const std::string>(std::move(data));
  std::lock_guard lk(mu_);
  blocks_[id] = Block{stored, worker};
  return stored;
}

void ClusterState::uncommit_block(int64_t id, const std::shared_ptr<const std::string>& data) {
  std::lock_guard lk(mu_);
  // Compares pointers, not contents, so undoing an older commit leaves a newer one in place even
  // if the bytes are equal.
  if (auto it = blocks_.find(id); it != blocks_.end() && it->second.data == data) blocks_.erase(it);
}

std::shared_ptr<const std::string> ClusterState::write_ufs(const std::string& ufs_path,
                                                           std::string data) {
  auto stored = std::make_shared<const std::string>(std::move(data));
  std::lock_guard lk(mu_);
  ufs_[ufs_path] = stored;
  return stored;
}

void ClusterState::unwrite_ufs(const std::string& ufs_path,
                               const std::shared_ptr<const std::string>& data) {
  std::lock_guard lk(mu_);
  // As with blocks, only the very write that returned this pointer is undone.
  if (auto it = ufs_.find(ufs_path); it != ufs_.end() && it->second == data) ufs_.erase(it);
}

OpResult ClusterState::resolve_read(const pb::ReadRequest& req, BlockData* out) const {
  int64_t id = req.block_id();
  {
    std::lock_guard lk(mu_);
    // A cached block wins over the UFS options and is returned whole.
    if (auto it = blocks_.find(id); it != blocks_.end()) {
      *out = BlockData{it->second.data, 0, static_cast<int64_t>(it->second.data->size())};
      return {};
    }
    const auto& ufs = req.ufs_read_options();
    if (req.has_ufs_read_options() && ufs.has_opt_string_1()) {
      if (auto u = ufs_.find(ufs.opt_string_1()); u != ufs_.end()) {
        int64_t file_len = static_cast<int64_t>(u->second->size());
        // Keeps the range inside the file: for 150 bytes, offset 128 and block size 64 give 22
        // bytes from 128, and an offset of 200 gives an empty range at 150.
        int64_t begin = std::clamp<int64_t>(ufs.opt_int64_2(), 0, file_len);
        int64_t block_size = ufs.opt_int64_3() > 0 ? ufs.opt_int64_3() : kDefaultBlockSize;
        *out = BlockData{u->second, begin, std::min(block_size, file_len - begin)};
        return {};
      }
    }
  }
  return {grpc::StatusCode::NOT_FOUND, "Block " + std::to_string(id) + " not found"};
}

std::filesystem::path ClusterState::block_file(int64_t id, int worker) const {
  return block_dir_ / ("worker" + std::to_string(worker)) / std::to_string(id);
}

// Each successful call adds one lock and needs one release_local_block(). Failed calls leave no
// lock behind.
OpResult ClusterState::open_local_block(int64_t id, int worker, std::string* path, int64_t* size) {
  std::lock_guard lk(mu_);
  auto it = blocks_.find(id);
  if (it == blocks_.end())
    return {grpc::StatusCode::NOT_FOUND, "Block " + std::to_string(id) + " not found"};
  const std::string& data = *it->second.data;
  int& locks = locks_[id];
  if (locks == 0) {
    // Not locked: (re)write the file, so it holds the block's current data.
    std::filesystem::path file = block_file(id, worker);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream os(file, std::ios::binary | std::ios::trunc);
    os.write(data.data(), static_cast<std::streamsize>(data.size()));
    os.close();
    // Checked after close(), which flushes the stream, so a late write error is caught. A
    // directory that could not be created also shows up here, as a failed open.
    if (!os) {
      // The lookup above created a zero count, which would otherwise stay visible in
      // locked_blocks().
      locks_.erase(id);
      return {grpc::StatusCode::INTERNAL, "cannot write block file " + file.string()};
    }
    local_files_[id] = file;
  }
  ++locks;
  *path = local_files_[id].string();
  *size = static_cast<int64_t>(data.size());
  return {};
}

void ClusterState::release_local_block(int64_t id) {
  std::lock_guard lk(mu_);
  auto it = locks_.find(id);
  // A release without a lock is ignored. A count of 2 drops to 1 and returns; a count of 1 drops
  // to 0 and goes on to the cleanup.
  if (it == locks_.end() || --it->second > 0) return;
  locks_.erase(it);
  // The file of a block that is still cached stays on disk, and the next open rewrites it.
  if (!blocks_.count(id)) {
    // Removed while locked: its file goes now.
    if (auto f = local_files_.find(id); f != local_files_.end()) {
      std::error_code ec;
      std::filesystem::remove(f->second, ec);
      local_files_.erase(f);
    }
  }
}

// Each step takes the lock for itself, so other threads can see the file while it is incomplete.
// Missing parents are created; an existing path is an error.
OpResult ClusterState::put_file(const std::string& path, const std::string& data,
                                int64_t block_size, int worker, pf::FileInfo* out) {
  pf::CreateFilePOptions opts;
  opts.set_block_size_bytes(block_size > 0 ? block_size : kDefaultBlockSize);
  opts.set_recursive(true);
  pf::FileInfo created;
  if (OpResult r = create_file(path, opts, "korvane", &created); !r.ok()) return r;
  int64_t bs = created.block_size_bytes();
  // For 150 bytes and block size 64 this commits indexes 0, 1 and 2 with 64, 64 and 22 bytes;
  // substr() shortens the last one. Empty data commits no block.
  for (int64_t off = 0, i = 0; off < static_cast<int64_t>(data.size()); off += bs, ++i) {
    commit_block(created.file_id() | i, data.substr(off, bs), worker);
  }
  // No UFS copy is written here, so the file counts as persisted only if one already lies at its
  // UFS path.
  if (OpResult r = complete_file(path, static_cast<int64_t>(data.size())); !r.ok()) return r;
  return get_status(path, out);
}

// Returns nullopt for an invalid or missing path, a directory, or a file whose data is lost.
std::optional<std::string> ClusterState::read_file(const std::string& path) const {
  auto p = normalize_path(path);
  if (!p) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = nodes_.find(*p);
  if (it == nodes_.end() || it->second.folder) return std::nullopt;
  return assemble(it->second);
}

std::optional<std::string> ClusterState::block(int64_t id) const {
  std::lock_guard lk(mu_);
  auto it = blocks_.find(id);
  if (it == blocks_.end()) return std::nullopt;
  return *it->second.data;
}

std::vector<BlockSummary> ClusterState::blocks() const {
  std::lock_guard lk(mu_);
  std::vector<BlockSummary> out;
  // Ascending id order keeps the blocks of one file together, in index order.
  for (auto& [id, b] : blocks_) out.push_back({id, static_cast<int64_t>(b.data->size()), b.worker});
  return out;
}

std::optional<std::string> ClusterState::ufs_file(const std::string& ufs_path) const {
  std::lock_guard lk(mu_);
  auto it = ufs_.find(ufs_path);
  if (it == ufs_.end()) return std::nullopt;
  return *it->second;
}

// Returns a copy of the counts: opens not yet released, per block id.
std::map<int64_t, int> ClusterState::locked_blocks() const {
  std::lock_guard lk(mu_);
  return locks_;
}

}  // namespace korvane::fake
