// mp-strandway: the acceleration daemon's main process and tunnel children.
//
// The acceleration client, the capture stacks and the rule tables are linked in as they become
// available; until then a start of acceleration fails with a clear error and the control service
// refuses rule changes.
#include "mpcore/cmd/program.h"
#include "mpcore/register/registration_client.h"
#include "mpcore/utils/telvane.h"

namespace {

class NoInstances final : public mpcore::accstart::InstanceStarter {
 public:
  common::Result<std::unique_ptr<mpcore::accstart::Instance>> StartInstance(
      const mpcore::accstart::InstanceConfig&, mpcore::accstart::InstanceErrorHandler,
      const common::async::CancelToken&) override {
    return common::Fail("acceleration client not available in this build");
  }
};

class NoTunstacks final : public mpcore::accstart::TunstackStarter {
 public:
  asio::awaitable<common::Result<std::unique_ptr<mpcore::accstart::Tunstack>>> Start(
      asio::any_io_executor, mpcore::tun::Handler&, const mpcore::accstart::TunstackSettings&,
      const std::string&, int) override {
    co_return common::Fail("capture stack not available in this build");
  }
};

class NoRuleTables final : public mpcore::localgrpc::RuleTables {
 public:
  mpcore::localgrpc::RuleEditResult AddRules(const std::vector<mpcore::localgrpc::NativeRule>&) override {
    return {false, common::Error("rule tables not available in this build")};
  }
  mpcore::localgrpc::RuleEditResult DelRules(const std::vector<mpcore::localgrpc::NativeRule>&) override {
    return {false, common::Error("rule tables not available in this build")};
  }
  common::Result<std::vector<mpcore::localgrpc::NativeRule>> GetRules(
      const std::vector<mpcore::localgrpc::NativeRule>&) override {
    return common::Fail("rule tables not available in this build");
  }
};

}  // namespace

int main(int argc, char** argv) {
  static NoInstances instances;
  static NoTunstacks tunstacks;
  static NoRuleTables rules;
  static mpcore::accstart::SteadySleeper sleeper;
  static mpcore::reg::RegistrationClient registrar(mpcore::reg::ClientSettingsFromEnvironment());
  mpcore::cmd::ProgramDeps deps;
  deps.child.instances = &instances;
  deps.child.tunstacks = &tunstacks;
  deps.child.rules = &rules;
  deps.child.sleeper = &sleeper;
  deps.child.registrar = &registrar;
  deps.main.registrar = &registrar;
  deps.child.report = mpcore::utils::SendMessage;
  deps.main.report = mpcore::utils::SendMessage;
  return mpcore::cmd::ProgramMain(argc, argv, std::move(deps));
}
