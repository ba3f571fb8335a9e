/*
 * Answers DNS queries over UDP from a table fixed at start. StartDnsServer creates an Impl, whose
 * thread binds the socket, reports the port and then loops in Serve: receive, record the name,
 * look it up, send what BuildReply makes. BuildReply keeps no state and only turns query bytes
 * into reply bytes. The recorded names are shared by the server thread and callers of Queries,
 * under a mutex.
 */
#include "tools/dnsfake/dnsfake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <thread>

#include "tools/netns_fixture/netns.h"
#include "tools/netns_fixture/server_thread.h"

namespace tools::dnsfake {

std::vector<uint8_t> BuildReply(const std::vector<uint8_t>& q, const std::map<std::string, Answer>& names,
                                bool wrong_id) {
  // 17 bytes is the least that holds a question: the 12-byte header, a one-byte root name, then
  // two bytes each of type and class.
  if (q.size() < 17) return {};
  size_t pos = 12;
  std::string name;
  while (pos < q.size() && q[pos] != 0) {
    const size_t len = q[pos];
    // A length above 63 is a compression pointer or invalid. The byte after the label must exist
    // as well, since the loop reads it next.
    if (len > 63 || pos + 1 + len >= q.size()) return {};
    if (!name.empty()) name.push_back('.');
    for (size_t i = 0; i < len; ++i) name.push_back(char(std::tolower(q[pos + 1 + i])));
    pos += 1 + len;
  }
  if (pos + 5 > q.size()) return {};
  // pos stands on the zero that ends the name, so 1 + 4 more bytes finish the question. For "a.b"
  // the zero is at 16 and qend is 21.
  const size_t qend = pos + 5;
  std::vector<uint8_t> r(q.begin(), q.begin() + long(qend));
  // XOR with a non-zero value changes the ID whatever it was: a first byte of 0x12 becomes 0x48.
  if (wrong_id) r[0] ^= 0x5A;
  r[2] = 0x81;  // QR, RD
  r[3] = 0x80;  // RA
  // Records after the question were not copied, so the answer, authority and additional counts
  // start from zero.
  r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
  auto it = names.find(name);
  if (it == names.end()) {
    r[3] |= 3;
    return r;
  }
  const Answer& a = it->second;
  r[3] |= uint8_t(a.rcode & 0x0F);
  if (a.rcode != 0) return r;
  int count = 0;
  const auto header = [&](uint16_t type, uint16_t rdlen) {
    // 0xC00C points back to the name at offset 12. Type, class IN, a TTL of 60 seconds and the
    // data length follow; the caller must then append exactly rdlen bytes.
    r.insert(r.end(), {0xC0, 0x0C, uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0, 60, uint8_t(rdlen >> 8),
                       uint8_t(rdlen)});
    ++count;
  };
  if (a.cname_first) {
    header(5, 20);
    for (int i = 0; i < 20; ++i) r.push_back(uint8_t(i == 19 ? 0 : 3));
  }
  for (const auto& ip : a.ipv4) {
    in_addr addr{};
    // Skipped before header() runs, so a text that is not an address adds neither a record nor a
    // count.
    if (::inet_pton(AF_INET, ip.c_str(), &addr) != 1) continue;
    header(1, 4);
    const auto* b = reinterpret_cast<const uint8_t*>(&addr);
    r.insert(r.end(), b, b + 4);
  }
  count += a.extra_count;
  r[6] = uint8_t(count >> 8);
  r[7] = uint8_t(count);
  return r;
}

namespace {

class Impl final : public DnsServer {
 public:
  explicit Impl(Options o) : o_(std::move(o)) {}
  ~Impl() override { thread_.Stop(); }

  common::Result<void> Start() {
    auto port = thread_.Start(o_.netns, [this](int stop_fd, const netns::ServerThread::Ready& ready) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(o_.port);
      socklen_t len = sizeof(sa);
      if (fd < 0 || ::inet_pton(AF_INET, o_.bind_ip.c_str(), &sa.sin_addr) != 1 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ready(common::Fail(std::string("dnsfake: bind: ") + std::strerror(errno)));
        if (fd >= 0) ::close(fd);
        return;
      }
      // The socket is already bound, so queries that arrive before Serve first polls wait in its
      // buffer.
      ready(ntohs(sa.sin_port));
      Serve(fd, stop_fd);
      ::close(fd);
    });
    if (!port) return std::unexpected(port.error());
    port_ = *port;
    return {};
  }

  uint16_t port() const override { return port_; }
  std::vector<std::string> Queries() const override {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  void Serve(int fd, int stop_fd) {
    while (true) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      std::vector<uint8_t> q(1500);
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      q.resize(size_t(n));
      std::string name;
      // Keeps the client's letter case and stops at a label that does not fit, so even a query
      // that gets no reply is recorded.
      for (size_t pos = 12; pos < q.size() && q[pos] != 0 && pos + 1 + q[pos] < q.size(); pos += 1 + q[pos]) {
        if (!name.empty()) name.push_back('.');
        name.append(reinterpret_cast<const char*>(&q[pos + 1]), q[pos]);
      }
      {
        std::lock_guard lock(mu_);
        // Recorded before the reply goes out: a client holding its answer will find the query in
        // Queries().
        queries_.push_back(name);
      }
      std::string lower = name;
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      auto it = o_.names.find(lower);
      if (it != o_.names.end() && it->second.wrong_id_first) {
        auto bad = BuildReply(q, o_.names, true);
        ::sendto(fd, bad.data(), bad.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      auto r = BuildReply(q, o_.names, false);
      if (!r.empty()) ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Options o_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> queries_;
  netns::ServerThread thread_;  // last: stopped before the members its loop uses go away
};

}  // namespace

common::Result<std::unique_ptr<DnsServer>> StartDnsServer(const Options& options) {
  auto s = std::make_unique<Impl>(options);
  if (auto r = s->Start(); !r) return std::unexpected(r.error());
  return std::unique_ptr<DnsServer>(std::move(s));
}

}  // namespace tools::dnsfake
