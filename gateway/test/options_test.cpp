/*
 * Checks how ParseSettings turns command-line flags, and the files they name, into settings or an
 * error, and how ParseTokens and ParseKeyTriple split text. The fixture writes real files with
 * chosen permission bits into a directory per test, because some refusals depend on the file mode.
 * Test certificates are built once for the suite and shared through a static pointer. A test
 * starts from the two flags in Base(), adds its own and inspects the result.
 */
#include "gateway/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/testing/pki.h"

namespace gateway {
namespace {

namespace fs = std::filesystem;

class OptionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new common::testing::TestPki(*common::testing::MakeTestPki()); }
  static void TearDownTestSuite() { delete pki_; }

  void SetUp() override {
    // Process id plus test name keeps test processes running at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("gateway-options-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // Base() names chain.pem and leaf.key in this directory, so the directory and the PKI must
    // exist before a test parses. A fatal failure here makes gtest skip the test body.
    ASSERT_TRUE(common::testing::WriteTestPki(*pki_, dir_.string()).has_value());
    Write("tokens", "# devices\n tok-1 \n\ntok-2\n", 0600);
    Write("sign", "s3cret\n", 0600);
    Write("triple", "kid\ncipher\nsig\n", 0600);
    Write("hosts", "203.0.113.2 target.test\n", 0644);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    const auto p = (dir_ / name).string();
    // The stream is a temporary, so the text is flushed and the file closed before chmod runs. The
    // explicit chmod is needed because the umask filters the mode at creation: under 077 a file
    // meant to be 0644 would end up 0600.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string P(const std::string& name) const { return (dir_ / name).string(); }
  std::vector<std::string> Base() const { return {"-chain", P("chain.pem"), "-key", P("leaf.key")}; }

  static common::testing::TestPki* pki_;
  fs::path dir_;
};
common::testing::TestPki* OptionsTest::pki_ = nullptr;

TEST_F(OptionsTest, EveryFlagAndFileIsRead) {
  auto args = Base();
  for (std::string a : {"-listen", "127.0.0.1:4433,[::1]:4434", "-tokens", "", "-sign", "", "-key-triple", "",
                        "-hosts", "", "-ppv2", "-block-private=false", "-udp-idle", "2s", "-cmd-port", "0",
                        "-tls-variant"}) {
    args.push_back(a);
  }
  // Base() fills slots 0 to 3 and -listen takes 4 and 5, so the value of -tokens is slot 7, then
  // 9, 11 and 13. A flag inserted before these shifts the indexes.
  args[7] = P("tokens");
  args[9] = P("sign");
  args[11] = P("triple");
  args[13] = P("hosts");
  auto s = ParseSettings(args);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ASSERT_EQ(s->listen.size(), 2u);
  EXPECT_EQ(s->listen[1].ToString(), "[::1]:4434");
  EXPECT_EQ(s->chainDer.size(), 2u);  // leaf and intermediate
  EXPECT_EQ(s->chainDer[0], pki_->leaf.der);
  EXPECT_EQ(s->control.tokens, (std::set<std::string>{"tok-1", "tok-2"}));
  EXPECT_EQ(std::string(s->sign.begin(), s->sign.end()), "s3cret");
  ASSERT_TRUE(s->control.riruzeKey.has_value());
  EXPECT_EQ(s->control.riruzeKey->signature, "sig");
  EXPECT_TRUE(s->control.hosts.contains("target.test"));
  EXPECT_TRUE(s->ppv2);
  EXPECT_FALSE(s->toa);
  EXPECT_FALSE(s->blockPrivate);
  EXPECT_TRUE(s->tlsVariant);
  EXPECT_EQ(s->udpIdle, std::chrono::seconds(2));
  // An explicit port 0 is kept as a value, distinct from an empty optional.
  EXPECT_EQ(s->commandPort, std::optional<uint16_t>(0));
}

TEST_F(OptionsTest, DefaultsKeepTheSafeSettings) {
  auto s = ParseSettings(Base());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_TRUE(s->blockPrivate);
  EXPECT_FALSE(s->tlsVariant);
  EXPECT_EQ(s->udpIdle, std::chrono::seconds(60));
  EXPECT_EQ(s->commandPort, std::optional<uint16_t>(kDefaultCommandPort));
  EXPECT_TRUE(s->sign.empty());
  EXPECT_TRUE(s->control.tokens.empty());
}

TEST_F(OptionsTest, BadInputIsRefusedWithAClearError) {
  // The same key as leaf.key with a wider mode, so the permission bits are what gets it refused.
  Write("open.key", pki_->leaf.key_pem, 0644);
  Write("open-tokens", "t\n", 0640);
  Write("notpem", "hello\n", 0644);
  Write("badhosts", "not-an-address name\n", 0644);
  Write("short-triple", "kid\ncipher\n", 0600);
  Write("empty-sign", "\n", 0600);
  struct Case {
    std::vector<std::string> extra;
    // True puts Base() in front of `extra`; cases that bring their own -chain and -key, or want
    // none, set it to false.
    bool base;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, false, "-chain and -key are required"},
      {{"-chain", P("chain.pem"), "-key", P("open.key")}, false, "lets others read it; want 0600"},
      {{"-tokens", P("open-tokens")}, true, "mode 0640"},
      {{"-chain", P("notpem"), "-key", P("leaf.key")}, false, "no certificate"},
      {{"-chain", P("missing.pem"), "-key", P("leaf.key")}, false, "missing.pem"},
      {{"-hosts", P("badhosts")}, true, "badhosts"},
      {{"-key-triple", P("short-triple")}, true, "three lines"},
      {{"-sign", P("empty-sign")}, true, "empty sign"},
      {{"-listen", "127.0.0.1"}, true, "-listen 127.0.0.1: missing port"},
      {{"-listen", "127.0.0.1:1,"}, true, "-listen: empty address"},
      {{"-udp-idle", "0s"}, true, "-udp-idle must be positive"},
      {{"-cmd-port", "70000"}, true, "-cmd-port"},
      {{"-log-level", "loud"}, true, "-log-level"},
      {{"-nosuch"}, true, "flag provided but not defined: -nosuch"},
      {{"extra"}, true, "unexpected argument: extra"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.base ? Base() : std::vector<std::string>{};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    auto s = ParseSettings(args);
    // Fatal, because error() may be read only when there is no value.
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().Text().find(c.want), std::string::npos) << s.error().Text();
  }
}

TEST(OptionsText, TokensAndKeyTriple) {
  EXPECT_EQ(ParseTokens("a\r\n# c\n\n  b  \n"), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(ParseTokens("").empty());
  // Blank lines do not count, so these five lines give k, c and s; four non-blank lines are
  // refused below, as two are in the table above.
  auto t = ParseKeyTriple("\nk\n\nc\ns\n");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->keyId, "k");
  EXPECT_EQ(t->cipherText, "c");
  EXPECT_FALSE(ParseKeyTriple("a\nb\nc\nd\n").has_value());
}

}  // namespace
}  // namespace gateway
