// Test set-up shared by the management library and tool tests: a VESK_HOME of the test's own whose host
// parameters file names the scripted management peer's port, so that the library (or a vesk process started
// with that environment) talks to the peer as to the local daemon.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace vesk_test {

class TempHome {
public:
    TempHome() {
        char tmpl[] = "/tmp/vesk-mgt-test-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& dir() const { return dir_; }
    // VESK_HOME's value: the directory with a trailing slash.
    std::string home() const { return dir_ + "/"; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // A host parameters file whose management port is the given one.
    void write_host_params(unsigned mgt_port) const {
        write("vesk_params.txt", "mgt_port          " + std::to_string(mgt_port) + "\n");
    }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream f(path(name));
        f << text;
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

private:
    std::string dir_;
};

} // namespace vesk_test
