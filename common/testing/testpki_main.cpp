// mps-testpki: writes a test CA, an intermediate and a leaf for the names given as arguments
// (DNS names and IP addresses), so the tests of every program share one CA.
//
//   mps-testpki -out DIR [-ca DIR] [-days N] [-rsa] NAME...
//
// With -ca the CA (and intermediate) already written to that folder issue the new leaf, and
// are copied to -out beside it. Keys are written with mode 0600. A tool for tests; not shipped.
#include <arpa/inet.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "common/flags.h"
#include "common/testing/pki.h"

namespace {

bool IsIp(const std::string& s) {
  uint8_t buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  common::FlagSet flags("mps-testpki");
  auto* out = flags.String("out", "", "existing `folder` to write the PEM files to");
  auto* ca = flags.String("ca", "", "`folder` of an existing test CA to issue the leaf from");
  auto* days = flags.Int("days", 365, "validity of the leaf in days");
  auto* rsa = flags.Bool("rsa", false, "give the leaf an RSA-2048 key (else ECDSA P-256)");
  flags.ParseOrExit(argc, argv);
  if (out->empty() || flags.NArg() == 0 || *days <= 0) {
    std::fprintf(stderr, "usage: mps-testpki -out DIR [-ca DIR] [-days N] [-rsa] NAME...\n");
    return 2;
  }
  common::testing::TestPkiOptions opts;
  opts.dns_names.clear();
  for (const auto& name : flags.Args()) (IsIp(name) ? opts.ip_addresses : opts.dns_names).push_back(name);
  const int64_t now = int64_t(std::time(nullptr));
  opts.now_unix = now;
  opts.not_before_unix = now - 3600;
  opts.not_after_unix = now + *days * 86400;
  opts.leaf_key = *rsa ? common::testing::KeyType::kRsa2048 : common::testing::KeyType::kEcdsaP256;

  common::Result<common::testing::TestPki> pki;
  if (ca->empty()) {
    pki = common::testing::MakeTestPki(opts);
  } else {
    pki = common::testing::ReadTestPkiCa(*ca);
    if (pki) {
      auto leaf = common::testing::IssueTestLeaf(*pki, opts);
      if (leaf) {
        pki->leaf = std::move(*leaf);
      } else {
        pki = std::unexpected(leaf.error());
      }
    }
  }
  if (!pki) {
    std::fprintf(stderr, "mps-testpki: %s\n", pki.error().message().c_str());
    return 1;
  }
  if (auto r = common::testing::WriteTestPki(*pki, *out); !r) {
    std::fprintf(stderr, "mps-testpki: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
