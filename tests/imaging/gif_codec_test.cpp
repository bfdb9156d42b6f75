// GIF decoding: the first frame on its logical screen, written through giflib and checked
// against the frame's colour indices (and ImageMagick where the frame fills the screen), and
// refusal of damaged files.
#include "codec.h"
#include "core/c_deleter.h"
#include "support/codec_testing.h"
#include "support/magick.h"
#include "support/tiff_fixtures.h"

#include <algorithm>
#include <functional>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <map>

using namespace imaging;

using namespace codec_testing;

namespace {

// Builds small GIF files on disk, decodes them and compares the result with pixels worked out
// separately. One route describes a picture as a GifFile: writeGif turns it into a file, while
// firstFrameOnScreen derives the expected page from the same description without reading that
// file. Refusal cases start from the one plain file of single() and edit its bytes through the
// damage callback after it is written. The other route, lzwData followed by gifWithData, assembles
// the bytes by hand to get LZW streams of a chosen shape. Fixtures live in a TempDir local to the
// test, so it must outlive the decoding.
Decoded decodeGif(const std::string& path) {
    return decodeWith(openGif, path);
}

// ---- fixtures written through giflib ------------------------------------------------------

using Palette = std::vector<GifColorType>;

// Coordinates passed to index are relative to the frame, not the screen. It has to be set before
// the frame is written, since calling an empty std::function throws, and its results must stay
// within the palette that applies.
struct Frame {
    int left = 0, top = 0, width = 16, height = 12;
    bool interlaced = false;
    Palette localMap;
    int transparent = NO_TRANSPARENT_COLOR; // written as a graphic control extension
    std::function<int(int x, int y)> index;
};

struct GifFile {
    int screenWidth = 16, screenHeight = 12;
    Palette globalMap;
    std::vector<Frame> frames;
    std::function<void(std::string&)> damage; // applied to the written bytes
};

// The casts wrap modulo 256, so large entries stay valid: with seed 7, entry 0 is (7, 0, 248) and
// entry 1 is (68, 13, 219). As 61 is odd, red differs for each of 256 entries, so a wrong index
// shows up as a wrong colour. Keep entries a power of two, because GifMakeMapObject returns null
// for other sizes.
Palette palette(int entries, int seed) {
    Palette p;
    for (int i = 0; i < entries; ++i)
        p.push_back({static_cast<GifByteType>(i * 61 + seed), static_cast<GifByteType>(i * 13),
                     static_cast<GifByteType>(255 - i * 29 - seed)});
    return p;
}

int scatter(int x, int y, int entries) {
    // The arithmetic is unsigned, so it wraps without undefined behaviour, and the shift leaves at
    // most 25 bits, so the int is not negative and the remainder lies in 0 to entries - 1. For
    // example, (1, 0) with 4 entries gives 20737779 % 4 = 3.
    return static_cast<int>((static_cast<unsigned>(x) * 2654435761u ^ y * 40503u) >> 7) % entries;
}

using Map = std::unique_ptr<ColorMapObject, core::CDeleter<GifFreeMapObject>>;

// An empty palette becomes a null map, which giflib writes as no colour table at all. The caller
// owns the returned map.
Map makeMap(const Palette& p) {
    return Map(p.empty() ? nullptr : GifMakeMapObject(static_cast<int>(p.size()), p.data()));
}

// Rows in the order an interlaced GIF stores them.
std::vector<int> storedRowOrder(int height, bool interlaced) {
    std::vector<int> rows;
    if (!interlaced) {
        for (int y = 0; y < height; ++y)
            rows.push_back(y);
        return rows;
    }
    // Four passes cover each row once. A height of 21 gives 0, 8, 16, then 4, 12, 20, then 2, 6,
    // 10, 14, 18, then the ten odd rows.
    for (int y = 0; y < height; y += 8)
        rows.push_back(y);
    for (int y = 4; y < height; y += 8)
        rows.push_back(y);
    for (int y = 2; y < height; y += 4)
        rows.push_back(y);
    for (int y = 1; y < height; y += 2)
        rows.push_back(y);
    return rows;
}

// Returns void because the ASSERT macros need it; a failure in here ends only this function, and
// the calling test carries on.
void writeGif(const std::string& path, const GifFile& f) {
    int error = 0;
    GifFileType* g = EGifOpenFileName(path.c_str(), false, &error);
    ASSERT_NE(g, nullptr) << GifErrorString(error);
    // Selects the GIF89a signature, which graphic control extensions belong to. It comes before
    // the screen descriptor because that call writes the signature.
    EGifSetGifVersion(g, true);
    const Map global = makeMap(f.globalMap);
    ASSERT_EQ(EGifPutScreenDesc(g, f.screenWidth, f.screenHeight, 8, 0, global.get()), GIF_OK);
    for (const Frame& frame : f.frames) {
        // A control extension applies to the image that follows it, so it is written before that
        // frame's descriptor.
        if (frame.transparent != NO_TRANSPARENT_COLOR) {
            GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 10, frame.transparent};
            GifByteType extension[4];
            EGifGCBToExtension(&gcb, extension);
            ASSERT_EQ(EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, extension), GIF_OK);
        }
        const Map local = makeMap(frame.localMap);
        // giflib only records the interlace flag here and does not reorder rows, which is why the
        // loop below has to supply them in stored order.
        ASSERT_EQ(EGifPutImageDesc(g, frame.left, frame.top, frame.width, frame.height,
                                   frame.interlaced, local.get()),
                  GIF_OK);
        std::vector<GifPixelType> line(static_cast<std::size_t>(frame.width));
        for (const int y : storedRowOrder(frame.height, frame.interlaced)) {
            // y is the row's place in the picture, not its place in the stream, so index needs no
            // knowledge of interlacing.
            for (int x = 0; x < frame.width; ++x)
                line[static_cast<std::size_t>(x)] = static_cast<GifPixelType>(frame.index(x, y));
            ASSERT_EQ(EGifPutLine(g, line.data(), frame.width), GIF_OK);
        }
    }
    // Closing writes the trailer and flushes the file, so the damage below must wait until now to
    // see the complete bytes.
    ASSERT_EQ(EGifCloseFile(g, &error), GIF_OK);
    if (f.damage) {
        std::string bytes = readBytes(path);
        f.damage(bytes);
        writeBytes(path, bytes);
    }
}

// The result is fully opaque: the colour (7, 0, 248) becomes 0xFF0700F8.
std::uint32_t argb(const GifColorType& c) {
    return 0xFF000000u | std::uint32_t{c.Red} << 16 | std::uint32_t{c.Green} << 8 | c.Blue;
}

// The page a viewer shows: the first frame on the screen, the rest transparent black.
std::vector<std::uint32_t> firstFrameOnScreen(const GifFile& f, int& width, int& height) {
    const Frame& frame = f.frames.at(0);
    // If either screen dimension is zero, the page takes the frame's size and the frame's offset
    // is ignored.
    const bool screen = f.screenWidth > 0 && f.screenHeight > 0;
    width = screen ? f.screenWidth : frame.width;
    height = screen ? f.screenHeight : frame.height;
    const int left = screen ? frame.left : 0, top = screen ? frame.top : 0;
    // A local map replaces the global one entirely; the two are not merged.
    const Palette& map = frame.localMap.empty() ? f.globalMap : frame.localMap;
    std::vector<std::uint32_t> page(static_cast<std::size_t>(width) * height, 0);
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) {
            // Only the right and bottom edges are clipped, as offsets are taken to be
            // non-negative. A frame 8 wide at left 6 on a screen 10 wide keeps its columns 0 to 3.
            const int sx = left + x, sy = top + y, i = frame.index(x, y);
            if (sx >= width || sy >= height) continue;
            // A transparent pixel is expected as plain 0, without the palette's colour under the
            // zero alpha. NO_TRANSPARENT_COLOR is negative, so no index matches it in a frame
            // without transparency, and an index past the map throws from at().
            page[static_cast<std::size_t>(sy) * width + sx] =
                i == frame.transparent ? 0 : argb(map.at(static_cast<std::size_t>(i)));
        }
    return page;
}

// ---- decoding ---------------------------------------------------------------------------------

struct DecodeCase {
    const char* name;
    GifFile file;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// object's raw bytes, so it must stay in the type's namespace.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

Frame frame(int width, int height, int entries) {
    Frame f;
    f.width = width;
    f.height = height;
    // Captures entries by value because the lambda is stored in the frame and called long after
    // this function returns.
    f.index = [entries](int x, int y) { return scatter(x, y, entries); };
    return f;
}

// The base fixture: a 16 x 12 frame that fills the default screen, with a global map only. The
// byte offsets used for damaged files depend on its 4-entry map and on there being no extension
// before the image, so a change here moves them.
GifFile single(int entries = 4) {
    GifFile f;
    f.globalMap = palette(entries, 7);
    f.frames = {frame(16, 12, entries)};
    return f;
}

// Takes the file by value and returns the changed copy, so each case can be written as one
// expression in the table.
template <class F>
GifFile with(GifFile f, F&& change) {
    change(f);
    return f;
}

std::vector<DecodeCase> decodeCases() {
    return {
        {"global_palette", single()},
        {"global_palette_256", single(256)},
        {"local_palette_wins",
         with(single(), [](GifFile& f) { f.frames[0].localMap = palette(4, 99); })},
        {"local_palette_only", with(single(),
                                    [](GifFile& f) {
                                        f.frames[0].localMap = palette(8, 99);
                                        // Spreads the indexes over all 8 entries; the function set
                                        // by single() would stay below 4 and leave the upper half
                                        // of the local map untested.
                                        f.frames[0].index = [](int x, int y) {
                                            return scatter(x, y, 8);
                                        };
                                        f.globalMap.clear();
                                    })},
        {"transparent_index", with(single(), [](GifFile& f) { f.frames[0].transparent = 2; })},
        {"interlaced", with(single(),
                            [](GifFile& f) {
                                // 21 is not a multiple of 8, so the passes have unequal lengths of
                                // 3, 3, 5 and 10 rows. Screen and frame grow together so that the
                                // frame still fills the page.
                                f.screenHeight = f.frames[0].height = 21;
                                f.frames[0].interlaced = true;
                            })},
        {"frame_at_offset", with(single(),
                                 [](GifFile& f) {
                                     f.screenWidth = 20;
                                     f.screenHeight = 16;
                                     // Replacing the frame resets its offset, so left and top are
                                     // set afterwards. It then covers columns 5 to 12 and rows 4
                                     // to 9 of the 20 x 16 screen.
                                     f.frames[0] = frame(8, 6, 4);
                                     f.frames[0].left = 5;
                                     f.frames[0].top = 4;
                                 })},
        {"frame_beyond_screen_clipped", with(single(),
                                             [](GifFile& f) {
                                                 f.screenWidth = f.screenHeight = 10;
                                                 // Four columns and five rows of this frame fall on
                                                 // the screen; the rest must be dropped without
                                                 // wrapping into the next row.
                                                 f.frames[0] = frame(8, 8, 4);
                                                 f.frames[0].left = 6;
                                                 f.frames[0].top = 5;
                                             })},
        {"interlaced_frame_clipped", with(single(),
                                          [](GifFile& f) {
                                              f.screenWidth = f.screenHeight = 10;
                                              // Rows are stored as 0, 8, 4, 12, 2 and so on, while
                                              // only rows 0 to 7 fit on the screen. Hidden row 8
                                              // comes second in the stream, so a decoder cannot
                                              // stop at the first row that is clipped.
                                              f.frames[0] = frame(8, 13, 4);
                                              f.frames[0].interlaced = true;
                                              f.frames[0].left = 3;
                                              f.frames[0].top = 2;
                                          })},
        {"no_screen_size", with(single(),
                                [](GifFile& f) {
                                    // The page should become 7 x 5, with the offset below having
                                    // no effect.
                                    f.screenWidth = f.screenHeight = 0;
                                    f.frames[0] = frame(7, 5, 4);
                                    f.frames[0].left = 3;
                                    f.frames[0].top = 2;
                                })},
        // The second frame, its own control block included, never reaches the page.
        {"animation_first_frame", with(single(),
                                       [](GifFile& f) {
                                           // Palette, transparency and pattern all differ from the
                                           // first frame, so any trace of this one changes the
                                           // expected pixels.
                                           Frame second = frame(16, 12, 4);
                                           second.localMap = palette(4, 150);
                                           second.transparent = 1;
                                           second.index = [](int x, int) { return x % 4; };
                                           f.frames.push_back(second);
                                       })},
        {"animation_second_frame_damaged", with(single(),
                                                [](GifFile& f) {
                                                    Frame second = frame(16, 12, 4);
                                                    second.index = [](int x, int y) {
                                                        return (x * y) % 4;
                                                    };
                                                    f.frames.push_back(second);
                                                    f.damage = [](std::string& bytes) {
                                                        // Six bytes go and four come back, all at the end of
                                                        // the file. The second frame's descriptor alone
                                                        // takes 10 bytes, so the first frame stays intact
                                                        // and must still decode.
                                                        bytes.resize(bytes.size() - 6);
                                                        bytes += std::string(4, '\xFF');
                                                    };
                                                })},
    };
}

class GifDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(GifDecode, FirstFrameOnScreen) {
    const DecodeCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("in.gif");
    writeGif(path, c.file);
    int width = 0, height = 0;
    // Computed from the description, so any damage done to the file does not alter what is
    // expected.
    const std::vector<std::uint32_t> want = firstFrameOnScreen(c.file, width, height);
    const Decoded d = decodeGif(path);
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    // Frames of an animation do not count as pages.
    EXPECT_EQ(d.pageCount, 1u);
    EXPECT_EQ(d.info.width, std::uint32_t(width));
    EXPECT_EQ(d.info.height, std::uint32_t(height));
    EXPECT_EQ(d.info.dpiX, 96.0);
    EXPECT_EQ(d.info.dpiY, 96.0);
    EXPECT_EQ(firstMismatch(d.pixels, want), "");

    // A second opinion where the first frame is the whole page.
    const Frame& first = c.file.frames[0];
    // The comparison is left out for damaged files, for frames that do not cover the page exactly,
    // and where ImageMagick is not installed; the checks above have run by then.
    if (c.file.damage || first.left != 0 || first.top != 0 || first.width != width ||
        first.height != height || !test_support::magickAvailable())
        return;
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    ASSERT_TRUE(test_support::magickDecode(path, w, h, rgba));
    ASSERT_EQ(std::size_t{w} * h, want.size());
    const std::vector<std::uint32_t> seen = fromRgba(rgba);
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Any pixel with zero alpha counts as 0, since the colour stored beneath full transparency
        // is not visible and may differ between decoders.
        const std::uint32_t magick = seen[i] >> 24 == 0 ? 0u : seen[i];
        ASSERT_EQ(magick, want[i]) << "ImageMagick differs at pixel " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, GifDecode, ::testing::ValuesIn(decodeCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- damaged files ------------------------------------------------------------------------

// Offsets in the base file: header, screen descriptor, 4-entry global map, image descriptor.
constexpr std::size_t kScreenPacked = 10, kGlobalMap = 13, kImage = kGlobalMap + 12;

// GIF stores 16-bit numbers low byte first: 300 is written as 0x2C, 0x01. Both at and at + 1 must
// lie inside the string.
void putU16(std::string& bytes, std::size_t at, unsigned v) {
    bytes[at] = static_cast<char>(v);
    bytes[at + 1] = static_cast<char>(v >> 8);
}

// Besides the expected status, the test demands a non-empty reason and no pixel buffer, so a new
// entry has to meet those too.
struct Damage {
    const char* name;
    std::function<void(std::string&)> apply;
    Status expected;
};

void PrintTo(const Damage& c, std::ostream* os) {
    *os << c.name;
}

// From kImage (25), the descriptor holds the separator at +0, width at +5 and height at +7. The
// LZW code size follows at +10, the first block's length at +11 and its data from +12.
std::vector<Damage> damages() {
    // The inner lambda copies size because it outlives this call. Sizes must be below the file's
    // length, as resize would otherwise pad with zero bytes instead of cutting.
    auto cut = [](std::size_t size) { return [size](std::string& g) { g.resize(size); }; };
    return {
        {"truncated_in_signature", cut(4), Status::UnknownImageFormat},
        {"truncated_in_screen_descriptor", cut(9), Status::CorruptData},
        {"truncated_in_colour_map", cut(kGlobalMap + 5), Status::CorruptData},
        {"truncated_in_image_descriptor", cut(kImage + 6), Status::CorruptData},
        {"truncated_after_image_descriptor", cut(kImage + 10), Status::CorruptData},
        {"truncated_in_image_data", [](std::string& g) { g.resize(kImage + 10 + 8); },
         Status::CorruptData},
        {"wrong_signature", [](std::string& g) { g[4] = '8'; }, Status::UnknownImageFormat},
        {"absurd_screen",
         [](std::string& g) {
             // 65535 x 65535 is over 4 billion pixels, some 17 GB at 4 bytes each, so the size has
             // to be refused from the header even though the frame is only 16 x 12.
             putU16(g, 6, 65535);
             putU16(g, 8, 65535);
         },
         Status::TooLarge},
        {"absurd_frame_without_screen",
         [](std::string& g) {
             // With no screen size the frame's own dimensions set the page, so the limit has to
             // hold for them as well.
             putU16(g, 6, 0);
             putU16(g, 8, 0);
             putU16(g, kImage + 5, 65535);
             putU16(g, kImage + 7, 65535);
         },
         Status::TooLarge},
        {"empty_frame", [](std::string& g) { putU16(g, kImage + 5, 0); }, Status::CorruptData},
        {"no_colour_map",
         [](std::string& g) {
             // Clears the top bit, which announces a global map. The map's 12 bytes go too, so
             // that the image descriptor still follows the header directly and the missing map is
             // the only damage.
             g[kScreenPacked] = static_cast<char>(g[kScreenPacked] & 0x7F);
             g.erase(kGlobalMap, 12);
         },
         Status::CorruptData},
        {"no_image", [](std::string& g) { g = g.substr(0, kImage) + ";"; }, Status::CorruptData},
        {"unknown_record", [](std::string& g) { g[kImage] = 'X'; }, Status::CorruptData},
        {"lzw_code_size_too_large", [](std::string& g) { g[kImage + 10] = 12; },
         Status::CorruptData},
        {"garbage_lzw_codes",
         [](std::string& g) {
             // The block length at kImage + 11 is left alone, so the block structure still reads
             // and only the codes are bad. At a code size of 2 the first code is 3 bits of ones,
             // 7, while a fresh table ends at 5.
             for (std::size_t i = kImage + 12; i < kImage + 30; ++i)
                 g[i] = '\xFF';
         },
         Status::CorruptData},
    };
}

class GifMalformed : public ::testing::TestWithParam<Damage> {};

TEST_P(GifMalformed, RefusedWithStatus) {
    const Damage& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("in.gif");
    GifFile f = single();
    f.damage = c.apply;
    writeGif(path, f);
    const Decoded d = decodeGif(path);
    EXPECT_EQ(d.status, c.expected) << d.reason;
    EXPECT_FALSE(d.reason.empty());
    // A refusal must not hand back a partly filled buffer.
    EXPECT_EQ(d.pixels.argb, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Damaged, GifMalformed, ::testing::ValuesIn(damages()),
                         [](const auto& param) { return std::string(param.param.name); });

// The map shrinks from 4 entries to 2 while the pixels still use indexes 2 and 3: those show
// opaque black, the others their colours.
TEST(GifIndexes, PastTheColourMapShowBlack) {
    TempDir dir;
    const std::string path = dir.file("in.gif");
    GifFile f = single();
    f.damage = [](std::string& g) {
        // The low three bits n give a map of 2^(n+1) entries, so going from 1 to 0 turns 4 entries
        // into 2.
        g[kScreenPacked] = static_cast<char>((g[kScreenPacked] & ~7) | 0);
        // Drops entries 2 and 3, three bytes each, so that the image descriptor again follows
        // straight after the shortened map.
        g.erase(kGlobalMap + 6, 6);
    };
    writeGif(path, f);
    const Decoded d = decodeGif(path);
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    std::vector<std::uint32_t> want;
    int pastTheMap = 0;
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) {
            const int index = f.frames[0].index(x, y);
            const GifColorType c = f.globalMap[static_cast<std::size_t>(index)];
            pastTheMap += index >= 2;
            want.push_back(index >= 2 ? 0xFF000000u
                                      : 0xFF000000u | std::uint32_t{c.Red} << 16 |
                                            std::uint32_t{c.Green} << 8 | c.Blue);
        }
    // Makes sure the picture does use the removed entries; otherwise the test would pass without
    // exercising them.
    EXPECT_GT(pastTheMap, 0);
    EXPECT_EQ(firstMismatch(d.pixels, want), "");
}

// ---- LZW streams as other encoders write them ---------------------------------------------

// What an encoder does once its table holds all 4096 codes: goes on with that table (and may
// clear it later), or clears it at once.
enum class WhenFull { keepTable, keepThenClear, clearAtOnce };

// The LZW codes of indexes at a code size of 8 to 11, packed as a GIF packs them, with or
// without the end code.
std::string lzwData(const std::vector<std::uint8_t>& indexes, WhenFull whenFull, bool endCode,
                    unsigned codeSize = 8) {
    // At code size 8 these are 256 and 257, and the first free code is 258; at 11 they are 2048
    // and 2049, with 2050 free.
    const unsigned kClear = 1u << codeSize, kEnd = kClear + 1;
    std::string out;
    std::uint32_t bits = 0, count = 0;
    unsigned size = codeSize + 1, next = kEnd + 1, usedFull = 0;
    std::map<std::pair<unsigned, unsigned>, unsigned> table;
    // Codes are packed from the lowest bit up. The opening clear code, 256 in 9 bits, gives the
    // byte 0x00 and leaves a single 1 bit; a following code 5 makes that 11, so the next byte is
    // 0x0B. Fewer than 8 bits remain between calls, so a 12-bit code fits easily.
    auto emit = [&](unsigned code) {
        bits |= code << count;
        for (count += size; count >= 8; count -= 8, bits >>= 8)
            out += static_cast<char>(bits & 0xFF);
    };
    auto clear = [&] {
        // Has to go out before size is reset, because the reader still expects the old width for
        // this code.
        emit(kClear);
        table.clear();
        size = codeSize + 1;
        next = kEnd + 1;
        usedFull = 0;
    };
    clear();
    // w is the code of the longest string matched so far, starting as a single index. An empty
    // input throws here.
    unsigned w = indexes.at(0);
    for (std::size_t i = 1; i < indexes.size(); ++i) {
        // A string is identified by the code of its prefix and the one index added to it, so the
        // table need not store whole strings.
        const auto key = std::make_pair(w, unsigned{indexes[i]});
        if (const auto found = table.find(key); found != table.end()) {
            w = found->second;
            continue;
        }
        emit(w);
        w = indexes[i];
        if (next < 4096) {
            table[key] = next++;
            // Codes widen once the code just assigned no longer fits: at 9 bits, assigning 512
            // makes next 513, which exceeds 512, and the width becomes 10.
            if (next > (1u << size) && size < 12) ++size;
        } else if (whenFull == WhenFull::clearAtOnce ||
                   (whenFull == WhenFull::keepThenClear && ++usedFull == 500)) {
            // w already holds the single index that starts the next string, which stays valid
            // after the table is emptied, so no pixel is lost or repeated.
            clear();
        }
    }
    emit(w);
    if (endCode) emit(kEnd);
    // Sends the last partial byte, its unused high bits zero.
    if (count > 0) out += static_cast<char>(bits & 0xFF);
    return out;
}

// A GIF of one width x height frame on a screen of its size, 256 colours, whose image data is
// lzw at codeSize.
std::string gifWithData(int width, int height, const Palette& map, const std::string& lzw,
                        unsigned codeSize = 8) {
    // Low byte first; v must lie in 0 to 65535.
    auto u16 = [](int v) {
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    };
    // The packed byte announces a global map of 256 entries, so map must hold exactly 256 colours
    // or everything after it shifts.
    std::string g = "GIF89a" + u16(width) + u16(height) + "\xF7" + std::string(2, '\0');
    for (const GifColorType& c : map)
        g += {static_cast<char>(c.Red), static_cast<char>(c.Green), static_cast<char>(c.Blue)};
    g += "," + u16(0) + u16(0) + u16(width) + u16(height) + std::string(1, '\0') +
         static_cast<char>(codeSize);
    // A block's length is a single byte, hence at most 255 bytes of data in each. The zero byte
    // added at the end closes the chain, and the semicolon after it ends the file.
    for (std::size_t at = 0; at < lzw.size(); at += 255) {
        const std::string block = lzw.substr(at, 255);
        g += static_cast<char>(block.size()) + block;
    }
    return g + std::string(1, '\0') + ";";
}

struct LzwCase {
    const char* name;
    WhenFull whenFull;
    bool endCode;
    // Above 8 the first codes are wider and the table holds fewer strings before it reaches
    // 4096 codes, the most there are; giflib refuses such a frame.
    unsigned codeSize = 8;
};

void PrintTo(const LzwCase& c, std::ostream* os) {
    *os << c.name;
}

class GifLzw : public ::testing::TestWithParam<LzwCase> {};

// A picture of noise and runs fills the table of codes a few times over; every kind of stream
// reads back the indexes it was made of, as ImageMagick reads it.
TEST_P(GifLzw, ReadsAsEncoded) {
    const LzwCase& c = GetParam();
    constexpr int kSide = 120;
    std::vector<std::uint8_t> indexes;
    // Blocks of 16 x 16 alternate between noise, which adds new strings quickly, and diagonal
    // bands 8 pixels wide, which build long ones. At code size 8 the table is full after 3838 new
    // strings, at 11 after 2046, out of 14400 pixels.
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            indexes.push_back(static_cast<std::uint8_t>(
                (x / 16 + y / 16) % 2 != 0 ? scatter(x, y, 256) : (x + y) / 8 % 256));
    const Palette map = palette(256, 3);
    TempDir dir;
    const std::string path = dir.file("in.gif");
    writeBytes(path, gifWithData(kSide, kSide, map,
                                 lzwData(indexes, c.whenFull, c.endCode, c.codeSize), c.codeSize));
    std::vector<std::uint32_t> want;
    for (const std::uint8_t i : indexes)
        want.push_back(argb(map[i]));
    const Decoded d = decodeGif(path);
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    // A complete stream must not trigger the notice about unread rows, even when it has no end
    // code.
    EXPECT_EQ(d.pixels.warning, "");
    EXPECT_EQ(firstMismatch(d.pixels, want), "");

    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    if (!test_support::magickAvailable()) return;
    ASSERT_TRUE(test_support::magickDecode(path, w, h, rgba));
    EXPECT_EQ(fromRgba(rgba), want) << "ImageMagick reads it otherwise";
}

INSTANTIATE_TEST_SUITE_P(
    Streams, GifLzw,
    ::testing::Values(LzwCase{"full_table_kept_to_the_end", WhenFull::keepTable, true},
                      LzwCase{"full_table_kept_then_cleared", WhenFull::keepThenClear, true},
                      LzwCase{"cleared_when_full", WhenFull::clearAtOnce, true},
                      LzwCase{"no_end_code", WhenFull::keepTable, false},
                      LzwCase{"code_size_9", WhenFull::keepTable, true, 9},
                      LzwCase{"code_size_11_table_kept", WhenFull::keepTable, true, 11},
                      LzwCase{"code_size_11_cleared_when_full", WhenFull::clearAtOnce, true, 11}),
    [](const auto& param) { return std::string(param.param.name); });

// A frame whose data stops part of the way (the file cut short, or its end code too early):
// the rows read are those vips shows, the rest white, and the page says so. Data that yields
// no whole row is still refused (the damage table above).
TEST(GifDamaged, KeepsTheRowsRead) {
    constexpr int kSide = 64;
    std::vector<std::uint8_t> indexes;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            indexes.push_back(static_cast<std::uint8_t>(scatter(x, y, 256)));
    const Palette map = palette(256, 3);
    const std::string whole =
        gifWithData(kSide, kSide, map, lzwData(indexes, WhenFull::keepTable, true));
    // The end code after half the pixels.
    const std::string shortData =
        gifWithData(kSide, kSide, map,
                    lzwData({indexes.begin(), indexes.begin() + indexes.size() / 2 + 5},
                            WhenFull::keepTable, true));
    // The cut keeps half the file, header and colour map included, so less than half of the LZW
    // bytes. The early end code comes after 4096 / 2 + 5 = 2053 pixels: 32 whole rows and 5 pixels
    // of the next.
    for (const auto& [name, bytes] : {std::pair{"cut", whole.substr(0, whole.size() / 2)},
                                      std::pair{"end_code_early", shortData}}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string path = dir.file("in.gif");
        writeBytes(path, bytes);
        const Decoded d = decodeGif(path);
        ASSERT_EQ(d.status, Status::Ok) << d.reason;
        EXPECT_NE(d.pixels.warning.find("rows could not be read and are white"), std::string::npos)
            << d.pixels.warning;
        // Whole rows as encoded down to the damage, then white after the row it is in.
        std::uint32_t sound = 0;
        // Counts the leading rows that match completely. Row number sound, where the data ran out,
        // may be part picture and part white, so the white check starts one row later.
        while (sound < kSide &&
               std::equal(d.pixels.row(sound), d.pixels.row(sound) + kSide,
                          indexes.begin() + sound * kSide,
                          [&](std::uint32_t p, std::uint8_t i) { return p == argb(map[i]); }))
            ++sound;
        // Both bounds keep the test meaningful: a fair part of the picture has to be recovered,
        // and a fair part has to be missing.
        EXPECT_GT(sound, 8u);
        EXPECT_LT(sound, std::uint32_t{kSide} - 8);
        for (std::uint32_t y = sound + 1; y < kSide; ++y)
            ASSERT_EQ(std::count(d.pixels.row(y), d.pixels.row(y) + kSide, 0xFFFFFFFFu), kSide)
                << "row " << y;
        std::uint32_t w = 0, h = 0;
        std::vector<std::uint8_t> rgba;
        // Without a vips result only this comparison is skipped. Where there is one, just the
        // sound rows are compared, not the filled ones.
        if (!test_support::vipsDecode(path, w, h, rgba)) continue;
        const std::vector<std::uint32_t> seen = fromRgba(rgba);
        for (std::uint32_t y = 0; y < sound; ++y)
            ASSERT_TRUE(
                std::equal(d.pixels.row(y), d.pixels.row(y) + kSide, seen.begin() + y * kSide))
                << "vips shows row " << y << " otherwise";
    }
}

TEST(GifOpen, MissingFile) {
    // Starts as Ok so that the check below proves openGif set it.
    Status status = Status::Ok;
    std::string reason;
    EXPECT_EQ(openGif("/nonexistent/dir/x.gif", status, reason), nullptr);
    EXPECT_EQ(status, Status::FileNotFound);
}

} // namespace
