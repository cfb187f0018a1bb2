#include "tests/proxy/EngineFixture.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

void EngineTest::Within(int timeoutMs, const char* what, const std::function<void()>& action)
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread worker([&] {
        action();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        finished.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    if (!finished.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done; })) {
        std::fprintf(stderr, "%s did not finish within %d ms\n", what, timeoutMs);
        std::fflush(stderr);
        std::abort();
    }
    lock.unlock();
    worker.join();
}
