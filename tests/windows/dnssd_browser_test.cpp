/*
 * Tests the browser that create_browser_with builds on dnsapi functions, with those functions
 * replaced by fakes that record their calls and keep the callbacks they are given. A test starts a
 * browse, plays the system by calling a kept callback from a thread of its own, then reads the
 * resulting events through next_event and checks what the fakes counted. The fakes are plain
 * functions, so they share one FakeDnsApi through a global pointer that the fixture sets, and the
 * browser has to be destroyed before that pointer is cleared. The last test uses the real library
 * and runs only where DnsServiceBrowse is absent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "phone/dnsapi/dnssd_api.hpp"
#include "phone/dnsapi/dnssd_browser.hpp"
#include "phone/iphone_discovery.hpp"
#include "phone_intake_functions.hpp"

namespace kvd::dnsapi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Kind = MdnsEvent::Kind;
using namespace std::chrono_literals;

// dnsapi.dll played by the test: it records the calls and keeps what it was
// given so the test can call back, from threads of its own, as the system does.
struct FakeDnsApi {
  // Held by the fake functions, which may run on the test's thread or on a thread that plays the
  // system. It is not recursive, so no browser callback may be called while it is held.
  std::mutex mutex;
  // What the fake call returns. Any value but REQUEST_PENDING makes it refuse: no callback is
  // kept, so nothing can be delivered or completed for that call.
  DWORD browse_answer = REQUEST_PENDING;
  DWORD resolve_answer = REQUEST_PENDING;
  // When true, a cancel calls back with ERROR_CANCELLED before it returns, on the thread that
  // cancels.
  bool cancel_calls_back = true;

  std::wstring browse_query;
  ULONG browse_version = 0;
  BrowseCallback browse_callback = nullptr;
  void* browse_context = nullptr;
  int browse_cancels = 0;

  struct PendingResolve {
    ResolveCallback callback;
    void* context;
    // The caller's own handle. Its address identifies the resolve when fake_resolve_cancel looks
    // for it.
    CancelHandle* cancel;
  };
  // Holds refused resolves too, in call order, whereas `resolves` holds those still pending.
  // Comparing the two shows whether an attempt was made and whether it started.
  std::vector<std::wstring> resolve_queries;
  std::map<std::wstring, PendingResolve> resolves;
  std::vector<std::wstring> resolve_cancels;

  int record_lists_freed = 0;
  int instances_freed = 0;

  // The next pending resolve of `name`, taken out of the fake's hands.
  PendingResolve take_resolve(const std::wstring& name) {
    std::lock_guard lock(mutex);
    const auto it = resolves.find(name);
    EXPECT_NE(it, resolves.end());
    // EXPECT_NE records the failure but does not stop, so an empty entry is returned; complete()
    // then stops on its null callback.
    if (it == resolves.end()) return {};
    PendingResolve p = it->second;
    resolves.erase(it);
    return p;
  }
};

// The functions in the table carry no state of their own, so they find the running test's fake
// here. It is set by the fixture's constructor and null between tests.
FakeDnsApi* fake = nullptr;

DWORD WINAPI fake_browse(BrowseRequest* request, CancelHandle* cancel) {
  std::lock_guard lock(fake->mutex);
  fake->browse_version = request->version;
  fake->browse_query = request->query_name;
  if (fake->browse_answer != REQUEST_PENDING) return fake->browse_answer;
  fake->browse_callback = request->callback;
  fake->browse_context = request->context;
  // Marks the handle with an address that fake_browse_cancel checks, which proves that the browser
  // cancels with the same handle it browsed with.
  cancel->reserved = &fake->browse_callback;
  return REQUEST_PENDING;
}

DWORD WINAPI fake_browse_cancel(CancelHandle* cancel) {
  BrowseCallback callback;
  void* context;
  {
    // Callback and context are copied under the lock and called after it is released: the callback
    // may call back into the fakes, which take the same mutex and would deadlock.
    std::lock_guard lock(fake->mutex);
    EXPECT_EQ(cancel->reserved, &fake->browse_callback);
    ++fake->browse_cancels;
    callback = fake->browse_callback;
    context = fake->browse_context;
  }
  if (fake->cancel_calls_back) callback(ERROR_CANCELLED, context, nullptr);
  return ERROR_SUCCESS;
}

DWORD WINAPI fake_resolve(ResolveRequest* request, CancelHandle* cancel) {
  std::lock_guard lock(fake->mutex);
  EXPECT_EQ(request->version, QUERY_REQUEST_VERSION1);
  // Recorded before the answer is looked at, so a refused attempt counts as well.
  fake->resolve_queries.emplace_back(request->query_name);
  if (fake->resolve_answer != REQUEST_PENDING) return fake->resolve_answer;
  cancel->reserved = cancel;
  // Keyed by name, so a second pending resolve of the same name would replace the first; the count
  // in resolve_queries still shows both.
  fake->resolves[request->query_name] = {request->callback, request->context, cancel};
  return REQUEST_PENDING;
}

DWORD WINAPI fake_resolve_cancel(CancelHandle* cancel) {
  FakeDnsApi::PendingResolve found{};
  {
    std::lock_guard lock(fake->mutex);
    for (auto it = fake->resolves.begin(); it != fake->resolves.end(); ++it) {
      if (it->second.cancel == cancel) {
        fake->resolve_cancels.push_back(it->first);
        found = it->second;
        // Erasing invalidates the iterator, so the loop has to end here. The entry was copied
        // first because its callback is needed after the lock is released.
        fake->resolves.erase(it);
        break;
      }
    }
  }
  // No pending resolve has this handle, for instance because take_resolve already removed it;
  // there is then nothing to call back.
  if (found.callback == nullptr) return ERROR_INVALID_PARAMETER;
  if (fake->cancel_calls_back) found.callback(ERROR_CANCELLED, found.context, nullptr);
  return ERROR_SUCCESS;
}

// Frees nothing, as the instances are the tests' own local variables. The count shows whether the
// browser gave back what it received.
void WINAPI fake_free_instance(ServiceInstance*) {
  std::lock_guard lock(fake->mutex);
  ++fake->instances_freed;
}

void WINAPI fake_free_records(DnsRecord*, int free_type) {
  std::lock_guard lock(fake->mutex);
  EXPECT_EQ(free_type, FREE_RECORD_LIST);
  ++fake->record_lists_freed;
}

// The order is that of the members of DnsSdFunctions: browse, its cancel, resolve, its cancel,
// then the two that free.
constexpr DnsSdFunctions FAKE_FUNCTIONS{fake_browse,         fake_browse_cancel, fake_resolve,
                                        fake_resolve_cancel, fake_free_instance, fake_free_records};

// A record list as the system hands it over; the test owns the memory.
struct Records {
  struct Entry {
    WORD type;
    std::wstring target;  // PTR: the instance's full name
    DWORD ttl;
    bool null_target = false;
  };
  explicit Records(std::vector<Entry> entries) : entries_(std::move(entries)) {
    // Sized once before any address is taken, since growing the vector later would move the
    // records and leave the `next` pointers dangling.
    records_.resize(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      DnsRecord& r = records_[i];
      r = DnsRecord{};
      r.next = i + 1 < records_.size() ? &records_[i + 1] : nullptr;
      r.name = owner_.data();
      r.type = entries_[i].type;
      r.ttl = entries_[i].ttl;
      // Points into entries_, so the list is valid only as long as this object. A copied Records
      // would still point into the original; the tests therefore pass a temporary straight to
      // deliver(), where it is built in place.
      r.ptr_name_host = entries_[i].null_target ? nullptr : entries_[i].target.data();
    }
  }
  DnsRecord* head() { return records_.empty() ? nullptr : records_.data(); }

 private:
  std::wstring owner_ = L"_apple-midi._udp.local";
  std::vector<Entry> entries_;
  std::vector<DnsRecord> records_;
};

// Record types other than PTR, mixed into a list to show that the browser passes over them.
constexpr WORD TYPE_A = 1;
constexpr WORD TYPE_SRV = 33;
// The same name in both forms: UTF-16 without a final dot as the system gives it, and UTF-8 with
// the dot as events carry it.
const std::wstring STUDIO = L"Studio iPhone._apple-midi._udp.local";
const std::string STUDIO_FULL = "Studio iPhone._apple-midi._udp.local.";

// The address 192.168.1.20 as IP4_ADDRESS keeps it: its bytes in network order.
DWORD ip4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  DWORD raw;
  std::memcpy(&raw, bytes, sizeof raw);
  return raw;
}

// Owns the fake and the browser under test. A test may set the fake's answers before start(),
// which creates the browser and begins the browse that deliver() needs.
struct DnsSdBrowserTest : ::testing::Test {
  FakeDnsApi api;
  std::unique_ptr<MdnsBrowser> browser;

  DnsSdBrowserTest() { fake = &api; }
  ~DnsSdBrowserTest() override {
    // Destroyed here rather than with the members, because its cancels go through `fake`, which
    // the next line clears.
    browser.reset();
    fake = nullptr;
  }

  void start() {
    auto created = create_browser_with(FAKE_FUNCTIONS);
    ASSERT_TRUE(created.ok());
    browser = std::move(created).value();
    ASSERT_TRUE(browser->browse("_apple-midi._udp.local.").ok());
  }

  // Calls the browse callback from a thread of its own, as the system does.
  void deliver(Records records, DWORD status = ERROR_SUCCESS) {
    // Joined before returning, so the records outlive the callback and its effects on the fake can
    // be checked straight away.
    std::thread([&] { api.browse_callback(status, api.browse_context, records.head()); }).join();
  }
  void complete(const std::wstring& name, DWORD status, ServiceInstance* instance) {
    // Takes the resolve out first, so it can complete only once and a later cancel no longer finds
    // it.
    const auto p = api.take_resolve(name);
    ASSERT_NE(p.callback, nullptr);
    std::thread([&] { p.callback(status, p.context, instance); }).join();
  }

  // Everything queued so far, without waiting for more.
  std::vector<MdnsEvent> queued(std::size_t count) {
    std::vector<MdnsEvent> out;
    // Since next_event waits when nothing is queued, `count` must not exceed the events already
    // delivered, unless the browse has ended; then next_event gives nothing and the loop stops
    // early.
    for (std::size_t i = 0; i < count; ++i) {
      auto e = browser->next_event();
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return out;
  }
};

MATCHER_P2(EventIs, kind, fullname, "") { return arg.kind == kind && arg.fullname == fullname; }

TEST_F(DnsSdBrowserTest, BrowsesTheTypeWithoutItsFinalDot) {
  start();
  EXPECT_EQ(api.browse_query, L"_apple-midi._udp.local");
  EXPECT_EQ(api.browse_version, QUERY_REQUEST_VERSION1);
}

TEST_F(DnsSdBrowserTest, RefusedBrowseGivesTheSystemError) {
  api.browse_answer = ERROR_INVALID_PARAMETER;
  auto created = create_browser_with(FAKE_FUNCTIONS);
  ASSERT_TRUE(created.ok());
  const auto browsing = created.value()->browse("_apple-midi._udp.local.");
  ASSERT_FALSE(browsing.ok());
  EXPECT_THAT(browsing.failure().description, HasSubstr("DnsServiceBrowse: "));
  EXPECT_THAT(browsing.failure().description, HasSubstr("(os error 87)"));
}

TEST_F(DnsSdBrowserTest, PointersAreFoundAndResolvedOnceAtATime) {
  start();
  // The event is waited for before it is delivered: next_event wakes for it.
  auto first = std::async(std::launch::async, [&] { return browser->next_event(); });
  // Of these four records only the second is a PTR with a target, so one event and one resolve are
  // expected; the last is a PTR whose target is null.
  deliver(Records({{TYPE_SRV, L"ignored", 120},
                   {TYPE_PTR, STUDIO, 120},
                   {TYPE_A, L"", 120},
                   {TYPE_PTR, L"", 120, true}}));
  const auto found = first.get();
  ASSERT_TRUE(found);
  EXPECT_THAT(*found, EventIs(Kind::ServiceFound, STUDIO_FULL));
  EXPECT_EQ(api.record_lists_freed, 1);
  EXPECT_THAT(api.resolve_queries, ElementsAre(STUDIO));

  // Seen again while its resolve runs: reported, but not resolved twice.
  deliver(Records({{TYPE_PTR, STUDIO, 120}}));
  EXPECT_THAT(queued(1), ElementsAre(EventIs(Kind::ServiceFound, STUDIO_FULL)));
  EXPECT_EQ(api.resolve_queries.size(), 1u);

  DWORD v4 = ip4(192, 168, 1, 20);
  std::uint8_t v6[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  ServiceInstance instance{};
  instance.instance_name = const_cast<wchar_t*>(STUDIO.c_str());
  instance.ip4_address = &v4;
  instance.ip6_address = v6;
  instance.port = 5004;
  complete(STUDIO, ERROR_SUCCESS, &instance);
  const auto resolved = queued(1);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_THAT(resolved[0], EventIs(Kind::ServiceResolved, STUDIO_FULL));
  EXPECT_EQ(resolved[0].port, 5004);
  Ipv6Address expected_v6;
  std::memcpy(expected_v6.data(), v6, 16);
  // The IPv4 address comes first and in host order: 192, 168, 1 and 20 are C0, A8, 01 and 14 in
  // hex, hence 0xC0A80114.
  EXPECT_THAT(resolved[0].addresses,
              ElementsAre(MdnsAddress{net::Ipv4Address{0xC0A80114}}, MdnsAddress{expected_v6}));
  EXPECT_EQ(api.instances_freed, 1);

  // Announced again after that: resolved anew, so a later session can start.
  deliver(Records({{TYPE_PTR, STUDIO, 4500}}));
  EXPECT_THAT(queued(1), ElementsAre(EventIs(Kind::ServiceFound, STUDIO_FULL)));
  EXPECT_EQ(api.resolve_queries.size(), 2u);
}

TEST_F(DnsSdBrowserTest, GoodbyeIsARemovalWithoutAResolve) {
  start();
  // A time to live of 0 is how mDNS says that a record is withdrawn.
  deliver(Records({{TYPE_PTR, STUDIO, 0}}));
  EXPECT_THAT(queued(1), ElementsAre(EventIs(Kind::ServiceRemoved, STUDIO_FULL)));
  EXPECT_THAT(api.resolve_queries, IsEmpty());
}

TEST_F(DnsSdBrowserTest, ResolveOutcomesThatCarryNoIpv4Address) {
  struct Case {
    const char* what;
    DWORD status;
    bool with_instance;
    bool with_v4;
    std::size_t events;  // ServiceResolved events expected
  };
  const Case cases[] = {
      {"IPv6 only", ERROR_SUCCESS, true, false, 1},
      {"timed out, nothing given", ERROR_TIMEOUT, false, false, 0},
      {"failed, instance given", ERROR_TIMEOUT, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    api.instances_freed = 0;
    start();
    deliver(Records({{TYPE_PTR, STUDIO, 120}}));
    ASSERT_EQ(queued(1).size(), 1u);  // found
    DWORD v4 = ip4(10, 0, 0, 7);
    std::uint8_t v6[16] = {0xFE, 0x80};
    ServiceInstance instance{};
    instance.ip4_address = c.with_v4 ? &v4 : nullptr;
    instance.ip6_address = v6;
    instance.port = 5004;
    complete(STUDIO, c.status, c.with_instance ? &instance : nullptr);
    // An instance has to be freed even when the status is a failure, as in the third case.
    EXPECT_EQ(api.instances_freed, c.with_instance ? 1 : 0);
    // Nothing but what the resolve gave is queued before the browse ends.
    deliver(Records({}), ERROR_NO_NETWORK);
    // The error status above ends the browse, so next_event hands out what is still queued and
    // then nothing, which ends this loop without a count.
    std::vector<MdnsEvent> rest;
    while (auto e = browser->next_event()) rest.push_back(std::move(*e));
    ASSERT_EQ(rest.size(), c.events);
    if (c.events == 1) {
      EXPECT_THAT(rest[0], EventIs(Kind::ServiceResolved, STUDIO_FULL));
      ASSERT_EQ(rest[0].addresses.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<Ipv6Address>(rest[0].addresses[0]));
      // Discovery finds nothing it may connect to.
      EXPECT_EQ(choose_address(rest[0].addresses, {}), std::nullopt);
    }
    // The fake keeps a single browse callback and context, so this browser goes before the next
    // case starts another.
    browser.reset();
  }
}

TEST_F(DnsSdBrowserTest, ResolveThatCannotStartIsTriedAgainOnTheNextAnnouncement) {
  start();
  api.resolve_answer = ERROR_INVALID_PARAMETER;
  deliver(Records({{TYPE_PTR, STUDIO, 120}}));
  api.resolve_answer = REQUEST_PENDING;
  deliver(Records({{TYPE_PTR, STUDIO, 120}}));
  // Two attempts were recorded, but the refused one left nothing pending, so `resolves` holds just
  // the second.
  EXPECT_THAT(api.resolve_queries, ElementsAre(STUDIO, STUDIO));
  EXPECT_EQ(api.resolves.size(), 1u);
}

TEST_F(DnsSdBrowserTest, NamesWithOddCharacters) {
  struct Case {
    std::wstring instance;  // as the system gives it
    std::string fullname;   // as the event carries it
  };
  const Case cases[] = {
      {L"Zo\u00EB's iPhone._apple-midi._udp.local", "Zo\xC3\xAB's iPhone._apple-midi._udp.local."},
      {L"\U0001F3B9 Keys._apple-midi._udp.local", "\xF0\x9F\x8E\xB9 Keys._apple-midi._udp.local."},
      {L"Dotted.local.", "Dotted.local."},
      // An unpaired surrogate cannot be written in UTF-8: it becomes U+FFFD.
      {std::wstring(L"a") + wchar_t(0xD800) + L"b._apple-midi._udp.local",
       "a\xEF\xBF\xBD"
       "b._apple-midi._udp.local."},
  };
  start();
  for (const Case& c : cases) {
    deliver(Records({{TYPE_PTR, c.instance, 120}}));
    const auto events = queued(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fullname, c.fullname);
    // The name shown to people must not keep the service type, whatever characters stand before
    // it.
    EXPECT_EQ(service_instance_name(events[0].fullname).find("._apple-midi"), std::string::npos);
  }
  // Each resolve asks for the name it was announced under, without a final dot.
  ASSERT_EQ(api.resolve_queries.size(), 4u);
  EXPECT_EQ(api.resolve_queries[0], cases[0].instance);
  EXPECT_EQ(api.resolve_queries[1], cases[1].instance);
  EXPECT_EQ(api.resolve_queries[2], L"Dotted.local");
}

TEST_F(DnsSdBrowserTest, DestructionCancelsTheBrowseAndRunningResolves) {
  start();
  const std::wstring other = L"Other._apple-midi._udp.local";
  deliver(Records({{TYPE_PTR, STUDIO, 120}, {TYPE_PTR, other, 120}}));
  ServiceInstance instance{};
  // An instance without addresses is enough here, as only the end of the resolve matters.
  complete(other, ERROR_SUCCESS, &instance);  // finished: nothing to cancel
  browser.reset();
  EXPECT_EQ(api.browse_cancels, 1);
  EXPECT_THAT(api.resolve_cancels, ElementsAre(STUDIO));
}

TEST_F(DnsSdBrowserTest, ACompletionAfterDestructionIsHarmless) {
  api.cancel_calls_back = false;  // the system may call back later, or never
  start();
  deliver(Records({{TYPE_PTR, STUDIO, 120}}));
  FakeDnsApi::PendingResolve late;
  {
    std::lock_guard lock(api.mutex);
    // Copied, not taken out, so the browser's cancel still finds the resolve pending and the
    // callback can be used after that.
    late = api.resolves.at(STUDIO);
  }
  // With cancel_calls_back false the cancels return without calling back, so the contexts handed
  // to the system must stay valid beyond the browser's life.
  browser.reset();
  ServiceInstance instance{};
  std::thread([&] { late.callback(ERROR_SUCCESS, late.context, &instance); }).join();
  // Nobody is left to receive the event, yet the late instance must still be freed.
  EXPECT_EQ(api.instances_freed, 1);
  std::thread([&] { api.browse_callback(ERROR_CANCELLED, api.browse_context, nullptr); }).join();
}

// The real dnsapi.dll: Wine's has no DnsServiceBrowse, and then discovery
// writes its one line and ends while everything else runs.
TEST(SystemDnsSd, MissingFunctionsMakeDiscoveryLogOneLine) {
  const HMODULE dnsapi = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(dnsapi, nullptr);
  if (GetProcAddress(dnsapi, "DnsServiceBrowse") != nullptr) {
    GTEST_SKIP() << "this system has DnsServiceBrowse";
  }
  const auto loaded = load_system_functions();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.failure().description,
            "dnsapi.dll has no DnsServiceBrowse (Windows 10 or later needed)");

  std::vector<std::string> lines;
  auto intake = std::make_shared<testing::PhoneIntakeFunctions>();
  // Capturing `lines` by reference works because the worker runs on this thread and returns before
  // the lines are checked.
  intake->log = [&](std::string line) { lines.push_back(std::move(line)); };
  IphoneDiscoveryOptions options;
  options.create_browser = dnsapi::create_browser;
  options.start_session = [](SessionStart) { ADD_FAILURE() << "no session without a browser"; };
  iphone_discovery_worker(intake, options);
  EXPECT_THAT(lines, ElementsAre("mDNS unavailable: dnsapi.dll has no DnsServiceBrowse "
                                 "(Windows 10 or later needed)"));
}

}  // namespace
}  // namespace kvd::dnsapi
