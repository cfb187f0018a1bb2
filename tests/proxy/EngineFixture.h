// A running engine on an ephemeral loopback port, with helpers to act as a
// browser. The host is the process's ProxyHost for the test's duration.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "proxy/ProxySessionServer.h"
#include "tests/proxy/TestNet.h"
#include "tests/support/StandaloneHost.h"

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(host.StartServer(0), 1);
        port = host.Port();
        ASSERT_NE(port, 0);
    }

    void TearDown() override { host.StopServer(); }

    // Sends request on a new browser connection and reads until the engine
    // closes it.
    std::string Exchange(const std::string& request, bool* closed = nullptr)
    {
        TestSocket browser;
        if (!browser.Connect(port)) {
            ADD_FAILURE() << "cannot connect to the engine";
            return std::string();
        }
        browser.SendAll(request);
        return browser.ReadUntilClose(15000, closed);
    }

    static std::string HostLine(unsigned short originPort)
    {
        return "Host: 127.0.0.1:" + std::to_string(originPort) + "\r\n";
    }

    // True when condition holds within timeoutMs (checked every 10 ms).
    static bool Eventually(const std::function<bool()>& condition, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Runs action on another thread; when it does not finish within
    // timeoutMs the test process stops with a message instead of hanging.
    static void Within(int timeoutMs, const char* what, const std::function<void()>& action);

    bool HasLine(const std::string& text)
    {
        for (const std::string& line : host.LineTexts()) {
            if (line == text) {
                return true;
            }
        }
        return false;
    }

    bool HasLinePrefix(const std::string& prefix)
    {
        for (const std::string& line : host.LineTexts()) {
            if (line.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    StandaloneHost host;
    unsigned short port = 0;
};
