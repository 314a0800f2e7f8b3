#pragma once

#include <stop_token>

#include "phone/mdns_browser.hpp"

namespace kvd::avahi {

// An mDNS browser on Linux: a client of the Avahi daemon (over the D-Bus
// system bus), driven by the calling thread alone. It outlives the daemon:
// when the daemon is missing or goes away (a restart, a package upgrade) it
// reports Unavailable with Avahi's own error text ("Daemon not running",
// "Daemon connection failed"), waits for the daemon, browses again and
// reports Available. The stream closes only on an unrecoverable failure.
MdnsBrowserResult create_browser();
// The same, whose stream also closes once `stop` is requested.
MdnsBrowserResult create_browser_until(std::stop_token stop);

}  // namespace kvd::avahi
