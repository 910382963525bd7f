// tools/settings_manual.cpp: writes the manual page quelmudp(6) from its source, with the list
// of quelmudp.ini's settings taken from the table the parser walks, so that the page names
// every key the bridge takes and no other. The build runs it:
//
//     settings_manual PAGE.in PAGE
//
// The line of PAGE.in that begins with kListMark becomes the list.
#include <cstdio>
#include <cstring>

#include "settings/settings.h"

constexpr char kListMark[] = ".\\\" The list of settings";

// Text as man(7) prints it: a backslash, a minus and a line's leading dot are not its own.
static void PutText(const char *text, std::FILE *out) {
    if (*text == '.' || *text == '\'') std::fputs("\\&", out);
    for (; *text; ++text) {
        if (*text == '\\') std::fputs("\\e", out);
        else if (*text == '-') std::fputs("\\-", out);
        else std::fputc(*text, out);
    }
}

static void PutList(std::FILE *out) {
    for (const SettingInfo &setting : kSettingsTable) {
        char help[512];
        std::snprintf(help, sizeof help, setting.help, setting.most);
        std::fprintf(out, ".TP\n.B [%s] %s\n", setting.section, setting.key);
        PutText(help, out);
        std::fputc('\n', out);
    }
}

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: settings_manual PAGE.in PAGE\n");
        return 2;
    }
    std::FILE *in = std::fopen(argv[1], "r");
    std::FILE *out = in ? std::fopen(argv[2], "w") : nullptr;
    if (!out) {
        std::fprintf(stderr, "settings_manual: cannot open %s\n", in ? argv[2] : argv[1]);
        return 1;
    }
    int listed = 0;
    char line[1024];
    while (std::fgets(line, sizeof line, in)) {
        if (std::strncmp(line, kListMark, sizeof kListMark - 1) != 0) {
            std::fputs(line, out);
            continue;
        }
        PutList(out);
        listed = 1;
    }
    std::fclose(in);
    if (std::fclose(out) != 0 || !listed) {
        std::fprintf(stderr, "settings_manual: %s\n", listed ? "writing failed" : "no line for the list");
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}
