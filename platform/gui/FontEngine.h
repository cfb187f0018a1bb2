// Font faces for the drawing calls: fontconfig finds a face file for a face
// name, FreeType renders anti-aliased glyphs, and each face keeps the glyphs it
// has rendered, so drawing the same text again renders nothing. A FreeType face
// is used by one thread at a time: every use holds the face's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct FT_FaceRec_;

namespace win32::gui {

struct Glyph {
    int advance = 0;  // pixels to the next glyph
    int left = 0;  // bitmap offset from the pen position
    int top = 0;  // bitmap top above the baseline
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> alpha;  // width x height coverage, 0..255
};

struct FaceMetrics {
    int cell = 0;  // line height: ascent + descent
    int ascent = 0;
    int descent = 0;
    int internalLeading = 0;
    int aveCharWidth = 0;
    int maxCharWidth = 0;
};

// Where a face name leads: a face file and the family it holds.
struct FaceFile {
    std::string path;
    int index = 0;
    std::string family;
};

class FontFace {
public:
    FontFace(FT_FaceRec_* face, const FaceFile& file, int height, bool bold);
    ~FontFace();
    FontFace(const FontFace&) = delete;
    FontFace& operator=(const FontFace&) = delete;

    const FaceMetrics& Metrics() const { return metrics_; }
    const std::string& Family() const { return file_.family; }

    // Glyphs for count code points, rendered on first use. The pointers stay
    // valid for the life of the face; glyphs beyond the cache's bound are
    // rendered into overflow, which the caller keeps while it draws.
    void Lookup(const std::uint32_t* codePoints, size_t count, const Glyph** out,
                std::vector<std::unique_ptr<Glyph>>& overflow);

private:
    std::unique_ptr<Glyph> Render(std::uint32_t codePoint);

    std::mutex mutex_;
    FT_FaceRec_* face_;
    FaceFile file_;
    bool bold_;
    long strength_ = 0;
    FaceMetrics metrics_;
    std::unordered_map<std::uint32_t, std::unique_ptr<Glyph>> cache_;
};

// The face file for a face name: the mapped Japanese faces, then fontconfig's
// match when it really is that family, then a face with Japanese coverage, then
// any face. Empty path when the system has no font at all.
FaceFile ResolveFace(const std::string& faceName);
// A face at a GDI height (positive: cell height; negative: em height; 0: default).
// Null only when the system has no usable font.
std::shared_ptr<FontFace> OpenFont(const std::string& faceName, int height, int weight);
// Glyph renderings so far (for tests of the cache).
long GlyphsRendered();

}  // namespace win32::gui
