/* A C99 host of the unsigned-long ABI: its header compiles cleanly and the library links and
 * answers, refusing identifiers that do not fit 32 bits instead of cutting them. */
#include <j2534vk/j2534vk_lp64.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    pt_msg_t msgs[3];
    char text[80];
    unsigned long count = 1;
    int failures = 0;
    pt_device_t device;
    if ((char *)&msgs[1].ProtocolID - (char *)&msgs[0].ProtocolID != 4176) failures++;
    if (PassThruGetLastError(NULL) != ERR_NULL_PARAMETER) failures++;
    if (PassThruLogicalConnect(0, 0, 0, NULL, NULL) != ERR_NOT_SUPPORTED) failures++;
    if (PassThruClose(16) != ERR_INVALID_DEVICE_ID) failures++;
    /* 2^32 would be device 0 if it were cut. */
    if (PassThruClose(1UL << 32) != ERR_INVALID_DEVICE_ID) failures++;
    if (PassThruGetLastError(text) != STATUS_NOERROR) failures++;
    if (strcmp(text, "DeviceID 0x100000000 does not fit 32 bits") != 0) failures++;
    if (PassThruReadMsgs(1UL << 32, msgs, &count, 0) != ERR_INVALID_CHANNEL_ID) failures++;
    /* The device scan's hand-out before any scan, and its NULL record. */
    if (PassThruGetNextDevice(&device) != ERR_BUFFER_EMPTY) failures++;
    if (PassThruGetNextDevice(NULL) != ERR_NULL_PARAMETER) failures++;
    if (PassThruScanForDevices(NULL) != ERR_NULL_PARAMETER) failures++;
    memset(msgs, 0, sizeof msgs);
    printf("c99 lp64 host: %d failures\n", failures);
    return failures ? 1 : 0;
}
