// tests/fuzz/replay_main.cpp: runs saved fuzz inputs through a harness without libFuzzer, so
// that every ordinary test run replays the corpus.
//
//   quelm_fuzz_replay datagram|command|settings PATH...
// Each PATH is an input file or a directory whose files are all inputs (in name order). A
// broken rule aborts, after the name of the input on standard error.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

extern "C" int FuzzDatagram(const std::uint8_t *data, std::size_t size);
extern "C" int FuzzCommand(const std::uint8_t *data, std::size_t size);
extern "C" int FuzzSettings(const std::uint8_t *data, std::size_t size);

namespace {
struct Input {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

bool ReadWhole(const std::string &path, std::vector<std::uint8_t> &bytes) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    std::uint8_t chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

// Adds the input at `path`, or every regular file in it; false when something could not be read.
bool Collect(const std::string &path, std::vector<Input> &inputs) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return false;
    std::vector<std::string> files;
    if (S_ISDIR(status.st_mode)) {
        DIR *directory = opendir(path.c_str());
        if (!directory) return false;
        while (dirent *entry = readdir(directory)) {
            std::string file = path + "/" + entry->d_name;
            struct stat fileStatus;
            if (stat(file.c_str(), &fileStatus) == 0 && S_ISREG(fileStatus.st_mode)) files.push_back(file);
        }
        closedir(directory);
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(path);
    }
    for (const std::string &file : files) {
        Input input{file, {}};
        if (!ReadWhole(file, input.bytes)) return false;
        inputs.push_back(std::move(input));
    }
    return true;
}
}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s datagram|command|settings PATH...\n", argv[0]);
        return 2;
    }
    int (*target)(const std::uint8_t *, std::size_t) = nullptr;
    if (std::strcmp(argv[1], "datagram") == 0) target = FuzzDatagram;
    if (std::strcmp(argv[1], "command") == 0) target = FuzzCommand;
    if (std::strcmp(argv[1], "settings") == 0) target = FuzzSettings;
    if (!target) {
        std::fprintf(stderr, "unknown target %s\n", argv[1]);
        return 2;
    }
    // Everything is read before the harness moves into its scratch directory.
    std::vector<Input> inputs;
    for (int i = 2; i < argc; ++i) {
        if (!Collect(argv[i], inputs)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs\n");
        return 2;
    }
    EnterScratchDirectory();
    for (const Input &input : inputs) {
        std::fprintf(stderr, "%s\n", input.name.c_str());
        target(input.bytes.data(), input.bytes.size());
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    return 0;
}
