// A throw-away public key infrastructure for tests: a root CA, an optional intermediate and a
// leaf for given DNS names and IP addresses, made with OpenSSL at run time. One CA serves the
// tests of every program (gateway, daemons, fake HTTPS and TLS servers): make it once, issue
// leaves from it (IssueTestLeaf), or write it to files (WriteTestPki, the mps-testpki command)
// and read it back (ReadTestPkiCa).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/testing/bytes.h"

namespace common::testing {

enum class KeyType { kEcdsaP256, kRsa2048 };

struct TestCert {
  Bytes der;
  std::string cert_pem;
  std::string key_pem;  // PKCS#8, unencrypted
};

struct TestPkiOptions {
  std::vector<std::string> dns_names = {"gateway.test"};
  std::vector<std::string> ip_addresses;  // IPv4 or IPv6 text
  // The wall-clock time the validity periods are counted from, as Unix seconds; the system
  // clock when 0.
  int64_t now_unix = 0;
  // Validity of the leaf as Unix seconds; defaults: one hour before now to one year after.
  int64_t not_before_unix = 0;
  int64_t not_after_unix = 0;
  KeyType leaf_key = KeyType::kEcdsaP256;
  bool with_intermediate = true;
};

struct TestPki {
  TestCert root;
  TestCert intermediate;  // empty der when not made
  TestCert leaf;          // empty der when not made (ReadTestPkiCa)
  // Leaf first, then the intermediate when there is one (the root is not sent).
  std::vector<Bytes> Chain() const;
};

// A new root CA (valid from a day before now for ten years), an optional intermediate (five
// years) and a leaf for the options' names (the first DNS name, else the first address, is
// its common name).
[[nodiscard]] Result<TestPki> MakeTestPki(const TestPkiOptions& options = {});

// A new leaf issued by the intermediate of `ca` (by its root when it has none).
[[nodiscard]] Result<TestCert> IssueTestLeaf(const TestPki& ca, const TestPkiOptions& options);

// Writes the PEM files "ca.pem", "ca.key", "intermediate.pem", "intermediate.key" (when there is
// an intermediate), "leaf.pem", "leaf.key" (when there is a leaf) and "chain.pem" (leaf, then
// intermediate) into the existing folder `dir`. Keys get mode 0600, certificates 0644; existing
// files are replaced.
[[nodiscard]] Result<void> WriteTestPki(const TestPki& pki, const std::string& dir);

// The files a test gateway starts from, written into the existing folder `dir`: a new test PKI
// for `options` (the files of WriteTestPki) and "tokens", the one token it accepts followed by a
// line feed, with mode 0600.
[[nodiscard]] Result<TestPki> WriteGatewayTestFiles(const std::string& dir, const std::string& token,
                                                    const TestPkiOptions& options);

// Reads the root and intermediate (with their keys) that WriteTestPki wrote; the leaf is empty.
[[nodiscard]] Result<TestPki> ReadTestPkiCa(const std::string& dir);

}  // namespace common::testing
