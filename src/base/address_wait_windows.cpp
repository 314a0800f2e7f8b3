/*
 * Sleeps and wakes by the counter's address.
 */
#include <windows.h>

#include "base/address_wait.hpp"

namespace kvd {

void wait_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept {
  // WaitOnAddress may return without a change, hence the loop; it compares with seen itself before
  // sleeping.
  while (word.load() == seen) {
    WaitOnAddress(reinterpret_cast<volatile void*>(&word), &seen, sizeof seen, INFINITE);
  }
}
void wake_one(std::atomic<std::uint32_t>& word) noexcept {
  WakeByAddressSingle(reinterpret_cast<void*>(&word));
}
void wake_all(std::atomic<std::uint32_t>& word) noexcept {
  WakeByAddressAll(reinterpret_cast<void*>(&word));
}

}  // namespace kvd
