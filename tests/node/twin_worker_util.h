// Node.js grid workers of a daemon running as root run as the installation's worker user, each grid in a
// directory of its own, "<home>/ig_workers/<grid id>/", where they write their traces and model files.
// Helpers of the twin tests to find those files and to see which user a process runs as.
#pragma once

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace twin_workers {

inline std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                out.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The grid directories of an installation ("<home>/ig_workers/<grid id>/").
inline std::vector<std::string> dirs(const std::string& home) {
    std::vector<std::string> out;
    for (const std::string& n : entries(home + "/ig_workers"))
        out.push_back(home + "/ig_workers/" + n + "/");
    return out;
}

// Everything the workers of an installation traced.
inline std::string traces(const std::string& home) {
    std::string all;
    for (const std::string& d : dirs(home))
        for (const std::string& n : entries(d))
            if (n.rfind("vesk_tlog", 0) == 0)
                all += read_all(d + n);
    return all;
}

// The model directories of an installation's workers.
inline std::vector<std::string> model_dirs(const std::string& home) {
    std::vector<std::string> out;
    for (const std::string& d : dirs(home))
        out.push_back(d + "node_DT_models/");
    return out;
}

// The user id of a name, -1 when there is none.
inline long uid_of(const char* name) {
    const passwd* p = getpwnam(name);
    return p != nullptr ? long(p->pw_uid) : -1;
}

// A line of /proc/<pid>/status ("Uid:", "Gid:", "Groups:") without its name, blanks made single.
inline std::string status_line(int pid, const std::string& name) {
    std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) {
            std::istringstream fields(line.substr(name.size()));
            std::string f, out;
            while (fields >> f)
                out += (out.empty() ? "" : " ") + f;
            return out;
        }
    return "";
}

// The worker user must reach the installation: the test network's directory is made private by mkdtemp.
inline void open_to_workers(const std::string& home) {
    const std::string parent = home.substr(0, home.find_last_of('/'));
    chmod(parent.c_str(), 0755);
}

} // namespace twin_workers
