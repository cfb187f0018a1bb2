// Owners of fonts, bitmaps, device contexts and icons: what each deletes,
// and what a DeviceContext puts back into its DC.
#include <cstring>

#include "tests/window/WindowTestSupport.h"
#include "window/DeviceContext.h"
#include "window/GdiObject.h"
#include "window/Icon.h"

namespace {

bool Alive(win32::HGDIOBJ object)
{
    return win32::GetObjectType(object) != 0;
}

class GdiTest : public HeadlessTest {
protected:
    win32::HBITMAP NewBitmap(int w, int h) { return win32::CreateCompatibleBitmap(nullptr, w, h); }
};

TEST_F(GdiTest, FontIsShiftJisWithTheGivenFaceAndHeight)
{
    Font font;
    ASSERT_EQ(font.Create("ＭＳ Ｐゴシック", 22), 1);
    win32::LOGFONTA record{};
    ASSERT_GT(win32::GetObjectA(font.Handle(), sizeof(record), &record), 0);
    EXPECT_EQ(record.lfHeight, 22);
    EXPECT_EQ(record.lfWidth, 0);
    EXPECT_EQ(record.lfWeight, win32::FW_DONTCARE);
    EXPECT_EQ(record.lfItalic, 0);
    EXPECT_EQ(record.lfUnderline, 0);
    EXPECT_EQ(record.lfStrikeOut, 0);
    EXPECT_EQ(record.lfCharSet, win32::SHIFTJIS_CHARSET);
    EXPECT_STREQ(record.lfFaceName, "ＭＳ Ｐゴシック");

    win32::HGDIOBJ first = font.Handle();
    ASSERT_EQ(font.Create("ＭＳ ゴシック", 18), 1);
    EXPECT_FALSE(Alive(first));
    win32::HGDIOBJ second = font.Handle();
    font.Delete();
    EXPECT_TRUE(font.IsEmpty());
    EXPECT_FALSE(Alive(second));
}

TEST_F(GdiTest, HolderDeletesOnDestructionUnlessDetached)
{
    win32::HBITMAP kept = NewBitmap(4, 4);
    win32::HBITMAP dropped = NewBitmap(4, 4);
    {
        Bitmap a(kept);
        Bitmap b(dropped);
        EXPECT_EQ(a.Detach(), kept);
    }
    EXPECT_TRUE(Alive(kept));
    EXPECT_FALSE(Alive(dropped));
    win32::DeleteObject(kept);
}

TEST_F(GdiTest, SelectSwapsTheHolderWithTheDcsObject)
{
    DeviceContext dc(win32::CreateCompatibleDC(nullptr));
    win32::HGDIOBJ original = win32::GetCurrentObject(dc.Handle(), win32::OBJ_BITMAP);
    win32::HBITMAP ours = NewBitmap(8, 8);
    Bitmap holder(ours);
    dc.Select(holder);
    EXPECT_EQ(win32::GetCurrentObject(dc.Handle(), win32::OBJ_BITMAP), ours);
    EXPECT_EQ(holder.Handle(), original);
    dc.Select(holder);  // back again: the holder owns ours once more
    EXPECT_EQ(holder.Handle(), ours);
}

TEST_F(GdiTest, DetachPutsTheSavedObjectsBackAndDeletesOursInUse)
{
    win32::HDC hdc = win32::CreateCompatibleDC(nullptr);
    win32::HGDIOBJ originalBitmap = win32::GetCurrentObject(hdc, win32::OBJ_BITMAP);
    win32::HGDIOBJ originalFont = win32::GetCurrentObject(hdc, win32::OBJ_FONT);
    win32::HBITMAP bitmap = NewBitmap(16, 16);
    win32::HGDIOBJ firstFont = nullptr;
    win32::HGDIOBJ secondFont = nullptr;
    {
        DeviceContext dc(hdc);
        Bitmap b(bitmap);
        dc.SelectBitmap(b);
        EXPECT_TRUE(b.IsEmpty());
        EXPECT_EQ(dc.SelectedBitmap(), bitmap);

        Font f1;
        f1.Create("IPAGothic", 18);
        firstFont = f1.Handle();
        dc.SelectFont(f1);
        Font f2;
        f2.Create("IPAGothic", 22);
        secondFont = f2.Handle();
        dc.SelectFont(f2);
        // The font it replaced was ours: deleted. The DC's own stays saved.
        EXPECT_FALSE(Alive(firstFont));
        EXPECT_EQ(win32::GetCurrentObject(hdc, win32::OBJ_FONT), secondFont);
        EXPECT_EQ(dc.SelectedFont(), secondFont);

        Font failed;  // empty: a font that could not be created changes nothing
        dc.SelectFont(failed);
        EXPECT_EQ(win32::GetCurrentObject(hdc, win32::OBJ_FONT), secondFont);

        EXPECT_EQ(dc.Detach(), hdc);
        EXPECT_EQ(dc.Handle(), nullptr);
    }
    EXPECT_EQ(win32::GetCurrentObject(hdc, win32::OBJ_BITMAP), originalBitmap);
    EXPECT_EQ(win32::GetCurrentObject(hdc, win32::OBJ_FONT), originalFont);
    EXPECT_FALSE(Alive(bitmap));
    EXPECT_FALSE(Alive(secondFont));
    EXPECT_TRUE(Alive(originalBitmap));
    EXPECT_TRUE(Alive(originalFont));
    win32::DeleteDC(hdc);
}

TEST_F(GdiTest, DestructionDeletesTheDcAndTheObjectsInUse)
{
    win32::HDC hdc = win32::CreateCompatibleDC(nullptr);
    win32::HBITMAP bitmap = NewBitmap(16, 16);
    win32::HGDIOBJ font = nullptr;
    {
        DeviceContext dc;
        dc.Attach(hdc);
        Bitmap b(bitmap);
        dc.SelectBitmap(b);
        Font f;
        f.Create("IPAGothic", 18);
        font = f.Handle();
        dc.SelectFont(f);
    }
    EXPECT_FALSE(Alive(hdc));
    EXPECT_FALSE(Alive(bitmap));
    EXPECT_FALSE(Alive(font));
}

TEST_F(GdiTest, IconIsDestroyedWithItsHolder)
{
    win32::HINSTANCE module = win32::GetModuleHandleA(nullptr);
    win32::HICON loaded = nullptr;
    {
        Icon icon;
        EXPECT_EQ(icon.Load(module, 101), 1);
        loaded = icon.Handle();
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(win32::test::IconResourceId(loaded), 101);
        Icon missing;
        EXPECT_EQ(missing.Load(module, 32512), 0);  // the program has no such icon
        EXPECT_EQ(missing.Handle(), nullptr);
    }
    EXPECT_FALSE(win32::DestroyIcon(loaded));  // gone already
}

}  // namespace
