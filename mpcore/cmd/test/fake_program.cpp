// mp-strandway with the fake acceleration client, capture stack and rule tables, for tests of
// the real processes. MPS_FAKE_INSTANCE picks what every start does ("success", "auth failed",
// "gateway max", "close session by controller").
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "mpcore/cmd/program.h"
#include "mpcore/testing/fake_instance.h"

namespace {

// With MPS_FAKE_HANDOVER_DIR set, a tunnel child keeps a copy of its standard input as
// <dir>/handover-<index>.json and reads the same text afterwards.
void KeepHandOver(int argc, char** argv) {
  const char* dir = std::getenv("MPS_FAKE_HANDOVER_DIR");
  if (!dir || argc < 2 || std::string(argv[0]) != "tunstack") return;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  std::ofstream(std::string(dir) + "/handover-" + argv[1] + ".json", std::ios::binary) << text;
  int fds[2];
  if (::pipe(fds) != 0) return;
  if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
  ::close(fds[1]);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
}

// Prints the CA file each start is given, so tests see what a tunnel child dials with.
class ShowingStarter final : public mpcore::accstart::InstanceStarter {
 public:
  explicit ShowingStarter(mpcore::accstart::InstanceStarter& inner) : inner_(inner) {}
  common::Result<std::unique_ptr<mpcore::accstart::Instance>> StartInstance(
      const mpcore::accstart::InstanceConfig& config, mpcore::accstart::InstanceErrorHandler onError,
      const common::async::CancelToken& cancel) override {
    std::fprintf(stdout, "fake instance start: CA file \"%s\"\n", config.Tls.caFile.c_str());
    std::fflush(stdout);
    return inner_.StartInstance(config, std::move(onError), cancel);
  }

 private:
  mpcore::accstart::InstanceStarter& inner_;
};

}  // namespace

int main(int argc, char** argv) {
  KeepHandOver(argc, argv);
  const char* outcome = std::getenv("MPS_FAKE_INSTANCE");
  static mpcore::testing::FakeInstanceStarter instances(
      {mpcore::testing::ParseFakeOutcome(outcome ? outcome : "")});
  static mpcore::testing::FakeTunstackStarter tunstacks;
  static mpcore::testing::MemoryRuleTables rules;
  static mpcore::accstart::SteadySleeper sleeper;
  mpcore::cmd::ProgramDeps deps;
  static ShowingStarter showing(instances);
  deps.child.instances = &showing;
  deps.child.tunstacks = &tunstacks;
  deps.child.rules = &rules;
  deps.child.sleeper = &sleeper;
  return mpcore::cmd::ProgramMain(argc, argv, std::move(deps));
}
