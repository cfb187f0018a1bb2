#include "tests/app/AppFixture.h"

#include <cstdlib>

#include "app/Settings.h"
#include "foundation/ScopedLock.h"
#include "tests/support/Deadline.h"

void AppTest::SetUp()
{
    std::string buffer = (std::filesystem::temp_directory_path() / "app-XXXXXX").string();
    ASSERT_NE(mkdtemp(buffer.data()), nullptr);
    folder = buffer;
    setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    startDirectory = folder / "start";
    std::filesystem::create_directories(startDirectory);
    originalDirectory = std::filesystem::current_path();
    std::filesystem::current_path(startDirectory);
    win32::test::Reset();
}

void AppTest::TearDown()
{
    if (app) {
        Finish();
    }
    std::filesystem::current_path(originalDirectory);
    std::filesystem::remove_all(folder);
}

int AppTest::Start(const char* commandLine)
{
    app = std::make_unique<Application>();
    app->instance = reinterpret_cast<win32::HINSTANCE>(win32::GetModuleHandleA(nullptr));
    app->commandLine = commandLine;
    initResult = app->Init();
    return initResult;
}

int AppTest::StartWithSetting(const char* name, const char* stored)
{
    std::filesystem::remove_all(folder / "config");
    win32::test::Reset();
    if (stored != nullptr) {
        Store(name, stored);
    }
    return Start();
}

void AppTest::Finish()
{
    EXPECT_EQ(app->Exit(), 0);
    app.reset();
}

std::string AppTest::Stored(const char* name)
{
    TextString text;
    if (ReadRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, name, text) == 0) {
        return "<absent>";
    }
    return text.data;
}

void AppTest::Store(const char* name, const char* text)
{
    ASSERT_EQ(WriteRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, name, text), 1);
}

win32::test::MenuRecord AppTest::ChooseFromMenu(win32::UINT id)
{
    const std::size_t before = win32::test::MenusShown().size();
    win32::test::ScriptMenuChoice(id);
    EXPECT_TRUE(win32::test::RightClickTrayIcon());
    EXPECT_TRUE(win32::test::PumpUntil([&] { return win32::test::MenusShown().size() > before; }, EndToEndMs));
    win32::test::PumpMessages();
    const std::vector<win32::test::MenuRecord> shown = win32::test::MenusShown();
    return shown.size() > before ? shown.back() : win32::test::MenuRecord{};
}

int AppTest::TrayIconResource()
{
    win32::test::TrayIconState state;
    return win32::test::TrayIcon(&state) ? state.iconResource : 0;
}

std::vector<LineView> AppTest::Lines()
{
    std::vector<LineView> lines;
    LogWindow* log = app->Log.get();
    if (log == nullptr) {
        return lines;
    }
    ScopedLock guard(log);
    for (int i = 0; i < log->LineCount(); ++i) {
        const ConsoleLine* line = log->LineAt(i);
        lines.push_back(
            LineView{line->id, line->text.data, line->format.colour, line->format.face.data, line->format.height});
    }
    return lines;
}

std::vector<LineView> AppTest::LinesStartingWith(const std::string& prefix)
{
    std::vector<LineView> found;
    for (const LineView& line : Lines()) {
        if (line.text.rfind(prefix, 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

bool AppTest::WaitForLine(const std::string& prefix, int timeoutMs)
{
    return win32::test::PumpUntil([&] { return !LinesStartingWith(prefix).empty(); }, timeoutMs);
}
