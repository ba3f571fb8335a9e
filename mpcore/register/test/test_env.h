// Shared pieces of the registration tests: a test PKI written to a temporary folder and a
// scripted HTTPS server that presents its leaf.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/testing/pki.h"
#include "tools/regserver/regserver.h"

namespace mpcore::reg::testenv {

// Owns the folder in dir and deletes it with everything in it. The empty check covers a Pki
// dropped before its folder was made, as on the early return of MakePki.
struct Pki {
  std::string dir;
  std::string ca_file;
  common::testing::TestPki pki;
  ~Pki() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

inline std::unique_ptr<Pki> MakePki(std::vector<std::string> dns, std::vector<std::string> ips) {
  auto p = std::make_unique<Pki>();
  auto pki = common::testing::MakeTestPki({.dns_names = std::move(dns), .ip_addresses = std::move(ips)});
  EXPECT_TRUE(pki) << pki.error().message();
  if (!pki) return nullptr;
  p->pki = std::move(*pki);
  // mkdtemp replaces the X characters in place, so the template must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/mps-regtest-XXXXXX";
  p->dir = ::mkdtemp(tmpl);
  EXPECT_TRUE(common::testing::WriteTestPki(p->pki, p->dir));
  p->ca_file = p->dir + "/ca.pem";
  return p;
}

inline std::unique_ptr<tools::regserver::RegServer> StartServer(const Pki& p, std::string netns = {},
                                                                std::string ip = "127.0.0.1") {
  // The leaf certificate must come first in the chain, since it is the one key_pem belongs to; the
  // intermediate follows so that a client can build the path beyond the leaf.
  auto s = tools::regserver::StartRegServer({.netns = std::move(netns),
                                             .bind_ip = std::move(ip),
                                             .cert_pem = p.pki.leaf.cert_pem + p.pki.intermediate.cert_pem,
                                             .key_pem = p.pki.leaf.key_pem});
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

}  // namespace mpcore::reg::testenv
