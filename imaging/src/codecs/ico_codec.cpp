// Icons and cursors: a directory of pictures of one icon at several sizes and depths, each a
// bitmap (read by the BMP reader) or a PNG image (read by the PNG reader).
//
// Every picture of the directory is a page. The first page is the one a user converting the
// icon wants: the largest picture, of those the deepest (a PNG counts as 32 bits), the first of
// equals; the others follow in the directory's order. A cursor's hot spot is not part of the
// picture and is left out.
//
// The sizes come from each picture's own header, not from the directory (whose bytes say 0 for
// 256 and are often wrong); a picture whose header cannot be read is not a page, and a file
// without any readable picture is refused with the first picture's reason.
#include "codec.h"
#include "codecs/icon_bitmap.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <sys/types.h>
#include <vector>

namespace imaging {

namespace {

constexpr std::size_t kDirectoryHeader = 6;
constexpr std::size_t kEntrySize = 16;

struct Entry {
    std::uint64_t offset = 0;
    std::uint64_t size = 0; // bytes of the picture, at most up to the end of the file
    bool png = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned depth = 0; // bits a pixel
};

// The picture an entry points at: its kind and size from its own header.
Status readEntry(const std::string& path, std::FILE* f, std::uint64_t fileSize,
                 const std::uint8_t* raw, const Limits& limits, Entry& e, std::string& reason) {
    e.size = le32(raw + 8);
    e.offset = le32(raw + 12);
    if (e.offset >= fileSize || e.size == 0)
        return corrupt(reason, "an icon picture lies outside the file");
    e.size = std::min(e.size, fileSize - e.offset);
    std::array<std::uint8_t, 8> head{};
    if (::fseeko(f, static_cast<off_t>(e.offset), SEEK_SET) != 0 ||
        std::fread(head.data(), 1, head.size(), f) != head.size())
        return corrupt(reason, "an icon picture is truncated");
    e.png = std::memcmp(head.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
    if (e.png) {
        DecodeBudget budget;
        budget.reset(limits);
        Status status = Status::Ok;
        auto png = openIconPng(path, e.offset, budget, status, reason);
        if (!png) return status;
        e.width = png->info().width;
        e.height = png->info().height;
        e.depth = 32;
        return Status::Ok;
    }
    IconBitmap bitmap;
    if (Status s = readIconBitmap(f, e.offset, e.size, bitmap, reason); s != Status::Ok) return s;
    e.width = bitmap.width;
    e.height = bitmap.height;
    e.depth = bitmap.bitCount;
    return checkPixelLimit(e.width, e.height, limits.maxPixels, "the icon picture", reason);
}

// The directory's pictures that can be read, the best first; the first failure's reason when
// none can.
Status readDirectory(const std::string& path, const Limits& limits, std::vector<Entry>& entries,
                     std::string& reason) {
    FilePtr file;
    std::uint64_t size = 0;
    if (Status s = openInput(path, file, reason, &size); s != Status::Ok) return s;
    std::array<std::uint8_t, kDirectoryHeader> head{};
    if (std::fread(head.data(), 1, head.size(), file.get()) != head.size() || head[0] != 0 ||
        head[1] != 0 || (head[2] != 1 && head[2] != 2) || head[3] != 0) {
        reason = "not an icon or cursor file";
        return Status::UnknownImageFormat;
    }
    const std::size_t count = head[4] | head[5] << 8;
    if (count == 0) return corrupt(reason, "the icon directory is empty");
    // Entries cut off by the end of the file are not there.
    const std::size_t present =
        std::min<std::uint64_t>(count, (size - kDirectoryHeader) / kEntrySize);
    if (present == 0) return corrupt(reason, "the icon directory is truncated");
    std::vector<std::uint8_t> raw(present * kEntrySize);
    if (std::fread(raw.data(), 1, raw.size(), file.get()) != raw.size())
        return corrupt(reason, "the icon directory is truncated");

    std::string firstFailure;
    Status firstStatus = Status::Ok;
    for (std::size_t i = 0; i < present; ++i) {
        Entry e;
        std::string why;
        const Status s = readEntry(path, file.get(), size, &raw[i * kEntrySize], limits, e, why);
        if (s == Status::Ok) {
            entries.push_back(e);
        } else if (firstStatus == Status::Ok) {
            firstStatus = s;
            firstFailure = why;
        }
    }
    if (entries.empty()) {
        reason = firstFailure;
        return firstStatus;
    }
    const auto better = [](const Entry& a, const Entry& b) {
        const std::uint64_t areaA = std::uint64_t{a.width} * a.height;
        const std::uint64_t areaB = std::uint64_t{b.width} * b.height;
        return areaA != areaB ? areaA > areaB : a.depth > b.depth;
    };
    const auto best = std::min_element(entries.begin(), entries.end(), better);
    std::rotate(entries.begin(), best, best + 1);
    return Status::Ok;
}

class IcoSource final : public PageSource {
  public:
    IcoSource(std::string path, std::vector<Entry> entries)
        : m_path(std::move(path)), m_entries(std::move(entries)) {}

    std::uint32_t pageCount() const override {
        return static_cast<std::uint32_t>(m_entries.size());
    }

    Status selectPage(std::uint32_t index, std::string& reason) override {
        if (index >= m_entries.size()) {
            reason = "the icon has no picture " + std::to_string(index + 1);
            return Status::InvalidParameter;
        }
        m_selected = index;
        return Status::Ok;
    }

    PageDescription info() const override {
        PageDescription info;
        info.width = m_entries[m_selected].width;
        info.height = m_entries[m_selected].height;
        return info;
    }

    Status decode(PixelBuffer& out, std::string& reason) override {
        return decodeWhole(out, [&](PixelBuffer& page) { return decodeInto(page, reason); });
    }

  private:
    Status decodeInto(PixelBuffer& page, std::string& reason) {
        const Entry& e = m_entries[m_selected];
        Status s = Status::Ok;
        if (e.png) {
            auto png = openIconPng(m_path, e.offset, m_budget, s, reason);
            if (!png) return s;
            if (png->info().width != e.width || png->info().height != e.height)
                return corrupt(reason, "the file changed after it was opened");
            s = png->decode(page, reason);
        } else {
            FilePtr file;
            if (s = openInput(m_path, file, reason); s != Status::Ok) return s;
            s = decodeIconBitmap(file.get(), e.offset, e.size, m_budget, page, reason);
            if (s == Status::Ok && (page.width != e.width || page.height != e.height))
                s = corrupt(reason, "the file changed after it was opened");
        }
        if (s != Status::Ok) return s;
        page.describe(info());
        return Status::Ok;
    }

    std::string m_path;
    std::vector<Entry> m_entries;
    std::uint32_t m_selected = 0;
};

} // namespace

std::unique_ptr<PageSource> openIco(const std::string& path, Status& status, std::string& reason,
                                    const Limits& limits) {
    std::vector<Entry> entries;
    status = readDirectory(path, limits, entries, reason);
    if (status != Status::Ok) return nullptr;
    return underLimits(std::make_unique<IcoSource>(path, std::move(entries)), limits);
}

} // namespace imaging
