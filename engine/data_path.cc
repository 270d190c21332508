#include "engine/data_path.h"

namespace hushway::engine {

void DataPath::Attach(std::shared_ptr<uplink> tcp, Reports reports) {
  std::lock_guard lock(mu_);
  up_ = tcp;
  tcpUp_ = std::move(tcp);
  reports_ = std::move(reports);
  rx = 0;
  tx = 0;
  streamDeliveries = 0;
}

void DataPath::Detach() {
  std::lock_guard lock(mu_);
  up_.reset();
  tcpUp_.reset();
  reports_ = {};
}

bool DataPath::Activate(std::shared_ptr<uplink> quic) {
  std::lock_guard lock(mu_);
  if (!tcpUp_) return false;
  up_ = std::move(quic);
  return true;
}

std::shared_ptr<uplink> DataPath::Active() {
  std::lock_guard lock(mu_);
  return up_;
}

std::shared_ptr<uplink> DataPath::Standby() {
  std::lock_guard lock(mu_);
  return tcpUp_;
}

bool DataPath::OnQuic() {
  std::lock_guard lock(mu_);
  return up_ && up_ != tcpUp_;
}

std::shared_ptr<uplink> DataPath::FallBack(const std::shared_ptr<uplink>& failed, bool& stale) {
  std::lock_guard lock(mu_);
  stale = up_ != failed;
  if (stale || !tcpUp_ || tcpUp_ == failed) return nullptr;
  up_ = tcpUp_;
  return tcpUp_;
}

bool DataPath::Revert(const std::shared_ptr<uplink>& quic) {
  std::lock_guard lock(mu_);
  if (!tcpUp_) return false;
  // The upstream task may have fallen back already; then there is nothing left to move.
  if (up_ == quic) up_ = tcpUp_;
  return true;
}

DataPath::Reports DataPath::reports() {
  std::lock_guard lock(mu_);
  return reports_;
}

void DataPath::ReportDrop(const std::string& cause) {
  if (auto r = reports(); r.drop) r.drop(cause);
}

void DataPath::ReportUplinkChanged() {
  if (auto r = reports(); r.uplinkChanged) r.uplinkChanged();
}

}  // namespace hushway::engine
