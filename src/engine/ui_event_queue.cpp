#include "engine/ui_event_queue.hpp"

#include <utility>

namespace kvd {

UiEventQueue::UiEventQueue(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

void UiEventQueue::push_locked(const UiRecord& record) noexcept {
  if (count_ == slots_.size()) {
    // Full: the oldest record gives way. Its text stays in the slot as a
    // buffer for later, so nothing is freed here.
    if (slots_[head_].record.kind == UiRecord::Kind::Status) owed_status_ = true;
    head_ = (head_ + 1) % slots_.size();
    --count_;
    ++dropped_;
  }
  Slot& slot = slots_[(head_ + count_) % slots_.size()];
  slot.record = record;
  ++count_;
}

void UiEventQueue::wake() noexcept {
  signal_.fetch_add(1, std::memory_order_release);
  signal_.notify_one();  // no system call unless the publisher sleeps
}

void UiEventQueue::push(const UiRecord& record) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (record.kind == UiRecord::Kind::MaqamUpdate || record.kind == UiRecord::Kind::Transpose) {
      latest_view_ = record.view;
    }
    push_locked(record);
  }
  wake();
}

void UiEventQueue::push_status(const ControlView& view) noexcept {
  {
    std::lock_guard lock(mutex_);
    latest_view_ = view;
    push_locked(UiRecord::of(UiRecord::Kind::Status, view));
  }
  wake();
}

void UiEventQueue::push_status() noexcept {
  {
    std::lock_guard lock(mutex_);
    push_locked(UiRecord::of(UiRecord::Kind::Status, latest_view_));
  }
  wake();
}

void UiEventQueue::push_log(std::string& text) noexcept {
  {
    std::lock_guard lock(mutex_);
    push_locked(UiRecord::of(UiRecord::Kind::Log));
    Slot& slot = slots_[(head_ + count_ - 1) % slots_.size()];
    slot.text.swap(text);
  }
  wake();
}

bool UiEventQueue::pop(UiRecord& out, std::string& text) noexcept {
  std::lock_guard lock(mutex_);
  if (count_ == 0) {
    if (!owed_status_) return false;
    owed_status_ = false;
    out = UiRecord::of(UiRecord::Kind::Status, latest_view_);
    return true;
  }
  Slot& slot = slots_[head_];
  out = slot.record;
  if (out.kind == UiRecord::Kind::Log) slot.text.swap(text);
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return true;
}

void UiEventQueue::wait(const std::stop_token& stop) {
  const std::stop_callback on_stop(stop, [this] {
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_all();
  });
  for (;;) {
    const std::uint32_t seen = signal_.load(std::memory_order_acquire);
    {
      std::lock_guard lock(mutex_);
      if (count_ > 0 || owed_status_) return;
    }
    if (stop.stop_requested()) return;
    signal_.wait(seen, std::memory_order_acquire);
  }
}

std::uint64_t UiEventQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace kvd
