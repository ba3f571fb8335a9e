// Shared pieces of the client tests: temp folders laid out as the daemon's, and a described
// set of network interfaces.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pkg/client/net_view.h"
#include "pkg/settings/settings.h"

namespace pkg::client::testing {

// What one interface name answers in FakeNetView. Both members may stay empty: the interface then
// still exists, with an empty MAC and no addresses.
struct FakeInterface {
  std::string mac;
  std::vector<InterfaceAddr> addrs;
};

// Answers from the ifs map alone, so a test adds, changes or removes an interface by editing that
// map between calls. A name missing from it gives an error, while a known interface without
// addresses gives a successful empty list.
class FakeNetView final : public NetView {
 public:
  std::map<std::string, FakeInterface> ifs;
  // Names come out in the map's sorted order, not in the order a test added them.
  common::Result<std::vector<std::string>> ListInterfaces() override {
    std::vector<std::string> names;
    for (const auto& [n, _] : ifs) names.push_back(n);
    return names;
  }
  bool InterfaceExists(std::string_view name) override { return ifs.contains(std::string(name)); }
  common::Result<std::vector<InterfaceAddr>> Addresses(std::string_view name) override {
    auto it = ifs.find(std::string(name));
    if (it == ifs.end()) return common::Fail("route ip+net: no such network interface");
    return it->second.addrs;
  }
  common::Result<std::string> HardwareAddr(std::string_view name) override {
    auto it = ifs.find(std::string(name));
    if (it == ifs.end()) return common::Fail("route ip+net: no such network interface");
    return it->second.mac;
  }
};

// A temp folder with config/, data/, log/ and a fake /proc/sys for rp_filter.
class TempTree {
 public:
  // Must run inside a running test, since current_test_info() is null otherwise. The folder name
  // joins process ID, suite and test, as in pw-4242-Suite-Name, so parallel test processes stay
  // apart. Two trees in one test would share a root.
  TempTree() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() /
            ("pw-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    // Clears what an earlier run with the same process ID may have left.
    std::filesystem::remove_all(root_);
    for (const char* d : {"config/data", "log", "records"}) std::filesystem::create_directories(root_ / d);
    paths_.config_dir = (root_ / "config").string();
    paths_.data_dir = (root_ / "config/data").string();
    // Set but not created here, unlike the config and data folders.
    paths_.lock_dir = (root_ / "lock").string();
    paths_.proc_sys_dir = (root_ / "sys").string();
    for (const char* i : {"eth0", "wlan0"}) {
      std::filesystem::create_directories(root_ / "sys/net/ipv4/conf" / i);
      std::ofstream(root_ / "sys/net/ipv4/conf" / i / "rp_filter") << "1\n";
    }
  }
  ~TempTree() { std::filesystem::remove_all(root_); }
  const settings::Paths& paths() const { return paths_; }
  std::filesystem::path root() const { return root_; }
  // Replaces the whole file. The parent folder must exist, as ofstream does not create it.
  void Write(const std::string& path, const std::string& text) const { std::ofstream(path) << text; }
  // A missing file reads as an empty string, just like an empty one.
  std::string Read(const std::string& path) const {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path root_;
  settings::Paths paths_;
};

}  // namespace pkg::client::testing
