#pragma once

#include "phone/mdns_browser.hpp"

namespace kvd::avahi {

// An mDNS browser on Linux: a client of the Avahi daemon (over the D-Bus
// system bus), driven by the calling thread alone. The error text when no
// daemon answers is Avahi's own ("Daemon not running").
MdnsBrowserResult create_browser();

}  // namespace kvd::avahi
