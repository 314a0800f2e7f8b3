#pragma once

#include <atomic>
#include <cstdint>

namespace kvd {

// Sleeping on a 32-bit counter until it changes, and waking its sleepers; the
// wakes never block. Linux: std::atomic's wait and notify (a futex).
// Windows: WaitOnAddress, because GCC 12's std::atomic wait on a platform
// without a futex can miss a notify and sleep for ever (GCC bug 106183).
void wait_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept;
void wake_one(std::atomic<std::uint32_t>& word) noexcept;
void wake_all(std::atomic<std::uint32_t>& word) noexcept;

}  // namespace kvd
