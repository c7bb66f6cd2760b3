// The boot client of a link: its request and answer packets, its channel (UDP datagrams or the
// link's stream), its boot type and the retry rule. Every answer is matched to its request as
// far as a loader's answer can be: the command always, and for a block write the address where
// the loader names one.
#pragma once

#include <cstdint>
#include <memory>

#include <j2534vk/j2534vk.h>

#include "link/boot/boot_packet.h"
#include "link/j2534_com.h"

class J2534_com;
class BootChannel;

class BootClient : public LinkPart {
  public:
    explicit BootClient(J2534_com &link);
    ~BootClient();
    BootClient(const BootClient &) = delete;
    BootClient &operator=(const BootClient &) = delete;

    // Records the type and opens its channel to host: UDP, or TCP to the VCI.
    int32_t connect(uint16_t type, const char *host);
    // The same without connecting: UDP opens its socket, TCP types use the link as it is.
    int32_t open(uint16_t type, const char *host);
    // Records the type; TCP types talk on the link as it is (the relay's, once selected).
    void set_type(uint16_t type, bool over_relay);
    uint16_t type() const { return boot_type; }
    int32_t close();

    int32_t about(uint32_t *version);
    int32_t get_sn(uint32_t *sn);
    int32_t start_app();
    // About, start programming, the 448 blocks each acknowledged for its own address, then
    // start-application.
    int32_t write_flash(const uint8_t *image, boot_progress_cb progress, void *context);

  private:
    int32_t open_udp(const char *host);
    int32_t connect_tcp(const char *host);
    // Sends the request in tx (header filled here) with up to three attempts.
    int32_t command(uint16_t cmd, uint32_t address, uint16_t length, uint32_t timeout_ms);
    // One send and its answer; *final is set when the answer ends the command at once.
    int32_t attempt(uint32_t timeout_ms, bool *final);
    // Commands 3 and 5: the first four data bytes of the answer.
    int32_t query(uint16_t cmd, uint32_t *value);
    int32_t answer_status() const;

    J2534_com &link;
    uint16_t boot_type = 0;
    std::unique_ptr<BootChannel> channel;
    // Set after an attempt that did not settle cleanly: what it left behind is drained before
    // the next request. A clean exchange costs one send and one receive.
    bool unsettled = true;
    uint8_t tx[BOOT_PACKET_MAX] = {};
    uint8_t rx[BOOT_PACKET_MAX] = {};
};

// The link's boot client, made at its first use.
BootClient &boot_client(J2534_com &link);

// Asks the link's running application to restart into the boot loader: the command's status.
int32_t start_boot(J2534_com &link);

// What an answer of the link's boot type is to a request.
enum class BootMatch {
    OTHER,     // another command's, or a block answer naming another block: skipped
    DONE,      // the request was carried out
    REFUSED,   // a non-zero status: status - 101 for this attempt
    ELSEWHERE, // a block "already written" (13) at another address than the next block's: stop
};
// The command must match. A block answer with status 0 may echo the request's address or give
// 0; status 13 counts only with the next block's address; any other status refuses the block
// whatever address it names.
BootMatch boot_match(const boot_header_t &request, const boot_header_t &answer);
