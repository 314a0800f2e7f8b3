#pragma once

#include "phone/mdns_browser.hpp"

namespace kvd::dnsapi {

// An mDNS browser on Windows: DnsServiceBrowse and DnsServiceResolve of
// dnsapi.dll, found at run time. Fails with a text saying what is missing
// where the system has no such functions (before Windows 10, and Wine).
MdnsBrowserResult create_browser();

}  // namespace kvd::dnsapi
