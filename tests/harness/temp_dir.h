// A temporary directory of a test: made under TMPDIR (when set, else /tmp) and removed with everything in it
// when the object goes, also when the test fails. A test host program gets the test network's own directory
// as TMPDIR, so what it makes there goes with the network.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace vesk_test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix) {
        const char* t = getenv("TMPDIR");
        std::string tmpl = std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/" + prefix + "XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary directory " + tmpl);
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The directory with a trailing slash, the form a trace directory and VESK_HOME take.
    std::string slash() const { return path_ + "/"; }

private:
    std::string path_;
};

} // namespace vesk_test
