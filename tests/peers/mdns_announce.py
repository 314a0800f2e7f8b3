"""Announces AppleMIDI services by mDNS for the integration tests.

    /usr/bin/python3 mdns_announce.py <interface address>

Runs python3-zeroconf (a DNS-SD responder nobody on the team wrote) on the
one interface with that IPv4 address. Reads commands from stdin, one a line:

    register <instance name> <port> <address> [<address> ...]
    unregister <instance name>

Instance names are written with "+" for spaces ("Studio+iPhone"). Addresses
may be IPv4 or IPv6. Writes "ANNOUNCE <event> <name>" on stdout once a
command has been carried out ("registered", "unregistered"), and
"ANNOUNCE ready" at start. Ends on end of input, withdrawing every service.
"""

import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf

SERVICE_TYPE = "_apple-midi._udp.local."


def say(line):
    sys.stdout.write("ANNOUNCE " + line + "\n")
    sys.stdout.flush()


def packed(address):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    return socket.inet_pton(family, address)


def main():
    interface = sys.argv[1]
    zc = Zeroconf(interfaces=[interface], ip_version=IPVersion.V4Only)
    services = {}
    say("ready")
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        name = words[1].replace("+", " ")
        if words[0] == "register":
            info = ServiceInfo(
                SERVICE_TYPE,
                name + "." + SERVICE_TYPE,
                port=int(words[2]),
                addresses=[packed(a) for a in words[3:]],
                server="phone-" + str(len(services)) + "-" + name.replace(" ", "-") + ".local.",
            )
            zc.register_service(info, cooperating_responders=True)
            services[name] = info
            say("registered " + words[1])
        elif words[0] == "unregister":
            zc.unregister_service(services.pop(name))
            say("unregistered " + words[1])
    zc.unregister_all_services()
    zc.close()


if __name__ == "__main__":
    main()
