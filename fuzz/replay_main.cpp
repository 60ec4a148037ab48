// Replays every file of the given corpus folders through one target's fuzz
// entry, so that the seeds run as an ordinary test in every build:
// fuzz_replay <target> <corpus folder or file>...
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

// Runs saved inputs through one fuzz entry chosen by name on the command line. The list in
// fuzz_targets.inc is expanded twice, here into declarations and below into a name-to-entry table,
// so one entry there serves both. The name is looked up first, then the files under each path are
// collected and their bytes passed to the entry.
#define TOLM_FUZZ_TARGET(name) extern "C" int tolm_fuzz_##name(const uint8_t* data, size_t size);
#include "fuzz_targets.inc"
#undef TOLM_FUZZ_TARGET

namespace {

struct Target {
  std::string_view name;
  int (*entry)(const uint8_t* data, size_t size);
};

#define TOLM_FUZZ_TARGET(name) {#name, tolm_fuzz_##name},
constexpr Target kTargets[] = {
#include "fuzz_targets.inc"
};
#undef TOLM_FUZZ_TARGET

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <target> <corpus>...\n", argv[0]);
    return 2;
  }
  const Target* target = nullptr;
  for (const auto& t : kTargets) {
    if (t.name == argv[1]) target = &t;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "no fuzz target %s\n", argv[1]);
    return 2;
  }
  size_t count = 0;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    std::filesystem::path root(argv[i]);
    if (!std::filesystem::exists(root, ec)) {
      std::fprintf(stderr, "corpus %s does not exist\n", argv[i]);
      return 1;
    }
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(root)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.push_back(root);
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The return value is ignored: a target reports a broken check by aborting, which ends the
      // whole replay. An empty file arrives as size 0.
      target->entry(bytes.data(), bytes.size());
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  // Folders without regular files fail the run, so a replay that tested nothing cannot pass.
  return count == 0 ? 1 : 0;
}
