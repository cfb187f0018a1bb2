// The headless backend: every window, surface, menu, box and icon lives in
// memory and nothing is shown. Menus and boxes answer from the script the test
// driver (HeadlessDriver.h) filled; without one a menu is dismissed and a box
// gives its default button. Boxes print their caption and text on stderr.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/gui/Backend.h"
#include "platform/gui/HeadlessDriver.h"

namespace win32::gui {

class HeadlessBackend : public Backend {
public:
    // How long an interactive menu or box waits for its answer at most.
    static constexpr int InteractiveLimitMs = 30000;

    enum class Kind { Choose, ChooseText, Dismiss, Interactive };
    struct Script {
        Kind kind = Kind::Dismiss;
        UINT id = 0;  // menu choice or box answer
        std::string label;
        int holdMs = 0;
    };

    const char* Name() const override { return "headless"; }
    int PollDescriptors(pollfd*, int) override { return 0; }
    void Pump() override { }
    SIZE ScreenSize() override;
    POINT CursorPos() override;
    void SetCursorPos(POINT p) override;
    void WindowCreated(HWND) override { }
    void WindowDestroyed(HWND) override { }
    void WindowShown(HWND, bool) override { }
    void WindowChanged(HWND) override { }
    void Present(HWND, const RECT*) override { }
    bool SetForeground(HWND) override { return true; }
    void TrayChanged() override { }
    UINT TrackMenu(const MenuSnapshot& menu, UINT flags, POINT at, HWND owner, ModalLoop& loop) override;
    int ShowMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type,
                       ModalLoop& loop) override;

    // The driver's side.
    void SetScreenSize(SIZE size);
    void Reset();
    void AddMenuScript(Script s);
    void AddBoxScript(Script s);
    bool WaitForMenuOpen(int timeoutMs);
    bool WaitForBoxOpen(int timeoutMs);
    bool IsMenuOpen();
    bool AnswerMenu(UINT id);
    bool AnswerBox(int answer);
    std::vector<test::MenuRecord> Menus();
    std::vector<test::BoxRecord> Boxes();

private:
    // One open menu or box, as the driver sees it.
    struct Open {
        bool open = false;
        bool interactive = false;
        std::optional<int> answer;
        std::shared_ptr<ThreadQueue> queue;
    };
    // Runs the modal loop for a script entry; the answer, or nullopt when the
    // loop ended on WM_QUIT or the interactive limit.
    std::optional<int> Hold(const Script& s, Open& slot, ModalLoop& loop);

    std::mutex mutex_;
    std::condition_variable changed_;
    SIZE screen_{1280, 1024};
    POINT cursor_{0, 0};
    std::deque<Script> menuScripts_;
    std::deque<Script> boxScripts_;
    std::vector<test::MenuRecord> menus_;
    std::vector<test::BoxRecord> boxes_;
    Open menu_;
    Open box_;
};

// The headless backend when it is the one in use, else null.
HeadlessBackend* Headless();

}  // namespace win32::gui
