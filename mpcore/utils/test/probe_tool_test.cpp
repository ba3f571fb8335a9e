/*
 * Tests the helpers of the probe tools: choosing an interface and its address, listing addresses,
 * setting up the log, and resolving an IPv4 host with a port. The interface tests run on a fake
 * network with one interface, so the machine's own devices play no part. The log test writes real
 * files to a temporary directory and changes the process-wide logger, so it has to put the logger
 * back when it ends. The larger tests walk through a table and name the row in a trace, so a
 * failure shows which case broke.
 */
#include "mpcore/utils/probe_tool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "common/net/test/fake_net.h"

namespace mpcore::utils {
namespace {

using namespace common::net;  // NOLINT: the interface types the probe helpers take

using fake::FakeNet;
using fake::Mapped;
using fake::V4;
using fake::V6;

// The probe tools take a named interface as it is: down, loopback-scoped or address-less ones are
// accepted, and only lookup or read failures refuse it.
TEST(ChooseProbeInterfaceTest, NamedAndAutomaticChoices) {
  // Rows name only the fields they need. A field left out is empty, zero or null, so a row without
  // want_error expects success, and a row without want_addr expects an interface that has no
  // address.
  struct Case {
    const char* name;
    std::string iface;  // "" = automatic choice
    uint32_t flags;
    std::vector<InterfaceAddr> addrs;
    const char* addr_error;
    std::vector<RouteInfo> routes;
    const char* want_error;  // nullptr: success
    const char* want_name;
    std::optional<Ipv4Bytes> want_addr;
  };
  const Case cases[] = {
      {.name = "named, IPv6 first",
       .iface = "eth0",
       .flags = IFF_UP,
       .addrs = {V6(0x20), V4(10, 1, 2, 3), V4(10, 9, 9, 9)},
       .want_name = "eth0",
       .want_addr = Ipv4Bytes{10, 1, 2, 3}},
      {.name = "named and down",
       .iface = "eth0",
       .flags = 0,
       .addrs = {V4(10, 1, 2, 3)},
       .want_name = "eth0",
       .want_addr = Ipv4Bytes{10, 1, 2, 3}},
      {.name = "named, loopback and link-local addresses kept",
       .iface = "eth0",
       .flags = IFF_UP,
       .addrs = {V4(169, 254, 0, 9), V4(127, 0, 0, 5)},
       .want_name = "eth0",
       .want_addr = Ipv4Bytes{169, 254, 0, 9}},
      {.name = "named, invalid entry skipped, mapped IPv4",
       .iface = "eth0",
       .flags = IFF_UP,
       .addrs = {{{1, 2, 3}, 8}, Mapped(192, 168, 1, 7)},
       .want_name = "eth0",
       .want_addr = Ipv4Bytes{192, 168, 1, 7}},
      {.name = "named without addresses", .iface = "eth0", .flags = IFF_UP, .want_name = "eth0"},
      {.name = "named, unknown",
       .iface = "nosuch0",
       .flags = IFF_UP,
       .want_error = "bind nosuch0 invalid, err: no such network interface"},
      {.name = "named, address read fails",
       .iface = "eth0",
       .flags = IFF_UP,
       .addr_error = "netlink: boom",
       .want_error = "bind eth0 invalid, err: netlink: boom"},
      {.name = "automatic, by route",
       .flags = IFF_UP,
       .addrs = {V4(10, 1, 2, 3)},
       .routes = {{.oif_index = 2}},
       .want_name = "eth0",
       .want_addr = Ipv4Bytes{10, 1, 2, 3}},
      {.name = "automatic, nothing usable",
       .flags = 0,
       .addrs = {V4(10, 1, 2, 3)},
       .want_error = "no availabe interface to bind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNet net = FakeNet::OneInterface(c.flags, c.addrs, c.addr_error);
    net.routes = c.routes;
    auto r = ChooseProbeInterface(c.iface, net);
    // The whole message is compared, so a change of wording in the helper needs the same change in
    // the table.
    if (c.want_error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->name, c.want_name);
    // Both sides are optionals, so the row without addresses checks that none is reported, not
    // just that the name is right.
    EXPECT_EQ(r->addr, c.want_addr);
  }
}

TEST(GetProbeInterfaceAddrsTest, WithIpv6KeepsBothFamiliesInOrder) {
  FakeNet net = FakeNet::OneInterface(IFF_UP, {V6(0xfe), Mapped(10, 0, 0, 1), {{1, 2, 3}, 8}, V6(0x20)});
  auto both = GetProbeInterfaceAddrs("eth0", true, net);
  ASSERT_TRUE(both.has_value()) << both.error().message();
  EXPECT_EQ(*both, (std::vector<IpBytes>{V6(0xfe).ip, {10, 0, 0, 1}, V6(0x20).ip}));
  auto v4 = GetProbeInterfaceAddrs("eth0", false, net);
  ASSERT_TRUE(v4.has_value()) << v4.error().message();
  EXPECT_EQ(*v4, (std::vector<IpBytes>{{10, 0, 0, 1}}));
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether `text` has a line `time="YYYY-MM-DD hh:mm:ss.uuuuuu` followed by exactly `rest`.
bool HasStampedLine(const std::string& text, const std::string& rest) {
  // A d stands for one digit, and other characters must match as they are. Only the shape is
  // tested, so a month of 99 would pass.
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.dddddd";
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The 6 is the length of the opening time=" text. For the info line the sum is 6 + 26 + 31 =
    // 63 characters, because rest starts with the quote that closes the timestamp. Testing the
    // exact length first keeps the substr and the indexing below in range, and it refuses a line
    // that carries an extra field.
    if (!line.starts_with("time=\"") || line.size() != 6 + kShape.size() + rest.size()) continue;
    bool ok = line.substr(6 + kShape.size()) == rest;
    for (size_t i = 0; ok && i < kShape.size(); ++i) {
      const char ch = line[6 + i];
      ok = kShape[i] == 'd' ? (ch >= '0' && ch <= '9') : ch == kShape[i];
    }
    if (ok) return true;
  }
  return false;
}

// The log file is named after the tool and the -I text, and holds name=value lines with a
// microsecond timestamp and no caller; the level follows -logLevel. With -o no file is made.
TEST(InitProbeLogTest, FileNameLayoutAndLevel) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("probe-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::string ifname;
    bool to_shell;
    bool shell_level;
    std::string level;
    const char* want_file;  // nullptr: no file at all
    bool want_info;
  };
  // The row with level error still expects the info line, because that word is not one the level
  // option knows and it falls back to info. The want_info value of the two shell rows is not read,
  // since the loop moves on before that check.
  const Case cases[] = {
      {"no interface", "", false, false, "", "tool.log", true},
      {"named interface", "eth0", false, false, "info", "tool-eth0.log", true},
      {"warn hides info", "wlan1", false, true, "warn", "tool-wlan1.log", false},
      {"unknown level is info", "x", false, false, "error", "tool-x.log", true},
      {"to the shell, level stays info", "eth0", true, false, "debug", nullptr, true},
      {"to the shell, level applied", "eth0", true, true, "debug", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with an empty directory, so a file found later was made by this row and the
    // count of one is meaningful.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const ProbeToolSpec spec{.program = "tool",
                             .log_max_size_bytes = 1 << 20,
                             .shell_applies_level = c.shell_level,
                             .log_dir = dir.string()};
    (void)common::log::Init({});  // standard error at info, as at the start of a tool
    InitProbeLog(spec, c.ifname, c.to_shell, c.level);
    // One line at info and one at error tell the levels apart: at warn the first has to be missing
    // and the second still there.
    LOG_INFO("probe line {}", 1);
    LOG_ERROR("failure line");
    common::log::Flush();
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    if (!c.want_file) {
      EXPECT_TRUE(files.empty());
      // Both shell rows ask for debug, but only the one whose spec sets shell_applies_level gets
      // it; the other stays at the info level set before InitProbeLog.
      if (c.to_shell && !c.shell_level) {
        EXPECT_EQ(common::log::GetLevel(), common::log::Level::kInfo);  // -logLevel not applied
      } else {
        EXPECT_EQ(common::log::GetLevel(), common::log::Level::kDebug);
      }
      continue;
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), c.want_file);
    const std::string text = ReadFile(files[0]);
    EXPECT_EQ(HasStampedLine(text, R"(" level=info msg="probe line 1")"), c.want_info) << text;
    // The error line passes at each level used in the table, so its absence means that the log was
    // not written, not that it was filtered.
    EXPECT_NE(text.find(R"(level=error msg="failure line")"), std::string::npos) << text;
    EXPECT_EQ(text.find(".cpp:"), std::string::npos) << text;
  }
  (void)common::log::Init({});
  // The last row leaves the process-wide logger at debug, so the level is set back for tests that
  // run later in the same process.
  common::log::SetLevel(common::log::Level::kInfo);
  fs::remove_all(dir);
}

// Numeric addresses keep the name service out of the test. The address and port fields are in
// network byte order, hence ntohs for the ports, while inet_addr already returns that order and is
// compared directly. A text without a port is refused. For a port that is no number, only the
// start of the message is checked, which leaves the wording of the reason after it open.
TEST(ResolveIpv4Test, LiteralsAndErrors) {
  auto tcp = ResolveIpv4("127.0.0.1:8080", SOCK_STREAM);
  ASSERT_TRUE(tcp.has_value()) << tcp.error().message();
  EXPECT_EQ(tcp->sin_family, AF_INET);
  EXPECT_EQ(ntohs(tcp->sin_port), 8080);
  EXPECT_EQ(tcp->sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  auto udp = ResolveIpv4("10.99.0.2:53", SOCK_DGRAM);
  ASSERT_TRUE(udp.has_value()) << udp.error().message();
  EXPECT_EQ(ntohs(udp->sin_port), 53);
  EXPECT_EQ(udp->sin_addr.s_addr, inet_addr("10.99.0.2"));

  EXPECT_FALSE(ResolveIpv4("127.0.0.1", SOCK_STREAM).has_value());  // no port
  auto bad_port = ResolveIpv4("127.0.0.1:noport", SOCK_DGRAM);
  ASSERT_FALSE(bad_port.has_value());
  EXPECT_TRUE(bad_port.error().message().starts_with("lookup 127.0.0.1:noport: "))
      << bad_port.error().message();
}

}  // namespace
}  // namespace mpcore::utils
