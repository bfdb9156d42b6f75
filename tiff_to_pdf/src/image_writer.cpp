// The image XObject of one page: how its TIFF data is carried into the PDF (CCITT data passed
// through, everything else decoded and Flate-compressed), its colour space and its stream.
#include "c_tiff_to_pdf.h"
#include "pdf_text.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace tiff_to_pdf {

namespace {

struct ImagePlan {
    std::string filter;     // the /Filter line, with /DecodeParms or /Decode where needed
    std::string colorSpace; // empty: built from the palette (indexed)
    int bitsPerComponent = 1;
    DataRoute route = DataRoute::rawStrips;
    StreamEncoding encoding = StreamEncoding::asIs;
    bool indexed = false;
    bool grayRaster = false; // rgbaRaster route writing one grey byte per pixel
};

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
        plan.filter = "/Filter /FlateDecode\r";
        plan.colorSpace = "/ColorSpace /DeviceRGB\r";
        plan.bitsPerComponent = 8;
        plan.route = DataRoute::expandedScanlines;
        plan.encoding = StreamEncoding::flate;
        return true;
    }
    if (needsRgbaDecode(r) && rgbaReadable(r)) {
        const bool gray =
            r.m_photometric == PHOTOMETRIC_MINISWHITE || r.m_photometric == PHOTOMETRIC_MINISBLACK;
        plan.filter = "/Filter /FlateDecode\r";
        plan.colorSpace = gray ? "/ColorSpace /DeviceGray\r" : "/ColorSpace /DeviceRGB\r";
        plan.bitsPerComponent = 8;
        plan.route = DataRoute::rgbaRaster;
        plan.encoding = StreamEncoding::flate;
        plan.grayRaster = gray;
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
    const char* flate = "/Filter /FlateDecode\r";
    // CCITT decoders give black for runs coded black; a min-is-black page shows those white.
    const char* blackIs1 = r.m_photometric == PHOTOMETRIC_MINISBLACK ? "/BlackIs1 true " : "";
    switch (effective) {
    case COMPRESSION_CCITTFAX3: {
        uint32_t options = 0;
        const int k = TIFFGetField(r.m_tif, TIFFTAG_GROUP3OPTIONS, &options) &&
                              (options & GROUP3OPT_2DENCODING)
                          ? 1
                          : 0;
        plan.filter = "/Filter /CCITTFaxDecode\r" +
                      format("/DecodeParms << /K %i /Columns %ld /Rows %ld %s>>\r", k,
                             static_cast<long>(r.m_width), static_cast<long>(r.m_height), blackIs1);
        break;
    }
    case COMPRESSION_CCITTFAX4:
        if (levelCount == 2) {
            plan.filter =
                "/Filter /CCITTFaxDecode\r" +
                format("/DecodeParms << /K %i /Columns %ld /Rows %ld %s>>\r", -1,
                       static_cast<long>(r.m_width), static_cast<long>(r.m_height), blackIs1);
        } else {
            const bool white = r.m_photometric == PHOTOMETRIC_MINISWHITE;
            plan.filter =
                format("/Decode [ %i %i ] /Filter /FlateDecode\r", white ? 1 : 0, white ? 0 : 1);
            plan.bitsPerComponent = r.m_bitsPerSample == 0 ? 1 : 8;
            plan.route = DataRoute::decodedStrips;
            plan.encoding = StreamEncoding::flate;
        }
        break;
    case COMPRESSION_LZW:
        plan.filter = flate;
        plan.bitsPerComponent = r.m_bitsPerSample;
        plan.route = DataRoute::decodedStrips;
        plan.encoding = StreamEncoding::flate;
        break;
    case COMPRESSION_PACKBITS:
        plan.filter = flate;
        plan.encoding = StreamEncoding::flate;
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
        plan.filter = flate;
        plan.bitsPerComponent = 8;
        plan.route = grayRule(DataRoute::expandedScanlines);
        plan.encoding = StreamEncoding::flate;
        break;
    default:
        plan.filter = flate;
        plan.bitsPerComponent = 8;
        plan.route = grayRule(DataRoute::rawStrips);
        plan.encoding = StreamEncoding::flate;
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
        plan.colorSpace = "/ColorSpace /DeviceCMYK\r";
    } else if (levelCountOf(r) <= 2 && r.m_photometric != PHOTOMETRIC_PALETTE) {
        plan.colorSpace = "/ColorSpace /DeviceGray\r";
        // Packed min-is-white bits read 0 as white.
        if (plan.route == DataRoute::decodedStrips && plan.bitsPerComponent == 1 &&
            r.m_photometric == PHOTOMETRIC_MINISWHITE)
            plan.filter = "/Decode [ 1 0 ]\r" + plan.filter;
    } else if (r.m_photometric == PHOTOMETRIC_RGB && r.m_isColor) {
        plan.colorSpace = "/ColorSpace /DeviceRGB\r";
    } else {
        plan.indexed = true;
    }
}

// The page's one extra sample is alpha, associated or not.
bool greyWithAlpha(const CTiffImage& r) {
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    return (r.m_photometric == PHOTOMETRIC_MINISBLACK ||
            r.m_photometric == PHOTOMETRIC_MINISWHITE) &&
           r.m_samplesPerPixel == 2 &&
           TIFFGetField(r.m_tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count == 1 &&
           (kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA);
}

// Grey, RGB and palette pages of a depth that neither the other routes nor libtiff's RGBA
// reader take, in strips, one sample each (three for RGB), no extra samples; and grey with
// alpha of a depth whose alpha the RGBA reader drops (all but 8 bits).
bool needsUnpacking(const CTiffImage& r) {
    const unsigned bps = r.m_bitsPerSample, spp = r.m_samplesPerPixel;
    if (bps == 0 || bps > 16 || r.isTiled() || r.planarConfig() != PLANARCONFIG_CONTIG ||
        r.sampleFormat() != SAMPLEFORMAT_UINT || r.isCcitt())
        return false;
    if (greyWithAlpha(r)) return bps != 8;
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
    if (isOneOf(bps, {1, 2, 4, 8, 16}) || needsUnpacking(r) || rgbaReadable(r)) return {};
    return format("%u-bit samples in this layout cannot be decoded", bps);
}

namespace {

// With `compactGrey`, a grey page of 2, 4 or 8 bits is written as DeviceGray (inverted by
// /Decode for min-is-white) rather than as indexes into a grey ramp of the same levels: the
// same picture without a palette in every page.
ImagePlan planImage(const CTiffImage& r, bool faxRewritten, bool compactGrey) {
    ImagePlan plan;
    if (needsUnpacking(r)) {
        const bool gray = r.m_photometric != PHOTOMETRIC_PALETTE && r.m_samplesPerPixel != 3;
        plan.filter = "/Filter /FlateDecode\r";
        plan.colorSpace = gray ? "/ColorSpace /DeviceGray\r" : "/ColorSpace /DeviceRGB\r";
        plan.bitsPerComponent = 8;
        plan.route = DataRoute::unpackedSamples;
        plan.encoding = StreamEncoding::flate;
        return plan;
    }
    if (planDecodedPage(r, plan)) return plan;
    const uint32_t effective = effectiveCompression(r, faxRewritten);
    planByCompression(r, effective, plan);
    planColour(r, effective, plan);
    const bool grey =
        r.m_photometric == PHOTOMETRIC_MINISBLACK || r.m_photometric == PHOTOMETRIC_MINISWHITE;
    if (compactGrey && plan.indexed && grey && plan.bitsPerComponent == r.m_bitsPerSample &&
        isOneOf(r.m_bitsPerSample, {2, 4, 8})) {
        plan.indexed = false;
        plan.colorSpace = "/ColorSpace /DeviceGray\r";
        if (r.m_photometric == PHOTOMETRIC_MINISWHITE)
            plan.filter = "/Decode [ 1 0 ]\r" + plan.filter;
    }
    return plan;
}

// A CCITT page that does not decode cleanly: what libtiff reads of it, as 8-bit grey over white
// paper, the unreadable rest left white.
ImagePlan unreadableFaxPlan() {
    ImagePlan plan;
    plan.filter = "/Filter /FlateDecode\r";
    plan.colorSpace = "/ColorSpace /DeviceGray\r";
    plan.bitsPerComponent = 8;
    plan.route = DataRoute::rgbaRaster;
    plan.encoding = StreamEncoding::flate;
    plan.grayRaster = true;
    return plan;
}

std::string indexedColorSpace(const CTiffImage& r) {
    const uint32_t levelCount = 1u << r.m_bitsPerSample;
    std::vector<PaletteEntry> palette(levelCount);
    r.getPalette(palette.data());
    std::string text =
        format("/ColorSpace [ /Indexed /DeviceRGB %i <\r\n", static_cast<int>(levelCount) - 1);
    text.reserve(text.size() + levelCount * 7 + levelCount / 4 + 8);
    for (uint32_t i = 0; i < levelCount; ++i) {
        text += format("%02X%02X%02X", palette[i].red, palette[i].green, palette[i].blue);
        text += ' ';
        if ((i + 1) % 8 == 0) text += "\r\n";
    }
    text += "> ]\r\n";
    return text;
}

// Bytes of one row of the decoded image the dictionary declares.
// Colour components of a sample of the plan's colour space (an index counts as one).
unsigned componentsOf(const ImagePlan& plan) {
    return plan.colorSpace.find("DeviceRGB") != std::string::npos    ? 3
           : plan.colorSpace.find("DeviceCMYK") != std::string::npos ? 4
                                                                     : 1;
}

uint64_t declaredRowBytes(const CTiffImage& r, const ImagePlan& plan) {
    const unsigned components = componentsOf(plan);
    return (uint64_t{r.m_width} * components * static_cast<unsigned>(plan.bitsPerComponent) + 7) /
           8;
}

// The byte that shows paper white in the plan's colour space, or in its palette the entry
// nearest white, repeated across the byte.
unsigned char paperByte(const CTiffImage& r, const ImagePlan& plan) {
    if (plan.filter.find("/Decode [ 1 0") != std::string::npos ||
        plan.filter.find("/Decode [1 0") != std::string::npos ||
        plan.colorSpace.find("DeviceCMYK") != std::string::npos)
        return 0x00;
    if (!plan.indexed || plan.bitsPerComponent > 8) return 0xFF;
    const unsigned bits = static_cast<unsigned>(plan.bitsPerComponent);
    std::vector<PaletteEntry> palette(size_t{1} << r.m_bitsPerSample);
    r.getPalette(palette.data());
    unsigned best = 0;
    int32_t bestDistance = INT32_MAX;
    for (unsigned i = 0; i < palette.size() && i < (1u << bits); ++i) {
        const int32_t d =
            (255 - palette[i].red) + (255 - palette[i].green) + (255 - palette[i].blue);
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    unsigned byte = 0;
    for (unsigned shift = 0; shift < 8; shift += bits)
        byte |= best << shift;
    return static_cast<unsigned char>(byte);
}

// The page's samples through the plan's route into sink: 1 when the whole page was read.
int writeDecoded(const CTiffToPdf& converter, StreamSink& sink, CTiffImage& reader,
                 const ImagePlan& plan) {
    switch (plan.route) {
    case DataRoute::expandedScanlines:
        return converter.writeExpandedScanlines(sink, reader);
    case DataRoute::rawStrips:
        return converter.writeRawStrips(sink, reader);
    case DataRoute::decodedStrips:
        return converter.writeDecodedStrips(sink, reader);
    case DataRoute::rgbaRaster:
        return converter.writeRgbaRaster(sink, reader, plan.grayRaster);
    case DataRoute::unpackedSamples:
        return converter.writeUnpackedSamples(sink, reader);
    case DataRoute::storedJpeg:
        break;
    }
    return 0;
}

// Flate data of whole bytes may carry PNG predictors.
bool predictorsOffered(const Options& options, const ImagePlan& plan) {
    return options.predictors && plan.encoding == StreamEncoding::flate &&
           plan.bitsPerComponent >= 8;
}

void offerPredictors(StreamSink& sink, const CTiffImage& reader, const ImagePlan& plan) {
    sink.offerPredictors(static_cast<size_t>(declaredRowBytes(reader, plan)),
                         componentsOf(plan) * plan.bitsPerComponent / 8);
}

} // namespace

bool CTiffToPdf::worthPreparing(const CTiffImage& r) {
    const uint64_t bytes = uint64_t{r.m_width} * r.m_height *
                           std::max<uint16_t>(r.m_samplesPerPixel, 1) *
                           std::max<uint16_t>(r.m_bitsPerSample, 1) / 8;
    return !r.isCcitt() && bytes >= kPreparedMin && bytes <= kPreparedMax;
}

void CTiffToPdf::prepareStream(CTiffImage& reader, PreparedStream& prepared) const {
    if (reader.currentPage() != prepared.page && !reader.selectPage(prepared.page)) return;
    // Stored JPEG pages and fax pages go in as they are: nothing to gain.
    if ((m_options.jpegAsStored && reader.m_compression == COMPRESSION_JPEG) ||
        !worthPreparing(reader) || !implausiblePage(reader).empty() ||
        !undecodablePage(reader).empty())
        return;
    const ImagePlan plan = planImage(reader, m_faxRewritten, m_options.compactGrey);
    if (plan.encoding != StreamEncoding::flate) return;
    const uint64_t declared = declaredRowBytes(reader, plan) * reader.m_height;
    StreamSink sink(StreamEncoding::flate);
    if (predictorsOffered(m_options, plan)) offerPredictors(sink, reader, plan);
    sink.expect(declared);
    const uint64_t messagesBefore = reader.messageCount();
    if (writeDecoded(*this, sink, reader, plan) != 1 || reader.messageCount() != messagesBefore ||
        sink.bytesIn() != declared || !sink.finish())
        return;
    prepared.predicted = sink.predicted();
    prepared.bytes = sink.take();
    prepared.usable = true;
}

void CTiffToPdf::writeImage(PdfOutput& out, uint32_t number, CTiffImage& reader,
                            uint64_t& streamStart, uint64_t& streamEnd) {
    m_stage = Stage::imageObject;
    out.write("<<\r");
    out.write("/Type /XObject\r");
    out.write("/Subtype /Image\r");
    out.write(format("/Name /Im%lu\r", static_cast<unsigned long>(reader.currentPage())));
    const int page = reader.currentPage() + 1;
    ImagePlan plan;
    if (readStoredJpeg(reader)) {
        // Three components of an RGB page are not transformed: a reader would otherwise take
        // them for YCbCr where no Adobe marker says so.
        plan.filter = reader.m_photometric == PHOTOMETRIC_RGB
                          ? "/Filter /DCTDecode\r/DecodeParms << /ColorTransform 0 >>\r"
                          : "/Filter /DCTDecode\r";
        plan.colorSpace = reader.m_samplesPerPixel == 3 ? "/ColorSpace /DeviceRGB\r"
                                                        : "/ColorSpace /DeviceGray\r";
        plan.bitsPerComponent = 8;
        plan.route = DataRoute::storedJpeg;
        plan.encoding = StreamEncoding::asIs;
    } else {
        plan = planImage(reader, m_faxRewritten, m_options.compactGrey);
    }
    // Fax data is passed through only when libtiff, the reference, decodes it cleanly: a PDF
    // reader's fax decoder would otherwise meet data that libtiff already finds wanting.
    if (plan.route == DataRoute::rawStrips && reader.isCcitt() && !m_faxRewritten &&
        !reader.decodesCleanly()) {
        plan = unreadableFaxPlan();
        m_warnings.push_back(format("page %d: the fax data does not decode cleanly; the page "
                                    "shows what can be read of it",
                                    page));
    }
    out.write(plan.filter);
    // Flate data of whole bytes may carry PNG predictors: the stream decides on a sample of
    // its rows, and the entry is blanked out with spaces where they would not shrink it.
    const bool withPredictors = predictorsOffered(m_options, plan);
    const uint64_t rowBytes = declaredRowBytes(reader, plan);
    std::string parms;
    uint64_t parmsAt = 0;
    if (withPredictors) {
        parms = format("/DecodeParms << /Predictor 15 /Colors %u /BitsPerComponent %d /Columns "
                       "%lu >>\r",
                       componentsOf(plan), plan.bitsPerComponent,
                       static_cast<unsigned long>(reader.m_width));
        parmsAt = out.position();
        out.write(parms);
    }
    out.write(plan.indexed ? indexedColorSpace(reader) : plan.colorSpace);
    out.write(format("/Width %lu\r", static_cast<unsigned long>(reader.m_width)));
    out.write(format("/Height %lu\r", static_cast<unsigned long>(reader.m_height)));
    out.write(format("/BitsPerComponent %d\r", plan.bitsPerComponent));
    out.write(format("/Length %lu 0 R\r", static_cast<unsigned long>(number) + 1));
    out.write(">>\r");
    out.write("stream\r\n");

    // The stream's data is the conversion's own part: only a Flate stream that cannot be ended
    // is the image object's failure.
    m_stage = Stage::writing;
    streamStart = out.position();
    bool predicted = false;
    if (m_prepared != nullptr && m_prepared->usable && m_prepared->page == reader.currentPage() &&
        plan.encoding == StreamEncoding::flate && plan.route != DataRoute::storedJpeg) {
        // Compressed ahead on a helper thread, from a clean reading of the same page.
        out.write(m_prepared->bytes.data(), m_prepared->bytes.size());
        predicted = m_prepared->predicted;
    } else {
        StreamSink sink(out, plan.encoding);
        if (withPredictors) offerPredictors(sink, reader, plan);
        const uint64_t declared = rowBytes * reader.m_height;
        if (plan.encoding == StreamEncoding::flate) sink.expect(declared);
        // The caller follows the page's rows as they are read, and may stop there.
        if (m_options.progress && declared > 0)
            sink.watch([this, &reader, declared](uint64_t bytesIn) {
                return goOn(reader.currentPage(), static_cast<double>(bytesIn) / declared);
            });
        const uint64_t messagesBefore = reader.messageCount();
        int whole = 1;
        if (plan.route == DataRoute::storedJpeg) {
            sink.put(m_storedJpeg.data(), m_storedJpeg.size());
            std::vector<unsigned char>().swap(m_storedJpeg);
        } else {
            whole = writeDecoded(*this, sink, reader, plan);
        }
        if (sink.stopped()) throw cancelled();
        // Decoded data that stopped short is made up to the size the dictionary declares with
        // paper-white rows: a reader would otherwise pad it in its own way, or refuse it.
        if (plan.encoding == StreamEncoding::flate && sink.bytesIn() < declared) {
            const uint64_t missing = declared - sink.bytesIn();
            sink.put(paperByte(reader, plan), static_cast<size_t>(missing));
            m_warnings.push_back(
                format("page %d: %llu of %lu rows could not be read and are "
                       "white",
                       page,
                       static_cast<unsigned long long>((missing + rowBytes - 1) /
                                                       std::max<uint64_t>(rowBytes, 1)),
                       static_cast<unsigned long>(reader.m_height)));
        } else if (whole == 0 && plan.route == DataRoute::rgbaRaster) {
            m_warnings.push_back(
                format("page %d: part of the page could not be decoded and is white", page));
        } else if (reader.messageCount() != messagesBefore) {
            // The decoder read the whole page but met damage on the way (a JPEG decoder
            // resynchronising, say): the picture may not be what was stored.
            m_warnings.push_back(format("page %d: the data is damaged%s%s", page,
                                        reader.lastError().empty() ? "" : ": ",
                                        reader.lastError().c_str()));
        }
        if (!sink.finish()) throw objectError(Stage::imageObject);
        predicted = sink.predicted();
    }
    if (withPredictors && !predicted) {
        std::string blank(parms.size(), ' ');
        blank.back() = '\r';
        out.patch(parmsAt, blank.data(), blank.size());
    }
    streamEnd = out.position();

    out.write("\rendstream\r");
    out.write("endobj\r");
}

} // namespace tiff_to_pdf
