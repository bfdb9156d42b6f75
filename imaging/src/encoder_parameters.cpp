// The parameter-list calls, each turned into the typed call it stands for.
#include "imaging/encoder_parameters.h"

#include "codec.h"

#include <utility>

namespace imaging {

namespace {

// The typed options a parameter list stands for; unknown identifiers and values are refused.
Status readParameters(const EncoderParameters* params, EncodeOptions& options, long& saveFlag,
                      std::string& reason) {
    // Cleared before the list is read, so a null or empty list means a plain save with default
    // options. When an identifier is repeated, the last value wins. On a refusal the options may
    // already be partly filled, and the callers then do not use them.
    saveFlag = 0;
    if (params == nullptr) return Status::Ok;
    for (const EncoderParameter& p : *params) {
        switch (p.id) {
        case EncoderParameterId::Quality:
            // The range is tested before the cast to int, so the narrowing cannot change the
            // value.
            if (p.value < 0 || p.value > 100) {
                reason = "JPEG quality must be 0 to 100";
                return Status::InvalidParameter;
            }
            options.quality = static_cast<int>(p.value);
            break;
        case EncoderParameterId::Compression:
            // The break inside the if leaves the switch; the refusal below is reached only when
            // the value maps to no compression.
            if (const auto c = tiffCompressionOfEncoderValue(p.value)) {
                options.compression = *c;
                break;
            }
            reason = "unknown TIFF compression";
            return Status::InvalidParameter;
        // The range test comes before the cast, so a number too large for int becomes -1 instead
        // of being narrowed to some valid depth.
        case EncoderParameterId::ColorDepth:
            // Only 1, 24 and 32 are written; the writer refuses the rest.
            options.colorDepth = p.value >= -1 && p.value <= 64 ? static_cast<int>(p.value) : -1;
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

// The format an encoder writes, or null.
const FormatInfo* formatOfCodec(CodecId codec) {
    // Several rows carry CodecId::None, so without the first test a request for None would find
    // the GIF row.
    for (const FormatInfo& f : formats())
        if (codec != CodecId::None && f.codec == codec) return &f;
    return nullptr;
}

} // namespace

// The calls below refuse what the typed calls never see, and record it in the image as those
// record their own failures.
struct EncoderParameterAccess {
    static Status fail(Image& image, Status status, std::string reason) {
        return image.fail(status, std::move(reason));
    }
    static bool multiPageOpen(const Image& image) { return image.m_multiPage != nullptr; }
    static void losePage(Image& image, Status status, const std::string& reason) {
        image.losePage(status, reason);
    }
};

using Access = EncoderParameterAccess;

// Two zero resolutions make saveRendered take its plain path through image.save.
Status save(Image& image, const std::string& path, CodecId codec, const EncoderParameters* params) {
    return saveRendered(image, path, codec, params, 0, 0);
}

Status saveRendered(Image& image, const std::string& path, CodecId codec,
                    const EncoderParameters* params, double dpiX, double dpiY) {
    const bool rendered = dpiX != 0 || dpiY != 0;
    if (!isStarted())
        return Access::fail(image, Status::NotStarted, "the imaging layer is not started");
    EncodeOptions options;
    long saveFlag = 0;
    std::string reason;
    if (const Status s = readParameters(params, options, saveFlag, reason); s != Status::Ok)
        return Access::fail(image, s, reason);
    // A multi-page file takes three kinds of call: a save with the MultiFrame flag opens it,
    // saveAdd with a page and the page flag appends, and saveAdd with the flush flag finishes it.
    // Only no flag or the first of these is valid here.
    if (saveFlag != 0 && saveFlag != EncoderValueMultiFrame)
        return Access::fail(image, Status::InvalidParameter, "the first save of a file opens it");
    const FormatInfo* format = formatOfCodec(codec);
    if (format == nullptr) return Access::fail(image, Status::InvalidParameter, "no such encoder");
    if (saveFlag == EncoderValueMultiFrame) {
        if (format->format != ImageFormat::Tiff)
            return Access::fail(image, Status::InvalidParameter,
                                "only TIFF files hold several pages");
        return image.beginPages(path, options);
    }
    return rendered ? image.saveRendered(path, format->format, options, dpiX, dpiY)
                    : image.save(path, format->format, options);
}

namespace {

// Ok when params are a valid list whose save flag is `wanted`; else why not, in reason.
Status expectSaveFlag(const EncoderParameters& params, long wanted, const char* refusal,
                      std::string& reason) {
    // The list is read in full so that a bad quality or compression is still refused, but its
    // options are dropped: those of the file were given to beginPages.
    EncodeOptions ignored;
    long saveFlag = 0;
    Status s = readParameters(&params, ignored, saveFlag, reason);
    // The flag is compared only when the list was valid, so a reading error keeps its own reason.
    if (s == Status::Ok && saveFlag != wanted) {
        s = Status::InvalidParameter;
        reason = refusal;
    }
    return s;
}

} // namespace

// The open file is checked before the parameters, so without one the answer is WrongState whatever
// the list holds.
Status saveAdd(Image& image, Image& page, const EncoderParameters& params) {
    if (!Access::multiPageOpen(image))
        return Access::fail(image, Status::WrongState, "no multi-page file is open");
    std::string reason;
    const Status s = expectSaveFlag(params, EncoderValueFrameDimensionPage,
                                    "a page is appended with the page save flag", reason);
    if (s != Status::Ok) {
        // A page refused for its parameters never reaches addPage, so its loss is reported to the
        // image here, before the failure itself is recorded.
        Access::losePage(image, s, reason);
        return Access::fail(image, s, reason);
    }
    return image.addPage(page);
}

Status saveAdd(Image& image, const EncoderParameters& params) {
    if (!Access::multiPageOpen(image))
        return Access::fail(image, Status::WrongState, "no multi-page file is open");
    std::string reason;
    const Status s = expectSaveFlag(params, EncoderValueFlush,
                                    "only the flush save flag finishes a file", reason);
    // No page is involved in this call, so losePage is not called, and finishPages is not reached
    // after a refusal.
    if (s != Status::Ok) return Access::fail(image, s, reason);
    return image.finishPages();
}

std::vector<CodecInfo> imageEncoders() {
    std::vector<CodecInfo> encoders;
    for (const FormatInfo& f : formats())
        if (f.codec != CodecId::None)
            encoders.push_back({f.codec, f.mimeType, f.name, f.codecExtensions});
    return encoders;
}

// Returns 1 when found and -1 when not, so the result must be compared and not used as a truth
// value. The MIME type must match exactly, including case, and clsid is written only on success.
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

} // namespace imaging
