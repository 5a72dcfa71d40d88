/*
 * Decides where HTTP status callbacks may go and delivers them. parseNetworks and parseCallbackUrl
 * turn configuration text and a message's callback URL into checked values.
 * CallbackPolicy::ofThisHost gathers the host's interface networks, its own addresses and its IPv4
 * gateways, and refusal tests each resolved address against them. Callbacks keeps a bounded queue,
 * fed by deliver and drained by worker threads started in the constructor; each job posts a signed
 * form for the message's first status, then sent and delivered, retrying with doubling delays and
 * recording progress and errors on the stored message. stop, also run by the destructor, clears
 * the queue and joins the workers.
 */
#include "callback.hpp"

#include "http.hpp"
#include "sign.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tallix {

namespace {

// Copies the raw address bytes of an IPv4 or IPv6 socket address. Any other family leaves the
// IpAddress at its default.
IpAddress fromSockaddr(const sockaddr* sa) {
  IpAddress a;
  if (sa->sa_family == AF_INET) {
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    a.family = AF_INET6;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  }
  return a;
}

int prefixOf(const sockaddr* mask) {
  IpAddress m = fromSockaddr(mask);
  int bits = 0;
  for (size_t i = 0; i < (m.family == AF_INET ? 4u : 16u); ++i) {
    for (int b = 7; b >= 0 && (m.bytes[i] >> b & 1); --b) ++bits;
    if (m.bytes[i] != 0xFF) break;
  }
  return bits;
}

// Link-local ranges are never the network qv, whatever the interfaces carry.
bool linkLocal(const IpAddress& a) {
  if (a.family == AF_INET) return a.bytes[0] == 169 && a.bytes[1] == 254;
  return a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80;
}

// The default gateways of IPv4 routes, from /proc/net/route (hexadecimal, host byte order).
std::vector<IpAddress> gateways() {
  std::vector<IpAddress> out;
  // When the file cannot be opened, getline fails at once and the list comes back empty.
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // the heading
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway;
    // Lines with fewer than three fields are skipped.
    if (!(fields >> iface >> destination >> gateway)) continue;
    unsigned long g = std::strtoul(gateway.c_str(), nullptr, 16);
    // A zero gateway marks a route without a gateway and is skipped.
    if (g == 0) continue;
    IpAddress a;
    a.family = AF_INET;
    uint32_t v = static_cast<uint32_t>(g);
    std::memcpy(a.bytes.data(), &v, 4);  // already in network order in memory
    out.push_back(a);
  }
  return out;
}

// Owns one descriptor and closes it on every return path of post. Copying is deleted so the
// descriptor is closed only once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Compares whole bytes while at least 8 prefix bits remain, then masks the rest. With prefix 20 it
// checks bytes 0 and 1 fully and byte 2 under 0xF0. Prefix 0 matches any address of the same
// family.
bool IpNetwork::contains(const IpAddress& a) const {
  if (a.family != base.family) return false;
  int bits = prefix;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((a.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
  }
  return true;
}

// Tries IPv4 first, then IPv6. The text is copied into a std::string because inet_pton needs a
// NUL-terminated string.
std::optional<IpAddress> parseIpAddress(std::string_view text) {
  std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

std::string formatIpAddress(const IpAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.family, a.bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<std::vector<IpNetwork>> parseNetworks(std::string_view text) {
  std::vector<IpNetwork> out;
  size_t pos = 0;
  // The loop runs while pos <= size so that a last item with no comma after it is still read.
  // Empty text yields an empty list, not nullopt.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(pos, comma - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    pos = comma + 1;
    if (item.empty()) continue;
    if (item == "loopback") {
      out.push_back({*parseIpAddress("127.0.0.0"), 8});
      out.push_back({*parseIpAddress("::1"), 128});
      continue;
    }
    size_t slash = item.find('/');
    auto address = parseIpAddress(item.substr(0, slash));
    if (!address) return std::nullopt;
    int max = address->family == AF_INET ? 32 : 128, prefix = max;
    if (slash != std::string_view::npos) {
      std::string_view digits = item.substr(slash + 1);
      // At most three prefix digits, with no sign and no empty part; the value is then bounded by
      // 32 or 128.
      if (digits.empty() || digits.size() > 3) return std::nullopt;
      prefix = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        prefix = prefix * 10 + (c - '0');
      }
      if (prefix > max) return std::nullopt;
    }
    out.push_back({*address, prefix});
  }
  return out;
}

// Returns an empty string when the address may be called, and otherwise the reason. Order matters:
// extra networks allow anything they contain, then the sink's own addresses and gateways are
// refused, and only then do the host's networks allow an address, never a link-local one.
std::string CallbackPolicy::refusal(const IpAddress& a) const {
  for (const auto& n : extra) {
    if (n.contains(a)) return "";
  }
  for (const auto& r : refused) {
    if (r == a) return formatIpAddress(a) + " is the sink itself or the host's gateway";
  }
  if (!linkLocal(a)) {
    for (const auto& n : ownNetworks) {
      if (n.contains(a)) return "";
    }
  }
  return formatIpAddress(a) +
         " is not on the sink's network (allow more targets with TALLIX_CALLBACK_ALLOW)";
}

// Each interface address is refused as a target, while its network is allowed unless it is
// loopback or link-local. If getifaddrs fails, only the gateways are refused and no own network
// allows anything, so only extra can.
CallbackPolicy CallbackPolicy::ofThisHost(std::vector<IpNetwork> extra) {
  CallbackPolicy p;
  p.extra = std::move(extra);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || !i->ifa_netmask) continue;
      int family = i->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      IpAddress a = fromSockaddr(i->ifa_addr);
      p.refused.push_back(a);
      IpNetwork n{a, prefixOf(i->ifa_netmask)};
      IpNetwork loop4{*parseIpAddress("127.0.0.0"), 8};
      if (loop4.contains(a) || a == *parseIpAddress("::1") || linkLocal(a)) continue;
      p.ownNetworks.push_back(n);
    }
    freeifaddrs(list);
  }
  for (const auto& g : gateways()) p.refused.push_back(g);
  return p;
}

std::optional<CallbackUrl> parseCallbackUrl(std::string_view url, std::string* why) {
  auto refuse = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  constexpr std::string_view kScheme = "http://";
  if (url.starts_with("https://")) {
    return refuse("https callbacks are not sent: inside the stack the sink calls http:// URLs");
  }
  if (!url.starts_with(kScheme)) return refuse("not an http:// URL");
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F) return refuse("the URL holds spaces or control characters");
  }
  std::string_view rest = url.substr(kScheme.size());
  // The authority ends at the first /, ? or #. The fragment is then cut from the target, since it
  // is never sent.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  target = target.substr(0, target.find('#'));
  if (authority.find('@') != std::string_view::npos) return refuse("the URL carries credentials");
  CallbackUrl out;
  std::string_view host = authority, port;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return refuse("a broken IPv6 address");
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return refuse("a broken port");
    if (!port.empty()) port.remove_prefix(1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return refuse("no host");
  if (!port.empty()) {
    unsigned value = 0;
    // Allowing at most five digits keeps value from overflowing before the range check; 0 and
    // values above 65535 are refused.
    if (port.size() > 5) return refuse("a broken port");
    for (char c : port) {
      if (c < '0' || c > '9') return refuse("a broken port");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return refuse("a broken port");
    out.port = static_cast<uint16_t>(value);
  }
  out.host = std::string(host);
  // The Host header keeps the authority as written, brackets and port included.
  out.hostHeader = std::string(authority);
  out.target = target.empty()          ? "/"
               : target.front() == '?' ? "/" + std::string(target)
                                       : std::string(target);
  return out;
}

Callbacks::Callbacks(Store& store, CallbackPolicy policy, CallbackOptions options)
    : store_(store), policy_(std::move(policy)), options_(options) {
  // Each worker runs work until stop is called.
  for (int i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { work(); });
}

Callbacks::~Callbacks() {
  stop();
}

// Copies what the callback needs from the message into a job. Returns false, and nothing is sent,
// once stopping or when the queue already holds maxQueued jobs.
bool Callbacks::deliver(const Message& m, std::string authToken) {
  Job job{m.sid,
          m.accountSid,
          m.from,
          m.to,
          m.messagingServiceSid,
          m.statusCallback,
          std::move(authToken),
          m.status};
  std::lock_guard lock(mutex_);
  if (stopping_ || queue_.size() >= options_.maxQueued) return false;
  queue_.push_back(std::move(job));
  wake_.notify_one();
  return true;
}

// Drops queued jobs, wakes every worker and joins them. The early return makes a second call, such
// as the destructor's after an explicit stop, do nothing.
void Callbacks::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

// Sleeps up to d but wakes on stop. Returns true when the full delay passed and false when
// stopping, which lets run abandon its retries.
bool Callbacks::waitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

void Callbacks::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // A worker woken by stop returns even if jobs were queued; stop has cleared the queue
      // anyway.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    run(job);
  }
}

// An empty status or error leaves that field of the stored message as it was.
void Callbacks::record(const std::string& sid, const std::string& status,
                       const std::string& error) {
  store_.update(sid, [&](Message& m) {
    if (!status.empty()) m.status = status;
    if (!error.empty()) m.callbackError = error;
  });
}

void Callbacks::run(const Job& job) {
  // The message moves on whatever becomes of its callbacks: the sink delivers every message.
  std::string error;
  // Posts the first status, then sent, then delivered, recording each later status on the message
  // before its post. Once one post has failed for good, the later statuses are still recorded but
  // no more posts are made.
  for (const std::string& status :
       {job.firstStatus, std::string("sent"), std::string("delivered")}) {
    if (status != job.firstStatus) record(job.sid, status, "");
    if (!error.empty()) continue;
    std::chrono::milliseconds delay = options_.retryDelay;
    // With retryDelay 500 ms and attempts 3, a failing post waits 500 ms, then 1 s, and the third
    // failure is recorded. A refusal is never retried, because neither the URL nor the policy
    // changes.
    for (int attempt = 1;; ++attempt) {
      std::string failed = post(job, status);
      if (failed.empty()) break;
      bool refused = failed.starts_with("refused: ");
      if (refused || attempt >= options_.attempts) {
        error = refused ? "callback " + failed
                        : "the " + status + " callback failed " + std::to_string(attempt) +
                              " times: " + failed;
        record(job.sid, "", error);
        break;
      }
      // A stop during the wait ends the job without recording anything more.
      if (!waitFor(delay)) return;
      delay *= 2;
    }
  }
}

// Returns an empty string on a 2xx answer and a reason otherwise. Reasons starting with "refused:
// " mark a URL or address the policy will not call.
std::string Callbacks::post(const Job& job, const std::string& status) {
  std::string why;
  auto url = parseCallbackUrl(job.url, &why);
  if (!url) return "refused: " + why;

  // The name is resolved once and the checked address is the one connected to, so a second
  // answer cannot move the request elsewhere.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(url->port);
  if (int rc = getaddrinfo(url->host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return "cannot resolve " + url->host + ": " + gai_strerror(rc);
  }
  std::optional<sockaddr_storage> chosen;
  socklen_t chosenLen = 0;
  std::string refusal;
  // Takes the first resolved address the policy allows. If none is allowed, the reason given for
  // the last refused address is reported.
  for (addrinfo* a = found; a; a = a->ai_next) {
    std::string r = policy_.refusal(fromSockaddr(a->ai_addr));
    if (!r.empty()) {
      refusal = r;
      continue;
    }
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    chosen = ss;
    chosenLen = a->ai_addrlen;
    break;
  }
  freeaddrinfo(found);
  if (!chosen) return "refused: " + url->host + ": " + refusal;

  // The same list builds both the body and the signature, so the signature covers exactly the
  // fields sent.
  Params params = {{"AccountSid", job.account}, {"ApiVersion", "2010-04-01"},
                   {"From", job.from},          {"MessageSid", job.sid},
                   {"MessageStatus", status},   {"SmsSid", job.sid},
                   {"SmsStatus", status},       {"To", job.to}};
  if (!job.service.empty()) params.push_back({"MessagingServiceSid", job.service});
  std::string body;
  for (const auto& [n, v] : params) {
    body += (body.empty() ? "" : "&") + percentEncode(n) + "=" + percentEncode(v);
  }
  // Connection: close plus an explicit Content-Length make the request complete on its own; only
  // the status line of the answer is read.
  std::string request = "POST " + url->target + " HTTP/1.1\r\nHost: " + url->hostHeader +
                        "\r\nUser-Agent: tallix\r\n"
                        "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
                        "X-Twilio-Signature: " +
                        requestSignature(job.token, job.url, params) +
                        "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;

  // The socket is non-blocking so that connect and each send and recv can be bounded by poll.
  Fd sock(socket(chosen->ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return std::string("socket: ") + std::strerror(errno);
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&*chosen), chosenLen) != 0 &&
      errno != EINPROGRESS) {
    return "connect: " + std::string(std::strerror(errno));
  }
  // A connect in progress finishes when the socket becomes writable; SO_ERROR then tells whether
  // it succeeded.
  pollfd p{sock.get(), POLLOUT, 0};
  if (poll(&p, 1, static_cast<int>(options_.connectTimeout.count())) != 1) {
    return "connect: timed out";
  }
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return "connect: " + std::string(std::strerror(err));

  // One deadline covers both sending and reading. left() gives the milliseconds remaining and
  // never goes negative, so once the deadline has passed poll returns at once and the step times
  // out.
  auto deadline = std::chrono::steady_clock::now() + options_.answerTimeout;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
    return static_cast<int>(ms < 0 ? 0 : ms);
  };
  std::string_view out = request;
  while (!out.empty()) {
    pollfd w{sock.get(), POLLOUT, 0};
    if (poll(&w, 1, left()) != 1) return "sending: timed out";
    ssize_t n = send(sock.get(), out.data(), out.size(), MSG_NOSIGNAL);
    // EINTR and EAGAIN retry the same bytes, while a partial send drops only what was written.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return "sending: " + std::string(std::strerror(errno));
    out.remove_prefix(static_cast<size_t>(n));
  }
  std::string answer;
  char buf[1024];
  // Reads until the first CRLF or 4096 bytes; a closed connection ends the loop with whatever has
  // arrived.
  while (answer.find("\r\n") == std::string::npos && answer.size() < 4096) {
    pollfd r{sock.get(), POLLIN, 0};
    if (poll(&r, 1, left()) != 1) return "no answer in time";
    ssize_t n = recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  std::string line = answer.substr(0, answer.find("\r\n"));
  // Success needs a status line such as "HTTP/1.1 204": at least 12 characters, with the status
  // code's first digit at index 9 being 2.
  if (line.size() >= 12 && line.starts_with("HTTP/1.") && line[9] == '2') return "";
  // Any other answer is reported with its status line quoted through jsonString.
  return line.empty() ? "no answer" : "answered " + jsonString(line);
}

}  // namespace tallix
