// A scripted CoreClient: records every call and answers with the scripted replies.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pkg/rule/core_client.h"

namespace pkg::rule::testing {

// A test sets the three reply members and the calls it makes then return them, so one fake can
// serve many cases in turn. The mutex covers only the methods; replies and the call log are public
// and unlocked, so a test should touch them only while no other thread is calling in.
class FakeCoreClient final : public CoreClient {
 public:
  struct Call {
    std::string name;
    std::vector<CoreRule> rules;
  };
  common::Result<CoreResponse> rule_reply = CoreResponse{.isOK = true, .errMsg = ""};
  common::Result<CoreRulesReply> get_reply = CoreRulesReply{.response = CoreResponse{true, ""}, .rules = {}};
  common::Result<CorePathsReply> paths_reply =
      CorePathsReply{.response = CoreResponse{true, ""}, .pathSamples = {}};
  std::vector<Call> calls;

  common::Result<CoreResponse> AddRules(const std::vector<CoreRule>& r) override {
    return Record("addRules", r);
  }
  common::Result<CoreResponse> DelRules(const std::vector<CoreRule>& r) override {
    return Record("delRules", r);
  }
  common::Result<CoreRulesReply> GetRules(const std::vector<CoreRule>& r) override {
    std::lock_guard l(mu_);
    calls.push_back({"getRules", r});
    return get_reply;
  }
  common::Result<CorePathsReply> GetPathFlowStatistics() override {
    std::lock_guard l(mu_);
    calls.push_back({"getPathFlowStatistics", {}});
    return paths_reply;
  }

 private:
  // Adds and deletes share rule_reply, so scripting a refusal for one scripts it for the other;
  // the recorded name tells them apart.
  common::Result<CoreResponse> Record(const char* name, const std::vector<CoreRule>& r) {
    std::lock_guard l(mu_);
    calls.push_back({name, r});
    return rule_reply;
  }
  std::mutex mu_;
};

}  // namespace pkg::rule::testing
