// filt_serve_absent: request families this build does not serve yet. Each answers "not implemented" after
// reading past the request's body, never a silent success; a family's own file replaces its entry here.

#include "service/filt_serve.h"

// ---- reads, removes and locks ----
bool Filt_serve_read(FILT_SERVE_CTX* ctx) {
    return Filt_serve_not_served(ctx);
}

// ---- puts, metadata updates and replication data ----
bool Filt_serve_put(FILT_SERVE_CTX* ctx) {
    return Filt_serve_not_served(ctx);
}

// ---- event connections ----
bool Filt_serve_events(FILT_SERVE_CTX* ctx) {
    return Filt_serve_not_served(ctx);
}

// ---- invocations and queries ----
bool Filt_serve_invoke(FILT_SERVE_CTX* ctx) {
    return Filt_serve_not_served(ctx);
}
