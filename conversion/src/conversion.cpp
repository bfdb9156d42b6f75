#include "conversion/conversion.h"

#include "files/temporary_directory.h"
#include "imaging/pixel_conversions.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>

namespace conversion {

using namespace imaging;

namespace {

// One row of the TIFF settings, by compression choice.
struct TiffSetting {
    long compression;
    long colorDepth;
    bool bilevel;
};

TiffSetting tiffSetting(int index) {
    switch (index) {
    case 1:
        return {EncoderValueCompressionCCITT3, 1, true};
    case 2:
        return {EncoderValueCompressionCCITT4, 1, true};
    case 3:
        return {EncoderValueCompressionRle, 1, true};
    case 4:
        return {EncoderValueCompressionNone, 24, false};
    default:
        return {EncoderValueCompressionLZW, 24, false};
    }
}

std::string lowered(const std::string& s) {
    std::string out = s;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The format an extension names: "bmp", "jpg", "png", "tif", "pdf", or empty.
std::string formatOf(const std::string& lowerExt) {
    if (lowerExt == "jpeg") return "jpg";
    if (lowerExt == "tiff") return "tif";
    if (lowerExt == "bmp" || lowerExt == "jpg" || lowerExt == "png" || lowerExt == "tif" ||
        lowerExt == "pdf")
        return lowerExt;
    return {};
}

struct RenderedPage {
    std::unique_ptr<Bitmap> page;
    std::unique_ptr<Bitmap> mono; // the 1-bit page, for the bilevel compressions
    Bitmap& saved() { return mono ? *mono : *page; }
};

// Draws the source's active page onto a fresh 32-bit page of W x H, applies the grey pass
// and, when asked, makes the 1-bit page. A page that cannot be drawn fails the conversion:
// saving a blank page in its place would lose it silently.
bool renderPage(Image& source, std::uint32_t w, std::uint32_t h, const ConversionOptions& options,
                bool makeMono, RenderedPage& out, std::string& message) {
    const auto width = static_cast<std::int32_t>(w);
    const auto height = static_cast<std::int32_t>(h);
    const double dpi = options.m_nResolution;
    out.page = std::make_unique<Bitmap>(width, height, PixelFormat::Argb32);
    if (out.page->lastStatus() != Status::Ok) {
        message = out.page->lastReason();
        return false;
    }
    out.page->setResolution(dpi, dpi);
    {
        Graphics graphics(*out.page);
        graphics.setInterpolationMode(InterpolationMode::HighQuality);
        if (graphics.drawImage(source, 0, 0, width, height) != Status::Ok) {
            message = "page " + std::to_string(source.activeFrame() + 1) +
                      " cannot be read: " + source.lastReason();
            return false;
        }
    }
    if (options.m_bGrayscale) ApplyGrayscale(*out.page);
    if (makeMono) {
        out.mono = std::make_unique<Bitmap>(width, height, PixelFormat::Indexed1);
        if (out.mono->lastStatus() != Status::Ok) {
            message = out.mono->lastReason();
            return false;
        }
        out.mono->setResolution(dpi, dpi);
        ConvertToMonochrome(out.page.get(), out.mono.get());
        out.page.reset(); // only the 1-bit page is saved
    }
    return true;
}

std::uint16_t singleImage(Image& source, std::uint32_t w, std::uint32_t h,
                          const ConversionOptions& options, const ConversionPlan& plan,
                          const std::string& path, std::string& message) {
    CodecId codec = CodecId::None;
    if (FindEncoderClsid(plan.mimeType, &codec) != 1) {
        message = "no encoder for " + plan.mimeType;
        return kConvertFailed;
    }
    const EncoderParameters* list = plan.hasParameterList ? &plan.parameters : nullptr;
    if (!options.m_bGrayscale && plan.savedFormat == PixelFormat::Argb32) {
        // The page drawn onto a fresh bitmap of its own size is the decoded page with its
        // fully transparent pixels cleared: the layer makes that while it encodes, without
        // the bitmap in between.
        const double dpi = options.m_nResolution;
        if (source.saveRendered(path, codec, list, dpi, dpi) != Status::Ok) {
            message = source.lastReason();
            return kConvertFailed;
        }
        return kConvertWritten;
    }
    RenderedPage rendered;
    if (!renderPage(source, w, h, options, plan.savedFormat == PixelFormat::Indexed1, rendered,
                    message))
        return kConvertFailed;
    Bitmap& saved = rendered.saved();
    if (saved.save(path, codec, list) != Status::Ok) {
        message = saved.lastReason();
        return kConvertFailed;
    }
    return kConvertWritten;
}

// Every page into one TIFF file at path, rendered, appended and released one at a time.
bool multiPageTiff(Image& source, std::uint32_t pageCount, std::uint32_t w, std::uint32_t h,
                   const ConversionOptions& options, ConversionPlan plan, const std::string& path,
                   std::string& message) {
    CodecId codec = CodecId::None;
    if (FindEncoderClsid("image/tiff", &codec) != 1) {
        message = "no encoder for image/tiff";
        return false;
    }
    const bool mono = plan.savedFormat == PixelFormat::Indexed1;
    // Page i + 1 is rendered on a second thread while page i is compressed and written; only
    // that thread touches the source meanwhile.
    struct RenderJob {
        bool ok = false;
        RenderedPage page;
        std::string message;
    };
    auto render = [&](std::uint32_t i) {
        RenderJob job;
        if (options.progress) options.progress(i, pageCount);
        if (source.selectActiveFrame(i) != Status::Ok) {
            job.message = source.lastReason();
            return job;
        }
        job.ok = renderPage(source, w, h, options, mono, job.page, job.message);
        return job;
    };
    auto start = [&](std::uint32_t i) {
        try {
            return std::async(std::launch::async, render, i);
        } catch (const std::system_error&) {
            return std::async(std::launch::deferred, render, i);
        }
    };
    std::future<RenderJob> next = std::async(std::launch::deferred, render, 0u);
    std::unique_ptr<Bitmap> fileImage; // page 0: it opened the file and finishes it
    for (std::uint32_t i = 0; i < pageCount; ++i) {
        RenderJob job = next.get();
        if (!job.ok) {
            message = job.message;
            break;
        }
        if (i + 1 < pageCount) next = start(i + 1);
        if (i == 0) {
            fileImage = mono ? std::move(job.page.mono) : std::move(job.page.page);
            plan.parameters.back().value = EncoderValueMultiFrame;
            if (fileImage->save(path, codec, &plan.parameters) != Status::Ok) {
                message = fileImage->lastReason();
                if (next.valid()) next.wait();
                return false;
            }
            fileImage->discardPixels();
        } else {
            plan.parameters.back().value = EncoderValueFrameDimensionPage;
            if (fileImage->saveAdd(job.page.saved(), plan.parameters) != Status::Ok) {
                message = fileImage->lastReason();
                break;
            }
        }
    }
    if (next.valid()) next.wait();
    // A page that could not be rendered leaves the file unfinished: dropping it removes its
    // temporary file and keeps a file that was at the path before.
    if (!fileImage || !message.empty()) return false;
    plan.parameters.back().value = EncoderValueFlush;
    const Status flushed = fileImage->saveAdd(plan.parameters);
    if (flushed != Status::Ok) {
        message = fileImage->lastReason();
        return false;
    }
    return true;
}

} // namespace

int FindEncoderClsid(const std::string& mimeType, CodecId* clsid) {
    const std::vector<CodecInfo> encoders = imageEncoders();
    if (encoders.empty()) return -1;
    for (const CodecInfo& e : encoders) {
        if (e.mimeType == mimeType) {
            if (clsid != nullptr) *clsid = e.id;
            return 1;
        }
    }
    return -1;
}

ConversionPlan planConversion(std::uint32_t pageCount, const std::string& ext,
                              const ConversionOptions& options) {
    ConversionPlan plan;
    const std::string format = formatOf(lowered(ext));
    plan.pdf = format == "pdf";
    plan.multiPage = (pageCount > 1 && format == "tif") || plan.pdf;
    if (format == "bmp") {
        plan.mimeType = "image/bmp";
    } else if (format == "png") {
        plan.mimeType = "image/png";
    } else if (format == "jpg") {
        plan.mimeType = "image/jpeg";
        plan.parameters = {{EncoderParameterId::Quality, options.m_nJpegQuality}};
        plan.hasParameterList = true;
    } else if (format == "tif" || format == "pdf") {
        plan.mimeType = "image/tiff";
        // The PDF route always takes the first row: LZW at 24 bits.
        const TiffSetting row = tiffSetting(plan.pdf ? 0 : options.m_nCompression);
        plan.parameters = {{EncoderParameterId::Compression, row.compression},
                           {EncoderParameterId::ColorDepth, row.colorDepth}};
        if (plan.multiPage)
            plan.parameters.push_back({EncoderParameterId::SaveFlag, EncoderValueMultiFrame});
        plan.hasParameterList = true;
        if (row.bilevel) plan.savedFormat = PixelFormat::Indexed1;
    }
    return plan;
}

std::uint16_t ConvertImage(CSourceImage& source, const ConversionOptions& options,
                           const std::string& name, const std::string& ext) {
    std::string message;
    return ConvertImageWithMessage(source, options, name, ext, message);
}

namespace {

std::uint16_t convertWithin(CSourceImage& source, const ConversionOptions& options,
                            const std::string& name, const std::string& ext, std::string& message);

// The layer's limits, set from the options for one conversion and restored after it.
class ConversionLimits {
  public:
    explicit ConversionLimits(const ConversionOptions& options)
        : m_pixels(pixelLimit()), m_bytes(decodedByteLimit()) {
        setPixelLimit(options.m_nMaxPixels);
        setDecodedByteLimit(options.m_nMaxDecodedBytes);
        resetDecodedBytes();
    }
    ~ConversionLimits() {
        setPixelLimit(m_pixels);
        setDecodedByteLimit(m_bytes);
    }
    ConversionLimits(const ConversionLimits&) = delete;
    ConversionLimits& operator=(const ConversionLimits&) = delete;

  private:
    std::uint64_t m_pixels;
    std::uint64_t m_bytes;
};

} // namespace

std::uint16_t ConvertImageWithMessage(CSourceImage& source, const ConversionOptions& options,
                                      const std::string& name, const std::string& ext,
                                      std::string& message) {
    message.clear();
    const ConversionLimits limits(options);
    const std::uint16_t result = convertWithin(source, options, name, ext, message);
    // A picture read from damaged data is written, and the message says what was wrong.
    if (result == kConvertWritten && source.m_pImage != nullptr)
        message = source.m_pImage->lastWarning();
    return result;
}

namespace {

std::uint16_t convertWithin(CSourceImage& source, const ConversionOptions& options,
                            const std::string& name, const std::string& ext, std::string& message) {
    Image* image = source.m_pImage;
    if (image == nullptr) {
        message = "no image is loaded";
        return kConvertFailed;
    }
    std::uint32_t pageCount = 0;
    if (image->getFrameCount(pageCount) != Status::Ok || pageCount == 0) {
        message = image->lastReason().empty() ? "the image has no pages" : image->lastReason();
        return kConvertFailed;
    }
    // Every page is drawn at the size of the first.
    if (image->selectActiveFrame(0) != Status::Ok) {
        message = image->lastReason();
        return kConvertFailed;
    }
    const std::uint32_t w = image->getWidth();
    const std::uint32_t h = image->getHeight();
    if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) {
        message = "the image has no usable size";
        return kConvertFailed;
    }
    const std::string lowerExt = lowered(ext);
    const ConversionPlan plan = planConversion(pageCount, lowerExt, options);
    if (plan.mimeType.empty()) {
        message = "no encoder for the extension \"" + ext + "\"";
        return kConvertFailed;
    }
    const std::string path = name + "." + lowerExt;
    if (!plan.multiPage) return singleImage(*image, w, h, options, plan, path, message);
    if (!plan.pdf) {
        return multiPageTiff(*image, pageCount, w, h, options, plan, path, message)
                   ? kConvertWritten
                   : kConvertFailed;
    }

    // A private folder for the temporary TIFF, removed with it whatever the outcome.
    files::TemporaryDirectory temp;
    if (!temp.create("quorilan-", message)) return kConvertNoTempDirectory;
    const std::string tiffPath = temp.file("tmp.tif");
    if (!multiPageTiff(*image, pageCount, w, h, options, plan, tiffPath, message))
        return kConvertFailed;
    tiff_to_pdf::Options pdfOptions;
    pdfOptions.title = options.m_strTitle;
    pdfOptions.author = options.m_strAuthor;
    pdfOptions.subject = options.m_strSubject;
    pdfOptions.keywords = options.m_strKeywords;
    pdfOptions.creator = options.m_strCreator;
    pdfOptions.producer = options.m_strProducer;
    pdfOptions.maxPixels = options.m_nMaxPixels;
    pdfOptions.maxDecodedBytes = options.m_nMaxDecodedBytes;
    const tiff_to_pdf::Result converted = tiff_to_pdf::convert(tiffPath, path, pdfOptions);
    if (!converted.written()) {
        message = converted.message.empty() ? "the PDF could not be written" : converted.message;
        return kConvertFailed;
    }
    return kConvertWritten;
}

} // namespace

} // namespace conversion
