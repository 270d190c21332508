#include "engine/quic/packet_sender.h"

#include "core/log.h"

namespace hushway::quic {
namespace {

// Batches queued beyond which datagram writers wait; enough to keep the thread busy.
constexpr std::size_t kQueuedForRoom = 4;
// Batches kept for reuse.
constexpr std::size_t kPooled = 8;

}  // namespace

void PacketBatch::Clear() {
  used_ = 0;
  sizes_.clear();
  protection_.Clear();
}

PacketSender::PacketSender(net::UdpSocket& socket, const net::SocketAddr& remote)
    : socket_(socket), remote_(remote), thread_([this] { Run(); }) {}

PacketSender::~PacketSender() { Stop(std::chrono::milliseconds(0)); }

std::unique_ptr<PacketBatch> PacketSender::Take() {
  std::lock_guard lock(mu_);
  if (pool_.empty()) return std::make_unique<PacketBatch>();
  std::unique_ptr<PacketBatch> batch = std::move(pool_.back());
  pool_.pop_back();
  return batch;
}

void PacketSender::Queue(std::unique_ptr<PacketBatch> batch) {
  if (batch == nullptr) return;
  std::lock_guard lock(mu_);
  if (batch->empty() || stopping_) {
    batch->Clear();
    if (pool_.size() < kPooled) pool_.push_back(std::move(batch));
    return;
  }
  queue_.push_back(std::move(batch));
  // While it sends, the thread looks at the queue again before it sleeps.
  if (queue_.size() == 1 && !sending_) queued_cv_.notify_one();
}

bool PacketSender::HasRoom() {
  std::lock_guard lock(mu_);
  return queue_.size() < kQueuedForRoom || stopping_;
}

bool PacketSender::WaitForRoom(net::Deadline deadline) {
  std::unique_lock lock(mu_);
  const auto room = [&] { return queue_.size() < kQueuedForRoom || stopping_; };
  if (deadline == net::kNoDeadline) {
    sent_cv_.wait(lock, room);
    return true;
  }
  return sent_cv_.wait_until(lock, deadline, room);
}

void PacketSender::Stop(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    sent_cv_.wait_for(lock, limit, [&] { return queue_.empty() && !sending_; });
    stopping_ = true;
  }
  socket_.Close();
  queued_cv_.notify_all();
  sent_cv_.notify_all();
  thread_.join();
}

void PacketSender::Run() {
  std::deque<std::unique_ptr<PacketBatch>> work;
  std::unique_lock lock(mu_);
  while (true) {
    queued_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    work.swap(queue_);
    sending_ = true;
    lock.unlock();
    for (auto& batch : work) {
      Send(*batch);
      batch->Clear();
    }
    lock.lock();
    sending_ = false;
    for (auto& batch : work) {
      if (pool_.size() < kPooled) pool_.push_back(std::move(batch));
    }
    work.clear();
    sent_cv_.notify_all();
  }
}

void PacketSender::Send(PacketBatch& batch) {
  if (auto ok = batch.protection().Apply(batch.packets()); !ok) {
    core::logf("{}; {} packets not sent", ok.error().text(), batch.count());
    return;
  }
  const std::span<const uint8_t> packets = batch.packets();
  const std::span<const std::size_t> sizes = batch.sizes();
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizes.size();) {
    // A run of equal sizes, which one shorter packet may end, in one segmented send.
    const std::size_t segment = sizes[i];
    std::size_t bytes = 0;
    for (; i < sizes.size() && sizes[i] == segment; ++i) bytes += segment;
    if (i < sizes.size() && sizes[i] < segment) bytes += sizes[i++];
    if (auto ok = socket_.SendSegments(packets.subspan(at, bytes), segment, remote_); !ok) {
      if (ok.error().Is(core::ErrorKind::kClosed)) return;
      core::dbgf("quic: send to {} failed: {}", remote_.ToString(), ok.error().text());
    }
    at += bytes;
  }
}

}  // namespace hushway::quic
