/*
 * Serves the HTTP calls that read, replace or remove the callback registration, set the metric
 * probe addresses, and set or read the master interface. Register enters the methods into the
 * handler set by name, and the state itself lives in the callback store. The handlers that change
 * something decode the body first, answer 400 for input they refuse, and reach the store only
 * after that; a failing store gives 500. CallBackMock leaves the store alone and only returns what
 * it was sent.
 */
#include "pkg/api/callback_endpoints.h"

#include "common/log.h"
#include "pkg/model/json_codec.h"
#include "pkg/model/models.h"

namespace pkg::api {
namespace {

constexpr const char* kJson = "application/json; charset=UTF-8";

// Writes the complete reply, status line included, so a caller that wants a header sets it
// beforehand, as GetMasterInterface does.
void WriteEncoded(HttpResponse& res, const model::OrderedJson& j) {
  res.WriteHeader(200);
  res.Write(model::Marshal(j) + "\n");
}

// True when the body is an object that holds the key "callback_url" (any letter case).
bool NamesCallbackUrl(const std::string& body) {
  // The body is parsed a second time because a decoded Callback has an empty URL both when the key
  // is absent and when it is given as empty. Only the key is looked at here; the caller has
  // already seen that the URL is empty.
  auto j = model::ParseJson(body);
  if (!j || !j->is_object()) return false;
  for (const auto& [key, value] : j->items()) {
    // The name callback_url has 12 characters, so this test also keeps the index into the literal
    // below within its bounds.
    if (key.size() != 12) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      // The cast is needed because tolower is undefined for negative values, which a plain char
      // can hold for non-ASCII text.
      same = std::tolower(static_cast<unsigned char>(key[i])) == "callback_url"[i];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

void CallbackEndpoints::Register(HandlerSet& h) {
  // Turns a method pointer into a handler. The returned lambda copies this and m, so it does not
  // depend on the local bind, which is gone once Register returns.
  auto bind = [this](void (CallbackEndpoints::*m)(const HttpRequest&, HttpResponse&)) {
    return [this, m](const HttpRequest& q, HttpResponse& r) { (this->*m)(q, r); };
  };
  h["GetCallBack"] = bind(&CallbackEndpoints::GetCallBack);
  h["SetCallBack"] = bind(&CallbackEndpoints::SetCallBack);
  h["SetProbeAddress"] = bind(&CallbackEndpoints::SetProbeAddress);
  h["CallBackMock"] = bind(&CallbackEndpoints::CallBackMock);
  h["SetMasterInterface"] = bind(&CallbackEndpoints::SetMasterInterface);
  h["GetMasterInterface"] = bind(&CallbackEndpoints::GetMasterInterface);
}

void CallbackEndpoints::GetCallBack(const HttpRequest&, HttpResponse& res) {
  auto c = store_.Registration();
  if (!c) {
    LOG_ERROR("get callback fail: {}", c.error().message());
    HttpWriteError(res, c.error(), 500);
    return;
  }
  // Having no registration is not an error: the store then gives an empty optional, and a
  // default-built JSON value is sent with status 200.
  WriteEncoded(res, *c ? model::ToJson(**c) : model::OrderedJson());
}

void CallbackEndpoints::SetCallBack(const HttpRequest& req, HttpResponse& res) {
  res.SetHeader("Content-Type", kJson);
  auto c = model::Decode<model::Callback>(req.body);
  if (!c) {
    HttpWriteError(res, c.error(), 400);
    return;
  }
  // This has to come before Valid, so that a removal is not judged as a registration. Both
  // conditions count: {"Callback_URL":""} removes the registration, while {} also has an empty URL
  // but names no key and goes on to the validation.
  if (c->CallbackURL.empty() && NamesCallbackUrl(req.body)) {
    // An explicitly empty URL removes the registration.
    LOG_INFO("remove mp callback");
    if (auto r = store_.ClearCallback(); !r) {
      LOG_ERROR("remove mp callback fail err:{}", r.error().message());
      HttpWriteError(res, r.error(), 500);
      return;
    }
    res.WriteHeader(200);
    return;
  }
  if (auto v = c->Valid(); !v) {
    LOG_ERROR("param invalid {}", v.error().message());
    HttpWriteErrorContent(res, "param invalid " + v.error().message(), 400);
    return;
  }
  LOG_INFO("update mp callback :{{CallbackURL:{}}}", c->CallbackURL);
  if (auto r = store_.UpdateCallback(*c); !r) {
    LOG_ERROR("update mp callback fail err:{}", r.error().message());
    HttpWriteError(res, r.error(), 500);
    return;
  }
  res.WriteHeader(200);
}

void CallbackEndpoints::SetProbeAddress(const HttpRequest& req, HttpResponse& res) {
  res.SetHeader("Content-Type", kJson);
  auto j = model::ParseJson(req.body);
  std::vector<std::string> addrs;
  if (j && !j->is_null()) {
    // A value that is not a string list is folded into j, so syntax and type errors share the 400
    // reply below. JSON null skips this step and leaves addrs empty, which is then refused as an
    // empty list.
    if (auto r = model::ReadStringList(*j, "[]string", addrs); !r) j = std::unexpected(r.error());
  }
  if (!j) {
    HttpWriteError(res, j.error(), 400);
    return;
  }
  LOG_INFO("update metric probe addrs :{}", model::Marshal(model::OrderedJson(addrs)));
  if (addrs.empty()) {
    HttpWriteErrorContent(res, "metric probe addrs is empty", 400);
    return;
  }
  if (auto r = store_.SetMetricProbeAddrs(addrs); !r) {
    LOG_ERROR("update mp callback probe addrs fail err:{}", r.error().message());
    HttpWriteError(res, r.error(), 500);
    return;
  }
  res.WriteHeader(200);
}

void CallbackEndpoints::CallBackMock(const HttpRequest& req, HttpResponse& res) {
  LOG_INFO("input:{}", req.body);
  // The body is wrapped as one JSON string and not parsed, so {"a":1} comes back as "{\"a\":1}"
  // and a body that is not JSON is accepted too.
  WriteEncoded(res, model::OrderedJson(req.body));
}

void CallbackEndpoints::SetMasterInterface(const HttpRequest& req, HttpResponse& res) {
  res.SetHeader("Content-Type", kJson);
  auto j = model::ParseJson(req.body);
  std::string name;
  if (j) {
    // The field list ties the key to name, and DecodeObject fills it. Its error goes into j, so
    // one branch answers both bad JSON and a wrong type.
    const model::FieldSpec fields[] = {{"interface", model::Str(name)}};
    if (auto r = model::DecodeObject(*j, "SetMasterInterfaceRequest", fields); !r)
      j = std::unexpected(r.error());
  }
  if (!j) {
    LOG_ERROR("SetMasterInterface: failed to unmarshal request: {}", j.error().message());
    HttpWriteError(res, j.error(), 400);
    return;
  }
  if (name.empty()) {
    LOG_ERROR("SetMasterInterface: interface name is empty");
    HttpWriteErrorContent(res, "interface name cannot be empty", 400);
    return;
  }
  LOG_INFO("SetMasterInterface: setting master interface to {}", name);
  if (auto r = store_.SetMasterInterface(name); !r) {
    LOG_ERROR("SetMasterInterface: failed to set master interface: {}", r.error().message());
    HttpWriteErrorContent(res, "failed to set master interface: " + r.error().message(), 500);
    return;
  }
  LOG_INFO("SetMasterInterface: successfully set master interface to {}", name);
  HttpWriteOK(res);
}

void CallbackEndpoints::GetMasterInterface(const HttpRequest&, HttpResponse& res) {
  res.SetHeader("Content-Type", kJson);
  std::string name = store_.GetMasterInterface();
  model::OrderedJson j = model::OrderedJson::object();
  // An empty name means that none is configured. The status is 200 in both cases, so a client has
  // to tell them apart by the key, message or interface.
  if (name.empty()) {
    LOG_WARN("GetMasterInterface: no master interface configured");
    j["message"] = "No master interface configured";
  } else {
    LOG_INFO("GetMasterInterface: current master interface is {}", name);
    j["interface"] = name;
  }
  WriteEncoded(res, j);
}

}  // namespace pkg::api
