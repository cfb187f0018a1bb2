// console-bench: the log window's console under the load of a busy proxy, on
// the headless backend, in one run. A 1920 x 1080 console holds 2000 lines of
// session text (request lines, header lines, statistics lines in the session
// font and colours, banner lines in style 1); then:
//   - AddLine of a 100-character line while the console is hidden (and while
//     it is minimised, when the client is 0 x 0);
//   - a full repaint (OnDraw and the copy to the client) while following the end;
//   - a width change that re-wraps all 2000 lines;
//   - 16 session threads writing 1000 lines a second in total (adds and
//     statistics rewrites) while the GUI thread repaints: the time from a
//     change to the end of the paint that shows it;
//   - SaveLog of 20000 lines.
// Prints one row per figure with its target.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ScopedLock.h"
#include "platform/Win32.h"
#include "platform/gui/HeadlessDriver.h"
#include "window/ConsoleWindow.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ScreenWidth = 1920;
constexpr int ScreenHeight = 1080;
constexpr int LogLineLimit = 2000;
constexpr const char* SessionFace = "ＭＳ Ｐゴシック";
constexpr int SessionHeight = 16;

const win32::COLORREF SessionColours[11] = {
    win32::RGB(0, 0, 0),     win32::RGB(255, 0, 0),   win32::RGB(0, 128, 0),   win32::RGB(0, 0, 255),
    win32::RGB(128, 0, 128), win32::RGB(0, 128, 128), win32::RGB(128, 128, 0), win32::RGB(255, 0, 255),
    win32::RGB(0, 0, 128),   win32::RGB(128, 0, 0),   win32::RGB(0, 96, 192),
};

double Microseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// The i-th line of a session's typical output.
std::string SessionLine(int session, int i)
{
    std::string n = "<";
    n += std::to_string(session) + "> ";
    switch (i % 8) {
    case 0:
        return n + "→ GET http://www.example.test/images/banner-" + std::to_string(i) + ".png?size=large HTTP/1.1";
    case 1:
        return n + "→ Host: www.example.test";
    case 2:
        return n + "→ User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows 98)";
    case 3:
        return n + "→ Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
    case 4:
        return n + "← HTTP/1.1 200 OK";
    case 5:
        return n + "← Content-Type: image/png";
    case 6:
        return n + "← Content-Length: 123456";
    default:
        return n + "← 65536 / 123456 bytes ( 53.08% )  12.34 KByte/Sec  2.65 Sec";
    }
}

// A 100-character request line.
std::string HundredCharacters(int i)
{
    std::string line =
        "<123> → GET http://www.example.test/images/banner.png?size=large&lang=ja&n=" + std::to_string(i);
    line += " HTTP/1.1";
    while (line.size() < 102) {
        line += 'x';  // the arrow is three bytes: 100 characters
    }
    return line;
}

// Records when each paint ends and how long it took.
class BenchConsole : public ConsoleWindow {
public:
    std::atomic<long long> firstUnpainted{0};  // ns since epoch of the oldest change not yet painted
    std::vector<double> latencies;  // ms, change to end of paint
    std::vector<double> paints;  // ms, one paint
    bool recording = false;

    void OnPaint() override
    {
        long long pending = firstUnpainted.exchange(0);
        auto start = Clock::now();
        ConsoleWindow::OnPaint();
        auto end = Clock::now();
        if (!recording) {
            return;
        }
        paints.push_back(Microseconds(end - start) / 1000.0);
        if (pending != 0) {
            latencies.push_back(static_cast<double>(end.time_since_epoch().count() - pending) / 1e6);
        }
    }
    void NoteChange()
    {
        long long now = Clock::now().time_since_epoch().count();
        long long none = 0;
        firstUnpainted.compare_exchange_strong(none, now);
    }
};

void WriteSessionLine(BenchConsole& console, int session, const std::string& text)
{
    ScopedLock guard(console);
    console.SetTextFont(SessionFace, SessionHeight, SessionColours[session % 11], 0);
    console.AddLine(text.c_str());
}

void Fill(BenchConsole& console, int count)
{
    for (int i = 0; i < count; ++i) {
        if (i % 50 == 0) {
            console.AddStyledLine("Zorvan's Log Window    Ver 1.10", 1);
        } else {
            WriteSessionLine(console, i / 8, SessionLine(i / 8, i));
        }
    }
}

void Row(const char* what, double value, const char* unit, const char* target, bool pass)
{
    std::printf("%-58s %10.3f %-3s %-12s %s\n", what, value, unit, target, pass ? "PASS" : "FAIL");
}

// Each session thread writes its share of 1000 changes a second: three adds
// and a rewrite of its statistics line in every four.
void SessionLoad(BenchConsole& console, int threads, int seconds)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> sessions;
    const auto period = std::chrono::microseconds(1000000 * threads / 1000);
    for (int s = 0; s < threads; ++s) {
        sessions.emplace_back([&, s] {
            int statistics = 0;
            auto next = Clock::now();
            for (int i = 0; !stop.load(); ++i) {
                next += period;
                std::this_thread::sleep_until(next);
                if (i % 4 == 3 && statistics != 0) {
                    console.ReplaceLineText(statistics, SessionLine(s, 7).c_str());
                } else {
                    ScopedLock guard(console);
                    console.SetTextFont(SessionFace, SessionHeight, SessionColours[s % 11], 0);
                    int id = console.AddLine(SessionLine(s, i).c_str());
                    if (i % 4 == 2) {
                        statistics = id;
                    }
                }
                console.NoteChange();
            }
        });
    }
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        win32::test::PumpOnce(20);
    }
    stop = true;
    for (std::thread& session : sessions) {
        session.join();
    }
}

}  // namespace

int main()
{
    win32::test::SetScreenSize(ScreenWidth, ScreenHeight);
    BenchConsole console;
    console.lineLimit = LogLineLimit;
    if (console.Create(nullptr) == 0) {
        std::fprintf(stderr, "console-bench: the console could not be created\n");
        return 1;
    }
    win32::test::ResizeClient(console.Handle(), ScreenWidth, ScreenHeight);
    win32::test::PumpMessages();
    Fill(console, LogLineLimit - 1);
    std::printf("console-bench: %d x %d client, %d lines, headless backend\n\n", console.Width(), console.Height(),
                console.LineCount());

    // AddLine, hidden.
    std::vector<double> adds;
    for (int i = 0; i < 6000; ++i) {
        std::string line = HundredCharacters(i);
        ScopedLock guard(console);
        console.SetTextFont(SessionFace, SessionHeight, SessionColours[i % 11], 0);
        auto start = Clock::now();
        console.AddLine(line.c_str());
        adds.push_back(Microseconds(Clock::now() - start));
    }
    double addMedian = Percentile(adds, 0.5);
    Row("AddLine of a 100-character line, hidden: median", addMedian, "us", "<= 10 us", addMedian <= 10);
    Row("  99th percentile (trimming included)", Percentile(adds, 0.99), "us", "", true);

    // The same while minimised: the client is 0 x 0 then.
    win32::ShowWindow(console.Handle(), win32::SW_MINIMIZE);
    win32::test::PumpMessages();
    std::vector<double> minimisedAdds;
    for (int i = 0; i < 2000; ++i) {
        std::string line = HundredCharacters(i);
        ScopedLock guard(console);
        console.SetTextFont(SessionFace, SessionHeight, SessionColours[i % 11], 0);
        auto start = Clock::now();
        console.AddLine(line.c_str());
        minimisedAdds.push_back(Microseconds(Clock::now() - start));
    }
    Row("  the same while minimised: median", Percentile(minimisedAdds, 0.5), "us", "", true);
    win32::ShowWindow(console.Handle(), win32::SW_HIDE);
    win32::test::PumpMessages();

    // Back to a full log window: trimming left a third less.
    for (int i = 0; console.LineCount() < LogLineLimit; ++i) {
        WriteSessionLine(console, i / 8, SessionLine(i / 8, i));
    }

    // Full repaint while following the end.
    console.Show(win32::SW_SHOW);
    win32::test::PumpMessages();
    std::vector<double> repaints;
    for (int i = 0; i < 200; ++i) {
        win32::InvalidateRect(console.Handle(), nullptr, win32::FALSE);
        auto start = Clock::now();
        win32::UpdateWindow(console.Handle());
        repaints.push_back(Microseconds(Clock::now() - start) / 1000.0);
    }
    double repaintMedian = Percentile(repaints, 0.5);
    Row("Full repaint (OnDraw + client copy), following: median", repaintMedian, "ms", "<= 5 ms", repaintMedian <= 5);
    Row("  99th percentile", Percentile(repaints, 0.99), "ms", "", true);

    // Where a repaint's time goes: the white fill and the copy, alone.
    std::vector<double> fills;
    std::vector<double> copies;
    {
        ScopedLock guard(console);
        win32::HDC memory = console.MemoryDC();
        win32::HDC client = win32::GetDC(console.Handle());
        win32::RECT whole{0, 0, ScreenWidth, ScreenHeight};
        auto white = static_cast<win32::HBRUSH>(win32::GetStockObject(win32::WHITE_BRUSH));
        for (int i = 0; i < 100; ++i) {
            auto start = Clock::now();
            win32::FillRect(memory, &whole, white);
            auto filled = Clock::now();
            win32::BitBlt(client, 0, 0, ScreenWidth, ScreenHeight, memory, 0, 0, win32::SRCCOPY);
            fills.push_back(Microseconds(filled - start) / 1000.0);
            copies.push_back(Microseconds(Clock::now() - filled) / 1000.0);
        }
        win32::ReleaseDC(console.Handle(), client);
    }
    Row("  of which the white fill of the bitmap: median", Percentile(fills, 0.5), "ms", "", true);
    Row("  of which the copy to the client: median", Percentile(copies, 0.5), "ms", "", true);

    // Width changes: every line re-wrapped.
    std::vector<double> rewraps;
    for (int i = 0; i < 20; ++i) {
        win32::test::ResizeClient(console.Handle(), i % 2 == 0 ? 1600 : ScreenWidth, ScreenHeight);
        win32::MSG message{};
        while (win32::PeekMessageA(&message, console.Handle(), win32::WM_SIZE, win32::WM_SIZE, win32::PM_REMOVE) == 0) {
        }
        auto start = Clock::now();
        win32::DispatchMessageA(&message);
        rewraps.push_back(Microseconds(Clock::now() - start) / 1000.0);
        win32::test::PumpMessages();
    }
    double rewrapMedian = Percentile(rewraps, 0.5);
    char lines[64];
    std::snprintf(lines, sizeof(lines), "Width change re-wrapping %d lines: median", console.LineCount());
    Row(lines, rewrapMedian, "ms", "<= 100 ms", rewrapMedian <= 100);
    Row("  slowest", Percentile(rewraps, 1.0), "ms", "", true);

    // Sixteen session threads while the GUI thread repaints.
    console.recording = true;
    SessionLoad(console, 16, 5);
    console.recording = false;
    double p99 = Percentile(console.latencies, 0.99);
    Row("16 threads, 1000 lines/s: change to painted, 99th percentile", p99, "ms", "< 50 ms", p99 < 50);
    Row("  median", Percentile(console.latencies, 0.5), "ms", "", true);
    Row("  paint duration under load, 99th percentile", Percentile(console.paints, 0.99), "ms", "", true);
    std::printf("  (%zu paints in 5 s)\n", console.paints.size());

    // SaveLog of 20000 lines.
    namespace fs = std::filesystem;
    fs::path directory = fs::temp_directory_path() / ("console-bench-" + std::to_string(win32::GetCurrentProcessId()));
    fs::create_directories(directory);
    fs::path previous = fs::current_path();
    fs::current_path(directory);
    BenchConsole big;
    if (big.Create(nullptr) == 0) {
        return 1;
    }
    win32::test::ResizeClient(big.Handle(), ScreenWidth, ScreenHeight);
    win32::test::PumpMessages();
    Fill(big, 19999);
    std::vector<double> saves;
    for (int i = 0; i < 5; ++i) {
        auto start = Clock::now();
        big.SaveLog();
        saves.push_back(Microseconds(Clock::now() - start) / 1000.0);
        for (const auto& entry : fs::directory_iterator(directory)) {
            fs::remove(entry.path());
        }
    }
    fs::current_path(previous);
    fs::remove_all(directory);
    double saveMedian = Percentile(saves, 0.5);
    std::snprintf(lines, sizeof(lines), "SaveLog of %d lines: median", big.LineCount() - 5);
    Row(lines, saveMedian, "ms", "<= 100 ms", saveMedian <= 100);
    return 0;
}
