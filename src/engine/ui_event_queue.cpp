/*
 * Carries records from the engine's threads to the publisher through a fixed ring. A push writes
 * the slot after the newest record, first giving up the oldest when the ring is full, and notes
 * what that one showed as owed. pop empties the ring from its head and then makes up the owed
 * events from the latest values kept beside it. wake and wait meet over a sleeping flag and a
 * counter, apart from the ring's lock.
 */
#include "engine/ui_event_queue.hpp"

#include <utility>

#include "base/address_wait.hpp"

namespace kvd {

// At least one slot: the ring's indexes are taken modulo the size, and a push needs a slot to
// write.
UiEventQueue::UiEventQueue(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

void UiEventQueue::drop_oldest_locked() noexcept {
  // Its text stays in a slot as a buffer for later, so nothing is freed here.
  Slot& oldest = slots_[head_];
  switch (oldest.record.kind) {
    case UiRecord::Kind::Status:
      owed_status_ = true;
      break;
    case UiRecord::Kind::Tuning:
      owed_tuning_ = true;
      if (oldest.record.names_maqam) {
        // A later name given up replaces an earlier one, so the newest is owed. An empty name
        // counts too, hence the separate flag.
        owed_maqam_.swap(oldest.text);
        owed_maqam_named_ = true;
      }
      break;
    case UiRecord::Kind::Maqams:
      owed_maqams_ = true;
      break;
    default:
      break;
  }
  head_ = (head_ + 1) % slots_.size();
  --count_;
  ++dropped_;
}

void UiEventQueue::push_locked(const UiRecord& record) noexcept {
  if (count_ == slots_.size()) drop_oldest_locked();
  // With 4 slots, head_ 3 and count_ 2, the next record goes to slot (3 + 2) % 4 = 1.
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
  // push_locked has already counted the record, so the newest slot is at count_ - 1. The lock is
  // still held, so pop can't take the record without its text.
  slots_[(head_ + count_ - 1) % slots_.size()].text.swap(text);
}

void UiEventQueue::push_tuning(const TenthsRow& cents) noexcept {
  UiRecord record = UiRecord::of(UiRecord::Kind::Tuning);
  record.tuning = cents;
  std::lock_guard lock(mutex_);
  latest_tuning_ = cents;
  push_locked(record);
}

void UiEventQueue::push_tuning(const TenthsRow& cents, std::string& maqam) noexcept {
  UiRecord record = UiRecord::of(UiRecord::Kind::Tuning);
  record.tuning = cents;
  record.names_maqam = true;
  std::lock_guard lock(mutex_);
  latest_tuning_ = cents;
  push_locked(record);
  slots_[(head_ + count_ - 1) % slots_.size()].text.swap(maqam);
}

void UiEventQueue::push_maqams() noexcept {
  std::lock_guard lock(mutex_);
  push_locked(UiRecord::of(UiRecord::Kind::Maqams));
}

void UiEventQueue::take_tuning_locked(UiRecord& record, std::string& text) noexcept {
  // Every tuning still queued came after those given up: it shows newer cents.
  owed_tuning_ = false;
  if (record.names_maqam) {
    owed_maqam_named_ = false;
  } else if (owed_maqam_named_) {
    // A tuning without a name means the maqam is unchanged, so the publisher would go on showing
    // the one before the lost name.
    owed_maqam_.swap(text);
    record.names_maqam = true;
    owed_maqam_named_ = false;
  }
}

void UiEventQueue::wake() noexcept {
  // The publisher says it sleeps before it looks at the ring for the last
  // time, so a record pushed after that look finds the flag set; the first
  // to find it wakes the publisher, the others need not.
  if (!sleeping_.exchange(false)) return;
  // The counter moves before the wake, so a publisher not yet asleep finds it changed and does not
  // block.
  signal_.fetch_add(1);
  wake_one(signal_);
}

std::size_t UiEventQueue::pop(std::span<UiRecord> out, std::span<std::string> texts) noexcept {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  while (n < out.size() && count_ > 0) {
    Slot& slot = slots_[head_];
    out[n] = slot.record;
    // Other kinds may sit in a slot with an old text left in it, which must stay there.
    const bool carries_text =
        slot.record.kind == UiRecord::Kind::Log ||
        (slot.record.kind == UiRecord::Kind::Tuning && slot.record.names_maqam);
    if (carries_text) slot.text.swap(texts[n]);
    if (slot.record.kind == UiRecord::Kind::Tuning) take_tuning_locked(out[n], texts[n]);
    if (slot.record.kind == UiRecord::Kind::Maqams) owed_maqams_ = false;
    head_ = (head_ + 1) % slots_.size();
    --count_;
    ++n;
  }
  // Owed events go out only after the ring is empty, behind the records queued before them. Those
  // that find no room in out stay owed for the next pop.
  if (count_ > 0) return n;
  if (n < out.size() && owed_status_) {
    owed_status_ = false;
    out[n++] = UiRecord::of(UiRecord::Kind::Status, latest_view_);
  }
  if (n < out.size() && owed_tuning_) {
    out[n] = UiRecord::of(UiRecord::Kind::Tuning);
    out[n].tuning = latest_tuning_;
    take_tuning_locked(out[n], texts[n]);
    ++n;
  }
  if (n < out.size() && owed_maqams_) {
    owed_maqams_ = false;
    out[n++] = UiRecord::of(UiRecord::Kind::Maqams);
  }
  return n;
}

void UiEventQueue::wait(const std::stop_token& stop) {
  const std::stop_callback on_stop(stop, [this] {
    signal_.fetch_add(1);
    wake_all(signal_);
  });
  // Read before the last look at the ring: a wake or stop after this point changes signal_, and
  // the wait below returns at once.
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
