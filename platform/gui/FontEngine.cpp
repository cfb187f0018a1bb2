// Face lookup (fontconfig) and glyph rendering (FreeType). The line height of
// a face is the GDI cell height, from the OS/2 table's usWinAscent and
// usWinDescent: a font created with height h has lines h pixels apart.
#include "platform/gui/FontEngine.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <strings.h>

#include <cmath>
#include <map>
#include <new>
#include <tuple>

#if defined(__SANITIZE_ADDRESS__)
// fontconfig loses a few blocks while it parses its configuration files, once
// per process; LeakSanitizer is told so rather than failing every program.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
#endif

namespace win32::gui {

namespace {

constexpr size_t MaxCachedGlyphs = 65536;
std::atomic<long> glyphsRendered{0};

// FreeType's library object: faces are created and destroyed under its lock.
struct FreeType {
    std::mutex mutex;
    FT_Library library = nullptr;
    std::map<std::tuple<std::string, int, int, bool>, std::shared_ptr<FontFace>> faces;
    FreeType()
    {
        if (FT_Init_FreeType(&library) != 0)
            library = nullptr;
    }
};

FreeType& Library()
{
    static FreeType* ft = new FreeType;  // kept for the life of the process
    return *ft;
}

struct FontConfig {
    std::mutex mutex;
    FcConfig* config = nullptr;
    std::map<std::string, FaceFile> resolved;
    FontConfig() { config = FcInitLoadConfigAndFonts(); }
};

FontConfig& Config()
{
    static FontConfig* fc = new FontConfig;
    return *fc;
}

// The Japanese faces the program asks for, and their free counterparts.
const char* MappedFamily(const std::string& name)
{
    static const struct {
        const char* requested;
        const char* family;
    } table[] = {
        {"\xEF\xBC\xAD\xEF\xBC\xB3 \xEF\xBC\xB0\xE3\x82\xB4\xE3\x82\xB7\xE3\x83\x83\xE3\x82\xAF",
         "IPAPGothic"},  // ＭＳ Ｐゴシック
        {"\xEF\xBC\xAD\xEF\xBC\xB3 \xE3\x82\xB4\xE3\x82\xB7\xE3\x83\x83\xE3\x82\xAF", "IPAGothic"},  // ＭＳ ゴシック
        {"MS PGothic", "IPAPGothic"},
        {"MS Gothic", "IPAGothic"},
    };
    for (const auto& row : table)
        if (name == row.requested)
            return row.family;
    return nullptr;
}

bool FileOf(FcPattern* match, FaceFile* out)
{
    FcChar8* file = nullptr;
    int index = 0;
    FcChar8* family = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &file) != FcResultMatch || file == nullptr)
        return false;
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    FcPatternGetString(match, FC_FAMILY, 0, &family);
    out->path = reinterpret_cast<const char*>(file);
    out->index = index;
    out->family = family ? reinterpret_cast<const char*>(family) : "";
    return true;
}

FcPattern* Match(FcConfig* config, FcPattern* pattern)
{
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    FcPatternDestroy(pattern);
    return match;
}

// fontconfig always answers with something; accept it only when it is the family.
bool MatchFamily(FcConfig* config, const char* family, FaceFile* out)
{
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPattern* m = Match(config, p);
    if (m == nullptr)
        return false;
    bool found = false;
    FcChar8* name = nullptr;
    for (int i = 0; !found && FcPatternGetString(m, FC_FAMILY, i, &name) == FcResultMatch; ++i)
        found = strcasecmp(reinterpret_cast<const char*>(name), family) == 0;
    found = found && FileOf(m, out);
    if (found)
        out->family = family;
    FcPatternDestroy(m);
    return found;
}

bool MatchJapanese(FcConfig* config, FaceFile* out)
{
    FcPattern* p = FcPatternCreate();
    FcLangSet* langs = FcLangSetCreate();
    FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>("ja"));
    FcPatternAddLangSet(p, FC_LANG, langs);
    FcLangSetDestroy(langs);
    FcPattern* m = Match(config, p);
    if (m == nullptr)
        return false;
    FcLangSet* have = nullptr;
    bool found = FcPatternGetLangSet(m, FC_LANG, 0, &have) == FcResultMatch && have != nullptr &&
        FcLangSetHasLang(have, reinterpret_cast<const FcChar8*>("ja")) != FcLangDifferentLang && FileOf(m, out);
    FcPatternDestroy(m);
    return found;
}

bool MatchAny(FcConfig* config, FaceFile* out)
{
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcPattern* m = Match(config, p);
    bool found = m != nullptr && FileOf(m, out);
    if (m)
        FcPatternDestroy(m);
    if (found)
        return true;
    FcPattern* all = FcPatternCreate();
    FcObjectSet* fields = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, nullptr);
    FcFontSet* set = FcFontList(config, all, fields);
    for (int i = 0; set && !found && i < set->nfont; ++i)
        found = FileOf(set->fonts[i], out);
    if (set)
        FcFontSetDestroy(set);
    FcObjectSetDestroy(fields);
    FcPatternDestroy(all);
    return found;
}

int Round(double v)
{
    return static_cast<int>(std::lround(v));
}

}  // namespace

FaceFile ResolveFace(const std::string& faceName)
{
    FontConfig& fc = Config();
    std::lock_guard<std::mutex> lock(fc.mutex);
    auto it = fc.resolved.find(faceName);
    if (it != fc.resolved.end())
        return it->second;
    FaceFile file;
    if (fc.config != nullptr) {
        const char* mapped = MappedFamily(faceName);
        bool found = false;
        if (mapped != nullptr)
            found = MatchFamily(fc.config, mapped, &file);
        if (!found && mapped == nullptr && !faceName.empty())
            found = MatchFamily(fc.config, faceName.c_str(), &file);
        if (!found)
            found = MatchJapanese(fc.config, &file);
        if (!found)
            found = MatchAny(fc.config, &file);
        if (!found)
            file = FaceFile{};
    }
    fc.resolved.emplace(faceName, file);
    return file;
}

std::shared_ptr<FontFace> OpenFont(const std::string& faceName, int height, int weight)
{
    FaceFile file = ResolveFace(faceName);
    if (file.path.empty())
        return nullptr;
    bool bold = weight >= 600;
    FreeType& ft = Library();
    std::lock_guard<std::mutex> lock(ft.mutex);
    if (ft.library == nullptr)
        return nullptr;
    auto key = std::make_tuple(file.path, file.index, height, bold);
    auto it = ft.faces.find(key);
    if (it != ft.faces.end())
        return it->second;
    FT_Face face = nullptr;
    if (FT_New_Face(ft.library, file.path.c_str(), file.index, &face) != 0)
        return nullptr;
    std::shared_ptr<FontFace> result(new (std::nothrow) FontFace(face, file, height, bold));
    if (!result) {
        FT_Done_Face(face);
        return nullptr;
    }
    ft.faces.emplace(key, result);
    return result;
}

long GlyphsRendered()
{
    return glyphsRendered.load();
}

FontFace::FontFace(FT_FaceRec_* face, const FaceFile& file, int height, bool bold)
    : face_(face), file_(file), bold_(bold)
{
    const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face_, FT_SFNT_OS2));
    double upem = face_->units_per_EM > 0 ? face_->units_per_EM : 1000;
    double winAscent = os2 ? os2->usWinAscent : face_->ascender;
    double winDescent = os2 ? os2->usWinDescent : -face_->descender;
    if (winAscent + winDescent <= 0) {
        winAscent = upem * 0.8;
        winDescent = upem * 0.2;
    }
    if (height == 0)
        height = 16;
    double ppem;
    int cell;
    if (height > 0) {
        cell = height;
        ppem = height * upem / (winAscent + winDescent);
    } else {
        ppem = -height;
        cell = std::max(1, Round(ppem * (winAscent + winDescent) / upem));
    }
    if (FT_IS_SCALABLE(face_)) {
        FT_Set_Char_Size(face_, 0, std::max<FT_F26Dot6>(64, static_cast<FT_F26Dot6>(std::lround(ppem * 64))), 72, 72);
    } else if (face_->num_fixed_sizes > 0) {
        FT_Select_Size(face_, 0);
    }
    strength_ = bold_ ? std::max<long>(32, std::lround(ppem * 64 / 24)) : 0;
    metrics_.cell = cell;
    metrics_.ascent = Round(cell * winAscent / (winAscent + winDescent));
    metrics_.descent = cell - metrics_.ascent;
    metrics_.internalLeading = std::max(0, cell - Round(ppem));
    metrics_.maxCharWidth = std::max(1, Round(face_->max_advance_width * ppem / upem));
    int average = os2 && os2->xAvgCharWidth > 0 ? Round(os2->xAvgCharWidth * ppem / upem) : 0;
    if (average <= 0) {
        auto x = Render('x');
        average = x ? x->advance : Round(ppem / 2);
    }
    metrics_.aveCharWidth = std::max(1, average);
}

FontFace::~FontFace()
{
    std::lock_guard<std::mutex> lock(Library().mutex);
    FT_Done_Face(face_);
}

std::unique_ptr<Glyph> FontFace::Render(std::uint32_t codePoint)
{
    auto glyph = std::make_unique<Glyph>();
    glyphsRendered.fetch_add(1, std::memory_order_relaxed);
    FT_UInt index = FT_Get_Char_Index(face_, codePoint);
    if (FT_Load_Glyph(face_, index, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_LIGHT) != 0 &&
        FT_Load_Glyph(face_, index, FT_LOAD_DEFAULT) != 0)
        return glyph;
    FT_GlyphSlot slot = face_->glyph;
    if (bold_ && slot->format == FT_GLYPH_FORMAT_OUTLINE)
        FT_Outline_Embolden(&slot->outline, strength_);
    if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0)
        return glyph;
    glyph->advance = static_cast<int>((slot->advance.x + (bold_ ? strength_ : 0) + 32) >> 6);
    const FT_Bitmap& bm = slot->bitmap;
    glyph->left = slot->bitmap_left;
    glyph->top = slot->bitmap_top;
    glyph->width = static_cast<int>(bm.width);
    glyph->height = static_cast<int>(bm.rows);
    glyph->alpha.resize(static_cast<size_t>(glyph->width) * glyph->height);
    for (int y = 0; y < glyph->height; ++y) {
        const unsigned char* row = bm.buffer + static_cast<long>(y) * bm.pitch;
        for (int x = 0; x < glyph->width; ++x) {
            std::uint8_t a;
            if (bm.pixel_mode == FT_PIXEL_MODE_MONO)
                a = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
            else
                a = row[x];
            glyph->alpha[static_cast<size_t>(y) * glyph->width + x] = a;
        }
    }
    return glyph;
}

void FontFace::Lookup(const std::uint32_t* codePoints, size_t count, const Glyph** out,
                      std::vector<std::unique_ptr<Glyph>>& overflow)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < count; ++i) {
        auto it = cache_.find(codePoints[i]);
        if (it != cache_.end()) {
            out[i] = it->second.get();
            continue;
        }
        auto glyph = Render(codePoints[i]);
        out[i] = glyph.get();
        if (cache_.size() < MaxCachedGlyphs)
            cache_.emplace(codePoints[i], std::move(glyph));
        else
            overflow.push_back(std::move(glyph));
    }
}

}  // namespace win32::gui
