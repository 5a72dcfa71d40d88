#include "dockercompose/busy_port.hpp"

#include "docker/client.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace qv::dockercompose {
namespace {

// "host:port" at the end of the text: the host and the port, when the port is a number.
std::optional<BusyPort> hostPort(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535)
    return std::nullopt;
  return BusyPort{std::string(text.substr(0, colon)), port};
}

// The word before `suffix` that ends just before it, starting after the last space.
std::string_view wordBefore(std::string_view text, size_t at) {
  auto start = text.rfind(' ', at == 0 ? 0 : at - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  return text.substr(start, at - start);
}

// Whether a /proc/net/tcp(6) local address (hex, as the kernel prints it) is `address` or a
// wildcard that covers it. An empty `address` matches any.
bool addressMatches(std::string_view hex, const std::string& address) {
  if (address.empty()) return true;
  if (hex.find_first_not_of('0') == std::string_view::npos) return true;  // any address
  in_addr want{};
  if (hex.size() != 8 || inet_pton(AF_INET, address.c_str(), &want) != 1) return false;
  // The kernel prints the address as the native number it stores, which is what s_addr holds.
  return static_cast<uint32_t>(std::strtoul(std::string(hex).c_str(), nullptr, 16)) == want.s_addr;
}

// The socket inodes listening on the port (on `address`, or a wildcard, when one is given),
// from /proc/net/tcp and tcp6.
std::set<std::string> listeningInodes(int port, const std::string& address = "") {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode))
        continue;
      if (state != "0A") continue;  // LISTEN
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (!addressMatches(std::string_view(local).substr(0, colon), address)) continue;
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port && inode != "0")
        inodes.insert(inode);
    }
  }
  return inodes;
}

}  // namespace

std::optional<BusyPort> findBusyPort(std::string_view error) {
  // Another container of the engine has the port.
  if (auto at = error.find(" failed: port is already allocated"); at != std::string_view::npos) {
    auto bind = error.rfind("Bind for ", at);
    if (bind != std::string_view::npos) return hostPort(error.substr(bind + 9, at - bind - 9));
  }
  // Another program: the engine's own proxy could not listen.
  if (auto at = error.find(": bind: address already in use"); at != std::string_view::npos) {
    return hostPort(wordBefore(error, at));
  }
  // Another program, as newer engines say it: host address and port, then the container's.
  constexpr std::string_view kHostPort = "failed to bind host port for ";
  if (auto at = error.find(kHostPort); at != std::string_view::npos) {
    auto begin = at + kHostPort.size();
    auto end = error.find(": address already in use", begin);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view binding = error.substr(begin, end - begin);  // host:port:caddr:cport/proto
    auto containerPort = binding.rfind(':');
    if (containerPort == std::string_view::npos) return std::nullopt;
    auto containerAddr = binding.rfind(':', containerPort == 0 ? 0 : containerPort - 1);
    if (containerAddr == std::string_view::npos) return std::nullopt;
    return hostPort(binding.substr(0, containerAddr));
  }
  return std::nullopt;
}

bool portListened(int port, const std::string& address) {
  return !listeningInodes(port, address).empty();
}

std::string portProcess(int port, const std::string& address) {
  auto inodes = listeningInodes(port, address);
  if (inodes.empty()) return "";
  DIR* proc = ::opendir("/proc");
  if (!proc) return "";
  std::string found;
  while (dirent* e = ::readdir(proc)) {
    std::string_view pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::string fdDir = "/proc/" + std::string(pid) + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      char target[128];
      std::string link = fdDir + "/" + f->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view t(target, static_cast<size_t>(n));
      if (t.size() < 9 || t.substr(0, 8) != "socket:[") continue;
      if (!inodes.count(std::string(t.substr(8, t.size() - 9)))) continue;
      std::ifstream comm("/proc/" + std::string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      found =
          "process " + (name.empty() ? std::string("?") : name) + " (pid " + std::string(pid) + ")";
      break;
    }
    ::closedir(fds);
    if (!found.empty()) break;
  }
  ::closedir(proc);
  return found;
}

std::optional<std::string> explainBusyPort(const base::Getenv& env, std::string_view error,
                                           std::stop_token stop) {
  auto busy = findBusyPort(error);
  if (!busy) return std::nullopt;
  std::string out = "port " + std::to_string(busy->port) + " is already in use";
  // A container of this engine that publishes the port, else a program of this host.
  std::string holder;
  if (auto client = docker::Client::fromEnvironment(env)) {
    docker::ListOptions options;
    options.publish = std::to_string(busy->port);
    if (auto found = client->listContainers(options, stop); found && !found->empty())
      holder = "container " + found->front().name();
  }
  if (holder.empty()) holder = portProcess(busy->port);
  if (!holder.empty()) out += " by " + holder;
  return out;
}

}  // namespace qv::dockercompose
