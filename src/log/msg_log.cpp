#include "log/msg_log.h"

#include "log/j2534_log.h"
#include "log/j2534_log_fmt.h"

#include <cstring>

void add_msg_list(LogLine &line, const pt_msg_t *msgs, uint32_t count, bool tx) {
    for (uint32_t i = 0; i < count; ++i) {
        char *p = line.room(2 + MSG_LINE_SIZE);
        p[0] = '\n';
        p[1] = '\t';
        log_msg_line(p + 2, MSG_LINE_SIZE, msgs[i], tx);
        line.commit(2 + strlen(p + 2));
    }
}
