// Text recognition through libtesseract (LSTM), with its orientation detector for pages that
// lie on their side.
#include "recognition/recognition.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <leptonica/allheaders.h>
#include <system_error>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

namespace recognition {

namespace {

// The folders where distributions install the language data, newest first.
constexpr const char* kSystemDataFolders[] = {
    "/usr/share/tesseract-ocr/5/tessdata",
    "/usr/share/tesseract-ocr/4.00/tessdata",
    "/usr/share/tessdata",
    "/usr/local/share/tessdata",
};

// The data file of the orientation and script detector, which is no language.
constexpr const char* kOrientationData = "osd";

// A first reading this poor (fewer than this share of its words read surely) is tried again the
// way up the orientation detector finds, when it finds it at least this surely.
constexpr double kSureShare = 0.5;
constexpr int kConfidentWord = 70;
constexpr float kTurnConfidence = 2.0f;

// Resolutions the recogniser is told, whatever a page claims: below, it would find no text;
// above, none is that fine.
constexpr double kMinDpi = 70;
constexpr double kMaxDpi = 2400;

// The resolution the recogniser is told for a page of `dpi`.
int toldDpi(double dpi) {
    return static_cast<int>(std::lround(std::clamp(dpi, kMinDpi, kMaxDpi)));
}

std::vector<std::string> dataNamesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        if (path.extension() == ".traineddata") names.push_back(path.stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct PixDeleter {
    void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// The words of a reading and how sure the recogniser was of them.
struct Reading {
    std::vector<RecognizedLine> lines;
    size_t words = 0;
    // Words of more than one character read with confidence: single letters read surely are
    // what the letters of a page on its side look like, each taken for a line of its own.
    size_t sureWords = 0;
    bool cancelled = false;

    bool poor() const {
        return static_cast<double>(sureWords) < kSureShare * static_cast<double>(words) ||
               words == 0;
    }
};

// The line's baseline as the recogniser found it, in the direction its letters are read
// (sideways lines read as such run down or up the picture), and its height across that
// direction. False for a line without a direction.
bool lineOnBaseline(tesseract::ResultIterator& it, int left, int top, int right, int bottom,
                    RecognizedLine& line) {
    int x1 = left, y1 = bottom, x2 = right, y2 = bottom;
    if (!it.Baseline(tesseract::RIL_TEXTLINE, &x1, &y1, &x2, &y2)) return false;
    const double length = std::hypot(x2 - x1, y2 - y1);
    if (length <= 0) return false;
    line.x0 = x1;
    line.y0 = y1;
    line.dx = (x2 - x1) / length;
    line.dy = (y2 - y1) / length;
    // The box of a sloping line holds its slope too.
    const double width = right - left, height = bottom - top;
    const bool level = std::fabs(line.dx) >= std::fabs(line.dy);
    const double across = level ? height : width, along = level ? width : height;
    const double slope = level ? std::fabs(line.dy / line.dx) : std::fabs(line.dx / line.dy);
    line.height = std::max(across - slope * along, 0.5 * across);
    return true;
}

// The lines of a block (a paragraph, a column) are of one type size: each is given the median
// height of the block's lines, not its own, which is less where a line has no capitals or
// descenders. Readers that put text in order by its size then keep a block's lines together.
void sameSizeInEachBlock(std::vector<RecognizedLine>& lines, const std::vector<int>& blockOf) {
    for (size_t first = 0; first < lines.size();) {
        size_t end = first;
        std::vector<double> heights;
        for (; end < lines.size() && blockOf[end] == blockOf[first]; ++end)
            heights.push_back(lines[end].height);
        std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
        for (size_t k = first; k < end; ++k)
            lines[k].height = heights[heights.size() / 2];
        first = end;
    }
}

bool askedToStop(void* stop, int /*words*/) {
    return (*static_cast<const std::function<bool()>*>(stop))();
}

std::string textOf(tesseract::ResultIterator& it, tesseract::PageIteratorLevel level) {
    const std::unique_ptr<char[]> text(it.GetUTF8Text(level));
    return text ? std::string(text.get()) : std::string();
}

bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; });
}

} // namespace

// The picture's pixels, as leptonica holds them for the recogniser.
struct GreyPicture::Pixels {
    PixPtr pix;
};

std::string dataFolder() {
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix != nullptr && *prefix != '\0')
        return prefix;
    for (const char* folder : kSystemDataFolders)
        if (!dataNamesIn(folder).empty()) return folder;
    return {};
}

std::vector<std::string> installedLanguages() {
    std::vector<std::string> names = dataNamesIn(dataFolder());
    names.erase(std::remove(names.begin(), names.end(), kOrientationData), names.end());
    return names;
}

struct PageRecognizer::Engines {
    tesseract::TessBaseAPI text;
    bool textReady = false;
    tesseract::TessBaseAPI orientation;
    bool orientationTried = false;
    bool orientationReady = false;
    std::string folder = dataFolder();
};

PageRecognizer::PageRecognizer(std::vector<std::string> languages)
    : m_languages(std::move(languages)) {}

PageRecognizer::~PageRecognizer() = default;

namespace {

// One reading of an upright picture at `dpi`.
Reading readUpright(tesseract::TessBaseAPI& api, Pix* pix, double dpi,
                    const std::function<bool()>& stop) {
    Reading reading;
    api.SetImage(pix);
    api.SetSourceResolution(toldDpi(dpi));
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = askedToStop;
    monitor.cancel_this = const_cast<std::function<bool()>*>(&stop);
    if (api.Recognize(&monitor) != 0 || stop()) {
        reading.cancelled = stop();
        api.Clear();
        return reading;
    }
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it) {
        api.Clear();
        return reading;
    }
    using tesseract::RIL_TEXTLINE;
    using tesseract::RIL_WORD;
    it->Begin();
    // The block each line is in: its lines are set at one size.
    std::vector<int> blockOf;
    int block = -1;
    do {
        if (it->IsAtBeginningOf(tesseract::RIL_BLOCK)) ++block;
        if (it->Empty(RIL_WORD)) continue;
        RecognizedLine line;
        int left = 0, top = 0, right = 0, bottom = 0;
        it->BoundingBox(RIL_TEXTLINE, &left, &top, &right, &bottom);
        if (!lineOnBaseline(*it, left, top, right, bottom, line)) continue;
        do {
            std::string text = textOf(*it, RIL_WORD);
            if (blank(text)) continue;
            int wl = 0, wt = 0, wr = 0, wb = 0;
            it->BoundingBox(RIL_WORD, &wl, &wt, &wr, &wb);
            // The word's extent along the baseline: its box's corners projected onto it.
            double start = HUGE_VAL, end = -HUGE_VAL;
            for (const int x : {wl, wr})
                for (const int y : {wt, wb}) {
                    const double along = (x - line.x0) * line.dx + (y - line.y0) * line.dy;
                    start = std::min(start, along);
                    end = std::max(end, along);
                }
            ++reading.words;
            const std::unique_ptr<char[]> letter(it->GetUTF8Text(tesseract::RIL_SYMBOL));
            if (it->Confidence(RIL_WORD) >= kConfidentWord && !(letter && text == letter.get()))
                ++reading.sureWords;
            line.words.push_back({std::move(text), start, end});
        } while (!it->IsAtFinalElement(RIL_TEXTLINE, RIL_WORD) && it->Next(RIL_WORD));
        if (!line.words.empty()) {
            reading.lines.push_back(std::move(line));
            blockOf.push_back(block);
        }
    } while (it->Next(RIL_TEXTLINE));
    it.reset();
    api.Clear();
    sameSizeInEachBlock(reading.lines, blockOf);
    return reading;
}

} // namespace

namespace {

bool installedIn(const std::string& folder, const std::string& name) {
    const std::vector<std::string> names = dataNamesIn(folder);
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The page of `pix` made of square pixels (fax of normal resolution, 204 x 98 dpi, has pixels
// twice as tall as wide): the recogniser knows letters only in their true shapes. `dpi` becomes
// the resolution of the result. Null when memory runs out.
PixPtr squarePixels(PixPtr pix, double xDpi, double yDpi, double& dpi) {
    dpi = std::max(xDpi, yDpi);
    if (std::fabs(xDpi - yDpi) > 0.01 * dpi)
        pix.reset(pixScale(pix.get(), static_cast<l_float32>(dpi / xDpi),
                           static_cast<l_float32>(dpi / yDpi)));
    if (pix) pixSetResolution(pix.get(), toldDpi(dpi), toldDpi(dpi));
    return pix;
}

// Loads the languages on first use; why it cannot, or empty.
std::string start(std::unique_ptr<PageRecognizer::Engines>& engines,
                  const std::vector<std::string>& languages) {
    if (!engines) {
        // The recogniser's own threads would only fight the pages' threads for the cores, and
        // spin while they wait: it runs on the thread that calls it. OpenMP's nesting is the
        // one setting that reaches the recogniser's own parallel loops; nothing else in the
        // program uses OpenMP. The setting is looked up in the OpenMP runtime the recogniser
        // brought, if it was built with one.
        using SetLevels = void (*)(int);
        if (auto set =
                reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels")))
            set(0);
        engines = std::make_unique<PageRecognizer::Engines>();
    }
    PageRecognizer::Engines& e = *engines;
    if (e.textReady) return {};
    std::string joined;
    for (const std::string& language : languages) {
        if (!installedIn(e.folder, language))
            return "the language data " + language + " is not installed";
        joined += (joined.empty() ? "" : "+") + language;
    }
    // The recogniser's remarks ("Too few characters. Skipping this page", "Empty page") would
    // reach the user's terminal as they are; what matters reaches the warnings.
    e.text.SetVariable("debug_file", "/dev/null");
    if (e.text.Init(e.folder.c_str(), joined.c_str(), tesseract::OEM_LSTM_ONLY) != 0)
        return "the language data " + joined + " could not be loaded";
    e.text.SetPageSegMode(tesseract::PSM_AUTO);
    e.textReady = true;
    return {};
}

// Degrees clockwise that stand the picture upright, as the orientation detector finds them
// surely; 0 otherwise, or without its data.
int turnToStandUp(PageRecognizer::Engines& e, Pix* pix, double dpi) {
    if (!e.orientationTried) {
        e.orientationTried = true;
        e.orientationReady = installedIn(e.folder, kOrientationData) &&
                             e.orientation.Init(e.folder.c_str(), kOrientationData,
                                                tesseract::OEM_TESSERACT_ONLY) == 0;
        if (e.orientationReady) e.orientation.SetPageSegMode(tesseract::PSM_OSD_ONLY);
    }
    if (!e.orientationReady) return 0;
    int degrees = 0;
    float confidence = 0, scriptConfidence = 0;
    const char* script = nullptr;
    e.orientation.SetImage(pix);
    e.orientation.SetSourceResolution(toldDpi(dpi));
    const bool found =
        e.orientation.DetectOrientationScript(&degrees, &confidence, &script, &scriptConfidence);
    e.orientation.Clear();
    // The detector says how far the page is turned clockwise; turning it back the other way
    // stands it upright.
    return found && confidence >= kTurnConfidence ? (360 - degrees) % 360 : 0;
}

} // namespace

RecognizedPage PageRecognizer::recognize(GreyPicture picture, const std::function<bool()>& stop) {
    RecognizedPage page;
    if (page.problem = start(m_engines, m_languages); !page.problem.empty()) return page;
    if (picture.empty()) {
        page.problem = "its pixels cannot be had";
        return page;
    }
    PixPtr pix = std::move(picture.m_pixels->pix);
    const double xDpi = picture.dpiX() > 0 ? picture.dpiX() : 200;
    const double yDpi = picture.dpiY() > 0 ? picture.dpiY() : xDpi;
    double dpi = xDpi;
    pix = squarePixels(std::move(pix), xDpi, yDpi, dpi);
    if (!pix) {
        page.problem = "memory ran out";
        return page;
    }
    page.width = static_cast<uint32_t>(pixGetWidth(pix.get()));
    page.height = static_cast<uint32_t>(pixGetHeight(pix.get()));

    Reading reading = readUpright(m_engines->text, pix.get(), dpi, stop);
    // A page read poorly may be lying on its side or upside down: it is read again the way up
    // the orientation detector finds, and the better reading kept.
    if (!reading.cancelled && reading.poor()) {
        const int turn = turnToStandUp(*m_engines, pix.get(), dpi);
        if (PixPtr upright(turn != 0 ? pixRotateOrth(pix.get(), turn / 90) : nullptr); upright) {
            Reading turned = readUpright(m_engines->text, upright.get(), dpi, stop);
            if (turned.cancelled || turned.sureWords > reading.sureWords) {
                reading = std::move(turned);
                page.turned = turn;
            }
        }
    }
    if (reading.cancelled) {
        page.problem = "cancelled";
        return page;
    }
    page.lines = std::move(reading.lines);
    return page;
}

// ---- the picture ---------------------------------------------------------------------------

GreyPicture::GreyPicture(std::uint32_t width, std::uint32_t height, double dpiX, double dpiY)
    : m_width(width), m_height(height), m_dpiX(dpiX), m_dpiY(dpiY) {
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX ||
        std::uint64_t{width} * height > kMaxRecognizedPixels)
        return;
    PixPtr pix(pixCreate(static_cast<l_int32>(width), static_cast<l_int32>(height), 8));
    if (!pix) return;
    m_pixels = std::make_unique<Pixels>();
    m_pixels->pix = std::move(pix);
}

GreyPicture::~GreyPicture() = default;
GreyPicture::GreyPicture(GreyPicture&&) noexcept = default;
GreyPicture& GreyPicture::operator=(GreyPicture&&) noexcept = default;

bool GreyPicture::empty() const {
    return !m_pixels || !m_pixels->pix;
}

void GreyPicture::setRow(std::uint32_t y, const std::uint8_t* grey) {
    if (empty() || y >= m_height) return;
    Pix* pix = m_pixels->pix.get();
    l_uint32* line = pixGetData(pix) + std::size_t{y} * static_cast<std::size_t>(pixGetWpl(pix));
    for (std::uint32_t x = 0; x < m_width; ++x)
        SET_DATA_BYTE(line, x, grey[x]);
}

} // namespace recognition
