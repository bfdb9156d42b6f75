// How a conversion will be saved: the format the layer writes, how it is encoded, and the
// route its pages take; and the background colours the command line names.
#include "conversion/conversion.h"
#include "imaging/pixel_conversions.h"
#include "rendering.h"

#include <algorithm>
#include <cctype>

namespace conversion {

using namespace imaging;

namespace {

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

} // namespace

std::uint32_t backgroundOf(const ConversionOptions& options) {
    if (!options.m_bGrayscale) return options.m_background & 0xFFFFFFu;
    const std::uint32_t g = grayValue(0xFF000000u | options.m_background);
    return g << 16 | g << 8 | g;
}

std::optional<std::uint32_t> backgroundNamed(std::string_view text) {
    struct Named {
        const char* name;
        std::uint32_t rgb;
    };
    static constexpr Named kColours[] = {
        {"white", 0xFFFFFF},   {"black", 0x000000},   {"grey", 0x808080},   {"gray", 0x808080},
        {"silver", 0xC0C0C0},  {"red", 0xFF0000},     {"maroon", 0x800000}, {"lime", 0x00FF00},
        {"green", 0x008000},   {"blue", 0x0000FF},    {"navy", 0x000080},   {"yellow", 0xFFFF00},
        {"olive", 0x808000},   {"aqua", 0x00FFFF},    {"cyan", 0x00FFFF},   {"teal", 0x008080},
        {"fuchsia", 0xFF00FF}, {"magenta", 0xFF00FF}, {"purple", 0x800080},
    };
    const std::string name = lowered(text);
    for (const Named& c : kColours)
        if (name == c.name) return c.rgb;
    if (name.size() != 7 || name[0] != '#') return std::nullopt;
    std::uint32_t rgb = 0;
    for (std::size_t i = 1; i < 7; ++i) {
        const char h = name[i];
        if (!std::isxdigit(static_cast<unsigned char>(h))) return std::nullopt;
        rgb = rgb << 4 | static_cast<std::uint32_t>(h <= '9' ? h - '0' : h - 'a' + 10);
    }
    return rgb;
}

ConversionPlan planConversion(std::uint32_t pageCount, const std::string& ext,
                              const ConversionOptions& options) {
    const FormatInfo* format = formatOfExtension(ext);
    return format != nullptr ? planConversion(pageCount, format->format, options)
                             : ConversionPlan{};
}

ConversionPlan planConversion(std::uint32_t pageCount, ImageFormat written,
                              const ConversionOptions& options) {
    ConversionPlan plan;
    const FormatInfo* format = &formatInfo(written);
    if (format->codec == CodecId::None && format->format != ImageFormat::Pdf) return plan;
    plan.pdf = format->format == ImageFormat::Pdf;
    plan.multiPage = plan.pdf || (pageCount > 1 && format->multiPage);
    plan.route = plan.pdf ? Route::pdfPages : plan.multiPage ? Route::tiffPages : Route::onePicture;
    // PDF goes through a TIFF of 24-bit LZW pages.
    plan.format = plan.pdf ? &formatInfo(ImageFormat::Tiff) : format;
    plan.encode.quality = options.m_nJpegQuality;
    plan.encode.lossless = options.m_bLossless;
    plan.encode.background = backgroundOf(options);
    // The PDF's pages are composited here, over the chosen background, not by the converter.
    plan.encode.keepAlpha = !plan.pdf;
    // Camera data goes into the picture formats that hold it; the PDF's temporary TIFF needs none.
    plan.encode.keepCameraData = !options.m_bStripMetadata && !plan.pdf;
    // Each page of the PDF's temporary TIFF in the smallest form that keeps its pixels: the
    // converter then takes black-and-white pages as they are stored (Group 4) and grey ones
    // as grey.
    plan.encode.smallestLossless = plan.pdf;
    // A grey page (the Grayscale option, a grey source) is written as grey wherever the format
    // has a grey kind: the same pixels in fewer bytes.
    plan.encode.greyAsGrey = true;
    if (plan.format->format == ImageFormat::Tiff) {
        const TiffCompressionInfo& row =
            tiffCompressionInfo(plan.pdf ? TiffCompression::Lzw : options.m_compression);
        plan.encode.compression = row.compression;
        plan.encode.colorDepth = row.colorDepth;
        if (row.bilevel) plan.savedFormat = PixelFormat::Indexed1;
        // A black-and-white page (a scan, a fax) stays 1-bit in the compressions that keep
        // colour too.
        plan.encode.oneBitBlackAndWhite = !plan.pdf && !row.bilevel;
    }
    return plan;
}

} // namespace conversion
