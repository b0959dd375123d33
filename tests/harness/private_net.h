// A test program that includes this header runs, with root, in a network namespace of its own: only its
// loopback, brought up here. Its listeners and connections on loopback addresses are then out of reach of
// every other program on the machine, so another suite or a fuzzer running beside it can never hold a port
// it needs (a loopback address's ports in TIME_WAIT from thousands of short connections, say). Done before
// main, while the process still has one thread; the threads and child processes it starts later inherit the
// namespace. Without root the program stays in the machine's network.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vesk_test {

struct PrivateNetwork {
    bool active = false;
    PrivateNetwork() {
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
            return;
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct ifreq ifr;
        std::memset(&ifr, 0, sizeof ifr);
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
            ifr.ifr_flags |= IFF_UP;
            active = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
        }
        close(s);
    }
};
inline PrivateNetwork private_network;

} // namespace vesk_test
