// The application object in the test process on the headless backend: a
// temporary XDG config folder (so the registry file is the test's own), a
// start directory of its own, Init and Exit as the entry point calls them,
// and the GUI thread's messages pumped by the test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/Application.h"
#include "app/LogWindow.h"
#include "platform/gui/HeadlessDriver.h"

struct LineView {
    int id;
    std::string text;
    win32::COLORREF colour;
    std::string face;
    int height;
};

class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the application object and runs Init with this command-line text.
    int Start(const char* commandLine = "");
    // Start on a fresh settings file and backend that hold one value
    // (none when stored is null).
    int StartWithSetting(const char* name, const char* stored);
    // Exit and destruction, as at the end of the program.
    void Finish();

    // The value under the program's key; "<absent>" when there is none.
    static std::string Stored(const char* name);
    static void Store(const char* name, const char* text);

    // Right-clicks the tray icon with the answer scripted and handles the
    // messages that follow; the menu that was shown.
    win32::test::MenuRecord ChooseFromMenu(win32::UINT id);
    // The tray icon's resource number (101, 102, 103), 0 without an icon.
    static int TrayIconResource();
    // The log window's lines, oldest first.
    std::vector<LineView> Lines();
    // Lines whose text starts with prefix.
    std::vector<LineView> LinesStartingWith(const std::string& prefix);
    // Pumps until the console holds a line starting with prefix.
    bool WaitForLine(const std::string& prefix, int timeoutMs);

    std::filesystem::path folder;
    std::filesystem::path startDirectory;
    std::filesystem::path originalDirectory;
    std::unique_ptr<Application> app;
    int initResult = -1;
};
