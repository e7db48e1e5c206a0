// The rendezvous between host and handler: the control queue.
#include "platform/sync.hpp"

namespace velmora {

bool ControlQueue::put(const ControlRequest& request) {
    std::unique_lock lock(m_);
    if (closed_) return false;
    item_ = request;
    const std::uint64_t ticket = taken_ + 1;
    if (watcher_) watcher_();
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    item_.reset();
    return false;
}

std::optional<ControlRequest> ControlQueue::tryTake() {
    std::lock_guard lock(m_);
    if (!item_) return std::nullopt;
    std::optional<ControlRequest> out = item_;
    // Only the taking thread reports status, so the record read here is the one of this moment.
    if (currentStatus_) out->currentStatus = currentStatus_();
    item_.reset();
    ++taken_;
    cv_.notify_all();
    return out;
}

ControlQueue::Watch ControlQueue::watch(std::function<void()> onRequest) {
    std::lock_guard lock(m_);
    watcher_ = std::move(onRequest);
    if (watcher_ && item_) watcher_();
    return Watch(*this);
}

void ControlQueue::unwatch() {
    std::lock_guard lock(m_);
    watcher_ = nullptr;
}

void ControlQueue::close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
}

}  // namespace velmora
