#include "log/msg_log.h"

#include "log/j2534_log.h"
#include "log/j2534_log_fmt.h"

void add_msg_list(LogLine &line, const MsgRecords &msgs, uint32_t count, bool tx) {
    MsgTime time; // the messages of a write all show time 0: formatted once
    for (uint32_t i = 0; i < count; ++i) {
        char *p = line.room(2 + MSG_LINE_SIZE);
        p[0] = '\n';
        p[1] = '\t';
        line.commit(2 + put_msg_text(p + 2, msgs.head(i), msgs.data(i), tx, time));
    }
}
