// The fixture of the probe tools' namespace tests: the tool runs in one namespace, a reflector in
// another, joined by one veth pair (the tool's end at 10.99.0.1/24, the reflector's "pb0" at
// 10.99.0.2/24). Each tool's test names its namespaces, its veth end, its binary and its reflector.
// Header only: it needs GoogleTest, which the fixture library does not link.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/netns_fixture/netns.h"
#include "tools/netns_fixture/process.h"
#include "tools/netns_fixture/reflectors.h"

namespace tools::netns {

struct ProbeToolNetnsSetup {
  std::string tool_tag;  // Namespace::Create tags
  std::string refl_tag;
  std::string tool_if;  // the tool's end of the veth pair
  std::string binary;   // the tool's program path
  common::Result<std::unique_ptr<Reflector>> (*start_reflector)(const ReflectorOptions&) = nullptr;
};

class ProbeToolNetnsTest : public ::testing::Test {
 protected:
  explicit ProbeToolNetnsTest(ProbeToolNetnsSetup setup) : setup_(std::move(setup)) {}

  void SetUp() override {
    auto a = Namespace::Create(setup_.tool_tag);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    tool_ns_.emplace(std::move(*a));
    auto b = Namespace::Create(setup_.refl_tag);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    refl_ns_.emplace(std::move(*b));
    auto r = AddVethPair(*tool_ns_, setup_.tool_if, "10.99.0.1/24", *refl_ns_, "pb0", "10.99.0.2/24");
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // Starts the tool's reflector in the reflector's namespace on 10.99.0.2.
  void StartReflector(ReflectorMode mode) {
    auto r = setup_.start_reflector({.netns = refl_ns_->name(), .bind_ip = "10.99.0.2", .mode = mode});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    reflector_ = std::move(*r);
  }

  // Starts the tool with `args` in the tool's namespace; null (and a failed expectation) when it
  // cannot be started.
  std::unique_ptr<Process> Run(std::vector<std::string> args) {
    args.insert(args.begin(), setup_.binary);
    auto p = Process::Start(args, tool_ns_->name());
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : nullptr;
  }

  ProbeToolNetnsSetup setup_;
  std::optional<Namespace> tool_ns_, refl_ns_;
  std::unique_ptr<Reflector> reflector_;
};

}  // namespace tools::netns
