// The portable helpers of test_support.h: addresses, files, lines and log time stamps.
#include "test_support.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

std::string unique_loopback() {
    static std::atomic<unsigned> counter{0};
    unsigned pid = static_cast<unsigned>(getpid());
    unsigned n = ++counter;
    // 127.<pid high>.<pid low>.<n>: distinct per process (under Wine, per Wine process while
    // they run), 1..254 per process.
    return "127." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF) + "." +
           std::to_string(1 + (n - 1) % 254);
}

bool in_test_netns() {
    // Only the exact value "1" counts; an unset variable or any other text gives false.
    const char *v = getenv("J2534VK_NETNS");
    return v && std::string(v) == "1";
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    // The same seed and length always give the same bytes, because each byte is the low eight bits
    // of one generator output.
    std::mt19937 gen(seed);
    std::vector<uint8_t> b(n);
    for (uint8_t &x : b)
        x = static_cast<uint8_t>(gen());
    return b;
}

std::string read_file(const std::string &path) {
    // A file that cannot be opened yields an empty string.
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
    // getline drops each '\n', so a final newline adds no empty line, while "a\n\nb" gives three
    // lines with an empty one in the middle.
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

// Returns false whenever mkdir fails, which includes a path that already exists.
bool make_dir(const std::string &path) {
#ifdef _WIN32
    return mkdir(path.c_str()) == 0;
#else
    return mkdir(path.c_str(), 0755) == 0;
#endif
}

} // namespace testsupport
