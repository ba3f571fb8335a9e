/*
 * Checks the test certificate authority twice: through its C++ calls, and by running the
 * command-line program that writes the same material as PEM files. Both halves rely on Verifies,
 * which asks OpenSSL whether a leaf chains to a given root, optionally for a given name. The
 * command tests start the program as a child process on a fresh folder, then read back its files
 * and their permissions.
 */
#include "common/testing/pki.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace common::testing {
namespace {

// A file that cannot be opened gives an empty string, which ParsePems turns into no certificates,
// so Verifies answers false.
std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads certificates in text order until none is left or one fails to parse. The caller owns the
// results and must free them with X509_free.
std::vector<X509*> ParsePems(const std::string& pem) {
  std::vector<X509*> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(x);
  BIO_free(bio);
  return out;
}

// Verifies `leaf_pem` (with the untrusted `chain_pem`) against the single trusted `root_pem`
// and, when given, a host name or an IP address.
bool Verifies(const std::string& root_pem, const std::string& chain_pem, const std::string& leaf_pem,
              const std::string& host = "", const std::string& ip = "") {
  auto roots = ParsePems(root_pem), chain = ParsePems(chain_pem), leaf = ParsePems(leaf_pem);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to each root, while the untrusted stack below holds bare
  // pointers. So sk_X509_free releases just the stack, and the loop at the end frees each
  // certificate once.
  for (X509* r : roots) X509_STORE_add_cert(store, r);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (X509* c : chain) sk_X509_push(untrusted, c);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // The empty test must come first, since front() needs an element. Of several certificates the
  // first is taken as the leaf.
  bool ok = !leaf.empty() && X509_STORE_CTX_init(ctx, store, leaf.front(), untrusted) == 1;
  if (ok) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // An empty host or ip sets no name check; the chain and its dates are still verified.
    if (!host.empty()) X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (!ip.empty()) X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
    ok = X509_verify_cert(ctx) == 1;
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  for (auto* v : {&roots, &chain, &leaf}) {
    for (X509* x : *v) X509_free(x);
  }
  return ok;
}

TEST(TestPkiTest, ChainVerifiesForItsNamesOnly) {
  TestPkiOptions o;
  o.dns_names = {"gateway.test", "api.gateway.test"};
  o.ip_addresses = {"127.0.0.1", "::1"};
  auto pki = MakeTestPki(o);
  ASSERT_TRUE(pki.has_value()) << pki.error().message();
  ASSERT_EQ(pki->Chain().size(), 2u);
  const std::string& root = pki->root.cert_pem;
  const std::string& inter = pki->intermediate.cert_pem;
  struct Case {
    const char* name;
    std::string host, ip;
    bool ok;
  } cases[] = {
      {"no name", "", "", true},
      {"first DNS name", "gateway.test", "", true},
      {"second DNS name", "api.gateway.test", "", true},
      {"IPv4", "", "127.0.0.1", true},
      {"IPv6", "", "::1", true},
      {"other host", "evil.test", "", false},
      {"other address", "", "127.0.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verifies(root, inter, pki->leaf.cert_pem, c.host, c.ip), c.ok);
  }
  // Without the intermediate, or against another CA, the leaf does not verify.
  EXPECT_FALSE(Verifies(root, "", pki->leaf.cert_pem));
  // This call makes a root of its own, so the first leaf must fail against it even with the right
  // intermediate.
  auto other = MakeTestPki();
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(Verifies(other->root.cert_pem, inter, pki->leaf.cert_pem));
  // More leaves from the same CA verify against the same root.
  TestPkiOptions second;
  second.dns_names = {"daemon.test"};
  auto leaf2 = IssueTestLeaf(*pki, second);
  ASSERT_TRUE(leaf2.has_value()) << leaf2.error().message();
  EXPECT_TRUE(Verifies(root, inter, leaf2->cert_pem, "daemon.test"));
  EXPECT_FALSE(Verifies(root, inter, leaf2->cert_pem, "gateway.test"));
  // A validity period in the past does not verify now.
  TestPkiOptions expired;
  // The window opened ten days ago and closed one day ago. Issuing must still succeed, and no name
  // is passed to Verifies, so a name mismatch cannot explain the failure.
  expired.not_before_unix = int64_t(std::time(nullptr)) - 10 * 86400;
  expired.not_after_unix = int64_t(std::time(nullptr)) - 86400;
  auto old = IssueTestLeaf(*pki, expired);
  ASSERT_TRUE(old.has_value());
  EXPECT_FALSE(Verifies(root, inter, old->cert_pem));
  TestPkiOptions bad_ip;
  bad_ip.ip_addresses = {"not-an-ip"};
  EXPECT_FALSE(MakeTestPki(bad_ip).has_value());
}

class TestPkiCommandTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart, and remove_all clears anything left
  // under the same name. The output folders are made here because the program expects its folder
  // to exist.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("mps-testpki-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "a");
    std::filesystem::create_directories(dir_ / "b");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the command with `args` (no shell); returns its exit status.
  static int Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string path = MPS_TESTPKI_PATH;
    argv.push_back(path.data());
    // execv takes non-const char pointers, so the arguments are copied; the copy must live until
    // the fork, as argv points into it.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // The child leaves with _exit when execv fails, so it does not run the parent's test cleanup;
    // the parent then sees status 127.
    if (pid == 0) {
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which matches no status expected here.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Gives the nine permission bits, or 0 when stat fails, so a file that was not written fails the
  // mode checks too.
  static unsigned Mode(const std::filesystem::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  std::filesystem::path dir_;
};

TEST_F(TestPkiCommandTest, WritesAVerifyingChainWithPrivateKeys) {
  const auto a = dir_ / "a";
  ASSERT_EQ(Run({"-out", a.string(), "gateway.test", "127.0.0.1", "::1"}), 0);
  for (const char* f : {"ca.pem", "intermediate.pem", "leaf.pem", "chain.pem"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(Mode(a / f), 0644u);
  }
  for (const char* f : {"ca.key", "intermediate.key", "leaf.key"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(Mode(a / f), 0600u);
  }
  const std::string root = ReadText(a / "ca.pem"), inter = ReadText(a / "intermediate.pem");
  EXPECT_TRUE(Verifies(root, inter, ReadText(a / "leaf.pem"), "gateway.test"));
  EXPECT_TRUE(Verifies(root, inter, ReadText(a / "leaf.pem"), "", "::1"));
  // chain.pem serves as both leaf and untrusted chain: Verifies takes its first certificate as the
  // leaf, so this also checks the order inside the file.
  EXPECT_TRUE(Verifies(root, ReadText(a / "chain.pem"), ReadText(a / "chain.pem"), "", "127.0.0.1"));
  EXPECT_FALSE(Verifies(root, inter, ReadText(a / "leaf.pem"), "other.test"));

  // A second leaf from the same CA: one CA for every program's tests.
  const auto b = dir_ / "b";
  ASSERT_EQ(Run({"-out", b.string(), "-ca", a.string(), "-rsa", "daemon.test"}), 0);
  EXPECT_EQ(ReadText(b / "ca.pem"), root);
  EXPECT_EQ(Mode(b / "leaf.key"), 0600u);
  EXPECT_EQ(Mode(b / "ca.key"), 0600u);
  EXPECT_TRUE(Verifies(root, inter, ReadText(b / "leaf.pem"), "daemon.test"));
  EXPECT_NE(ReadText(b / "leaf.key").find("PRIVATE KEY"), std::string::npos);
}

TEST_F(TestPkiCommandTest, RefusesBadArguments) {
  // Status 2 stands for a wrong command line, and 1 for a well-formed one whose work fails. SetUp
  // creates "a" but not "none", so each of the last two cases has one missing folder.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"no names", {"-out", (dir_ / "a").string()}, 2},
      {"no folder", {"gateway.test"}, 2},
      {"unknown flag", {"-x", "-out", (dir_ / "a").string(), "gateway.test"}, 2},
      {"missing CA", {"-out", (dir_ / "a").string(), "-ca", (dir_ / "none").string(), "gateway.test"}, 1},
      {"missing output folder", {"-out", (dir_ / "none").string(), "gateway.test"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.args), c.status);
  }
}

}  // namespace
}  // namespace common::testing
