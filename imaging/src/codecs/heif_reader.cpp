// HEIF (HEVC) and AVIF (AV1) files read through libheif.
//
// A file's pages are its top-level images, the primary one first; thumbnails, depth maps,
// alpha planes and the tiles of a grid are parts of an image, not pages. The crop, rotation and
// mirror a file stores for an image are applied here, in the order the file lists them, as the
// decoded pixels are taken (libheif 1.15 mirrors 8-bit planes only, and refuses deeper pictures
// with a mirror); the EXIF kept with the page then says orientation 1, so that nothing turns
// the picture a second time. Pictures of more than 8 bits
// are decoded at their depth and rounded to 8 bits here; colours described by code points
// rather than a profile get a profile made for them (cicp_profile.h), and HDR curves are
// tone-mapped to SDR with a warning.
#include "cicp_profile.h"
#include "codec.h"
#include "codecs/heif_geometry.h"
#include "codecs/heif_handles.h"
#include "colour_transform.h"
#include "core/camera_data.h"
#include "core/jpeg_stream.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <libheif/heif.h>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace imaging {

namespace {

using heif_geometry::Geometry;
using heif_geometry::Placement;

Status statusOf(const heif_error& e) {
    switch (e.code) {
    case heif_error_Ok:
        return Status::Ok;
    case heif_error_Memory_allocation_error:
        return e.subcode == heif_suberror_Security_limit_exceeded ? Status::TooLarge
                                                                  : Status::OutOfMemory;
    case heif_error_Unsupported_feature:
    case heif_error_Unsupported_filetype:
        return Status::Unsupported;
    default:
        return Status::CorruptData;
    }
}

Status failed(const heif_error& e, const char* what, std::string& reason) {
    reason = std::string(what) + ": " + heifText(e);
    return statusOf(e);
}

// The metadata blocks of one type ("Exif", "mime") an image carries.
std::vector<heif_item_id> metadataIds(const heif_image_handle* handle, const char* type) {
    const int n = heif_image_handle_get_number_of_metadata_blocks(handle, type);
    std::vector<heif_item_id> ids(static_cast<std::size_t>(std::max(n, 0)));
    if (n > 0)
        ids.resize(static_cast<std::size_t>(
            heif_image_handle_get_list_of_metadata_block_IDs(handle, type, ids.data(), n)));
    return ids;
}

// Metadata blocks are read whole; larger ones are passed over.
constexpr std::size_t kMaxMetadataBytes = std::size_t{16} << 20;

std::vector<std::uint8_t> metadata(const heif_image_handle* handle, heif_item_id id) {
    const std::size_t size = heif_image_handle_get_metadata_size(handle, id);
    if (size == 0 || size > kMaxMetadataBytes) return {};
    std::vector<std::uint8_t> bytes(size);
    if (heif_image_handle_get_metadata(handle, id, bytes.data()).code != heif_error_Ok) return {};
    return bytes;
}

// The EXIF block of an image, from its TIFF header on: the stored block starts with the offset
// of that header from the end of the offset's own 4 bytes. Edited to orientation 1 (libheif has
// turned the pixels by the file's own transformations) and to the picture's size.
core::MetadataBlock exifOf(const heif_image_handle* handle, std::uint32_t w, std::uint32_t h,
                           std::string& fault) {
    for (heif_item_id id : metadataIds(handle, "Exif")) {
        const std::vector<std::uint8_t> bytes = metadata(handle, id);
        if (bytes.size() < 4) continue;
        const std::uint64_t offset =
            std::uint64_t{bytes[0]} << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
        if (offset > bytes.size() - 4 || bytes.size() - 4 - offset < 8) continue;
        auto exif = std::make_shared<const std::vector<std::uint8_t>>(
            bytes.begin() + static_cast<std::ptrdiff_t>(4 + offset), bytes.end());
        const int orientation = core::exifTiffOrientation(exif->data(), exif->size());
        const core::CameraDataEdit upright{.turned = orientation != 1, .width = w, .height = h};
        return core::editExif(exif, upright, fault);
    }
    return nullptr;
}

// The XMP packet: a block of type "mime" whose content type is application/rdf+xml.
core::MetadataBlock xmpOf(const heif_image_handle* handle) {
    for (heif_item_id id : metadataIds(handle, "mime")) {
        const char* type = heif_image_handle_get_metadata_content_type(handle, id);
        if (type == nullptr || std::strcmp(type, "application/rdf+xml") != 0) continue;
        std::vector<std::uint8_t> bytes = metadata(handle, id);
        if (bytes.empty()) continue;
        auto xmp = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        return core::editXmp(xmp, {.turned = true});
    }
    return nullptr;
}

// How the decoded samples become 8-bit ones.
struct SampleMapping {
    CicpTransfer transfer = CicpTransfer::Srgb; // HDR curves are tone-mapped
};

// The colours of an image: its ICC profile when it has one, else the profile made for the
// colours its code points name when they are not sRGB's. warning says what was not used.
core::MetadataBlock profileOf(const heif_image_handle* handle, SampleMapping& mapping,
                              std::string& warning) {
    const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
    if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
        const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle);
        if (size > kMaxProfileBytes) {
            addWarning(warning, "the file's colour profile of " + std::to_string(size) +
                                    " bytes is too large and was not used");
            return nullptr;
        }
        std::vector<std::uint8_t> bytes(size);
        if (size > 0 &&
            heif_image_handle_get_raw_color_profile(handle, bytes.data()).code == heif_error_Ok)
            return acceptProfile(std::move(bytes), ProfileSpace::Rgb, warning);
        return nullptr;
    }
    // libheif may hand over a profile with its error (code points it does not know).
    heif_color_profile_nclx* raw = nullptr;
    const heif_error e = heif_image_handle_get_nclx_color_profile(handle, &raw);
    const NclxPtr nclx(raw);
    if (e.code != heif_error_Ok || !nclx) return nullptr;
    CicpColours colours;
    colours.primariesCode = nclx->color_primaries;
    colours.transfer = cicpTransfer(nclx->transfer_characteristics);
    mapping.transfer = colours.transfer;
    if (nclx->color_primaries != heif_color_primaries_unspecified) {
        colours.red[0] = nclx->color_primary_red_x;
        colours.red[1] = nclx->color_primary_red_y;
        colours.green[0] = nclx->color_primary_green_x;
        colours.green[1] = nclx->color_primary_green_y;
        colours.blue[0] = nclx->color_primary_blue_x;
        colours.blue[1] = nclx->color_primary_blue_y;
        colours.white[0] = nclx->color_primary_white_x;
        colours.white[1] = nclx->color_primary_white_y;
    }
    if (isHdr(colours.transfer))
        addWarning(warning, "the picture's high dynamic range was mapped to standard range");
    if (isSrgb(colours)) return nullptr;
    core::MetadataBlock profile = cicpProfile(colours);
    if (!profile) addWarning(warning, "the file's colour description could not be used");
    return profile;
}

// Everything the reader knows of one page before decoding it.
struct HeifPage {
    heif_item_id id = 0;
    PageDescription info;
    SampleMapping mapping;
    // Where the shown pixels lie in the decoded picture; unset when libheif places them.
    std::optional<Placement> placement;
    // An alpha plane libheif does not join to the picture (see separateAlpha()); 0 when none.
    heif_item_id separateAlpha = 0;
    std::string warning; // what was left out of its colours or camera data
};

// The alpha plane of an image that libheif does not report: libavif stores a turned picture's
// alpha without the turn, and libheif 1.15 then finds it of the wrong size for the turned
// picture and leaves it out. When the reader places the pixels itself, that plane is of the
// stored picture's size and is placed as the colours are. 0 when there is none.
heif_item_id separateAlpha(const heif_image_handle* handle, const Placement& placement) {
    if (heif_image_handle_has_alpha_channel(handle) != 0) return 0;
    const int n = heif_image_handle_get_number_of_auxiliary_images(handle, 0);
    std::vector<heif_item_id> ids(static_cast<std::size_t>(std::max(n, 0)));
    if (n > 0)
        ids.resize(static_cast<std::size_t>(
            heif_image_handle_get_list_of_auxiliary_image_IDs(handle, 0, ids.data(), n)));
    for (heif_item_id id : ids) {
        heif_image_handle* raw = nullptr;
        if (heif_image_handle_get_auxiliary_image_handle(handle, id, &raw).code != heif_error_Ok)
            continue;
        const HandlePtr aux(raw);
        const char* type = nullptr;
        if (heif_image_handle_get_auxiliary_type(aux.get(), &type).code != heif_error_Ok) continue;
        const std::string_view name = type != nullptr ? type : "";
        const bool alpha = name == "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha" ||
                           name == "urn:mpeg:hevc:2015:auxid:1";
        heif_image_handle_free_auxiliary_types(aux.get(), &type);
        if (alpha &&
            heif_image_handle_get_width(aux.get()) == static_cast<int>(placement.storedWidth) &&
            heif_image_handle_get_height(aux.get()) == static_cast<int>(placement.storedHeight))
            return id;
    }
    return 0;
}

class HeifSource final : public PageSource {
  public:
    HeifSource(ContextPtr context, std::vector<heif_item_id> ids, std::uint64_t fileSize,
               std::optional<std::map<std::uint32_t, Geometry>> geometry)
        : m_context(std::move(context)), m_ids(std::move(ids)), m_fileSize(fileSize),
          m_geometry(std::move(geometry)) {}

    std::uint32_t pageCount() const override { return static_cast<std::uint32_t>(m_ids.size()); }
    Status selectPage(std::uint32_t index, std::string& reason) override;
    PageDescription info() const override { return m_page.info; }
    Status decode(PixelBuffer& out, std::string& reason) override;

  private:
    Status convert(const heif_image* image, PixelBuffer& out, std::string& reason) const;
    Status takeSeparateAlpha(const heif_decoding_options* options, PixelBuffer& out,
                             std::string& reason) const;

    ContextPtr m_context;
    std::vector<heif_item_id> m_ids; // the primary image first
    std::uint64_t m_fileSize;
    std::optional<std::map<std::uint32_t, Geometry>> m_geometry; // unset when unreadable
    HandlePtr m_handle;
    HeifPage m_page;
};

Status HeifSource::selectPage(std::uint32_t index, std::string& reason) {
    if (index >= m_ids.size()) {
        reason = "page " + std::to_string(index + 1) + " does not exist";
        return Status::InvalidParameter;
    }
    m_handle.reset();
    m_page = {};
    heif_image_handle* raw = nullptr;
    if (const heif_error e = heif_context_get_image_handle(m_context.get(), m_ids[index], &raw);
        e.code != heif_error_Ok)
        return failed(e, "the image cannot be read", reason);
    HandlePtr handle(raw);
    const int w = heif_image_handle_get_width(handle.get());
    const int h = heif_image_handle_get_height(handle.get());
    const int storedW = heif_image_handle_get_ispe_width(handle.get());
    const int storedH = heif_image_handle_get_ispe_height(handle.get());
    if (w <= 0 || h <= 0 || storedW <= 0 || storedH <= 0) {
        reason = "the image has no pixels";
        return Status::CorruptData;
    }
    // The stored picture before cropping and turning is what the decoder allocates.
    const Limits& limits = m_budget.limits();
    for (const auto& [x, y] : {std::pair{w, h}, std::pair{storedW, storedH}}) {
        const auto ux = static_cast<std::uint32_t>(x), uy = static_cast<std::uint32_t>(y);
        if (Status s = checkPixelLimit(ux, uy, limits.maxPixels, "the image", reason);
            s != Status::Ok)
            return s;
        if (Status s = checkPixelsAgainstFile(ux, uy, m_fileSize, reason); s != Status::Ok)
            return s;
    }
    HeifPage page;
    page.id = m_ids[index];
    page.info.width = static_cast<std::uint32_t>(w);
    page.info.height = static_cast<std::uint32_t>(h);
    if (m_geometry) {
        const auto found = m_geometry->find(page.id);
        const std::optional<Placement> placement = heif_geometry::place(
            found != m_geometry->end() ? found->second : Geometry{},
            static_cast<std::uint32_t>(storedW), static_cast<std::uint32_t>(storedH));
        // Placed here only when the geometry read gives the size libheif gives.
        if (placement && placement->width == page.info.width &&
            placement->height == page.info.height)
            page.placement = placement;
    }
    if (page.placement) page.separateAlpha = separateAlpha(handle.get(), *page.placement);
    page.info.opaque =
        heif_image_handle_has_alpha_channel(handle.get()) == 0 && page.separateAlpha == 0;
    page.info.iccProfile = profileOf(handle.get(), page.mapping, page.warning);
    std::string fault;
    page.info.exif = exifOf(handle.get(), page.info.width, page.info.height, fault);
    if (!fault.empty()) addWarning(page.warning, fault);
    page.info.xmp = xmpOf(handle.get());
    m_handle = std::move(handle);
    m_page = std::move(page);
    return Status::Ok;
}

Status HeifSource::decode(PixelBuffer& out, std::string& reason) {
    out.argb.reset();
    out.width = out.height = 0;
    if (!m_handle) {
        reason = "no page is selected";
        return Status::WrongState;
    }
    const heif_image_handle* handle = m_handle.get();
    const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
    const bool deep = heif_image_handle_get_luma_bits_per_pixel(handle) > 8;
    const heif_chroma chroma =
        deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
             : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    // The page's own memory is taken (and counted) before libheif allocates its planes.
    if (Status s = m_budget.allocateDecoded(out, m_page.info.width, m_page.info.height, reason);
        s != Status::Ok)
        return s;
    const DecodingOptionsPtr options(heif_decoding_options_alloc());
    if (!options) {
        out.argb.reset();
        out.width = out.height = 0;
        reason = "not enough memory for the HEIF decoder";
        return Status::OutOfMemory;
    }
    options->convert_hdr_to_8bit = 0;
    options->ignore_transformations = m_page.placement ? 1 : 0;
    heif_image* raw = nullptr;
    const heif_error e =
        heif_decode_image(handle, &raw, heif_colorspace_RGB, chroma, options.get());
    const ImagePtr image(raw);
    Status s =
        e.code == heif_error_Ok ? Status::Ok : failed(e, "the image cannot be decoded", reason);
    if (s == Status::Ok) s = convert(image.get(), out, reason);
    if (s == Status::Ok && m_page.separateAlpha != 0)
        s = takeSeparateAlpha(options.get(), out, reason);
    if (s == Status::Ok && !out.rowsDone(out.height)) s = stoppedDecoding(reason);
    if (s != Status::Ok) {
        out.argb.reset();
        out.width = out.height = 0;
        return s;
    }
    out.describe(m_page.info);
    if (!m_page.warning.empty()) addWarning(out.warning, m_page.warning);
    return Status::Ok;
}

// The decoded interleaved samples into the page's ARGB words, each from where the placement
// puts it: deeper samples rounded to 8 bits (or tone-mapped), premultiplied colour made
// straight.
Status HeifSource::convert(const heif_image* image, PixelBuffer& out, std::string& reason) const {
    const std::uint32_t w = out.width, h = out.height;
    Placement placement;
    placement.width = placement.storedWidth = w;
    placement.height = placement.storedHeight = h;
    if (m_page.placement) placement = *m_page.placement;
    if (placement.width != w || placement.height != h ||
        heif_image_get_width(image, heif_channel_interleaved) !=
            static_cast<int>(placement.storedWidth) ||
        heif_image_get_height(image, heif_channel_interleaved) !=
            static_cast<int>(placement.storedHeight)) {
        reason = "the decoded picture is not of the size the file states";
        return Status::CorruptData;
    }
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    const heif_chroma chroma = heif_image_get_chroma_format(image);
    const bool deep = chroma == heif_chroma_interleaved_RRGGBB_LE ||
                      chroma == heif_chroma_interleaved_RRGGBBAA_LE;
    const bool alpha =
        chroma == heif_chroma_interleaved_RGBA || chroma == heif_chroma_interleaved_RRGGBBAA_LE;
    const int bits =
        deep ? heif_image_get_bits_per_pixel_range(image, heif_channel_interleaved) : 8;
    const std::size_t channels = alpha ? 4 : 3;
    const std::size_t pixelBytes = channels * (deep ? 2 : 1);
    if (plane == nullptr || bits < 8 || bits > 16 ||
        (!deep && chroma != heif_chroma_interleaved_RGB && !alpha) || stride <= 0 ||
        static_cast<std::size_t>(stride) < placement.storedWidth * pixelBytes) {
        reason = "the decoder gave no pixels of a kind the reader takes";
        return Status::Unsupported;
    }
    const std::uint32_t maxValue = (std::uint32_t{1} << bits) - 1;
    // Each value's 8-bit colour and alpha, computed once.
    std::vector<std::uint8_t> colour(maxValue + 1), opacity(maxValue + 1);
    for (std::uint32_t v = 0; v <= maxValue; ++v) {
        opacity[v] = static_cast<std::uint8_t>((v * 255 + maxValue / 2) / maxValue);
        colour[v] = isHdr(m_page.mapping.transfer)
                        ? toneMapped(v, maxValue, m_page.mapping.transfer)
                        : opacity[v];
    }
    const bool premultiplied =
        alpha && heif_image_is_premultiplied_alpha(const_cast<heif_image*>(image)) != 0;
    // 8-bit SDR samples as they are, the common case of a phone photo, without the tables.
    const bool plain = !deep && !premultiplied && !isHdr(m_page.mapping.transfer);
    // Byte offsets in the plane: of a shown row's first pixel, and from one pixel to the next.
    const auto bytes = static_cast<std::ptrdiff_t>(pixelBytes);
    const auto offset = [&](std::int64_t x, std::int64_t y) {
        return static_cast<std::ptrdiff_t>(x) * bytes + static_cast<std::ptrdiff_t>(y) * stride;
    };
    const std::ptrdiff_t step = offset(placement.acrossX, placement.acrossY);
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* first = plane + offset(placement.originX + y * placement.downX,
                                                   placement.originY + y * placement.downY);
        std::uint32_t* row = out.row(y);
        if (plain) {
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint8_t* in = first + static_cast<std::ptrdiff_t>(x) * step;
                row[x] = (alpha ? std::uint32_t{in[3]} << 24 : 0xFF000000u) |
                         std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
            }
            continue;
        }
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* in = first + static_cast<std::ptrdiff_t>(x) * step;
            std::uint32_t s[4] = {0, 0, 0, maxValue};
            for (std::size_t c = 0; c < channels; ++c) {
                const std::size_t at = c * (deep ? 2 : 1);
                s[c] = std::min(deep ? std::uint32_t{in[at]} | std::uint32_t{in[at + 1]} << 8
                                     : std::uint32_t{in[at]},
                                maxValue);
            }
            if (premultiplied && s[3] < maxValue)
                for (int c = 0; c < 3; ++c)
                    s[c] = s[3] == 0 ? 0 : std::min(maxValue, (s[c] * maxValue + s[3] / 2) / s[3]);
            row[x] = std::uint32_t{opacity[s[3]]} << 24 | std::uint32_t{colour[s[0]]} << 16 |
                     std::uint32_t{colour[s[1]]} << 8 | colour[s[2]];
        }
    }
    return Status::Ok;
}

// The separate alpha plane, decoded as it is stored and placed as the colours are.
Status HeifSource::takeSeparateAlpha(const heif_decoding_options* options, PixelBuffer& out,
                                     std::string& reason) const {
    heif_image_handle* rawHandle = nullptr;
    heif_error e = heif_image_handle_get_auxiliary_image_handle(m_handle.get(),
                                                                m_page.separateAlpha, &rawHandle);
    const HandlePtr handle(rawHandle);
    heif_image* rawImage = nullptr;
    if (e.code == heif_error_Ok)
        e = heif_decode_image(handle.get(), &rawImage, heif_colorspace_monochrome,
                              heif_chroma_monochrome, options);
    const ImagePtr image(rawImage);
    if (e.code != heif_error_Ok) return failed(e, "the alpha plane cannot be decoded", reason);
    const Placement& placement = *m_page.placement;
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_Y, &stride);
    const int bits = heif_image_get_bits_per_pixel_range(image.get(), heif_channel_Y);
    const std::ptrdiff_t bytes = bits > 8 ? 2 : 1;
    if (plane == nullptr || bits < 1 || bits > 16 || stride <= 0 ||
        heif_image_get_width(image.get(), heif_channel_Y) !=
            static_cast<int>(placement.storedWidth) ||
        heif_image_get_height(image.get(), heif_channel_Y) !=
            static_cast<int>(placement.storedHeight) ||
        static_cast<std::size_t>(stride) <
            placement.storedWidth * static_cast<std::size_t>(bytes)) {
        reason = "the alpha plane is not of the picture's size";
        return Status::CorruptData;
    }
    const std::uint32_t maxValue = (std::uint32_t{1} << bits) - 1;
    const auto offset = [&](std::int64_t x, std::int64_t y) {
        return static_cast<std::ptrdiff_t>(x) * bytes + static_cast<std::ptrdiff_t>(y) * stride;
    };
    const std::ptrdiff_t step = offset(placement.acrossX, placement.acrossY);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::uint8_t* first = plane + offset(placement.originX + y * placement.downX,
                                                   placement.originY + y * placement.downY);
        std::uint32_t* row = out.row(y);
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const std::uint8_t* in = first + static_cast<std::ptrdiff_t>(x) * step;
            const std::uint32_t v =
                std::min(bytes == 2 ? std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8
                                    : std::uint32_t{in[0]},
                         maxValue);
            row[x] = (row[x] & 0xFFFFFFu) | ((v * 255 + maxValue / 2) / maxValue) << 24;
        }
    }
    return Status::Ok;
}

} // namespace

std::unique_ptr<PageSource> openHeif(const std::string& path, Status& status, std::string& reason,
                                     const Limits& limits) {
    std::uint64_t fileSize = 0;
    {
        FilePtr file;
        status = openInput(path, file, reason, &fileSize);
        if (status != Status::Ok) return nullptr;
    }
    ContextPtr context(heif_context_alloc());
    if (!context) {
        status = Status::OutOfMemory;
        reason = "not enough memory for the HEIF reader";
        return nullptr;
    }
    // libheif's own limit of pixels is a square's side; ours is checked exactly per image.
    const double side = std::ceil(std::sqrt(static_cast<double>(limits.maxPixels)));
    heif_context_set_maximum_image_size_limit(context.get(),
                                              static_cast<int>(std::min(side, double{INT_MAX})));
    // The tiles of a grid are decoded on every core.
    heif_context_set_max_decoding_threads(
        context.get(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    if (const heif_error e = heif_context_read_from_file(context.get(), path.c_str(), nullptr);
        e.code != heif_error_Ok) {
        status = failed(e, "the file cannot be read", reason);
        if (status == Status::Unsupported && e.code == heif_error_Unsupported_filetype)
            status = Status::UnknownImageFormat;
        return nullptr;
    }
    heif_item_id primary = 0;
    if (const heif_error e = heif_context_get_primary_image_ID(context.get(), &primary);
        e.code != heif_error_Ok) {
        status = failed(e, "the file has no picture", reason);
        return nullptr;
    }
    const int count = heif_context_get_number_of_top_level_images(context.get());
    std::vector<heif_item_id> listed(static_cast<std::size_t>(std::max(count, 0)));
    if (count > 0)
        listed.resize(static_cast<std::size_t>(
            heif_context_get_list_of_top_level_image_IDs(context.get(), listed.data(), count)));
    std::vector<heif_item_id> ids{primary};
    for (heif_item_id id : listed)
        if (id != primary) ids.push_back(id);
    auto source =
        std::make_unique<HeifSource>(std::move(context), std::move(ids), fileSize,
                                     heif_geometry::readGeometry(heif_geometry::readMetaBox(path)));
    source->budget().reset(limits);
    status = source->selectPage(0, reason);
    if (status != Status::Ok) return nullptr;
    return source;
}

} // namespace imaging
