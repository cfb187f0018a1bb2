// Device contexts, bitmaps, brushes and block transfers; bad handles; drawing
// from several threads at once.
#include <gtest/gtest.h>

#include <thread>

#include "platform/Win32.h"
#include "platform/gui/HeadlessDriver.h"

using namespace win32;
namespace t = win32::test;

namespace {

// A memory DC with its own bitmap; puts the DC's first objects back at the end.
struct MemoryDC {
    MemoryDC(int w, int h)
    {
        dc = CreateCompatibleDC(nullptr);
        bitmap = CreateCompatibleBitmap(dc, w, h);
        old = SelectObject(dc, bitmap);
    }
    ~MemoryDC()
    {
        SelectObject(dc, old);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ old;
};

}  // namespace

TEST(Gdi, MemoryDcSelectsAndGivesBackWhatItHad)
{
    HDC dc = CreateCompatibleDC(nullptr);
    ASSERT_TRUE(dc);
    HBITMAP bitmap = CreateCompatibleBitmap(dc, 64, 32);
    ASSERT_TRUE(bitmap);
    HGDIOBJ first = SelectObject(dc, bitmap);
    ASSERT_TRUE(first);
    BITMAP bm{};
    ASSERT_EQ(GetObjectA(first, sizeof bm, &bm), static_cast<int>(sizeof bm));
    EXPECT_EQ(bm.bmWidth, 1);
    ASSERT_EQ(GetObject(bitmap, sizeof bm, &bm), static_cast<int>(sizeof bm));
    EXPECT_EQ(bm.bmWidth, 64);
    EXPECT_EQ(bm.bmHeight, 32);
    EXPECT_EQ(bm.bmBitsPixel, 32);
    EXPECT_EQ(GetObjectA(bitmap, 0, nullptr), static_cast<int>(sizeof bm));
    HFONT font = CreateFontA(18, 0, 0, 0, FW_DONTCARE, 0, 0, 0, SHIFTJIS_CHARSET, 0, 0, 0, 0, "IPAGothic");
    EXPECT_EQ(SelectObject(dc, font), GetStockObject(SYSTEM_FONT));
    EXPECT_EQ(SelectObject(dc, first), bitmap);
    EXPECT_EQ(SelectObject(dc, GetStockObject(SYSTEM_FONT)), font);
    EXPECT_TRUE(DeleteObject(font));
    EXPECT_TRUE(DeleteObject(bitmap));
    EXPECT_TRUE(DeleteDC(dc));
    EXPECT_FALSE(DeleteDC(dc));
}

TEST(Gdi, FillRectAndBitBltCopyPixelsWithClipping)
{
    MemoryDC a(40, 30), b(40, 30);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    RECT r{10, 10, 20, 20};
    EXPECT_EQ(FillRect(a.dc, &r, red), 1);
    EXPECT_EQ(GetPixel(a.dc, 10, 10), RGB(255, 0, 0));
    EXPECT_EQ(GetPixel(a.dc, 20, 20), RGB(255, 255, 255));
    // Copy with the destination partly off the left and top edges.
    EXPECT_TRUE(BitBlt(b.dc, -5, -5, 40, 30, a.dc, 0, 0, SRCCOPY));
    EXPECT_EQ(GetPixel(b.dc, 5, 5), RGB(255, 0, 0));
    EXPECT_EQ(GetPixel(b.dc, 14, 14), RGB(255, 0, 0));
    EXPECT_EQ(GetPixel(b.dc, 15, 15), RGB(255, 255, 255));
    // Overlapping copy within one bitmap.
    EXPECT_TRUE(BitBlt(a.dc, 15, 15, 20, 10, a.dc, 10, 10, SRCCOPY));
    EXPECT_EQ(GetPixel(a.dc, 24, 24), RGB(255, 0, 0));
    EXPECT_EQ(GetPixel(a.dc, 25, 24), RGB(255, 255, 255));
    RECT all{-10, -10, 100, 100};
    EXPECT_EQ(FillRect(a.dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))), 1);
    t::Image image = t::CaptureDC(a.dc);
    ASSERT_EQ(image.width, 40);
    EXPECT_EQ(image.At(39, 29), 0u);
    EXPECT_EQ(GetPixel(a.dc, 40, 0), CLR_INVALID);
    DeleteObject(red);
}

TEST(Gdi, NullUnknownAndDeletedHandlesFailWithoutHarm)
{
    RECT r{0, 0, 10, 10};
    HDC garbage = reinterpret_cast<HDC>(0x7777);
    EXPECT_EQ(FillRect(nullptr, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH))), 0);
    EXPECT_EQ(FillRect(garbage, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH))), 0);
    EXPECT_FALSE(BitBlt(nullptr, 0, 0, 1, 1, nullptr, 0, 0, SRCCOPY));
    EXPECT_EQ(SelectObject(nullptr, GetStockObject(WHITE_BRUSH)), nullptr);
    EXPECT_FALSE(DeleteObject(nullptr));
    EXPECT_FALSE(DeleteObject(reinterpret_cast<HGDIOBJ>(0x12345)));
    EXPECT_EQ(DrawTextA(nullptr, "x", 1, &r, 0), 0);
    EXPECT_EQ(SetTextColor(nullptr, 0), CLR_INVALID);
    EXPECT_EQ(CreateCompatibleBitmap(nullptr, -1, 10), nullptr);
    EXPECT_EQ(CreateCompatibleBitmap(nullptr, 100000, 100000), nullptr);
    EXPECT_EQ(CreateCompatibleDC(garbage), nullptr);
    EXPECT_TRUE(DeleteObject(GetStockObject(WHITE_BRUSH)));  // stock objects stay
    HDC fresh = CreateCompatibleDC(nullptr);
    EXPECT_EQ(FillRect(fresh, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH))), 1);
    DeleteDC(fresh);

    // A bitmap deleted while selected: the DC keeps drawing into it safely.
    MemoryDC m(20, 20);
    EXPECT_TRUE(DeleteObject(m.bitmap));
    BITMAP bm;
    EXPECT_EQ(GetObjectA(m.bitmap, sizeof bm, &bm), 0);
    EXPECT_EQ(FillRect(m.dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))), 1);
    EXPECT_EQ(GetPixel(m.dc, 5, 5), RGB(0, 0, 0));
    EXPECT_EQ(SelectObject(m.dc, m.bitmap), nullptr);
}

TEST(Gdi, WindowDcDrawsIntoTheClientSurface)
{
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); };
    wc.lpszClassName = "GdiTestWindow";
    RegisterClassExA(&wc);
    HWND hwnd = CreateWindowExA(0, "GdiTestWindow", "", WS_POPUP, 0, 0, 50, 40, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(hwnd);
    HDC dc = GetDC(hwnd);
    ASSERT_TRUE(dc);
    RECT r{0, 0, 50, 40};
    FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
    EXPECT_EQ(ReleaseDC(hwnd, dc), 1);
    EXPECT_EQ(ReleaseDC(hwnd, dc), 0);
    t::Image image = t::CaptureClient(hwnd);
    ASSERT_EQ(image.width, 50);
    EXPECT_EQ(image.At(49, 39), t::Pixel(RGB(128, 128, 128)));
    DestroyWindow(hwnd);
}

// Threads draw text with one shared font into their own DCs and fill into one
// shared DC, all at once; each result equals what one thread alone draws.
TEST(Gdi, DrawingFromSeveralThreadsAtOnce)
{
    HFONT font = CreateFontA(22, 0, 0, 0, FW_DONTCARE, 0, 0, 0, SHIFTJIS_CHARSET, 0, 0, 0, 0,
                             "\xEF\xBC\xAD\xEF\xBC\xB3 \xEF\xBC\xB0\xE3\x82\xB4\xE3\x82\xB7\xE3\x83\x83\xE3\x82\xAF");
    const char* text = "Threads \xE6\x8F\x8F\xE7\x94\xBB 0123456789 \xE3\x81\x82\xE3\x81\x84\xE3\x81\x86 wrap wrap";
    auto draw = [&](HDC dc) {
        HGDIOBJ old = SelectObject(dc, font);
        SetTextColor(dc, RGB(0, 0, 200));
        RECT r{2, 0, 150, 200};
        int h = DrawTextA(dc, text, -1, &r, DT_WORDBREAK | DT_EXPANDTABS | DT_NOCLIP | DT_NOPREFIX | DT_EDITCONTROL);
        SelectObject(dc, old);
        return h;
    };
    MemoryDC reference(160, 200);
    const int height = draw(reference.dc);
    ASSERT_GT(height, 22);
    const t::Image expected = t::CaptureDC(reference.dc);

    MemoryDC shared(64, 64);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            MemoryDC own(160, 200);
            for (int k = 0; k < 25; ++k) {
                RECT wipe{0, 0, 160, 200};
                FillRect(own.dc, &wipe, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
                if (draw(own.dc) != height || t::CaptureDC(own.dc).pixels != expected.pixels)
                    ++mismatches[i];
                RECT r{i * 16, 0, i * 16 + 16, 64};
                FillRect(shared.dc, &r, static_cast<HBRUSH>(GetStockObject(i % 2 ? BLACK_BRUSH : GRAY_BRUSH)));
                BitBlt(shared.dc, 0, 0, 64, 64, own.dc, 0, 0, SRCCOPY);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
    DeleteObject(font);
}
