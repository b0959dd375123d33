// A test host program (part_host, svc_host, prot_host) on a namespace host, driven one command per line;
// each command ends with "OK <word>". The process is ended when the object goes away.
#pragma once

#include "netns.h"

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

struct Driven {
    std::unique_ptr<vesk::testnet::Proc> proc;
    size_t off = 0;

    // Starts the program; false unless it printed "READY" within `ready`.
    bool start(vesk::testnet::Host& h, const std::vector<std::string>& argv, std::chrono::seconds ready) {
        proc = h.spawn(argv, {}, true);
        return proc->wait_output("READY", ready);
    }
    // Runs a command; its output up to "OK <word>", or "" on an error, a dead host or the deadline.
    std::string cmd(const std::string& c, std::chrono::seconds limit = std::chrono::seconds(180)) {
        const std::string word = c.substr(0, c.find(' '));
        if (!proc->write_line(c))
            return "";
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::string out = proc->output();
            const std::string seg = out.size() > off ? out.substr(off) : "";
            const size_t ok = seg.find("OK " + word + "\n");
            if (ok != std::string::npos) {
                off += ok + 4 + word.size();
                return seg.substr(0, ok + 4 + word.size());
            }
            if (seg.find("ERR") != std::string::npos || !proc->running() ||
                std::chrono::steady_clock::now() > deadline) {
                off = out.size();
                return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

// Every host's record to every other host, as server management carries them; "" or what failed.
inline std::string exchange_records(std::vector<Driven>& hosts) {
    std::vector<std::string> rec;
    for (Driven& d : hosts) {
        std::smatch m;
        const std::string out = d.cmd("hinfo");
        if (!std::regex_search(out, m, std::regex("HINFO (\\S+) ([0-9a-f]+)")))
            return "no host record";
        rec.push_back(m[1].str() + " " + m[2].str());
    }
    for (size_t i = 0; i < hosts.size(); ++i)
        for (size_t j = 0; j < hosts.size(); ++j)
            if (i != j && hosts[j].cmd("peer " + rec[i]).empty())
                return "a host record was refused";
    return "";
}
