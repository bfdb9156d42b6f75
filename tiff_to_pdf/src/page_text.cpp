#include "page_text.h"

#include "c_tiff_to_pdf.h"
#include "pdf_text.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace tiff_to_pdf {

namespace {

// The reader's current page as 8-bit grey over white paper, its rows as stored, at its
// resolution (200 dpi where it states none); empty when libtiff cannot decode any of it.
recognition::GreyPicture greyPicture(CTiffImage& reader) {
    const double xDpi = reader.m_xResolution > 0 ? reader.m_xResolution : 200;
    const double yDpi = reader.m_yResolution > 0 ? reader.m_yResolution : xDpi;
    recognition::GreyPicture picture(reader.m_width, reader.m_height, xDpi, yDpi);
    if (picture.empty()) return picture;
    uint32_t row = 0;
    readCompositedRows(reader, true, [&](const unsigned char* rows, uint32_t count) {
        for (uint32_t i = 0; i < count && row < reader.m_height; ++i, ++row)
            picture.setRow(row, rows + size_t{i} * reader.m_width);
    });
    if (row == 0) return recognition::GreyPicture(0, 0, 0, 0);
    return picture;
}

} // namespace

std::vector<std::string> installedOcrLanguages() {
    return recognition::installedLanguages();
}

PageTexts::PageTexts(std::string tiffPath, int pageCount, std::vector<std::string> languages,
                     unsigned workers)
    : m_path(std::move(tiffPath)), m_pageCount(pageCount), m_languages(std::move(languages)) {
    for (unsigned i = 0; i < workers; ++i) {
        m_workers.push_back(std::make_unique<Worker>());
        try {
            m_threads.emplace_back([this, w = m_workers.back().get()] { work(*w); });
        } catch (const std::system_error&) {
            m_workers.pop_back(); // no thread to be had: fewer workers, or the caller's
            break;
        }
    }
}

PageTexts::~PageTexts() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    for (std::thread& thread : m_threads)
        thread.join();
}

RecognizedPage PageTexts::read(Worker& worker, int page, const std::function<bool()>& stop) {
    RecognizedPage result;
    try {
        // A worker opens its handle once; one that could not open it stays without a recogniser.
        if (!worker.opened) {
            worker.opened = true;
            if (worker.reader.open(m_path))
                worker.recognizer = std::make_unique<recognition::PageRecognizer>(m_languages);
        }
        if (!worker.recognizer) {
            result.problem = "the TIFF cannot be read again";
            return result;
        }
        if (worker.reader.currentPage() != page && !worker.reader.selectPage(page)) {
            result.problem = "the page cannot be read";
            return result;
        }
        // Pages are read here ahead of the conversion's own checks: a page that cannot be real,
        // or that would take the recogniser gigabytes, is not decoded.
        const uint64_t pixels = uint64_t{worker.reader.m_width} * worker.reader.m_height;
        if (pixels > recognition::kMaxRecognizedPixels) {
            result.problem =
                format("%llu pixels are more than text recognition takes (%llu)",
                       static_cast<unsigned long long>(pixels),
                       static_cast<unsigned long long>(recognition::kMaxRecognizedPixels));
            return result;
        }
        if (const std::string why = implausiblePage(worker.reader); !why.empty()) {
            result.problem = why;
            return result;
        }
        recognition::GreyPicture picture = greyPicture(worker.reader);
        if (picture.empty() && !worker.reader.lastError().empty()) {
            result.problem = "its pixels cannot be decoded (" + worker.reader.lastError() + ")";
            return result;
        }
        return worker.recognizer->recognize(std::move(picture), stop);
    } catch (const std::bad_alloc&) {
        result = {};
        result.problem = "memory ran out";
    } catch (const std::exception& e) {
        result = {};
        result.problem = e.what();
    }
    return result;
}

void PageTexts::work(Worker& worker) {
    for (;;) {
        int page = 0;
        {
            std::unique_lock lock(m_mutex);
            // No worker runs more than one page ahead of the others' pages waiting to be taken:
            // each holds one page at a time.
            const int window = static_cast<int>(m_workers.size());
            m_changed.wait(lock, [&] {
                return m_stop || m_next >= m_pageCount || m_next <= m_taken + window;
            });
            if (m_stop || m_next >= m_pageCount) return;
            page = m_next++;
        }
        RecognizedPage result = read(worker, page, [this] {
            std::lock_guard lock(m_mutex);
            return m_stop;
        });
        {
            std::lock_guard lock(m_mutex);
            m_done.emplace(page, std::move(result));
        }
        m_changed.notify_all();
    }
}

RecognizedPage PageTexts::take(int page, const std::function<bool()>& goOn) {
    if (m_threads.empty()) return read(m_caller, page, [&goOn] { return !goOn(); });
    std::unique_lock lock(m_mutex);
    m_taken = std::max(m_taken, page - 1);
    m_changed.notify_all();
    for (;;) {
        if (auto it = m_done.find(page); it != m_done.end()) {
            RecognizedPage result = std::move(it->second);
            m_done.erase(it);
            m_taken = std::max(m_taken, page);
            lock.unlock();
            m_changed.notify_all();
            return result;
        }
        lock.unlock();
        const bool go = goOn();
        lock.lock();
        if (!go) {
            m_stop = true;
            lock.unlock();
            m_changed.notify_all();
            RecognizedPage stopped;
            stopped.problem = "cancelled";
            return stopped;
        }
        m_changed.wait_for(lock, std::chrono::milliseconds(100));
    }
}

} // namespace tiff_to_pdf
