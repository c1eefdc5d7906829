/*
 * Re-indents JSON text in one forward pass, deciding the layout from the current character and a
 * depth counter without checking the grammar. print_pretty drops the whitespace between tokens,
 * hands each string to copy_string so that brackets and commas inside it are not taken for
 * structure, and sends all output through one Sink. The Sink remembers a failed write, so the
 * result of its last flush speaks for the whole document.
 */
#include "pretty.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace vaultctl {
namespace {

// Output through a fixed buffer.
class Sink {
public:
    explicit Sink(std::FILE *out) : out_(out) {}
    void put(char c) {
        if (n_ == sizeof buf_) flush();
        buf_[n_++] = c;
    }
    void put(const char *s, std::size_t len) {
        for (std::size_t i = 0; i < len; ++i) put(s[i]);
    }
    void line(std::size_t depth) {
        put('\n');
        // Depth 3 gives 6 spaces; from 64 levels on it stays at 128.
        std::size_t spaces = 2 * (depth < kMaxIndentLevels ? depth : kMaxIndentLevels);
        for (std::size_t i = 0; i < spaces; ++i) put(' ');
    }
    bool flush() {
        // ok_ never goes back to true, so a later good write cannot hide an earlier failure.
        if (n_ && std::fwrite(buf_, 1, n_, out_) != n_) ok_ = false;
        n_ = 0;
        return ok_;
    }

private:
    std::FILE *out_;
    char buf_[65536];
    std::size_t n_ = 0;
    bool ok_ = true;
};

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void put_u(Sink &s, uint32_t cp) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    s.put(buf, 6);
}

// Copies the string that starts at text[i] (its opening quote); returns the
// index after its closing quote.
std::size_t copy_string(const char *text, std::size_t len, std::size_t i, Sink &s) {
    s.put(text[i++]);
    while (i < len) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            s.put('"');
            return i + 1;
        }
        if (c == '\\' && i + 1 < len) {
            s.put(text[i]), s.put(text[i + 1]);
            i += 2;
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            put_u(s, c);
            ++i;
            continue;
        }
        if (c == 0xC2 && i + 1 < len && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            put_u(s, static_cast<unsigned char>(text[i + 1]));  // C1 control
            i += 2;
            continue;
        }
        if (c == 0xE2 && i + 2 < len) {
            // E2 80 AE gives 0x2000 | 0 | 0x2E = 0x202E. Every character sought here starts with
            // E2, so other lead bytes need no decoding.
            uint32_t cp = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6 |
                          (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            if ((static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80 &&
                (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80 &&
                ((cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))) {
                put_u(s, cp);
                i += 3;
                continue;
            }
        }
        s.put(static_cast<char>(c));
        ++i;
    }
    return i;
}

}  // namespace

bool print_pretty(const char *text, std::size_t len, std::FILE *out) {
    Sink s(out);
    std::size_t depth = 0;
    for (std::size_t i = 0; i < len;) {
        char c = text[i];
        if (space(c)) {
            ++i;
        } else if (c == '"') {
            i = copy_string(text, len, i, s);
        } else if (c == '{' || c == '[') {
            std::size_t j = i + 1;
            while (j < len && space(text[j])) ++j;
            if (j < len && text[j] == (c == '{' ? '}' : ']')) {
                s.put(c), s.put(text[j]);  // an empty one stays on its line
                i = j + 1;
                continue;
            }
            s.put(c);
            s.line(++depth);
            ++i;
        } else if (c == '}' || c == ']') {
            // A stray closing bracket at depth 0 leaves the depth there instead of wrapping the
            // unsigned counter.
            if (depth) --depth;
            s.line(depth);
            s.put(c);
            ++i;
        } else if (c == ',') {
            s.put(',');
            s.line(depth);
            ++i;
        } else if (c == ':') {
            s.put(':'), s.put(' ');
            ++i;
        } else {
            s.put(c);
            ++i;
        }
    }
    s.put('\n');
    return s.flush();
}

}  // namespace vaultctl
