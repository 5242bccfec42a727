#include "interfaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace vboard {

// The host's interfaces under the Pi's names (BOARD_IFACES=host). A PC names
// its wired interface enp3s0 or eno1 and its wireless one wlp2s0, where the
// service looks for et... and wl... as on a Pi; the virtual board is a Pi, so
// it hands the service the host's first wired IPv4 address as eth0 and its
// first wireless one as wlan0. The kernel tells them apart in sysfs: a
// wireless interface has a wireless/ (or phy80211) entry; a wired one is
// Ethernet (type 1) on a device of its own (device/), which leaves out the
// loopback, bridges, tunnels and the virtual interfaces of containers.
namespace {

bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

enum Kind { OTHER, WIRED, WIRELESS };

Kind kind_of(const std::string &sys_class_net, const std::string &name)
{
    const std::string dir = sys_class_net + "/" + name;
    if (exists(dir + "/wireless") || exists(dir + "/phy80211")) return WIRELESS;
    std::ifstream type(dir + "/type");
    int arphrd = -1;
    if (type >> arphrd && arphrd == 1 && exists(dir + "/device")) return WIRED;
    return OTHER;
}

}  // namespace

std::vector<Interface> host_as_pi(const ifaddrs *list, const std::string &sys_class_net)
{
    std::string wired, wireless;
    for (const ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        const Kind kind = kind_of(sys_class_net, i->ifa_name);
        if (kind == OTHER) continue;
        std::string &slot = kind == WIRED ? wired : wireless;
        if (!slot.empty()) continue;
        char text[INET_ADDRSTRLEN];
        const auto *in = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) slot = text;
    }
    std::vector<Interface> out;
    if (!wired.empty()) out.push_back({"eth0", AF_INET, wired});
    if (!wireless.empty()) out.push_back({"wlan0", AF_INET, wireless});
    return out;
}

struct IfAddrs::Node {
    ifaddrs ifa;  // first, so the head pointer is the node's address
    sockaddr_storage addr;
    sockaddr_storage mask;
    char name[IFNAMSIZ + 16];
};

void IfAddrs::reset()
{
    while (!state_.outstanding.empty()) free(state_.outstanding.begin()->first);
    state_ = {};
}

int IfAddrs::get(ifaddrs **list)
{
    if (state_.err) return -state_.err;
    std::vector<Interface> host;
    if (state_.host) {
        ifaddrs *real = nullptr;
        if (::getifaddrs(&real) < 0) return -errno;
        host = host_as_pi(real);
        ::freeifaddrs(real);
    }
    const std::vector<Interface> &ifaces = state_.host ? host : state_.ifaces;
    *list = nullptr;
    if (ifaces.empty()) return 0;
    Node *nodes = new Node[ifaces.size()];
    std::memset(static_cast<void *>(nodes), 0, sizeof(Node) * ifaces.size());
    for (size_t i = 0; i < ifaces.size(); i++) {
        const Interface &in = ifaces[i];
        Node &n = nodes[i];
        std::snprintf(n.name, sizeof n.name, "%s", in.name.c_str());
        n.ifa.ifa_name = n.name;
        n.ifa.ifa_next = i + 1 < ifaces.size() ? &nodes[i + 1].ifa : nullptr;
        n.ifa.ifa_flags = in.name == "lo" ? IFF_UP | IFF_LOOPBACK | IFF_RUNNING
                                          : IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
        if (in.family == AF_PACKET) {
            auto *ll = reinterpret_cast<sockaddr_ll *>(&n.addr);
            ll->sll_family = AF_PACKET;
            ll->sll_ifindex = static_cast<int>(i + 1);
            n.ifa.ifa_addr = reinterpret_cast<sockaddr *>(&n.addr);
        } else if (in.family == AF_INET && !in.addr.empty()) {
            auto *a = reinterpret_cast<sockaddr_in *>(&n.addr);
            auto *m = reinterpret_cast<sockaddr_in *>(&n.mask);
            if (inet_pton(AF_INET, in.addr.c_str(), &a->sin_addr) == 1) {
                a->sin_family = m->sin_family = AF_INET;
                m->sin_addr.s_addr = htonl(in.name == "lo" ? 0xFF000000u : 0xFFFFFF00u);
                n.ifa.ifa_addr = reinterpret_cast<sockaddr *>(a);
                n.ifa.ifa_netmask = reinterpret_cast<sockaddr *>(m);
            }
        } else if (in.family == AF_INET6 && !in.addr.empty()) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&n.addr);
            auto *m = reinterpret_cast<sockaddr_in6 *>(&n.mask);
            if (inet_pton(AF_INET6, in.addr.c_str(), &a->sin6_addr) == 1) {
                a->sin6_family = m->sin6_family = AF_INET6;
                std::memset(&m->sin6_addr, 0xFF, in.name == "lo" ? 16 : 8);
                n.ifa.ifa_addr = reinterpret_cast<sockaddr *>(a);
                n.ifa.ifa_netmask = reinterpret_cast<sockaddr *>(m);
            }
        }
    }
    *list = &nodes[0].ifa;
    state_.outstanding[*list] = nodes;
    return 0;
}

void IfAddrs::free(ifaddrs *list)
{
    if (!list) return;
    auto it = state_.outstanding.find(list);
    if (it == state_.outstanding.end()) {
        state_.bad_frees++;
        return;
    }
    delete[] it->second;
    state_.outstanding.erase(it);
}

}  // namespace vboard
