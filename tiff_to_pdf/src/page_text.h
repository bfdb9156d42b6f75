// Recognising the text of a page (OCR through libtesseract), so that the PDF can carry it as an
// invisible layer over the page's image: words found, where they lie and how the page was turned
// to read them. Pages are recognised on threads of their own, each with its own handle on the
// TIFF and its own recogniser, in the order of the file; what a page gives does not depend on
// the thread that read it.
#pragma once

#include "tiff_image.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Pix;

namespace tiff_to_pdf {

// One word of a line: its text (UTF-8), and where it starts and ends along the line's baseline,
// in pixels from the baseline's origin.
struct RecognizedWord {
    std::string text;
    double start = 0;
    double end = 0;
};

// One line of words in the picture recognised (pixels, y down): its baseline from (x0, y0) in
// the direction (dx, dy), a unit vector (1, 0 for a level line; a line set sideways, read as
// such, runs down or up the picture), and its height from the top of its tallest letters to the
// foot of its descenders.
struct RecognizedLine {
    double x0 = 0;
    double y0 = 0;
    double dx = 1;
    double dy = 0;
    double height = 0;
    std::vector<RecognizedWord> words;
};

// What was read of one page. The picture recognised is the stored page made of square pixels
// (width x height) and then turned clockwise by `turned` degrees to stand upright.
struct RecognizedPage {
    uint32_t width = 0; // of the square-pixel page, before it was turned
    uint32_t height = 0;
    int turned = 0; // 0, 90, 180 or 270
    std::vector<RecognizedLine> lines;
    // Why nothing could be read, when the page could not be recognised; empty otherwise (a
    // page without text has no lines and no problem).
    std::string problem;
};

// Where the recognition's language data is installed: TESSDATA_PREFIX when it is set, else the
// first of the system's usual folders that holds any; empty when there is none.
std::string ocrDataFolder();

// Recognises pages with one set of languages. Not shared between threads.
class PageRecognizer {
  public:
    // languages: as installed ("eng", "deu"), at least one. The models load on first use.
    explicit PageRecognizer(std::vector<std::string> languages);
    ~PageRecognizer();
    PageRecognizer(const PageRecognizer&) = delete;
    PageRecognizer& operator=(const PageRecognizer&) = delete;

    // Reads the current page of `reader` as it is shown (its stored rows, over white paper).
    // stop: asked now and then; true abandons the page (its result then says so).
    RecognizedPage recognize(CTiffImage& reader, const std::function<bool()>& stop);

  private:
    struct Engines;
    // Loads the languages on first use; why it cannot, or empty.
    std::string start();
    // Degrees clockwise that stand the picture upright, as the orientation detector finds
    // them surely; 0 otherwise, or without its data.
    int turnToStandUp(Pix* pix, double dpi);
    std::vector<std::string> m_languages;
    std::unique_ptr<Engines> m_engines;
};

// Recognises the pages of a TIFF ahead of the one being written, on `workers` threads (0: on
// the caller's thread, when a page is asked for).
class PageTexts {
  public:
    PageTexts(std::string tiffPath, int pageCount, std::vector<std::string> languages,
              unsigned workers);
    ~PageTexts();
    PageTexts(const PageTexts&) = delete;
    PageTexts& operator=(const PageTexts&) = delete;

    // The text of page `page`, waiting for it; goOn is asked about every tenth of a second while
    // waiting, and false gives up (the result's problem then says "cancelled").
    RecognizedPage take(int page, const std::function<bool()>& goOn);

  private:
    struct Worker {
        CTiffImage reader;
        std::unique_ptr<PageRecognizer> recognizer;
        bool opened = false;
    };
    // Page `page` read by `worker`; stop: as PageRecognizer::recognize takes it.
    RecognizedPage read(Worker& worker, int page, const std::function<bool()>& stop);
    void work(Worker& worker);

    std::string m_path;
    int m_pageCount;
    std::vector<std::string> m_languages;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_next = 0;   // the next page a worker takes
    int m_taken = -1; // the last page handed to the caller
    bool m_stop = false;
    std::map<int, RecognizedPage> m_done;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::vector<std::thread> m_threads;
    Worker m_caller; // reads the pages itself when there are no workers
};

} // namespace tiff_to_pdf
