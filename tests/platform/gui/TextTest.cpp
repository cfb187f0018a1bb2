// Fonts and text: face substitution, the cell height, DrawTextA's layout at
// the substituted Japanese faces, colours, the glyph cache, and a picture of a
// window with coloured, wrapped Japanese and Latin text for a person to look at.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Win32.h"
#include "platform/gui/FontEngine.h"
#include "platform/gui/HeadlessDriver.h"

using namespace win32;
namespace t = win32::test;

namespace {

const char* Proportional = "\xEF\xBC\xAD\xEF\xBC\xB3 \xEF\xBC\xB0\xE3\x82\xB4\xE3\x82\xB7\xE3\x83\x83\xE3\x82\xAF";
const char* Fixed = "\xEF\xBC\xAD\xEF\xBC\xB3 \xE3\x82\xB4\xE3\x82\xB7\xE3\x83\x83\xE3\x82\xAF";
constexpr UINT Console = DT_WORDBREAK | DT_EXPANDTABS | DT_NOCLIP | DT_NOPREFIX | DT_EDITCONTROL;

HFONT MakeFont(const char* face, int height)
{
    return CreateFontA(height, 0, 0, 0, FW_DONTCARE, 0, 0, 0, SHIFTJIS_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                       DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
}

// A white memory DC with a font selected.
class TextDC {
public:
    TextDC(const char* face, int height, int w = 400, int h = 300)
    {
        dc_ = CreateCompatibleDC(nullptr);
        bitmap_ = CreateCompatibleBitmap(dc_, w, h);
        oldBitmap_ = SelectObject(dc_, bitmap_);
        font_ = MakeFont(face, height);
        oldFont_ = SelectObject(dc_, font_);
    }
    ~TextDC()
    {
        SelectObject(dc_, oldFont_);
        SelectObject(dc_, oldBitmap_);
        DeleteObject(font_);
        DeleteObject(bitmap_);
        DeleteDC(dc_);
    }
    HDC dc() const { return dc_; }
    int Width(const char* s) const
    {
        SIZE size{};
        GetTextExtentPoint32A(dc_, s, static_cast<int>(std::strlen(s)), &size);
        return size.cx;
    }
    TEXTMETRICA Metrics() const
    {
        TEXTMETRICA tm{};
        GetTextMetricsA(dc_, &tm);
        return tm;
    }

private:
    HDC dc_;
    HBITMAP bitmap_;
    HGDIOBJ oldBitmap_;
    HFONT font_;
    HGDIOBJ oldFont_;
};

int Measure(HDC dc, const char* text, int width, RECT* out = nullptr)
{
    RECT r{2, 0, 2 + width, 300};
    int h = DrawTextA(dc, text, -1, &r, Console | DT_CALCRECT);
    if (out)
        *out = r;
    return h;
}

}  // namespace

TEST(Fonts, JapaneseFaceNamesMapToTheirFreeCounterparts)
{
    EXPECT_EQ(gui::ResolveFace(Proportional).family, "IPAPGothic");
    EXPECT_EQ(gui::ResolveFace(Fixed).family, "IPAGothic");
    EXPECT_EQ(gui::ResolveFace("DejaVu Sans").family, "DejaVu Sans");
    // A face that exists nowhere falls back to one with Japanese coverage.
    std::string fallback = gui::ResolveFace("No Such Face Anywhere").family;
    EXPECT_EQ(fallback.rfind("IPA", 0), 0u) << fallback;
    EXPECT_FALSE(gui::ResolveFace("").path.empty());
}

TEST(Fonts, PositiveHeightIsTheCellHeight)
{
    for (const char* face : {Proportional, Fixed}) {
        for (int height : {16, 18, 22, 27, 36}) {
            TextDC t(face, height);
            TEXTMETRICA tm = t.Metrics();
            EXPECT_EQ(tm.tmHeight, height);
            EXPECT_EQ(tm.tmAscent + tm.tmDescent, height);
            EXPECT_GT(tm.tmInternalLeading, 0);  // the em is smaller than the cell
            EXPECT_GT(tm.tmAveCharWidth, 0);
        }
    }
    TextDC em(Fixed, -16);
    EXPECT_GT(em.Metrics().tmHeight, 16);
}

TEST(DrawText, HeightsAtTheJapaneseFaces)
{
    for (const char* face : {Proportional, Fixed}) {
        for (int lh : {18, 22}) {
            SCOPED_TRACE(std::string(face == Fixed ? "fixed " : "proportional ") + std::to_string(lh));
            TextDC t(face, lh);
            // One line.
            EXPECT_EQ(Measure(t.dc(), "Hello, world", 1000), lh);
            // Wrapped at a blank: each half fits, the whole does not.
            int width = std::max(t.Width("alpha beta"), t.Width("gamma delta")) + 1;
            ASSERT_LT(width, t.Width("alpha beta gamma"));
            EXPECT_EQ(Measure(t.dc(), "alpha beta gamma delta", width), 2 * lh);
            // A word longer than the width breaks between characters: 5 per line.
            int m = t.Width("m");
            EXPECT_EQ(Measure(t.dc(), "mmmmmmmmmmmm", 5 * m), 3 * lh);
            // "a" alone (the long word does not fit after it), mmmmm, mmmmm, "mm b".
            ASSERT_LE(t.Width("mm b"), 5 * m);
            EXPECT_EQ(Measure(t.dc(), "a mmmmmmmmmmmm b", 5 * m), 4 * lh);
            // Japanese text has no blanks: it breaks between characters.
            int kanji = t.Width("\xE6\x97\xA5");
            EXPECT_EQ(
                Measure(
                    t.dc(),
                    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88",
                    3 * kanji),
                3 * lh);
            // Line feeds, CR LF, an empty line, a final line feed.
            EXPECT_EQ(Measure(t.dc(), "one\ntwo\nthree", 1000), 3 * lh);
            EXPECT_EQ(Measure(t.dc(), "one\r\ntwo", 1000), 2 * lh);
            EXPECT_EQ(Measure(t.dc(), "one\n\nthree", 1000), 3 * lh);
            EXPECT_EQ(Measure(t.dc(), "one\n", 1000), lh);
            // Tabs stop every 8 average character widths.
            int tab = 8 * t.Metrics().tmAveCharWidth;
            RECT r;
            Measure(t.dc(), "a\tb", 1000, &r);
            EXPECT_EQ(r.right - r.left, tab + t.Width("b"));
            Measure(t.dc(), "\t\tx", 1000, &r);
            EXPECT_EQ(r.right - r.left, 2 * tab + t.Width("x"));
            EXPECT_EQ(Measure(t.dc(), "col1\tcol2\tcol3", tab + 1), 3 * lh);  // tabs break like blanks
            // Bytes that are not UTF-8: one line of replacement glyphs, never a crash.
            EXPECT_EQ(Measure(t.dc(),
                              "\xFF\xFE"
                              "abc\xE3\x81",
                              1000, &r),
                      lh);
            EXPECT_GT(r.right - r.left, t.Width("abc"));
            EXPECT_EQ(Measure(t.dc(), "", 1000), 0);
        }
    }
}

// Measuring and drawing share one path: the drawn text fills exactly the
// measured height, over an opaque background.
TEST(DrawText, DrawnHeightIsTheMeasuredHeight)
{
    TextDC t(Proportional, 22, 200, 300);
    const char* text = "The quick brown fox jumps over the lazy dog \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
    int measured = Measure(t.dc(), text, 150);
    SetTextColor(t.dc(), RGB(200, 0, 0));
    SetBkColor(t.dc(), RGB(255, 255, 0));
    RECT r{2, 0, 152, 300};
    int drawn = DrawTextA(t.dc(), text, -1, &r, Console);
    EXPECT_EQ(drawn, measured);
    EXPECT_EQ(drawn % 22, 0);
    t::Image image = t::CaptureDC(t.dc());
    bool textColour = false, background = false;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            DWORD p = image.At(x, y);
            if (y >= drawn) {
                ASSERT_EQ(p, 0x00FFFFFFu) << x << "," << y;  // nothing below the text
            } else {
                textColour |= p == t::Pixel(RGB(200, 0, 0));
                background |= p == t::Pixel(RGB(255, 255, 0));
            }
        }
    EXPECT_TRUE(textColour);
    EXPECT_TRUE(background);
    // Transparent mode leaves the background alone.
    RECT wipe{0, 0, 200, 300};
    FillRect(t.dc(), &wipe, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    SetBkMode(t.dc(), TRANSPARENT);
    DrawTextA(t.dc(), text, -1, &r, Console);
    for (DWORD p : t::CaptureDC(t.dc()).pixels)
        ASSERT_NE(p, t::Pixel(RGB(255, 255, 0)));
}

TEST(DrawText, AWarmGlyphCacheRendersNothing)
{
    TextDC t(Proportional, 18, 1200, 40);
    std::string line;
    for (int i = 0; i < 100; ++i)
        line += static_cast<char>('!' + (i * 7) % 90);
    RECT r{2, 0, 1198, 40};
    DrawTextA(t.dc(), line.c_str(), -1, &r, Console);
    long before = t::GlyphsRasterised();
    for (int i = 0; i < 10; ++i)
        DrawTextA(t.dc(), line.c_str(), -1, &r, Console);
    EXPECT_EQ(t::GlyphsRasterised(), before);
}

TEST(DrawText, PrefixCharactersUnlessNoPrefix)
{
    TextDC t(Proportional, 18);
    RECT a{0, 0, 1000, 100}, b{0, 0, 1000, 100};
    DrawTextA(t.dc(), "&Save", -1, &a, DT_CALCRECT);
    DrawTextA(t.dc(), "&Save", -1, &b, DT_CALCRECT | DT_NOPREFIX);
    EXPECT_EQ(a.right, t.Width("Save"));
    EXPECT_EQ(b.right, t.Width("&Save"));
}

// A window showing coloured, wrapped Japanese and Latin text, written to a PNG.
TEST(DrawText, WindowPictureForAPerson)
{
    static HFONT fonts[3];
    fonts[0] = MakeFont(Proportional, 22);
    fonts[1] = MakeFont(Proportional, 18);
    fonts[2] = MakeFont(Fixed, 16);
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m != WM_PAINT)
            return DefWindowProcA(h, m, w, l);
        struct Row {
            int font;
            COLORREF colour;
            const char* text;
        } rows[] = {
            {0, RGB(0, 0, 255), "Zorvan's Log Window    Ver 1.10"},
            {1, RGB(0, 160, 0), "<12> \xE2\x86\x92 GET http://example.test/index.html HTTP/1.1"},
            {1, RGB(255, 0, 255),
             "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88\xE3\x81"
             "\xAF"
             "\xE7\xAA\x93\xE3\x81\xAE\xE5\xB9\x85\xE3\x81\xA7\xE6\x8A\x98\xE3\x82\x8A\xE8\xBF\x94\xE3\x81\x95\xE3\x82"
             "\x8C"
             "\xE3\x81\xBE\xE3\x81\x99\xE3\x80\x82 Latin words wrap at blanks, and a verylongwordwithoutanyblanks"
             "breaksbetweencharacters."},
            {1, RGB(255, 117, 51), "tab\tstops\tevery\teight\taverage\twidths"},
            {2, RGB(128, 128, 128), "0000:0000 48 65 6C 6C 6F 00  Hello."},
            {0, RGB(255, 0, 0),
             "\xE7\xB5\x82\xE4\xBA\x86\xE3\x81\x97\xE3\x81\xA6\xE3\x82\x88\xE3\x82\x8D\xE3\x81\x97\xE3\x81\x84\xE3\x81"
             "\xA7\xE3\x81\x99\xE3\x81\x8B\xEF\xBC\x9F"},
            {1, RGB(140, 0, 240), "bad bytes: \xFF\xFE\xE3\x81 end"},
        };
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(h, &ps);
        RECT client;
        GetClientRect(h, &client);
        FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        int top = 4;
        for (const Row& row : rows) {
            HGDIOBJ old = SelectObject(dc, fonts[row.font]);
            SetTextColor(dc, row.colour);
            RECT r{2, top, client.right - 2, client.bottom};
            top += DrawTextA(dc, row.text, -1, &r, Console);
            SelectObject(dc, old);
        }
        EndPaint(h, &ps);
        return 0;
    };
    wc.lpszClassName = "TextPictureWindow";
    RegisterClassExA(&wc);
    HWND hwnd = CreateWindowExA(0, "TextPictureWindow", "text", WS_OVERLAPPEDWINDOW, 0, 0, 480, 330, nullptr, nullptr,
                                nullptr, nullptr);
    ASSERT_TRUE(hwnd);
    ShowWindow(hwnd, SW_SHOW);
    t::PumpMessages();
    const std::string path = std::string(ZORVAN_TEST_OUTPUT_DIR) + "/text-window.png";
    std::remove(path.c_str());
    ASSERT_TRUE(t::WriteClientPng(hwnd, path.c_str()));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char magic[8] = {};
    EXPECT_EQ(std::fread(magic, 1, 8, f), 8u);
    std::fclose(f);
    EXPECT_EQ(std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8), 0);
    std::printf("picture: %s\n", path.c_str());
    DestroyWindow(hwnd);
    for (HFONT font : fonts)
        DeleteObject(font);
}
