// Runs a fuzz target over the files of its corpus, as an ordinary test: the
// target aborts on a property it finds violated.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Each argument is a corpus file or a directory whose entries are taken. A file's bytes are read
// whole and handed to the target in this same process, so an abort there ends the run at once.
// main counts inputs and unreadable files, and both decide the exit code.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int runFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int failures = 0;
    int inputs = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st {};
        if (::stat(argv[i], &st) != 0) {
            std::fprintf(stderr, "no such corpus: %s\n", argv[i]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            failures += runFile(argv[i]);
            ++inputs;
            continue;
        }
        DIR* d = ::opendir(argv[i]);
        while (const dirent* e = d ? ::readdir(d) : nullptr) {
            // Leaves out . and .. and, with them, hidden files.
            if (e->d_name[0] == '.')
                continue;
            failures += runFile(std::string(argv[i]) + "/" + e->d_name);
            ++inputs;
        }
        if (d)
            ::closedir(d);
    }
    std::printf("%d inputs replayed\n", inputs);
    // A run without inputs fails too: 0 failures with 0 inputs exits with 1.
    return failures == 0 && inputs > 0 ? 0 : 1;
}
