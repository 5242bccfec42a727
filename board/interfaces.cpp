#include "interfaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vboard {

struct IfAddrs::Node {
  ifaddrs ifa;  // first, so the head pointer is the node's address
  sockaddr_storage addr;
  sockaddr_storage mask;
  char name[IFNAMSIZ + 16];
};

void IfAddrs::reset() {
  while (!state_.outstanding.empty()) free(state_.outstanding.begin()->first);
  state_ = {};
}

int IfAddrs::get(ifaddrs **list) {
  if (state_.err) return -state_.err;
  if (state_.host) {
    if (::getifaddrs(list) < 0) return -errno;
    if (*list) state_.outstanding[*list] = nullptr;
    return 0;
  }
  const std::vector<Interface> &ifaces = state_.ifaces;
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

void IfAddrs::free(ifaddrs *list) {
  if (!list) return;
  auto it = state_.outstanding.find(list);
  if (it == state_.outstanding.end()) {
    state_.bad_frees++;
    return;
  }
  if (it->second) delete[] it->second;
  else ::freeifaddrs(list);
  state_.outstanding.erase(it);
}

}  // namespace vboard
