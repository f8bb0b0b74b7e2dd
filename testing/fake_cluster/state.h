#pragma once
// The cluster's data, shared by all fake servers: the namespace the masters
// serve, the blocks the workers committed, the files in the UFS, and the
// block files handed out for local reads.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_cluster/protocol.h"

namespace korvane::fake {

// A gRPC status code and message; code 0 is success.
struct OpResult {
  int code = 0;
  std::string message;
  bool ok() const { return code == 0; }
};

inline constexpr int64_t kDefaultBlockSize = 64 << 20;
// Block ids keep the block index of their file in the low 24 bits.
inline constexpr int64_t kBlockIndexMask = 0xFFFFFF;

struct BlockSummary {
  int64_t id = 0;
  int64_t size = 0;
  int worker = -1;  // index of the worker that committed it
};

// A byte range of a block's data, resolved for a read.
struct BlockData {
  std::shared_ptr<const std::string> bytes;
  int64_t begin = 0;
  int64_t size = 0;
};

class ClusterState {
 public:
  explicit ClusterState(std::filesystem::path block_dir);

  // Worker records used for block locations; index = worker index.
  void set_worker(int index, pb::WorkerInfo info);
  std::vector<pb::WorkerInfo> workers() const;

  // --- namespace (the master's file-system service) ---
  OpResult get_status(const std::string& path, pf::FileInfo* out) const;
  OpResult list_status(const std::string& path, bool recursive,
                       std::vector<pf::FileInfo>* out) const;
  OpResult create_directory(const std::string& path, bool recursive, bool allow_exists,
                            const pf::PModeBits* mode, const std::string& owner);
  OpResult create_file(const std::string& path, const pf::CreateFilePOptions& options,
                       const std::string& owner, pf::FileInfo* out);
  OpResult complete_file(const std::string& path, std::optional<int64_t> ufs_length);
  OpResult remove(const std::string& path, bool recursive, bool korvane_only);
  OpResult rename(const std::string& src, const std::string& dst);
  void remove_blocks(const std::vector<int64_t>& ids);
  OpResult schedule_async_persistence(const std::string& path);

  // --- blocks and UFS files (the workers) ---
  // Stores a block, replacing any block of that id; returns the stored data.
  std::shared_ptr<const std::string> commit_block(int64_t id, std::string data, int worker);
  // Drops the block if it still holds exactly this data (undo of a commit).
  void uncommit_block(int64_t id, const std::shared_ptr<const std::string>& data);
  std::shared_ptr<const std::string> write_ufs(const std::string& ufs_path, std::string data);
  void unwrite_ufs(const std::string& ufs_path, const std::shared_ptr<const std::string>& data);
  // The data a ReadBlock request names: the cached block, else the block's
  // range of the UFS file its read options name.
  OpResult resolve_read(const pb::ReadRequest& request, BlockData* out) const;
  // Writes the block's file for a local read and locks it until released.
  OpResult open_local_block(int64_t id, int worker, std::string* path, int64_t* size);
  void release_local_block(int64_t id);

  // --- seeding and inspection (tests) ---
  OpResult put_file(const std::string& path, const std::string& data, int64_t block_size,
                    int worker, pf::FileInfo* out);
  std::optional<std::string> read_file(const std::string& path) const;
  std::optional<std::string> block(int64_t id) const;
  std::vector<BlockSummary> blocks() const;
  std::optional<std::string> ufs_file(const std::string& ufs_path) const;
  std::map<int64_t, int> locked_blocks() const;
  const std::filesystem::path& block_dir() const { return block_dir_; }

 private:
  struct Inode {
    int64_t id = 0;
    bool folder = false;
    bool completed = false;
    int64_t length = 0;
    int64_t block_size = 0;
    int64_t creation_ms = 0;
    int64_t modification_ms = 0;
    std::string owner, group;
    int32_t mode = 0;
    bool persisted = false;
    std::string persistence_state = "NOT_PERSISTED";
    std::vector<int64_t> block_ids;
    std::string ufs_path;
  };
  struct Block {
    std::shared_ptr<const std::string> data;
    int worker = -1;
  };

  OpResult make_parents(const std::string& path, bool recursive, const std::string& owner);
  Inode new_dir(const std::string& owner, int32_t mode);
  pf::FileInfo info_of(const std::string& path, const Inode& node) const;
  void drop_file_data(const Inode& node, bool keep_ufs);
  std::vector<int64_t> committed_blocks(int64_t file_id) const;
  std::optional<std::string> assemble(const Inode& node) const;
  std::filesystem::path block_file(int64_t id, int worker) const;

  std::filesystem::path block_dir_;
  mutable std::mutex mu_;
  int64_t next_id_ = 1;
  std::map<std::string, Inode> nodes_;  // by normalized path; "/" always present
  std::map<int64_t, Block> blocks_;
  std::map<std::string, std::shared_ptr<const std::string>> ufs_;
  std::map<int64_t, int> locks_;
  std::map<int64_t, std::filesystem::path> local_files_;
  std::vector<pb::WorkerInfo> workers_;
};

// "/a//b/" -> "/a/b"; nullopt for a path that is not absolute or has "." or "..".
std::optional<std::string> normalize_path(const std::string& path);

}  // namespace korvane::fake
