// Text forms of the simulator's test-facing records, for driving a simulator in another
// process: one line of space-separated name=value fields per record. Portable C++ only; the
// simulator program and the remote client of the Windows tests share it.
#pragma once

#include <string>
#include <vector>

#include "sim_boot.h"
#include "vci_sim.h"

namespace vcisim {

std::string to_hex(const std::vector<uint8_t> &bytes);
bool from_hex(const std::string &text, std::vector<uint8_t> &bytes);

std::string encode_state(const DeviceState &s);
bool decode_state(const std::string &line, DeviceState &s);
std::string encode_record(const DeviceRecord &r);
bool decode_record(const std::string &line, DeviceRecord &r);
std::string encode_fault(const Fault &f);
bool decode_fault(const std::string &line, Fault &f);
std::string encode_request(const Request &r);
bool decode_request(const std::string &line, Request &r);
std::string encode_rx(const RxFrame &f);
bool decode_rx(const std::string &line, RxFrame &f);

std::string encode_boot_state(const BootState &s);
bool decode_boot_state(const std::string &line, BootState &s);
std::string encode_boot_fault(const BootFault &f);
bool decode_boot_fault(const std::string &line, BootFault &f);
// The record without its flash blocks (read those with the flash command).
std::string encode_boot_record(const BootRecord &r);
bool decode_boot_record(const std::string &line, BootRecord &r);

// Bytes of a connection in, whole lines out.
class LineBuffer {
  public:
    void append(const char *data, size_t len) { pending_.append(data, len); }
    // The next whole line without its newline; false when none is complete yet.
    bool next(std::string &line);

  private:
    std::string pending_;
};

// The words of a line (split at spaces); a control command is its first word.
std::vector<std::string> split_words(const std::string &line);
// The value of the word "name=value" among words; "" when there is none.
std::string word_value(const std::vector<std::string> &words, const std::string &name);

} // namespace vcisim
