#include "phone/dnsapi/dnssd_browser.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/os_error.hpp"
#include "phone/dnsapi/dnssd_api.hpp"

namespace kvd::dnsapi {

#ifdef _WIN64
static_assert(offsetof(DnsRecord, ptr_name_host) == 32, "DNS_RECORDW data starts at 32");
static_assert(offsetof(ServiceInstance, port) == 32 && offsetof(ServiceInstance, keys) == 40 + 8 &&
                  sizeof(ServiceInstance) == 72,
              "DNS_SERVICE_INSTANCE layout");
static_assert(sizeof(BrowseRequest) == 32 && sizeof(ResolveRequest) == 32, "request layouts");
#endif

std::string utf8_of(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  out.pop_back();  // the terminator
  return out;
}

namespace {

std::wstring utf16_of(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  }
  return out;
}

// The system's names carry no final dot ("Studio iPhone._apple-midi._udp.local");
// the browser's events write full names with one.
std::string with_final_dot(std::string name) {
  if (name.empty() || name.back() != '.') name += '.';
  return name;
}

std::string_view without_final_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// IP4_ADDRESS holds the address's bytes in network order.
net::Ipv4Address from_network_order(DWORD raw) {
  std::uint8_t b[4];
  std::memcpy(b, &raw, sizeof b);
  return (net::Ipv4Address{b[0]} << 24) | (net::Ipv4Address{b[1]} << 16) |
         (net::Ipv4Address{b[2]} << 8) | net::Ipv4Address{b[3]};
}

std::string status_text(DWORD status) { return OsError{static_cast<int>(status)}.text(); }

// What the browser and the system's callbacks share. Held by the browser and
// by every operation still running, so a late callback finds it alive.
struct Shared {
  explicit Shared(const DnsSdFunctions& f) : functions(f) {}

  const DnsSdFunctions functions;

  std::mutex events_mutex;
  std::condition_variable events_changed;
  std::deque<MdnsEvent> events;
  bool closed = false;

  void push(MdnsEvent event) {
    {
      std::lock_guard lock(events_mutex);
      if (closed) return;
      events.push_back(std::move(event));
    }
    events_changed.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(events_mutex);
      closed = true;
    }
    events_changed.notify_all();
  }

  // One resolve of one service, from DnsServiceResolve to its completion.
  struct Resolve {
    std::shared_ptr<Shared> shared;
    std::string fullname;  // as reported, with the final dot
    std::wstring query;
    CancelHandle cancel;
    bool done = false;  // under operations_mutex
  };

  // Starting and cancelling operations; never held while calling the system.
  std::mutex operations_mutex;
  bool stopping = false;
  std::map<std::string, std::shared_ptr<Resolve>> resolves;  // by full name
};

// The browse operation: deleted by its last callback, the one with
// ERROR_CANCELLED that follows DnsServiceBrowseCancel. Until then the system
// may call back with it at any time.
struct Browse {
  std::shared_ptr<Shared> shared;
  std::wstring query;
  CancelHandle cancel;
};

void WINAPI on_resolved(DWORD status, void* context, ServiceInstance* instance) {
  // The context is a heap copy of the operation's shared pointer, made for
  // this one completion.
  const std::unique_ptr<std::shared_ptr<Shared::Resolve>> holder(
      static_cast<std::shared_ptr<Shared::Resolve>*>(context));
  Shared::Resolve& resolve = **holder;
  Shared& shared = *resolve.shared;
  {
    std::lock_guard lock(shared.operations_mutex);
    resolve.done = true;
  }
  if (status == ERROR_SUCCESS && instance != nullptr) {
    MdnsEvent event{MdnsEvent::Kind::ServiceResolved, resolve.fullname, {}, instance->port};
    if (instance->ip4_address != nullptr) {
      event.addresses.emplace_back(from_network_order(*instance->ip4_address));
    }
    if (instance->ip6_address != nullptr) {
      Ipv6Address v6;
      std::memcpy(v6.data(), instance->ip6_address, v6.size());
      event.addresses.emplace_back(v6);
    }
    shared.push(std::move(event));
  }
  // A time-out or a cancel reports nothing: a later announcement resolves again.
  if (instance != nullptr) shared.functions.free_instance(instance);
}

void start_resolve(const std::shared_ptr<Shared>& shared, const std::string& fullname) {
  auto resolve = std::make_shared<Shared::Resolve>();
  {
    std::lock_guard lock(shared->operations_mutex);
    if (shared->stopping) return;
    const auto running = shared->resolves.find(fullname);
    if (running != shared->resolves.end() && !running->second->done) return;
    resolve->shared = shared;
    resolve->fullname = fullname;
    resolve->query = utf16_of(without_final_dot(fullname));
    shared->resolves[fullname] = resolve;
  }
  ResolveRequest request{QUERY_REQUEST_VERSION1, 0, resolve->query.data(), on_resolved,
                         new std::shared_ptr<Shared::Resolve>(resolve)};
  const DWORD status = shared->functions.resolve(&request, &resolve->cancel);
  if (status != REQUEST_PENDING) {
    // Not started, so no completion will come: the context is ours again.
    delete static_cast<std::shared_ptr<Shared::Resolve>*>(request.context);
    std::lock_guard lock(shared->operations_mutex);
    resolve->done = true;
  }
}

void WINAPI on_browsed(DWORD status, void* context, DnsRecord* records) {
  auto* browse = static_cast<Browse*>(context);
  const std::shared_ptr<Shared> shared = browse->shared;
  // Copied out first: the records go back to the system before anything else.
  struct Pointer {
    std::string fullname;
    bool goodbye;
  };
  std::vector<Pointer> pointers;
  for (const DnsRecord* r = records; r != nullptr; r = r->next) {
    if (r->type != TYPE_PTR || r->ptr_name_host == nullptr) continue;
    std::string target = utf8_of(r->ptr_name_host);
    if (target.empty()) continue;
    // A time to live of 0 is the service's goodbye.
    pointers.push_back({with_final_dot(std::move(target)), r->ttl == 0});
  }
  if (records != nullptr) shared->functions.free_records(records, FREE_RECORD_LIST);

  if (status == ERROR_CANCELLED) {
    delete browse;  // the last callback of a cancelled browse
    shared->close();
    return;
  }
  if (status != ERROR_SUCCESS) {
    // The browse failed: the stream of events closes. The browser still
    // cancels it when destroyed, which ends with the callback above.
    shared->close();
    return;
  }
  for (auto& p : pointers) {
    if (p.goodbye) {
      shared->push({MdnsEvent::Kind::ServiceRemoved, p.fullname, {}, 0});
    } else {
      shared->push({MdnsEvent::Kind::ServiceFound, p.fullname, {}, 0});
      start_resolve(shared, p.fullname);
    }
  }
}

class DnsSdBrowser final : public MdnsBrowser {
 public:
  explicit DnsSdBrowser(const DnsSdFunctions& functions)
      : shared_(std::make_shared<Shared>(functions)) {}
  DnsSdBrowser(const DnsSdBrowser&) = delete;
  DnsSdBrowser& operator=(const DnsSdBrowser&) = delete;

  ~DnsSdBrowser() override {
    std::vector<std::shared_ptr<Shared::Resolve>> running;
    {
      std::lock_guard lock(shared_->operations_mutex);
      shared_->stopping = true;
      for (auto& [name, resolve] : shared_->resolves) {
        if (!resolve->done) running.push_back(resolve);
      }
    }
    // Outside the lock: a cancel may call back on this very thread. A Browse
    // whose cancel fails is left alone (its callbacks may still come).
    if (browse_ != nullptr) (void)shared_->functions.browse_cancel(&browse_->cancel);
    for (auto& resolve : running) (void)shared_->functions.resolve_cancel(&resolve->cancel);
    shared_->close();
  }

  Result<void> browse(std::string_view service_type) override {
    if (browse_ != nullptr) return Failure{"already browsing"};
    auto browse = std::make_unique<Browse>();
    browse->shared = shared_;
    browse->query = utf16_of(without_final_dot(service_type));
    BrowseRequest request{QUERY_REQUEST_VERSION1, 0, browse->query.c_str(), on_browsed,
                          browse.get()};
    // Kept before the call: the first callback may come before it returns.
    Browse* const started = browse.release();
    const DWORD status = shared_->functions.browse(&request, &started->cancel);
    if (status != REQUEST_PENDING) {
      delete started;
      return Failure{"DnsServiceBrowse: " + status_text(status)};
    }
    browse_ = started;
    return {};
  }

  std::optional<MdnsEvent> next_event(std::optional<std::chrono::milliseconds> wait) override {
    std::unique_lock lock(shared_->events_mutex);
    const auto ready = [&] { return !shared_->events.empty() || shared_->closed; };
    if (!wait) {
      shared_->events_changed.wait(lock, ready);
    } else if (!shared_->events_changed.wait_for(lock, *wait, ready)) {
      return MdnsEvent{};  // the wait ran out
    }
    if (shared_->events.empty()) return std::nullopt;
    MdnsEvent event = std::move(shared_->events.front());
    shared_->events.pop_front();
    return event;
  }

 private:
  std::shared_ptr<Shared> shared_;
  Browse* browse_ = nullptr;  // owned by its callbacks once started
};

template <class F>
bool find(HMODULE module, const char* name, F& function) {
  const FARPROC found = GetProcAddress(module, name);
  if (found == nullptr) return false;
  function = reinterpret_cast<F>(reinterpret_cast<void*>(found));
  return true;
}

}  // namespace

Result<DnsSdFunctions> load_system_functions() {
  // No dialog when the library is missing; from the system folder only.
  DWORD previous_mode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
  const HMODULE module = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  const DWORD load_error = GetLastError();
  SetThreadErrorMode(previous_mode, nullptr);
  if (module == nullptr) {
    return Failure{"dnsapi.dll cannot be loaded: " + status_text(load_error)};
  }
  // Never unloaded: the system's threads run its code until the process ends.
  DnsSdFunctions f;
  const char* missing = nullptr;
  if (!find(module, "DnsServiceBrowse", f.browse)) {
    missing = "DnsServiceBrowse";
  } else if (!find(module, "DnsServiceBrowseCancel", f.browse_cancel)) {
    missing = "DnsServiceBrowseCancel";
  } else if (!find(module, "DnsServiceResolve", f.resolve)) {
    missing = "DnsServiceResolve";
  } else if (!find(module, "DnsServiceResolveCancel", f.resolve_cancel)) {
    missing = "DnsServiceResolveCancel";
  } else if (!find(module, "DnsServiceFreeInstance", f.free_instance)) {
    missing = "DnsServiceFreeInstance";
  } else if (!find(module, "DnsRecordListFree", f.free_records)) {
    missing = "DnsRecordListFree";
  }
  if (missing != nullptr) {
    return Failure{std::string("dnsapi.dll has no ") + missing + " (Windows 10 or later needed)"};
  }
  return f;
}

MdnsBrowserResult create_browser_with(const DnsSdFunctions& functions) {
  return std::unique_ptr<MdnsBrowser>(std::make_unique<DnsSdBrowser>(functions));
}

MdnsBrowserResult create_browser() {
  auto functions = load_system_functions();
  if (!functions.ok()) return functions.failure();
  return create_browser_with(functions.value());
}

}  // namespace kvd::dnsapi
