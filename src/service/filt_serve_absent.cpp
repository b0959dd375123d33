// filt_serve_absent: request families this build does not serve yet. Each answers "not implemented" after
// reading past the request's body, never a silent success; a family's own file replaces its entry here.

#include "service/filt_serve.h"

// ---- event connections ----
bool Filt_serve_events(FILT_SERVE_CTX* ctx) {
    return Filt_serve_not_served(ctx);
}
