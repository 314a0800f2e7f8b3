#pragma once

// Two network namespaces joined by a veth pair: the test's own (Korvanda's,
// made by netns-run) and the phone's, which a holder process keeps alive. An
// Avahi daemon on a private D-Bus runs on Korvanda's side; python3-zeroconf
// announces services and npm rtpmidi plays the iPhone on the phone's side.
// Every process is a child ended by its id; the phone's namespace, with its
// end of the veth pair, goes when its holder does. Nothing reaches the
// machine's own interfaces. One test per process: ctest runs every case on
// its own under netns-run.

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "phone/mdns_browser.hpp"
#include "udp_test_peer.hpp"

namespace kvd::testing {

inline constexpr const char* KORVANDA_ADDRESS = "10.77.0.1";
inline constexpr const char* PHONE_ADDRESS = "10.77.0.2";
inline const std::string PEERS_DIR = KVD_PEERS_DIR;

// argv run so that it is killed when the test's main thread ends, however it
// ends: a test that dies leaves no daemon, announcer, phone or namespace behind.
// Every peer here is started from the main thread.
inline std::vector<std::string> ended_with_test(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
  return argv;
}

inline void run_or_throw(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

inline std::string net_namespace_of(const std::string& pid) {
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/" + pid + "/ns/net", ignored).string();
}

class PhoneNamespace {
 public:
  // The holder says its process id, then becomes `sleep` in a new namespace.
  PhoneNamespace()
      : holder_(ended_with_test({"sh", "-c", "echo $$ && exec unshare --net sleep infinity"})) {
    const auto pid = holder_.read_line("", 10s);
    if (!pid) throw std::runtime_error("the phone's namespace holder did not start");
    pid_ = *pid;
    const auto own = net_namespace_of("self");
    if (!eventually([&] {
          const auto ns = net_namespace_of(pid_);
          return !ns.empty() && ns != own;
        })) {
      throw std::runtime_error("the phone's namespace did not appear");
    }
    run_or_throw("ip link add kvb0 type veth peer name kvp0");
    run_or_throw("ip link set kvp0 netns " + pid_);
    run_or_throw(std::string("ip addr add ") + KORVANDA_ADDRESS + "/24 dev kvb0");
    run_or_throw("ip link set kvb0 multicast on up && ip route add 224.0.0.0/4 dev kvb0");
    run_or_throw(nsenter() + " sh -c 'ip link set lo up && ip addr add " + PHONE_ADDRESS +
                 "/24 dev kvp0 && ip link set kvp0 multicast on up &&"
                 " ip route add 224.0.0.0/4 dev kvp0'");
  }

  // argv run inside the phone's namespace.
  std::vector<std::string> inside(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"nsenter", "--net=/proc/" + pid_ + "/ns/net", "--"});
    return argv;
  }

 private:
  std::string nsenter() const { return "nsenter --net=/proc/" + pid_ + "/ns/net --"; }

  ChildProcess holder_;
  std::string pid_;
};

// A D-Bus system bus of the test's own and, on it, an Avahi daemon that uses
// only Korvanda's end of the veth pair. Korvanda finds the bus through
// DBUS_SYSTEM_BUS_ADDRESS, which this sets for the test process.
class PrivateAvahi {
 public:
  PrivateAvahi() {
    char dir_template[] = "/tmp/kvd-avahi-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = dir_template;
    std::ofstream(dir_ + "/bus.conf")
        << "<busconfig><type>system</type><listen>unix:path=" << dir_
        << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    bus_ = std::make_unique<ChildProcess>(
        ended_with_test({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork",
                         "--nopidfile", "--print-address"}));
    if (!bus_->read_line("unix:", 10s)) throw std::runtime_error("dbus-daemon did not start");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ + "/bus").c_str(), 1);
  }
  ~PrivateAvahi() {
    stop_daemon();
    bus_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PrivateAvahi(const PrivateAvahi&) = delete;
  PrivateAvahi& operator=(const PrivateAvahi&) = delete;

  // Starts the daemon in a mount namespace of its own, where /run is a fresh
  // tmpfs for its pid file and socket; returns once it serves. Publishing:
  // it announces what its clients ask (publish() below), nothing of its own.
  enum class Publishing { Off, ForClients };
  void start_daemon(Publishing publishing = Publishing::Off) {
    std::ofstream(dir_ + "/avahi.conf")
        << "[server]\nhost-name=kvd-bridge\nuse-ipv4=yes\nuse-ipv6=no\n"
           "allow-interfaces=kvb0\nenable-dbus=yes\n"
           "[wide-area]\nenable-wide-area=no\n"
           "[publish]\n"
        << (publishing == Publishing::Off ? "disable-publishing=yes\n"
                                          : "publish-addresses=no\npublish-hinfo=no\n"
                                            "publish-workstation=no\n");
    daemon_ = std::make_unique<ChildProcess>(
        ended_with_test({"unshare", "--mount", "--", "sh", "-c",
                         "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && exec avahi-daemon"
                         " --no-drop-root --no-chroot --no-rlimits -f " +
                             dir_ + "/avahi.conf 2>&1"}));
    if (!daemon_->read_line("Server startup complete", 15s)) {
      throw std::runtime_error("avahi-daemon did not start");
    }
  }
  void stop_daemon() {
    published_.clear();
    if (!daemon_) return;
    daemon_->signal(SIGTERM);
    daemon_->wait();
    daemon_.reset();
  }

  // Has the daemon announce a service for another program of this computer
  // (avahi-publish), under a host name of its own at `address`, which need
  // not be this computer's; returns once both are established.
  bool publish(const std::string& name, std::uint16_t port, const std::string& host,
               const std::string& address) {
    published_.push_back(std::make_unique<ChildProcess>(
        ended_with_test({"sh", "-c", "exec avahi-publish -a \"$0\" \"$1\" 2>&1", host, address})));
    if (!published_.back()->read_line("Established under name ", 15s)) return false;
    published_.push_back(std::make_unique<ChildProcess>(
        ended_with_test({"sh", "-c", "exec avahi-publish -s -H \"$0\" \"$1\" \"$2\" \"$3\" 2>&1",
                         host, name, "_apple-midi._udp", std::to_string(port)})));
    return published_.back()->read_line("Established under name ", 15s).has_value();
  }

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> daemon_;
  std::vector<std::unique_ptr<ChildProcess>> published_;
};

// python3-zeroconf announcing services from the phone's namespace.
class Announcer {
 public:
  explicit Announcer(const PhoneNamespace& phone)
      : process_(ended_with_test(
            phone.inside({"/usr/bin/python3", PEERS_DIR + "/mdns_announce.py", PHONE_ADDRESS}))) {
    if (process_.read_line("ANNOUNCE ", 20s) != "ready") throw std::runtime_error("announcer");
  }
  // Returns once the service is announced.
  bool announce(const std::string& name, std::uint16_t port,
                const std::vector<std::string>& addresses) {
    start_announcing(name, port, addresses);
    return announced(name);
  }
  // Asks for the announcement and returns at once; announced() then waits for it.
  void start_announcing(const std::string& name, std::uint16_t port,
                        const std::vector<std::string>& addresses) {
    std::string line = "register " + plus_for_space(name) + " " + std::to_string(port);
    for (const auto& a : addresses) line += " " + a;
    process_.write_line(line);
  }
  bool announced(const std::string& name) {
    return process_.read_line("ANNOUNCE ", 20s) == "registered " + plus_for_space(name);
  }
  // Returns once the goodbye has been sent.
  bool withdraw(const std::string& name) {
    process_.write_line("unregister " + plus_for_space(name));
    return process_.read_line("ANNOUNCE ", 20s) == "unregistered " + plus_for_space(name);
  }

 private:
  static std::string plus_for_space(std::string name) {
    for (auto& c : name) c = c == ' ' ? '+' : c;
    return name;
  }
  ChildProcess process_;
};

// npm rtpmidi playing the iPhone, waiting to be invited on address:port.
inline std::unique_ptr<ChildProcess> start_rtpmidi_phone(std::vector<std::string> argv_prefix,
                                                         const std::string& address,
                                                         std::uint16_t port) {
  std::vector<std::string> argv = std::move(argv_prefix);
  for (std::string a :
       {std::string("node"), std::string("rtpmidi_phone.js"), address, std::to_string(port)}) {
    argv.push_back(a);
  }
  auto phone = std::make_unique<ChildProcess>(ended_with_test(std::move(argv)), PEERS_DIR);
  if (phone->read_line("PEER ", 15s) != "ready") throw std::runtime_error("rtpmidi phone");
  return phone;
}

// Passes a browser's events through and keeps a copy of each.
class RecordedEvents {
 public:
  MdnsBrowserFactory wrap(MdnsBrowserFactory inner) {
    return [this, inner] {
      auto made = inner();
      if (made.ok()) made.value() = std::make_unique<Recording>(std::move(made.value()), *this);
      return made;
    };
  }
  std::vector<MdnsEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Whether the service was reported resolved at that address (IPv4 or IPv6 text).
  bool resolved(const std::string& fullname, const std::string& address) const {
    for (const auto& e : events()) {
      if (e.kind != MdnsEvent::Kind::ServiceResolved || e.fullname != fullname) continue;
      for (const auto& a : e.addresses) {
        if (address_text(a) == address) return true;
      }
    }
    return false;
  }
  // Whether the browser said so of the service on every resolution so far
  // (false when there was none).
  bool always_local(const std::string& fullname) const {
    bool any = false;
    for (const auto& e : events()) {
      if (e.kind != MdnsEvent::Kind::ServiceResolved || e.fullname != fullname) continue;
      if (!e.local) return false;
      any = true;
    }
    return any;
  }
  static std::string address_text(const MdnsAddress& address) {
    if (const auto* v4 = std::get_if<net::Ipv4Address>(&address)) return net::ipv4_text(*v4);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, std::get<Ipv6Address>(address).data(), text, sizeof text);
    return text;
  }

 private:
  class Recording final : public MdnsBrowser {
   public:
    Recording(std::unique_ptr<MdnsBrowser> inner, RecordedEvents& record)
        : inner_(std::move(inner)), record_(record) {}
    Result<void> browse(std::string_view type) override { return inner_->browse(type); }
    std::optional<MdnsEvent> next_event(std::optional<std::chrono::milliseconds> wait) override {
      auto event = inner_->next_event(wait);
      if (event && !(event->kind == MdnsEvent::Kind::Other && wait)) {  // not a wait run out
        std::lock_guard lock(record_.mutex_);
        record_.events_.push_back(*event);
      }
      return event;
    }

   private:
    std::unique_ptr<MdnsBrowser> inner_;
    RecordedEvents& record_;
  };

  mutable std::mutex mutex_;
  std::vector<MdnsEvent> events_;
};

}  // namespace kvd::testing
