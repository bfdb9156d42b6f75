// Image: a loaded file or a bitmap, its pages, and saving through the encoders.
#include "codec.h"
#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace imaging {

void FreeDeleter::operator()(void* p) const noexcept {
    std::free(p);
}

// A multi-page TIFF between its first save and the flush.
struct MultiPageFile {
    files::OutputFile file;
    TiffPageWriter writer;
    EncodeOptions options;
    Status firstFailure = Status::Ok;
    std::string failureReason;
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

enum class Format { Unknown, Bmp, Jpeg, Png, Gif, Tiff };

Format sniff(const unsigned char* b, std::size_t n) {
    if (n >= 2 && b[0] == 'B' && b[1] == 'M') return Format::Bmp;
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Format::Jpeg;
    if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return Format::Png;
    if (n >= 6 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0))
        return Format::Gif;
    if (n >= 4 && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                   (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43))))
        return Format::Tiff;
    return Format::Unknown;
}

// Reads the parameters the encoders understand; unknown identifiers are refused.
Status readParameters(const EncoderParameters* params, EncodeOptions& options, long& saveFlag,
                      std::string& reason) {
    saveFlag = 0;
    if (params == nullptr) return Status::Ok;
    for (const EncoderParameter& p : *params) {
        switch (p.id) {
        case EncoderParameterId::Quality:
            if (p.value < 0 || p.value > 100) {
                reason = "JPEG quality must be 0 to 100";
                return Status::InvalidParameter;
            }
            options.quality = p.value;
            break;
        case EncoderParameterId::Compression:
            options.compression = p.value;
            break;
        case EncoderParameterId::ColorDepth:
            options.colorDepth = p.value;
            break;
        case EncoderParameterId::SaveFlag:
            saveFlag = p.value;
            break;
        default:
            reason = "unknown encoder parameter";
            return Status::InvalidParameter;
        }
    }
    return Status::Ok;
}

} // namespace

Image::Image() = default;

Image::Image(const std::string& path) {
    if (!isStarted()) {
        fail(Status::NotStarted, "the imaging layer is not started");
        return;
    }
    unsigned char head[16] = {};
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
    Status status = Status::Ok;
    std::string reason;
    switch (sniff(head, n)) {
    case Format::Bmp:
        m_source = openBmp(path, status, reason);
        break;
    case Format::Jpeg:
        m_source = openJpeg(path, status, reason);
        break;
    case Format::Png:
        m_source = openPng(path, status, reason);
        break;
    case Format::Gif:
        m_source = openGif(path, status, reason);
        break;
    case Format::Tiff:
        m_source = openTiff(path, status, reason);
        break;
    case Format::Unknown:
        status = Status::UnknownImageFormat;
        reason = "not a BMP, JPEG, PNG, GIF or TIFF file";
        break;
    }
    if (!m_source) {
        fail(status == Status::Ok ? Status::GenericError : status, reason);
        return;
    }
    // The load's own status counts even when it is Ok.
    m_lastResult = Status::Ok;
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
    return record(status);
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

Status Image::decodeActivePage(PixelBuffer& out) {
    if (!m_source) return fail(Status::InvalidParameter, "no image is loaded");
    std::string reason;
    const Status s = m_source->decode(out, reason);
    if (s != Status::Ok) return fail(s, reason);
    m_warning = out.warning;
    return Status::Ok;
}

Status Image::pageView(PageView& view, PixelBuffer& scratch) {
    const Status s = decodeActivePage(scratch);
    if (s != Status::Ok) return s;
    view.width = scratch.width;
    view.height = scratch.height;
    view.format = PixelFormat::Argb32;
    view.bits = reinterpret_cast<const std::uint8_t*>(scratch.argb.get());
    view.stride = std::size_t{scratch.width} * 4;
    view.dpiX = scratch.dpiX;
    view.dpiY = scratch.dpiY;
    return Status::Ok;
}

Status Image::save(const std::string& path, CodecId codec, const EncoderParameters* params) {
    return saveAs(path, codec, params, nullptr);
}

Status Image::saveRendered(const std::string& path, CodecId codec, const EncoderParameters* params,
                           double dpiX, double dpiY) {
    if (!m_source || dynamic_cast<Bitmap*>(this) != nullptr)
        return fail(Status::InvalidParameter, "only a loaded image is saved as rendered");
    if (!(dpiX > 0) || !(dpiY > 0))
        return fail(Status::InvalidParameter, "resolutions must be positive");
    const RenderAs render{dpiX, dpiY};
    return saveAs(path, codec, params, &render);
}

Status Image::saveAs(const std::string& path, CodecId codec, const EncoderParameters* params,
                     const RenderAs* render) {
    if (!isStarted()) return fail(Status::NotStarted, "the imaging layer is not started");
    if (m_multiPage) return fail(Status::WrongState, "a multi-page file is still open");
    EncodeOptions options;
    long saveFlag = 0;
    std::string reason;
    Status s = readParameters(params, options, saveFlag, reason);
    if (s != Status::Ok) return fail(s, reason);
    if (saveFlag != 0 && saveFlag != EncoderValueMultiFrame)
        return fail(Status::InvalidParameter, "the first save of a file opens it");
    if (saveFlag == EncoderValueMultiFrame && codec != CodecId::Tiff)
        return fail(Status::InvalidParameter, "only TIFF files hold several pages");

    PixelBuffer scratch;
    PageView view;
    // A loaded page is decoded on a second thread while the encoder follows its rows; a
    // bitmap's pixels are simply there.
    std::unique_ptr<RowProgress> progress;
    Status decoded = Status::Ok;
    std::string decodeReason;
    Joiner decoder;
    if (m_source && dynamic_cast<Bitmap*>(this) == nullptr) {
        const PageInfo info = m_source->info();
        try {
            progress = std::make_unique<RowProgress>(info.width, info.height,
                                                     /*clearTransparent=*/render != nullptr);
        } catch (const std::bad_alloc&) {
            return fail(Status::OutOfMemory, "not enough memory");
        }
        scratch.progress = progress.get();
        view.width = info.width;
        view.height = info.height;
        view.format = PixelFormat::Argb32;
        view.bits = reinterpret_cast<const std::uint8_t*>(progress->blankRow());
        view.stride = std::size_t{info.width} * 4;
        view.dpiX = render != nullptr ? render->dpiX : info.dpiX;
        view.dpiY = render != nullptr ? render->dpiY : info.dpiY;
        view.progress = progress.get();
        try {
            decoder.thread = std::thread([&] {
                try {
                    decoded = m_source->decode(scratch, decodeReason);
                } catch (const std::bad_alloc&) {
                    decoded = Status::OutOfMemory;
                    decodeReason = "not enough memory";
                }
                progress->finish(scratch, decoded == Status::Ok);
            });
        } catch (const std::system_error&) {
            // No thread to be had: decode first, then encode.
            decoded = m_source->decode(scratch, decodeReason);
            progress->finish(scratch, decoded == Status::Ok);
        }
    } else {
        s = pageView(view, scratch);
        if (s != Status::Ok) return s;
    }
    // The decoder's verdict decides before anything is kept.
    auto decodeFailed = [&]() {
        decoder.join();
        if (decoded == Status::Ok) {
            m_warning = scratch.warning;
            return false;
        }
        fail(decoded, decodeReason);
        return true;
    };

    if (codec == CodecId::Tiff) {
        auto multi = std::make_unique<MultiPageFile>();
        multi->options = options;
        s = createOutput(multi->file, path, reason);
        if (s == Status::Ok) s = multi->writer.open(multi->file.tempPath(), reason);
        if (s == Status::Ok) s = multi->writer.addPage(view, options, reason);
        if (decodeFailed()) return decoded;
        if (s != Status::Ok) return fail(s, reason);
        if (saveFlag == EncoderValueMultiFrame) {
            m_multiPage = std::move(multi);
            return Status::Ok;
        }
        s = multi->writer.close(reason);
        if (s == Status::Ok) s = commitOutput(multi->file, reason);
        return s == Status::Ok ? s : fail(s, reason);
    }

    files::OutputFile file;
    s = createOutput(file, path, reason);
    if (s != Status::Ok) {
        decodeFailed();
        return fail(s, reason);
    }
    std::FILE* out = file.stream();
    if (out == nullptr) {
        decodeFailed();
        return fail(Status::OutOfMemory, "cannot open the output stream");
    }
    switch (codec) {
    case CodecId::Bmp:
        s = encodeBmp(view, out, reason);
        break;
    case CodecId::Jpeg:
        s = encodeJpeg(view, options, out, reason);
        break;
    case CodecId::Png:
        s = encodePng(view, out, reason);
        break;
    default:
        s = Status::InvalidParameter;
        reason = "no such encoder";
        break;
    }
    if (decodeFailed()) return decoded;
    if (s == Status::Ok) s = commitOutput(file, reason);
    return s == Status::Ok ? s : fail(s, reason);
}

Status Image::saveAdd(Image& page, const EncoderParameters& params) {
    if (!m_multiPage) return fail(Status::WrongState, "no multi-page file is open");
    EncodeOptions ignored;
    long saveFlag = 0;
    std::string reason;
    Status s = readParameters(&params, ignored, saveFlag, reason);
    if (s == Status::Ok && saveFlag != EncoderValueFrameDimensionPage) {
        s = Status::InvalidParameter;
        reason = "a page is appended with the page save flag";
    }
    PixelBuffer scratch;
    PageView view;
    if (s == Status::Ok) {
        s = page.pageView(view, scratch);
        if (s != Status::Ok) reason = page.lastReason();
    }
    // Compression and depth stay those of the first page for the whole file.
    if (s == Status::Ok) s = m_multiPage->writer.addPage(view, m_multiPage->options, reason);
    if (s != Status::Ok && m_multiPage->firstFailure == Status::Ok) {
        m_multiPage->firstFailure = s;
        m_multiPage->failureReason = reason;
    }
    return s == Status::Ok ? s : fail(s, reason);
}

Status Image::saveAdd(const EncoderParameters& params) {
    if (!m_multiPage) return fail(Status::WrongState, "no multi-page file is open");
    EncodeOptions ignored;
    long saveFlag = 0;
    std::string reason;
    Status s = readParameters(&params, ignored, saveFlag, reason);
    if (s == Status::Ok && saveFlag != EncoderValueFlush) {
        s = Status::InvalidParameter;
        reason = "only the flush save flag finishes a file";
    }
    if (s != Status::Ok) return fail(s, reason);
    std::unique_ptr<MultiPageFile> multi = std::move(m_multiPage);
    s = multi->writer.close(reason);
    // A file that lost a page is not kept: it would pass for a complete document.
    if (s == Status::Ok && multi->firstFailure != Status::Ok) {
        s = multi->firstFailure;
        reason = "a page could not be added: " + multi->failureReason;
    }
    if (s == Status::Ok) s = commitOutput(multi->file, reason);
    return s == Status::Ok ? s : fail(s, reason);
}

std::vector<CodecInfo> imageEncoders() {
    return {
        {CodecId::Bmp, "image/bmp", "BMP", "*.BMP;*.DIB;*.RLE"},
        {CodecId::Jpeg, "image/jpeg", "JPEG", "*.JPG;*.JPEG;*.JPE;*.JFIF"},
        {CodecId::Png, "image/png", "PNG", "*.PNG"},
        {CodecId::Tiff, "image/tiff", "TIFF", "*.TIF;*.TIFF"},
    };
}

} // namespace imaging
