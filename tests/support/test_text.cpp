// The portable helpers of test_support.h: files, lines and log time stamps.
#include "test_support.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace testsupport {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string strip_timestamp(const std::string &line) {
    size_t i = 0;
    while (i < line.size() && line[i] == ' ')
        ++i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
        ++i;
    if (i < line.size() && line[i] == ' ') ++i;
    return line.substr(i);
}

bool make_dir(const std::string &path) {
#ifdef _WIN32
    return mkdir(path.c_str()) == 0;
#else
    return mkdir(path.c_str(), 0755) == 0;
#endif
}

} // namespace testsupport
