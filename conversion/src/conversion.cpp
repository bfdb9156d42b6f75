#include "conversion/conversion.h"

#include "core/file_kinds.h"
#include "core/temporary_directory.h"
#include "imaging/pixel_conversions.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace conversion {

using namespace imaging;

namespace {

std::string lowered(const std::string& s) {
    std::string out = s;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The colour transparency is composited over: the chosen background, in grey on grey output.
std::uint32_t backgroundOf(const ConversionOptions& options) {
    if (!options.m_bGrayscale) return options.m_background & 0xFFFFFFu;
    const std::uint32_t g = grayValue(0xFF000000u | options.m_background);
    return g << 16 | g << 8 | g;
}

// The resolution of the source's active page drawn at w x h: its own, scaled when it is drawn
// at another size so that it keeps its physical size, or the options' where it states none.
void pageResolution(Image& source, std::uint32_t w, std::uint32_t h,
                    const ConversionOptions& options, double& dpiX, double& dpiY) {
    dpiX = dpiY = options.m_nResolution;
    double sx = 0, sy = 0;
    const std::uint32_t sw = source.getWidth(), sh = source.getHeight();
    if (!source.resolutionStated() || source.getResolution(sx, sy) != Status::Ok || sw == 0 ||
        sh == 0 || !(sx > 0) || !(sy > 0))
        return;
    dpiX = sx * w / sw;
    dpiY = sy * h / sh;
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
    double dpiX = 0, dpiY = 0;
    pageResolution(source, w, h, options, dpiX, dpiY);
    out.page = std::make_unique<Bitmap>(width, height, PixelFormat::Argb32, options.limits());
    if (out.page->lastStatus() != Status::Ok) {
        message = out.page->lastReason();
        return false;
    }
    out.page->setResolution(dpiX, dpiY);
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
        out.mono = std::make_unique<Bitmap>(width, height, PixelFormat::Indexed1, options.limits());
        if (out.mono->lastStatus() != Status::Ok) {
            message = out.mono->lastReason();
            return false;
        }
        out.mono->setResolution(dpiX, dpiY);
        ConvertToMonochrome(out.page.get(), out.mono.get(), backgroundOf(options));
        out.page.reset(); // only the 1-bit page is saved
    }
    return true;
}

std::uint16_t singleImage(Image& source, std::uint32_t w, std::uint32_t h,
                          const ConversionOptions& options, const ConversionPlan& plan,
                          const std::string& path, std::string& message) {
    const ImageFormat format = plan.format->format;
    if (!options.m_bGrayscale && plan.savedFormat == PixelFormat::Argb32) {
        // The page drawn onto a fresh bitmap of its own size is the decoded page with its
        // fully transparent pixels cleared: the layer makes that while it encodes, without
        // the bitmap in between.
        double dpiX = 0, dpiY = 0;
        pageResolution(source, w, h, options, dpiX, dpiY);
        if (source.saveRendered(path, format, plan.encode, dpiX, dpiY) != Status::Ok) {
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
    if (saved.save(path, format, plan.encode) != Status::Ok) {
        message = saved.lastReason();
        return kConvertFailed;
    }
    return kConvertWritten;
}

// One worker thread that runs one job at a time ahead of its caller, reused for every job; a
// job runs on the caller's thread when no thread can be had.
template <class Result>
class PageAhead {
  public:
    PageAhead() {
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    ~PageAhead() {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    PageAhead(const PageAhead&) = delete;
    PageAhead& operator=(const PageAhead&) = delete;

    void start(std::function<Result()> job) {
        if (!m_thread.joinable()) {
            m_result = job();
            m_ready = true;
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_job = std::move(job);
            m_ready = false;
        }
        m_changed.notify_all();
    }
    // Waits for the job started last, if any, to finish.
    void wait() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_job; });
    }
    // The result of the job started last.
    Result take() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_ready; });
        m_ready = false;
        return std::move(m_result);
    }

  private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_quit || m_job; });
            if (!m_job) return;
            std::function<Result()> job = m_job;
            lock.unlock();
            Result result = job();
            lock.lock();
            m_result = std::move(result);
            m_ready = true;
            m_job = nullptr;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<Result()> m_job;
    Result m_result{};
    bool m_ready = false;
    bool m_quit = false;
    std::thread m_thread;
};

// How far a conversion has come, for the caller's progress, and whether it is to stop. A phase
// (drawing and saving the pages, then putting a PDF together) covers a share of the whole.
struct Advance {
    const ConversionOptions& options;
    double from = 0, span = 1;
    std::uint32_t pages = 1;
    std::atomic<std::uint32_t> page{0}; // the page being written

    bool cancelled() const {
        return options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed);
    }
    void at(double share) const {
        if (options.advanced) options.advanced(from + span * share);
    }
    // The encoder's rows: true to go on.
    bool rows(std::uint32_t row, std::uint32_t rows) const {
        at((page.load(std::memory_order_relaxed) + static_cast<double>(row) / std::max(rows, 1u)) /
           std::max(pages, 1u));
        return !cancelled();
    }
};

// The pages of one source, and the size they are drawn at (that of its first page).
struct SourcePages {
    Image* image = nullptr;
    std::uint32_t pageCount = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Every page of the sources, in order, into one TIFF file at path, rendered, appended and
// released one at a time.
bool multiPageTiff(const std::vector<SourcePages>& sources, const ConversionOptions& options,
                   const ConversionPlan& plan, const std::string& path, std::string& message,
                   Advance& advance) {
    std::uint32_t pageCount = 0;
    for (const SourcePages& s : sources)
        pageCount += s.pageCount;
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
        std::size_t k = 0;
        std::uint32_t page = i;
        while (page >= sources[k].pageCount)
            page -= sources[k++].pageCount;
        const SourcePages& from = sources[k];
        if (from.image->selectActiveFrame(page) != Status::Ok) {
            job.message = from.image->lastReason();
            return job;
        }
        job.ok =
            renderPage(*from.image, from.width, from.height, options, mono, job.page, job.message);
        return job;
    };
    // One thread renders ahead for the whole file: page i + 1 while page i is written.
    PageAhead<RenderJob> ahead;
    RenderJob first = render(0);
    std::unique_ptr<Bitmap> fileImage; // page 0: it opened the file and finishes it
    for (std::uint32_t i = 0; i < pageCount; ++i) {
        RenderJob job = i == 0 ? std::move(first) : ahead.take();
        if (!job.ok) {
            message = job.message;
            break;
        }
        if (advance.cancelled()) {
            message = "cancelled";
            break;
        }
        advance.page = i;
        if (i + 1 < pageCount) ahead.start([&render, i] { return render(i + 1); });
        if (i == 0) {
            fileImage = mono ? std::move(job.page.mono) : std::move(job.page.page);
            if (fileImage->beginPages(path, plan.encode) != Status::Ok) {
                message = fileImage->lastReason();
                ahead.wait();
                return false;
            }
            fileImage->discardPixels();
        } else if (fileImage->addPage(job.page.saved()) != Status::Ok) {
            message = fileImage->lastReason();
            break;
        }
    }
    ahead.wait();
    // A page that could not be rendered leaves the file unfinished: dropping it removes its
    // temporary file and keeps a file that was at the path before.
    if (!fileImage || !message.empty()) return false;
    if (fileImage->finishPages() != Status::Ok) {
        message = fileImage->lastReason();
        return false;
    }
    return true;
}

} // namespace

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
    const std::string name = lowered(std::string(text));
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

namespace {

// The encoder and parameter list that stand for the plan's typed encoding.
void describeAsParameters(ConversionPlan& plan) {
    plan.mimeType = plan.format->mimeType;
    switch (plan.format->format) {
    case ImageFormat::Jpeg:
        plan.parameters = {{EncoderParameterId::Quality, plan.encode.quality}};
        plan.hasParameterList = true;
        break;
    case ImageFormat::Tiff:
        plan.parameters = {{EncoderParameterId::Compression,
                            tiffCompressionInfo(plan.encode.compression).encoderValue},
                           {EncoderParameterId::ColorDepth, plan.encode.colorDepth}};
        if (plan.multiPage)
            plan.parameters.push_back({EncoderParameterId::SaveFlag, EncoderValueMultiFrame});
        plan.hasParameterList = true;
        break;
    default:
        break;
    }
}

} // namespace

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
    // PDF goes through a TIFF of 24-bit LZW pages.
    plan.format = plan.pdf ? &formatInfo(ImageFormat::Tiff) : format;
    plan.encode.quality = options.m_nJpegQuality;
    plan.encode.background = backgroundOf(options);
    // The PDF's pages are composited here, over the chosen background, not by the converter.
    plan.encode.keepAlpha = !plan.pdf;
    // Each page of the PDF's temporary TIFF in the smallest form that keeps its pixels: the
    // converter then takes black-and-white pages as they are stored (Group 4) and grey ones
    // as grey.
    plan.encode.smallestLossless = plan.pdf;
    if (plan.format->format == ImageFormat::Tiff) {
        const TiffCompressionInfo& row =
            tiffCompressionInfo(plan.pdf ? TiffCompression::Lzw : options.m_compression);
        plan.encode.compression = row.compression;
        plan.encode.colorDepth = row.colorDepth;
        if (row.bilevel) plan.savedFormat = PixelFormat::Indexed1;
    }
    describeAsParameters(plan);
    return plan;
}

std::uint16_t ConvertImage(CSourceImage& source, const ConversionOptions& options,
                           const std::string& name, const std::string& ext) {
    std::string message;
    return ConvertImageWithMessage(source, options, name, ext, message);
}

namespace {

std::uint16_t convertWithin(const std::vector<CSourceImage*>& sources,
                            const ConversionOptions& options, const std::string& path,
                            ImageFormat format, std::string& message);

} // namespace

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

std::uint16_t ConvertImageToFile(CSourceImage& source, const ConversionOptions& options,
                                 const std::string& path, ImageFormat format,
                                 std::string& message) {
    return ConvertImagesToFile({&source}, options, path, format, message);
}

std::uint16_t ConvertImagesToFile(const std::vector<CSourceImage*>& sources,
                                  const ConversionOptions& options, const std::string& path,
                                  ImageFormat format, std::string& message) {
    message.clear();
    if (sources.empty()) {
        message = "no image is loaded";
        return kConvertFailed;
    }
    for (CSourceImage* source : sources) {
        if (!source->m_strPath.empty() && core::sameFile(source->m_strPath, path)) {
            message = "the output " + path + " is the image being converted";
            return kConvertFailed;
        }
        // The options' limits hold for this conversion of the source, and its pages count
        // afresh.
        if (source->m_pImage != nullptr) source->m_pImage->setLimits(options.limits());
    }
    const std::uint16_t result = convertWithin(sources, options, path, format, message);
    // A picture read from damaged data is written, and the message says what was wrong; so
    // does one the converter had to adjust (convertWithin leaves its warnings in message).
    if (result == kConvertWritten) {
        std::string damaged;
        for (CSourceImage* source : sources) {
            if (source->m_pImage == nullptr || source->m_pImage->lastWarning().empty()) continue;
            damaged += (damaged.empty() ? "" : "; ") +
                       (sources.size() > 1 ? source->m_strPath + ": " : std::string()) +
                       source->m_pImage->lastWarning();
        }
        message = damaged.empty() || message.empty() ? damaged + message : damaged + "; " + message;
    }
    return result;
}

namespace {

// The pages of source and the size they are drawn at, or false with message set.
bool pagesOf(CSourceImage& source, SourcePages& pages, std::string& message) {
    Image* image = source.m_pImage.get();
    if (image == nullptr) {
        message = "no image is loaded";
        return false;
    }
    if (image->getFrameCount(pages.pageCount) != Status::Ok || pages.pageCount == 0) {
        message = image->lastReason().empty() ? "the image has no pages" : image->lastReason();
        return false;
    }
    // Every page is drawn at the size of the first.
    if (image->selectActiveFrame(0) != Status::Ok) {
        message = image->lastReason();
        return false;
    }
    pages.image = image;
    pages.width = image->getWidth();
    pages.height = image->getHeight();
    if (pages.width == 0 || pages.height == 0 || pages.width > INT32_MAX ||
        pages.height > INT32_MAX) {
        message = "the image has no usable size";
        return false;
    }
    return true;
}

// True when every page of the source is a fax page of the first page's size, with an ordinary
// resolution or none (the converter is then told the one a drawn page would get), in colour
// output: rendering would give the converter the same black and white pixels at the same size,
// so it may take the stored pages itself.
bool faxDrawnUnchanged(const SourcePages& pages, const ConversionOptions& options) {
    if (options.m_bGrayscale) return false;
    Image& image = *pages.image;
    bool unchanged = true;
    for (std::uint32_t i = 0; i < pages.pageCount && unchanged; ++i) {
        double dpiX = 0, dpiY = 0;
        unchanged = image.selectActiveFrame(i) == Status::Ok && image.storedFax() &&
                    image.getWidth() == pages.width && image.getHeight() == pages.height &&
                    (!image.resolutionStated() ||
                     (image.getResolution(dpiX, dpiY) == Status::Ok && dpiX >= 1 &&
                      dpiX <= 100000 && dpiY >= 1 && dpiY <= 100000));
    }
    image.selectActiveFrame(0);
    return unchanged;
}

std::uint16_t convertPlanned(const std::vector<CSourceImage*>& sources,
                             const ConversionOptions& options, const std::string& path,
                             ImageFormat format, std::string& message, Advance& advance);

std::uint16_t convertWithin(const std::vector<CSourceImage*>& sources,
                            const ConversionOptions& options, const std::string& path,
                            ImageFormat format, std::string& message) {
    Advance advance{options};
    const std::uint16_t result = convertPlanned(sources, options, path, format, message, advance);
    // Stopped by the caller: whatever failed on the way out, the conversion was cancelled.
    if (result != kConvertWritten && advance.cancelled()) {
        message = "cancelled";
        return kConvertCancelled;
    }
    if (result == kConvertWritten) advance.at(1);
    return result;
}

std::uint16_t convertPlanned(const std::vector<CSourceImage*>& sources,
                             const ConversionOptions& options, const std::string& path,
                             ImageFormat format, std::string& message, Advance& advance) {
    std::vector<SourcePages> pages(sources.size());
    std::uint32_t pageCount = 0;
    for (std::size_t k = 0; k < sources.size(); ++k) {
        if (!pagesOf(*sources[k], pages[k], message)) {
            if (sources.size() > 1) message = sources[k]->m_strPath + ": " + message;
            return kConvertFailed;
        }
        pageCount += pages[k].pageCount;
    }
    ConversionPlan plan = planConversion(pageCount, format, options);
    if (plan.format == nullptr) {
        message = std::string("no encoder for ") + formatInfo(format).name;
        return kConvertFailed;
    }
    // Rows written count towards the progress, and a cancel stops the page being written. A
    // PDF's pages are drawn in the first half of the work and put together in the second.
    advance.pages = plan.multiPage ? pageCount : 1;
    advance.span = plan.pdf ? 0.5 : 1;
    if (options.advanced || options.cancel != nullptr)
        plan.encode.rows = [&advance](std::uint32_t row, std::uint32_t rows) {
            return advance.rows(row, rows);
        };
    if (advance.cancelled()) return kConvertFailed;
    if (!plan.multiPage) {
        if (sources.size() > 1) {
            message = std::string(formatInfo(format).name) + " holds one picture, not " +
                      std::to_string(sources.size());
            return kConvertFailed;
        }
        return singleImage(*pages[0].image, pages[0].width, pages[0].height, options, plan, path,
                           message);
    }
    if (!plan.pdf)
        return multiPageTiff(pages, options, plan, path, message, advance) ? kConvertWritten
                                                                           : kConvertFailed;

    tiff_to_pdf::Options pdfOptions;
    pdfOptions.title = options.m_strTitle;
    pdfOptions.author = options.m_strAuthor;
    pdfOptions.subject = options.m_strSubject;
    pdfOptions.keywords = options.m_strKeywords;
    pdfOptions.creator = options.m_strCreator;
    pdfOptions.producer = options.m_strProducer;
    pdfOptions.maxPixels = options.m_nMaxPixels;
    pdfOptions.maxDecodedBytes = options.m_nMaxDecodedBytes;
    pdfOptions.unstatedResolution = options.m_nResolution;
    pdfOptions.progress = [&advance](double done) {
        advance.at(done);
        return !advance.cancelled();
    };
    // The document is put together in the second half of the work, or in all of it when no
    // page was drawn.
    auto convertTiff = [&](const std::string& tiffPath, bool pagesDrawn) {
        advance.from = pagesDrawn ? 0.5 : 0;
        advance.span = 1 - advance.from;
        const tiff_to_pdf::Result converted = tiff_to_pdf::convert(tiffPath, path, pdfOptions);
        if (!converted.written()) {
            message = converted.reason.empty() ? "the PDF could not be written" : converted.reason;
            return kConvertFailed;
        }
        message.clear();
        for (const std::string& warning : converted.warnings)
            message += (message.empty() ? "" : "; ") + warning;
        return kConvertWritten;
    };
    // A fax whose pages are all drawn unchanged goes to the converter as it is: its pages'
    // stored data goes straight into the PDF. (Pages of 8-bit samples are drawn: only then is
    // it known whether a page is black and white, or grey, and may be stored smaller.)
    if (sources.size() == 1 && faxDrawnUnchanged(pages[0], options))
        return convertTiff(sources[0]->m_strPath, false);

    // A private folder for the temporary TIFF, removed with it whatever the outcome.
    core::TemporaryDirectory temp;
    if (!temp.create("quorilan-", message)) return kConvertNoTempDirectory;
    const std::string tiffPath = temp.file("tmp.tif");
    // A JPEG file drawn unchanged (one page, in colour, nothing to composite) goes in with its
    // own stream, which the converter takes as it is; any other page is rendered.
    std::string unused;
    double dpiX = 0, dpiY = 0;
    if (sources.size() == 1 && !options.m_bGrayscale && pageCount == 1)
        pageResolution(*pages[0].image, pages[0].width, pages[0].height, options, dpiX, dpiY);
    const bool stored = dpiX > 0 && writeJpegAsStoredTiff(sources[0]->m_strPath, tiffPath, dpiX,
                                                          dpiY, unused) == Status::Ok;
    if (!stored && !multiPageTiff(pages, options, plan, tiffPath, message, advance))
        return kConvertFailed;
    return convertTiff(tiffPath, !stored);
}

} // namespace

} // namespace conversion
