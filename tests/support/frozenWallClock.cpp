// Preloaded into a server under test (LD_PRELOAD): the wall clock stands
// still at 2026-01-01T00:00:00.123456789Z, so that servers started with it
// start at the same instant as far as anything in them can tell. The other
// clocks run as usual.
#include <dlfcn.h>
#include <time.h>

extern "C" int clock_gettime(clockid_t id, struct timespec* now) {
    if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) {
        now->tv_sec = 1767225600;
        now->tv_nsec = 123456789;
        return 0;
    }
    using realFn = int (*)(clockid_t, struct timespec*);
    static auto real = reinterpret_cast<realFn>(::dlsym(RTLD_NEXT, "clock_gettime"));
    return real(id, now);
}
