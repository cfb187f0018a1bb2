// The tray icon and its popup menu, driven as the user drives them: clicks
// on the icon through the headless driver, menu choices, box answers, and
// browsers on loopback through the proxy to a real origin.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "tests/app/AppFixture.h"
#include "tests/proxy/TestNet.h"
#include "tests/support/Deadline.h"

namespace {

using win32::test::MenuItemView;

constexpr win32::UINT Separator = 0;

struct Expected {
    const char* text;  // null for a separator
    win32::UINT id;
    bool checked;
};

void ExpectItems(const std::vector<MenuItemView>& items, const std::vector<Expected>& expected)
{
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        if (expected[i].text == nullptr) {
            EXPECT_TRUE(items[i].separator());
            continue;
        }
        EXPECT_FALSE(items[i].separator());
        EXPECT_EQ(items[i].text, expected[i].text);
        EXPECT_EQ(items[i].id, expected[i].id);
        EXPECT_EQ(items[i].checked(), expected[i].checked);
        EXPECT_EQ(items[i].state & (win32::MFS_GRAYED | win32::MFS_DISABLED), 0u);
    }
}

std::vector<Expected> MainItems(bool normal, bool system, bool running)
{
    return {
        {"Recv Performance", 0, false},
        {nullptr, Separator, false},
        {"Show Log Window", 1, false},
        {"Save Log", 2, false},
        {nullptr, Separator, false},
        {"Output Normal Log", 3, normal},
        {"Output System Log", 4, system},
        {nullptr, Separator, false},
        {"Force Exit All Sessions", 5, false},
        {nullptr, Separator, false},
        running ? Expected{"Stop Http Proxy Service", 6, false} : Expected{"Start Http Proxy Service", 7, false},
        {nullptr, Separator, false},
        {"Quit", 20000, false},
    };
}

std::vector<Expected> RateItems(int level)
{
    const char* labels[] = {
        "2.50 Kbps ( 0.25 KByte/Sec )",  "5.00 Kbps ( 0.50 KByte/Sec )",    "10.00 Kbps ( 1.00 KByte/Sec )",
        "16.00 Kbps ( 1.60 KByte/Sec )", "20.00 Kbps ( 2.00 KByte/Sec )",   "40.00 Kbps ( 4.00 KByte/Sec )",
        "80.00 Kbps ( 8.00 KByte/Sec )", "160.00 Kbps ( 16.00 KByte/Sec )", "320.00 Kbps ( 32.00 KByte/Sec )",
    };
    std::vector<Expected> items = {{"Full Power", 1000, level == -1}, {nullptr, Separator, false}};
    for (int i = 0; i < 9; ++i) {
        items.push_back({labels[i], static_cast<win32::UINT>(1001 + i), level == i});
    }
    return items;
}

std::string Request(unsigned short originPort, const std::string& path = "/", const std::string& extra = "")
{
    const std::string host = "127.0.0.1:" + std::to_string(originPort);
    return "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

TEST_F(AppTest, TheMenuIsExactlyAsTheUserExpectsIt)
{
    ASSERT_EQ(Start(), 1);
    win32::test::MenuRecord shown = ChooseFromMenu(0);
    ExpectItems(shown.items, MainItems(true, false, true));
    ASSERT_FALSE(shown.items.empty());
    ExpectItems(shown.items[0].submenu, RateItems(-1));
    EXPECT_EQ(shown.owner, app->Log->Handle());
    EXPECT_EQ(shown.result, 0u);

    // The check marks and the service item follow the state at the next opening.
    ChooseFromMenu(LogWindow::FirstRateId + 8);
    ChooseFromMenu(LogWindow::NormalLogId);
    ChooseFromMenu(LogWindow::SystemLogId);
    ChooseFromMenu(LogWindow::StopServiceId);
    shown = ChooseFromMenu(0);
    ExpectItems(shown.items, MainItems(false, true, false));
    ExpectItems(shown.items[0].submenu, RateItems(8));
}

TEST_F(AppTest, MenuActionsOnLevelsAndLogSwitches)
{
    ASSERT_EQ(Start(), 1);
    for (win32::UINT id = 1001; id <= 1009; ++id) {
        ChooseFromMenu(id);
        EXPECT_EQ(app->Throttle.GetLevel(), static_cast<int>(id - 1001));
    }
    ChooseFromMenu(1000);
    EXPECT_EQ(app->Throttle.GetLevel(), -1);

    EXPECT_EQ(app->GetNormalLogSwitch(), 1);
    EXPECT_EQ(app->GetSystemLogSwitch(), 0);
    ChooseFromMenu(LogWindow::NormalLogId);
    ChooseFromMenu(LogWindow::SystemLogId);
    EXPECT_EQ(app->GetNormalLogSwitch(), 0);
    EXPECT_EQ(app->GetSystemLogSwitch(), 1);
    ChooseFromMenu(LogWindow::NormalLogId);
    ChooseFromMenu(LogWindow::SystemLogId);
    EXPECT_EQ(app->GetNormalLogSwitch(), 1);
    EXPECT_EQ(app->GetSystemLogSwitch(), 0);

    // Dismissing changes nothing and still refreshes the icon.
    ChooseFromMenu(0);
    EXPECT_EQ(app->Throttle.GetLevel(), -1);
    EXPECT_EQ(TrayIconResource(), 101);
}

TEST_F(AppTest, ShowLogWindowDoubleClickCloseButtonAndMinimise)
{
    ASSERT_EQ(Start(), 1);
    const win32::HWND window = app->Log->Handle();
    EXPECT_FALSE(win32::IsWindowVisible(window));
    ChooseFromMenu(LogWindow::ShowLogWindowId);
    EXPECT_TRUE(win32::IsWindowVisible(window));

    win32::test::PressCloseButton(window);
    win32::test::PumpMessages();
    EXPECT_FALSE(win32::IsWindowVisible(window));
    EXPECT_TRUE(win32::IsWindow(window));
    EXPECT_EQ(win32::test::TrayIcons().size(), 1u);

    win32::test::DoubleClickTrayIcon();
    EXPECT_TRUE(win32::test::PumpUntil([&] { return win32::IsWindowVisible(window) != 0; }, EndToEndMs));
    win32::test::Iconify(window);
    EXPECT_TRUE(win32::test::PumpUntil([&] { return win32::IsWindowVisible(window) == 0; }, EndToEndMs));
    EXPECT_TRUE(win32::test::PumpMessages(100)) << "the program goes on";
}

TEST_F(AppTest, QuitAsksFirstAndOkEndsTheProgramStoringTheLevel)
{
    ASSERT_EQ(Start(), 1);
    ChooseFromMenu(LogWindow::FirstRateId + 2);

    win32::test::ScriptBoxAnswer(win32::IDCANCEL);
    ChooseFromMenu(LogWindow::QuitId);
    auto boxes = win32::test::BoxesShown();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Quit Zorvan Http Proxy Server?");
    EXPECT_EQ(boxes[0].caption, "Zorvan - Http Proxy Server for HTTP/1.1");
    EXPECT_EQ(boxes[0].type, win32::MB_OKCANCEL | win32::MB_ICONQUESTION | win32::MB_TASKMODAL);
    EXPECT_TRUE(win32::test::PumpMessages(100)) << "Cancel: the program goes on";

    win32::test::ScriptBoxAnswer(win32::IDOK);
    ChooseFromMenu(LogWindow::QuitId);
    EXPECT_FALSE(win32::test::PumpMessages(100)) << "OK posts the quit message";
    win32::MSG quit{};
    ASSERT_EQ(win32::GetMessageA(&quit, nullptr, 0, 0), 0);
    EXPECT_EQ(quit.wParam, 0u);
    Finish();
    EXPECT_TRUE(win32::test::TrayIcons().empty());
    EXPECT_EQ(Stored("RecvPermitSize"), "2");
}

TEST_F(AppTest, StopTurnsTheIconAtOnceAndClosesNewConnectionsStartOpensThemAgain)
{
    OriginServer origin(OriginServer::Respond(HttpResponse("hello")));
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(TrayIconResource(), 101);

    // A browser held mid-transfer by an origin that never finishes.
    OriginServer slow([](OriginServer& server, TestSocket& connection, int) {
        connection.ReadHead(EndToEndMs);
        connection.SendAll("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nstart");
        server.HoldUntilStopped();
    });
    TestSocket held;
    ASSERT_TRUE(held.Connect(8080));
    ASSERT_TRUE(held.SendAll(Request(slow.Port())));
    ASSERT_TRUE(slow.WaitForConnections(1, EndToEndMs));

    ChooseFromMenu(LogWindow::StopServiceId);
    EXPECT_EQ(app->ServiceSwitch.Get(), 0);
    EXPECT_EQ(TrayIconResource(), 103) << "at once, through the posted refresh";
    EXPECT_TRUE(held.WaitClosed(EndToEndMs)) << "stopping ends every session";
    EXPECT_EQ(app->Server->SessionCount(), 0);

    TestSocket late;
    ASSERT_TRUE(late.Connect(8080));
    late.SendAll(Request(origin.Port()));
    EXPECT_TRUE(late.WaitClosed(EndToEndMs));
    EXPECT_EQ(late.pending.find("hello"), std::string::npos);
    win32::test::PumpMessages(600);
    EXPECT_EQ(TrayIconResource(), 103) << "the timer keeps the stopped icon";

    ChooseFromMenu(LogWindow::StartServiceId);
    EXPECT_NE(TrayIconResource(), 103);
    TestSocket again;
    ASSERT_TRUE(again.Connect(8080));
    ASSERT_TRUE(again.SendAll(Request(origin.Port())));
    bool closed = false;
    EXPECT_NE(again.ReadUntilClose(EndToEndMs, &closed).find("hello"), std::string::npos);
}

TEST_F(AppTest, ForceExitEndsSessionsWaitingForAllowance)
{
    const std::string body(20000, 'x');
    OriginServer origin(OriginServer::Respond(HttpResponse(body)));
    ASSERT_EQ(Start(), 1);
    ChooseFromMenu(LogWindow::FirstRateId);  // 250 bytes/s: the relays wait for allowance
    std::vector<std::unique_ptr<TestSocket>> browsers;
    for (int i = 0; i < 3; ++i) {
        browsers.push_back(std::make_unique<TestSocket>());
        ASSERT_TRUE(browsers.back()->Connect(8080));
        ASSERT_TRUE(browsers.back()->SendAll(Request(origin.Port())));
    }
    ASSERT_TRUE(win32::test::PumpUntil(
        [&] {
            int answered = 0;
            for (const LineView& line : Lines()) {
                answered += line.text.find("> ← HTTP/1.1 200") != std::string::npos ? 1 : 0;
            }
            return answered == 3;
        },
        EndToEndMs));
    ASSERT_EQ(app->Server->SessionCount(), 3);

    ChooseFromMenu(LogWindow::ForceExitId);
    EXPECT_EQ(app->Server->SessionCount(), 0);
    for (auto& browser : browsers) {
        EXPECT_TRUE(browser->WaitClosed(EndToEndMs));
    }
    EXPECT_EQ(app->ServiceSwitch.Get(), 1) << "the service stays on";
    EXPECT_EQ(app->Throttle.GetLevel(), 0);

    // New sessions are served, and wait for allowance again.
    TestSocket after;
    ASSERT_TRUE(after.Connect(8080));
    ASSERT_TRUE(after.SendAll(Request(origin.Port())));
    EXPECT_TRUE(WaitForLine("<4> ← HTTP/1.1 200", EndToEndMs));
}

TEST_F(AppTest, TheIconShowsActivityWhileSessionsWriteAndIdleAfterwards)
{
    const std::string body(6000, 'y');
    OriginServer origin(OriginServer::Respond(HttpResponse(body)));
    ASSERT_EQ(Start(), 1);
    ChooseFromMenu(LogWindow::FirstRateId + 5);  // 4000 bytes/s: a line every refill for about 1.5 s

    std::atomic<bool> done{false};
    std::thread browser([&] {
        TestSocket socket;
        if (socket.Connect(8080) && socket.SendAll(Request(origin.Port()))) {
            socket.ReadUntilClose(EndToEndMs);
        }
        done = true;
    });
    std::set<int> seen;
    std::set<std::string> statistics;  // every text the one statistics line showed
    std::set<int> statisticsIds;
    while (!done) {
        win32::test::PumpMessages(20);
        seen.insert(TrayIconResource());
        for (const LineView& line : LinesStartingWith("<1> ← recv")) {
            statistics.insert(line.text);
            statisticsIds.insert(line.id);
        }
    }
    browser.join();
    EXPECT_TRUE(seen.count(102)) << "busy while lines were written";
    EXPECT_GE(statistics.size(), 2u) << "the running count was rewritten as the body came";
    EXPECT_EQ(statisticsIds.size(), 1u) << "in place: one line all along";
    EXPECT_EQ(LinesStartingWith("<1> ← recv").size(), 1u);
    EXPECT_EQ(LinesStartingWith("<1> ← recv").back().text.rfind("<1> ← recv    6000 /    6000 Byte (", 0), 0u);
    EXPECT_TRUE(win32::test::PumpUntil([] { return TrayIconResource() == 101; }, EndToEndMs)) << "idle again";
    win32::test::PumpMessages(1100);
    EXPECT_EQ(TrayIconResource(), 101);

    // A mouse move over the icon refreshes it and clears the flag like a tick.
    app->Log->ActivityFlag.Set(1);
    win32::test::SendTrayMouse(512);
    win32::test::PumpMessages();
    EXPECT_EQ(TrayIconResource(), 102);
    EXPECT_EQ(app->Log->ActivityFlag.Get(), 0);
}

// A rate table of the user's names the levels by its rates, as the usual
// table does, and the levels receive at those rates.
TEST_F(AppTest, RecvRatesGiveTheLevelsTheirRatesAndLabels)
{
    Store("RecvRates", "1000 2000 4000 8000 16000 32000 50000 187500 1250000");
    ASSERT_EQ(Start(), 1);
    const win32::test::MenuRecord shown = ChooseFromMenu(1007);
    const char* labels[] = {
        "10.00 Kbps ( 1.00 KByte/Sec )",   "20.00 Kbps ( 2.00 KByte/Sec )",     "40.00 Kbps ( 4.00 KByte/Sec )",
        "80.00 Kbps ( 8.00 KByte/Sec )",   "160.00 Kbps ( 16.00 KByte/Sec )",   "320.00 Kbps ( 32.00 KByte/Sec )",
        "500.00 Kbps ( 50.00 KByte/Sec )", "1875.00 Kbps ( 187.50 KByte/Sec )", "12500.00 Kbps ( 1250.00 KByte/Sec )",
    };
    std::vector<Expected> items = {{"Full Power", 1000, true}, {nullptr, Separator, false}};
    for (int i = 0; i < 9; ++i) {
        items.push_back({labels[i], static_cast<win32::UINT>(1001 + i), false});
    }
    ASSERT_FALSE(shown.items.empty());
    ExpectItems(shown.items[0].submenu, items);
    EXPECT_EQ(app->Throttle.GetLevel(), 6);
    EXPECT_EQ(app->Throttle.GetRate(), 50000);
    EXPECT_EQ(app->Throttle.refill, 25000);
}

// With "RecvSmooth" the throttle is refilled every 50 ms; without it every
// 500 ms, by the icon's timer.
TEST_F(AppTest, RecvSmoothRefillsTwentyTimesASecond)
{
    for (const char* smooth : {"1", "0"}) {
        SCOPED_TRACE(smooth);
        std::filesystem::remove_all(folder / "config");
        Store("RecvSmooth", smooth);
        Store("RecvPermitSize", "8");
        ASSERT_EQ(Start(), 1);
        const int before = app->Throttle.generation;
        const auto start = std::chrono::steady_clock::now();
        win32::test::PumpMessages(1100);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const int refills = app->Throttle.generation - before;
        if (smooth[0] == '1') {
            // A busy machine delays ticks, never adds them; one tick may be
            // due from before the pumping began.
            EXPECT_GE(refills, 5) << seconds << " s";
            EXPECT_LE(refills, seconds * 20 + 2) << seconds << " s";
            EXPECT_EQ(app->Throttle.refill, 1600);
        } else {
            EXPECT_GE(refills, 1) << seconds << " s";
            EXPECT_LE(refills, seconds * 2 + 2) << seconds << " s";
            EXPECT_EQ(app->Throttle.refill, 16000);
        }
        Finish();
    }
}

}  // namespace
