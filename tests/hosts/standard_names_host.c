/* A host written with the standard's names only (PASSTHRU_MSG, SCONFIG_LIST, ERR_TIMEOUT,
 * ISO15765_FRAME_PAD, TX_MSG_TYPE, ...), built as C99 and as C++ against both headers: it reads
 * the VIN of the VCI named on the command line over ISO 15765.
 *   standard_names_host "vk0;n127.0.0.5" VIN */
#ifdef STD_HOST_LP64
#include <j2534vk/j2534vk_lp64.h>
/* Under the LP64 header, handles, counts, flags and IDs are declared as unsigned long, so every
   pointer passed to a PassThru call must point at a value of that width. */
typedef unsigned long pt_int;
#else
#include <j2534vk/j2534vk.h>
typedef uint32_t pt_int;
#endif
#include <stdio.h>
#include <string.h>

/* Counts the failed checks; main exits with 1 when this is nonzero. */
static int failures = 0;

/* Never stops the run: on failure it copies the library's last error text into an 80-byte buffer
   and reports it, so every later step still runs and all failures are listed. */
static void expect(int ok, const char *what) {
    if (!ok) {
        char text[80] = "";
        PassThruGetLastError(text);
        fprintf(stderr, "standard names host: %s failed (%s)\n", what, text);
        failures++;
    }
}

/* Zeroes the whole message first, so Data[0..1] stay 0 and the CAN ID sits big-endian in
   Data[2..3]; for example, 0x7E8 gives 00 00 07 E8 with DataSize 4. */
static void can_id(PASSTHRU_MSG *m, pt_int flags, unsigned id) {
    memset(m, 0, sizeof *m);
    m->ProtocolID = ISO15765;
    m->TxFlags = flags;
    m->Data[2] = (unsigned char)(id >> 8);
    m->Data[3] = (unsigned char)id;
    m->DataSize = 4;
}

/* The status bits that mark an indication rather than an answer. */
static int indication(const PASSTHRU_MSG *m) {
    /* The read loop skips messages with any of these bits set and keeps only the first message
       that has none of them. */
    return (m->RxStatus & (TX_MSG_TYPE | START_OF_MESSAGE | TX_DONE | TX_INDICATION)) != 0;
}

int main(int argc, char **argv) {
    pt_int device = 0, channel = 0, filter = 0, count = 0, mv = 0;
    PASSTHRU_MSG mask, pattern, flow, msg, answer;
    SCONFIG params[2];
    SCONFIG_LIST list;
    SBYTE_ARRAY none;
    const char *vin;
    int tries;
    if (argc != 3) return 2;
    vin = argv[2];

    /* Standard spellings that are aliases of the library's own. */
    expect(ERR_TIMEOUT == ERR_TIME_OUT && ERR_INVALID_PROTOCOL_ID == 3 && ERR_INVALID_FLAGS == 6 &&
               ERR_INVALID_TIME_INTERVAL == 11 && ERR_BUFFER_OVERFLOW == 18 &&
               ERR_PIN_INVALID == 19 && ERR_INVALID_BAUDRATE == 25,
           "status names");
    expect(ISO15765_FRAME_PAD == 0x40 && ISO15765_ADDR_TYPE == 0x80 && WAIT_P3_MIN_ONLY == 0x200 &&
               RX_BREAK == 4 && ISO15765_PADDING_ERROR == 0x10 && ISO9141_NO_CHECKSUM == 0x200 &&
               ISO9141_K_LINE_ONLY == 0x1000 && TP2_0_PS == 0x800E,
           "flag names");
    /* Passes only when the header lays out SDEVICE as 80 bytes plus six fields of pt_int width,
       with no extra padding. */
    expect(sizeof(SDEVICE) == 80 + 6 * sizeof(pt_int), "SDEVICE");
    none.NumOfBytes = 0;
    none.BytePtr = NULL;
    /* Passes only when BytePtr lies exactly one pointer width after the start of the struct. */
    expect((char *)&none.BytePtr - (char *)&none == sizeof(void *), "SBYTE_ARRAY");

    expect(PassThruOpen(argv[1], &device) == STATUS_NOERROR, "PassThruOpen");
    expect(PassThruConnect(device, ISO15765, 0, 500000, &channel) == STATUS_NOERROR,
           "PassThruConnect");

    /* Loopback off keeps the host's own transmitted request out of the reads below. */
    params[0].Parameter = LOOPBACK;
    params[0].Value = 0;
    params[1].Parameter = ISO15765_BS;
    params[1].Value = 0;
    list.NumOfParams = 2;
    list.ConfigPtr = params;
    expect(PassThruIoctl(channel, SET_CONFIG, &list, NULL) == STATUS_NOERROR, "SET_CONFIG");
    /* Clears stale frames before the filter and the request, so the read loop cannot accept an old
       frame as the answer. */
    expect(PassThruIoctl(channel, CLEAR_RX_BUFFER, NULL, NULL) == STATUS_NOERROR,
           "CLEAR_RX_BUFFER");
    /* READ_VBATT writes the battery reading through the last argument; a zero reading counts as a
       failure. */
    expect(PassThruIoctl(channel, READ_VBATT, NULL, &mv) == STATUS_NOERROR && mv > 0, "READ_VBATT");

    /* Mask 0x7FF compares all 11 ID bits, so only frames with ID 0x7E8 pass, and flow-control
       frames are sent with ID 0x7E0. */
    can_id(&mask, ISO15765_FRAME_PAD, 0x7FF);
    can_id(&pattern, ISO15765_FRAME_PAD, 0x7E8);
    can_id(&flow, ISO15765_FRAME_PAD, 0x7E0);
    expect(PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filter) ==
               STATUS_NOERROR,
           "PassThruStartMsgFilter");

    /* DataSize 7 is the 4 ID bytes plus the 3 request bytes written at Data[4..6]. */
    can_id(&msg, ISO15765_FRAME_PAD, 0x7E0);
    msg.Data[4] = 0x22;
    msg.Data[5] = 0xF1;
    msg.Data[6] = 0x90;
    msg.DataSize = 7;
    /* count goes in as the number of messages to send and comes back as the number actually sent. */
    count = 1;
    expect(PassThruWriteMsgs(channel, &msg, &count, 1000) == STATUS_NOERROR && count == 1,
           "PassThruWriteMsgs");

    memset(&answer, 0, sizeof answer);
    /* Makes up to 40 reads of 50 ms each. Empty, timed-out and zero-count reads are retried. Any
       other status, or the first message that is not an indication, ends the loop. */
    for (tries = 0; tries < 40; tries++) {
        long st;
        count = 1;
        st = PassThruReadMsgs(channel, &answer, &count, 50);
        if (st == ERR_BUFFER_EMPTY || st == ERR_TIMEOUT || (st == STATUS_NOERROR && count == 0))
            continue;
        expect(st == STATUS_NOERROR, "PassThruReadMsgs");
        if (st != STATUS_NOERROR || !indication(&answer)) break;
    }
    /* The answer keeps the 4 ID bytes and 3 header bytes before the VIN, so a 17-character VIN
       gives a DataSize of 24. */
    expect(answer.DataSize == 7 + strlen(vin) && answer.Data[4] == 0x62 &&
               memcmp(answer.Data + 7, vin, strlen(vin)) == 0,
           "VIN answer");

    /* Tears down in the reverse order of setup: filter, then channel, then device. */
    expect(PassThruStopMsgFilter(channel, filter) == STATUS_NOERROR, "PassThruStopMsgFilter");
    expect(PassThruDisconnect(channel) == STATUS_NOERROR, "PassThruDisconnect");
    expect(PassThruClose(device) == STATUS_NOERROR, "PassThruClose");
    printf("standard names host: %d failures\n", failures);
    /* The exit status is 1 if any check failed; a wrong argument count exits earlier with 2. */
    return failures ? 1 : 0;
}
