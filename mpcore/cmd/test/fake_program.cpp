// mp-strandway with the fake acceleration client, capture stack and rule tables, for tests of
// the real processes. MPS_FAKE_INSTANCE picks what every start does ("success", "auth failed",
// "gateway max", "close session by controller").
#include <cstdlib>

#include "mpcore/cmd/program.h"
#include "mpcore/testing/fake_instance.h"

int main(int argc, char** argv) {
  const char* outcome = std::getenv("MPS_FAKE_INSTANCE");
  static mpcore::testing::FakeInstanceStarter instances({mpcore::testing::ParseFakeOutcome(outcome ? outcome : "")});
  static mpcore::testing::FakeTunstackStarter tunstacks;
  static mpcore::testing::MemoryRuleTables rules;
  static mpcore::accstart::SteadySleeper sleeper;
  mpcore::cmd::ProgramDeps deps;
  deps.child.instances = &instances;
  deps.child.tunstacks = &tunstacks;
  deps.child.rules = &rules;
  deps.child.sleeper = &sleeper;
  return mpcore::cmd::ProgramMain(argc, argv, std::move(deps));
}
