// The tray icon as a StatusNotifierItem, against a private dbus-daemon with a
// watcher of the test's own and the test as the host: the item registers with
// its properties, pictures and menu; NIM_MODIFY and NIM_DELETE reach the host;
// the menu's layout is the one the program tracks and a host's click chooses in
// it; Activate and ContextMenu are the icon's clicks; the icon moves between
// the item, the X tray and the stand-in window as watchers and hosts come and go.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "SniSession.h"
#include "tests/support/Deadline.h"

namespace zorvan::x11test {
namespace {

constexpr std::uint32_t IconBrown = 0xB8652A;  // the body colour of icon 101
constexpr std::uint32_t StoppedRed = 0xE01818;  // the corners of icon 103
constexpr const char* Menu = "com.canonical.dbusmenu";
constexpr const char* Item = "org.kde.StatusNotifierItem";

bool Near(const std::uint8_t* argb, std::uint32_t rgb, int tolerance)
{
    return argb[0] > 200 && std::abs(argb[1] - static_cast<int>(rgb >> 16)) <= tolerance &&
        std::abs(argb[2] - static_cast<int>((rgb >> 8) & 0xFF)) <= tolerance &&
        std::abs(argb[3] - static_cast<int>(rgb & 0xFF)) <= tolerance;
}

int CountNear(const std::vector<std::uint8_t>& argb, std::uint32_t rgb)
{
    int n = 0;
    for (size_t i = 0; i + 3 < argb.size(); i += 4)
        n += Near(&argb[i], rgb, 40);
    return n;
}

class X11Sni : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
        ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
        ASSERT_TRUE(host.Ok());
    }
    void StartWatcher(bool hostRegistered = true)
    {
        watcher = std::make_unique<TestWatcher>(bus.Address(), hostRegistered);
        ASSERT_TRUE(watcher->Ok());
    }
    void StartProbe(std::vector<std::string> env = {})
    {
        env.push_back(bus.Env());
        probe = x11test::StartProbe(x, {}, env);
        ASSERT_TRUE(probe->WaitLine("ready", EndToEndMs));
    }
    std::string RegisteredItem()
    {
        std::string item = watcher->WaitItem(EndToEndMs);
        EXPECT_FALSE(item.empty()) << "no item registered";
        return item;
    }
    bool WaitFor(const std::function<bool()>& condition, int timeoutMs = EndToEndMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    bool Docked()
    {
        for (const std::string& id : x.WindowsOfClass("ZorvanTrayIcon", false))
            if (!x.Parent(id).empty() && x.Parent(id) != "?" && x.Viewable(id))
                return true;
        return false;
    }
    bool StandIn()
    {
        for (const std::string& id : x.WindowsOfClass("ZorvanTrayIcon"))
            if (x.Parent(id).empty())
                return true;
        return false;
    }

    XSession x;
    DbusDaemon bus;
    TestHost host{bus.Address()};
    std::unique_ptr<TestWatcher> watcher;
    std::unique_ptr<Child> probe;
};

TEST_F(X11Sni, ItemRegistersWithItsPropertiesPicturesAndMenu)
{
    StartWatcher();
    StartProbe();
    const std::string item = RegisteredItem();
    EXPECT_EQ(item.rfind("org.kde.StatusNotifierItem-", 0), 0u) << item;
    EXPECT_EQ(host.StringProperty(item, "Category"), "ApplicationStatus");
    EXPECT_EQ(host.StringProperty(item, "Status"), "Active");
    EXPECT_EQ(host.StringProperty(item, "Id"), "x11_probe");
    EXPECT_EQ(host.StringProperty(item, "Title"), "Zorvan プロキシ");
    EXPECT_EQ(host.ToolTipTitle(item), "Zorvan プロキシ");
    EXPECT_EQ(host.StringProperty(item, "IconName"), "");  // nothing installed here
    EXPECT_FALSE(host.BoolProperty(item, "ItemIsMenu"));
    EXPECT_EQ(host.ObjectProperty(item, "Menu"), "/MenuBar");

    auto pixmaps = host.Pixmaps(item);
    std::vector<int> sizes;
    for (const auto& [size, bytes] : pixmaps) {
        sizes.push_back(size);
        EXPECT_EQ(bytes.size(), static_cast<size_t>(size) * size * 4) << size;
        // ARGB in network order: the brown body shows at every size, not premultiplied.
        EXPECT_GT(CountNear(bytes, IconBrown), size * size / 20) << size;
        EXPECT_EQ(bytes[0], 0) << "the corner is transparent at " << size;
    }
    for (int wanted : {16, 22, 24, 32, 48, 64})
        EXPECT_NE(std::find(sizes.begin(), sizes.end(), wanted), sizes.end()) << wanted;
    // The icon is on the host's panel only: no tray window and no stand-in.
    EXPECT_TRUE(x.WindowsOfClass("ZorvanTrayIcon", false).empty());
}

TEST_F(X11Sni, IconNameIsTheInstalledIconsName)
{
    const std::string data = std::string(ZORVAN_TEST_OUTPUT_DIR) + "/sni-icons";
    std::filesystem::create_directories(data + "/icons/hicolor/32x32/apps");
    std::ofstream(data + "/icons/hicolor/32x32/apps/zorvan-proxy.png") << "png";
    StartWatcher();
    StartProbe({"XDG_DATA_HOME=" + data});
    const std::string item = RegisteredItem();
    EXPECT_EQ(host.StringProperty(item, "IconName"), "zorvan-proxy");
    EXPECT_EQ(host.StringProperty(item, "IconThemePath"), "");  // a folder hosts search anyway
    std::filesystem::remove_all(data);
}

TEST_F(X11Sni, ModifySendsNewIconAndTipAndDeleteRemovesTheItem)
{
    StartWatcher();
    StartProbe();
    const std::string item = RegisteredItem();
    const int icons = host.Signals("NewIcon"), tips = host.Signals("NewToolTip");
    std::string window = x.FindWindow("^Zorvan probe$", EndToEndMs);
    ASSERT_TRUE(x.Xdo({"windowfocus", "--sync", window, "key", "m"}));
    ASSERT_TRUE(probe->WaitLine("notify 1", EndToEndMs));
    EXPECT_TRUE(host.WaitSignal("NewIcon", icons, EndToEndMs));
    EXPECT_TRUE(host.WaitSignal("NewToolTip", tips, EndToEndMs));
    EXPECT_EQ(host.ToolTipTitle(item), "Zorvan 停止中");
    for (const auto& [size, bytes] : host.Pixmaps(item))
        EXPECT_GT(CountNear(bytes, StoppedRed), 0) << size;

    ASSERT_TRUE(x.Xdo({"key", "d"}));
    ASSERT_TRUE(probe->WaitLine("notify 1", EndToEndMs));
    EXPECT_TRUE(WaitFor([&] { return watcher->Items().empty(); })) << "the item stayed on the bus";
}

TEST_F(X11Sni, LayoutIsTheTrackedMenuAndAClickChoosesInIt)
{
    StartWatcher();
    StartProbe();
    const std::string item = RegisteredItem();
    LayoutItem root;
    unsigned revision = 0;
    ASSERT_TRUE(host.GetLayout(item, &root, &revision));
    // The host's question made the program build and track its menu, shown nowhere.
    EXPECT_TRUE(probe->WaitLine("menu-open", EndToEndMs));
    EXPECT_TRUE(probe->WaitLine("menu 0", EndToEndMs));
    EXPECT_TRUE(x.WindowsOfClass("ZorvanMenu").empty());

    EXPECT_EQ(root.id, 0);
    EXPECT_EQ(root.Prop("children-display"), "submenu");
    ASSERT_EQ(root.children.size(), 5u);
    const auto& top = root.children;
    EXPECT_EQ(top[0].id, 1001);
    EXPECT_EQ(top[0].Prop("label"), "ログを開く");
    EXPECT_EQ(top[0].Prop("toggle-type"), "");
    EXPECT_EQ(top[1].Prop("type"), "separator");
    EXPECT_EQ(top[2].Prop("label"), "速度");
    EXPECT_EQ(top[2].Prop("children-display"), "submenu");
    EXPECT_GE(top[2].id, 0x40000000);  // not a command
    ASSERT_EQ(top[2].children.size(), 2u);
    EXPECT_EQ(top[2].children[0].id, 2001);
    EXPECT_EQ(top[2].children[0].Prop("toggle-type"), "radio");
    EXPECT_EQ(top[2].children[0].Prop("toggle-state"), "1");
    EXPECT_EQ(top[2].children[1].Prop("toggle-type"), "radio");
    EXPECT_EQ(top[2].children[1].Prop("toggle-state"), "0");
    EXPECT_EQ(top[3].id, 1002);
    EXPECT_EQ(top[3].Prop("enabled"), "0");
    EXPECT_EQ(top[4].id, 1003);
    EXPECT_EQ(top[4].Prop("enabled"), "");

    // AboutToShow fetches the menu again; it did not change.
    bool needUpdate = true;
    ASSERT_TRUE(host.AboutToShow(item, 0, &needUpdate));
    EXPECT_FALSE(needUpdate);
    EXPECT_TRUE(probe->WaitLine("menu 0", EndToEndMs));

    // A click chooses as a click in the popup does; a disabled item chooses nothing.
    ASSERT_TRUE(host.Clicked(item, 2002));
    EXPECT_TRUE(probe->WaitLine("menu 2002", EndToEndMs));
    ASSERT_TRUE(host.Clicked(item, 1002));
    EXPECT_TRUE(probe->WaitLine("menu 0", EndToEndMs)) << "after the choice the menu is fetched again";
    // No second "menu" line for the disabled item: it did not even ask.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(probe->LinesStartingWith("menu 1002").empty());
}

TEST_F(X11Sni, ActivateIsADoubleClickAndContextMenuARightClick)
{
    StartWatcher();
    StartProbe();
    const std::string item = RegisteredItem();
    ASSERT_TRUE(host.Call(item, "/StatusNotifierItem", Item, "Activate", "ii", 10, 10));
    for (const char* line : {"tray 513", "tray 514", "tray 515", "tray 514"})
        EXPECT_TRUE(probe->WaitLine(line, EndToEndMs)) << line;
    ASSERT_TRUE(host.Call(item, "/StatusNotifierItem", Item, "SecondaryActivate", "ii", 10, 10));
    EXPECT_TRUE(probe->WaitLine("tray 515", EndToEndMs));
    // A host that leaves the menu to the item: the program's own popup opens.
    ASSERT_TRUE(host.Call(item, "/StatusNotifierItem", Item, "ContextMenu", "ii", 10, 10));
    EXPECT_TRUE(probe->WaitLine("tray 516", EndToEndMs));
    EXPECT_TRUE(probe->WaitLine("menu-open", EndToEndMs));
    EXPECT_TRUE(WaitFor([&] { return !x.WindowsOfClass("ZorvanMenu").empty(); }, EndToEndMs));
    ASSERT_TRUE(x.WaitGrabbed(EndToEndMs)) << "the menu never took the keyboard";
    ASSERT_TRUE(x.Xdo({"key", "Escape"}));
    EXPECT_TRUE(probe->WaitLine("menu 0", EndToEndMs));
}

TEST_F(X11Sni, AWatcherThatQuitsAndComesBackGetsTheItemAgain)
{
    ASSERT_TRUE(x.StartTray());
    StartWatcher();
    StartProbe();
    const std::string first = RegisteredItem();
    EXPECT_FALSE(Docked());
    watcher.reset();
    EXPECT_TRUE(WaitFor([&] { return Docked(); })) << "the icon did not go to the tray";
    StartWatcher();
    const std::string again = RegisteredItem();
    EXPECT_FALSE(again.empty());
    EXPECT_TRUE(WaitFor([&] { return !Docked(); })) << "the tray icon stayed";
    // The new item answers.
    EXPECT_EQ(host.StringProperty(again, "Category"), "ApplicationStatus");
}

TEST_F(X11Sni, WithoutAHostTheIconDocksInTheTrayUntilOneRegisters)
{
    ASSERT_TRUE(x.StartTray());
    StartWatcher(false);
    StartProbe();
    EXPECT_TRUE(WaitFor([&] { return Docked(); })) << "no watcher host: the icon docks as today";
    EXPECT_TRUE(watcher->Items().empty());
    watcher->RegisterHost();
    EXPECT_FALSE(RegisteredItem().empty());
    EXPECT_TRUE(WaitFor([&] { return !Docked(); }));
}

TEST_F(X11Sni, AWatcherThatRefusesTheItemLeavesTheIconInTheTray)
{
    ASSERT_TRUE(x.StartTray());
    watcher = std::make_unique<TestWatcher>(bus.Address(), true, true);
    ASSERT_TRUE(watcher->Ok());
    StartProbe();
    ASSERT_TRUE(WaitFor([&] { return Docked(); })) << "refused, the icon should dock";
    const auto docked = x.WindowsOfClass("ZorvanTrayIcon", false);
    // The icon refreshes twice a second (the probe's tray timer is off, so a key
    // does it): it stays in the tray and the watcher is not asked again.
    std::string window = x.FindWindow("^Zorvan probe$", EndToEndMs);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(x.Xdo({"windowfocus", "--sync", window, "key", "m"}));
        ASSERT_TRUE(probe->WaitLine("notify 1", EndToEndMs));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(x.WindowsOfClass("ZorvanTrayIcon", false), docked);
    EXPECT_EQ(watcher->Refused(), 1);
}

TEST_F(X11Sni, WithoutAWatcherTheIconDocksInTrayerAsBefore)
{
    ASSERT_TRUE(x.StartTray());
    StartProbe();
    EXPECT_TRUE(WaitFor([&] { return Docked(); }));
}

TEST_F(X11Sni, TheFormCanBeForced)
{
    struct Case {
        const char* form;
        bool item, docked, standIn;
    };
    for (const Case& c : {Case{"xembed", false, true, false}, Case{"window", false, false, true}}) {
        SCOPED_TRACE(c.form);
        ASSERT_TRUE(x.StartTray());
        StartWatcher();
        StartProbe({std::string("ZORVAN_TRAY=") + c.form});
        EXPECT_TRUE(WaitFor([&] { return c.docked ? Docked() : StandIn(); }));
        EXPECT_EQ(!watcher->Items().empty(), c.item);
        probe.reset();
        watcher.reset();
        x.StopTray();
    }
    // Forced onto the bus, the item waits for a watcher instead of docking.
    ASSERT_TRUE(x.StartTray());
    StartProbe({"ZORVAN_TRAY=sni"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(x.WindowsOfClass("ZorvanTrayIcon", false).empty());
    StartWatcher(false);
    EXPECT_FALSE(RegisteredItem().empty());
}

}  // namespace
}  // namespace zorvan::x11test
