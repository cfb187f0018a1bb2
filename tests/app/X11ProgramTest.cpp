// The program on a private X server with a real tray host, driven as a user
// drives it: the icon docks, curl loads a few pages through the proxy, a
// double click opens the log window with the coloured session lines, and
// Quit in the menu, confirmed in the box, ends the program with exit code 0.
// Under a window manager (openbox) the Quit box is a modal dialog in the
// user's language and the log window tells the desktop whose it is.
#include "app/Settings.h"
#include "tests/proxy/TestNet.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/platform/gui/x11/SniSession.h"
#include "tests/platform/gui/x11/X11Session.h"

namespace zorvan::x11test {
namespace {

constexpr std::uint32_t SessionRed = 0xFF0000;
constexpr std::uint32_t SessionGreen = 0x00C800;
constexpr std::uint32_t BannerBlue = 0x0000FF;

class X11Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
        std::string buffer = (std::filesystem::temp_directory_path() / "x11-program-XXXXXX").string();
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        folder = buffer;
        std::filesystem::create_directories(folder / "start");
        setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string DockedIcon(int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            for (const std::string& id : x.WindowsOfClass("ZorvanTrayIcon", false)) {
                if (!x.Parent(id).empty() && x.Parent(id) != "?" && x.Viewable(id)) {
                    return id;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (const std::string& id : x.WindowsOfClass("ZorvanTrayIcon", false)) {
            ADD_FAILURE() << "icon window " << id << ": parent '" << x.Parent(id) << "', "
                          << (x.Viewable(id) ? "viewable" : "not viewable");
        }
        return "";
    }
    std::vector<std::string> AtCentre(const std::string& id, std::vector<std::string> then)
    {
        Geometry g;
        EXPECT_TRUE(x.WindowGeometry(id, &g));
        std::vector<std::string> args{"mousemove", std::to_string(g.x + g.width / 2),
                                      std::to_string(g.y + g.height / 2)};
        args.insert(args.end(), then.begin(), then.end());
        return args;
    }

    XSession x;
    std::filesystem::path folder;
};

TEST_F(X11Program, ATrayIconALogWindowOfColouredLinesAndQuitFromTheMenu)
{
    OriginServer origin(OriginServer::Respond(HttpResponse("<html>a page</html>")));
    ASSERT_TRUE(x.StartTray());
    std::vector<std::string> env = x.Env();
    env.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
    env.push_back("ZORVAN_BACKEND=x11");
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(folder / "start");
    Child program({ZORVAN_PROGRAM}, env, true);
    std::filesystem::current_path(here);

    const std::string icon = DockedIcon(EndToEndMs);
    ASSERT_FALSE(icon.empty()) << "the icon never docked";
    for (int i = 0; i < 3; ++i) {
        int status = 0;
        const std::string page =
            RunCommand("curl -s --max-time 10 -x 127.0.0.1:8080 http://127.0.0.1:" + std::to_string(origin.Port()) +
                           "/page" + std::to_string(i),
                       &status);
        EXPECT_EQ(page, "<html>a page</html>");
    }

    ASSERT_TRUE(x.Xdo(AtCentre(icon, {"click", "--repeat", "2", "--delay", "80", "1"})));
    const std::string window = x.FindWindow("Zorvan - Http Proxy Server for HTTP/1.1", EndToEndMs);
    ASSERT_FALSE(window.empty()) << "the log window did not open";
    Geometry g;
    ASSERT_TRUE(x.WindowGeometry(window, &g));
    Screenshot shot;
    const auto drawn = [&](const Screenshot& s) {
        return s.CountNear(g.x, g.y, g.width, g.height, BannerBlue, 60) > 100 &&
            s.CountNear(g.x, g.y, g.width, g.height, SessionRed, 60) > 50 &&
            s.CountNear(g.x, g.y, g.width, g.height, SessionGreen, 60) > 50;
    };
    EXPECT_TRUE(x.ShotWhen(&shot, drawn, EndToEndMs, OutputPath("x11-log-window.png")));
    EXPECT_GT(shot.CountNear(g.x, g.y, g.width, g.height, BannerBlue, 60), 100) << "the banner";
    EXPECT_GT(shot.CountNear(g.x, g.y, g.width, g.height, SessionRed, 60), 50) << "session 1";
    EXPECT_GT(shot.CountNear(g.x, g.y, g.width, g.height, SessionGreen, 60), 50) << "session 2";

    // Up takes the last item, Quit; Return in the box is its OK.
    // (Apart in time from the double click, so that it is a click of its own.)
    ASSERT_TRUE(x.Xdo(AtCentre(icon, {"sleep", "0.7", "click", "3"})));
    ASSERT_TRUE(x.WaitGrabbed(EndToEndMs)) << "the menu never took the keyboard";
    ASSERT_TRUE(x.Xdo({"key", "--delay", "60", "Up", "Return"}));
    std::vector<std::string> boxes;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(EndToEndMs);
    while (boxes.empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        boxes = x.WindowsOfClass("ZorvanMessageBox");
    }
    ASSERT_EQ(boxes.size(), 1u) << "no box";
    ASSERT_TRUE(x.WaitFocus(boxes[0], EndToEndMs)) << "the box never took the keyboard";
    ASSERT_TRUE(x.Xdo({"key", "Return"}));
    EXPECT_EQ(program.Wait(EndToEndMs), 0);
    EXPECT_TRUE(x.WindowsOfClass("ZorvanTrayIcon", false).empty()) << "the icon went with the program";
    EXPECT_TRUE(program.LinesStartingWith("zorvan-proxy: no display").empty());

    TextString level;
    EXPECT_EQ(ReadRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, RecvPermitSizeValue, level), 1);
    EXPECT_STREQ(level.data, "-1");
}

TEST_F(X11Program, UnderAWindowManagerTheQuitBoxIsAModalDialogInTheUsersLanguageAndTheLogWindowSaysWhoseItIs)
{
    // The class the applications menu's entry expects the program's windows to carry.
    const std::string programClass = DesktopEntryValue(ReadWholeFile(ZORVAN_DESKTOP_ENTRY), "StartupWMClass");
    ASSERT_FALSE(programClass.empty());
    Child wm({"openbox"}, x.Env(), false);
    ASSERT_TRUE(x.WaitWindowManager(EndToEndMs)) << "openbox did not start";
    ASSERT_TRUE(x.StartTray());
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    for (const char* language : {"C.UTF-8", "ja_JP.UTF-8"}) {
        SCOPED_TRACE(language);
        std::vector<std::string> env = x.Env();
        env.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
        env.push_back(std::string("LANG=") + language);
        env.push_back("ZORVAN_TRAY=xembed");
        Child program({ZORVAN_PROGRAM}, env, true);
        const std::string icon = DockedIcon(EndToEndMs);
        ASSERT_FALSE(icon.empty()) << "the icon never docked";

        ASSERT_TRUE(x.Xdo(AtCentre(icon, {"sleep", "0.7", "click", "3"})));
        ASSERT_TRUE(x.WaitGrabbed(EndToEndMs)) << "the menu never took the keyboard";
        ASSERT_TRUE(x.Xdo({"key", "--delay", "60", "Up", "Return"}));
        std::string box;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(EndToEndMs);
        while (box.empty() && std::chrono::steady_clock::now() < end) {
            const std::vector<std::string> boxes = x.WindowsOfClass("ZorvanMessageBox");
            if (!boxes.empty() && !x.Parent(boxes[0]).empty()) {
                box = boxes[0];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_FALSE(box.empty()) << "no Quit box in a window manager's frame";
        ASSERT_TRUE(x.Xdo({"sleep", "0.8"}));
        Screenshot shot;
        ASSERT_TRUE(x.Shot(&shot, OutputPath(std::string("x11-quit-box-") + language + ".png")));

        // The window manager offers no maximising and no sizing; a request to minimise leaves the box up.
        const std::string actions = x.Property(box, "_NET_WM_ALLOWED_ACTIONS");
        EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
        for (const char* action :
             {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"}) {
            EXPECT_EQ(actions.find(action), std::string::npos) << action;
        }
        EXPECT_EQ(x.Property(box, "_NET_WM_STATE"), "_NET_WM_STATE(ATOM) = _NET_WM_STATE_MODAL");
        EXPECT_EQ(x.Property(box, "_NET_WM_VISIBLE_NAME"),
                  "_NET_WM_VISIBLE_NAME(UTF8_STRING) = \"Zorvan - Http Proxy Server for HTTP/1.1\"");
        ASSERT_TRUE(x.Xdo({"windowminimize", box, "sleep", "0.8"}));
        // The box maps itself again when it sees itself iconic; on a busy machine
        // that round through the window manager can take longer than the pause.
        bool viewable = x.Viewable(box);
        const auto back = std::chrono::steady_clock::now() + std::chrono::milliseconds(EndToEndMs);
        while (!viewable && std::chrono::steady_clock::now() < back) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            viewable = x.Viewable(box);
        }
        EXPECT_TRUE(viewable) << "the box was minimised away";
        ASSERT_TRUE(x.Xdo({"windowfocus", box, "key", "Escape"}));  // Cancel: the program goes on

        // The log window: the class the desktop entry names, the process and machine, the icon at several sizes.
        ASSERT_TRUE(x.Xdo(AtCentre(icon, {"sleep", "0.7", "click", "--repeat", "2", "--delay", "80", "1"})));
        std::string window;
        const auto shown = std::chrono::steady_clock::now() + std::chrono::milliseconds(EndToEndMs);
        while (window.empty() && std::chrono::steady_clock::now() < shown) {
            const std::vector<std::string> windows = x.WindowsOfClass(programClass);
            window = windows.empty() ? "" : windows[0];
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_FALSE(window.empty()) << "the log window did not open";
        EXPECT_EQ(x.Property(window, "WM_NAME"), "WM_NAME(UTF8_STRING) = \"Zorvan - Http Proxy Server for HTTP/1.1\"");
        EXPECT_EQ(x.Property(window, "WM_CLASS"),
                  "WM_CLASS(STRING) = \"zorvan-proxy\", \"" +
                      DesktopEntryValue(ReadWholeFile(ZORVAN_DESKTOP_ENTRY), "StartupWMClass") + "\"");
        EXPECT_EQ(x.Property(window, "_NET_WM_PID"), "_NET_WM_PID(CARDINAL) = " + std::to_string(program.pid()));
        EXPECT_EQ(x.Property(window, "WM_CLIENT_MACHINE"), std::string("WM_CLIENT_MACHINE(STRING) = \"") + host + "\"");
        EXPECT_EQ(x.IconSizes(window), (std::vector<int>{16, 24, 32, 48, 64}));

        ::kill(program.pid(), SIGTERM);
        EXPECT_EQ(program.Wait(EndToEndMs), 0);
    }
}

// The menu as a StatusNotifierItem host shows it: every item of the program's
// popup with its id, in order, with the checks and the rate as toggles.
struct Row {
    int id;  // 0: a separator, -1: the submenu
    const char* label;
    const char* toggle;
    const char* state;
};

// Whether the menu has these rows, as ExpectRows checks them.
bool HasRows(const LayoutItem& menu, const std::vector<Row>& rows)
{
    if (menu.children.size() != rows.size())
        return false;
    for (size_t i = 0; i < rows.size(); ++i) {
        const LayoutItem& item = menu.children[i];
        const Row& row = rows[i];
        if (row.id == 0) {
            if (item.Prop("type") != "separator")
                return false;
            continue;
        }
        if ((row.id > 0 && item.id != row.id) || (row.id < 0 && item.Prop("children-display") != "submenu") ||
            item.Prop("label") != row.label || item.Prop("enabled") != "" || item.Prop("toggle-type") != row.toggle ||
            item.Prop("toggle-state") != row.state)
            return false;
    }
    return true;
}

void ExpectRows(const LayoutItem& menu, const std::vector<Row>& rows)
{
    ASSERT_EQ(menu.children.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const LayoutItem& item = menu.children[i];
        const Row& row = rows[i];
        SCOPED_TRACE(std::to_string(i) + " " + row.label);
        if (row.id == 0) {
            EXPECT_EQ(item.Prop("type"), "separator");
            continue;
        }
        if (row.id > 0)
            EXPECT_EQ(item.id, row.id);
        else
            EXPECT_EQ(item.Prop("children-display"), "submenu");
        EXPECT_EQ(item.Prop("label"), row.label);
        EXPECT_EQ(item.Prop("enabled"), "");
        EXPECT_EQ(item.Prop("toggle-type"), row.toggle);
        EXPECT_EQ(item.Prop("toggle-state"), row.state);
    }
}

std::vector<Row> MainMenu(const char* normalLog, const char* service, int serviceId)
{
    return {{-1, "Recv Performance", "", ""},
            {0, "", "", ""},
            {1, "Show Log Window", "", ""},
            {2, "Save Log", "", ""},
            {0, "", "", ""},
            {3, "Output Normal Log", "checkmark", normalLog},
            {4, "Output System Log", "checkmark", "0"},
            {0, "", "", ""},
            {5, "Force Exit All Sessions", "", ""},
            {0, "", "", ""},
            {serviceId, service, "", ""},
            {0, "", "", ""},
            {20000, "Quit", "", ""}};
}

std::vector<Row> RateMenu(int chosen)
{
    static const char* labels[] = {
        "2.50 Kbps ( 0.25 KByte/Sec )",  "5.00 Kbps ( 0.50 KByte/Sec )",    "10.00 Kbps ( 1.00 KByte/Sec )",
        "16.00 Kbps ( 1.60 KByte/Sec )", "20.00 Kbps ( 2.00 KByte/Sec )",   "40.00 Kbps ( 4.00 KByte/Sec )",
        "80.00 Kbps ( 8.00 KByte/Sec )", "160.00 Kbps ( 16.00 KByte/Sec )", "320.00 Kbps ( 32.00 KByte/Sec )"};
    std::vector<Row> rows{{1000, "Full Power", "radio", chosen == 1000 ? "1" : "0"}, {0, "", "", ""}};
    for (int i = 0; i < 9; ++i)
        rows.push_back({1001 + i, labels[i], "radio", chosen == 1001 + i ? "1" : "0"});
    return rows;
}

TEST_F(X11Program, OnAStatusNotifierHostTheMenuIsTheProgramsAndItsChoicesAct)
{
    DbusDaemon bus;
    ASSERT_FALSE(bus.Address().empty());
    TestWatcher watcher(bus.Address());
    ASSERT_TRUE(watcher.Ok());
    TestHost host(bus.Address());
    std::vector<std::string> env = x.Env();
    env.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
    env.push_back(bus.Env());
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(folder / "start");
    Child program({ZORVAN_PROGRAM}, env, true);
    std::filesystem::current_path(here);
    const std::string item = watcher.WaitItem(EndToEndMs);
    ASSERT_FALSE(item.empty()) << "the program did not register its item";

    // A click is a signal the program acts on in its own time: the layout is
    // fetched until it shows the change.
    auto layoutIs = [&](const std::vector<Row>& main, const std::vector<Row>& rates) {
        LayoutItem root;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(EndToEndMs);
        do {
            ASSERT_TRUE(host.GetLayout(item, &root));
            if (HasRows(root, main) && !root.children.empty() && HasRows(root.children[0], rates))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        ExpectRows(root, main);
        ASSERT_FALSE(root.children.empty());
        ExpectRows(root.children[0], rates);
    };
    layoutIs(MainMenu("1", "Stop Http Proxy Service", 6), RateMenu(1000));

    // Each click acts as in the popup, and the next layout shows what it changed.
    ASSERT_TRUE(host.Clicked(item, 1009));
    ASSERT_TRUE(host.Clicked(item, 3));
    ASSERT_TRUE(host.Clicked(item, 6));
    layoutIs(MainMenu("0", "Start Http Proxy Service", 7), RateMenu(1009));
    ASSERT_TRUE(host.Clicked(item, 7));
    layoutIs(MainMenu("0", "Stop Http Proxy Service", 6), RateMenu(1009));

    ASSERT_TRUE(host.Call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", 0, 0));
    EXPECT_FALSE(x.FindWindow("Zorvan - Http Proxy Server for HTTP/1.1", EndToEndMs).empty()) << "no log window";

    // Quit asks first; OK ends the program with the chosen level stored.
    ASSERT_TRUE(host.Clicked(item, 20000));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(EndToEndMs);
    while (x.WindowsOfClass("ZorvanMessageBox").empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<std::string> boxes = x.WindowsOfClass("ZorvanMessageBox");
    ASSERT_EQ(boxes.size(), 1u) << "no confirmation box";
    ASSERT_TRUE(x.WaitFocus(boxes[0], EndToEndMs)) << "the box never took the keyboard";
    ASSERT_TRUE(x.Xdo({"key", "Return"}));
    EXPECT_EQ(program.Wait(EndToEndMs), 0);
    EXPECT_TRUE(watcher.Items().empty()) << "the item went with the program";
    TextString level;
    EXPECT_EQ(ReadRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, RecvPermitSizeValue, level), 1);
    EXPECT_STREQ(level.data, "8");
}

TEST_F(X11Program, InXfcePanelsStatusTrayTheIconShowsAndItsMenuSetsTheRate)
{
    // The panel's settings service is started by the bus: it gets the panel's home.
    const std::filesystem::path home = folder / "home";
    DbusDaemon bus({"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string()});
    ASSERT_FALSE(bus.Address().empty());
    const std::filesystem::path panelConfig = home / ".config/xfce4/xfconf/xfce-perchannel-xml";
    std::filesystem::create_directories(panelConfig);
    // A real StatusNotifierItem host: xfce4-panel with only its status tray.
    std::filesystem::copy_file(ZORVAN_PANEL_CONFIG, panelConfig / "xfce4-panel.xml");
    std::vector<std::string> desktop = x.Env();
    desktop.push_back(bus.Env());
    desktop.push_back("HOME=" + home.string());
    desktop.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    Child wm({"openbox"}, desktop, false);
    ASSERT_TRUE(x.WaitWindowManager(EndToEndMs)) << "openbox did not start";
    Child panel({"xfce4-panel"}, desktop, false);
    TestHost host(bus.Address());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!host.BusHasName("org.kde.StatusNotifierWatcher") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(host.BusHasName("org.kde.StatusNotifierWatcher")) << "the panel's status tray did not start";

    OriginServer origin(OriginServer::Respond(HttpResponse(std::string(96000, 'z'))));
    std::vector<std::string> env = x.Env();
    env.push_back(bus.Env());
    env.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
    Child program({ZORVAN_PROGRAM}, env, true);

    // The icon in the panel: the picture's brown body at the top of the screen.
    Screenshot shot;
    int found = 0, sumX = 0, sumY = 0;
    while (found < 20 && std::chrono::steady_clock::now() < end + std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(x.Shot(&shot, OutputPath("xfce-status-tray.png")));
        found = sumX = sumY = 0;
        for (int y = 0; y < 40; ++y)
            for (int px = 0; px < shot.width; ++px)
                if (shot.CountNear(px, y, 1, 1, 0xB8652A, 40) == 1) {
                    ++found;
                    sumX += px;
                    sumY += y;
                }
    }
    ASSERT_GE(found, 20) << "no icon in the panel";
    EXPECT_TRUE(x.WindowsOfClass("ZorvanTrayIcon", false).empty()) << "the icon should be the panel's item";

    // The panel's own menu: the first item's submenu, its last rate, chosen by keys.
    const std::string at[] = {std::to_string(sumX / found), std::to_string(sumY / found)};
    ASSERT_TRUE(x.Xdo({"mousemove", at[0], at[1], "click", "3"}));
    ASSERT_TRUE(x.WaitGrabbed(EndToEndMs)) << "the panel's menu never took the keyboard";
    ASSERT_TRUE(x.Xdo({"key", "--delay", "150", "Down", "Right", "Up", "Return"}));
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/file";
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    std::string size =
        RunCommand("curl -s -o /dev/null -w '%{size_download}' --max-time 30 -x 127.0.0.1:8080 " + url, &status);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(size, "96000");
    // 32000 bytes a second after the first refill's allowance: well over two seconds.
    EXPECT_GT(seconds, 2.0) << "the rate was not limited";

    LayoutItem root;
    ASSERT_TRUE(host.GetLayout(host.FirstItem(), &root));
    ASSERT_FALSE(root.children.empty());
    ASSERT_EQ(root.children[0].children.size(), 11u);
    EXPECT_EQ(root.children[0].children[10].Prop("toggle-state"), "1") << "320.00 Kbps is not chosen";
    program.Stop();
}

}  // namespace
}  // namespace zorvan::x11test
