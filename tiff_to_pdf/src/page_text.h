// The pages' text for the PDF's text layer: each page of a TIFF decoded over white paper and
// handed to the text recogniser (recognition/), on threads of their own, each with its own
// handle on the TIFF and its own recogniser, in the order of the file; what a page gives does
// not depend on the thread that read it.
#pragma once

#include "recognition/recognition.h"
#include "tiff_image.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tiff_to_pdf {

using recognition::RecognizedLine;
using recognition::RecognizedPage;
using recognition::RecognizedWord;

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
        std::unique_ptr<recognition::PageRecognizer> recognizer;
        bool opened = false;
    };
    // Page `page` read by `worker`; stop: asked now and then, true abandons the page.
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
