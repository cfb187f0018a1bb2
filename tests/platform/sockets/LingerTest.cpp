// closesocket with linger on waits only while sent data is unacknowledged, as WinSock's does.
// The peer reads nothing, so its window closes and a FIN cannot go out: a close that waited
// for the FIN to be acknowledged would wait the whole linger time. The socket is one made by
// socket() with linger set, or one accepted from a lingering listener (the kernel copies the
// listener's linger to it).
#include "tests/platform/sockets/KernelSide.h"
#include "tests/platform/sockets/SocketTestSupport.h"

#include <string>

namespace {

using namespace sockettest;
using namespace std::chrono_literals;

class LingeringClose : public WinSockTest, public ::testing::WithParamInterface<bool> {
protected:
    SilentPeer peer;
    int peerFd = -1;
    std::string sent;
    Sock listener;

    bool Accepted() const { return GetParam(); }

    int Capacity() { return peer.Capacity(Accepted()); }

    // A socket connected to the peer, lingering 60 s, that has sent `bytes` bytes.
    win32::SOCKET ConnectAndSend(int bytes)
    {
        win32::linger on{1, 60};
        const char* option = reinterpret_cast<const char*>(&on);
        win32::SOCKET s;
        if (Accepted()) {
            win32::u_short port;
            listener.s = Listener(&port);
            EXPECT_EQ(win32::setsockopt(listener, win32::SOL_SOCKET, win32::SO_LINGER, option, sizeof(on)), 0);
            peerFd = peer.Connect(port);
            s = win32::accept(listener, nullptr, nullptr);
        } else {
            s = ConnectTo(peer.Port());
            peerFd = peer.Accept();
            EXPECT_EQ(win32::setsockopt(s, win32::SOL_SOCKET, win32::SO_LINGER, option, sizeof(on)), 0);
        }
        EXPECT_GE(peerFd, 0);
        EXPECT_NE(s, win32::INVALID_SOCKET);
        sent.resize(static_cast<size_t>(bytes));
        for (size_t i = 0; i < sent.size(); ++i) {
            sent[i] = static_cast<char>(i * 131 % 251);
        }
        for (int done = 0; done < bytes;) {
            int n = win32::send(s, sent.data() + done, bytes - done, 0);
            if (n <= 0) {
                ADD_FAILURE() << "send: error " << win32::WSAGetLastError();
                break;
            }
            done += n;
        }
        return s;
    }

    static bool WaitUntilAcknowledged(win32::SOCKET s)
    {
        int fd = KernelDescriptorOf(s);
        Clock::time_point deadline = Clock::now() + 5s;
        while (fd >= 0 && UnacknowledgedBytes(fd) != 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return fd >= 0 && UnacknowledgedBytes(fd) == 0;
    }

    // The peer reads at last: every byte, then an orderly end, not a reset.
    void ExpectPeerGetsEverythingThenAnOrderlyEnd()
    {
        bool orderly = false;
        std::string got = SilentPeer::ReadToEnd(peerFd, orderly);
        EXPECT_TRUE(orderly);
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent) << "the bytes differ";
    }

    // Closes `s` with everything acknowledged; `readerInside` keeps a recv blocked in it, so
    // that the thread leaving last may be the reader rather than the closing thread.
    void CloseWithEverythingAcknowledged(bool readerInside)
    {
        int capacity = Capacity();
        ASSERT_GT(capacity, 0);
        win32::SOCKET s = ConnectAndSend(capacity);
        ASSERT_TRUE(WaitUntilAcknowledged(s));
        std::atomic<bool> readerReturned{false};
        std::thread reader;
        if (readerInside) {
            reader = std::thread([&] {
                char byte;
                win32::recv(s, &byte, 1, 0);
                readerReturned = true;
            });
            std::this_thread::sleep_for(200ms);
        }
        auto closing = std::async(std::launch::async, [s] { return win32::closesocket(s); });
        Clock::time_point deadline = Clock::now() + 10s;
        bool returned = closing.wait_until(deadline) == std::future_status::ready;
        while (readerInside && !readerReturned && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(returned && (!readerInside || readerReturned)) << "the close waited for the peer";
        // Reading opens the window, which also ends a close that is still waiting.
        ExpectPeerGetsEverythingThenAnOrderlyEnd();
        EXPECT_EQ(closing.get(), 0);
        if (reader.joinable()) {
            reader.join();
        }
    }
};

TEST_P(LingeringClose, WithEverythingAcknowledgedReturnsAtOnce)
{
    CloseWithEverythingAcknowledged(false);
}

TEST_P(LingeringClose, WithEverythingAcknowledgedReturnsAtOnceWhenACallInsideLeavesLast)
{
    CloseWithEverythingAcknowledged(true);
}

TEST_P(LingeringClose, WithDataStillQueuedWaitsUntilItIsDelivered)
{
    int capacity = Capacity();
    ASSERT_GT(capacity, 0);
    win32::SOCKET s = ConnectAndSend(capacity + 3000);
    auto closing = std::async(std::launch::async, [s] { return win32::closesocket(s); });
    EXPECT_EQ(closing.wait_for(500ms), std::future_status::timeout) << "the close did not wait for queued data";
    ExpectPeerGetsEverythingThenAnOrderlyEnd();
    EXPECT_EQ(closing.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(closing.get(), 0);
}

INSTANTIATE_TEST_SUITE_P(MadeOrAccepted, LingeringClose, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Accepted" : "Made"; });

}  // namespace
