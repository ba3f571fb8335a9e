/*
 * Serves the HTTP calls that report on, configure, start, restart and stop the mp client, and
 * lists the machine's interfaces. The config store keeps the wanted state with its AccRunning
 * flag, and the supervisor acts on the process; start and stop save the flag first and then call
 * the supervisor. Update, start and stop hold api_mu_ while they read, change and save the
 * configuration, so they cannot overwrite each other's changes. A second set of routes has no
 * function behind it: these may check a header switch and otherwise answer 501.
 */
#include "pkg/api/client_endpoints.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.h"
#include "common/text.h"
#include "pkg/model/models.h"
#include "pkg/utils/utils.h"

namespace pkg::api {
namespace {

constexpr const char* kJson = "application/json; charset=UTF-8";

}  // namespace

ClientEndpoints::ClientEndpoints(client::ConfigStore& store, client::Supervisor& supervisor,
                                 client::NetView& net, client::PolicyRouteService& policy)
    : store_(store), supervisor_(supervisor), net_(net), policy_(policy) {}

// The handlers capture this, so the object has to outlive the handler set. Start and restart share
// one method and differ only in the last argument.
void ClientEndpoints::Register(HandlerSet& h) {
  h["Index"] = [this](const HttpRequest& q, HttpResponse& r) { Index(q, r); };
  h["GetMPStatus"] = [this](const HttpRequest& q, HttpResponse& r) { GetMPStatus(q, r); };
  h["UpdateAccConfig"] = [this](const HttpRequest& q, HttpResponse& r) { UpdateAccConfig(q, r); };
  h["StartMPClient"] = [this](const HttpRequest& q, HttpResponse& r) { StartMPClient(q, r, false); };
  h["RestartMPClient"] = [this](const HttpRequest& q, HttpResponse& r) { StartMPClient(q, r, true); };
  h["StopMPClient"] = [this](const HttpRequest& q, HttpResponse& r) { StopMPClient(q, r); };
  h["GetSystemInfo"] = [this](const HttpRequest& q, HttpResponse& r) { GetSystemInfo(q, r); };
}

void ClientEndpoints::Index(const HttpRequest&, HttpResponse& res) { res.Write("Hello World!"); }

void ClientEndpoints::GetMPStatus(const HttpRequest&, HttpResponse& res) {
  res.SetHeader("Content-Type", kJson);
  auto s = supervisor_.GetClientStatus();
  if (!s) {
    HttpWriteError(res, s.error(), 500);
    return;
  }
  res.WriteHeader(200);
  res.Write(model::Encode(*s));
}

void ClientEndpoints::UpdateAccConfig(const HttpRequest& req, HttpResponse& res) {
  res.SetHeader("Content-Type", kJson);
  auto json = model::ParseJson(req.body);
  if (!json) {
    HttpWriteError(res, json.error(), 400);
    return;
  }
  if (json->is_null()) {
    // JSON null decodes to no record at all.
    HttpWriteErrorContent(res, "payload is empty", 400);
    return;
  }
  model::Client c;
  if (auto r = model::FromJson(*json, c); !r) {
    HttpWriteError(res, r.error(), 400);
    return;
  }
  // Done before the lock is taken, so a refused request does not wait for a start or stop in
  // progress.
  if (auto r = store_.ValidateClientParam(c); !r) {
    HttpWriteErrorContent(res, "param invalid " + r.error().message(), 400);
    return;
  }
  // Held to the end of the method, so the old flag and names, the save and the route changes all
  // belong to one update.
  std::lock_guard lock(api_mu_);
  auto stored = store_.GetClientConfig();
  // The flag in the request is overwritten with the stored one, so a configuration update cannot
  // mark the client as started or stopped. If the stored configuration cannot be read, it counts
  // as not running.
  c.AccRunning = stored ? stored->AccRunning : false;
  // Taken before the save, because the comparison below needs the interfaces managed up to now.
  std::vector<std::string> old_names = store_.ManagedInterfaces();
  LOG_INFO("update mp acc config :{}", client::DescribeMasked(c));
  if (auto r = store_.UpdateClientConfig(c); !r) {
    LOG_WARN("update mp acc config fail err:{}", r.error().message());
    HttpWriteError(res, r.error(), 400);
    return;
  }
  if (policy_.Enabled()) {
    std::vector<std::string> new_names;
    // The names are compared as exact text, so each entry goes through ElimPrioOfOne first to
    // match the form of the managed names.
    for (const auto& e : c.Interfaces) new_names.push_back(utils::ElimPrioOfOne(e));
    // Only the differences are acted on. With eth0 and wlan0 before and eth0 and usb0 now, wlan0
    // loses its policy route here, usb0 gets one in the next loop, and eth0 is left alone.
    for (const auto& old : old_names) {
      if (std::find(new_names.begin(), new_names.end(), old) != new_names.end()) continue;
      LOG_INFO("a ifName[{}] is discarded,delete policy route for it", old);
      // The new configuration is already saved at this point, so a failure is only logged, the
      // loop goes on, and the request still ends with 200.
      if (auto r = policy_.DeletePolicyRouteForIfs(old); !r) {
        LOG_WARN("delete policy route for discardedIfs[{}] failed:{}", old, r.error().message());
      }
    }
    for (const auto& name : new_names) {
      if (std::find(old_names.begin(), old_names.end(), name) != old_names.end()) continue;
      LOG_INFO("a new ifName[{}] is managed,try to add policy route for it", name);
      policy_.AddIfRuleWithRetry(name);
    }
  }
  res.WriteHeader(200);
}

void ClientEndpoints::StartMPClient(const HttpRequest&, HttpResponse& res, bool restart) {
  res.SetHeader("Content-Type", kJson);
  LOG_INFO("{} mp-strandway using existing config", restart ? "restart" : "start");
  // Tested on its own so that the caller is told to set a configuration first, instead of getting
  // a general read error.
  if (!store_.ConfigFileExists()) {
    HttpWriteErrorContent(res,
                          "acc config not exists,please set config firstly :stat " +
                              store_.paths().ClientConfigFile() + ": no such file or directory",
                          500);
    return;
  }
  std::lock_guard lock(api_mu_);
  auto c = store_.GetClientConfig();
  if (!c) {
    LOG_WARN("read client acc config failed {}", c.error().message());
    HttpWriteErrorContent(res, "read client acc config failed:" + c.error().message(), 500);
    return;
  }
  // Saved before the supervisor is called, so the stored configuration already says running while
  // the process is being started. A failing Start does not take the flag back.
  c->AccRunning = true;
  if (auto r = store_.UpdateClientConfig(*c); !r) {
    // The two routes answer a failed save differently: restart sends the bare error, start puts
    // its own text in front.
    if (restart) {
      LOG_ERROR("update acc running status fail err:{}", r.error().message());
      HttpWriteError(res, r.error(), 500);
    } else {
      LOG_ERROR("start mp client acc failed {}", r.error().message());
      HttpWriteErrorContent(res, "start mp client acc failed:" + r.error().message(), 500);
    }
    return;
  }
  if (auto r = supervisor_.Start(restart); !r) {
    LOG_ERROR("{} mp-strandway fail err:{}", restart ? "restart" : "start", r.error().message());
    HttpWriteError(res, r.error(), 500);
    return;
  }
  res.WriteHeader(200);
}

void ClientEndpoints::StopMPClient(const HttpRequest&, HttpResponse& res) {
  res.SetHeader("Content-Type", kJson);
  std::lock_guard lock(api_mu_);
  auto c = store_.GetClientConfig();
  // An unreadable configuration does not prevent the stop: it is logged, the flag is left as it
  // was, and the supervisor is still called.
  if (!c) {
    LOG_WARN("failed to get client config {}", c.error().message());
  } else {
    c->AccRunning = false;
    // A configuration that was read but cannot be saved does end the request, before the
    // supervisor is asked to stop anything.
    if (auto r = store_.UpdateClientConfig(*c); !r) {
      LOG_ERROR("failed to update acc running {}", r.error().message());
      HttpWriteErrorContent(res, "close mp-strandway failed :" + r.error().message(), 500);
      return;
    }
  }
  if (auto r = supervisor_.Stop(); !r) {
    HttpWriteErrorContent(res, "close mp-strandway failed :" + r.error().message(), 500);
    return;
  }
  res.WriteHeader(200);
}

void ClientEndpoints::GetSystemInfo(const HttpRequest&, HttpResponse& res) {
  res.SetHeader("Content-Type", kJson);
  auto names = net_.ListInterfaces();
  if (!names) {
    LOG_ERROR("get device interfaces failed: {}", names.error().message());
    HttpWriteError(res, names.error(), 500);
    return;
  }
  model::SystemInfo info;
  for (auto& n : *names) {
    // The loopback device is left out of the reply. The names are moved from the result, which is
    // not used again.
    if (n != "lo") info.Interfaces.push_back(std::move(n));
  }
  // Taken from the process ids found at this moment, not from the stored AccRunning flag, so the
  // two can differ.
  info.ProcRunning = !supervisor_.CorePids().empty();
  res.WriteHeader(200);
  res.Write(model::Encode(info));
}

namespace {

// Parses a switch the way the rule and route endpoints read it; false with a 400 reply on error.
enum class SwitchRule { kFirstOrFalse, kExactlyOnce, kOnceOrEmptyReply };

// A false result means that the reply is already written and the caller must add nothing. With the
// header absent, kFirstOrFalse passes, kExactlyOnce answers 400 and kOnceOrEmptyReply answers 200
// without a body. With the header sent twice, kFirstOrFalse reads the first value and the other
// two react as before. The parsed value is not handed back, only whether it could be read.
bool ReadSwitch(const HttpRequest& req, HttpResponse& res, std::string_view name, SwitchRule rule) {
  HeaderSwitch s = ReadHeaderSwitch(req, name);
  if (rule == SwitchRule::kExactlyOnce && s.count != 1) {
    HttpWriteErrorContent(res, "invalid param", 400);
    return false;
  }
  if (rule == SwitchRule::kOnceOrEmptyReply && s.count != 1) {
    res.WriteHeader(200);
    return false;
  }
  // Only kFirstOrFalse gets here with a count of 0, since the other two rules have returned unless
  // the count is 1.
  if (s.count == 0) return true;
  if (auto b = common::ParseBool(s.first); !b) {
    HttpWriteError(res, b.error(), 400);
    return false;
  }
  return true;
}

// Builds a handler that owns its name and header text, because it lives on after this call. The
// switch is checked before the 501, so a malformed request gets the reply of its rule and not the
// general one.
HttpHandler Pending(std::string name, std::string header, SwitchRule rule, bool probe_json) {
  return [name = std::move(name), header = std::move(header), rule, probe_json](const HttpRequest& req,
                                                                                HttpResponse& res) {
    res.SetHeader("Content-Type", probe_json ? "application/json" : kJson);
    if (!header.empty() && !ReadSwitch(req, res, header, rule)) return;
    HttpWriteErrorContent(res, name + " is not available in this build", 501);
  };
}

}  // namespace

// The rule decides what a request without the switch gets: AddMPRoute goes on to 501,
// DeleteMPRoute answers 400, and GetPathFlowStatistics answers an empty 200. The last argument
// selects the plain JSON content type used by the two bypass routes.
void RegisterPendingEndpoints(HandlerSet& h) {
  h["AddSpeedModeRules"] = Pending("AddSpeedModeRules", "", SwitchRule::kFirstOrFalse, false);
  h["DeleteSpeedModeRules"] = Pending("DeleteSpeedModeRules", "All", SwitchRule::kFirstOrFalse, false);
  h["GetSpeedModeRules"] = Pending("GetSpeedModeRules", "All", SwitchRule::kFirstOrFalse, false);
  h["AddMPRoute"] = Pending("AddMPRoute", "All", SwitchRule::kFirstOrFalse, false);
  h["DeleteMPRoute"] = Pending("DeleteMPRoute", "All", SwitchRule::kExactlyOnce, false);
  h["EnablePolicyRouting"] = Pending("EnablePolicyRouting", "enable", SwitchRule::kExactlyOnce, false);
  h["GetPathFlowStatistics"] = Pending("GetPathFlowStatistics", "All", SwitchRule::kOnceOrEmptyReply, false);
  h["AddBypassRule"] = Pending("AddBypassRule", "", SwitchRule::kFirstOrFalse, true);
  h["DeleteBypassRule"] = Pending("DeleteBypassRule", "", SwitchRule::kFirstOrFalse, true);
}

}  // namespace pkg::api
