#pragma once

// The DNS-SD part of dnsapi.dll, declared here from Microsoft's documentation
// of windns.h (MinGW's headers lack some of it), and the table of its
// functions through which the browser calls them.

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "phone/mdns_browser.hpp"

namespace kvd::dnsapi {

inline constexpr DWORD QUERY_REQUEST_VERSION1 = 1;
inline constexpr DWORD REQUEST_PENDING = 9506;  // DNS_REQUEST_PENDING
inline constexpr WORD TYPE_PTR = 12;            // DNS_TYPE_PTR
inline constexpr int FREE_RECORD_LIST = 1;      // DnsFreeRecordList

// DNS_RECORDW up to the start of its data, and the PTR data that follows.
struct DnsRecord {
  DnsRecord* next;
  PWSTR name;
  WORD type;
  WORD data_length;
  DWORD flags;
  DWORD ttl;
  DWORD reserved;
  PWSTR ptr_name_host;  // Data.PTR.pNameHost; other types put other data here
};

// DNS_SERVICE_CANCEL: filled by the call it is given to; must stay put until
// the operation is cancelled or complete.
struct CancelHandle {
  void* reserved = nullptr;
};

using BrowseCallback = void(WINAPI*)(DWORD status, void* context, DnsRecord* records);

// DNS_SERVICE_BROWSE_REQUEST, version 1 (the callback above).
struct BrowseRequest {
  ULONG version;
  ULONG interface_index;
  PCWSTR query_name;
  BrowseCallback callback;
  void* context;
};

// DNS_SERVICE_INSTANCE.
struct ServiceInstance {
  PWSTR instance_name;
  PWSTR host_name;
  DWORD* ip4_address;         // IP4_ADDRESS: network byte order
  std::uint8_t* ip6_address;  // IP6_ADDRESS: 16 bytes
  WORD port;
  WORD priority;
  WORD weight;
  DWORD property_count;
  PWSTR* keys;
  PWSTR* values;
  DWORD interface_index;
};

using ResolveCallback = void(WINAPI*)(DWORD status, void* context, ServiceInstance* instance);

// DNS_SERVICE_RESOLVE_REQUEST.
struct ResolveRequest {
  ULONG version;
  ULONG interface_index;
  PWSTR query_name;
  ResolveCallback callback;
  void* context;
};

// The functions the browser uses, as dnsapi.dll exports them.
struct DnsSdFunctions {
  DWORD(WINAPI* browse)(BrowseRequest* request, CancelHandle* cancel) = nullptr;
  DWORD(WINAPI* browse_cancel)(CancelHandle* cancel) = nullptr;
  DWORD(WINAPI* resolve)(ResolveRequest* request, CancelHandle* cancel) = nullptr;
  DWORD(WINAPI* resolve_cancel)(CancelHandle* cancel) = nullptr;
  void(WINAPI* free_instance)(ServiceInstance* instance) = nullptr;
  void(WINAPI* free_records)(DnsRecord* records, int free_type) = nullptr;
};

// The functions of the system's dnsapi.dll (kept loaded for the rest of the
// run), or why they cannot be had.
Result<DnsSdFunctions> load_system_functions();

// A browser calling `functions`. Browse callbacks and resolve completions may
// arrive on any thread; the browser queues what they report for next_event.
// Destroying it cancels the browse and every resolve still running.
MdnsBrowserResult create_browser_with(const DnsSdFunctions& functions);

// UTF-16 from the system to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8_of(const wchar_t* text);

}  // namespace kvd::dnsapi
