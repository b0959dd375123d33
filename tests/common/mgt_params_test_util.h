// Helpers of the parameter-file tests: a private VESK_HOME per test, file text in and out, and the
// runtime's trace lines captured from standard error (traces go there before the trace files exist).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class ParamsHomeTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vesk_params_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        ASSERT_EQ(setenv("VESK_HOME", home_.c_str(), 1), 0);
        unsetenv("VESK_CRED_KEY");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    std::string path(const char* name) const { return home_ + "/" + name; }
    void write_file(const char* name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary | std::ios::trunc) << text;
    }
    std::string read_file(const char* name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    unsigned mode_of(const char* name) const {
        struct stat st {};
        if (stat(path(name).c_str(), &st) != 0)
            return 0;
        return st.st_mode & 07777;
    }
    // Names in the directory other than the given ones (leftover temporary files show up here).
    std::string other_files(std::initializer_list<const char*> expected) const {
        std::string extra;
        for (const auto& e : std::filesystem::directory_iterator(home_)) {
            const std::string n = e.path().filename().string();
            bool known = false;
            for (const char* x : expected)
                known = known || n == x;
            if (!known)
                extra += n + " ";
        }
        return extra;
    }
    std::string home_;
};
