#pragma once

// The TCP sockets this process holds open towards a port: what a client
// leaves behind after it gave up a connect or let go of a channel. A socket
// counts while one of the process's descriptors refers to it (connecting,
// established, or closed by the peer but not by us); one the process has
// closed is gone, whatever the kernel still does with it.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace korvane::testing {

namespace detail {

// Inodes of the sockets behind this process's descriptors.
inline std::set<unsigned long> own_socket_inodes() {
  std::set<unsigned long> inodes;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return inodes;
  while (const dirent* entry = ::readdir(dir)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    unsigned long inode = 0;
    if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  ::closedir(dir);
  return inodes;
}

}  // namespace detail

// Sockets of this process connected (or connecting) to `port` on any host.
inline int sockets_to_port(int port) {
  const std::set<unsigned long> own = detail::own_socket_inodes();
  int count = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && own.contains(inode)) {
        ++count;
      }
    }
  }
  return count;
}

}  // namespace korvane::testing
