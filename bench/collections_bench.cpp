// Collections: matching a path against 10,000 file masks in one mask set, beside glibc fnmatch
// over the same masks one by one; string-set and value-set matching; loading a million values into
// a sorted value set, beside std::sort of the same values.
//
// Every matching benchmark reports keys per second (items_per_second) and the share of keys that
// matched. fnmatch runs over every 20th path only (it takes seconds per pass); compare the rates.
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_machine.h"
#include "ev_collection.h"
#ifdef OX_HAVE_HYPERSCAN
#include <hs/hs.h>
#endif
#include "frame/modules.h"

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Realistic file masks and paths: program and user directories of many vendors, temporary files,
// system libraries, extensions; some paths fall under no mask.
struct PathData {
  std::vector<std::string> masks;
  std::vector<std::string> paths;      // as the masks spell them
  std::vector<std::string> mixedCase;  // the same paths with letters in another case

  PathData() {
    std::mt19937 rng(4242);
    auto pick = [&](const std::vector<std::string>& v) -> const std::string& { return v[rng() % v.size()]; };
    auto word = [&](int minLength, int maxLength, bool capital) {
      static const char* syllables[] = {"ka", "to", "ri", "en", "sol", "var", "mi", "dex", "on", "tra",
                                        "lu", "net", "por", "ex", "cor", "ia", "sys", "tek", "ul", "ba"};
      std::string w;
      int n = minLength + static_cast<int>(rng() % (maxLength - minLength + 1));
      for (int i = 0; i < n; i++) w += syllables[rng() % 20];
      if (capital) w[0] = static_cast<char>(std::toupper(w[0]));
      return w;
    };
    std::vector<std::string> vendors, products, users, files, packages;
    for (int i = 0; i < 900; i++) vendors.push_back(word(2, 3, true));
    for (int i = 0; i < 300; i++) products.push_back(word(1, 3, true));
    for (int i = 0; i < 80; i++) users.push_back(word(1, 2, false));
    for (int i = 0; i < 500; i++) files.push_back(word(1, 3, false));
    for (int i = 0; i < 200; i++) packages.push_back(word(1, 2, false));
    std::vector<std::string> extensions = {"exe", "dll", "sys", "tmp", "log", "txt", "doc", "docx", "xls", "xlsx",
                                           "pdf", "jpg", "png", "zip", "7z", "rar", "js", "ts", "py", "ps1",
                                           "bat", "cmd", "vbs", "msi", "cab", "ini", "cfg", "json", "xml", "db",
                                           "dat", "bak", "old", "iso", "vhd", "vhdx", "lnk", "url", "scr", "ocx"};
    std::set<std::string> known(extensions.begin(), extensions.end());
    for (int i = 0; extensions.size() < 700; i++) {
      std::string e;
      for (int k = 0; k < 3 + i % 2; k++) e += static_cast<char>('a' + rng() % 26);
      if (known.insert(e).second) extensions.push_back(e);
    }
    std::vector<std::string> maskVendors(vendors.begin(), vendors.begin() + 600);  // others fall under no mask

    // Extension masks for a few common extensions and many rare ones; paths mostly carry common
    // extensions.
    std::vector<std::string> common(extensions.begin(), extensions.begin() + 40);
    std::set<std::string> unique = {"*.tmp", "*.bak", "*.old", "*.iso", "*.vhd", "*.vhdx"};
    while (unique.size() < 400) unique.insert("*." + extensions[40 + rng() % (extensions.size() - 40)]);
    auto pathExtension = [&]() -> const std::string& { return rng() % 10 < 7 ? pick(common) : pick(extensions); };
    while (unique.size() < 10000) {
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2:
          unique.insert("C:\\Program Files\\" + pick(maskVendors) + "\\" + pick(products) + "\\*");
          break;
        case 3:
          unique.insert("C:\\Users\\" + pick(users) + "\\AppData\\Local\\" + pick(maskVendors) + "\\*");
          break;
        case 4:
          unique.insert("C:\\ProgramData\\" + pick(maskVendors) + "\\" + pick(products) + "\\*." + pick(common));
          break;
        case 5:
          unique.insert("C:\\Users\\*\\AppData\\Local\\Temp\\" + word(1, 1, false) + "*.tmp");
          break;
        case 6:
          unique.insert("*\\" + pick(maskVendors) + "\\*.log");
          break;
        default:
          unique.insert("C:\\Windows\\System32\\" + pick(files) + "?.dll");
      }
    }
    masks.assign(unique.begin(), unique.end());

    for (int i = 0; i < 100000; i++) {
      std::string path;
      switch (rng() % 6) {
        case 0:
          path = "C:\\Program Files\\" + pick(vendors) + "\\" + pick(products) + "\\bin\\" + pick(files) + "." +
                 pathExtension();
          break;
        case 1:
          path = "C:\\Users\\" + pick(users) + "\\AppData\\Local\\" + pick(vendors) + "\\cache\\" + pick(files) +
                 "." + pathExtension();
          break;
        case 2:
          path = "C:\\Users\\" + pick(users) + "\\AppData\\Local\\Temp\\" + word(1, 3, false) + ".tmp";
          break;
        case 3:
          path = "C:\\Windows\\System32\\" + pick(files) + std::to_string(rng() % 10) + ".dll";
          break;
        case 4:
          path = "D:\\Projects\\" + word(1, 2, false) + "\\node_modules\\" + pick(packages) + "\\index.js";
          break;
        default:
          path = "C:\\Users\\" + pick(users) + "\\Documents\\" + pick(files) + "." + pathExtension();
      }
      paths.push_back(path);
      std::string mixed = path;
      for (char& ch : mixed) {
        if (std::isalpha(static_cast<unsigned char>(ch)) && rng() % 3 == 0) {
          ch = std::isupper(static_cast<unsigned char>(ch)) ? static_cast<char>(std::tolower(ch)) : static_cast<char>(std::toupper(ch));
        }
      }
      mixedCase.push_back(mixed);
    }
  }
};

const PathData& Paths() {
  static PathData data;
  return data;
}

EvCollection* MaskSet(ULONG type) {
  EvCollection* c = nullptr;
  if (EvCreateCollection(type, 0, &c) != STATUS_SUCCESS) std::abort();
  for (const auto& m : Paths().masks) {
    std::u16string w = Wide(m);
    if (EvAddItemCollection(c, w.data(), static_cast<ULONG>(w.size() * 2)) != STATUS_SUCCESS) std::abort();
  }
  return c;
}

std::vector<std::u16string> WideAll(const std::vector<std::string>& v) {
  std::vector<std::u16string> w;
  for (const auto& s : v) w.push_back(Wide(s));
  return w;
}

// range(0): the collection type (EvCollectionMask: exact paths, EvCollectionMaskNoCase: paths in
// mixed case).
void BM_MaskSetMatch(benchmark::State& state) {
  auto type = static_cast<ULONG>(state.range(0));
  EvCollection* set = MaskSet(type);
  std::vector<std::u16string> keys = WideAll(type == EvCollectionMask ? Paths().paths : Paths().mixedCase);
  size_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const auto& key : keys) matched += EvMatchCollection(set, key.data(), static_cast<ULONG>(key.size() * 2));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
  state.counters["matched"] = static_cast<double>(matched) / keys.size();
  state.counters["masks"] = static_cast<double>(Paths().masks.size());
  // The share on the keys that the fnmatch benchmark uses, to compare the answers.
  size_t sample = 0, sampleMatched = 0;
  for (size_t i = 0; i < keys.size(); i += 20, sample++) {
    sampleMatched += EvMatchCollection(set, keys[i].data(), static_cast<ULONG>(keys[i].size() * 2));
  }
  state.counters["matchedOnSample"] = static_cast<double>(sampleMatched) / sample;
  EvDereferenceObject(set);
}
BENCHMARK(BM_MaskSetMatch)->Arg(EvCollectionMask)->Arg(EvCollectionMaskNoCase)->Unit(benchmark::kMillisecond);

// Building the set of BM_MaskSetMatch: the 10,000 masks added one by one to a new set, and the
// set destroyed. range(0) as for BM_MaskSetMatch. Reports the pool the built set holds: its tree
// (nodes and their run indexes, labels) and its items.
void BM_MaskSetBuild(benchmark::State& state) {
  auto type = static_cast<ULONG>(state.range(0));
  Paths();
  for (auto _ : state) EvDereferenceObject(MaskSet(type));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Paths().masks.size()));
  auto bytes = [](std::string_view tag) {
    uint64_t sum = 0;
    for (const auto& usage : oxm::PoolUsage(tag)) sum += usage.bytes;
    return static_cast<double>(sum);
  };
  double before[3] = {bytes("oxTi"), bytes("oxTc"), bytes("oxcm")};
  EvCollection* set = MaskSet(type);
  state.counters["nodeBytes"] = bytes("oxTi") - before[0];
  state.counters["labelBytes"] = bytes("oxTc") - before[1];
  state.counters["itemBytes"] = bytes("oxcm") - before[2];
  EvDereferenceObject(set);
}
BENCHMARK(BM_MaskSetBuild)->Arg(EvCollectionMask)->Arg(EvCollectionMaskNoCase)->Unit(benchmark::kMillisecond);

// range(0): 0 for exact matching, FNM_CASEFOLD for case-insensitive matching of mixed-case paths.
void BM_FnmatchEachMask(benchmark::State& state) {
  int flags = static_cast<int>(state.range(0)) | FNM_NOESCAPE;
  const auto& all = state.range(0) == 0 ? Paths().paths : Paths().mixedCase;
  std::vector<std::string> keys;
  for (size_t i = 0; i < all.size(); i += 20) keys.push_back(all[i]);
  size_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const auto& key : keys) {
      for (const auto& mask : Paths().masks) {
        if (fnmatch(mask.c_str(), key.c_str(), flags) == 0) {
          matched++;
          break;
        }
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
  state.counters["matched"] = static_cast<double>(matched) / keys.size();
}
BENCHMARK(BM_FnmatchEachMask)->Arg(0)->Arg(FNM_CASEFOLD)->Unit(benchmark::kMillisecond)->Iterations(1);

#ifdef OX_HAVE_HYPERSCAN
// The same 10,000 masks compiled into one Hyperscan database, each mask an anchored expression
// ("*" any run of characters, backslash included; "?" any one character), every path scanned until
// its first match. range(0) as for BM_MaskSetMatch.
std::string MaskExpression(const std::string& mask) {
  std::string expression = "^";
  for (char ch : mask) {
    if (ch == '*') {
      expression += ".*";
    } else if (ch == '?') {
      expression += ".";
    } else if (std::isalnum(static_cast<unsigned char>(ch))) {
      expression += ch;
    } else {
      expression += '\\';
      expression += ch;
    }
  }
  return expression + "$";
}

int StopAtFirstMatch(unsigned, unsigned long long, unsigned long long, unsigned, void* context) {
  *static_cast<bool*>(context) = true;
  return 1;
}

void BM_HyperscanMatch(benchmark::State& state) {
  bool noCase = state.range(0) == EvCollectionMaskNoCase;
  std::vector<std::string> expressions;
  for (const auto& m : Paths().masks) expressions.push_back(MaskExpression(m));
  std::vector<const char*> pointers;
  std::vector<unsigned> flags, ids;
  for (size_t i = 0; i < expressions.size(); i++) {
    pointers.push_back(expressions[i].c_str());
    flags.push_back(HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH | (noCase ? HS_FLAG_CASELESS : 0));
    ids.push_back(static_cast<unsigned>(i));
  }
  hs_database_t* database = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile_multi(pointers.data(), flags.data(), ids.data(), static_cast<unsigned>(pointers.size()), HS_MODE_BLOCK,
                       nullptr, &database, &error) != HS_SUCCESS) {
    state.SkipWithError(error != nullptr ? error->message : "compile failed");
    hs_free_compile_error(error);
    return;
  }
  hs_scratch_t* scratch = nullptr;
  hs_alloc_scratch(database, &scratch);
  const auto& keys = noCase ? Paths().mixedCase : Paths().paths;
  size_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const auto& key : keys) {
      bool found = false;
      hs_scan(database, key.data(), static_cast<unsigned>(key.size()), 0, scratch, StopAtFirstMatch, &found);
      matched += found;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
  state.counters["matched"] = static_cast<double>(matched) / keys.size();
  hs_free_scratch(scratch);
  hs_free_database(database);
}
BENCHMARK(BM_HyperscanMatch)->Arg(EvCollectionMask)->Arg(EvCollectionMaskNoCase)->Unit(benchmark::kMillisecond);
#endif

// The worst masks for a walk that tries every combination of star occurrences, against keys of
// range(0) characters that almost match: the time grows about linearly with the key length
// (compare the per-length times; the Big-O line fits them). range(1): 0 for '*a*a*a*a*a*a*b'
// (type 9) against 'aaa...', 1 for '*\*\*\*\*.tmp' (type 8) against '\d\d...'.
void BM_MaskSetHostileMatch(benchmark::State& state) {
  auto length = static_cast<size_t>(state.range(0));
  bool paths = state.range(1) != 0;
  EvCollection* set = nullptr;
  if (EvCreateCollection(paths ? EvCollectionMaskNoCase : EvCollectionMask, 0, &set) != STATUS_SUCCESS) std::abort();
  std::u16string mask = paths ? u"*\\*\\*\\*\\*.tmp" : u"*a*a*a*a*a*a*b";
  if (EvAddItemCollection(set, mask.data(), static_cast<ULONG>(mask.size() * 2)) != STATUS_SUCCESS) std::abort();
  std::u16string key;
  while (key.size() < length) key += paths ? u"\\d" : u"a";
  key.resize(length);
  size_t matched = 0;
  for (auto _ : state) matched += EvMatchCollection(set, key.data(), static_cast<ULONG>(key.size() * 2));
  if (matched != 0) std::abort();
  state.SetComplexityN(static_cast<int64_t>(length));
  EvDereferenceObject(set);
}
BENCHMARK(BM_MaskSetHostileMatch)
    ->ArgsProduct({{100, 808, 2048, 8192, 32767}, {0}})
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaskSetHostileMatch)
    ->ArgsProduct({{100, 808, 2048, 8192, 32767}, {1}})
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

// 10,000 of the paths in a string set; every path looked up (a tenth of them present).
void BM_StringSetMatch(benchmark::State& state) {
  auto type = static_cast<ULONG>(state.range(0));
  EvCollection* set = nullptr;
  if (EvCreateCollection(type, 0, &set) != STATUS_SUCCESS) std::abort();
  std::vector<std::u16string> keys = WideAll(Paths().paths);
  for (size_t i = 0; i < keys.size(); i += 10) EvAddItemCollection(set, keys[i].data(), static_cast<ULONG>(keys[i].size() * 2));
  size_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const auto& key : keys) matched += EvMatchCollection(set, key.data(), static_cast<ULONG>(key.size() * 2));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
  state.counters["matched"] = static_cast<double>(matched) / keys.size();
  EvDereferenceObject(set);
}
BENCHMARK(BM_StringSetMatch)->Arg(EvCollectionString)->Arg(EvCollectionStringNoCase)->Unit(benchmark::kMillisecond);

std::vector<ULONG> RandomValues(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<ULONG> values(count);
  for (auto& v : values) v = rng();
  return values;
}

// 100,000 values in a sorted set (or a set of 1,000 process ids); 100,000 lookups.
void BM_ValueSetMatch(benchmark::State& state) {
  auto type = static_cast<ULONG>(state.range(0));
  size_t held = type == EvCollectionProcessIds ? 1000 : 100000;
  EvCollection* set = nullptr;
  if (EvCreateCollection(type, 0, &set) != STATUS_SUCCESS) std::abort();
  std::vector<ULONG> values = RandomValues(held, 1);
  EvUpdateUniformCollection(set, values.data(), static_cast<ULONG>(values.size() * sizeof(ULONG)));
  std::vector<ULONG> probes = RandomValues(100000, 2);
  for (size_t i = 0; i < probes.size(); i += 2) probes[i] = values[i % values.size()];
  size_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (ULONG probe : probes) matched += EvMatchCollection(set, &probe, sizeof(probe));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * probes.size()));
  state.counters["matched"] = static_cast<double>(matched) / probes.size();
  EvDereferenceObject(set);
}
BENCHMARK(BM_ValueSetMatch)->Arg(EvCollectionValue32)->Arg(EvCollectionProcessIds)->Unit(benchmark::kMillisecond);

constexpr size_t kBulkValues = 1000000;

// A million random values into a new sorted set with one update.
void BM_ValueSetBulkLoad(benchmark::State& state) {
  std::vector<ULONG> values = RandomValues(kBulkValues, 3);
  for (auto _ : state) {
    state.PauseTiming();
    EvCollection* set = nullptr;
    if (EvCreateCollection(EvCollectionValue32, 0, &set) != STATUS_SUCCESS) std::abort();
    state.ResumeTiming();
    NTSTATUS status = EvUpdateUniformCollection(set, values.data(), static_cast<ULONG>(values.size() * sizeof(ULONG)));
    state.PauseTiming();
    if (status != STATUS_SUCCESS) std::abort();
    EvDereferenceObject(set);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBulkValues));
}
BENCHMARK(BM_ValueSetBulkLoad)->Unit(benchmark::kMillisecond);

// The same values sorted by std::sort, from a fresh copy each time.
void BM_StdSortSameValues(benchmark::State& state) {
  std::vector<ULONG> values = RandomValues(kBulkValues, 3);
  std::vector<ULONG> copy;
  for (auto _ : state) {
    state.PauseTiming();
    copy = values;
    state.ResumeTiming();
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBulkValues));
}
BENCHMARK(BM_StdSortSameValues)->Unit(benchmark::kMillisecond);

}  // namespace

// The machine and the collection module alone, for the whole run.
int main(int argc, char** argv) {
  oxbench::BenchOptions options;
  options.loadLibrary = false;
  return oxbench::RunBenchmarks(
      argc, argv, options, [] { return EvCollectionModuleStart() == STATUS_SUCCESS; }, [] { EvCollectionModuleStop(); });
}
