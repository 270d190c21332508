#include "engine/snapshot.h"

namespace hushway::engine {

core::json::OrderedJson ToJson(const Snapshot& s) {
  core::json::OrderedJson j;
  j["state"] = s.State;
  if (!s.Error.empty()) j["error"] = s.Error;
  j["endpoint"] = s.Endpoint;
  j["assignedIp"] = s.AssignedIP;
  j["serverIp"] = s.ServerIP;
  j["protocol"] = s.Protocol;
  j["tier"] = s.Tier;
  j["rxBytes"] = s.RxBytes;
  j["txBytes"] = s.TxBytes;
  j["rxRate"] = s.RxRate;
  j["txRate"] = s.TxRate;
  j["sessionSecs"] = s.SessionSecs;
  j["rateDownBps"] = s.RateDownBps;
  j["rateUpBps"] = s.RateUpBps;
  j["maxDevices"] = s.MaxDevices;
  j["blocking"] = s.Blocking;
  if (!s.Reason.empty()) j["reason"] = s.Reason;
  if (!s.Firewall.empty()) j["firewall"] = s.Firewall;
  if (!s.AdBlock.empty()) j["adBlock"] = s.AdBlock;
  return j;
}

core::Result<Snapshot> SnapshotFromJson(const core::json::Json& j) {
  if (!j.is_object()) return core::Fail("json: snapshot is not an object");
  Snapshot s;
  s.State.clear();
  for (core::Status ok : {
           core::json::Read(j, "state", s.State),
           core::json::Read(j, "error", s.Error),
           core::json::Read(j, "endpoint", s.Endpoint),
           core::json::Read(j, "assignedIp", s.AssignedIP),
           core::json::Read(j, "serverIp", s.ServerIP),
           core::json::Read(j, "protocol", s.Protocol),
           core::json::Read(j, "tier", s.Tier),
           core::json::Read(j, "rxBytes", s.RxBytes),
           core::json::Read(j, "txBytes", s.TxBytes),
           core::json::Read(j, "rxRate", s.RxRate),
           core::json::Read(j, "txRate", s.TxRate),
           core::json::Read(j, "sessionSecs", s.SessionSecs),
           core::json::Read(j, "rateDownBps", s.RateDownBps),
           core::json::Read(j, "rateUpBps", s.RateUpBps),
           core::json::Read(j, "maxDevices", s.MaxDevices),
           core::json::Read(j, "blocking", s.Blocking),
           core::json::Read(j, "reason", s.Reason),
           core::json::Read(j, "firewall", s.Firewall),
           core::json::Read(j, "adBlock", s.AdBlock),
       }) {
    if (!ok) return std::unexpected(ok.error());
  }
  return s;
}

}  // namespace hushway::engine
