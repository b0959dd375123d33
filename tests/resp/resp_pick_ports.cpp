// Test support: prints n ports (default 1) that no socket holds right now, for TCP and UDP, on one line.
#include "../harness/test_ports.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 1;
    for (int i = 0; i < n; i++) {
        unsigned p = vesk_test::unbound_port(true);
        if (p == 0)
            return 1;
        printf(i ? " %u" : "%u", p);
    }
    printf("\n");
    return 0;
}
