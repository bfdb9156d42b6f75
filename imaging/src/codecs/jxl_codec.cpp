// JPEG XL pages through libjxl: the bare codestream and the container, 8- and 16-bit integer
// and floating-point samples, grey and colour, with or without alpha.
//
// The page is what a viewer shows first: the file's own orientation applied (libjxl turns the
// pixels, so an EXIF orientation kept with the page is made 1), premultiplied alpha made
// straight, and of an animation the first frame as the decoder composes it on the canvas.
// Samples deeper than 8 bits are reduced with rounding.
//
// Colour: the pixels are decoded in the colour space the file describes them in, and the page
// carries that space's ICC profile, unless it is plain sRGB. A lossy file whose original colours
// are an ICC profile the decoder cannot convert to is decoded in sRGB.
//
// The opener reads the basic information, the colour description and the EXIF and XMP boxes;
// the size is checked against the limits before anything of the page's size is allocated, and
// libjxl's own memory is counted and capped by what a picture of that size needs.
#include "codec.h"
#include "colour_transform.h"
#include "core/camera_data.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#include <new>
#include <vector>

namespace imaging {

namespace {

// libjxl's memory while it reads the headers and boxes; raised once the size is known.
constexpr std::size_t kHeaderMemoryLimit = std::size_t{64} << 20;
// libjxl's memory for decoding a picture: a few planes of floats a pixel and its group buffers.
constexpr std::size_t kMemoryPerPixel = 64;
// An EXIF block or XMP packet larger than this is left out.
constexpr std::size_t kMaxBoxBytes = std::size_t{16} << 20;

struct JxlMemory {
    std::atomic<std::size_t> used{0};
    std::atomic<std::size_t> limit{kHeaderMemoryLimit};
};

// Each block carries its size in front, so freeing can give it back to the count.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

void* jxlAllocate(void* opaque, std::size_t size) {
    auto* memory = static_cast<JxlMemory*>(opaque);
    const std::size_t before = memory->used.fetch_add(size);
    if (size > memory->limit.load() || before > memory->limit.load() - size) {
        memory->used -= size;
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
    if (block == nullptr) {
        memory->used -= size;
        return nullptr;
    }
    std::memcpy(block, &size, sizeof size);
    return block + kBlockHeader;
}

void jxlRelease(void* opaque, void* address) {
    if (address == nullptr) return;
    unsigned char* block = static_cast<unsigned char*>(address) - kBlockHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    static_cast<JxlMemory*>(opaque)->used -= size;
    std::free(block);
}

// One pass over a file held in memory: the decoder, the threads it decodes on, and the memory
// count both use. Members are released in reverse order, the count last.
struct JxlReader {
    JxlMemory memory;
    JxlMemoryManager manager{&memory, jxlAllocate, jxlRelease};
    std::vector<std::uint8_t> file;
    std::unique_ptr<void, core::CDeleter<JxlThreadParallelRunnerDestroy>> runner;
    std::unique_ptr<JxlDecoder, core::CDeleter<JxlDecoderDestroy>> decoder;
    JxlBasicInfo basic{};
    bool haveBasic = false;
};

// Reads path whole and starts a decoder on it for the events asked. Decoding the pixels runs on
// every core, and leaves the input open: a file that ends early then asks for more, and what it
// holds can still be flushed out.
Status startReader(JxlReader& r, const std::string& path, int events, bool decoding,
                   std::string& reason) {
    FilePtr file;
    std::uint64_t size = 0;
    if (Status s = openInput(path, file, reason, &size); s != Status::Ok) return s;
    if (size > SIZE_MAX / 2) return corrupt(reason, "the file is too large to read");
    try {
        r.file.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        reason = "not enough memory to read the file";
        return Status::OutOfMemory;
    }
    if (std::fread(r.file.data(), 1, r.file.size(), file.get()) != r.file.size())
        return corrupt(reason, "the file could not be read");
    const JxlSignature signature = JxlSignatureCheck(r.file.data(), r.file.size());
    if (signature != JXL_SIG_CODESTREAM && signature != JXL_SIG_CONTAINER) {
        reason = "not a JPEG XL file";
        return Status::UnknownImageFormat;
    }
    r.decoder.reset(JxlDecoderCreate(&r.manager));
    if (!r.decoder) {
        reason = "not enough memory for the JPEG XL decoder";
        return Status::OutOfMemory;
    }
    JxlDecoder* d = r.decoder.get();
    if (decoding) {
        r.runner.reset(JxlThreadParallelRunnerCreate(
            nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads()));
        if (r.runner && JxlDecoderSetParallelRunner(d, JxlThreadParallelRunner, r.runner.get()) !=
                            JXL_DEC_SUCCESS)
            r.runner.reset();
    }
    if (JxlDecoderSubscribeEvents(d, events) != JXL_DEC_SUCCESS ||
        JxlDecoderSetUnpremultiplyAlpha(d, JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(d, r.file.data(), r.file.size()) != JXL_DEC_SUCCESS) {
        reason = "the JPEG XL decoder could not be set up";
        return Status::GenericError;
    }
    if (!decoding) JxlDecoderCloseInput(d);
    return Status::Ok;
}

// The page's size as shown: orientations 5 to 8 swap width and height.
void shownSize(const JxlBasicInfo& b, std::uint32_t& w, std::uint32_t& h) {
    const bool swapped = b.orientation >= JXL_ORIENT_TRANSPOSE;
    w = swapped ? b.ysize : b.xsize;
    h = swapped ? b.xsize : b.ysize;
}

// Takes the basic information and checks the size against the limits and the file, then lets
// libjxl's memory grow to what such a picture needs.
Status takeBasicInfo(JxlReader& r, std::uint64_t maxPixels, std::string& reason) {
    if (JxlDecoderGetBasicInfo(r.decoder.get(), &r.basic) != JXL_DEC_SUCCESS)
        return corrupt(reason, "the JPEG XL header is damaged");
    r.haveBasic = true;
    std::uint32_t w = 0, h = 0;
    shownSize(r.basic, w, h);
    if (w == 0 || h == 0) return corrupt(reason, "the JPEG XL image has no pixels");
    if (Status s = checkPixelLimit(w, h, maxPixels, "the image", reason); s != Status::Ok) return s;
    if (Status s = checkPixelsAgainstFile(w, h, r.file.size(), reason); s != Status::Ok) return s;
    const std::uint64_t pixels = std::uint64_t{w} * h;
    const std::uint64_t limit = kHeaderMemoryLimit + pixels * kMemoryPerPixel;
    r.memory.limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX / 2));
    return Status::Ok;
}

// sRGB, or grey with its curve. A gamma of 1/2.2 counts as the sRGB curve, as the PNG reader
// takes a gAMA chunk of 1/2.2 (which is how many writers label sRGB) for sRGB.
bool isSrgb(const JxlColorEncoding& c) {
    const bool curve = c.transfer_function == JXL_TRANSFER_FUNCTION_SRGB ||
                       (c.transfer_function == JXL_TRANSFER_FUNCTION_GAMMA &&
                        std::abs(c.gamma - 1 / 2.2) < 0.0005);
    return (c.color_space == JXL_COLOR_SPACE_RGB || c.color_space == JXL_COLOR_SPACE_GRAY) &&
           c.white_point == JXL_WHITE_POINT_D65 &&
           (c.color_space == JXL_COLOR_SPACE_GRAY || c.primaries == JXL_PRIMARIES_SRGB) && curve;
}

bool grey(const JxlBasicInfo& b) {
    return b.num_color_channels == 1;
}

// At the colour event: a lossy picture whose original colours are an ICC profile is decoded in
// sRGB rather than the decoder's linear default, which would band in 8 bits.
void chooseColours(JxlReader& r) {
    JxlDecoder* d = r.decoder.get();
    if (r.basic.uses_original_profile) return;
    JxlColorEncoding original{};
    if (JxlDecoderGetColorAsEncodedProfile(d, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                           &original) == JXL_DEC_SUCCESS)
        return;
    JxlColorEncoding srgb{};
    srgb.color_space = grey(r.basic) ? JXL_COLOR_SPACE_GRAY : JXL_COLOR_SPACE_RGB;
    srgb.white_point = JXL_WHITE_POINT_D65;
    srgb.primaries = JXL_PRIMARIES_SRGB;
    srgb.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
    srgb.rendering_intent = JXL_RENDERING_INTENT_PERCEPTUAL;
    JxlDecoderSetPreferredColorProfile(d, &srgb);
}

// The profile of the decoded pixels; null when they are sRGB (or grey with its curve), and
// with a warning when it cannot be used.
core::MetadataBlock dataProfile(JxlReader& r, std::string& warning) {
    JxlDecoder* d = r.decoder.get();
    JxlColorEncoding encoding{};
    if (JxlDecoderGetColorAsEncodedProfile(d, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &encoding) ==
            JXL_DEC_SUCCESS &&
        isSrgb(encoding))
        return nullptr;
    std::size_t size = 0;
    if (JxlDecoderGetICCProfileSize(d, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) !=
            JXL_DEC_SUCCESS ||
        size == 0)
        return nullptr;
    if (size > kMaxProfileBytes) {
        addWarning(warning, "the file's colour profile was not used (it is too large)");
        return nullptr;
    }
    std::vector<std::uint8_t> icc(size);
    if (JxlDecoderGetColorAsICCProfile(d, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, icc.data(),
                                       icc.size()) != JXL_DEC_SUCCESS)
        return nullptr;
    return acceptProfile(std::move(icc), grey(r.basic) ? ProfileSpace::Grey : ProfileSpace::Rgb,
                         warning);
}

// The box being read into a growing buffer.
class BoxReader {
  public:
    // At a box event: finishes the box before, and starts taking this one when it is wanted.
    void next(JxlDecoder* d, PageDescription& page) {
        finish(d, page);
        JxlBoxType type{};
        if (JxlDecoderGetBoxType(d, type, JXL_TRUE) != JXL_DEC_SUCCESS) return;
        const std::string_view name(type, 4);
        if ((name == "Exif" && !page.exif) || (name == "xml " && !page.xmp)) {
            m_type = name;
            m_data.resize(4096);
            m_filled = 0;
            JxlDecoderSetBoxBuffer(d, m_data.data(), m_data.size());
        }
    }
    // The box needs more room than it has; false when it grew past the limit.
    bool grow(JxlDecoder* d) {
        const std::size_t unused = JxlDecoderReleaseBoxBuffer(d);
        m_filled = m_data.size() - unused;
        if (m_data.size() >= kMaxBoxBytes) {
            m_type.clear();
            return false;
        }
        m_data.resize(std::min(m_data.size() * 4, kMaxBoxBytes));
        JxlDecoderSetBoxBuffer(d, m_data.data() + m_filled, m_data.size() - m_filled);
        return true;
    }
    // The box taken, on to the page: an EXIF box begins with the offset of its TIFF structure.
    void finish(JxlDecoder* d, PageDescription& page) {
        if (m_type.empty()) return;
        const std::size_t unused = JxlDecoderReleaseBoxBuffer(d);
        const std::size_t size = m_data.size() - unused;
        if (m_type == "Exif" && size > 4) {
            const std::uint32_t offset =
                std::uint32_t{m_data[0]} << 24 | m_data[1] << 16 | m_data[2] << 8 | m_data[3];
            if (offset < size - 4)
                page.exif = std::make_shared<const std::vector<std::uint8_t>>(
                    m_data.begin() + 4 + offset,
                    m_data.begin() + static_cast<std::ptrdiff_t>(size));
        } else if (m_type == "xml " && size > 0) {
            page.xmp = std::make_shared<const std::vector<std::uint8_t>>(
                m_data.begin(), m_data.begin() + static_cast<std::ptrdiff_t>(size));
        }
        m_type.clear();
    }

  private:
    std::string m_type;
    std::vector<std::uint8_t> m_data;
    std::size_t m_filled = 0;
};

// What the opener reads: the page's description and why anything of it was left out.
Status readDescription(JxlReader& r, const std::string& path, const Limits& limits,
                       PageDescription& info, std::string& warning, std::string& reason) {
    Status s = startReader(r, path, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_BOX,
                           false, reason);
    if (s != Status::Ok) return s;
    JxlDecoder* d = r.decoder.get();
    JxlDecoderSetDecompressBoxes(d, JXL_TRUE);
    BoxReader boxes;
    bool colour = false;
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(d);
        if (status == JXL_DEC_BASIC_INFO) {
            if (s = takeBasicInfo(r, limits.maxPixels, reason); s != Status::Ok) return s;
        } else if (status == JXL_DEC_COLOR_ENCODING) {
            chooseColours(r);
            info.iccProfile = dataProfile(r, warning);
            colour = true;
        } else if (status == JXL_DEC_BOX) {
            boxes.next(d, info);
        } else if (status == JXL_DEC_BOX_NEED_MORE_OUTPUT) {
            if (!boxes.grow(d))
                addWarning(warning, "a metadata box too large to keep was left out");
        } else if (status == JXL_DEC_SUCCESS) {
            boxes.finish(d, info);
            break;
        } else if (colour) {
            // Damage or a cut after the headers is the decoder's to judge; the boxes read so
            // far are kept.
            break;
        } else if (status == JXL_DEC_NEED_MORE_INPUT) {
            return corrupt(reason, "the file ends before the JPEG XL header does");
        } else {
            return corrupt(reason, "the JPEG XL header is damaged");
        }
    }
    shownSize(r.basic, info.width, info.height);
    info.opaque = r.basic.alpha_bits == 0;
    std::string fault;
    // libjxl turns the pixels by the file's own orientation; an EXIF orientation is not applied
    // again.
    const core::CameraDataEdit upright{.turned = true, .width = info.width, .height = info.height};
    info.exif = core::editExif(info.exif, upright, fault);
    info.xmp = core::editXmp(info.xmp, upright);
    if (!fault.empty()) addWarning(warning, fault);
    return Status::Ok;
}

// How the decoder hands over the samples, and how they become ARGB words.
struct Output {
    JxlPixelFormat format{};
    std::uint32_t width = 0;
    std::uint32_t* pixels = nullptr;
};

JxlPixelFormat outputFormat(const JxlBasicInfo& b) {
    JxlPixelFormat f{};
    f.num_channels = grey(b) ? 2 : 4;
    f.data_type = b.exponent_bits_per_sample > 0 ? JXL_TYPE_FLOAT
                  : b.bits_per_sample > 8        ? JXL_TYPE_UINT16
                                                 : JXL_TYPE_UINT8;
    f.endianness = JXL_NATIVE_ENDIAN;
    f.align = 0;
    return f;
}

template <class Sample>
std::uint32_t to8(Sample v) {
    if constexpr (std::is_same_v<Sample, std::uint8_t>) {
        return v;
    } else if constexpr (std::is_same_v<Sample, std::uint16_t>) {
        return (std::uint32_t{v} * 255 + 32767) / 65535;
    } else {
        if (!(v > 0.0f)) return 0; // NaN too
        if (v >= 1.0f) return 255;
        return static_cast<std::uint32_t>(v * 255.0f + 0.5f);
    }
}

template <class Sample>
void convertRun(const void* pixels, std::size_t count, std::uint32_t channels, std::uint32_t* out) {
    const auto* s = static_cast<const Sample*>(pixels);
    if (channels == 2) {
        for (std::size_t i = 0; i < count; ++i, s += 2) {
            const std::uint32_t g = to8(s[0]);
            out[i] = to8(s[1]) << 24 | g << 16 | g << 8 | g;
        }
    } else {
        for (std::size_t i = 0; i < count; ++i, s += 4)
            out[i] = to8(s[3]) << 24 | to8(s[0]) << 16 | to8(s[1]) << 8 | to8(s[2]);
    }
}

// Called by the decoder's threads with a run of one row, each on pixels of its own.
void takeRun(void* opaque, std::size_t x, std::size_t y, std::size_t count, const void* pixels) {
    const auto* o = static_cast<const Output*>(opaque);
    std::uint32_t* out = o->pixels + y * o->width + x;
    switch (o->format.data_type) {
    case JXL_TYPE_UINT8:
        convertRun<std::uint8_t>(pixels, count, o->format.num_channels, out);
        break;
    case JXL_TYPE_UINT16:
        convertRun<std::uint16_t>(pixels, count, o->format.num_channels, out);
        break;
    default:
        convertRun<float>(pixels, count, o->format.num_channels, out);
        break;
    }
}

class JxlSource final : public SinglePageSource {
  public:
    JxlSource(std::string path, const PageDescription& info, std::string warning)
        : m_path(std::move(path)), m_info(info), m_warning(std::move(warning)) {}

    PageDescription info() const override { return m_info; }

    Status decode(PixelBuffer& out, std::string& reason) override {
        return decodeWhole(out, [&](PixelBuffer& page) { return decodeInto(page, reason); });
    }

  private:
    Status decodeInto(PixelBuffer& page, std::string& reason) {
        JxlReader r;
        Status s =
            startReader(r, m_path, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE,
                        true, reason);
        if (s != Status::Ok) return s;
        JxlDecoder* d = r.decoder.get();
        Output output;
        bool frameStarted = false;
        for (;;) {
            if (!page.wanted()) return stoppedDecoding(reason);
            const JxlDecoderStatus status = JxlDecoderProcessInput(d);
            if (status == JXL_DEC_BASIC_INFO) {
                s = takeBasicInfo(r, m_budget.limits().maxPixels, reason);
                if (s != Status::Ok) return s;
                std::uint32_t w = 0, h = 0;
                shownSize(r.basic, w, h);
                if (w != m_info.width || h != m_info.height)
                    return corrupt(reason, "the file changed after it was opened");
            } else if (status == JXL_DEC_COLOR_ENCODING) {
                chooseColours(r);
            } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
                if (!page.argb) {
                    s = m_budget.allocateDecoded(page, m_info.width, m_info.height, reason);
                    if (s != Status::Ok) return s;
                    std::fill_n(page.argb.get(), std::size_t{page.width} * page.height, 0u);
                }
                output.format = outputFormat(r.basic);
                output.width = page.width;
                output.pixels = page.argb.get();
                if (JxlDecoderSetImageOutCallback(d, &output.format, takeRun, &output) !=
                    JXL_DEC_SUCCESS)
                    return corrupt(reason, "the JPEG XL decoder refused the output format");
                frameStarted = true;
            } else if (status == JXL_DEC_FULL_IMAGE) {
                break; // the first frame, composed on the canvas
            } else if (status == JXL_DEC_NEED_MORE_INPUT) {
                if (frameStarted && JxlDecoderFlushImage(d) == JXL_DEC_SUCCESS) {
                    addWarning(page.warning, "the file ends early: the picture is what its "
                                             "first part gives, without the finer detail");
                    break;
                }
                return corrupt(reason, "the file ends before the JPEG XL picture does");
            } else if (status == JXL_DEC_SUCCESS) {
                return corrupt(reason, "the JPEG XL file holds no picture");
            } else {
                return corrupt(reason, frameStarted ? "the JPEG XL picture data is damaged"
                                                    : "the JPEG XL header is damaged");
            }
        }
        page.describe(m_info);
        if (!m_warning.empty()) addWarning(page.warning, m_warning);
        return Status::Ok;
    }

    std::string m_path;
    PageDescription m_info;
    std::string m_warning; // what the opener left out, told with the page
};

} // namespace

std::unique_ptr<PageSource> openJxl(const std::string& path, Status& status, std::string& reason,
                                    const Limits& limits) {
    JxlReader r;
    PageDescription info;
    std::string warning;
    status = readDescription(r, path, limits, info, warning, reason);
    if (status != Status::Ok) return nullptr;
    return underLimits(std::make_unique<JxlSource>(path, info, std::move(warning)), limits);
}

} // namespace imaging
