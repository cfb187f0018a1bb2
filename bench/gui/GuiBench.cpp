// Speed of the desktop layer's two hot paths: a session thread drawing a log
// line into the log window's memory DC, and a message posted to a thread that
// waits in GetMessage (there and back).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/Win32.h"

using namespace win32;

namespace {

const char* LogFace = "\xEF\xBC\xAD\xEF\xBC\xB3 \xEF\xBC\xB0\xE3\x82\xB4\xE3\x82\xB7\xE3\x83\x83\xE3\x82\xAF";
constexpr UINT Console = DT_WORDBREAK | DT_EXPANDTABS | DT_NOCLIP | DT_NOPREFIX | DT_EDITCONTROL;

// A 100-character session line: "<n> → " then a request line.
std::string LogLine()
{
    std::string line = "<123> \xE2\x86\x92 GET http://www.example.test/images/banner.png?size=large&lang=ja HTTP/1.1";
    while (line.size() < 102)
        line += 'x';
    return line;
}

struct LogDC {
    LogDC()
    {
        dc = CreateCompatibleDC(nullptr);
        bitmap = CreateCompatibleBitmap(dc, 1280, 1024);
        oldBitmap = SelectObject(dc, bitmap);
        font = CreateFontA(16, 0, 0, 0, FW_DONTCARE, 0, 0, 0, SHIFTJIS_CHARSET, 0, 0, 0, 0, LogFace);
        oldFont = SelectObject(dc, font);
        SetTextColor(dc, RGB(0, 0, 255));
    }
    ~LogDC()
    {
        SelectObject(dc, oldFont);
        SelectObject(dc, oldBitmap);
        DeleteObject(font);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ oldBitmap;
    HFONT font;
    HGDIOBJ oldFont;
};

void DrawLogLine(benchmark::State& state)
{
    LogDC log;
    const std::string line = LogLine();
    const UINT flags = Console | static_cast<UINT>(state.range(0));
    RECT r{2, 500, 1278, 1024};
    DrawTextA(log.dc, line.c_str(), -1, &r, Console);  // warms the glyph cache
    for (auto _ : state) {
        RECT box = r;
        benchmark::DoNotOptimize(DrawTextA(log.dc, line.c_str(), -1, &box, flags));
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(DrawLogLine)->Arg(0)->ArgName("draw");
BENCHMARK(DrawLogLine)->Arg(DT_CALCRECT)->ArgName("measure");

LRESULT EchoProc(HWND h, UINT m, WPARAM w, LPARAM l)
{
    if (m == WM_USER) {
        PostMessageA(reinterpret_cast<HWND>(l), WM_USER + 1, w, 0);
        return 0;
    }
    if (m == WM_USER + 2) {
        PostQuitMessage(0);  // on the echo thread: ends its loop
        return 0;
    }
    return DefWindowProcA(h, m, w, l);
}

// The main thread posts to a window of a thread that waits in GetMessage; that
// thread posts the answer back to a window of the main thread, which waits too.
void PostedRoundTrip(benchmark::State& state)
{
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = EchoProc;
    wc.lpszClassName = "GuiBenchEcho";
    RegisterClassExA(&wc);
    HWND here = CreateWindowExA(0, "GuiBenchEcho", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    std::atomic<HWND> there{nullptr};
    std::thread echo([&] {
        HWND w = CreateWindowExA(0, "GuiBenchEcho", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        there = w;
        MSG m;
        while (GetMessageA(&m, nullptr, 0, 0) > 0)
            DispatchMessageA(&m);
        DestroyWindow(w);
    });
    while (!there.load())
        std::this_thread::yield();
    MSG m;
    for (auto _ : state) {
        PostMessageA(there.load(), WM_USER, 1, reinterpret_cast<LPARAM>(here));
        GetMessageA(&m, here, WM_USER + 1, WM_USER + 1);
    }
    PostMessageA(there.load(), WM_USER + 2, 0, 0);
    echo.join();
    DestroyWindow(here);
}

}  // namespace

BENCHMARK(PostedRoundTrip)->UseRealTime();
