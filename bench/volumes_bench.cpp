// Cost of the volume lookups that interceptors make on every file event: the kernel-to-DOS path
// conversion and the lookup of a path's volume, with 26 volumes (A: to Z:), on 1 and 8 threads,
// beside the same work done the ordinary C++ way: pairs of std::u16string in a std::vector under a
// std::shared_mutex, the same case-insensitive prefix match (the kernel's upcase table) and the same
// copy, and a std::shared_ptr copy in place of the volume reference. Paths are visited in a
// shuffled order over all 26 volumes, so that the average lookup walks half the list. The memory the
// volume list takes is printed before the runs.
#include <benchmark/benchmark.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bench_machine.h"
#include "ox.h"
#include "volmgr.h"

namespace {

constexpr int kVolumes = 26;
constexpr size_t kPaths = 1024;

std::vector<std::u16string> gPaths;  // kernel form, shuffled over the volumes
std::vector<UNICODE_STRING> gViews;

// The ordinary C++ baseline.
struct StdVolume {
  std::u16string deviceName;
  std::u16string dosName;
};
std::vector<std::shared_ptr<StdVolume>> gStdVolumes;
std::shared_mutex gStdLock;
std::vector<char16_t> gUpcase(65536);

bool StdPrefixMatches(const std::u16string& stored, const std::u16string& path) {
  if (path.size() < stored.size()) return false;
  if (path.size() != stored.size() && path[stored.size()] != u'\\') return false;
  for (size_t i = 0; i < stored.size(); ++i)
    if (gUpcase[stored[i]] != gUpcase[path[i]]) return false;
  return true;
}

std::shared_ptr<StdVolume> StdLookup(const std::u16string& path, size_t* prefix) {
  std::shared_lock<std::shared_mutex> guard(gStdLock);
  for (const auto& volume : gStdVolumes) {
    if (StdPrefixMatches(volume->deviceName, path)) {
      *prefix = volume->deviceName.size();
      return volume;
    }
  }
  return nullptr;
}

size_t StdToDos(const std::u16string& path, char16_t* buffer, size_t capacity) {
  size_t prefix = 0;
  std::shared_ptr<StdVolume> volume = StdLookup(path, &prefix);
  if (!volume) return 0;
  std::u16string dosName;
  {
    std::shared_lock<std::shared_mutex> guard(gStdLock);
    dosName = volume->dosName;  // the DOS name may change: read it under the lock, as the library does
  }
  size_t length = dosName.size() + path.size() - prefix;
  if (length > capacity) return length;
  std::copy(dosName.begin(), dosName.end(), buffer);
  std::copy(path.begin() + static_cast<std::ptrdiff_t>(prefix), path.end(), buffer + dosName.size());
  return length;
}

void BM_VolmgrFilePathToDosFilePath(benchmark::State& state) {
  size_t i = state.thread_index() * 131;
  WCHAR buffer[256];
  for (auto _ : state) {
    ULONG length = 0;
    NTSTATUS status = VolmgrFilePathToDosFilePath(&gViews[i++ % kPaths], sizeof(buffer), buffer, &length);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(buffer[0]);
  }
}
BENCHMARK(BM_VolmgrFilePathToDosFilePath)->Threads(1)->Threads(8);

void BM_StdFilePathToDos(benchmark::State& state) {
  size_t i = state.thread_index() * 131;
  char16_t buffer[128];
  for (auto _ : state) {
    size_t length = StdToDos(gPaths[i++ % kPaths], buffer, 128);
    benchmark::DoNotOptimize(length);
    benchmark::DoNotOptimize(buffer[0]);
  }
}
BENCHMARK(BM_StdFilePathToDos)->Threads(1)->Threads(8);

void BM_VolmgrLookupVolumeByFilePath(benchmark::State& state) {
  size_t i = state.thread_index() * 131;
  for (auto _ : state) {
    VolmgrVolume* volume = nullptr;
    USHORT prefix = 0;
    if (NT_SUCCESS(VolmgrLookupVolumeByFilePath(&gViews[i++ % kPaths], &prefix, &volume))) EvDereferenceObject(volume);
    benchmark::DoNotOptimize(prefix);
  }
}
BENCHMARK(BM_VolmgrLookupVolumeByFilePath)->Threads(1)->Threads(8);

void BM_StdLookupByFilePath(benchmark::State& state) {
  size_t i = state.thread_index() * 131;
  for (auto _ : state) {
    size_t prefix = 0;
    std::shared_ptr<StdVolume> volume = StdLookup(gPaths[i++ % kPaths], &prefix);
    benchmark::DoNotOptimize(volume);
    benchmark::DoNotOptimize(prefix);
  }
}
BENCHMARK(BM_StdLookupByFilePath)->Threads(1)->Threads(8);

uint64_t LibraryBytes() {
  uint64_t bytes = 0;
  for (const oxm::PoolTagUsage& usage : oxm::PoolUsage("ox")) bytes += usage.bytes;
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  auto setUp = [] {
    for (size_t c = 0; c < gUpcase.size(); ++c) gUpcase[c] = RtlUpcaseUnicodeChar(static_cast<WCHAR>(c));

    const uint64_t before = LibraryBytes();
    for (int n = 0; n < kVolumes; ++n) {
      oxm::VolumeConfig volume;
      std::string number = std::to_string(n + 1);
      volume.deviceName = u"\\Device\\HarddiskVolume" + std::u16string(number.begin(), number.end());
      volume.driveLetter = std::u16string(1, static_cast<char16_t>(u'A' + n)) + u":";
      oxm::CreateVolume(volume);
      gStdVolumes.push_back(std::make_shared<StdVolume>(StdVolume{volume.deviceName, volume.driveLetter}));
    }
    const uint64_t after = LibraryBytes();
    std::printf("library pool for %d volumes: %llu bytes (%llu per volume)\n", kVolumes,
                static_cast<unsigned long long>(after - before), static_cast<unsigned long long>((after - before) / kVolumes));

    for (size_t i = 0; i < kPaths; ++i) {
      std::string number = std::to_string(i % kVolumes + 1);
      gPaths.push_back(u"\\DEVICE\\harddiskvolume" + std::u16string(number.begin(), number.end()) +
                       u"\\Users\\Public\\Documents\\report.docx");
    }
    std::mt19937_64 random(42);
    std::shuffle(gPaths.begin(), gPaths.end(), random);
    for (std::u16string& text : gPaths) {
      gViews.push_back(UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()});
    }
    return true;
  };
  return oxbench::RunBenchmarks(argc, argv, {}, setUp);
}
