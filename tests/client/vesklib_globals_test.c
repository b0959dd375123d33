/* An application linked against the shared service client library keeps its own globals, also those
 * whose names the library uses inside: the runtime's slot count and trace level are internal to the
 * library, so starting it (here without a store, so start-up fails after the runtime has started and set
 * its own) leaves the application's variables of the same names as they were. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "vesk/vesklib.h"

unsigned nslr = 12345;
int sys_trace_level = 77;

int main(void) {
    char dir[] = "/tmp/vesk-globals-XXXXXX";
    char home[64];
    if (mkdtemp(dir) == NULL)
        return 10;
    snprintf(home, sizeof home, "%s/", dir);
    setenv("VESK_HOME", home, 1);
    int rc = Vesklib_init(); /* no parameter files: a remote client without a store */
    char cmd[96];
    snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
    if (system(cmd) != 0)
        return 11;
    if (rc != VESKLIB_ERR_CANT_INIT)
        return 1;
    if (nslr != 12345 || sys_trace_level != 77) {
        fprintf(stderr, "the library wrote the application's globals: nslr %u sys_trace_level %d\n", nslr,
                sys_trace_level);
        return 2;
    }
    puts("ok");
    return 0;
}
