// A throw-away certificate authority and server chain for tests, made with OpenSSL at run time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "rodudo/internal/crypto/aead.h"

namespace rodudo::crypto::testsupport {

enum class KeyType { kEcdsaP256, kRsa2048 };

struct TestCert {
  Bytes der;
  std::string cert_pem;
  std::string key_pem;
};

struct TestPkiOptions {
  std::vector<std::string> dns_names = {"gateway.test"};
  // Validity of the leaf as Unix seconds; defaults: one hour ago to one year ahead.
  int64_t not_before_unix = 0;
  int64_t not_after_unix = 0;
  KeyType leaf_key = KeyType::kEcdsaP256;
  bool with_intermediate = true;
};

struct TestPki {
  TestCert root;
  TestCert intermediate;  // empty der when not made
  TestCert leaf;
  // Leaf first, then the intermediate when there is one (the root is not sent).
  std::vector<Bytes> Chain() const;
};

// A new root CA, an optional intermediate and a leaf for the options' names.
[[nodiscard]] common::Result<TestPki> MakeTestPki(const TestPkiOptions& options = {});

}  // namespace rodudo::crypto::testsupport
