// Image: a loaded file or a bitmap, its pages, and saving through the encoders.
#include "codec.h"
#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace imaging {

// A multi-page TIFF between its first save and the flush.
struct MultiPageFile {
    core::OutputFile file;
    TiffPageWriter writer;
    EncodeOptions options;
    Status firstFailure = Status::Ok;
    std::string failureReason;
    int failureWriteError = 0;
    // The system's error of the last failure to make, write or finish the file.
    int writeError() const { return file.error() != 0 ? file.error() : writer.systemError(); }
};

namespace {

// Joins its thread when it goes out of scope, on every path.
struct Joiner {
    std::thread thread;
    void join() {
        if (thread.joinable()) thread.join();
    }
    ~Joiner() { join(); }
};

// "BMP, JPEG, PNG, GIF or TIFF": the formats the layer reads.
std::string readableNames() {
    std::vector<const char*> names;
    for (const FormatInfo& f : formats())
        if (f.sniff != nullptr) names.push_back(f.name);
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + std::string(names[i]);
    return text;
}

} // namespace

namespace {

// A page's warning joins those of the pages decoded before it, once.
void addWarning(std::string& all, const std::string& warning) {
    if (warning.empty() || all.find(warning) != std::string::npos) return;
    all += (all.empty() ? "" : "; ") + warning;
}

} // namespace

Image::Image() = default;

Image::Image(const std::string& path, const Limits& limits) {
    if (!isStarted()) {
        fail(Status::NotStarted, "the imaging layer is not started");
        return;
    }
    // A HEIF file's brands follow its first 16 bytes; a TGA header is 18 bytes.
    unsigned char head[64] = {};
    std::size_t n = 0;
    {
        FilePtr f;
        std::string why;
        if (const Status s = openInput(path, f, why); s != Status::Ok) {
            fail(s, why);
            return;
        }
        n = std::fread(head, 1, sizeof head, f.get());
    }
    const FormatInfo* format = sniffFormat(head, n);
    if (format == nullptr) {
        fail(Status::UnknownImageFormat, "not a " + readableNames() + " file");
        return;
    }
    Status status = Status::Ok;
    std::string reason;
    m_source = format->open(path, status, reason, limits);
    if (!m_source) {
        fail(status == Status::Ok ? Status::GenericError : status, reason);
        return;
    }
    // The load's own status counts even when it is Ok.
    m_lastResult = Status::Ok;
}

void Image::setLimits(const Limits& limits) {
    if (m_source) m_source->budget().reset(limits);
}

Limits Image::limits() const {
    return m_source ? m_source->budget().limits() : Limits{};
}

std::uint64_t Image::decodedBytes() const {
    return m_source ? m_source->budget().decodedBytes() : 0;
}

Image::~Image() = default;

Status Image::lastStatus() {
    const Status s = m_lastResult;
    m_lastResult = Status::Ok;
    return s;
}

Status Image::record(Status status) {
    if (status != Status::Ok) m_lastResult = status;
    return status;
}

Status Image::fail(Status status, std::string reason) {
    m_reason = std::move(reason);
    m_writeError = 0;
    return record(status);
}

Status Image::failWriting(Status status, std::string reason, int writeError) {
    fail(status, std::move(reason));
    m_writeError = writeError;
    return status;
}

Status Image::getFrameCount(std::uint32_t& count) {
    count = 0;
    if (!m_source) return fail(Status::InvalidParameter, "no image is loaded");
    count = m_source->pageCount();
    return Status::Ok;
}

Status Image::selectActiveFrame(std::uint32_t index) {
    if (!m_source) return fail(Status::InvalidParameter, "no image is loaded");
    if (index >= m_source->pageCount())
        return fail(Status::InvalidParameter,
                    "page " + std::to_string(index + 1) + " does not exist");
    std::string reason;
    const Status s = m_source->selectPage(index, reason);
    if (s != Status::Ok) return fail(s, reason);
    m_activeFrame = index;
    return Status::Ok;
}

std::uint32_t Image::getWidth() {
    if (!m_source) {
        fail(Status::InvalidParameter, "no image is loaded");
        return 0;
    }
    return m_source->info().width;
}

std::uint32_t Image::getHeight() {
    if (!m_source) {
        fail(Status::InvalidParameter, "no image is loaded");
        return 0;
    }
    return m_source->info().height;
}

Status Image::getResolution(double& dpiX, double& dpiY) {
    if (!m_source) return fail(Status::InvalidParameter, "no image is loaded");
    dpiX = m_source->info().dpiX;
    dpiY = m_source->info().dpiY;
    return Status::Ok;
}

bool Image::storedFax() {
    return m_source && m_source->info().storedFax;
}

core::PageDescription Image::description() {
    return m_source ? m_source->info() : core::PageDescription{};
}

bool Image::resolutionStated() {
    return m_source && m_source->info().resolutionStated;
}

Status Image::decodeActivePage(PixelBuffer& out) {
    if (!m_source) return fail(Status::InvalidParameter, "no image is loaded");
    std::string reason;
    const Status s = m_source->decode(out, reason);
    if (s != Status::Ok) return fail(s, reason);
    addWarning(m_warning, out.warning);
    return Status::Ok;
}

Status Image::pageView(PageView& view, PixelBuffer& scratch) {
    const Status s = decodeActivePage(scratch);
    if (s != Status::Ok) return s;
    // The page as the file describes it, at the size and resolution it was decoded at.
    static_cast<PageDescription&>(view) = m_source->info();
    view.width = scratch.width;
    view.height = scratch.height;
    view.dpiX = scratch.dpiX;
    view.dpiY = scratch.dpiY;
    view.format = PixelFormat::Argb32;
    view.bits = reinterpret_cast<const std::uint8_t*>(scratch.argb.get());
    view.stride = std::size_t{scratch.width} * 4;
    return Status::Ok;
}

// The page being saved, as the encoder reads it: a loaded page is decoded on a second thread
// while the encoder follows its rows; a bitmap's pixels are simply there. The decoder is told
// to stop and joined before the feed goes, on every path; the page it decoded into, and the
// rows progress holds, stay until the encoder is done with them.
struct PageFeed {
    PixelBuffer scratch;
    PageView view;
    std::unique_ptr<RowProgress> progress;
    Status decoded = Status::Ok;
    std::string decodeReason;
    Joiner decoder;

    PageFeed() = default;
    PageFeed(const PageFeed&) = delete;
    PageFeed& operator=(const PageFeed&) = delete;
    ~PageFeed() {
        if (progress) progress->stop();
    }
};

Status Image::startFeed(PageFeed& feed, const RenderAs* render) {
    if (!m_source || holdsPixels()) return pageView(feed.view, feed.scratch);
    const PageDescription info = m_source->info();
    try {
        feed.progress = std::make_unique<RowProgress>(info.width, info.height,
                                                      /*clearTransparent=*/render != nullptr);
    } catch (const std::bad_alloc&) {
        return fail(Status::OutOfMemory, "not enough memory");
    }
    feed.scratch.progress = feed.progress.get();
    PageView& view = feed.view;
    static_cast<PageDescription&>(view) = info;
    if (render != nullptr) {
        view.dpiX = render->dpiX;
        view.dpiY = render->dpiY;
    }
    view.format = PixelFormat::Argb32;
    view.bits = reinterpret_cast<const std::uint8_t*>(feed.progress->blankRow());
    view.stride = std::size_t{info.width} * 4;
    view.progress = feed.progress.get();
    auto decode = [this, &feed] {
        try {
            feed.decoded = m_source->decode(feed.scratch, feed.decodeReason);
        } catch (const std::bad_alloc&) {
            feed.decoded = Status::OutOfMemory;
            feed.decodeReason = "not enough memory";
        }
        feed.progress->finish(feed.scratch, feed.decoded == Status::Ok);
    };
    try {
        feed.decoder.thread = std::thread(decode);
    } catch (const std::system_error&) {
        decode(); // no thread to be had: decode first, then encode
    }
    return Status::Ok;
}

bool Image::feedFailed(PageFeed& feed, Status encoded) {
    // An encoder that failed wants no more rows: the decoder stops at its next row rather than
    // read the rest of the page for nothing, and what it then says is no news about the page.
    const bool stoppedEarly = encoded != Status::Ok && feed.progress && feed.progress->stop();
    feed.decoder.join();
    if (feed.decoded == Status::Ok) {
        addWarning(m_warning, feed.scratch.warning);
        return false;
    }
    if (stoppedEarly) return false;
    fail(feed.decoded, feed.decodeReason);
    return true;
}

RowWatch::RowWatch(PageView& view, const EncodeOptions& options) : m_view(view) {
    if (!options.progress.followed()) return;
    m_blank.assign(std::max<std::size_t>(view.width, (view.stride + 3) / 4) + 1, 0);
    m_view.blank = m_blank.data();
    m_view.watch = &options.progress;
}

Status Image::save(const std::string& path, ImageFormat format, const EncodeOptions& options) {
    return saveAs(path, format, options, /*keepOpen=*/false, nullptr);
}

Status Image::saveRendered(const std::string& path, ImageFormat format,
                           const EncodeOptions& options, double dpiX, double dpiY) {
    if (!m_source || holdsPixels())
        return fail(Status::InvalidParameter, "only a loaded image is saved as rendered");
    if (!(dpiX > 0) || !(dpiY > 0))
        return fail(Status::InvalidParameter, "resolutions must be positive");
    const RenderAs render{dpiX, dpiY};
    return saveAs(path, format, options, /*keepOpen=*/false, &render);
}

Status Image::beginPages(const std::string& path, const EncodeOptions& options) {
    return saveAs(path, ImageFormat::Tiff, options, /*keepOpen=*/true, nullptr);
}

Status Image::saveAs(const std::string& path, ImageFormat format, const EncodeOptions& options,
                     bool keepOpen, const RenderAs* render) {
    if (!isStarted()) return fail(Status::NotStarted, "the imaging layer is not started");
    if (m_multiPage) return fail(Status::WrongState, "a multi-page file is still open");
    const FormatInfo& info = formatInfo(format);
    if (info.codec == CodecId::None) return fail(Status::InvalidParameter, "no such encoder");
    if (keepOpen && format != ImageFormat::Tiff)
        return fail(Status::InvalidParameter, "only TIFF files hold several pages");

    PageFeed feed;
    if (const Status s = startFeed(feed, render); s != Status::Ok) return s;
    const RowWatch watch(feed.view, options);
    std::string reason;
    if (format == ImageFormat::Tiff) {
        // The first page of a file that may take more.
        auto multi = std::make_unique<MultiPageFile>();
        multi->options = options;
        Status s = createOutput(multi->file, path, reason);
        if (s == Status::Ok) s = multi->writer.open(multi->file.tempPath(), reason);
        if (s == Status::Ok) s = multi->writer.addPage(feed.view, options, reason);
        if (watch.stopped()) return fail(Status::Stopped, "stopped");
        if (feedFailed(feed, s)) return feed.decoded;
        if (s != Status::Ok) return failWriting(s, reason, multi->writeError());
        if (keepOpen) {
            m_multiPage = std::move(multi);
            return Status::Ok;
        }
        s = multi->writer.close(reason);
        if (s == Status::Ok) s = commitOutput(multi->file, reason);
        return s == Status::Ok ? s : failWriting(s, reason, multi->writeError());
    }

    core::OutputFile file;
    Status s = createOutput(file, path, reason);
    std::FILE* out = s == Status::Ok ? file.stream() : nullptr;
    if (s == Status::Ok && out == nullptr) {
        s = Status::OutOfMemory;
        reason = "cannot open the output stream";
    }
    if (s == Status::Ok) s = info.encode(feed.view, options, out, reason);
    if (watch.stopped()) return fail(Status::Stopped, "stopped");
    if (feedFailed(feed, s)) return feed.decoded;
    if (s == Status::Ok) s = commitOutput(file, reason);
    return s == Status::Ok ? s : failWriting(s, reason, file.error());
}

Status Image::openPages(const std::string& path, const EncodeOptions& options) {
    if (!isStarted()) return fail(Status::NotStarted, "the imaging layer is not started");
    if (m_multiPage) return fail(Status::WrongState, "a multi-page file is still open");
    auto multi = std::make_unique<MultiPageFile>();
    multi->options = options;
    std::string reason;
    Status s = createOutput(multi->file, path, reason);
    if (s == Status::Ok) s = multi->writer.open(multi->file.tempPath(), reason);
    if (s != Status::Ok) return failWriting(s, reason, multi->writeError());
    m_multiPage = std::move(multi);
    return Status::Ok;
}

Status Image::addStoredJpeg(const StoredJpeg& jpeg, double dpiX, double dpiY) {
    if (!m_multiPage) return fail(Status::WrongState, "no multi-page file is open");
    std::string reason;
    const Status s = m_multiPage->writer.addStoredJpeg(jpeg, dpiX, dpiY, reason);
    if (s != Status::Ok) losePage(s, reason);
    return s == Status::Ok ? s : failWriting(s, reason, m_multiPage->writeError());
}

Status Image::addPage(Image& page) {
    if (!m_multiPage) return fail(Status::WrongState, "no multi-page file is open");
    return addPage(page, m_multiPage->options);
}

Status Image::addPage(Image& page, const EncodeOptions& options) {
    if (!m_multiPage) return fail(Status::WrongState, "no multi-page file is open");
    PixelBuffer scratch;
    PageView view;
    std::string reason;
    Status s = page.pageView(view, scratch);
    if (s != Status::Ok) reason = page.lastReason();
    const RowWatch watch(view, options);
    if (s == Status::Ok) s = m_multiPage->writer.addPage(view, options, reason);
    if (s == Status::Ok && watch.stopped()) {
        s = Status::Stopped;
        reason = "stopped";
    }
    if (s != Status::Ok) losePage(s, reason);
    return s == Status::Ok ? s : failWriting(s, reason, m_multiPage->writeError());
}

void Image::losePage(Status status, const std::string& reason) {
    if (!m_multiPage || m_multiPage->firstFailure != Status::Ok) return;
    m_multiPage->firstFailure = status;
    m_multiPage->failureReason = reason;
    m_multiPage->failureWriteError = m_multiPage->writeError();
}

Status Image::finishPages() {
    if (!m_multiPage) return fail(Status::WrongState, "no multi-page file is open");
    std::unique_ptr<MultiPageFile> multi = std::move(m_multiPage);
    std::string reason;
    Status s = multi->writer.close(reason);
    int writeError = multi->writeError();
    // A file that lost a page is not kept: it would pass for a complete document.
    if (s == Status::Ok && multi->firstFailure != Status::Ok) {
        s = multi->firstFailure;
        reason = "a page could not be added: " + multi->failureReason;
        writeError = multi->failureWriteError;
    }
    if (s == Status::Ok) s = commitOutput(multi->file, reason);
    if (s == Status::Ok) return s;
    return failWriting(s, reason, writeError != 0 ? writeError : multi->file.error());
}

Status writeJpegAsStoredTiff(const std::string& jpegPath, const std::string& tiffPath, double dpiX,
                             double dpiY, std::string& reason) {
    StoredJpeg jpeg;
    if (!readStoredJpeg(jpegPath, jpeg)) {
        reason = "the JPEG stream cannot be kept as it is";
        return Status::Unsupported;
    }
    return writeStoredJpegTiff(tiffPath, jpeg, dpiX, dpiY, reason);
}

} // namespace imaging
