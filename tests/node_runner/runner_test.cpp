// The twin runner under real `node`, its addon bound to a scripted worker shim (nshim_script, loaded in
// place of libvesk_node_interop): every instance sees its messages in order with its state carried from one
// message to the next and stored; with a memory bound of 0 instances are dropped and come back from their
// stored state; a handler that throws fails its message without storing what it changed; what a twin
// sends, answers, logs and publishes reaches the shim as given; a model without a handler does not start.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::vector<std::string> lines; // what the shim reported
    std::string err;                // the runner's standard error
};

class Runner : public testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        char tmpl[] = "/tmp/vesk-runner-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }

    // Runs the runner as the daemon would (grid id last) with the model and the script given.
    Outcome run(const std::string& model_js, const std::string& script, const std::string& grid = "42") {
        write("tiny.js", model_js);
        write("script", "model tiny\n" + script);
        const std::string out = (dir / "out").string(), err = (dir / "err").string();
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("LD_LIBRARY_PATH", NSHIM_SCRIPT_DIR, 1);
            setenv("NSHIM_SCRIPT", (dir / "script").c_str(), 1);
            setenv("NSHIM_JS_DIR", dir.c_str(), 1);
            setenv("NSHIM_OUT", out.c_str(), 1);
            freopen(err.c_str(), "w", stderr);
            execl(NODE_PATH, "node", RUNNER_DIR "/index.js", grid.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        Outcome r;
        waitpid(pid, &r.status, 0);
        std::ifstream f(out);
        for (std::string line; std::getline(f, line);)
            r.lines.push_back(line);
        std::stringstream e;
        e << std::ifstream(err).rdbuf();
        r.err = e.str();
        return r;
    }
};

bool has(const Outcome& r, const std::string& line) {
    for (const std::string& l : r.lines)
        if (l == line)
            return true;
    return false;
}

size_t count_prefix(const Outcome& r, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& l : r.lines)
        n += l.rfind(prefix, 0) == 0;
    return n;
}

std::string dump(const Outcome& r) {
    std::string s = "status " + std::to_string(r.status) + "\n" + r.err;
    for (const std::string& l : r.lines)
        s += l + "\n";
    return s;
}

// A model that keeps the payloads of an instance's messages in order.
const char* kPump = R"(
module.exports = {
  create: (id) => ({ id, seen: [] }),
  message: (state, payload, twin) => {
    if (payload === 'boom') { state.seen.push('half'); throw new Error('boom'); }
    state.seen.push(payload);
  },
};
)";

std::string messages(const std::vector<std::string>& ids, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        for (const std::string& id : ids)
            s += "msg " + id + " 7 m" + std::to_string(i) + "\n";
    return s;
}

TEST_F(Runner, EachInstanceSeesItsMessagesInOrderWithItsState) {
    const Outcome r = run(kPump, messages({"i1", "i2", "i3", "i4", "i5"}, 4));
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << dump(r);
    EXPECT_TRUE(has(r, "INIT 42")) << dump(r);
    for (const char* id : {"i1", "i2", "i3", "i4", "i5"}) {
        EXPECT_TRUE(
            has(r, std::string("STATE ") + id + R"( {"id":")" + id + R"(","seen":["m0","m1","m2","m3"]})"))
            << dump(r);
        EXPECT_TRUE(has(r, std::string("LOAD ") + id + " 1"))
            << dump(r); // created once, on its first message
    }
    EXPECT_EQ(count_prefix(r, "DONE "), 20u) << dump(r);
    EXPECT_EQ(count_prefix(r, "DONE i1 1"), 4u) << dump(r);
    EXPECT_EQ(count_prefix(r, "LOAD "), 5u) << dump(r);
    EXPECT_EQ(count_prefix(r, "DROP "), 0u) << dump(r);
}

TEST_F(Runner, WithNoMemoryInstancesAreDroppedAndReloadedFromTheirState) {
    const std::string model = std::string(kPump) + "module.exports.maxMemory = 0;\n";
    const Outcome r = run(model, messages({"a1", "a2", "b1", "b2", "c1", "c2"}, 3));
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << dump(r);
    EXPECT_TRUE(has(r, "MAXMEM 0")) << dump(r);
    for (const char* id : {"a1", "a2", "b1", "b2", "c1", "c2"})
        EXPECT_TRUE(has(r, std::string("STATE ") + id + R"( {"id":")" + id + R"(","seen":["m0","m1","m2"]})"))
            << dump(r);
    EXPECT_GT(count_prefix(r, "DROP "), 0u) << dump(r);
    EXPECT_GT(count_prefix(r, "LOAD "), 6u) << "no instance came back from its stored state\n" << dump(r);
    EXPECT_GT(count_prefix(r, "LOAD a1 2") + count_prefix(r, "LOAD b1 2") + count_prefix(r, "LOAD c1 2") +
                  count_prefix(r, "LOAD a2 2") + count_prefix(r, "LOAD b2 2") + count_prefix(r, "LOAD c2 2"),
              0u)
        << dump(r);
}

TEST_F(Runner, AHandlerThatThrowsFailsItsMessageAndKeepsTheStoredState) {
    const Outcome r = run(kPump, "msg x 7 one\nmsg x 7 boom\nmsg x 7 two\n");
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << dump(r);
    EXPECT_TRUE(has(r, "DONE x -1")) << dump(r);
    // What the failed handler changed is neither stored nor seen by the next message.
    EXPECT_TRUE(has(r, R"(STATE x {"id":"x","seen":["one","two"]})")) << dump(r);
    EXPECT_TRUE(has(r, "LOAD x 2")) << dump(r);
}

TEST_F(Runner, WhatATwinSendsReachesTheShimAsGiven) {
    const char* model = R"(
module.exports = {
  schema: { type: 'object', properties: { n: { type: 'number' } } },
  message: (state, payload, twin) => {
    twin.sendToTwin('peer', 'hello ' + payload);
    twin.sendToSource('ack ' + twin.source + ' ' + twin.id);
    twin.log(3, 4, 'seen ' + payload);
    twin.trace('traced ' + twin.model);
    return { n: 1 };
  },
};
)";
    const Outcome r = run(model, "msg t1 4294967295 p\nmsg t2 9 q\n");
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << dump(r);
    EXPECT_TRUE(has(r, R"(SCHEMA tiny {"type":"object","properties":{"n":{"type":"number"}}})")) << dump(r);
    EXPECT_TRUE(has(r, "TWIN tiny peer hello p")) << dump(r);
    EXPECT_TRUE(has(r, "SOURCE 4294967295 tiny t1 ack -1 t1")) << dump(r); // from outside any grid
    EXPECT_TRUE(has(r, "SOURCE 9 tiny t2 ack 9 t2")) << dump(r);
    EXPECT_TRUE(has(r, "LOG tiny 3 4 seen q")) << dump(r);
    EXPECT_TRUE(has(r, "TRACE traced tiny")) << dump(r);
    EXPECT_TRUE(has(r, R"(STATE t1 {"n":1})")) << dump(r);
}

TEST_F(Runner, RefusesWhatItCannotRun) {
    const struct {
        const char* model;
        const char* grid;
        int status;
        const char* err;
    } cases[] = {
        {"module.exports = {};", "42", 2, "exports no message handler"},
        {"module.exports = { message() {} };", "x", 1, "usage"},
        {"module.exports = { message() {} };", "0", 1, "usage"},
        {"throw new Error('broken model');", "42", 2, "broken model"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.model, "", c.grid);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == c.status) << c.model << " " << dump(r);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << dump(r);
    }
}

// The daemon writes the grid id with "%d": an id above 2^31 arrives negative and means the same grid.
TEST_F(Runner, AGridIdWrittenNegativeIsTheSameGrid) {
    const Outcome r = run(kPump, "msg i 1 z\n", "-2");
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << dump(r);
    EXPECT_TRUE(has(r, "INIT 4294967294")) << dump(r);
}

} // namespace
