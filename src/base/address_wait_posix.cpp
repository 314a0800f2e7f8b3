/*
 * Hands each call to std::atomic, whose wait returns only once the value differs from seen.
 */
#include "base/address_wait.hpp"

namespace kvd {

void wait_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept {
  word.wait(seen);
}
void wake_one(std::atomic<std::uint32_t>& word) noexcept { word.notify_one(); }
void wake_all(std::atomic<std::uint32_t>& word) noexcept { word.notify_all(); }

}  // namespace kvd
