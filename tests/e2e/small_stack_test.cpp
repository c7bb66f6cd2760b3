// Hosts may call from worker threads with small stacks: every call, its deepest path included
// (an ioctl whose failure fetches the VCI's error text, reads and writes of the largest
// messages with their log lines), runs on a 32 KiB thread stack.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <pthread.h>
#include <string>
#include <vector>

#include <j2534vk/j2534vk.h>

#include "test_support.h"
#include "vci_sim.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t STACK = 4 * 32768; // the sanitizers' frames are larger
#else
constexpr size_t STACK = 32768;
#endif

// Runs fn on a new thread with a stack of STACK bytes; a deeper call faults the process.
void on_small_stack(const std::function<void()> &fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, STACK), 0);
    pthread_t thread;
    auto run = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()> *>(&fn)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

void iso15765(pt_msg_t &m, const std::vector<uint8_t> &data) {
    memset(&m, 0, sizeof m);
    m.ProtocolID = ISO15765;
    m.DataSize = static_cast<uint32_t>(data.size());
    memcpy(m.Data, data.data(), data.size());
}

TEST(SmallStack, EveryCallRunsOnA32KiBStack) {
    vcisim::Simulator sim;
    std::string addr = testsupport::unique_loopback();
    ASSERT_TRUE(sim.start(addr));
    std::string name = "vk0;n" + addr;
    std::vector<int32_t> statuses;
    char error_text[80] = "";

    on_small_stack([&] {
        uint32_t id = 0, chan = 0, filter = 0, periodic = 0;
        char fw[80], dll[80], api[80];
        statuses.push_back(PassThruOpen(&name[0], &id));
        statuses.push_back(PassThruReadVersion(id, fw, dll, api));
        statuses.push_back(PassThruConnect(id, ISO15765, 0, 500000, &chan));

        SCONFIG pairs[3] = {{LOOPBACK, 1}, {ISO15765_BS, 0}, {ISO15765_STMIN, 0}};
        SCONFIG_LIST list = {3, pairs};
        statuses.push_back(PassThruIoctl(chan, SET_CONFIG, &list, nullptr));
        statuses.push_back(PassThruIoctl(chan, GET_CONFIG, &list, nullptr));
        uint32_t volts = 0;
        statuses.push_back(PassThruIoctl(chan, READ_VBATT, nullptr, &volts));

        // Messages live on the heap: this thread's stack is the library's.
        std::vector<pt_msg_t> f(4);
        iso15765(f[0], {0xFF, 0xFF, 0xFF, 0xFF});
        iso15765(f[1], {0, 0, 7, 0xE8});
        iso15765(f[2], {0, 0, 7, 0xE0});
        iso15765(f[3], {0, 0, 7, 0xE0, 0x3E, 0x80});
        statuses.push_back(
            PassThruStartMsgFilter(chan, FLOW_CONTROL_FILTER, &f[0], &f[1], &f[2], &filter));
        statuses.push_back(PassThruStartPeriodicMsg(chan, &f[3], &periodic, 2000));

        // The largest message, and a long list of small ones, each with its log line.
        std::vector<uint8_t> big(4128, 0x5A);
        big[0] = big[1] = 0;
        big[2] = 7;
        big[3] = 0xE0;
        std::vector<pt_msg_t> msgs(51, f[2]);
        msgs[0].DataSize = 4128;
        memcpy(msgs[0].Data, big.data(), big.size());
        for (size_t i = 1; i < msgs.size(); ++i) {
            msgs[i].DataSize = 6;
            msgs[i].Data[4] = 0x3E;
        }
        uint32_t n = 1;
        statuses.push_back(PassThruWriteMsgs(chan, msgs.data(), &n, 1000));
        n = 50;
        statuses.push_back(PassThruWriteMsgs(chan, msgs.data() + 1, &n, 1000));
        n = 50;
        PassThruReadMsgs(chan, msgs.data(), &n, 500); // echoes and answers, the big one first

        // An ioctl that fails: the VCI's error text is fetched inside it.
        vcisim::Fault failed;
        failed.kind = vcisim::Fault::STATUS;
        failed.status = ERR_FAILED;
        failed.count = 1;
        sim.arm(0x4A, failed);
        SPARAM params[2] = {{1, 0, 0}, {2, 0, 0}};
        SPARAM_LIST plist = {2, params};
        statuses.push_back(PassThruIoctl(chan, GET_DEVICE_INFO, &plist, nullptr) == ERR_FAILED
                               ? STATUS_NOERROR
                               : ERR_FAILED);
        PassThruGetLastError(error_text);

        statuses.push_back(PassThruStopPeriodicMsg(chan, periodic));
        statuses.push_back(PassThruStopMsgFilter(chan, filter));
        statuses.push_back(LogMsg(id, "small stack"));
        statuses.push_back(PassThruDisconnect(chan));
        statuses.push_back(PassThruClose(id));
    });

    EXPECT_EQ(statuses, std::vector<int32_t>(statuses.size(), STATUS_NOERROR));
    EXPECT_STREQ(error_text, "simulated VCI error");
}

} // namespace
