/* A host that loads the library by path, then faults in the library or in its own code.
 *   crash_host LIBRARY [--handler] library DEVICE_NAME   opens DEVICE_NAME with an unmapped
 *                                                        output pointer
 *   crash_host LIBRARY [--handler] host                  writes through an unmapped pointer
 *   crash_host LIBRARY [--handler] raise                 raises SIGSEGV itself
 *   crash_host LIBRARY [--handler] cycles                1000 load/unload cycles, a report of
 *                                                        what they left behind, then "host"
 *   crash_host LIBRARY recover NAME1 NAME2               with handlers of its own for SIGSEGV
 *                                                        (jumps back out) and SIGABRT (prints
 *                                                        "abort handler", exits with 43) set
 *                                                        before the load: a library fault in
 *                                                        opening each name, both recovered
 *                                                        from, then abort()
 * --handler installs the host's own SIGSEGV handler before the library is loaded; it prints
 * "host handler" and exits with 42.
 *   crash_host LIBRARY|- --setup SETUP host|library [DEVICE_NAME]
 *                         one fault, with the host's SIGSEGV set up before the load ("-": no
 *                         library) as SETUP: none; siginfo (SA_SIGINFO, prints "siginfo " and
 *                         the fault address, exits with 42); one-shot (SA_RESETHAND, prints
 *                         "one-shot", returns); returning (prints "returning", returns; exits
 *                         with 99 at its fifth call); recover (jumps back out: "recovered",
 *                         exit 0); ignore (SIG_IGN). */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const int handled[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
#define HANDLED_COUNT (sizeof handled / sizeof handled[0])

static void host_handler(int sig) {
    static const char text[] = "host handler\n";
    (void)sig;
    if (write(1, text, sizeof text - 1) < 0) _exit(43);
    _exit(42);
}

static sigjmp_buf recover_point;

static void jump_back(int sig) {
    (void)sig;
    siglongjmp(recover_point, 1);
}

static void abort_handler(int sig) {
    static const char text[] = "abort handler\n";
    (void)sig;
    if (write(1, text, sizeof text - 1) < 0) _exit(44);
    _exit(43);
}

static int recover(const char *library, char **devices) {
    signal(SIGSEGV, jump_back);
    signal(SIGABRT, abort_handler);
    void *lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    int32_t (*open_device)(char *, uint32_t *);
    if (!lib) return 1;
    *(void **)&open_device = dlsym(lib, "PassThruOpen");
    if (!open_device) return 1;
    for (int i = 0; i < 2; ++i) {
        if (sigsetjmp(recover_point, 1) == 0) {
            open_device(devices[i], (uint32_t *)(uintptr_t)16);
            printf("no fault\n");
        } else {
            printf("recovered %d\n", i + 1);
        }
        fflush(stdout);
    }
    abort();
}

static void say(const char *text) {
    if (write(1, text, strlen(text)) < 0) _exit(45);
}

static void siginfo_handler(int sig, siginfo_t *info, void *context) {
    char text[40] = "siginfo ";
    uintptr_t a = (uintptr_t)info->si_addr;
    char digits[24];
    int n = 0;
    (void)sig;
    (void)context;
    do {
        digits[n++] = (char)('0' + a % 10);
        a /= 10;
    } while (a);
    for (size_t at = strlen(text); n > 0; ++at)
        text[at] = digits[--n];
    strcat(text, "\n");
    say(text);
    _exit(42);
}

static void one_shot(int sig) {
    (void)sig;
    say("one-shot\n");
}

static void returning(int sig) {
    static int calls;
    (void)sig;
    say("returning\n");
    if (++calls == 5) _exit(99);
}

static void nodefer(int sig) {
    sigset_t now;
    (void)sig;
    sigprocmask(SIG_SETMASK, NULL, &now);
    say(sigismember(&now, SIGSEGV) ? "SIGSEGV blocked, " : "SIGSEGV open, ");
    say(sigismember(&now, SIGUSR1) ? "SIGUSR1 blocked\n" : "SIGUSR1 open\n");
    _exit(42);
}

static int set_up(const char *setup) {
    struct sigaction a;
    memset(&a, 0, sizeof a);
    sigemptyset(&a.sa_mask);
    if (strcmp(setup, "none") == 0) return 0;
    if (strcmp(setup, "siginfo") == 0) {
        a.sa_sigaction = siginfo_handler;
        a.sa_flags = SA_SIGINFO;
    } else if (strcmp(setup, "one-shot") == 0) {
        a.sa_handler = one_shot;
        a.sa_flags = SA_RESETHAND;
    } else if (strcmp(setup, "returning") == 0) {
        a.sa_handler = returning;
    } else if (strcmp(setup, "recover") == 0) {
        a.sa_handler = jump_back;
    } else if (strcmp(setup, "ignore") == 0) {
        a.sa_handler = SIG_IGN;
    } else if (strcmp(setup, "nodefer") == 0) {
        a.sa_handler = nodefer;
        a.sa_flags = SA_NODEFER;
        sigaddset(&a.sa_mask, SIGUSR1);
    } else {
        return -1;
    }
    return sigaction(SIGSEGV, &a, NULL);
}

/* One fault with the host's set-up, in the host or (with a library) in the library. */
static int one_fault(const char *library, const char *setup, const char *site, const char *device) {
    void *lib = NULL;
    int32_t (*open_device)(char *, uint32_t *) = NULL;
    if (set_up(setup) != 0) return 2;
    if (strcmp(library, "-") != 0) {
        lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return 1;
        *(void **)&open_device = dlsym(lib, "PassThruOpen");
        if (!open_device) return 1;
    }
    if (sigsetjmp(recover_point, 1) != 0) {
        say("recovered\n");
        return 0;
    }
    if (strcmp(site, "library") == 0 && open_device && device)
        open_device((char *)device, (uint32_t *)(uintptr_t)16);
    else
        *(volatile int *)(uintptr_t)16 = 1;
    say("went on\n");
    return 3;
}

static int count_entries(const char *dir) {
    DIR *d = opendir(dir);
    int n = 0;
    if (!d) return -1;
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

static void host_fault(void) {
    *(volatile int *)(uintptr_t)16 = 1;
}

static int cycles(const char *library) {
    struct sigaction before[HANDLED_COUNT];
    int fds = count_entries("/proc/self/fd");
    int threads = count_entries("/proc/self/task");
    for (size_t i = 0; i < HANDLED_COUNT; ++i)
        sigaction(handled[i], NULL, &before[i]);
    for (int i = 0; i < 1000; ++i) {
        void *lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            printf("dlopen failed: %s\n", dlerror());
            return 1;
        }
        dlclose(lib);
    }
    printf("%s\n", dlopen(library, RTLD_NOW | RTLD_NOLOAD) ? "still loaded" : "unloaded");
    for (size_t i = 0; i < HANDLED_COUNT; ++i) {
        struct sigaction now;
        sigaction(handled[i], NULL, &now);
        if (now.sa_handler != before[i].sa_handler) printf("signal %d changed\n", handled[i]);
    }
    printf("descriptors %+d, threads %+d\n", count_entries("/proc/self/fd") - fds,
           count_entries("/proc/self/task") - threads);
    fflush(stdout);
    host_fault();
    return 1;
}

int main(int argc, char **argv) {
    int arg = 2;
    if (argc < 3) return 2;
    if (strcmp(argv[arg], "--setup") == 0 && argc >= 5)
        return one_fault(argv[1], argv[3], argv[4], argc > 5 ? argv[5] : NULL);
    if (strcmp(argv[arg], "--handler") == 0) {
        signal(SIGSEGV, host_handler);
        ++arg;
    }
    if (arg >= argc) return 2;
    const char *mode = argv[arg];
    if (strcmp(mode, "cycles") == 0) return cycles(argv[1]);
    if (strcmp(mode, "recover") == 0 && arg + 2 < argc) return recover(argv[1], argv + arg + 1);

    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        printf("dlopen failed: %s\n", dlerror());
        return 1;
    }
    if (strcmp(mode, "host") == 0) {
        host_fault();
    } else if (strcmp(mode, "raise") == 0) {
        raise(SIGSEGV);
        printf("raise returned\n");
    } else if (strcmp(mode, "library") == 0 && arg + 1 < argc) {
        int32_t (*open_device)(char *, uint32_t *);
        *(void **)&open_device = dlsym(lib, "PassThruOpen");
        if (!open_device) return 1;
        printf("open returned %d\n", open_device(argv[arg + 1], (uint32_t *)(uintptr_t)16));
    }
    return 1;
}
