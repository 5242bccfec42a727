// getifaddrs and freeifaddrs over an interface list a test sets (or the
// host's, under the Pi's names), with the lists handed out and not yet freed
// counted.
// (Not ifaddrs.h: on the include path that name would hide <ifaddrs.h>.)
#pragma once

#include <ifaddrs.h>

#include <map>
#include <string>
#include <vector>

namespace vboard {

struct Interface {
    std::string name;
    int family;        // AF_INET or AF_INET6; AF_PACKET for the link entry
    std::string addr;  // text form; empty = an entry without an address (ifa_addr NULL)
};

// The host's interface list as a Pi's: its first wired IPv4 address as eth0,
// its first wireless one as wlan0, told apart by their entries under
// sys_class_net (see interfaces.cpp).
std::vector<Interface> host_as_pi(const ifaddrs *list,
                                  const std::string &sys_class_net = "/sys/class/net");

class IfAddrs {
public:
    // An empty list; lists still out are freed.
    void reset();

    void set(const std::vector<Interface> &list) { state_.ifaces = list; }
    void use_host(bool on) { state_.host = on; }
    // A netlink socket the kernel refuses (ENOMEM, EMFILE ...): every call fails with err.
    void fail(int err) { state_.err = err; }
    int outstanding() const { return static_cast<int>(state_.outstanding.size()); }
    long bad_frees() const { return state_.bad_frees; }

    int get(ifaddrs **list);  // 0 or a negative errno
    void free(ifaddrs *list);

private:
    struct Node;
    struct State {
        std::vector<Interface> ifaces;
        bool host = false;
        std::map<ifaddrs *, Node *> outstanding;
        int err = 0;
        long bad_frees = 0;
    };
    State state_;
};

}  // namespace vboard
