// mpbench-load: the benchmark's traffic ends.
//
//   mpbench-load serve -listen ADDR:PORT [-mptcp]
//       TCP on PORT: the client's first byte picks the service: 'U' sink (the client uploads;
//       at its end of stream the server answers one JSON line with what it received), 'D' source
//       (the client downloads for the seconds named in the next 4 bytes, big-endian), 'E' echo
//       (100-byte requests answered at once). UDP on the same port: every datagram is echoed,
//       except a stream request (below), which the server answers with a paced datagram stream.
//   mpbench-load bulk -connect ADDR:PORT -dir up|down -seconds N [-mptcp] [-bind ADDR] [-rate MBIT]
//       (-rate paces an upload at that many Mbit/s)
//   mpbench-load rr -connect ADDR:PORT -count N [-mptcp] [-bind ADDR]
//   mpbench-load udp -connect ADDR:PORT -count N [-bind ADDR]
//   mpbench-load udpdown -connect ADDR:PORT -rate MBIT -seconds N [-size BYTES] [-bind ADDR]
//       asks the server for a UDP stream at MBIT for N seconds and prints what arrived: sent and
//       received datagrams, Mbit/s in 100 ms bins of arrival, and per 100 ms of sending time the
//       datagrams received, the largest one-way delay (ms) and the latest arrival (s), all from
//       the request on (both ends read the same monotonic clock, as namespaces on one host do)
//   mpbench-load udpup -connect ADDR:PORT -rate MBIT -seconds N [-size BYTES] [-bind ADDR]
//       sends a paced UDP stream to the server, which prints the same record for it (a JSON line
//       {"nonce": N, "upload": {...}}) a second after its end; the client prints its nonce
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

// The UDP streams: a download request 'G' nonce(8) kbit(4) ms(4) size(2); data 'g' (download)
// or 'u' (upload) nonce(8) seq(4) sent_ns(8) pattern...; the end 'e' nonce(8) count(4), sent
// several times. Big-endian.
constexpr size_t kStreamHeader = 21;

void Put(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t Get(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   Clock::now().time_since_epoch()).count());
}

// Sends one stream to `to` ('g' data for a requested download, 'u' for an upload), paced in 1 ms
// steps; returns the number of datagrams sent.
uint32_t SendStream(int fd, sockaddr_in to, uint64_t nonce, uint32_t kbit, uint32_t ms, uint16_t size, uint8_t kind) {
  size = std::clamp<uint16_t>(size, kStreamHeader + 1, 1400);
  std::vector<uint8_t> d(size);
  Pattern::Fill(d.data(), d.size(), 0);
  d[0] = kind;
  Put(d.data() + 1, nonce, 8);
  const double per_ms = kbit / 8.0 / size;  // datagrams per millisecond
  const auto t0 = Clock::now();
  uint32_t seq = 0;
  double due = 0;
  for (auto next = t0; next - t0 < std::chrono::milliseconds(ms); next += std::chrono::milliseconds(1)) {
    std::this_thread::sleep_until(next);
    for (due += per_ms; due >= 1; due -= 1) {
      Put(d.data() + 9, seq++, 4);
      Put(d.data() + 13, NowNs(), 8);
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  uint8_t e[13] = {'e'};
  Put(e + 1, nonce, 8);
  Put(e + 9, seq, 4);
  for (int i = 0; i < 10; ++i) {
    ::sendto(fd, e, sizeof e, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return seq;
}

// What arrived of one stream, from `t0` (the stream's start in the shared monotonic clock).
class StreamRecord {
 public:
  explicit StreamRecord(uint64_t t0ns) : t0ns_(t0ns) {}

  // One datagram of the stream (its header checked by the caller), received at `now`.
  void Add(const uint8_t* buf, size_t n, uint64_t now) {
    last_ns_ = now;
    const uint64_t seq = Get(buf + 9, 4), sent_ns = Get(buf + 13, 8);
    if (seq >= seen_.size()) seen_.resize(seq + 1, false);
    if (seen_[seq]) {
      ++duplicates_;
      return;
    }
    seen_[seq] = true;
    ++received_;
    const double at = Seconds(now), sent_at = Seconds(sent_ns);
    const size_t ab = Bin(at), sb = Bin(sent_at);
    if (arrived_bytes_.size() <= ab) arrived_bytes_.resize(ab + 1, 0);
    arrived_bytes_[ab] += n;
    if (send_bins_.size() <= sb) send_bins_.resize(sb + 1);
    auto& b = send_bins_[sb];
    ++b.received;
    b.max_delay_ms = std::max(b.max_delay_ms, (static_cast<double>(now) - static_cast<double>(sent_ns)) / 1e6);
    b.latest_s = std::max(b.latest_s, at);
  }
  void End(uint64_t sent, uint64_t now) {
    sent_ = sent;
    if (!ended_ns_) ended_ns_ = now;
    last_ns_ = now;
  }
  uint64_t Received() const { return received_; }
  bool Ended() const { return ended_ns_.has_value(); }
  uint64_t EndedNs() const { return ended_ns_.value_or(0); }
  uint64_t LastNs() const { return last_ns_; }

  std::string Json() const {
    std::string out = "{\"sent\":" + (sent_ ? std::to_string(*sent_) : std::string("null")) +
                      ",\"received\":" + std::to_string(received_) + ",\"duplicates\":" +
                      std::to_string(duplicates_) + ",\"bins_mbit\":[";
    char num[64];
    for (size_t i = 0; i < arrived_bytes_.size(); ++i) {
      std::snprintf(num, sizeof num, "%s%.3f", i ? "," : "", static_cast<double>(arrived_bytes_[i]) * 8 / 0.1 / 1e6);
      out += num;
    }
    out += "],\"send_bins\":[";
    for (size_t i = 0; i < send_bins_.size(); ++i) {
      std::snprintf(num, sizeof num, "%s[%llu,%.1f,%.3f]", i ? "," : "",
                    static_cast<unsigned long long>(send_bins_[i].received), send_bins_[i].max_delay_ms,
                    send_bins_[i].latest_s);
      out += num;
    }
    return out + "]}";
  }

 private:
  double Seconds(uint64_t ns) const { return (static_cast<double>(ns) - static_cast<double>(t0ns_)) / 1e9; }
  static size_t Bin(double s) { return static_cast<size_t>(std::max(0.0, s) / 0.1); }

  struct SendBin {
    uint64_t received = 0;
    double max_delay_ms = 0, latest_s = 0;
  };
  uint64_t t0ns_;
  std::vector<uint64_t> arrived_bytes_;
  std::vector<SendBin> send_bins_;
  std::vector<bool> seen_;
  uint64_t received_ = 0, duplicates_ = 0, last_ns_ = 0;
  std::optional<uint64_t> sent_, ended_ns_;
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
    std::vector<uint64_t> served;  // stream requests already answered (they are sent again)
    std::map<uint64_t, StreamRecord> sinks;  // uploads by nonce, printed a second after their end
    for (;;) {
      const uint64_t now = NowNs();
      for (auto it = sinks.begin(); it != sinks.end();) {
        const auto& r = it->second;
        if ((r.Ended() && now - r.EndedNs() > 1'000'000'000) || now - r.LastNs() > 15'000'000'000) {
          std::printf("{\"nonce\":%llu,\"upload\":%s}\n", static_cast<unsigned long long>(it->first), r.Json().c_str());
          std::fflush(stdout);
          it = sinks.erase(it);
        } else {
          ++it;
        }
      }
      pollfd pf{ufd, POLLIN, 0};
      if (::poll(&pf, 1, 100) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(ufd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      if ((buf[0] == 'u' && n >= static_cast<ssize_t>(kStreamHeader)) || (buf[0] == 'e' && n == 13)) {
        const uint64_t nonce = Get(buf + 1, 8);
        auto it = sinks.try_emplace(nonce, nonce).first;
        if (buf[0] == 'u') it->second.Add(buf, static_cast<size_t>(n), NowNs());
        else it->second.End(Get(buf + 9, 4), NowNs());
        continue;
      }
      if (n == 19 && buf[0] == 'G') {
        const uint64_t nonce = Get(buf + 1, 8);
        if (std::find(served.begin(), served.end(), nonce) == served.end()) {
          served.push_back(nonce);
          const auto kbit = static_cast<uint32_t>(Get(buf + 9, 4));
          const auto ms = static_cast<uint32_t>(std::min<uint64_t>(Get(buf + 13, 4), 3600000));
          const auto size = static_cast<uint16_t>(Get(buf + 17, 2));
          std::thread([=] { SendStream(ufd, from, nonce, kbit, ms, size, 'g'); }).detach();
        }
        continue;
      }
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

int UdpDown(const sockaddr_in& to, const std::string& bind_addr, double mbit, double seconds, int size) {
  const int fd = Connect(to, false, bind_addr, SOCK_DGRAM);
  const int rcvbuf = 8 << 20;  // as root past the system's limit, so the receiver drops nothing itself
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  uint8_t req[19] = {'G'};
  const uint64_t nonce = NowNs() ^ (static_cast<uint64_t>(::getpid()) << 40);
  Put(req + 1, nonce, 8);
  Put(req + 9, static_cast<uint64_t>(mbit * 1000), 4);
  Put(req + 13, static_cast<uint64_t>(seconds * 1000), 4);
  Put(req + 17, static_cast<uint64_t>(size), 2);
  const auto t0 = Clock::now();
  StreamRecord rec(NowNs());
  auto last_request = t0 - std::chrono::seconds(1);
  // Stragglers get a second after the end marker; a stream whose end never comes stops 10 s late.
  const auto give_up = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds + 10));
  uint8_t buf[2048];
  while (Clock::now() < give_up && !(rec.Ended() && NowNs() - rec.EndedNs() > 1'000'000'000)) {
    if (rec.Received() == 0 && !rec.Ended() && Clock::now() - last_request > std::chrono::milliseconds(200)) {
      ::send(fd, req, sizeof req, 0);  // until the stream starts: a request may be lost
      last_request = Clock::now();
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 13 || Get(buf + 1, 8) != nonce) continue;
    if (buf[0] == 'e') rec.End(Get(buf + 9, 4), NowNs());
    else if (buf[0] == 'g' && n >= static_cast<ssize_t>(kStreamHeader)) rec.Add(buf, static_cast<size_t>(n), NowNs());
  }
  ::close(fd);
  std::printf("%s\n", rec.Json().c_str());
  return 0;
}

// Sends a paced stream to the server's sink; the server prints what arrived (one JSON line with
// this stream's "nonce", which is also the stream's start in the monotonic clock).
int UdpUp(const sockaddr_in& to, const std::string& bind_addr, double mbit, double seconds, int size) {
  const int fd = Connect(to, false, bind_addr, SOCK_DGRAM);
  const uint64_t nonce = NowNs();
  const uint32_t sent = SendStream(fd, to, nonce, static_cast<uint32_t>(mbit * 1000),
                                   static_cast<uint32_t>(seconds * 1000), static_cast<uint16_t>(size), 'u');
  ::close(fd);
  std::printf("{\"nonce\":%llu,\"sent\":%u}\n", static_cast<unsigned long long>(nonce), sent);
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
  if (argc < 2) Die("usage: mpbench-load serve|bulk|rr|udp|udpdown|udpup|counters [options] (see the head of tools/mpbench/load.cpp)");
  const std::string cmd = argv[1];
  std::map<std::string, std::string> opt;
  bool mptcp = false;
  for (int i = 2; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "-mptcp") {
      mptcp = true;
      continue;
    }
    static const char* kKnown[] = {"-listen", "-connect", "-dir", "-seconds", "-count", "-bind", "-if", "-rate", "-size"};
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
  if (cmd == "udpdown" || cmd == "udpup") {
    const int size = opt.count("-size") ? static_cast<int>(number("-size", 64, 1400)) : 1200;
    return (cmd == "udpdown" ? UdpDown : UdpUp)(addr("-connect"), bind_addr, number("-rate", 0.01, 1000),
                                                number("-seconds", 1, 3600), size);
  }
  if (cmd == "counters") {
    if (!opt.count("-if")) Die("-if is required");
    return Counters(opt["-if"], number("-seconds", 0.1, 86400));
  }
  Die("unknown command " + cmd);
}
