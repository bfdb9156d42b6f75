// The image XObject of one page: how its TIFF data is carried into the PDF (CCITT data passed
// through, everything else decoded and Flate-compressed), its colour space and its stream.
#include "c_tiff_to_pdf.h"
#include "colour_profile.h"
#include "core/tiff_file.h"
#include "core/tiff_samples.h"
#include "pdf_text.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace tiff_to_pdf {

namespace {

bool isOneOf(unsigned value, std::initializer_list<unsigned> set) {
    for (unsigned v : set)
        if (v == value) return true;
    return false;
}

// True when no route that reads the page's scanlines or strips shows it as libtiff decodes it;
// such a page is decoded through libtiff's RGBA reader instead.
bool needsRgbaDecode(const CTiffImage& r) {
    const unsigned bps = r.m_bitsPerSample, spp = r.m_samplesPerPixel;
    if (r.isTiled() || r.planarConfig() != PLANARCONFIG_CONTIG) return true;
    if (r.extraSampleCount() > 0 || r.sampleFormat() != SAMPLEFORMAT_UINT) return true;
    if (!isOneOf(r.m_compression, {COMPRESSION_NONE, COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3,
                                   COMPRESSION_CCITTFAX4, COMPRESSION_LZW, COMPRESSION_JPEG,
                                   COMPRESSION_PACKBITS, COMPRESSION_DEFLATE}))
        return true; // old-style JPEG, Adobe Deflate and the rest would be copied still encoded
    switch (r.m_photometric) {
    case PHOTOMETRIC_MINISWHITE:
        return spp != 1 || bps != 1;
    case PHOTOMETRIC_MINISBLACK:
        return spp != 1 || !isOneOf(bps, {1, 2, 4, 8});
    case PHOTOMETRIC_PALETTE:
        return spp != 1 || !isOneOf(bps, {1, 2, 4, 8}) || r.isCcitt();
    case PHOTOMETRIC_RGB:
        return spp != 3 || bps != 8 || r.isCcitt();
    case PHOTOMETRIC_SEPARATED:
        return spp != 4 || bps != 8 || r.isCcitt();
    default:
        return true; // YCbCr, LogLuv, CIE L*a*b* and others
    }
}

// JPEG-compressed YCbCr pages: libtiff's JPEG decoder gives RGB rows when asked to.
bool isJpegYCbCr(const CTiffImage& r) {
    return r.m_compression == COMPRESSION_JPEG && r.m_photometric == PHOTOMETRIC_YCBCR &&
           r.m_samplesPerPixel == 3 && r.m_bitsPerSample == 8 && !r.isTiled() &&
           r.planarConfig() == PLANARCONFIG_CONTIG && r.extraSampleCount() == 0;
}

bool rgbaReadable(const CTiffImage& r) {
    char why[1024];
    return TIFFRGBAImageOK(r.m_tif, why) != 0;
}

bool ccittPassesThrough(const CTiffImage& r, bool rewritten) {
    return r.m_bitsPerSample == 1 && (rewritten || TIFFNumberOfStrips(r.m_tif) == 1);
}

// Pages whose stored samples cannot be written as they are: 8-bit RGB or grey as libtiff
// decodes them. False for the rest.
bool planDecodedPage(const CTiffImage& r, ImagePlan& plan) {
    if (isJpegYCbCr(r) && TIFFSetField(r.m_tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
        plan.filter = ImageFilter::flate;
        plan.colour.kind = ColourKind::rgb;
        plan.bitsPerComponent = 8;
        plan.route = DataRoute::expandedScanlines;
        return true;
    }
    if (needsRgbaDecode(r) && rgbaReadable(r)) {
        const bool gray =
            r.m_photometric == PHOTOMETRIC_MINISWHITE || r.m_photometric == PHOTOMETRIC_MINISBLACK;
        plan.filter = ImageFilter::flate;
        plan.colour.kind = gray ? ColourKind::grey : ColourKind::rgb;
        plan.bitsPerComponent = 8;
        plan.route = DataRoute::rgbaRaster;
        return true;
    }
    return false;
}

uint32_t levelCountOf(const CTiffImage& r) {
    return r.m_bitsPerSample < 31 ? 1u << r.m_bitsPerSample : 0;
}

// The compression whose route the page takes.
uint32_t effectiveCompression(const CTiffImage& r, bool faxRewritten) {
    // Old-style JPEG pages, pages with the PageControl tag and the pages of one fax writer are
    // decoded like PackBits pages rather than copied.
    uint32_t effective = r.m_compression;
    if (r.m_compression == COMPRESSION_OJPEG ||
        TIFFFindField(r.m_tif, 32934, TIFF_ANY) != nullptr) {
        effective = COMPRESSION_PACKBITS;
    } else {
        const char* software = nullptr;
        if (effective == COMPRESSION_CCITTFAX4 &&
            TIFFGetField(r.m_tif, TIFFTAG_SOFTWARE, &software) && software != nullptr &&
            std::strcmp(software, "Oi/GFS, writer v00.06.02") == 0)
            effective = COMPRESSION_PACKBITS;
    }
    // CCITT data can only pass through as one run of rows: a page in several strips that the
    // fax pre-pass did not rewrite is decoded instead.
    if ((effective == COMPRESSION_CCITTFAX3 || effective == COMPRESSION_CCITTFAX4) &&
        levelCountOf(r) == 2 && !ccittPassesThrough(r, faxRewritten))
        effective = COMPRESSION_PACKBITS;
    return effective;
}

// Filter, depth, route and encoding by the compression the page takes.
void planByCompression(const CTiffImage& r, uint32_t effective, ImagePlan& plan) {
    const uint32_t levelCount = levelCountOf(r);
    const bool isMultiLevelGray = r.m_photometric == PHOTOMETRIC_MINISBLACK && levelCount > 2;
    auto grayRule = [&](DataRoute otherwise) {
        return isMultiLevelGray ? DataRoute::decodedStrips : otherwise;
    };
    // The fax data as stored, for the PDF reader's fax decoder.
    auto passFax = [&](int k) {
        plan.filter = ImageFilter::ccittFax;
        // CCITT decoders give black for runs coded black; a min-is-black page shows those
        // white.
        plan.fax = {k, r.m_width, r.m_height, r.m_photometric == PHOTOMETRIC_MINISBLACK};
        plan.stored = true;
    };
    switch (effective) {
    case COMPRESSION_CCITTFAX3: {
        uint32_t options = 0;
        passFax(TIFFGetField(r.m_tif, TIFFTAG_GROUP3OPTIONS, &options) &&
                        (options & GROUP3OPT_2DENCODING)
                    ? 1
                    : 0);
        break;
    }
    case COMPRESSION_CCITTFAX4:
        if (levelCount == 2) {
            passFax(-1);
        } else {
            plan.filterDecode =
                r.m_photometric == PHOTOMETRIC_MINISWHITE ? Decode::inverted : Decode::straight;
            plan.filter = ImageFilter::flate;
            plan.bitsPerComponent = r.m_bitsPerSample == 0 ? 1 : 8;
            plan.route = DataRoute::decodedStrips;
        }
        break;
    case COMPRESSION_LZW:
        plan.filter = ImageFilter::flate;
        plan.bitsPerComponent = r.m_bitsPerSample;
        plan.route = DataRoute::decodedStrips;
        break;
    case COMPRESSION_PACKBITS:
        plan.filter = ImageFilter::flate;
        if (r.m_bitsPerSample == 0) {
            plan.bitsPerComponent = 1;
            plan.route = DataRoute::decodedStrips;
        } else if (levelCount == 16) {
            plan.bitsPerComponent = 4;
            plan.route = DataRoute::decodedStrips;
        } else {
            plan.bitsPerComponent = 8;
            plan.route = grayRule(DataRoute::expandedScanlines);
        }
        break;
    case COMPRESSION_JPEG:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_NONE:
    case COMPRESSION_CCITTRLE:
        plan.filter = ImageFilter::flate;
        plan.bitsPerComponent = 8;
        plan.route = grayRule(DataRoute::expandedScanlines);
        break;
    default:
        plan.filter = ImageFilter::flate;
        plan.bitsPerComponent = 8;
        plan.route = grayRule(DataRoute::rawStrips);
        break;
    }
}

// Depth and colour space by the page's samples and photometric interpretation.
void planColour(const CTiffImage& r, uint32_t effective, ImagePlan& plan) {
    if (plan.route == DataRoute::decodedStrips && effective != COMPRESSION_CCITTFAX4) {
        // Decoded strips keep the TIFF's own packing: label them with its depth.
        if (r.m_bitsPerSample != 0) plan.bitsPerComponent = r.m_bitsPerSample;
    }
    // Expanded CMYK rows would keep only three of four samples; decoded strips keep all four.
    if (r.m_photometric == PHOTOMETRIC_SEPARATED && plan.route == DataRoute::expandedScanlines)
        plan.route = DataRoute::decodedStrips;

    if (r.m_photometric == PHOTOMETRIC_SEPARATED) {
        plan.colour.kind = ColourKind::cmyk;
    } else if (levelCountOf(r) <= 2 && r.m_photometric != PHOTOMETRIC_PALETTE) {
        plan.colour.kind = ColourKind::grey;
        // Packed min-is-white bits read 0 as white.
        if (plan.route == DataRoute::decodedStrips && plan.bitsPerComponent == 1 &&
            r.m_photometric == PHOTOMETRIC_MINISWHITE)
            plan.decode = Decode::inverted;
    } else if (r.m_photometric == PHOTOMETRIC_RGB && r.m_isColor) {
        plan.colour.kind = ColourKind::rgb;
    } else {
        plan.colour.kind = ColourKind::indexed;
    }
}

// The grey page's one extra sample is alpha: associated, unassociated, or of unspecified kind
// (alpha as stored, as photo editors write it and other readers take it).
bool greyWithAlpha(const CTiffImage& r) {
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    return (r.m_photometric == PHOTOMETRIC_MINISBLACK ||
            r.m_photometric == PHOTOMETRIC_MINISWHITE) &&
           r.m_samplesPerPixel == 2 &&
           TIFFGetField(r.m_tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count == 1 &&
           (kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA ||
            kinds[0] == EXTRASAMPLE_UNSPECIFIED);
}

// libtiff's RGBA reader drops a grey page's alpha unless it is of 8 bits and of known kind.
bool rgbaReaderDropsGreyAlpha(const CTiffImage& r) {
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    return r.m_bitsPerSample != 8 || (TIFFGetField(r.m_tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) &&
                                      count == 1 && kinds[0] == EXTRASAMPLE_UNSPECIFIED);
}

// Grey, RGB and palette pages of a depth that neither the other routes nor libtiff's RGBA
// reader take, in strips, one sample each (three for RGB), no extra samples; grey with alpha
// of a depth whose alpha the RGBA reader drops (all but 8 bits); and grey or RGB pages of
// 32-bit integer or floating-point samples.
bool needsUnpacking(const CTiffImage& r) {
    const unsigned bps = r.m_bitsPerSample, spp = r.m_samplesPerPixel;
    // 32-bit integers and floating point, in any layout the unpacker takes.
    if (core::tiffWideSamples(r.m_tif)) {
        core::TiffSampleRows rows;
        return rows.start(r.m_tif);
    }
    if (bps == 0 || bps > 16 || r.isTiled() || r.planarConfig() != PLANARCONFIG_CONTIG ||
        r.sampleFormat() != SAMPLEFORMAT_UINT || r.isCcitt())
        return false;
    if (greyWithAlpha(r)) return rgbaReaderDropsGreyAlpha(r);
    if (isOneOf(bps, {1, 2, 4, 8, 16}) || r.extraSampleCount() > 0) return false;
    switch (r.m_photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_PALETTE:
        return spp == 1;
    case PHOTOMETRIC_RGB:
        return spp == 3;
    default:
        return false;
    }
}

} // namespace

std::string undecodablePage(const CTiffImage& r) {
    const unsigned bps = r.m_bitsPerSample;
    // Without a photometric interpretation one sample a pixel can only be grey; more say
    // nothing of what their colours are.
    if (!r.photometricStated() && r.m_samplesPerPixel != 1)
        return format("the page states no photometric interpretation, so its %u samples a "
                      "pixel cannot be drawn",
                      static_cast<unsigned>(r.m_samplesPerPixel));
    // A photometric interpretation no route knows (and libtiff's reader does not take) would
    // have its samples drawn as something they are not.
    char why[1024] = "";
    if (!isOneOf(r.m_photometric, {PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_RGB,
                                   PHOTOMETRIC_PALETTE, PHOTOMETRIC_SEPARATED}) &&
        !TIFFRGBAImageOK(r.m_tif, why))
        return format("photometric interpretation %u cannot be drawn%s%s",
                      static_cast<unsigned>(r.m_photometric), why[0] != '\0' ? ": " : "", why);
    if (core::tiffWideSamples(r.m_tif))
        return needsUnpacking(r)
                   ? std::string()
                   : format("%u-bit %s samples in this layout cannot be decoded", bps,
                            r.sampleFormat() == SAMPLEFORMAT_IEEEFP ? "floating-point" : "integer");
    if (isOneOf(bps, {1, 2, 4, 8, 16}) || needsUnpacking(r) || rgbaReadable(r)) return {};
    return format("%u-bit samples in this layout cannot be decoded", bps);
}

namespace {

// Flate data of whole bytes may carry PNG predictors.
void decidePredictors(const Options& options, ImagePlan& plan) {
    plan.predictors = options.predictors && plan.encoding() == StreamEncoding::flate &&
                      plan.bitsPerComponent >= 8;
}

// With `compactGrey`, a grey page of 2, 4 or 8 bits is written as DeviceGray (inverted by
// /Decode for min-is-white) rather than as indexes into a grey ramp of the same levels: the
// same picture without a palette in every page.
ImagePlan planImage(const CTiffImage& r, bool faxRewritten, const Options& options) {
    ImagePlan plan;
    if (needsUnpacking(r)) {
        const bool gray =
            r.m_photometric == PHOTOMETRIC_MINISBLACK || r.m_photometric == PHOTOMETRIC_MINISWHITE;
        plan.filter = ImageFilter::flate;
        plan.colour.kind = gray ? ColourKind::grey : ColourKind::rgb;
        plan.bitsPerComponent = 8;
        plan.route = DataRoute::unpackedSamples;
    } else if (!planDecodedPage(r, plan)) {
        const uint32_t effective = effectiveCompression(r, faxRewritten);
        planByCompression(r, effective, plan);
        planColour(r, effective, plan);
        const bool grey =
            r.m_photometric == PHOTOMETRIC_MINISBLACK || r.m_photometric == PHOTOMETRIC_MINISWHITE;
        if (options.compactGrey && plan.colour.kind == ColourKind::indexed && grey &&
            plan.bitsPerComponent == r.m_bitsPerSample && isOneOf(r.m_bitsPerSample, {2, 4, 8})) {
            plan.colour.kind = ColourKind::grey;
            if (r.m_photometric == PHOTOMETRIC_MINISWHITE) plan.decode = Decode::inverted;
        }
    }
    decidePredictors(options, plan);
    return plan;
}

// A page's JPEG stream as stored.
ImagePlan storedJpegPlan(const CTiffImage& r) {
    ImagePlan plan;
    plan.filter = ImageFilter::dct;
    // Three components of an RGB page are not transformed: a reader would otherwise take them
    // for YCbCr where no Adobe marker says so.
    plan.colorTransform0 = r.m_photometric == PHOTOMETRIC_RGB;
    plan.colour.kind = r.m_samplesPerPixel == 3 ? ColourKind::rgb : ColourKind::grey;
    plan.bitsPerComponent = 8;
    plan.route = DataRoute::storedJpeg;
    plan.stored = true;
    return plan;
}

// A CCITT page that does not decode cleanly: what libtiff reads of it, as 8-bit grey over white
// paper, the unreadable rest left white.
ImagePlan unreadableFaxPlan(const Options& options) {
    ImagePlan plan;
    plan.filter = ImageFilter::flate;
    plan.colour.kind = ColourKind::grey;
    plan.bitsPerComponent = 8;
    plan.route = DataRoute::rgbaRaster;
    decidePredictors(options, plan);
    return plan;
}

// The palette of an indexed plan; empty for the others, which have none.
std::vector<PaletteEntry> paletteOf(const CTiffImage& r, const ImagePlan& plan) {
    if (plan.colour.kind != ColourKind::indexed) return {};
    std::vector<PaletteEntry> palette(size_t{1} << r.m_bitsPerSample);
    r.getPalette(palette.data());
    return palette;
}

// The page's samples through the plan's route into sink: 1 when the whole page was read. The
// rows a route made up white itself are counted in lostRows when given.
int writeDecoded(const CTiffToPdf& converter, StreamSink& sink, CTiffImage& reader,
                 const ImagePlan& plan, uint32_t* lostRows = nullptr, uint64_t* clipped = nullptr) {
    switch (plan.route) {
    case DataRoute::expandedScanlines:
        return converter.writeExpandedScanlines(sink, reader);
    case DataRoute::rawStrips:
        return converter.writeRawStrips(sink, reader);
    case DataRoute::decodedStrips:
        return converter.writeDecodedStrips(sink, reader);
    case DataRoute::rgbaRaster:
        return converter.writeRgbaRaster(sink, reader, plan.colour.kind == ColourKind::grey,
                                         lostRows);
    case DataRoute::unpackedSamples:
        return converter.writeUnpackedSamples(sink, reader, clipped);
    case DataRoute::storedJpeg:
        break;
    }
    return 0;
}

void offerPredictors(StreamSink& sink, const CTiffImage& reader, const ImagePlan& plan) {
    sink.offerPredictors(static_cast<size_t>(plan.rowBytes(reader.m_width)),
                         plan.components() * static_cast<unsigned>(plan.bitsPerComponent) / 8);
}

} // namespace

bool CTiffToPdf::worthPreparing(const CTiffImage& r) {
    const uint64_t bytes = uint64_t{r.m_width} * r.m_height *
                           std::max<uint16_t>(r.m_samplesPerPixel, 1) *
                           std::max<uint16_t>(r.m_bitsPerSample, 1) / 8;
    return !r.isCcitt() && bytes >= kPreparedMin && bytes <= kPreparedMax;
}

void CTiffToPdf::prepareStream(CTiffImage& reader, PreparedStream& prepared,
                               StreamBuffers& buffers) const {
    if (reader.currentPage() != prepared.page && !reader.selectPage(prepared.page)) return;
    // Stored JPEG pages and fax pages go in as they are: nothing to gain.
    if ((m_options.jpegAsStored && reader.m_compression == COMPRESSION_JPEG) ||
        !worthPreparing(reader) || !implausiblePage(reader).empty() ||
        !undecodablePage(reader).empty())
        return;
    const ImagePlan plan = planImage(reader, m_faxRewritten, m_options);
    if (plan.encoding() != StreamEncoding::flate) return;
    const uint64_t declared = plan.rowBytes(reader.m_width) * reader.m_height;
    StreamSink sink(StreamEncoding::flate, &buffers);
    if (plan.predictors) offerPredictors(sink, reader, plan);
    sink.expect(declared);
    const uint64_t messagesBefore = reader.messageCount();
    uint64_t clipped = 0; // said by the conversion's own reading of the page
    if (writeDecoded(*this, sink, reader, plan, nullptr, &clipped) != 1 || clipped > 0 ||
        reader.messageCount() != messagesBefore || sink.bytesIn() != declared || !sink.finish())
        return;
    prepared.predicted = sink.predicted();
    prepared.bytes = sink.take();
    prepared.usable = true;
}

ImagePlan CTiffToPdf::chooseImagePlan(CTiffImage& reader) {
    ImagePlan plan = readStoredJpeg(reader) ? storedJpegPlan(reader)
                                            : planImage(reader, m_faxRewritten, m_options);
    // Fax data is passed through only when libtiff, the reference, decodes it cleanly: a PDF
    // reader's fax decoder would otherwise meet data that libtiff already finds wanting.
    if (plan.route == DataRoute::rawStrips && reader.isCcitt() && !m_faxRewritten &&
        !reader.decodesCleanly()) {
        plan = unreadableFaxPlan(m_options);
        m_warnings.push_back(format("page %d: the fax data does not decode cleanly; the page "
                                    "shows what can be read of it",
                                    reader.currentPage() + 1));
    }
    return plan;
}

bool CTiffToPdf::fillImageStream(PdfOutput& out, CTiffImage& reader, const ImagePlan& plan,
                                 const std::vector<PaletteEntry>& palette) {
    if (m_prepared != nullptr && m_prepared->usable && m_prepared->page == reader.currentPage() &&
        plan.encoding() == StreamEncoding::flate && plan.route != DataRoute::storedJpeg) {
        // Compressed ahead on a helper thread, from a clean reading of the same page.
        out.write(m_prepared->bytes.data(), m_prepared->bytes.size());
        warnOfStrilesBeyondFile(reader);
        return m_prepared->predicted;
    }
    StreamSink sink(out, plan.encoding(), &m_streamBuffers);
    if (plan.predictors) offerPredictors(sink, reader, plan);
    const uint64_t declared = plan.rowBytes(reader.m_width) * reader.m_height;
    if (plan.encoding() == StreamEncoding::flate) sink.expect(declared);
    // The caller follows the page's rows as they are read, and may stop there.
    if (m_options.progress.followed() && declared > 0)
        sink.watch(pageProgress(reader.currentPage()), declared);
    const uint64_t messagesBefore = reader.messageCount();
    int whole = 1;
    uint32_t lostRows = 0;
    if (plan.route == DataRoute::storedJpeg) {
        sink.put(m_storedJpeg.data(), m_storedJpeg.size());
        std::vector<unsigned char>().swap(m_storedJpeg);
    } else {
        uint64_t clipped = 0;
        whole = writeDecoded(*this, sink, reader, plan, &lostRows, &clipped);
        if (clipped > 0)
            m_warnings.push_back(format("page %d: sample values outside 0 to 1 were clipped to "
                                        "black or white",
                                        reader.currentPage() + 1));
    }
    if (sink.stopped()) throw cancelled();
    padImageStream(sink, reader, plan, palette, whole == 1, messagesBefore, lostRows);
    if (!sink.finish()) throw objectError(Stage::imageObject);
    return sink.predicted();
}

void CTiffToPdf::warnOfStrilesBeyondFile(CTiffImage& reader) {
    // A strip whose byte count runs past the end of the file may still give its rows whole
    // (the raw route reads no more than a strip holds), but the file is damaged all the same;
    // where rows were lost too, this names the cause.
    if (const std::string beyond = core::strileBeyondFile(reader.m_tif); !beyond.empty())
        m_warnings.push_back(
            format("page %d: the data is damaged: %s", reader.currentPage() + 1, beyond.c_str()));
}

void CTiffToPdf::padImageStream(StreamSink& sink, CTiffImage& reader, const ImagePlan& plan,
                                const std::vector<PaletteEntry>& palette, bool whole,
                                uint64_t messagesBefore, uint32_t lostRows) {
    const int page = reader.currentPage() + 1;
    // What libtiff said while it read the page, quoted after the damage it explains.
    const std::string said = reader.messageCount() != messagesBefore && !reader.lastError().empty()
                                 ? " (" + reader.lastError() + ")"
                                 : std::string();
    const uint64_t rowBytes = plan.rowBytes(reader.m_width);
    const uint64_t declared = rowBytes * reader.m_height;
    // Decoded data that stopped short is made up to the size the dictionary declares with
    // paper-white rows: a reader would otherwise pad it in its own way, or refuse it.
    if (plan.encoding() == StreamEncoding::flate && sink.bytesIn() < declared) {
        const uint64_t missing = declared - sink.bytesIn();
        sink.put(paperByte(plan, palette), static_cast<size_t>(missing));
        m_warnings.push_back(format("page %d: %llu of %lu rows could not be read and are "
                                    "white%s",
                                    page,
                                    static_cast<unsigned long long>(
                                        (missing + rowBytes - 1) / std::max<uint64_t>(rowBytes, 1)),
                                    static_cast<unsigned long>(reader.m_height), said.c_str()));
    } else if (!whole && plan.route == DataRoute::rgbaRaster && lostRows > 0) {
        m_warnings.push_back(format("page %d: %lu of %lu rows could not be read and are white%s",
                                    page, static_cast<unsigned long>(lostRows),
                                    static_cast<unsigned long>(reader.m_height), said.c_str()));
    } else if (!whole && plan.route == DataRoute::rgbaRaster) {
        m_warnings.push_back(format("page %d: part of the page could not be decoded and is white%s",
                                    page, said.c_str()));
    } else if (reader.messageCount() != messagesBefore) {
        // The decoder read the whole page but met damage on the way (a JPEG decoder
        // resynchronising, say): the picture may not be what was stored.
        m_warnings.push_back(format("page %d: the data is damaged%s%s", page,
                                    reader.lastError().empty() ? "" : ": ",
                                    reader.lastError().c_str()));
    }
    warnOfStrilesBeyondFile(reader);
}

void CTiffToPdf::applyColourProfile(CTiffImage& reader, ImagePlan& plan, PageExtras& extras) {
    const core::MetadataBlock profile = reader.iccProfile();
    if (!profile || reader.isCcitt() || plan.filter == ImageFilter::ccittFax) return;
    const int page = reader.currentPage() + 1;
    const IccProfileFacts facts = judgeIccProfile(*profile);
    if (facts.components == 0) {
        m_warnings.push_back(
            format("page %d: its colour profile is left out: %s", page, facts.unusable.c_str()));
        return;
    }
    // The components the profile must describe: an indexed page's palette holds RGB colours,
    // or grey levels where the page is grey.
    const bool greyPage = reader.m_photometric == PHOTOMETRIC_MINISBLACK ||
                          reader.m_photometric == PHOTOMETRIC_MINISWHITE;
    const unsigned written =
        plan.colour.kind == ColourKind::indexed ? (greyPage ? 1u : 3u) : plan.components();
    if (facts.components != written) {
        m_warnings.push_back(format("page %d: its colour profile is for %s colour and the page "
                                    "is written in %s; the profile is left out",
                                    page, colourNameOf(facts.components), colourNameOf(written)));
        return;
    }
    const ObjectRef object =
        m_objects.reserveShared("ICC profile " + std::string(profile->begin(), profile->end()));
    const bool planned = std::any_of(extras.objects.begin(), extras.objects.end(),
                                     [&](const PageExtras::Object& o) { return o.ref == object; });
    if (!m_objects.written(object) && !planned)
        extras.objects.push_back({object, iccStreamObject(*profile, facts.components)});
    if (plan.colour.kind != ColourKind::indexed) plan.colour.kind = ColourKind::iccBased;
    plan.colour.iccComponents = facts.components;
    plan.colour.iccProfile = object;
}

uint64_t CTiffToPdf::writeImage(PdfOutput& out, ObjectRef length, CTiffImage& reader,
                                const ImagePlan& plan) {
    m_stage = Stage::imageObject;
    const std::vector<PaletteEntry> palette = paletteOf(reader, plan);
    const ImageDictionary dictionary = imageDictionary(plan, reader.currentPage(), reader.m_width,
                                                       reader.m_height, palette, length);
    const uint64_t dictionaryAt = out.position();
    out.write(dictionary.text);
    out.write("stream\r\n");

    // The stream's data is the conversion's own part: only a Flate stream that cannot be ended
    // is the image object's failure.
    m_stage = Stage::writing;
    const uint64_t streamStart = out.position();
    // The stream decides on a sample of its rows whether predictors shrink it; where they do
    // not, their entry is blanked out with spaces.
    if (!fillImageStream(out, reader, plan, palette) && plan.predictors) {
        std::string blank(dictionary.predictorSize, ' ');
        blank.back() = '\r';
        out.patch(dictionaryAt + dictionary.predictorAt, blank.data(), blank.size());
    }
    const uint64_t streamLength = out.position() - streamStart;
    out.write("\rendstream\r");
    out.write("endobj\r");
    return streamLength;
}

} // namespace tiff_to_pdf
