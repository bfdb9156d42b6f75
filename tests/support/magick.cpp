/*
 * Puts questions about image files to command-line tools and returns their answers as values. Each
 * one is a shell command run through capture, and a failed command becomes false or an empty
 * string. Decoding asks for the size first and the raw pixels second; the vips route makes a
 * temporary PNG and then decodes that the same way.
 */
#include "support/magick.h"

#include <cstdio>
#include <sys/wait.h>

namespace test_support {

namespace {

// Closes the quoted part, adds an escaped quote and opens it again: it's becomes 'it'\''s', one
// word to the shell.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Runs command with stderr discarded; returns its exit status and standard output.
int capture(const std::string& command, std::string& out) {
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

bool magickAvailable() {
    std::string out;
    return capture("convert -version", out) == 0 && out.find("ImageMagick") != std::string::npos;
}

std::string magickIdentify(const std::string& path, const std::string& format) {
    std::string out;
    if (capture("identify -format " + quote(format) + " " + quote(path + "[0]"), out) != 0)
        return {};
    return out;
}

bool magickDecode(const std::string& path, std::uint32_t& width, std::uint32_t& height,
                  std::vector<std::uint8_t>& rgba, bool graphicsMagick) {
    unsigned w = 0, h = 0;
    // An empty answer from a failed identify matches no number, so that case ends here too.
    if (std::sscanf(magickIdentify(path, "%w %h").c_str(), "%u %u", &w, &h) != 2) return false;
    std::string out;
    const std::string program = graphicsMagick ? "gm convert " : "convert ";
    if (capture(program + quote(path + "[0]") + " -depth 8 rgba:-", out) != 0) return false;
    // Raw RGBA has no header, so its length is the check: 3 x 2 pixels must give 24 bytes. The
    // caller's arguments change only after it passes.
    if (out.size() != std::size_t{w} * h * 4) return false;
    width = w;
    height = h;
    rgba.assign(out.begin(), out.end());
    return true;
}

bool vipsDecode(const std::string& path, std::uint32_t& width, std::uint32_t& height,
                std::vector<std::uint8_t>& rgba) {
    const std::string png = path + ".vips.png";
    std::string out;
    if (capture("vips pngsave " + quote(path) + " " + quote(png), out) != 0) return false;
    const bool read = magickDecode(png, width, height, rgba);
    std::remove(png.c_str());
    return read;
}

} // namespace test_support
