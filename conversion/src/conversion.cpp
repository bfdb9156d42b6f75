// A conversion's steps: the sources' pages, the plan and its route, the route, and what the
// conversion came to; and the entries that give it as a result number and one message.
#include "conversion/conversion.h"

#include "core/file_kinds.h"
#include "core/limits.h"
#include "rendering.h"
#include "routes.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace conversion {

using namespace imaging;

namespace {

std::string lowered(const std::string& s) {
    std::string out = s;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The pages taken from source (all of them, or only page `only`), or false with message set.
bool pagesOf(CSourceImage& source, std::optional<std::uint32_t> only, SourcePages& pages,
             std::string& message) {
    Image* image = source.m_pImage.get();
    if (image == nullptr) {
        message = "no image is loaded";
        return false;
    }
    std::uint32_t count = 0;
    if (image->getFrameCount(count) != Status::Ok || count == 0) {
        message = image->lastReason().empty() ? "the image has no pages" : image->lastReason();
        return false;
    }
    if (only && *only >= count) {
        message = "there is no page " + std::to_string(*only + 1) + " (the image has " +
                  std::to_string(count) + (count == 1 ? " page)" : " pages)");
        return false;
    }
    pages.source = &source;
    pages.image = image;
    pages.first = only.value_or(0);
    pages.pageCount = only ? 1 : count;
    pages.everyPage = pages.pageCount == count;
    // The first page taken is read now: a source whose page cannot be read fails here.
    std::uint32_t w = 0, h = 0;
    return selectPage(*image, pages.first, w, h, message);
}

// Every source's pages, or false with the reason set (naming the source when there are several).
bool readSources(const std::vector<CSourceImage*>& sources, std::optional<std::uint32_t> only,
                 std::vector<SourcePages>& pages, std::uint32_t& pageCount, std::string& reason) {
    pages.resize(sources.size());
    pageCount = 0;
    for (std::size_t k = 0; k < sources.size(); ++k) {
        if (!pagesOf(*sources[k], only, pages[k], reason)) {
            if (sources.size() > 1) reason = sources[k]->m_strPath + ": " + reason;
            return false;
        }
        pageCount += pages[k].pageCount;
    }
    return true;
}

// True when every page of the source is taken and is a fax page, with an ordinary resolution or
// none (the converter is then told the one a drawn page would get), in colour output:
// rendering would give the converter the same black and white pixels at the same size, so it
// may take the stored pages itself.
bool faxDrawnUnchanged(const SourcePages& pages, const ConversionOptions& options) {
    if (options.m_bGrayscale || !pages.everyPage) return false;
    Image& image = *pages.image;
    bool unchanged = true;
    for (std::uint32_t i = 0; i < pages.pageCount && unchanged; ++i) {
        double dpiX = 0, dpiY = 0;
        unchanged = image.selectActiveFrame(i) == Status::Ok && image.storedFax() &&
                    (!image.resolutionStated() ||
                     (image.getResolution(dpiX, dpiY) == Status::Ok &&
                      core::resolutionUsable(dpiX) && core::resolutionUsable(dpiY)));
    }
    return unchanged;
}

// The route of a PDF by its sources: a fax whose pages are all drawn unchanged goes to the
// converter as it is, and a JPEG drawn unchanged (one page, in colour, nothing to composite)
// with its own stream. (Pages of 8-bit samples are drawn: only then is it known whether a page
// is black and white, or grey, and may be stored smaller.)
Route pdfRoute(const std::vector<SourcePages>& sources, std::uint32_t pageCount,
               const ConversionOptions& options) {
    if (sources.size() != 1) return Route::pdfPages;
    if (faxDrawnUnchanged(sources[0], options)) return Route::pdfStoredFax;
    if (!options.m_bGrayscale && pageCount == 1 && sources[0].everyPage)
        return Route::pdfStoredJpeg;
    return Route::pdfPages;
}

// The plan of the conversion and its route, or a failure with the reason set.
bool planFor(const std::vector<SourcePages>& sources, std::uint32_t pageCount, ImageFormat format,
             const ConversionOptions& options, ConversionPlan& plan, std::string& reason) {
    plan = planConversion(pageCount, format, options);
    if (plan.format == nullptr) {
        reason = std::string("no encoder for ") + formatInfo(format).name;
        return false;
    }
    if (plan.route == Route::onePicture && sources.size() > 1) {
        reason = std::string(formatInfo(format).name) + " holds one picture, not " +
                 std::to_string(sources.size());
        return false;
    }
    // The rows of the one picture count towards the progress, and a stop ends the page.
    if (plan.route == Route::onePicture) plan.encode.progress = options.progress;
    if (plan.route == Route::pdfPages) plan.route = pdfRoute(sources, pageCount, options);
    return true;
}

// What a picture of one page says of the source's other pages, which it does not hold.
std::string pagesLeftOut(const SourcePages& pages, ImageFormat format) {
    const std::uint32_t left = pages.pageCount - 1;
    return std::to_string(left) + " of " + std::to_string(pages.pageCount) +
           (left == 1 ? " pages was" : " pages were") + " not written: " + formatInfo(format).name +
           " holds one page; TIF or PDF keeps them all";
}

ConvertCode convertPlanned(const std::vector<CSourceImage*>& sources,
                           std::optional<std::uint32_t> only, const ConversionOptions& options,
                           const std::string& path, ImageFormat format, ConversionResult& result) {
    std::vector<SourcePages> pages;
    std::uint32_t pageCount = 0;
    if (!readSources(sources, only, pages, pageCount, result.reason)) return ConvertCode::Failed;
    ConversionPlan plan;
    if (!planFor(pages, pageCount, format, options, plan, result.reason))
        return ConvertCode::Failed;
    if (!options.progress.at(0)) return ConvertCode::Failed;
    Conversion c{pages, options, plan, path, pageCount, result};
    switch (plan.route) {
    case Route::onePicture: {
        // Page 1 is the picture; the pages left out are named, never dropped in silence.
        const ConvertCode code = writeOnePicture(c);
        if (code == ConvertCode::Written && pages[0].pageCount > 1)
            result.warnings.push_back(pagesLeftOut(pages[0], format));
        return code;
    }
    case Route::tiffPages:
        return writeTiffPages(c, path, options.progress) ? ConvertCode::Written
                                                         : ConvertCode::Failed;
    case Route::pdfPages:
    case Route::pdfStoredFax:
    case Route::pdfStoredJpeg:
        return writePdf(c);
    case Route::none:
        break;
    }
    return ConvertCode::Failed;
}

// What was wrong with damaged data read as far as it goes, one line a source.
std::vector<std::string> damageOf(const std::vector<CSourceImage*>& sources) {
    std::vector<std::string> damaged;
    for (CSourceImage* source : sources) {
        if (source->m_pImage == nullptr || source->m_pImage->lastWarning().empty()) continue;
        damaged.push_back((sources.size() > 1 ? source->m_strPath + ": " : std::string()) +
                          source->m_pImage->lastWarning());
    }
    return damaged;
}

ConversionResult convertSelected(const std::vector<CSourceImage*>& sources,
                                 std::optional<std::uint32_t> only,
                                 const ConversionOptions& options, const std::string& path,
                                 ImageFormat format) {
    ConversionResult result;
    result.code = ConvertCode::Failed;
    if (sources.empty()) {
        result.reason = "no image is loaded";
        return result;
    }
    for (CSourceImage* source : sources) {
        if (!source->m_strPath.empty() && core::sameFile(source->m_strPath, path)) {
            result.reason = "the output " + path + " is the image being converted";
            return result;
        }
        // The options' limits hold for this conversion of the source, and its pages count
        // afresh.
        if (source->m_pImage != nullptr) source->m_pImage->setLimits(options.limits());
    }
    result.code = convertPlanned(sources, only, options, path, format, result);
    // Stopped by the caller: whatever failed on the way out, the conversion was cancelled.
    if (result.code != ConvertCode::Written && options.progress.stopped()) {
        result.code = ConvertCode::Cancelled;
        result.reason = "cancelled";
        result.warnings.clear();
        return result;
    }
    if (result.code != ConvertCode::Written) {
        result.warnings.clear();
        return result;
    }
    options.progress.at(1);
    // A picture read from damaged data is written, and the warnings say what was wrong, before
    // what the converter adjusted.
    std::vector<std::string> damaged = damageOf(sources);
    result.warnings.insert(result.warnings.begin(), damaged.begin(), damaged.end());
    return result;
}

} // namespace

ConversionResult convertImages(const std::vector<CSourceImage*>& sources,
                               const ConversionOptions& options, const std::string& path,
                               ImageFormat format) {
    return convertSelected(sources, std::nullopt, options, path, format);
}

ConversionResult convertPage(CSourceImage& source, std::uint32_t page,
                             const ConversionOptions& options, const std::string& path,
                             ImageFormat format) {
    return convertSelected({&source}, page, options, path, format);
}

std::vector<std::string> installedOcrLanguages() {
    return tiff_to_pdf::installedOcrLanguages();
}

std::uint16_t legacyResult(ConvertCode code) {
    switch (code) {
    case ConvertCode::Written:
        return kConvertWritten;
    case ConvertCode::Cancelled:
        return kConvertCancelled;
    case ConvertCode::NoTempDirectory:
        return kConvertNoTempDirectory;
    case ConvertCode::Failed:
        break;
    }
    return kConvertFailed;
}

std::uint16_t ConvertImagesToFile(const std::vector<CSourceImage*>& sources,
                                  const ConversionOptions& options, const std::string& path,
                                  ImageFormat format, std::string& message) {
    const ConversionResult result = convertImages(sources, options, path, format);
    message = result.code == ConvertCode::Written ? core::joined(result.warnings) : result.reason;
    return legacyResult(result.code);
}

std::uint16_t ConvertImageToFile(CSourceImage& source, const ConversionOptions& options,
                                 const std::string& path, ImageFormat format,
                                 std::string& message) {
    return ConvertImagesToFile({&source}, options, path, format, message);
}

std::uint16_t ConvertImage(CSourceImage& source, const ConversionOptions& options,
                           const std::string& name, const std::string& ext) {
    std::string message;
    return ConvertImageWithMessage(source, options, name, ext, message);
}

std::uint16_t ConvertImageWithMessage(CSourceImage& source, const ConversionOptions& options,
                                      const std::string& name, const std::string& ext,
                                      std::string& message) {
    const FormatInfo* format = formatOfExtension(ext);
    if (format == nullptr || planConversion(1, format->format, options).format == nullptr) {
        message = "no encoder for the extension \"" + ext + "\"";
        return kConvertFailed;
    }
    return ConvertImageToFile(source, options, name + "." + lowered(ext), format->format, message);
}

} // namespace conversion
