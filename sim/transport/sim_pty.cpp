/*
 * Creates a raw-mode pseudo-terminal and returns its master, leaving the slave open.
 */
#include "transport/sim_pty.h"

#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace vcisim {

int open_pty(std::string &path, int &slave) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0 ||
        (slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
        if (master >= 0) close(master);
        return -1;
    }
    termios t{};
    // cfmakeraw turns off line editing, echo and character translation, so frame bytes pass
    // through unchanged. If the attributes cannot be read, the terminal is left as it is.
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    path = name;
    return master;
}

} // namespace vcisim
