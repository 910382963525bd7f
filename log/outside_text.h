// log/outside_text.h: text that comes from outside the bridge (a router's answer, a host name,
// a settings value, a lookup's error) made safe to draw on a terminal, the panel or the log.
#pragma once

#include <cstddef>

// The mark that stands where a control character was: visible, one byte wide (so a line keeps
// its length and its layout), and a character that no router address or host name contains.
constexpr char kControlMark = '?';

// Replaces in place, byte for byte, every character of `text` that a terminal would act on
// instead of showing: C0 (0x01-0x1F, the line breaks, ESC and BEL included) and DEL, and C1
// (0x80-0x9F; 0x9B alone starts a terminal command as ESC [ does), whether as a lone byte or
// in UTF-8 (U+0080-U+009F). A well-formed UTF-8 letter whose later bytes fall in 0x80-0x9F is
// kept whole: a file name or a host name in another script still reads as it was written.
// The same rule serves every output, the Windows panel included, where 0x80-0x9F are letters
// of the ANSI code page: a router or a host has no business sending those, and one rule keeps
// the panel, the log and the terminal showing the same line.
inline void MakeOutsideTextSafe(char *text, std::size_t length) {
    auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < length;) {
        unsigned char lead = byte(i);
        if (lead < 0x20 || lead == 0x7F) {
            text[i++] = kControlMark;
            continue;
        }
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t size = lead >= 0xC2 && lead <= 0xDF   ? 2
                           : lead >= 0xE0 && lead <= 0xEF ? 3
                           : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                          : 1;
        std::size_t whole = 1;
        while (whole < size && i + whole < length && (byte(i + whole) & 0xC0) == 0x80) ++whole;
        int c1InUtf8 = size == 2 && whole == 2 && lead == 0xC2 && byte(i + 1) <= 0x9F;
        if (whole == size && size > 1 && !c1InUtf8) {
            i += size;
            continue;
        }
        if (c1InUtf8) {
            text[i] = text[i + 1] = kControlMark;
            i += 2;
            continue;
        }
        if (lead <= 0x9F) text[i] = kControlMark;
        ++i;
    }
}

// The same for a terminated text.
inline void MakeOutsideTextSafe(char *text) {
    std::size_t length = 0;
    while (text[length]) ++length;
    MakeOutsideTextSafe(text, length);
}
