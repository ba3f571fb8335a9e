// mpbench-load: the benchmark's traffic ends.
//
//   mpbench-load serve -listen ADDR:PORT [-mptcp]
//       TCP on PORT: the client's first byte picks the service: 'U' sink (the client uploads;
//       at its end of stream the server answers one JSON line with what it received), 'D' source
//       (the client downloads for the seconds named in the next 4 bytes, big-endian), 'E' echo
//       (100-byte requests answered at once). UDP on the same port: every datagram is echoed.
//   mpbench-load bulk -connect ADDR:PORT -dir up|down -seconds N [-mptcp] [-bind ADDR] [-rate MBIT]
//       (-rate paces an upload at that many Mbit/s)
//   mpbench-load rr -connect ADDR:PORT -count N [-mptcp] [-bind ADDR]
//   mpbench-load udp -connect ADDR:PORT -count N [-bind ADDR]
//   mpbench-load counters -if NAME[,NAME...] -seconds N
//       every 100 ms one JSON line {"t": seconds, "NAME": [rx_bytes, tx_bytes], ...} read from
//       the interfaces' statistics in this network namespace
//
// Every client prints one JSON line. Bulk data is a fixed pseudo-random byte sequence, so the
// receiver checks each byte and also reports the SHA-256 of what it got; goodput is counted at
// the receiver in 100 ms bins from its first byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

#ifndef IPPROTO_MPTCP
constexpr int IPPROTO_MPTCP = 262;
#endif

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "mpbench-load: %s\n", what.c_str());
  std::exit(2);
}

std::optional<sockaddr_in> ParseAddr(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) return std::nullopt;
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
  const long p = std::stol(port);
  if (p > 65535) return std::nullopt;
  a.sin_port = htons(static_cast<uint16_t>(p));
  return a;
}

// The bulk byte sequence: byte i of the stream is a fixed function of i.
struct Pattern {
  static uint8_t At(uint64_t i) {
    uint64_t x = (i / 8 + 1) * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 32;
    return static_cast<uint8_t>(x >> (8 * (i % 8)));
  }
  static void Fill(uint8_t* p, size_t n, uint64_t offset) {
    for (size_t k = 0; k < n; ++k) p[k] = At(offset + k);
  }
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string out;
    char b[3];
    for (unsigned i = 0; i < len; ++i) {
      std::snprintf(b, sizeof b, "%02x", md[i]);
      out += b;
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// What a receiver saw: bytes, 100 ms bins, content check and digest.
struct Received {
  uint64_t bytes = 0;
  bool intact = true;
  std::vector<uint64_t> bins;
  Clock::time_point first{};
  Sha256 sha;

  void Add(const uint8_t* p, size_t n) {
    const auto now = Clock::now();
    if (bytes == 0) first = now;
    const auto bin = static_cast<size_t>((now - first) / std::chrono::milliseconds(100));
    if (bins.size() <= bin) bins.resize(bin + 1, 0);
    bins[bin] += n;
    for (size_t k = 0; k < n && intact; ++k) intact = p[k] == Pattern::At(bytes + k);
    sha.Update(p, n);
    bytes += n;
  }
  std::string Json() {
    std::string s = "{\"bytes\":" + std::to_string(bytes) + ",\"intact\":" + (intact ? "true" : "false") +
                    ",\"sha256\":\"" + sha.Hex() + "\",\"bins_mbit\":[";
    for (size_t i = 0; i < bins.size(); ++i) {
      char b[32];
      std::snprintf(b, sizeof b, "%s%.3f", i ? "," : "", static_cast<double>(bins[i]) * 8 / 0.1 / 1e6);
      s += b;
    }
    return s + "]}";
  }
};

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Sends the pattern for `seconds`, then ends the stream. Returns the bytes sent.
// Sends the pattern for `seconds`; with `mbit` above 0 no faster than that many Mbit/s (the
// sender sleeps until each chunk is due).
uint64_t SendFor(int fd, double seconds, double mbit = 0) {
  std::vector<uint8_t> buf(mbit > 0 ? 16 * 1024 : 64 * 1024);
  uint64_t sent = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (mbit > 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(double(sent) * 8 / (mbit * 1e6)));
      if (due > Clock::now()) std::this_thread::sleep_until(due);
    }
    Pattern::Fill(buf.data(), buf.size(), sent);
    if (!WriteAll(fd, buf.data(), buf.size())) break;
    sent += buf.size();
  }
  ::shutdown(fd, SHUT_WR);
  return sent;
}

void ReceiveAll(int fd, Received& r) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    r.Add(buf.data(), static_cast<size_t>(n));
  }
}

void ServeConn(int fd) {
  uint8_t kind = 0;
  if (!ReadAll(fd, &kind, 1)) {
    ::close(fd);
    return;
  }
  if (kind == 'U') {
    Received r;
    ReceiveAll(fd, r);
    const std::string line = r.Json() + "\n";
    WriteAll(fd, reinterpret_cast<const uint8_t*>(line.data()), line.size());
    std::printf("%s", line.c_str());
    std::fflush(stdout);
  } else if (kind == 'D') {
    uint8_t s[4];
    if (ReadAll(fd, s, 4)) {
      const uint32_t seconds = uint32_t{s[0]} << 24 | uint32_t{s[1]} << 16 | uint32_t{s[2]} << 8 | s[3];
      SendFor(fd, std::min<uint32_t>(seconds, 3600));
      uint8_t b;
      while (::recv(fd, &b, 1, 0) > 0) {
      }
    }
  } else if (kind == 'E') {
    uint8_t req[100];
    while (ReadAll(fd, req, sizeof req) && WriteAll(fd, req, sizeof req)) {
    }
  }
  ::close(fd);
}

int Serve(const sockaddr_in& addr, bool mptcp) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, mptcp ? IPPROTO_MPTCP : 0);
  if (lfd < 0) Die(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(lfd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    Die(std::string("bind: ") + std::strerror(errno));
  if (::listen(lfd, 64) != 0) Die(std::string("listen: ") + std::strerror(errno));
  const int ufd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (ufd < 0 || ::bind(ufd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    Die(std::string("udp bind: ") + std::strerror(errno));
  std::thread([ufd] {
    uint8_t buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(ufd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      ::sendto(ufd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }).detach();
  std::printf("{\"ready\":true}\n");
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(ServeConn, fd).detach();
  }
}

int Connect(const sockaddr_in& to, bool mptcp, const std::string& bind_addr, int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type, type == SOCK_STREAM && mptcp ? IPPROTO_MPTCP : 0);
  if (fd < 0) Die(std::string("socket: ") + std::strerror(errno));
  if (!bind_addr.empty()) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    if (inet_pton(AF_INET, bind_addr.c_str(), &b.sin_addr) != 1) Die("bad -bind address " + bind_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) Die(std::string("bind: ") + std::strerror(errno));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    Die(std::string("connect: ") + std::strerror(errno));
  if (type == SOCK_STREAM) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

int Bulk(const sockaddr_in& to, bool mptcp, const std::string& bind_addr, const std::string& dir, double seconds,
         double mbit) {
  const int fd = Connect(to, mptcp, bind_addr);
  if (dir == "up") {
    const uint8_t kind = 'U';
    WriteAll(fd, &kind, 1);
    const uint64_t sent = SendFor(fd, seconds, mbit);
    std::string answer;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    if (answer.empty()) answer = "null";
    std::printf("{\"dir\":\"up\",\"sent\":%llu,\"receiver\":%s}\n", static_cast<unsigned long long>(sent),
                answer.c_str());
  } else {
    const auto s = static_cast<uint32_t>(seconds);
    const uint8_t hello[5] = {'D', uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)};
    WriteAll(fd, hello, sizeof hello);
    Received r;
    ReceiveAll(fd, r);
    std::printf("{\"dir\":\"down\",\"receiver\":%s}\n", r.Json().c_str());
  }
  ::close(fd);
  return 0;
}

int RequestResponse(const sockaddr_in& to, bool mptcp, const std::string& bind_addr, int count) {
  const int fd = Connect(to, mptcp, bind_addr);
  const uint8_t kind = 'E';
  WriteAll(fd, &kind, 1);
  std::vector<double> us;
  uint8_t req[100], resp[100];
  for (int i = 0; i < count; ++i) {
    Pattern::Fill(req, sizeof req, static_cast<uint64_t>(i) * 100);
    const auto t0 = Clock::now();
    if (!WriteAll(fd, req, sizeof req) || !ReadAll(fd, resp, sizeof resp)) Die("echo connection ended");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (std::memcmp(req, resp, sizeof req) != 0) Die("echo answer differs from the request");
  }
  ::close(fd);
  std::sort(us.begin(), us.end());
  auto pct = [&](double q) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  std::printf("{\"count\":%d,\"p50_us\":%.1f,\"p99_us\":%.1f", count, pct(0.5), pct(0.99));
  if (count >= 10000) std::printf(",\"p999_us\":%.1f", pct(0.999));
  std::printf("}\n");
  return 0;
}

int Udp(const sockaddr_in& to, const std::string& bind_addr, int count) {
  const int fd = Connect(to, false, bind_addr, SOCK_DGRAM);
  int ok = 0;
  uint8_t msg[1200], back[1500];
  for (int i = 0; i < count; ++i) {
    Pattern::Fill(msg, sizeof msg, static_cast<uint64_t>(i) * sizeof msg);
    ::send(fd, msg, sizeof msg, 0);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) == 1) {
      const ssize_t n = ::recv(fd, back, sizeof back, 0);
      if (n == static_cast<ssize_t>(sizeof msg) && std::memcmp(msg, back, sizeof msg) == 0) ++ok;
    }
  }
  ::close(fd);
  std::printf("{\"sent\":%d,\"echoed\":%d}\n", count, ok);
  return 0;
}

std::optional<uint64_t> ReadCounter(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  unsigned long long v = 0;
  const int n = std::fscanf(f, "%llu", &v);
  std::fclose(f);
  if (n != 1) return std::nullopt;
  return v;
}

int Counters(const std::string& list, double seconds) {
  std::vector<std::string> names;
  for (size_t start = 0; start <= list.size();) {
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string name = list.substr(start, comma - start);
    if (name.empty() || name.size() > 15 || name.find('/') != std::string::npos || name[0] == '.')
      Die("bad interface name \"" + name + "\"");
    names.push_back(name);
    start = comma + 1;
  }
  const auto t0 = Clock::now();
  for (auto next = t0; Clock::now() - t0 < std::chrono::duration<double>(seconds);
       next += std::chrono::milliseconds(100)) {
    std::this_thread::sleep_until(next);
    std::string line = "{\"t\":" + std::to_string(std::chrono::duration<double>(Clock::now() - t0).count());
    for (const auto& n : names) {
      const auto rx = ReadCounter("/sys/class/net/" + n + "/statistics/rx_bytes");
      const auto tx = ReadCounter("/sys/class/net/" + n + "/statistics/tx_bytes");
      line += ",\"" + n + "\":[" + (rx ? std::to_string(*rx) : "null") + "," + (tx ? std::to_string(*tx) : "null") + "]";
    }
    std::printf("%s}\n", line.c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: mpbench-load serve|bulk|rr|udp [options] (see the head of tools/mpbench/load.cpp)");
  const std::string cmd = argv[1];
  std::map<std::string, std::string> opt;
  bool mptcp = false;
  for (int i = 2; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "-mptcp") {
      mptcp = true;
      continue;
    }
    static const char* kKnown[] = {"-listen", "-connect", "-dir", "-seconds", "-count", "-bind", "-if", "-rate"};
    if (std::find(std::begin(kKnown), std::end(kKnown), k) == std::end(kKnown)) Die("unknown option " + k);
    if (i + 1 >= argc) Die("option " + k + " needs a value");
    opt[k] = argv[++i];
  }
  auto number = [&](const char* key, double lo, double hi) {
    const auto it = opt.find(key);
    if (it == opt.end()) Die(std::string(key) + " is required");
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str() || *end != '\0' || v < lo || v > hi)
      Die(std::string(key) + " must be a number in [" + std::to_string(lo) + ", " + std::to_string(hi) + "]");
    return v;
  };
  auto addr = [&](const char* key) {
    const auto it = opt.find(key);
    if (it == opt.end()) Die(std::string(key) + " is required");
    auto a = ParseAddr(it->second);
    if (!a) Die(std::string(key) + ": \"" + it->second + "\" is no IPv4 ADDRESS:PORT");
    return *a;
  };
  const std::string bind_addr = opt.count("-bind") ? opt["-bind"] : "";
  if (cmd == "serve") return Serve(addr("-listen"), mptcp);
  if (cmd == "bulk") {
    const std::string dir = opt.count("-dir") ? opt["-dir"] : "";
    if (dir != "up" && dir != "down") Die("-dir must be up or down");
    const double mbit = opt.count("-rate") ? number("-rate", 0.001, 100000) : 0;
    if (mbit > 0 && dir != "up") Die("-rate paces uploads only");
    return Bulk(addr("-connect"), mptcp, bind_addr, dir, number("-seconds", 1, 3600), mbit);
  }
  if (cmd == "rr") return RequestResponse(addr("-connect"), mptcp, bind_addr, static_cast<int>(number("-count", 1, 1e7)));
  if (cmd == "udp") return Udp(addr("-connect"), bind_addr, static_cast<int>(number("-count", 1, 1e7)));
  if (cmd == "counters") {
    if (!opt.count("-if")) Die("-if is required");
    return Counters(opt["-if"], number("-seconds", 0.1, 86400));
  }
  Die("unknown command " + cmd);
}
