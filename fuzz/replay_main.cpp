// Runs a fuzz target over files and folders named on the command line, so
// that every normal build replays the corpus without libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace {
int RunFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 1;
}
}  // namespace

int main(int argc, char** argv) {
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st {};
        if (stat(argv[i], &st) != 0) {
            std::fprintf(stderr, "replay: cannot open %s\n", argv[i]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            files += RunFile(argv[i]);
            continue;
        }
        DIR* d = opendir(argv[i]);
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') files += RunFile(std::string(argv[i]) + "/" + e->d_name);
        closedir(d);
    }
    std::printf("replayed %d inputs\n", files);
    return files > 0 ? 0 : 1;
}
