// The line output of the test host programs, which tests read line by line.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

namespace vesk_test {

// Writes one whole line in a single call: the layers below print their own reports on standard output from
// their threads, and a line written piece by piece (as a stream does) could be cut in two by one of them,
// hiding it from the test that waits for it.
inline void put_line(const std::string& s) {
    const std::string line = s + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// One line of the given pieces, put together as a stream would print them.
template <class... A> void say_parts(const A&... a) {
    std::ostringstream o;
    (o << ... << a);
    put_line(o.str());
}

} // namespace vesk_test
