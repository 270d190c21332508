// One end of a line-based stream, driven by a test: it writes lines and reads them back with
// a time limit. Plays the far side of a control-channel connection, either role.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine/net/buffered_reader.h"
#include "engine/net/conn.h"

namespace hushway::testing {

class LinePeer {
 public:
  explicit LinePeer(std::unique_ptr<net::Conn> c) : conn_(std::move(c)), reader_(*conn_) {}
  explicit LinePeer(core::Result<std::unique_ptr<net::Conn>> c) : LinePeer(std::move(c).value()) {}

  // Adds the line feed.
  void Send(const std::string& line) { ASSERT_TRUE(net::WriteString(*conn_, line + "\n")); }

  // The next line without its line feed; an error when none arrives within `limit`.
  core::Result<std::string> Next(core::Duration limit = std::chrono::seconds(10)) {
    conn_->SetReadDeadline(net::After(limit));
    auto line = reader_.ReadLine();
    if (line) line->pop_back();
    return line;
  }

  void Close() { conn_->Close(); }
  net::Conn& conn() { return *conn_; }

 private:
  std::unique_ptr<net::Conn> conn_;
  net::BufferedReader reader_;
};

}  // namespace hushway::testing
