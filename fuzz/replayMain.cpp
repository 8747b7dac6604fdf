// Under a compiler without libFuzzer, each target is a replayer: every file
// named on the command line, or found in a directory named there, is fed to
// the target once. A finding shows as an abort, as under the fuzzer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool replay(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<char> bytes{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int replayed = 0;
    bool allRead = true;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path path = argv[i];
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            for (const auto& entry : std::filesystem::directory_iterator{path, error}) {
                if (!entry.is_regular_file(error)) continue;
                allRead = replay(entry.path()) && allRead;
                ++replayed;
            }
        } else {
            allRead = replay(path) && allRead;
            ++replayed;
        }
    }
    std::printf("replayed %d inputs\n", replayed);
    return allRead && replayed > 0 ? 0 : 1;
}
