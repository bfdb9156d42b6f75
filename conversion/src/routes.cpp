#include "routes.h"

#include "core/camera_data.h"
#include "core/temporary_directory.h"
#include "imaging/colour_profile.h"
#include "imaging/pixel_conversions.h"
#include "rendering.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <climits>
#include <memory>
#include <optional>

namespace conversion {

using namespace imaging;

core::PageDescription writtenPage(Image& source, std::uint32_t w, std::uint32_t h,
                                  const ConversionOptions& options) {
    const core::PageDescription page = source.description();
    core::PageDescription written = page.resized(w, h);
    if (!page.resolutionStated || page.width == 0 || page.height == 0 || !(page.dpiX > 0) ||
        !(page.dpiY > 0))
        written.dpiX = written.dpiY = options.m_nResolution;
    return written;
}

bool keepsProfile(Image& source, const ConversionPlan& plan, const ConversionOptions& options) {
    const core::MetadataBlock profile = source.description().iccProfile;
    if (!profile) return true;
    if (options.m_bGrayscale || plan.savedFormat == PixelFormat::Indexed1) return false;
    return imaging::keepsProfile(plan.format->format, plan.encode, profile);
}

bool selectPage(Image& source, std::uint32_t index, std::uint32_t& w, std::uint32_t& h,
                std::string& message) {
    if (source.selectActiveFrame(index) != Status::Ok) {
        message = source.lastReason();
        return false;
    }
    w = source.getWidth();
    h = source.getHeight();
    if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) {
        message = "page " + std::to_string(index + 1) + " has no usable size";
        return false;
    }
    return true;
}

bool renderPage(Image& source, std::uint32_t w, std::uint32_t h, const ConversionOptions& options,
                bool makeMono, bool keepProfile, RenderedPage& out, std::string& message) {
    const auto width = static_cast<std::int32_t>(w);
    const auto height = static_cast<std::int32_t>(h);
    core::PageDescription written = writtenPage(source, w, h, options);
    out.page = std::make_unique<Bitmap>(width, height, PixelFormat::Argb32, options.limits());
    if (out.page->lastStatus() != Status::Ok) {
        message = out.page->lastReason();
        return false;
    }
    out.page->describe(written);
    {
        Graphics graphics(*out.page);
        graphics.setInterpolationMode(InterpolationMode::HighQuality);
        if (graphics.drawImage(source, 0, 0, width, height) != Status::Ok) {
            message = "page " + std::to_string(source.activeFrame() + 1) +
                      " cannot be read: " + source.lastReason();
            return false;
        }
    }
    if (!keepProfile && written.iccProfile) {
        if (convertToSrgb(*out.page, message) != Status::Ok) {
            message = "page " + std::to_string(source.activeFrame() + 1) +
                      " cannot be turned to sRGB: " + message;
            return false;
        }
        written.iccProfile.reset();
    }
    if (options.m_bGrayscale) ApplyGrayscale(*out.page);
    if (makeMono) {
        out.mono = std::make_unique<Bitmap>(width, height, PixelFormat::Indexed1, options.limits());
        if (out.mono->lastStatus() != Status::Ok) {
            message = out.mono->lastReason();
            return false;
        }
        out.mono->describe(written);
        ConvertToMonochrome(out.page.get(), out.mono.get(), backgroundOf(options));
        out.page.reset(); // only the 1-bit page is saved
    }
    return true;
}

namespace {

// Camera data larger than a JPEG segment holds is left out by the encoder: the conversion says
// so rather than lose it in silence.
void warnOfCameraDataTooLarge(Conversion& c, const core::PageDescription& page) {
    if (c.plan.format->format != ImageFormat::Jpeg || !c.plan.encode.keepCameraData) return;
    auto tooLarge = [&c](const core::MetadataBlock& block, const char* what, std::size_t limit) {
        if (block && block->size() > limit)
            c.result.warnings.push_back("the " + std::string(what) + " camera data (" +
                                        std::to_string(block->size()) +
                                        " bytes) is more than a JPEG holds (" +
                                        std::to_string(limit) + " bytes) and was left out");
    };
    tooLarge(page.exif, "EXIF", core::kJpegExifLimit);
    tooLarge(page.xmp, "XMP", core::kJpegXmpLimit);
}

} // namespace

ConvertCode writeOnePicture(Conversion& c) {
    const SourcePages& from = c.sources[0];
    Image& source = *from.image;
    const ConversionPlan& plan = c.plan;
    const ImageFormat format = plan.format->format;
    std::string& message = c.result.reason;
    std::uint32_t width = 0, height = 0;
    if (!selectPage(source, from.first, width, height, message)) return ConvertCode::Failed;
    const bool keepProfile = keepsProfile(source, plan, c.options);
    warnOfCameraDataTooLarge(c, source.description());
    if (const std::string refused = profileRefusal(format, source.description().iccProfile);
        !refused.empty() && !c.options.m_bGrayscale && plan.savedFormat == PixelFormat::Argb32)
        c.result.warnings.push_back(refused);
    if (!c.options.m_bGrayscale && plan.savedFormat == PixelFormat::Argb32 && keepProfile) {
        // The page drawn onto a fresh bitmap of its own size is the decoded page with its
        // fully transparent pixels cleared: the layer makes that while it encodes, without
        // the bitmap in between.
        const core::PageDescription written = writtenPage(source, width, height, c.options);
        if (source.saveRendered(c.path, format, plan.encode, written.dpiX, written.dpiY) !=
            Status::Ok) {
            message = source.lastReason();
            return ConvertCode::Failed;
        }
        return ConvertCode::Written;
    }
    RenderedPage rendered;
    if (!renderPage(source, width, height, c.options, plan.savedFormat == PixelFormat::Indexed1,
                    keepProfile, rendered, message))
        return ConvertCode::Failed;
    Bitmap& saved = rendered.saved();
    if (saved.save(c.path, format, plan.encode) != Status::Ok) {
        message = saved.lastReason();
        return ConvertCode::Failed;
    }
    return ConvertCode::Written;
}

bool writeTiffPages(Conversion& c, const std::string& path, const core::Progress& progress,
                    bool keepJpegStreams) {
    const std::uint32_t pageCount = c.pageCount;
    const bool mono = c.plan.savedFormat == PixelFormat::Indexed1;
    std::string& message = c.result.reason;
    // Page i + 1 is rendered on a second thread while page i is compressed and written; only
    // that thread touches the source meanwhile.
    struct RenderJob {
        bool ok = false;
        RenderedPage page;
        // A JPEG file drawn unchanged, when its stream goes in as it is, at its resolution.
        std::optional<StoredJpeg> jpeg;
        core::PageDescription written;
        std::string message;
    };
    auto render = [&c, mono, keepJpegStreams](std::uint32_t i) {
        RenderJob job;
        std::size_t k = 0;
        std::uint32_t page = i;
        while (page >= c.sources[k].pageCount)
            page -= c.sources[k++].pageCount;
        // Every page is drawn at its own size, so that it keeps its pixels and its resolution.
        const SourcePages& from = c.sources[k];
        std::uint32_t width = 0, height = 0;
        if (!selectPage(*from.image, from.first + page, width, height, job.message)) return job;
        // A JPEG of one page drawn unchanged keeps its own stream (readStoredJpeg says when it
        // shows the picture as drawn); any other is drawn.
        if (keepJpegStreams && !mono && !c.options.m_bGrayscale && from.everyPage &&
            from.pageCount == 1) {
            StoredJpeg jpeg;
            if (readStoredJpeg(from.source->m_strPath, jpeg) && jpeg.width == width &&
                jpeg.height == height) {
                job.written = writtenPage(*from.image, width, height, c.options);
                job.jpeg = std::move(jpeg);
                job.ok = true;
                return job;
            }
        }
        job.ok = renderPage(*from.image, width, height, c.options, mono,
                            keepsProfile(*from.image, c.plan, c.options), job.page, job.message);
        return job;
    };
    // One thread renders ahead for the whole file: page i + 1 while page i is written.
    PageAhead<RenderJob> ahead;
    RenderJob first = render(0);
    // Holds the file open; its own pixels are never written.
    Bitmap file(1, 1, PixelFormat::Argb32, c.options.limits());
    bool opened = false;
    for (std::uint32_t i = 0; i < pageCount; ++i) {
        RenderJob job = i == 0 ? std::move(first) : ahead.take();
        if (!job.ok) {
            message = job.message;
            break;
        }
        // Each page is encoded with the plan's options, its rows counting as its share.
        EncodeOptions encode = c.plan.encode;
        encode.progress = progress.page(i, pageCount);
        if (!encode.progress.at(0)) {
            message = "cancelled";
            break;
        }
        if (i + 1 < pageCount) ahead.start([&render, i] { return render(i + 1); });
        if (i == 0) {
            if (file.openPages(path, encode) != Status::Ok) {
                message = file.lastReason();
                c.writeError = file.lastWriteError();
                ahead.wait();
                return false;
            }
            opened = true;
        }
        const Status added = job.jpeg
                                 ? file.addStoredJpeg(*job.jpeg, job.written.dpiX, job.written.dpiY)
                                 : file.addPage(job.page.saved(), encode);
        if (added != Status::Ok) {
            message = file.lastReason();
            c.writeError = file.lastWriteError();
            break;
        }
    }
    ahead.wait();
    // A page that could not be rendered leaves the file unfinished: dropping it removes its
    // temporary file and keeps a file that was at the path before.
    if (!opened || !message.empty()) return false;
    if (file.finishPages() != Status::Ok) {
        message = file.lastReason();
        c.writeError = file.lastWriteError();
        return false;
    }
    return true;
}

namespace {

// The converter's options for the conversion's PDF, the document put together as `progress`
// tells.
tiff_to_pdf::Options pdfOptionsOf(const ConversionOptions& options,
                                  const core::Progress& progress) {
    tiff_to_pdf::Options pdf;
    static_cast<core::DocumentTexts&>(pdf) = options.documentTexts();
    pdf.maxPixels = options.m_nMaxPixels;
    pdf.maxDecodedBytes = options.m_nMaxDecodedBytes;
    pdf.unstatedResolution = options.m_nResolution;
    pdf.ocrLanguages = options.m_ocrLanguages;
    pdf.progress = progress;
    return pdf;
}

// The converter turns tiffPath into the PDF; its warnings become the conversion's.
// jpegChecked: the TIFF was written here, each JPEG page from a stream that was judged and seen
// to decode cleanly, so the converter need not decode them again.
ConvertCode putTogether(Conversion& c, const std::string& tiffPath, const core::Progress& progress,
                        bool jpegChecked = false) {
    tiff_to_pdf::Options pdf = pdfOptionsOf(c.options, progress);
    pdf.storedJpegChecked = jpegChecked;
    const tiff_to_pdf::Result converted = tiff_to_pdf::convert(tiffPath, c.path, pdf);
    if (!converted.written()) {
        c.result.reason =
            converted.reason.empty() ? "the PDF could not be written" : converted.reason;
        return ConvertCode::Failed;
    }
    c.result.reason.clear();
    c.result.warnings.insert(c.result.warnings.end(), converted.warnings.begin(),
                             converted.warnings.end());
    return ConvertCode::Written;
}

} // namespace

ConvertCode writePdf(Conversion& c) {
    const core::Progress& progress = c.options.progress;
    // A fax whose pages are all drawn unchanged goes to the converter as it is: its pages'
    // stored data goes straight into the PDF.
    if (c.plan.route == Route::pdfStoredFax)
        return putTogether(c, c.sources[0].source->m_strPath, progress.assembling());

    // A private folder for the temporary TIFF, removed with it whatever the outcome.
    core::TemporaryDirectory temp;
    if (!temp.create("quorilan-", c.result.reason))
        return temp.full() ? ConvertCode::Failed : ConvertCode::NoTempDirectory;
    const std::string tiffPath = temp.file("tmp.tif");
    // A JPEG file drawn unchanged goes in with its own stream, which the converter takes as it
    // is; when its stream cannot be kept, its page is drawn as any other. Drawn pages take the
    // first half of the work, and the document is put together in the second.
    bool stored = false;
    if (c.plan.route == Route::pdfStoredJpeg) {
        const SourcePages& from = c.sources[0];
        std::uint32_t width = 0, height = 0;
        if (!selectPage(*from.image, from.first, width, height, c.result.reason))
            return ConvertCode::Failed;
        const core::PageDescription written = writtenPage(*from.image, width, height, c.options);
        std::string unused;
        stored = writeJpegAsStoredTiff(from.source->m_strPath, tiffPath, written.dpiX, written.dpiY,
                                       unused) == Status::Ok;
    }
    if (stored) return putTogether(c, tiffPath, progress.assembling(), /*jpegChecked=*/true);
    if (!writeTiffPages(c, tiffPath, progress.part(0, 0.5), /*keepJpegStreams=*/true)) {
        // The pages could not be written into the temporary folder: when it is full, that is
        // what the user must hear (and free room there), not what libtiff met on the way.
        if (std::string full = core::temporaryFolderFull(c.writeError); !full.empty())
            c.result.reason = std::move(full);
        return ConvertCode::Failed;
    }
    // Its JPEG pages are streams readStoredJpeg judged and saw decode cleanly.
    return putTogether(c, tiffPath, progress.part(0.5, 0.5).assembling(), /*jpegChecked=*/true);
}

} // namespace conversion
