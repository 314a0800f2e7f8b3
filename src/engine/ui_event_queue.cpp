#include "engine/ui_event_queue.hpp"

#include <utility>

#include "base/address_wait.hpp"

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

void UiEventQueue::push(const UiRecord& record) noexcept {
  std::lock_guard lock(mutex_);
  push_locked(record);
}

void UiEventQueue::push_change(const UiRecord& record, const ControlView& view) noexcept {
  std::lock_guard lock(mutex_);
  push_locked(record);
  latest_view_ = view;
  push_locked(UiRecord::of(UiRecord::Kind::Status, view));
}

void UiEventQueue::push_status(const ControlView& view) noexcept {
  std::lock_guard lock(mutex_);
  latest_view_ = view;
  push_locked(UiRecord::of(UiRecord::Kind::Status, view));
}

void UiEventQueue::push_status() noexcept {
  std::lock_guard lock(mutex_);
  push_locked(UiRecord::of(UiRecord::Kind::Status, latest_view_));
}

void UiEventQueue::push_log(std::string& text) noexcept {
  std::lock_guard lock(mutex_);
  push_locked(UiRecord::of(UiRecord::Kind::Log));
  slots_[(head_ + count_ - 1) % slots_.size()].text.swap(text);
}

void UiEventQueue::wake() noexcept {
  // The publisher says it sleeps before it looks at the ring for the last
  // time, so a record pushed after that look finds the flag set; the first
  // to find it wakes the publisher, the others need not.
  if (!sleeping_.exchange(false)) return;
  signal_.fetch_add(1);
  wake_one(signal_);
}

std::size_t UiEventQueue::pop(std::span<UiRecord> out, std::span<std::string> texts) noexcept {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  while (n < out.size() && count_ > 0) {
    Slot& slot = slots_[head_];
    out[n] = slot.record;
    if (slot.record.kind == UiRecord::Kind::Log) slot.text.swap(texts[n]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    ++n;
  }
  if (n < out.size() && count_ == 0 && owed_status_) {
    owed_status_ = false;
    out[n++] = UiRecord::of(UiRecord::Kind::Status, latest_view_);
  }
  return n;
}

void UiEventQueue::wait(const std::stop_token& stop) {
  const std::stop_callback on_stop(stop, [this] {
    signal_.fetch_add(1);
    wake_all(signal_);
  });
  const std::uint32_t seen = signal_.load();
  sleeping_.store(true);
  {
    std::lock_guard lock(mutex_);
    if (waiting_locked() || stop.stop_requested()) {
      sleeping_.store(false);
      return;
    }
  }
  wait_while_equal(signal_, seen);
  sleeping_.store(false);
}

std::uint64_t UiEventQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace kvd
