// Transparency through quorilan-convert: a picture loses its alpha only by being composited
// over the background (white unless chosen), and PNG, BMP and colour TIFF keep it. Sources are
// written by ImageMagick, outputs read back by ImageMagick (PDF pages rendered by mupdf), and
// the expected pixels are ImageMagick's own composite of the source over the same background.
#include "support/magick.h"
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

const std::string kTool = QUORILAN_CONVERT;

struct Picture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

Picture decoded(const std::string& path) {
    Picture p;
    EXPECT_TRUE(test_support::magickDecode(path, p.width, p.height, p.rgba)) << path;
    return p;
}

// One kind of transparent source: how ImageMagick writes it from the master picture.
struct SourceKind {
    const char* name;
    const char* file;    // the file name, whose extension picks the writer
    const char* options; // ImageMagick options before the output name
};

// How the output is asked for, and whether it keeps the alpha.
struct OutputKind {
    const char* name;
    const char* args; // the tool's options; {out} stands for the output path
    const char* file;
    enum Check { KeepsAlpha, Composited, Grey, BlackAndWhite, PdfPage } check;
};

struct TransparencyCase {
    SourceKind source;
    OutputKind output;
    const char* background; // the --background value, or null for the default
};

void PrintTo(const TransparencyCase& c, std::ostream* os) {
    *os << c.source.name << " to " << c.output.name << " over "
        << (c.background != nullptr ? c.background : "default");
}

std::array<int, 3> rgbOf(const char* background) {
    if (background == nullptr) return {255, 255, 255};
    if (std::string(background) == "black") return {0, 0, 0};
    const unsigned v =
        static_cast<unsigned>(std::stoul(std::string(background).substr(1), nullptr, 16));
    return {int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)};
}

class Transparency : public test_support::MagickFolderTest,
                     public ::testing::WithParamInterface<TransparencyCase> {
  protected:
    int magick(const std::string& args) { return inspect::run("convert " + args + " 2>&1"); }
};

TEST_P(Transparency, AlphaIsKeptOrCompositedOverTheBackground) {
    const TransparencyCase& c = GetParam();
    const std::string q = inspect::shellQuote(m_dir);
    // Orange to blue, with alpha from opaque in the middle to fully transparent at the corners;
    // 36 rows at 96 dpi make a page mupdf renders at 96 dpi without rounding.
    ASSERT_EQ(magick("-size 48x36 gradient:'#ff8000-#0040c0' \\( -size 48x36 "
                     "radial-gradient:white-black \\) -alpha off -compose copy_opacity "
                     "-composite -depth 8 " +
                     q + "/master.png"),
              0);
    const std::string source = m_dir + "/" + c.source.file;
    ASSERT_EQ(magick(q + "/master.png " + c.source.options + " " + inspect::shellQuote(source)), 0);

    std::string args = c.output.args;
    const std::string out = m_dir + "/" + c.output.file;
    args.replace(args.find("{out}"), 5, inspect::shellQuote(out));
    if (c.background != nullptr) args += std::string(" --background '") + c.background + "'";
    std::string said;
    ASSERT_EQ(
        inspect::run(inspect::shellQuote(kTool) + " " + args + " " + inspect::shellQuote(source),
                     &said),
        0)
        << said;
    EXPECT_EQ(said, "");

    // What the source is, and what it is over the background, as ImageMagick sees them.
    const Picture src = decoded(source);
    const std::array<int, 3> bg = rgbOf(c.background);
    std::vector<std::array<double, 3>> over(src.rgba.size() / 4);
    for (std::size_t i = 0; i < over.size(); ++i) {
        const double a = src.rgba[4 * i + 3] / 255.0;
        for (int k = 0; k < 3; ++k)
            over[i][k] = src.rgba[4 * i + k] * a + bg[k] * (1 - a);
    }

    Picture got;
    if (c.output.check == OutputKind::PdfPage) {
        EXPECT_TRUE(inspect::qpdfCheck(out));
        const inspect::Raster r = inspect::render(out, 1, 96);
        got.width = r.width;
        got.height = r.height;
        for (std::size_t i = 0; i < r.rgb.size(); i += 3)
            got.rgba.insert(got.rgba.end(), {r.rgb[i], r.rgb[i + 1], r.rgb[i + 2], 255});
    } else {
        got = decoded(out);
    }
    ASSERT_EQ(got.width, src.width);
    ASSERT_EQ(got.height, src.height);

    double worst = 0, sum = 0;
    int wrongPixels = 0;
    for (std::size_t i = 0; i < over.size(); ++i) {
        const std::uint8_t* g = &got.rgba[4 * i];
        const std::uint8_t* s = &src.rgba[4 * i];
        switch (c.output.check) {
        case OutputKind::KeepsAlpha:
            EXPECT_NEAR(g[3], s[3], 1) << "alpha of pixel " << i;
            // Colour counts as much as it shows: a premultiplied source keeps only a few
            // levels of a nearly transparent pixel's colour.
            for (int k = 0; k < 3; ++k)
                worst = std::max(worst, std::abs(double(g[k]) - s[k]) * s[3] / 255.0);
            break;
        case OutputKind::Composited:
        case OutputKind::PdfPage:
            ASSERT_EQ(g[3], 255) << "pixel " << i << " kept its transparency";
            for (int k = 0; k < 3; ++k) {
                const double d = std::abs(g[k] - over[i][k]);
                worst = std::max(worst, d);
                sum += d;
            }
            break;
        case OutputKind::Grey: {
            const double grey = over[i][1] * 0.59 + over[i][0] * 0.3 + over[i][2] * 0.11;
            const double d = std::abs(g[0] - grey);
            worst = std::max(worst, d);
            sum += 3 * d;
            break;
        }
        case OutputKind::BlackAndWhite: {
            // White only where every channel exceeds 128; pixels within rounding of that edge
            // may go either way.
            const bool white = over[i][0] > 128.5 && over[i][1] > 128.5 && over[i][2] > 128.5;
            const bool black = over[i][0] < 128.5 || over[i][1] < 128.5 || over[i][2] < 128.5;
            const bool edge = std::abs(over[i][0] - 128.5) < 1 ||
                              std::abs(over[i][1] - 128.5) < 1 || std::abs(over[i][2] - 128.5) < 1;
            if (!edge && ((white && g[0] != 255) || (black && !white && g[0] != 0))) ++wrongPixels;
            break;
        }
        }
    }
    const double mean = sum / (3.0 * static_cast<double>(over.size()));
    if (c.output.check == OutputKind::Grey) {
        EXPECT_LT(mean, 3.0) << "mean difference";
    } else if (std::string(c.output.file).ends_with(".jpg")) {
        // JPEG loses detail: as much as ImageMagick's own JPEG of the composite, at the same
        // quality and chroma sampling, may lose, and a little more.
        const std::string ref = m_dir + "/reference.jpg";
        const std::string colour = c.background == nullptr ? "white" : c.background;
        ASSERT_EQ(magick(inspect::shellQuote(source) + " -background '" + colour +
                         "' -alpha remove -alpha off -quality 100 -sampling-factor 2x2 " +
                         inspect::shellQuote(ref)),
                  0);
        const Picture theirs = decoded(ref);
        double theirSum = 0;
        for (std::size_t i = 0; i < over.size(); ++i)
            for (int k = 0; k < 3; ++k)
                theirSum += std::abs(theirs.rgba[4 * i + k] - over[i][k]);
        const double theirMean = theirSum / (3.0 * static_cast<double>(over.size()));
        EXPECT_LT(mean, theirMean + 1.0) << "mean difference; ImageMagick's " << theirMean;
    } else {
        EXPECT_LE(worst, 2.0) << "largest difference";
    }
    EXPECT_EQ(wrongPixels, 0);
}

const SourceKind kSources[] = {
    {"png_rgba", "rgba.png", "-define png:color-type=6"},
    {"png_rgba16", "rgba16.png", "-depth 16 -define png:color-type=6"},
    {"png_grey_alpha", "ga.png", "-colorspace gray -define png:color-type=4"},
    {"tiff_rgba_unassociated", "rgba.tif", "-define tiff:alpha=unassociated"},
    {"tiff_rgba_associated", "rgba-assoc.tif", "-define tiff:alpha=associated"},
    {"tiff_grey_alpha", "ga.tif", "-colorspace gray -define tiff:alpha=unassociated"},
    {"bmp_32", "rgba.bmp", "-define bmp:format=bmp4"},
    {"png_palette_trns", "pal.png", "-colors 64 -define png:color-type=3"},
    {"gif_transparent_index", "t.gif", ""},
};

const OutputKind kOutputs[] = {
    {"jpeg", "-q 100 -o {out}", "out.jpg", OutputKind::Composited},
    {"pdf", "-o {out}", "out.pdf", OutputKind::PdfPage},
    {"tiff_ccitt4", "-c ccitt4 -o {out}", "bw.tif", OutputKind::BlackAndWhite},
    {"grey_jpeg", "-g -q 100 -o {out}", "grey.jpg", OutputKind::Grey},
    {"png", "-o {out}", "out.png", OutputKind::KeepsAlpha},
    {"bmp", "-o {out}", "out.bmp", OutputKind::KeepsAlpha},
    {"tiff_lzw", "-o {out}", "out.tif", OutputKind::KeepsAlpha},
};

std::vector<TransparencyCase> allCases() {
    std::vector<TransparencyCase> cases;
    for (const SourceKind& s : kSources)
        for (const OutputKind& o : kOutputs)
            cases.push_back({s, o, nullptr});
    // A chosen background, by value and by name, on each output that loses the alpha.
    for (const OutputKind& o : kOutputs) {
        if (o.check == OutputKind::KeepsAlpha) continue;
        cases.push_back({kSources[0], o, "#3366cc"});
        cases.push_back({kSources[5], o, "black"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, Transparency, ::testing::ValuesIn(allCases()), [](const auto& p) {
    std::string name = std::string(p.param.source.name) + "_to_" + p.param.output.name;
    if (p.param.background != nullptr)
        name += std::string(p.param.background) == "black" ? "_over_black" : "_over_blue";
    return name;
});

TEST(BackgroundOption, AColourThatIsNotOneIsAUsageError) {
    std::string said;
    EXPECT_EQ(inspect::run(
                  inspect::shellQuote(kTool) + " --background '#12345' -o /tmp/x.jpg x.png", &said),
              2);
    EXPECT_NE(said.find("unknown colour"), std::string::npos) << said;
}

} // namespace
