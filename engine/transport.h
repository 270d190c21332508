// One gateway stream's data path: the downstream task (frames from the gateway to the
// adapter), the stats task, and the stream's TCP uplink and control-frame sender, attached to
// the session's data path while the transport lasts. The lifecycle starts a transport when a
// session or a reconnect comes up and stops it as a whole before a reconnect replaces it or the
// session ends; it never restarts one.
//
// Owns the stream; borrows the adapter, which the session keeps open until the transport's
// tasks have ended (Wait).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/stop_signal.h"
#include "core/wait_group.h"
#include "engine/data_path.h"
#include "engine/interfaces.h"
#include "engine/net/buffered_reader.h"
#include "engine/net/conn.h"
#include "engine/pump.h"
#include "engine/quic_uplink.h"

namespace hushway::engine {

class Transport {
 public:
  // Counters of one stats tick: totals since the transport came up and the bytes of the tick.
  struct Tick {
    std::uint64_t rx = 0, tx = 0;
    std::uint64_t rxRate = 0, txRate = 0;
  };
  // What the lifecycle hears from the transport's tasks, on those tasks.
  struct Reports {
    std::function<void(const std::string& cause)> drop;  // "connection lost", ...
    std::function<void(const Tick&)> tick;
    std::function<void()> uplinkChanged;  // the traffic moved back to this stream's uplink
  };

  // Attaches the stream's uplink to `path` and starts the downstream task, which reads frames
  // through `reader` (it may already hold the first frames), and the stats task.
  static std::shared_ptr<Transport> Start(std::shared_ptr<net::Conn> stream,
                                          std::unique_ptr<net::BufferedReader> reader,
                                          std::shared_ptr<Device> dev,
                                          std::shared_ptr<DataPath> path, PumpTimings timings,
                                          Reports reports);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  net::Conn& stream() { return *stream_; }
  const ControlSender& sendCtl() const { return sendCtl_; }
  const std::shared_ptr<core::StopSignal>& stopSignal() const { return stop_; }
  // The QUIC path that now rides on this transport: its stop closes the path too.
  void SetQuicCloser(std::shared_ptr<quicCloser> closer);
  // A network change: the gateway must answer a dead-peer request within `within`, or the
  // downstream read fails and reports the drop.
  void Probe(core::Duration within);

  // The steps of a stop, for a teardown that interleaves them with the router and adapter.
  void Signal();       // the tasks end at their next look
  void CloseQuic();    // the QUIC path's connection
  void CloseStream();  // ends a blocked downstream read
  void Wait();         // until both tasks have ended
  // All of it, for a reconnect: QUIC path, stop signal, stream, then the wait.
  void Stop();

 private:
  Transport(std::shared_ptr<net::Conn> stream, std::shared_ptr<Device> dev,
            std::shared_ptr<DataPath> path, PumpTimings timings, Reports reports);
  void downstream(net::BufferedReader& reader);
  void stats();

  const std::shared_ptr<net::Conn> stream_;
  const std::shared_ptr<Device> dev_;
  const std::shared_ptr<DataPath> path_;
  const PumpTimings timings_;
  const Reports reports_;
  const std::shared_ptr<core::StopSignal> stop_ = std::make_shared<core::StopSignal>();
  ControlSender sendCtl_;  // set by Start, then only read
  core::WaitGroup tasks_;
  std::mutex mu_;
  std::shared_ptr<quicCloser> quic_;  // guarded by mu_
};

}  // namespace hushway::engine
