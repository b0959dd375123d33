// vesk_svr_ui: the interactive console of the debug mode. Each command is one character read from standard
// input; the table below maps it to its action. When standard input ends, the console stops and the server goes
// on running.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "server/mgt_svr.h"
#include "server/mgt_svr_int.h"
#include "partition/part.h"
#include "store/stor.h"
#include "server/vesk_svr.h"
#include "service/filt_part.h"

namespace {

SVRMGT_STATE* ui_state;

[[noreturn]] void input_ended() {
    Sys_trace(0, "VESK: console input ended; the server goes on without the console.\n");
    for (;;)
        Thread_sleep(SYS_WAIT_FOREVER);
}

int read_int() {
    int v = 0;
    if (std::scanf(" %d", &v) == EOF)
        input_ended();
    return v;
}

// The layers' dumps; a layer that is down (clean-up has run) prints nothing.
void filt_info() {
    if (FILT_STATE* pf = Svrmgt_filt(ui_state))
        Filt_info(pf);
}
void filt_debug() {
    if (FILT_STATE* pf = Svrmgt_filt(ui_state))
        Filt_debug(pf);
}
void stor_debug() {
    if (FILT_STATE* pf = Svrmgt_filt(ui_state); pf != nullptr && pf->pstormgt != nullptr)
        Stor_mgt_debug(pf->pstormgt);
}
void part_debug(UCHAR detail) {
    if (PART_STATE* pp = Svrmgt_part(ui_state))
        Part_debug(pp, detail);
}
void repl_debug() {
    if (PART_STATE* pp = Svrmgt_part(ui_state))
        Repl_debug(&pp->repl);
}
void prot_debug(UCHAR detail) {
    if (PROT_STATE* pprot = Svrmgt_prot(ui_state))
        Prot_debug(pprot, detail);
}

void cmd_s() {
    std::printf("\n");
    filt_info();
    std::printf("\n");
}
void cmd_p() {
    std::printf("\n");
    if (PART_STATE* pp = Svrmgt_part(ui_state))
        Part_info(pp);
    std::printf("\n");
}
void cmd_m() {
    std::printf("\n\n");
}
void cmd_x() {
    int cap = read_int();
    std::printf("UI set capacity to %d \n", cap);
}
void cmd_n() {
    Svrmgt_print_nborq(ui_state);
}
void cmd_h() {
    if (PART_STATE* pp = Svrmgt_part(ui_state))
        Part_print_hosts(pp);
    std::printf("\n");
    Svrmgt_print_nborq(ui_state);
}
void cmd_l() {
    std::printf("UI leave cluster...");
}
void cmd_f() {
    char host[64];
    unsigned n = 0;
    if (std::scanf(" %63s %u", host, &n) == EOF)
        input_ended();
}
void cmd_q() {
    const int qid = read_int();
    if (PART_STATE* pp = Svrmgt_part(ui_state); pp != nullptr && qid >= 0)
        Repl_qd_print(&pp->repl, ULONG(qid), 0);
}
void cmd_r() {
    if (PART_STATE* pp = Svrmgt_part(ui_state))
        Repl_info(&pp->repl);
}
// The request service's access trace display: each request traced as it is served.
void cmd_display_on() {
    filt_display = 1;
}
void cmd_display_off() {
    filt_display = 0;
}
void cmd_b() {
    std::printf("%s\n", std::string(72, '-').c_str());
}
void cmd_A() {
    part_debug(1);
}
void cmd_L() {
    std::printf("\n");
    part_debug(0);
}
void cmd_F() {
    filt_debug();
}
void cmd_S() {
    stor_debug();
}
void cmd_R() {
    repl_debug();
}
void cmd_V() {
    Svrmgt_debug(ui_state);
}
void cmd_P() {
    prot_debug(1);
}
void cmd_N() {
    prot_debug(0);
}
void cmd_D() {
    std::printf("\n");
    Svrmgt_debug(ui_state);
    filt_debug();
    stor_debug();
    part_debug(1);
    repl_debug();
    prot_debug(1);
}
void cmd_M() {}

void cmd_help() {
    std::printf("UI commands:\n");
    for (const char* l :
         {"\ts            - show local stores", "\tp            - show partition information",
          "\tm            - show memberhsip information", "\t?            - help (show commands)"})
        std::printf("%s\n", l);
}

void cmd_internal_help() {
    std::printf("Internal UI commands:\n");
    static const char* const kLines[] = {
        "\tb            - print boundary",
        "\td            - display access trace",
        "\tu            - hide access trace",
        "\tD            - show all debug information",
        "\tV\t\t       - show svrmgt debug info",
        "\tS\t\t       - show stor debug info",
        "\tF\t\t       - show pfilt debug info",
        "\tA\t\t       - show part debug info",
        "\tL\t\t       - show part load bal info",
        "\tR\t\t       - show repl debug info",
        "\tM\t\t       - show memb debug info",
        "\tP\t\t       - show protocol debug info",
        "\tN\t\t       - show protocol statistics",
        "\tH\t\t       - show heartbeat debug info",
        "\tq            - view quorum descriptor state",
        "\th            - show partition mgt. host list",
        "\t?            - help (show commands)",
    };
    for (const char* l : kLines)
        std::printf("%s\n", l);
}

struct UiCommand {
    char key;
    void (*action)();
};

const UiCommand kCommands[] = {
    {'s', cmd_s},          {'p', cmd_p},           {'m', cmd_m}, {'x', cmd_x},    {'n', cmd_n},
    {'h', cmd_h},          {'l', cmd_l},           {'f', cmd_f}, {'q', cmd_q},    {'r', cmd_r},
    {'d', cmd_display_on}, {'u', cmd_display_off}, {'b', cmd_b}, {'A', cmd_A},    {'L', cmd_L},
    {'F', cmd_F},          {'S', cmd_S},           {'R', cmd_R}, {'V', cmd_V},    {'P', cmd_P},
    {'N', cmd_N},          {'D', cmd_D},           {'M', cmd_M}, {'?', cmd_help}, {'i', cmd_internal_help},
};

void skip_line() {
    for (int c = std::getchar(); c != '\n'; c = std::getchar())
        if (c == EOF)
            input_ended();
}

} // namespace

void Ui(SVRMGT_STATE* psvrmgt) {
    SYS_ASSERT_TEXT(psvrmgt != NULL && psvrmgt->plocal != NULL, "svrmgt_state.plocal != NULL");
    const ULONG host_id = psvrmgt->plocal->hstat.hinfo.host_id;
    SYS_ASSERT_TEXT(host_id != 0, "host_id != COMM_NULL_HOST_ID");
    ui_state = psvrmgt;
    for (;;) {
        std::printf("*** UI for h %x [s, p, m, x n, l, f hst, ?, i]: ", host_id);
        std::fflush(stdout);
        int c = std::getchar();
        if (c == EOF)
            input_ended();
        if (c == '#') { // a comment: the rest of the line
            skip_line();
            continue;
        }
        const UiCommand* cmd = nullptr;
        for (const UiCommand& u : kCommands)
            if (u.key == c)
                cmd = &u;
        if (cmd != nullptr)
            cmd->action();
        else
            std::printf("UI unknown command: %c -- ignoring\n", c);
        std::fflush(stdout);
        if (std::getchar() == EOF) // the end of the line
            input_ended();
    }
}
