// The once-per-process socket library start: the version check, the two
// error boxes and the rule that only a start that worked is cleaned up.
#include "net/WinSockSession.h"
#include "tests/window/WindowTestSupport.h"
#include "window/GuiApplication.h"

namespace {

// True while a start-up is in effect: socket creation works only then.
bool SocketsWork()
{
    win32::SOCKET s = win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0);
    if (s == win32::INVALID_SOCKET)
        return false;
    win32::closesocket(s);
    return true;
}

class Application : public GuiApplication { };

class WinSockSessionTest : public HeadlessTest {
protected:
    void TearDown() override
    {
        win32::WSASetStartupBehaviourForTesting(0, 0);
        HeadlessTest::TearDown();
    }
    Application app;  // empty title, as while the real application is being built
};

TEST_F(WinSockSessionTest, StartsVersionOneOneAndCleansUp)
{
    ASSERT_FALSE(SocketsWork());
    {
        WinSockSession session;
        EXPECT_EQ(session.version, 0x0101);
        session.Start();
        EXPECT_EQ(session.startupResult, 0);
        EXPECT_EQ(session.GrantedVersion(), 0x0101);
        EXPECT_TRUE(SocketsWork());
        EXPECT_TRUE(win32::test::BoxesShown().empty());
    }
    EXPECT_FALSE(SocketsWork());
}

TEST_F(WinSockSessionTest, OtherGrantedVersionIsReportedAndStillCleanedUp)
{
    win32::WSASetStartupBehaviourForTesting(0, 0x0001);  // grants 1.0 only
    {
        WinSockSession session;
        session.Start();
        EXPECT_EQ(session.startupResult, 0);
        EXPECT_EQ(session.GrantedVersion(), 0x0001);
        std::vector<win32::test::BoxRecord> boxes = win32::test::BoxesShown();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "The WinSock version is not the one asked for.\n");
        EXPECT_EQ(boxes[0].caption, "");
        EXPECT_EQ(boxes[0].type & 0xF0u, win32::MB_ICONERROR);
        EXPECT_TRUE(SocketsWork());  // the program goes on with the granted version
    }
    EXPECT_FALSE(SocketsWork());
}

TEST_F(WinSockSessionTest, FailedStartIsReportedAndNotCleanedUp)
{
    // An outer start keeps the library up, so a clean-up made by mistake
    // would take it down and show here.
    win32::WSADATA outer{};
    ASSERT_EQ(win32::WSAStartup(0x0101, &outer), 0);
    win32::WSASetStartupBehaviourForTesting(win32::WSASYSNOTREADY, 0);
    {
        WinSockSession session;
        session.Start();
        EXPECT_EQ(session.startupResult, win32::WSASYSNOTREADY);
        std::vector<win32::test::BoxRecord> boxes = win32::test::BoxesShown();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "WSAStartup() failed.\n");
        win32::WSASetStartupBehaviourForTesting(0, 0);
    }
    EXPECT_TRUE(SocketsWork());
    EXPECT_EQ(win32::WSACleanup(), 0);
    EXPECT_FALSE(SocketsWork());
}

TEST_F(WinSockSessionTest, NeverStartedIsNotCleanedUp)
{
    win32::WSADATA outer{};
    ASSERT_EQ(win32::WSAStartup(0x0101, &outer), 0);
    {
        WinSockSession session;
    }
    EXPECT_TRUE(SocketsWork());
    EXPECT_EQ(win32::WSACleanup(), 0);
}

}  // namespace
